/*
 * Turns the parsed lines of a rollout into the list of messages, in line order, and keeps what
 * links one line to another: the current turn, the calls by id, and replies and answers still
 * unpaired. Each line goes through `handle`, which opens the turn, dispatches on the route, fills
 * in missing identity and closes the turn. Handlers take what the pool prebuilt, or build it here
 * when there is none. Message indexes count from the rollout's start, so they stay good when
 * `drain` or a seal removes the front of the list. Messages below `published_` are settled and are
 * no longer changed in place.
 */
#include "agents/codex/rollout_state.hpp"

#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/codex/app_items.hpp"
#include "agents/codex/apply_patch.hpp"
#include "agents/codex/attachments.hpp"
#include "agents/codex/reader.hpp"
#include "agents/codex/rollout_builders.hpp"
#include "agents/codex/rollout_direct.hpp"
#include "agents/codex/rollout_line.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/tool_records.hpp"
#include "agents/json_fields.hpp"
#include "engine/memory.hpp"
#include "engine/ordered_lines.hpp"
#include "history/sandbox.hpp"
#include "transcript/msg_builders.hpp"
#include "util/flat_string_map.hpp"
#include "util/io.hpp"
#include "util/json_value.hpp"
#include "util/json_writer.hpp"
#include "util/strings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex::rollout {

namespace {

// What names a sub-agent's start or end, whichever record tells it.
std::uint64_t activity_key(const Json& holder) {
    // A missing member counts as empty text. The zero byte between the two parts keeps pairs apart
    // that would otherwise join to the same text: "ab" with "c" and "a" with "bc" give different
    // keys.
    std::string key(text_member(holder, "kind").value_or(""));
    key += '\0';
    key.append(text_member(holder, "agent_thread_id").value_or(""));
    return util::string_hash(key);
}

}  // namespace

// The order of the steps matters: a line that starts a turn must change `turn_` before its own
// messages are stamped, and one that ends a turn must still see it until they are. `number_` and
// `pre_` are set even for a line without a head, so nothing is left over from the line before.
void RolloutState::handle(ParsedLine& line, std::uint64_t number) {
    number_ = number;
    pre_ = &line.pre;
    if (!line.head) return;
    const Head& head = *line.head;
    Line l{.record = &line.json,
           // A line read directly has its product prebuilt: nothing reads its (null) JSON.
           .payload = head.payload != nullptr ? head.payload : &line.json,
           .type = head.type,
           .ptype = head.ptype,
           .timestamp = head.timestamp,
           .explicit_turn = head.explicit_turn,
           .head = &head};
    turn_start(l);
    // A turn named by the line itself wins over the running one. This is a pointer to `turn_`, not
    // a copy, so `turn_end` may reset it only after the last use of `l.turn`.
    l.turn = l.explicit_turn ? &l.explicit_turn : &turn_;
    const std::size_t before = out_.messages.size();
    if (dispatch(l)) defaults(l, before);
    turn_end(l);
}

// A turn start or context that repeats the running turn's id changes nothing, so calls open in it
// stay open. With "a" running, a start naming "b" closes off "a" and makes "b" current. A start
// without an id ends the running turn and leaves none, while a context without an id is ignored.
void RolloutState::turn_start(const Line& l) {
    const auto& e = l.explicit_turn;
    const Route route = l.head->route;
    if (route == Route::turn_started) {
        if (!turn_ && !e) return;
        if (turn_ && e && *turn_ == *e) return;
        open_clear();
        forget_unpaired();
        turn_ = e;
    } else if (route == Route::turn_context && e) {
        if (turn_ && *turn_ == *e) return;
        open_clear();
        forget_unpaired();
        turn_ = e;
    }
}

// An end without a turn id ends whatever turn is running. One that names a turn other than the
// running one is late or foreign and leaves the running turn's open calls alone.
void RolloutState::turn_end(const Line& l) {
    if (l.head->route != Route::turn_ended) return;
    if (!l.explicit_turn || (turn_ && *turn_ == *l.explicit_turn)) {
        open_clear();
        forget_unpaired();
        turn_.reset();
    }
}

// Fills only what the handlers left empty, on the messages this line appended. `before` is a
// position in the held list, so nothing may drain or erase that list between the dispatch and this
// step. When one line gives several messages, they can share its uuid and locator.
void RolloutState::defaults(const Line& l, std::size_t before) {
    if (out_.messages.size() == before) return;
    const std::optional<std::string_view> uuid = l.head->uuid;
    for (std::size_t i = before; i < out_.messages.size(); ++i) {
        types::Msg& msg = out_.messages[i];
        if (!msg.uuid && uuid) msg.uuid = std::string(*uuid);
        if (!msg.turn_id) msg.turn_id = *l.turn;
        if (!msg.source_locator) msg.source_locator = locator();
    }
}

