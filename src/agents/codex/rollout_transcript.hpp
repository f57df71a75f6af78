#pragma once

// One Codex rollout file (one segment of a thread, plain or ".jsonl.zst") read in a single
// streaming pass into transcript messages: prompts with their attachments, replies with
// inline reasoning, reasoning items, messages between agents, sub-agent activity, rename
// notes, and every tool call paired with its output or completed item, shell scripts that
// only apply a patch shown as "apply_patch" calls with the patch rebuilt from what was
// applied. Beside the messages it keeps what joining several segments of a thread needs.
//
// Lines are parsed ahead of the reading state, on the data-parallel pool; the state (turn,
// model, open calls, the tool tables) advances strictly in line order. Messages are only
// appended or changed in place, so a stored message index stays valid for the whole file.
// Each call is independent and owns everything it touches; any thread may call it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/format.hpp"
#include "engine/session_budget.hpp"
#include "types/transcript.hpp"
#include "util/io.hpp"
#include "util/zstd_source.hpp"

namespace agents {
class NewestPart;
}  // namespace agents

namespace agents::codex {

namespace rollout {
class RolloutState;
}  // namespace rollout

// Identity and origin of the prompt the pending images belong to: those of the first line
// that brought images.
struct PendingUser {
    std::optional<std::string> uuid;
    types::TranscriptLocator locator;

    bool operator==(const PendingUser&) const = default;
};

struct ParsedRollout {
    ParsedRollout() = default;
    ParsedRollout(const ParsedRollout&) = default;
    ParsedRollout& operator=(const ParsedRollout&) = default;
    ParsedRollout(ParsedRollout&&) noexcept = default;
    ParsedRollout& operator=(ParsedRollout&&) noexcept = default;
    // A long transcript is freed on the pool.
    ~ParsedRollout();

    // The thread's start time in ms since the epoch (the first "session_meta" giving one).
    std::optional<std::int64_t> started_ms;
    std::vector<types::Msg> messages;
    // Cleaned text of the first prompt event that gives a non-empty title.
    std::string title;
    // Prompt images read but not yet attached to a prompt message.
    std::vector<types::Block> pending_images;
    // "id" of the first "session_meta" whose "id" is a text.
    std::optional<std::string> thread_id;
    // Present exactly while images are pending.
    std::optional<PendingUser> pending_user;
    // A "thread_name_updated" event gave a rename note in this file.
    bool rename_noted = false;
    // The read's budget was cut by the time the file's reading ended: lines of it may be
    // left out (engine/session_budget.hpp).
    bool cut_short = false;
    // The file was too large to show whole and this is its newest part: the entries before
    // it are left out.
    bool newest_part = false;

    // Turns images still waiting for their prompt into a user message of their own (no
    // timestamp, no turn), with the identity and origin of the line that brought them.
    void flush_pending_images();
};

// How many messages a rollout of `file_size` bytes is expected to give, as its reader
// reserves for: about one per kilobyte of text (a compressed file's text taken as eight
// times its size).
std::size_t expected_messages(std::uint64_t file_size, bool compressed);

// The reader's side of handing a rollout's messages on while it is still read (see
// early_messages.hpp). After each batch of lines the reader publishes how far its list is
// settled: the messages before the last turn boundary, which nothing it reads later is
// expected to change. A later line that would change one of them anyway (a call's output
// or completed item, an applied patch, an image given to an attachment, none of which
// leave their turn in the files the CLI writes) fails the handing on, and the caller reads
// the rollout again the ordinary way. The taker works in the list in place: the reader
// never touches a published message again, and moves the list only while holding
// `list_mutex`, which the taker holds while it works there.
struct Handover {
    std::mutex list_mutex;
    std::mutex mutex;  // guards what follows, up to `failed`
    std::condition_variable changed;
    types::Msg* base = nullptr;  // the list's first message, written under both mutexes
    std::size_t settled = 0;
    bool ended = false;  // the reader is done: nothing more is published
    std::optional<std::string> thread_id;
    // Paths that a call output's image looked for in vain among the unpublished messages:
    // published ones naming them would have taken the image.
    std::vector<std::string> missed_images;
    // How far the taker has taken, and whether it takes no more: the reader waits for it
    // once it is too far ahead (detail::text_ahead_of_taker).
    std::size_t taken = 0;
    bool taker_done = false;
    std::atomic<bool> failed{false};
};

// A read that keeps no message: each one goes to `take` once the line that built it is
// handled, in list order, and is let go. What a later line would change in a message let go
// (a call's output or completed item, a patch applied, a reply's phase) is left unchanged,
// none of which is what a prompt says; how later calls merge into messages is still decided
// as the whole read decides it, so positions stay those of the whole read's list. The flags
// say where the read cannot vouch for that.
struct Drain {
    std::function<void(types::Msg&)> take;
    // Set by `take`'s side: no further line is read.
    bool stop = false;
    // An image looked for an attachment that a prompt let go may have had: that prompt's text
    // may read otherwise in the whole read.
    bool texts_uncertain = false;
    // The read let go of what it knew of the calls: positions after it may differ.
    bool positions_uncertain = false;
    // The id of the first "session_meta" that gave one, as soon as it is read.
    std::optional<std::string> thread_id;
    // The prompts' attachments were too many to keep (then every image that finds no
    // attachment among the messages still held makes the texts uncertain).
    bool attachments_lost = false;
};

// Reads one rollout file. The file is opened by its canonical path, walked without
// following any link; locators carry `path` as given, invalid bytes replaced by U+FFFD.
// Errors: "Failed to open session: {}" (the file cannot be opened) and "Failed to decode
// Codex session: {}" (a read or decompression error anywhere: nothing of the file is
// kept). Blank and malformed lines, and lines that are not valid UTF-8 beyond repair, are
// skipped; invalid UTF-8 reads as U+FFFD. What the messages cost is charged to `account`
// (engine/session_budget.hpp; by default the calling thread's read, else one of the file's
// own); once it is cut, no further line is read, and the caller ends the transcript. With
// `newest` (and no handover), a file too large to show whole gives its newest part instead,
// from a turn's start, with `newest_part` set: the account must be this file's alone, as
// it is charged again from where the read began.
std::expected<ParsedRollout, std::string> parse_rollout(
    const std::filesystem::path& path, Handover* handover = nullptr,
    engine::SessionBudget::Read* account = nullptr, bool newest = false);

// One segment of a thread of several, whose newest part is found over all of them (thread.cpp):
// read as parse_rollout does, charging `account`, which the thread's segments share. With
// `costs`, each line's cost and the places a part may begin are told to it from the file's
// first line to its last: once the account is cut, the read lets go of what it built and
// reads on only to count (the answer then holds no message). Lines before `from_line` are
// skipped, the session's header aside, and so are lines from `until_line` on (1-based).
std::expected<ParsedRollout, std::string> parse_rollout_part(
    const std::filesystem::path& path, engine::SessionBudget::Read& account,
    agents::NewestPart* costs, std::uint64_t from_line,
    std::uint64_t until_line = std::numeric_limits<std::uint64_t>::max());

// One rollout's reading kept where a whole read ended, so that the lines appended since go
// through the same reading state: its messages from the last turn boundary on stay held
// (a later line may still change them), those before it are sealed and let go. What it keeps
// beside them is the state's tables of calls and the file.
class RolloutReadOn {
  public:
    // Where the read stands: the file's bytes before it, the text's bytes and lines.
    using Place = util::ZstdSource::Place;
    // Reading on refuses an append larger than this: it would be held at once here.
    static constexpr std::uint64_t kReadOnBytes = std::uint64_t{64} << 20;

