#pragma once

// The reading state of a rollout: turn, model, open calls and the tool tables, advanced
// strictly in line order by the lines parsed ahead on the pool; it owns the transcript
// being built and hands settled messages on (Handover) while the file is read.

#include <deque>
#include <memory>
#include <utility>

#include "agents/codex/rollout_builders.hpp"
#include "agents/codex/rollout_line.hpp"

namespace agents::codex::rollout {

class RolloutState {
  public:
    RolloutState(std::string path_text, bool compressed)
        : path_text_(std::move(path_text)), compressed_(compressed) {}

    void handle(ParsedLine& line, std::uint64_t number);
    void reserve(std::size_t messages, std::size_t calls) {
        out_.messages.reserve(messages);
        calls_.reserve(calls);
    }
    const std::string& path_text() const { return path_text_; }
    // The messages the state holds: in drain mode only those of the line being handled.
    const std::vector<types::Msg>& messages() const { return out_.messages; }
    ParsedRollout finish() { return std::move(out_); }
    // Ends a whole read as finish() does, keeping what reading the file on needs: the facts
    // of the file and copies of the messages from the last turn boundary on, which later lines
    // may still change; those before it are sealed (a line that would change one of them
    // marks the state touched instead). Nothing is kept, and `kept` is false, when more than
    // `max_open` messages follow that boundary.
    ParsedRollout finish_keeping_open(std::size_t max_open, bool& kept);
    // Reading on: the messages before the last turn boundary are sealed and let go, the held
    // ones being those from there on; none when the boundary did not move.
    void seal_to_turn_mark();
    // How many messages the list has had before the first one held.
    std::size_t sealed() const { return drained_; }
    // Where the last turn boundary lies in the whole list.
    std::size_t turn_mark() const { return turn_mark_; }
    // The file's facts as read so far (its messages aside).
    const ParsedRollout& facts() const { return out_; }
    // Whether a line read on would have changed a sealed message.
    bool sealed_touched() const { return sealed_touched_; }

    // Messages are handed on through `handover` as they settle (see Handover).
    void hand_over(Handover* handover) {
        handover_ = handover;
        if (handover_ != nullptr) {
            std::scoped_lock lock(handover_->list_mutex, handover_->mutex);
            handover_->base = out_.messages.data();
        }
    }
    // After a batch of lines, `text_read` bytes of text into the file: how far the list is
    // settled. The caller settles the rest once the file is read.
    void publish(std::uint64_t text_read);
    bool handing_failed() const {
        return handover_ != nullptr && handover_->failed.load(std::memory_order_relaxed);
    }
    // In drain mode every message goes to `drain` once its line is handled (see Drain).
    void drain_to(Drain* drain) { drain_ = drain; }
    // After each line: hands the line's messages on and lets them go.
    void drain();
    // In drain mode: hands on and lets go of every message held, with the list's memory.
    void let_go() {
        drain();
        std::vector<types::Msg>().swap(out_.messages);
    }

  private:
    // The fields of the line being handled. Its texts stay in the line's head, so that they
    // are freed on the pool with the rest of the line, not here.
    struct Line {
        const Json* record = nullptr;
        Json* payload = nullptr;  // its large texts may be moved out
        std::optional<std::string_view> type;
        std::optional<std::string_view> ptype;
        const std::optional<std::string>& timestamp;
        const std::optional<std::string>& explicit_turn;
        // The line turn id: the explicit one, else the state's (which the line's handler
        // leaves as it is).
        const std::optional<std::string>* turn = nullptr;
        const Head* head = nullptr;
    };

    // How many messages the list has had: positions stay those of the whole list when drained.
    std::size_t count() const { return drained_ + out_.messages.size(); }
    // The message at `index` where the state still holds it.
    types::Msg* held(std::size_t index) {
        return index >= drained_ && index - drained_ < out_.messages.size()
                   ? &out_.messages[index - drained_]
                   : nullptr;
    }

    types::TranscriptLocator locator() const {
        return line_locator(path_text_, compressed_, number_);
    }