// The result says whether `defaults` runs on what the line appended. A handler that settles
// identity itself returns false, since a uuid it left empty on purpose would otherwise be filled
// from the line.
bool RolloutState::dispatch(const Line& l) {
    const Json& payload = *l.payload;
    switch (l.head->route) {
        case Route::session_meta:
            metadata(l);
            return true;
        case Route::turn_context:
            // A prebuilt turn context without an id had an empty or missing model. The model known
            // so far then stays, as it does on the path that reads the payload here.
            if (Prebuilt* pre = prebuilt(Prebuilt::Kind::model)) {
                if (pre->id) model_ = std::move(*pre->id);
            } else if (auto model = text_member(payload, "model"); model && !model->empty()) {
                model_ = std::string(*model);
            }
            return true;
        case Route::message:
            if (Prebuilt* pre = prebuilt(Prebuilt::Kind::answer)) {
                note_answer(l, *pre);
            } else if (Prebuilt* note = prebuilt(Prebuilt::Kind::message)) {
                if (note->msg) hook_prompt(l, *note->msg, 1);
            } else {
                pending_images(l);
            }
            return true;
        case Route::reasoning: {
            auto msg = prebuilt_message([&] { return build_reasoning(payload); });
            stamp(l, append(*msg));
            return true;
        }
        case Route::feedback:
            if (auto msg = prebuilt_message([&] { return build_feedback(payload); })) {
                stamp(l, append(*msg));
            }
            return true;
        case Route::model_call:
            model_call(l);
            return true;
        case Route::web_search:
            web_search(l);
            return true;
        case Route::call_output:
            call_output(l);
            return true;
        case Route::prompt:
            prompt(l, &payload, true);
            return false;
        case Route::reply:
            agent_reply(l);
            return true;
        case Route::item_completed:
            return completed_item(l);
        case Route::patch_applied:
            applied_patch(payload, keys::call_id);
            return true;
        case Route::rename:
            rename(l);
            return true;
        case Route::image_generation:
            image_generation(l);
            return true;
        case Route::review_started:
            stamp(l, append(*prebuilt_message([&] { return build_review_started(payload); })));
            return true;
        case Route::review_finished:
            if (auto msg = prebuilt_message([&] { return build_review_finished(payload); })) {
                stamp(l, append(*msg));
            }
            return true;
        case Route::spoken:
            if (auto msg = prebuilt_message([&] { return build_spoken(payload); })) {
                stamp(l, append(*msg));
            }
            return true;
        case Route::activity:
            if (auto msg =
                    prebuilt_message([&] { return build_item(payload, kItemSubAgentActivity); })) {
                // The same start or end can also be told by a completed item, which passes -1 here
                // instead of 1 under the same key (see `completed_item`). Only the record that
                // counts as first is shown.
                if (first_of_twins(activity_key(payload), 1)) stamp(l, append(*msg));
            }
            return true;
        case Route::ignored:
        case Route::turn_started:
        case Route::turn_ended:
            return true;
    }
    return true;
}

// The key is the text of the first block, or empty text without one, so both records of one prompt
// must carry the same text to be matched. The constant mixed into the hash sets these keys apart
// from the plain string hashes `activity_key` gives to the same twin check.
void RolloutState::hook_prompt(const Line& l, types::Msg& note, int form) {
    std::string_view text;
    if (!note.blocks.empty() && note.blocks.front().text) text = *note.blocks.front().text;
    if (!first_of_twins(util::string_hash(text) ^ 0x686f6f6bULL, form)) return;
    stamp(l, append(note));
}

// The first value found stays: later metadata lines fill only what is still missing. The payload's
// own timestamp goes before the line's, which is used also when the payload's cannot be parsed.
// The model given here is a fallback, as a turn context overwrites `model_` whenever it names one.
void RolloutState::metadata(const Line& l) {
    const Json& payload = *l.payload;
    if (!out_.thread_id) out_.thread_id = owned(text_member(payload, "id"));
    if (!out_.started_ms) {
        std::optional<std::int64_t> started;
        if (auto ts = text_member(payload, "timestamp")) started = util::parse_iso8601_ms(*ts);
        if (!started && l.timestamp) started = util::parse_iso8601_ms(*l.timestamp);
        out_.started_ms = started;
    }
    if (!model_) {
        if (auto model = text_member(payload, "model"); model && !model->empty()) {
            model_ = std::string(*model);
        }
    }
}

// Images of a user message wait here for the prompt that follows them. They pile up over several
// messages, but the identity and locator are those of the first one that had images, and the
// prompt takes these over. Without a prebuilt part the role is checked here, since messages of
// other roles reach this handler too.
void RolloutState::pending_images(const Line& l) {
    std::vector<types::Block> images;
    std::optional<std::string> id;
    if (Prebuilt* pre = prebuilt(Prebuilt::Kind::images)) {
        images = std::move(pre->blocks);
        id = std::move(pre->id);
    } else {
        if (text_member(*l.payload, "role") != std::string_view("user")) return;
        const Json* content = member(*l.payload, "content");
        const Json null;
        images = codex_input_images(content != nullptr ? content : &null);
        id = owned(text_member(*l.payload, "id"));
    }
    if (images.empty()) return;
    if (!out_.pending_user) out_.pending_user = PendingUser{std::move(id), locator()};
    out_.pending_images.insert(out_.pending_images.end(), std::make_move_iterator(images.begin()),
                               std::make_move_iterator(images.end()));
}