    RolloutReadOn(std::unique_ptr<rollout::RolloutState> state, util::UniqueFd file,
                  bool compressed, Place place, std::uint64_t charged);
    ~RolloutReadOn();
    RolloutReadOn(const RolloutReadOn&) = delete;
    RolloutReadOn& operator=(const RolloutReadOn&) = delete;

    // Reads the whole lines appended since; false where the whole read of the grown file
    // could differ from reading on: the file got shorter, it ends inside a line or a frame,
    // the append is over kReadOnBytes or holds a line over the line bound, a read or decoding
    // error, a line would change a sealed message, or the read nears the session budget.
    // After false the reading is spent.
    bool read_on();
    // The messages held (see RolloutState::finish_keeping_open) and how many came before.
    std::span<const types::Msg> held() const;
    std::size_t sealed() const;
    // Where the last turn boundary lies in the whole list; seal() lets go of what is before.
    std::size_t turn_mark() const;
    void seal();
    const ParsedRollout& facts() const;
    // The file's bytes read on so far.
    std::uint64_t bytes_read() const { return bytes_read_; }

  private:
    std::unique_ptr<rollout::RolloutState> state_;
    util::UniqueFd file_;
    bool compressed_;
    Place place_;
    std::uint64_t charged_;
    std::uint64_t bytes_read_ = 0;
};

// parse_rollout of a whole thread's one file under `account`, as read_in reads it, which also
// keeps the reading in `kept` where the file was read whole, ends with a line feed and holds
// at most `max_open` messages after its last turn boundary.
std::expected<ParsedRollout, std::string> parse_rollout_kept(const std::filesystem::path& path,
                                                             engine::SessionBudget::Read& account,
                                                             std::size_t max_open,
                                                             std::unique_ptr<RolloutReadOn>& kept);

// Reads one rollout file as parse_rollout does, handing its messages to `drain` instead of
// keeping them; nothing is charged to a budget, as nothing is held. The answer's list holds
// no message: the prompt images still pending at its end are flushed into it by the caller.
std::expected<ParsedRollout, std::string> drain_rollout(const std::filesystem::path& path,
                                                        Drain& drain);

// The kind of the note that the user named the session, which the page words.
inline constexpr std::string_view kRenamedNote = "renamed";

// The user message noting that the user named the session `name`: a note (types::Note) of
// kind kRenamedNote naming it as "name", whose one text block holds the name.
types::Msg rename_system_msg(std::optional<std::string> timestamp, std::string_view name);

// A call's "arguments" or "input" for display: a text holding JSON pretty-printed (members
// in byte order), any other text as it is, any other value pretty-printed, nothing empty.
std::string format_args(const Json* value);

// The first quoted value after the first "path" of a formatted input (a key such as
// "filepath" counts too).
std::optional<std::string> tool_input_path(std::string_view text);

// Whether an output says "script error", "verification failed" or "patch failed", in any
// ASCII letter case.
bool text_indicates_tool_error(std::string_view text);

namespace detail {

// Whether the frequent records (reasoning, calls, outputs, replies) are read straight from
// the parser, as they are by default, or through a JSON value of the whole line, as every
// other record is. Both give the same answers; tests compare them.
void read_records_directly(bool on);

// Whether a reader handing messages on publishes after every line instead of after every
// batch, so that small files reach what large ones do: lines changing messages published
// long before. Tests and fuzzing turn it on.
void publish_every_line(bool on);

// How much text a reader handing messages on may read past those the taker has handed on
// before it waits (nothing: the default of some megabytes). At 0 it waits after each
// publish until the taker has taken what it can of it, so that a test sees the same
// hand-over on every run however the threads are scheduled.
void text_ahead_of_taker(std::optional<std::uint64_t> bytes);

}  // namespace detail

}  // namespace agents::codex