    // Timestamp, model and turn of the line.
    types::Msg line_message(const Line& l, std::string_view role,
                            std::vector<types::Block> blocks) const {
        types::Msg msg = message(role, std::move(blocks));
        stamp(l, msg);
        return msg;
    }
    // Appends a message. Model and turn are given to it in the list, so that moving it there
    // carries no texts of theirs.
    types::Msg& append(types::Msg& msg) {
        if (handover_ != nullptr && out_.messages.size() == out_.messages.capacity()) {
            return append_moving(std::move(msg));
        }
        return out_.messages.emplace_back(std::move(msg));
    }
    types::Msg& append(types::Msg&& msg) { return append(msg); }
    // The same when the list must move while its published part is being taken.
    types::Msg& append_moving(types::Msg&& msg);
    // Whether changing the message at `index` would touch one published already; then the
    // line that was about to change it fails the handing on instead.
    bool touches_published(std::size_t index) {
        if (index >= published_) return false;
        if (handover_ != nullptr) {
            handover_->failed.store(true, std::memory_order_relaxed);
            return true;
        }
        if (!sealed_mode_) return false;
        sealed_touched_ = true;
        return true;
    }
    // Keeps the paths of the patches before `settled` that a later applied patch may still be
    // matched against, as the list is not read there again; drops those without input.
    void keep_patch_paths(std::size_t settled);
    // A prestamped message has the line's timestamp already; no builder gives one.
    void stamp(const Line& l, types::Msg& msg) const {
        if (!msg.timestamp) msg.timestamp = l.timestamp;
        msg.model = model_;
        msg.turn_id = *l.turn;
    }
    // The line's prebuilt product of `kind`; none when the line built none (then the
    // handler builds it itself).
    Prebuilt* prebuilt(Prebuilt::Kind kind) const {
        return pre_ != nullptr && pre_->kind == kind ? pre_ : nullptr;
    }
    // The line's prebuilt message, else what `build` gives; none when there is none. It is
    // moved from where it is into the list, once.
    template <class Build>
    types::Msg* prebuilt_message(Build&& build) {
        if (Prebuilt* pre = prebuilt(Prebuilt::Kind::message)) {
            return pre->msg ? &*pre->msg : nullptr;
        }
        built_ = build();
        return built_ ? &*built_ : nullptr;
    }

    void turn_start(const Line& l);
    void turn_end(const Line& l);
    // Whether the defaults step follows.
    bool dispatch(const Line& l);
    void defaults(const Line& l, std::size_t before);

    void metadata(const Line& l);
    void pending_images(const Line& l);
    // An assistant's message with its phase gives it to the reply of its turn that said the
    // same, whether that reply came before it (as Codex writes them) or comes later.
    void note_answer(const Line& l, Prebuilt& pre);
    // Whether an answer of the turn that said the same was waiting: then a reply without
    // phase takes its phase.
    bool pair_answer(const Line& l, std::uint64_t hash, std::size_t size, types::Msg& reply);
    // A new turn: the replies and answers of the last one stay as they are.
    void forget_unpaired() {
        answers_.clear();
        replies_.clear();
        twins_.clear();
    }
    // `holder` is the event's payload or the item.
    void prompt(const Line& l, const Json* holder, bool event);
    void agent_reply(const Line& l);
    bool completed_item(const Line& l);
    void rename(const Line& l);

    // Each with the line's prebuilt product, else one built here: a Prebuilt is a large
    // value, made only when needed.
    void model_call(const Line& l);
    void model_call(const Line& l, Prebuilt& pre);
    void web_search(const Line& l);
    // The Codex CLI writes a generated image twice, as a response item and as an event with
    // the same id: the first shows it.
    void image_generation(const Line& l);
    void call_output(const Line& l);
    void call_output(const Line& l, Prebuilt& pre);
    void completed_tool(const Line& l);
    void completed_tool(const Line& l, Prebuilt& pre);
    // A call of the multi-agent tools as a completed item: its call and output show it
    // already, so it only gives the agents it reached to the output as child threads (or
    // shows itself when the file holds no such call).
    void collab_call(const Line& l);
    // Child threads named for the output of call `id`: given to its result when it is shown,
    // kept for it until it comes otherwise.
    void give_children(std::string_view id, std::vector<std::string> children);
    // Whether an act the CLI may write twice, as a record of one `form` (+1) and as a
    // completed item (-1), is shown by this line: the first of each such pair is, its twin
    // is not. `key` names the act.
    // Twins are written together, within a turn: the acts of a turn that ended are let go.
    bool first_of_twins(std::uint64_t key, int form) {
        if (twins_.size() >= kKeptTwins) twins_.clear();
        const auto it = twins_.try_emplace(key, 0).first;
        const bool twin = it->second * form < 0;
        it->second += form;
        if (it->second == 0) twins_.erase(it);
        return !twin;
    }
    static constexpr std::size_t kKeptTwins = 4096;
    // A hook's prompt (form as above), shown once.
    void hook_prompt(const Line& l, types::Msg& note, int form);
    // `holder` (the event's payload or the item) names the call under `id_key`.
    void applied_patch(const Json& holder, std::string_view id_key);
    // The paths an "apply_patch" message's input names, computed once per input.
    const std::unordered_set<std::string>& section_paths(std::size_t index);