// There are three ways through. A stamped message with no images pending is appended as it is and
// gets only its turn; a prompt with nothing to show and nothing pending only gives the title;
// otherwise the message is put together here with the waiting images. Only an event sets the
// title, and only while it is empty, so the first prompt event with a usable title names the
// rollout.
void RolloutState::prompt(const Line& l, const Json* holder, bool event) {
    Prebuilt* pre = prebuilt(Prebuilt::Kind::prompt);
    if (pre != nullptr && pre->stamped && out_.pending_images.empty() && !out_.pending_user) {
        if (event && out_.title.empty()) out_.title = util::clean_title(pre->files.second);
        append(*pre->msg).turn_id = *l.turn;
        return;
    }
    if (pre != nullptr && out_.pending_images.empty() && !out_.pending_user && !pre->msg) {
        // Nothing to show: the prompt only gives the title.
        if (event && out_.title.empty()) out_.title = util::clean_title(pre->files.second);
        return;
    }
    std::optional<std::string> id;
    std::pair<std::vector<types::Block>, std::string> files;
    if (pre != nullptr) {
        files = std::move(pre->files);
        id = std::move(pre->id);
    } else {
        if (event) {
            files = prompt_files(text_member(*holder, "message").value_or(std::string_view()));
        } else {
            const auto text = content_text(member(*holder, "content"));
            files = prompt_files(text ? std::string_view(*text) : std::string_view());
        }
        id = owned(text_member(*holder, "id"));
    }
    auto& [attachments, request] = files;
    // The title has to be taken before `prompt_blocks`, which is given the request by move.
    if (event && out_.title.empty()) out_.title = util::clean_title(request);
    std::vector<types::Block> images = std::move(out_.pending_images);
    // A moved-from vector may hold anything, so it is cleared to make sure the next prompt doesn't
    // get these images again.
    out_.pending_images.clear();
    std::vector<types::Block> blocks =
        prompt_blocks(std::move(images), std::move(attachments), std::move(request));
    if (blocks.empty()) return;
    types::Msg msg = message("user", std::move(blocks));
    // With images waiting, the message is named by the line they came from, even if that line had
    // no id. This is why `dispatch` returns false for prompts: the defaults step would put the
    // event's own id into the empty uuid.
    if (out_.pending_user) {
        msg.uuid = std::move(out_.pending_user->uuid);
        msg.source_locator = std::move(out_.pending_user->locator);
        out_.pending_user.reset();
    } else {
        msg.uuid = std::move(id);
        msg.source_locator = locator();
    }
    msg.timestamp = l.timestamp;
    append(msg).turn_id = *l.turn;
}

namespace {

// The oldest of `kept` with this text in this turn.
template <class Kept>
auto said_the_same(std::vector<Kept>& kept, std::uint64_t hash, std::size_t size,
                   const std::optional<std::string>& turn) {
    // Hash and length stand in for the text, so unpaired texts need not be kept. The turns are
    // compared as optionals: two entries without a turn match each other, but neither matches one
    // that has a turn.
    return std::find_if(kept.begin(), kept.end(), [&](const Kept& k) {
        return k.hash == hash && k.size == size && k.turn == turn;
    });
}

// Keeps the list at `limit` entries by dropping the oldest: with a limit of 2, adding c to [a, b]
// leaves [b, c]. The limit must be at least 1, as an entry is erased without a check for an empty
// list.
template <class Kept>
void keep_unpaired(std::vector<Kept>& kept, Kept&& added, std::size_t limit) {
    if (kept.size() >= limit) kept.erase(kept.begin());
    kept.push_back(std::move(added));
}

}  // namespace

// Answer and reply are two records of one text and may come in either order. If the reply came
// first, the answer's phase is written onto its message; if not, the answer waits for
// `pair_answer`. An answer without a phase has nothing to give and is dropped at once.
void RolloutState::note_answer(const Line& l, Prebuilt& pre) {
    if (!pre.id) return;
    if (!replies_.empty()) {
        const auto found = said_the_same(replies_, pre.said_hash, pre.said_size, *l.turn);
        if (found != replies_.end()) {
            const std::size_t index = found->index;
            replies_.erase(found);
            // The reply's entry is already used up here, even when its message can no longer be
            // changed. `touches_published` is asked last, so only when there is a phase to write.
            types::Msg* reply = held(index);
            if (reply != nullptr && !reply->phase && !touches_published(index))
                reply->phase = std::move(pre.id);
            return;
        }
    }
    keep_unpaired(answers_, Answer{*l.turn, pre.said_hash, pre.said_size, std::move(*pre.id)},
                  kKeptUnpaired);
}

bool RolloutState::pair_answer(const Line& l, std::uint64_t hash, std::size_t size,
                               types::Msg& reply) {
    const auto found = said_the_same(answers_, hash, size, *l.turn);
    if (found == answers_.end()) return false;
    // The pair is used up either way: a later reply with the same text repeats a later answer.
    if (!reply.phase) reply.phase = std::move(found->phase);
    answers_.erase(found);
    return true;
}

// The reply is paired before it is appended, so that an answer's phase is on the message when it
// enters the list. Hash and length must be of the raw message text on both paths, or replies read
// here would miss answers hashed on the pool.
void RolloutState::agent_reply(const Line& l) {
    auto msg = prebuilt_message([&] { return build_reply(*l.payload); });
    if (!msg) return;
    std::uint64_t hash = 0;
    std::size_t size = 0;
    if (const Prebuilt* pre = prebuilt(Prebuilt::Kind::message)) {
        hash = pre->said_hash;
        size = pre->said_size;
    } else {
        const std::string_view text = text_member(*l.payload, "message").value_or("");
        hash = util::string_hash(text);
        size = text.size();
    }
    const bool paired = !answers_.empty() && pair_answer(l, hash, size, *msg);
    stamp(l, append(*msg));
    // A reply with its own phase waits all the same: the answer that repeats it is its own,
    // not that of a later reply with the same text.
    if (!paired) {
        // `count() - 1` is the message just appended; the index lets `note_answer` find it again
        // when the answer comes later.
        keep_unpaired(replies_, Reply{*l.turn, hash, size, count() - 1}, kKeptUnpaired);
    }
}

// As in `dispatch`, the result decides on the defaults step. Tools and plans take uuid and locator
// from it; the other items set what they need themselves or add no message of their own.
bool RolloutState::completed_item(const Line& l) {
    const ItemKind kind = l.head->item;
    switch (kind) {
        case ItemKind::ignored:
            return false;
        case ItemKind::tool:
            completed_tool(l);
            return true;
        case ItemKind::collab:
            collab_call(l);
            return false;
        case ItemKind::patch:
            applied_patch(*member(*l.payload, "item"), "id");
            return false;
        case ItemKind::message:
        case ItemKind::plan: {
            const Json& item = *member(*l.payload, "item");
            const std::string_view type = *text_member(item, "type");
            const auto build = [&] { return build_item(item, type); };
            if (auto msg = prebuilt_message(build)) {
                // A plan takes its identity and origin from the defaults step.
                if (kind != ItemKind::plan &&
                    !(pre_->stamped && pre_->kind == Prebuilt::Kind::message)) {
                    msg->source_locator = locator();
                }
                if (type == kItemHookPrompt) {
                    hook_prompt(l, *msg, -1);
                } else if (type == kItemSubAgentActivity) {
                    if (first_of_twins(activity_key(item), -1)) stamp(l, append(*msg));
                } else if (type == kItemExtension) {
                    // A web search the model ran as a call is shown by that call.
                    const auto id = text_member(item, "id");
                    // This works only when the call's line came earlier: a call in `calls_` has
                    // its own message already, while an item without an id, or with an unknown
                    // one, is the sole record of the search and is shown.
                    if (!id || calls_.find(*id, util::string_hash(*id)) == nullptr) {
                        stamp(l, append(*msg));
                    }
                } else {
                    stamp(l, append(*msg));
                }
            }
            return kind == ItemKind::plan;
        }
        case ItemKind::user:
            prompt(l, member(*l.payload, "item"), false);
            return false;
    }
    return false;
}

// A name of white space alone counts as no rename and leaves `rename_noted` as it was. The message
// gets its turn, uuid and locator from the defaults step.
void RolloutState::rename(const Line& l) {
    const auto name = text_member(*l.payload, "thread_name");
    if (!name) return;
    const std::string_view trimmed = util::trim(*name);
    if (trimmed.empty()) return;
    append(rename_system_msg(l.timestamp, trimmed));
    out_.rename_noted = true;
}

// --- Tool calls ---------------------------------------------------------------------------

void RolloutState::model_call(const Line& l) {
    // Both paths end in the overload below, so a call built here is linked exactly like one built
    // on the pool. The local value has to outlive that call, which moves parts out of it.
    if (Prebuilt* pre = prebuilt(Prebuilt::Kind::model_call)) return model_call(l, *pre);
    Prebuilt local;
    if (l.ptype == kLocalShellCall) {
        build_local_shell_call(*l.payload, local);
    } else if (l.ptype == kToolSearchCall) {
        build_tool_search_call(*l.payload, local);
    } else {
        build_model_call(*l.payload, local);
    }
    model_call(l, local);
}

// Appends the call's message and records its index under the call id, where the output, a
// completed item or an applied patch finds it later. A call without an id is shown as well, but
// nothing can be linked to it by id.
void RolloutState::model_call(const Line& l, Prebuilt& built) {
    Prebuilt* const pre = &built;
    const auto& call_id = pre->call_id;
    CallRecord* record = nullptr;
    if (call_id) {
        Calls::Entry& entry = call(*call_id, *pre);
        record = &entry.value;
        if (pre->input_path) record->input_path = std::move(*pre->input_path);
        // The call is opened under the name it had before conversion: an "exec" shown as
        // "apply_patch" still counts as an exec, and tools run inside it can name it as their
        // parent.
        open_start(entry, pre->open_name);
        // Taken before the append, `count()` is the index the message is about to get: with 7
        // messages so far it is 7, the same index that `count() - 1` gives afterwards.
        record->call_message = count();
    }
    types::Msg& msg = *pre->msg;
    const bool patch = msg.blocks.front().tool_name == std::string_view("apply_patch");
    stamp(l, append(msg));
    if (patch) {
        const std::size_t index = count() - 1;
        // A drained list is not read again to match an applied patch (applied_patch).
        if (pre->converted && drain_ == nullptr) exec_patches_.push_back(index);
        if (record != nullptr) record->patch_message = index;
    }
}

void RolloutState::web_search(const Line& l) {
    auto msg = prebuilt_message([&] { return build_web_search(*l.payload); });
    stamp(l, append(*msg));
}

void RolloutState::image_generation(const Line& l) {
    // An image can be reported more than once under one id; only the first report is shown.
    // Reports without an id cannot be compared and are all shown.
    if (const auto id = image_generation_id(*l.payload)) {
        if (!images_shown_.emplace(*id).second) return;
    }
    for (types::Msg& msg : build_image_generation(*l.payload)) stamp(l, append(msg));
}

void RolloutState::call_output(const Line& l) {
    if (Prebuilt* pre = prebuilt(Prebuilt::Kind::call_output)) return call_output(l, *pre);
    Prebuilt local;
    if (l.ptype == kToolSearchOutput) {
        build_tool_search_output(*l.payload, local);
    } else {
        build_call_output(*l.payload, local);
    }
    call_output(l, local);
}