    std::string path_text_;
    bool compressed_;
    std::uint64_t number_ = 0;
    Prebuilt* pre_ = nullptr;          // what the line being handled built on its own
    std::optional<types::Msg> built_;  // a message built here when the line built none
    std::optional<std::string> turn_;
    std::optional<std::string> model_;
    ParsedRollout out_;

    // Everything the state knows about one call id, whoever named it first (a call, its
    // output, a completed item). Records are kept for the whole file.
    struct CallRecord {
        static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        // The path the call's input names, until its output arrives.
        std::optional<std::string> input_path;
        std::size_t call_message = kNone;    // the call's message
        std::size_t result_message = kNone;  // the message holding its output's result
        std::size_t patch_message = kNone;   // its "apply_patch" message
        bool completed = false;              // a completed item with this id was taken
        bool result = false;                 // a result for this id was given
        // The open-call generation in which the call was started as an "exec" call (still
        // running / at all) or as another call (still running); 0: never.
        std::uint64_t open_exec = 0;
        std::uint64_t turn_exec = 0;
        std::uint64_t open_other = 0;
    };
    using Calls = util::FlatStringMap<CallRecord>;
    Calls::Entry& call(std::string_view id, const Prebuilt& pre) {
        if (drain_ != nullptr && calls_.size() >= kDrainedCalls) forget_calls();
        return *calls_.try_emplace(id, pre.hashed ? pre.key_hash : util::string_hash(id)).first;
    }

    // A drained read keeps what it knows of this many calls at most, and then starts afresh:
    // what it forgets decides only how later calls merge into messages let go already.
    static constexpr std::size_t kDrainedCalls = std::size_t{1} << 18;
    void forget_calls();
    // And the attachments of this many drained prompts.
    static constexpr std::size_t kDrainedAttachments = std::size_t{1} << 16;

    // The calls still running, and the "exec" calls of the turn. Clearing them starts a
    // new generation instead of visiting every record.
    void open_clear();
    void open_start(Calls::Entry& entry, std::string_view name);
    void open_finish(Calls::Entry& entry);
    // The "exec" call inside which a completed item ran: the first of `candidates` that is
    // an exec call of the turn, else the only running call when that is an exec call other
    // than `id`.
    std::optional<std::string> open_wrapper(const std::vector<std::string>& candidates,
                                            std::string_view id) const;

    Handover* handover_ = nullptr;
    Drain* drain_ = nullptr;
    std::size_t drained_ = 0;  // messages handed to the drain and let go
    // The attachments of the user messages drained: an image hydrated later may belong to one.
    std::unordered_set<std::string> drained_attachments_;
    std::size_t published_ = 0;  // how far the list was last published as settled
    // Reading on after a whole read: the messages before published_ are sealed (and let go).
    bool sealed_mode_ = false;
    bool sealed_touched_ = false;
    std::size_t turn_mark_ = 0;  // the list's size at the last turn boundary
    // The publishes the taker may not have reached: how far each settled the list, and at
    // how much text read; `text_taken` is the text read at the last one it reached.
    std::deque<std::pair<std::size_t, std::uint64_t>> unreached_;
    std::uint64_t text_taken_ = 0;

    Calls calls_;
    // The ids of the generated images shown.
    std::unordered_set<std::string> images_shown_;
    // Acts written in two forms: how many of one form wait for their twin (first_of_twins).
    std::unordered_map<std::uint64_t, int> twins_;
    // Child threads for call outputs still to come, by call id.
    std::unordered_map<std::string, std::vector<std::string>> children_due_;
    std::uint64_t open_generation_ = 1;
    std::size_t open_exec_count_ = 0;
    std::size_t open_other_count_ = 0;
    // The positions of the running exec calls xor-ed together: the one position when a
    // single exec call runs.
    std::size_t open_exec_xor_ = 0;
    std::vector<std::size_t> exec_patches_;
    std::unordered_map<std::size_t, std::unordered_set<std::string>> section_cache_;

    // The replies and the answers (an assistant's message with a phase) of the turn that are
    // not paired yet, oldest first. A reply is kept by its place in the list: it is never
    // published before its turn ends, when these are forgotten.
    struct Answer {
        std::optional<std::string> turn;
        std::uint64_t hash = 0;
        std::size_t size = 0;
        std::string phase;
    };
    struct Reply {
        std::optional<std::string> turn;
        std::uint64_t hash = 0;
        std::size_t size = 0;
        std::size_t index = 0;
    };
    std::vector<Answer> answers_;
    std::vector<Reply> replies_;
    // Beyond this many unpaired ones of either kind the oldest is dropped.
    static constexpr std::size_t kKeptUnpaired = 64;
};

}  // namespace agents::codex::rollout