// Closes the call, then shows what the output adds. The bookkeeping comes first because it must
// happen also for an output without blocks, which returns early: the call is no longer open, its
// input path is used up and a failure is marked on its patch.
void RolloutState::call_output(const Line& l, Prebuilt& built) {
    Prebuilt* const pre = &built;
    const auto& call_id = pre->call_id;
    bool already = false;
    std::optional<std::string> path;
    CallRecord* record = nullptr;
    if (call_id) {
        Calls::Entry& entry = call(*call_id, *pre);
        record = &entry.value;
        open_finish(entry);
        // Both flags are needed. A completed item that brought no result leaves the output's texts
        // as the only ones, so they must stay.
        already = record->completed && record->result;
        path = std::move(record->input_path);
        record->input_path.reset();
    }
    if (pre->flag && record != nullptr && record->patch_message != CallRecord::kNone &&
        !touches_published(record->patch_message)) {
        if (types::Msg* patch = held(record->patch_message); patch && !patch->blocks.empty())
            patch->blocks.front().is_error = true;
    }

    std::vector<types::Block> blocks = std::move(pre->blocks);
    if (already) {
        // The result was given: only the images stay.
        std::size_t kept = 0;
        // Moves the kept blocks to the front in place. With `text_result` {true, false, true} only
        // the middle block stays, moved to position 0, and the list shrinks to 1. After this
        // `text_result` no longer lines up with `blocks`, which is why it is read further down
        // only when `already` is false.
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (pre->text_result[i]) continue;
            if (kept != i) blocks[kept] = std::move(blocks[i]);
            ++kept;
        }
        blocks.resize(kept);
    }

    if (path) {
        for (const types::Block& block : blocks) {
            if (block.kind == "image" && block.image_src) {
                // Published messages are left out of the search. `published_` counts from the
                // rollout's start and the list begins at `drained_`, so with 14 published and 10
                // drained the first 4 held messages are skipped; the `min` keeps the span within
                // the list.
                const std::size_t unsealed = std::min(
                    out_.messages.size(), published_ > drained_ ? published_ - drained_ : 0);
                const bool found = hydrate_codex_image_attachment(
                    std::span(out_.messages).subspan(unsealed), *path, *block.image_src);
                if (!found && published_ > 0) {
                    if (handover_ != nullptr) {
                        std::lock_guard lock(handover_->mutex);
                        handover_->missed_images.push_back(*path);
                    } else if (sealed_mode_) {
                        // A prompt sealed before may be the one it belongs to.
                        sealed_touched_ = true;
                    }
                }
                // The attachment may be that of a prompt drained already, whose text the image
                // can still change.
                if (!found && drain_ != nullptr &&
                    (drain_->attachments_lost || drained_attachments_.contains(*path))) {
                    drain_->texts_uncertain = true;
                }
                break;
            }
        }
    }
    if (blocks.empty()) return;
    // The texts are the results; once the result was given only images are left.
    if (record != nullptr && !already &&
        std::find(pre->text_result.begin(), pre->text_result.end(), true) !=
            pre->text_result.end()) {
        record->result = true;
    }
    if (!pre->msg) pre->msg = message("user", {});
    types::Msg& msg = *pre->msg;
    msg.blocks = std::move(blocks);
    if (!msg.timestamp) msg.timestamp = l.timestamp;
    types::Msg& shown = append(msg);
    shown.turn_id = *l.turn;
    if (record == nullptr || !has_kind(shown.blocks, "tool_result")) return;
    // Only a message with a tool result becomes the call's result message, since child threads are
    // attached to a tool result block. An output with images alone leaves the index as it was.
    record->result_message = count() - 1;
    // Whether the call was a spawn is told by its message, which a sealed list no longer holds.
    if (sealed_mode_ && record->call_message < drained_) sealed_touched_ = true;
    std::vector<std::string> children;
    // A spawned agent is named by the output of its spawn call.
    if (const types::Msg* call = held(record->call_message);
        call != nullptr && !call->blocks.empty() &&
        call->blocks.front().tool_name == std::string_view("spawn_agent")) {
        for (const types::Block& block : shown.blocks) {
            if (block.kind != "tool_result" || !block.text) continue;
            if (auto id = spawned_agent_id(*block.text)) children.push_back(std::move(*id));
        }
    }
    // Children reported before this output were waiting under the call id. They are joined with
    // those the output names, and `give_children` leaves out duplicates.
    if (!children_due_.empty()) {
        if (auto due = children_due_.find(*call_id); due != children_due_.end()) {
            children.insert(children.end(), due->second.begin(), due->second.end());
            children_due_.erase(due);
        }
    }
    if (!children.empty()) give_children(*call_id, std::move(children));
}

// Puts the threads a call spawned on the first tool result block of its result message. If there
// is no such message yet, they wait in `children_due_` until `call_output` collects them. A
// published result stays as it is.
void RolloutState::give_children(std::string_view id, std::vector<std::string> children) {
    if (children.empty()) return;
    const Calls::Entry* entry = calls_.find(id, util::string_hash(id));
    if (entry == nullptr || entry->value.result_message == CallRecord::kNone) {
        // Kept for outputs still to come, a few at a time: an output comes soon after its call.
        if (children_due_.size() >= kKeptTwins) children_due_.clear();
        auto& due = children_due_[std::string(id)];
        due.insert(due.end(), children.begin(), children.end());
        return;
    }
    const std::size_t index = entry->value.result_message;
    if (touches_published(index)) return;
    types::Msg* target = held(index);
    if (target == nullptr) return;
    for (types::Block& block : target->blocks) {
        if (block.kind != "tool_result") continue;
        for (std::string& child : children) {
            if (std::find(block.child_thread_ids.begin(), block.child_thread_ids.end(), child) ==
                block.child_thread_ids.end()) {
                block.child_thread_ids.push_back(std::move(child));
            }
        }
        return;
    }
}

// A call already shown by its own message gives only its child threads here, so that it doesn't
// appear twice. Otherwise the item is the only sign of the call and is appended, with uuid and
// locator set here because this kind skips the defaults step.
void RolloutState::collab_call(const Line& l) {
    const Json& item = *member(*l.payload, "item");
    auto msg = app_items::collab_msg(item);
    if (!msg) return;
    const auto id = text_member(item, "id");
    const Calls::Entry* entry = id ? calls_.find(*id, util::string_hash(*id)) : nullptr;
    if (entry == nullptr || entry->value.call_message == CallRecord::kNone) {
        msg->uuid = owned(id);
        msg->source_locator = locator();
        stamp(l, append(*msg));
        return;
    }
    std::vector<std::string> children;
    for (types::Block& block : msg->blocks) {
        for (std::string& child : block.child_thread_ids) children.push_back(std::move(child));
    }
    give_children(*id, std::move(children));
}

void RolloutState::completed_tool(const Line& l) {
    if (Prebuilt* pre = prebuilt(Prebuilt::Kind::completed_tool)) return completed_tool(l, *pre);
    Prebuilt local;
    build_completed_tool(*l.payload, local);
    completed_tool(l, local);
}

// Joins a completed item with the model's call of the same id. The item's first block, the fuller
// account of the call, replaces the block in the call's message, and what remains is appended as
// the result. If the call's message is published, or there is none, the first block stays in the
// appended message. A second completion of the same id is ignored.
void RolloutState::completed_tool(const Line& l, Prebuilt& built) {
    Prebuilt* const pre = &built;
    if (!pre->tool) return;
    const std::string& id = pre->tool->id();
    CallRecord& record = call(id, *pre).value;
    if (record.completed) return;
    record.completed = true;
    std::optional<std::size_t> existing;
    std::optional<std::string> wrapper;
    // A tool with a call message was called by the model directly. Only one without is looked for
    // inside an exec call, which then becomes its parent.
    if (record.call_message != CallRecord::kNone) {
        existing = record.call_message;
    } else {
        wrapper = open_wrapper(pre->wrapper_ids, id);
    }
    auto& msg = pre->msg;
    if (!msg) return;
    msg->blocks.front().code_mode_parent_id = std::move(wrapper);
    if (existing && !msg->blocks.empty() && !touches_published(*existing)) {
        types::Block first = std::move(msg->blocks.front());
        msg->blocks.erase(msg->blocks.begin());
        if (types::Msg* target = held(*existing); target && !target->blocks.empty())
            target->blocks.front() = std::move(first);
        // The block just replaced held the patch input these paths were read from, so a cached set
        // would be out of date.
        section_cache_.erase(*existing);
    }
    // The result is shown once, by whichever record comes first. If the output was first, the
    // item's results are dropped; if the item is first, `result` is set and `call_output` later
    // keeps only its images.
    if (record.result) {
        std::erase_if(msg->blocks, [](const types::Block& b) { return b.kind == "tool_result"; });
    } else if (has_kind(msg->blocks, "tool_result")) {
        record.result = true;
    }
    if (msg->blocks.empty()) return;
    if (!msg->timestamp) msg->timestamp = l.timestamp;
    append(*msg).model = model_;
}

// Hands the held messages on and empties the list. `drained_` grows by as many, so indexes kept
// elsewhere go on meaning the same message. The thread id is passed on even when there is no
// message to hand over.
void RolloutState::drain() {
    if (drain_ == nullptr) return;
    if (!drain_->thread_id && out_.thread_id) drain_->thread_id = out_.thread_id;
    if (out_.messages.empty()) return;
    for (types::Msg& msg : out_.messages) {
        if (msg.role == "user" && !drain_->attachments_lost) {
            for (const types::Block& block : msg.blocks) {
                if (block.kind != "file" && block.kind != "image") continue;
                if (block.file_path) drained_attachments_.insert(*block.file_path);
                if (block.image_src) drained_attachments_.insert(*block.image_src);
            }
            // Past the limit the paths are given up and `attachments_lost` is set, after which
            // `call_output` treats any unplaced image as possibly belonging to a drained prompt.
            // The swap frees the set's memory, which `clear` might keep.
            if (drained_attachments_.size() > kDrainedAttachments) {
                drain_->attachments_lost = true;
                std::unordered_set<std::string>().swap(drained_attachments_);
            }
        }
        drain_->take(msg);
    }
    drained_ += out_.messages.size();
    out_.messages.clear();
}

// May be called only while draining, as it writes to `drain_` unchecked. The open counts and the
// XOR must go with the table: they speak of positions in `calls_` that no longer exist.
void RolloutState::forget_calls() {
    calls_.clear();
    ++open_generation_;
    open_exec_count_ = 0;
    open_other_count_ = 0;
    open_exec_xor_ = 0;
    drain_->positions_uncertain = true;
}

// Everything appended so far now counts as settled, up to `turn_mark_`. Raising the generation
// closes all open calls at once without visiting them, since a call is open only while its mark
// equals the current generation.
void RolloutState::open_clear() {
    turn_mark_ = count();
    ++open_generation_;
    open_exec_count_ = 0;
    open_other_count_ = 0;
    open_exec_xor_ = 0;
}

// A call is counted once per generation, even if its start is seen twice. Each open exec's
// position is XORed into `open_exec_xor_` and out again when it finishes, so with one left the
// value is its position: 3 and 5 open give 6, and finishing 3 gives 6 ^ 3 = 5. `turn_exec` is not
// cleared at the finish, so an exec can still be named as parent later in the turn.
void RolloutState::open_start(Calls::Entry& entry, std::string_view name) {
    CallRecord& r = entry.value;
    if (name == "exec") {
        if (r.open_exec != open_generation_) {
            r.open_exec = open_generation_;
            ++open_exec_count_;
            open_exec_xor_ ^= entry.position;
        }
        r.turn_exec = open_generation_;
    } else if (r.open_other != open_generation_) {
        r.open_other = open_generation_;
        ++open_other_count_;
    }
}

// Calls left from an earlier generation are not counted any more, so finishing one must not lower
// the counts. The mark 0 means closed and has to stay outside the generations in use.
void RolloutState::open_finish(Calls::Entry& entry) {
    CallRecord& r = entry.value;
    if (r.open_exec == open_generation_) {
        r.open_exec = 0;
        --open_exec_count_;
        open_exec_xor_ ^= entry.position;
    }
    if (r.open_other == open_generation_) {
        r.open_other = 0;
        --open_other_count_;
    }
}

std::optional<std::string> RolloutState::open_wrapper(const std::vector<std::string>& candidates,
                                                      std::string_view id) const {
    // An id the item itself names is preferred and may belong to an exec already finished, as long
    // as it started in this turn. Failing that, the parent is guessed only when there is no doubt:
    // exactly one exec open, nothing else open, and that exec not the tool itself.
    for (const std::string& text : candidates) {
        const Calls::Entry* entry = calls_.find(text, util::string_hash(text));
        if (entry != nullptr && entry->value.turn_exec == open_generation_) return text;
    }
    if (open_other_count_ == 0 && open_exec_count_ == 1) {
        const std::string_view only = calls_.entry(open_exec_xor_).key;
        if (only != id) return std::string(only);
    }
    return std::nullopt;
}

// The set is cached by message index, so whoever changes a patch's `tool_input` must erase its
// entry. On a miss the message must still be held and have a first block with input; callers check
// this before asking.
const std::unordered_set<std::string>& RolloutState::section_paths(std::size_t index) {
    auto it = section_cache_.find(index);
    if (it != section_cache_.end()) return it->second;
    std::unordered_set<std::string> paths;
    const auto& input = held(index)->blocks.front().tool_input;
    for (std::string& p : apply_patch_section_order(*input)) paths.insert(std::move(p));
    return section_cache_.emplace(index, std::move(paths)).first->second;
}

// Rebuilds a patch's input from the changes really applied. The patch is found by call id where
// one is known. A patch converted from an exec call may be applied under another id, so it is
// matched by its files instead.
void RolloutState::applied_patch(const Json& holder, std::string_view id_key) {
    // What is applied only rebuilds a patch's input: a drained list has let the patch go.
    if (drain_ != nullptr) return;
    std::string call_id;
    const Json* found = nullptr;
    std::uint64_t hash = 0;
    const PatchSections* sections = nullptr;
    if (Prebuilt* pre = prebuilt(Prebuilt::Kind::patch)) {
        if (!pre->call_id) return;
        call_id = std::move(*pre->call_id);
        found = pre->changes;
        hash = pre->hashed ? pre->key_hash : util::string_hash(call_id);
        sections = &pre->patch_sections;
    } else {
        const auto text = text_member(holder, id_key);
        if (!text) return;
        call_id = std::string(*text);
        found = member(holder, "changes");
        hash = util::string_hash(call_id);
    }
    const Json null;
    const Json& changes = found != nullptr ? *found : null;
    std::optional<std::size_t> target;
    const Calls::Entry* known = calls_.find(call_id, hash);
    if (known != nullptr && known->value.patch_message != CallRecord::kNone) {
        target = known->value.patch_message;
    } else {
        // Without this check an empty set of changes would fit every patch, since no file in it
        // could be missing.
        if (exec_patches_.empty() || !changes.is_object() || changes.empty()) return;
        // Newest first: with patches on {a} and then {a, b} waiting, a change to a alone goes to
        // the second. The match is taken off the list, so a converted patch is matched this way
        // only once.
        for (std::size_t k = exec_patches_.size(); k-- > 0;) {
            const std::size_t index = exec_patches_[k];
            if (index >= count()) continue;
            // A published message is not read again: publishing kept its paths, and dropped
            // it from the list when it has none.
            if (index >= published_) {
                const auto& blocks = held(index)->blocks;
                if (blocks.empty() || !blocks.front().tool_input) continue;
            }
            const auto& paths = section_paths(index);
            const bool cut = cut_object(changes);
            bool all = true;
            for (const auto& [name, change] : changes.items()) {
                // The marker says that members were left out of the changes; it is no file name
                // and would make every patch fail the match.
                if (cut && name == json::kCutMarker) continue;
                if (!paths.contains(name)) {
                    all = false;
                    break;
                }
            }
            if (!all) continue;
            exec_patches_.erase(exec_patches_.begin() + static_cast<std::ptrdiff_t>(k));
            target = index;
            break;
        }
        if (!target) return;
    }
    if (*target >= count() || touches_published(*target)) return;
    auto& blocks = held(*target)->blocks;
    if (blocks.empty()) return;
    const auto& input = blocks.front().tool_input;
    const std::string_view current = input ? std::string_view(*input) : std::string_view();
    auto rebuilt = sections != nullptr ? augment_apply_patch_input(current, *sections)
                                       : augment_apply_patch_input(current, changes);
    if (rebuilt) {
        blocks.front().tool_input = std::move(*rebuilt);
        section_cache_.erase(*target);
    }
}

// Growing the list can move all messages in memory while another thread reads them. Both locks are
// held over the append and the update of `base`, so a thread holding either one never sees an old
// address. `scoped_lock` takes the two without a deadlock whatever order others use.
types::Msg& RolloutState::append_moving(types::Msg&& msg) {
    std::scoped_lock lock(handover_->list_mutex, handover_->mutex);
    types::Msg& added = out_.messages.emplace_back(std::move(msg));
    handover_->base = out_.messages.data();
    return added;
}

// Must run before `published_` moves or messages are erased, while the inputs can still be read.
// It caches the paths of patches about to be settled, so that `applied_patch` can still match
// them, and drops those without input, which could never match.
void RolloutState::keep_patch_paths(std::size_t settled) {
    std::erase_if(exec_patches_, [&](std::size_t index) {
        if (index < published_ || index >= settled) return false;
        const auto& blocks = held(index)->blocks;
        if (blocks.empty() || !blocks.front().tool_input) return true;
        (void)section_paths(index);
        return false;
    });
}

// Returns the whole result and leaves the state able to go on with lines added later. Only the
// open turn's messages are copied back, and not when there are more than `max_open`: with 120
// messages and the mark at 100, 20 are kept and index 105 is then at position 5. Any list already
// drained or shared with a taker is finished for good instead.
ParsedRollout RolloutState::finish_keeping_open(std::size_t max_open, bool& kept) {
    kept = false;
    if (handover_ != nullptr || drain_ != nullptr || drained_ != 0 ||
        count() - turn_mark_ > max_open)
        return finish();
    keep_patch_paths(turn_mark_);
    ParsedRollout out = std::move(out_);
    out_ = ParsedRollout{};
    // These decide how later lines are read, for example whether a prompt still gives the title or
    // has images waiting, so they are carried over with the messages.
    out_.started_ms = out.started_ms;
    out_.title = out.title;
    out_.thread_id = out.thread_id;
    out_.pending_images = out.pending_images;
    out_.pending_user = out.pending_user;
    out_.rename_noted = out.rename_noted;
    out_.messages.assign(out.messages.begin() + static_cast<std::ptrdiff_t>(turn_mark_),
                         out.messages.end());
    drained_ = turn_mark_;
    published_ = turn_mark_;
    sealed_mode_ = true;
    kept = true;
    return out;
}

// Lets go of turns closed since the last seal. With 100 drained and the mark now at 112, the first
// 12 held messages are erased and both bounds move to 112, so indexes stay valid.
void RolloutState::seal_to_turn_mark() {
    if (!sealed_mode_ || turn_mark_ <= drained_) return;
    keep_patch_paths(turn_mark_);
    out_.messages.erase(out_.messages.begin(),
                        out_.messages.begin() + static_cast<std::ptrdiff_t>(turn_mark_ - drained_));
    drained_ = turn_mark_;
    published_ = turn_mark_;
}

// Makes the messages of closed turns available to the taker; those of the open turn may still
// change and are held back. `text_read` is how much text has been read so far, and is kept with
// the message count to tell later how far the taker has come.
void RolloutState::publish(std::uint64_t text_read) {
    if (handover_ == nullptr) return;
    const std::size_t settled = turn_mark_;
    if (settled <= published_) return;
    keep_patch_paths(settled);
    published_ = settled;
    unreached_.emplace_back(settled, text_read);
    std::unique_lock lock(handover_->mutex);
    handover_->settled = settled;
    if (!handover_->thread_id && out_.thread_id) handover_->thread_id = out_.thread_id;
    handover_->changed.notify_all();
    // Messages are held whole until the taker hands them on. Where it falls behind (in a
    // fresh process, writing the answer into new memory is slower than reading), a reader
    // going on alone would hold half the messages of a large rollout at once; it waits
    // instead once it is this far ahead. Without a thread id the taker takes nothing yet.
    const std::uint64_t ahead = g_text_ahead_of_taker.load(std::memory_order_relaxed);
    // The check runs under the lock and also drops the batches the taker has passed, noting the
    // text read at the newest of them. With 40 MiB read, 20 taken and 16 allowed, the reader waits
    // until a batch published at 24 MiB or later is taken. It doesn't wait once the taker is done
    // or the handover has failed, as nobody would wake it.
    handover_->changed.wait(lock, [&] {
        while (!unreached_.empty() && unreached_.front().first <= handover_->taken) {
            text_taken_ = unreached_.front().second;
            unreached_.pop_front();
        }
        return unreached_.empty() || text_read - text_taken_ <= ahead || handover_->taker_done ||
               !handover_->thread_id || handover_->failed.load(std::memory_order_relaxed);
    });
}

}  // namespace agents::codex::rollout
