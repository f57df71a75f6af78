#include "agents/codex/thread.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "agents/caches.hpp"
#include "agents/codex/handover_taker.hpp"
#include "agents/codex/history_projection.hpp"
#include "agents/codex/lineage.hpp"
#include "agents/codex/normalize.hpp"
#include "agents/codex/rollout_transcript.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/thread_paths.hpp"
#include "agents/codex/title_index.hpp"
#include "agents/identity.hpp"
#include "agents/session_cut.hpp"
#include "engine/line_budget.hpp"
#include "engine/memory.hpp"
#include "engine/ranges.hpp"
#include "engine/session_budget.hpp"
#include "transcript/msg_builders.hpp"
#include "transcript/postprocess.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex {

namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// What a thread takes from its segments: each from the first segment that gives it.
struct ThreadFacts {
    std::optional<std::string> thread_id;
    std::optional<std::int64_t> started_ms;
    std::string title;
    bool rename_noted = false;
};

ThreadFacts facts_of(std::vector<ParsedRollout>& parts) {
    ThreadFacts facts;
    for (ParsedRollout& part : parts) {
        if (!facts.thread_id) facts.thread_id = std::move(part.thread_id);
        if (!facts.started_ms) facts.started_ms = part.started_ms;
        if (facts.title.empty()) facts.title = std::move(part.title);
        facts.rename_noted = facts.rename_noted || part.rename_noted;
    }
    return facts;
}

// The index in `run` of the first message stamped later than `after_ms`, else its size.
// A rename made late in a long thread has every message before it parsed for its time,
// so the run is searched on the pool.
std::size_t first_later(std::span<const types::Msg> run, std::int64_t after_ms) {
    const auto later = [&](const types::Msg& msg) {
        if (!msg.timestamp) return false;
        const auto ms = util::parse_iso8601_ms(*msg.timestamp);
        return ms && *ms > after_ms;
    };
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, run.size(), 1024), run.size(),
        [&](const tbb::blocked_range<std::size_t>& range, std::size_t found) {
            // Whatever this range holds comes after a message already found.
            if (found < range.begin()) return found;
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                if (later(run[i])) return std::min(found, i);
            }
            return found;
        },
        [](std::size_t a, std::size_t b) { return std::min(a, b); });
}

// The title index's rename note and its place among `runs`: before the first message
// later than the rename, else after the last one.
struct RenameNote {
    types::Msg msg;
    std::size_t at = 0;
};

std::optional<RenameNote> rename_note(const ThreadFacts& facts, const TitleIndex& index,
                                      std::span<const std::span<types::Msg>> runs) {
    if (facts.rename_noted || !facts.thread_id || !facts.started_ms) return std::nullopt;
    const auto entry = index.find(*facts.thread_id);
    if (entry == index.end() || util::is_blank(entry->second.thread_name)) return std::nullopt;
    const auto updated = entry->second.updated_at_ms;
    if (!updated) return std::nullopt;
    if (!util::is_blank(facts.title) &&
        util::trim(facts.title) == util::trim(entry->second.thread_name)) {
        return std::nullopt;
    }
    if (saturating_sub(*updated, *facts.started_ms) <= kRenameNoteAfterMs) return std::nullopt;

    const std::int64_t seconds = floor_div(*updated, 1000);
    const auto millis = static_cast<std::uint32_t>(*updated - seconds * 1000);
    RenameNote note{
        rename_system_msg(util::format_iso8601_utc(seconds, millis), entry->second.thread_name), 0};
    for (const std::span<types::Msg> run : runs) {
        const std::size_t later = first_later(run, *updated);
        note.at += later;
        if (later < run.size()) return note;
    }
    return note;
}

// How many messages the segments are expected to give, as their reader reserves for.
std::size_t expected_messages(const std::vector<std::filesystem::path>& segments) {
    std::size_t count = 0;
    for (const std::filesystem::path& segment : segments) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(segment, ec);
        if (!ec) count += codex::expected_messages(size, segment.native().ends_with(".jsonl.zst"));
    }
    return std::min<std::size_t>(count, std::size_t{1} << 22);
}

// The runs of messages in order, the note (if any) at its place. The messages are moved on
// the pool: moved by one thread, segment after segment, they cost more than every pass
// that follows. Each one's marks are found as it is moved, into `marks`.
// `room`, a list built beside the parses, becomes the joined list when it has the capacity:
// then only what its size misses is made (or what it has too many is dropped) here.
std::vector<types::Msg> joined(std::span<const std::span<types::Msg>> runs,
                               std::optional<RenameNote> note, std::vector<unsigned char>& marks,
                               std::vector<types::Msg>&& room) {
    std::vector<std::size_t> starts;
    std::size_t total = 0;
    for (const std::span<types::Msg> run : runs) {
        starts.push_back(total);
        total += run.size();
    }
    const std::size_t need = total + (note ? 1 : 0);
    std::vector<types::Msg> messages;
    if (room.capacity() >= need) {
        messages = std::move(room);
    } else {
        messages.reserve(need);
        engine::populate_in_parallel(messages.data(), messages.capacity() * sizeof(types::Msg));
    }
    messages.resize(need);
    marks.assign(messages.size(), 0);
    const std::size_t note_at = note ? note->at : total;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, runs[k].size(), 1024),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t j = range.begin(); j != range.end(); ++j) {
                                  const std::size_t at = starts[k] + j;
                                  const std::size_t to = at < note_at ? at : at + 1;
                                  messages[to] = std::move(runs[k][j]);
                                  marks[to] = reader::message_marks(messages[to]);
                              }
                          });
    }
    if (note) {
        messages[note->at] = std::move(note->msg);
        marks[note->at] = reader::message_marks(messages[note->at]);
    }
    return messages;
}

// The thread's messages: its segments in order, images pending at a segment's end as a
// message of their own after it (after the rename note, for the last segment). Their
// marks (reader::message_marks) go into `marks`.
std::vector<types::Msg> thread_messages(std::vector<ParsedRollout>& parts, const ThreadFacts& facts,
                                        const TitleIndex& index, std::vector<unsigned char>& marks,
                                        std::vector<types::Msg>&& room) {
    if (parts.size() == 1) {
        ParsedRollout& only = parts.front();
        const std::span<types::Msg> run(only.messages);
        std::optional<RenameNote> note = rename_note(facts, index, {&run, 1});
        if (note) {
            only.messages.insert(only.messages.begin() + static_cast<std::ptrdiff_t>(note->at),
                                 std::move(note->msg));
        }
        only.flush_pending_images();
        marks = reader::marks_of(only.messages);
        return std::move(only.messages);
    }
    // The images go into lists of their own, so that no segment's list has to grow.
    std::vector<ParsedRollout> images(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        images[i].pending_images = std::move(parts[i].pending_images);
        images[i].pending_user = std::move(parts[i].pending_user);
        images[i].flush_pending_images();
    }
    std::vector<std::span<types::Msg>> runs;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        runs.emplace_back(parts[i].messages);
        runs.emplace_back(images[i].messages);
    }
    // The last segment's images come after the note.
    std::optional<RenameNote> note =
        rename_note(facts, index, std::span(runs).first(runs.size() - 1));
    return joined(runs, std::move(note), marks, std::move(room));
}

using Read = std::expected<std::vector<types::Msg>, std::string>;

// Where a thread of one rollout read whole is finished in two parts, so that the part from
// the rollout's last turn boundary on can be finished again alone once lines are appended:
// the repeats and identities as they stood there, and how many messages come before it.
// What the messages of a thread before its open turn took from its child references: the
// verification of every id they name, and the child every agent they asked for one gave them.
// While these stand, a whole read resolves those messages as they were shown.
struct SealedChildren {
    reader::ChildRefs refs;  // gathered from those messages
    std::map<std::string, bool> verified;
    std::map<std::string, std::optional<std::string>> took;

    // Adds a run of messages, gathered into `run`, resolved with the thread's `thread` and
    // `now`.
    void seal(const reader::ChildRefs& run, const reader::ChildRefs& thread,
              const std::set<std::string>& now) {
        refs.merge(run);
        for (const std::string& id : run.candidates) verified[id] = now.contains(id);
        for (const std::string& author : run.asking) took[author] = given(thread, now, author);
    }

    bool stands(const reader::ChildRefs& thread, const std::set<std::string>& now) const {
        for (const auto& [id, was] : verified) {
            if (now.contains(id) != was) return false;
        }
        for (const auto& [author, child] : took) {
            if (given(thread, now, author) != child) return false;
        }
        return true;
    }

  private:
    // What resolve_child_refs gives a message of `author` that names no child.
    static std::optional<std::string> given(const reader::ChildRefs& thread,
                                            const std::set<std::string>& now,
                                            const std::string& author) {
        const std::string* child = thread.only_child(author);
        if (child && now.contains(*child)) return *child;
        return std::nullopt;
    }
};

struct ThreadSplit {
    std::size_t raw = 0;  // the rollout's messages before the boundary
    bool usable = false;
    reader::ReasoningRepeats repeats;
    std::optional<MessageIdentities> identities;
    std::size_t kept = 0;  // the thread's messages before it
    // The title index's rename note, placed before a message of the part before the boundary,
    // where no message appended can move it.
    std::optional<types::Msg> note;
    reader::QuestionRequests questions;  // asked before it
    std::set<std::string> linked;        // questions its replies before it link to
    SealedChildren children;
};

// The thread of the segments read: joined, cleared of repeated reasoning, its question
// replies linked, its messages given identities and its child references verified. With
// `split`, a thread of one rollout is finished in two parts where nothing but the order joins
// them (no rename note to place, or one placed before the boundary), and what the first part
// took of the child references is noted.
std::vector<types::Msg> finish_thread(const std::filesystem::path& home, std::string_view path,
                                      const TitleIndex& index, std::vector<ParsedRollout>& parts,
                                      std::vector<types::Msg>&& room,
                                      ThreadSplit* split = nullptr) {
    const ThreadFacts facts = facts_of(parts);
    const std::optional<std::string>& thread_id = facts.thread_id;
    if (split != nullptr) {
        split->usable = parts.size() == 1 && thread_id && split->raw <= parts[0].messages.size();
        if (split->usable) {
            const std::span<types::Msg> run(parts[0].messages);
            std::optional<RenameNote> note = rename_note(facts, index, {&run, 1});
            // A note before the open turn stays where it is whatever is appended; one among
            // or after its messages moves with them.
            split->usable = !note || note->at < split->raw;
            if (note) split->note = std::move(note->msg);
        }
    }
    const bool in_two = split != nullptr && split->usable;
    std::vector<unsigned char> marks;
    std::vector<types::Msg> messages = thread_messages(parts, facts, index, marks, std::move(room));
    // What the join left of the segments (every message's moved-from shell) is freed beside
    // the passes below, off the way to the answer.
    std::vector<std::vector<types::Msg>> shells;
    for (ParsedRollout& part : parts) shells.push_back(std::move(part.messages));
    parts.clear();
    tbb::task_group leftovers;
    for (std::vector<types::Msg>& shell : shells) {
        leftovers.run([&shell] { shell = {}; });
    }
    if (in_two) {
        split->kept = reader::deduplicate_reasoning(
            messages, marks, split->raw + (split->note ? 1 : 0), split->repeats);
        // As normalize_question_replies, noting the questions before the split and what its
        // replies linked to.
        const std::span<types::Msg> all(messages);
        const std::span<unsigned char> all_marks(marks);
        split->questions.ask(all.first(split->kept), all_marks.first(split->kept), 0);
        reader::QuestionRequests questions = split->questions;
        questions.ask(all.subspan(split->kept), all_marks.subspan(split->kept), split->kept);
        questions.answer(all.first(split->kept), all_marks.first(split->kept), 0, &split->linked);
        questions.answer(all.subspan(split->kept), all_marks.subspan(split->kept), split->kept);
    } else {
        reader::deduplicate_reasoning(messages, marks);
        reader::normalize_question_replies(messages, marks);
    }
    std::string_view scope = path;
    if (!thread_id && scope.ends_with(".zst")) scope.remove_suffix(4);
    if (in_two) {
        MessageIdentities identities("codex", *thread_id);
        identities.assign(std::span(messages).first(split->kept));
        split->identities.emplace(identities.copy());
        identities.assign(std::span(messages).subspan(split->kept));
    } else {
        agents::identify_messages("codex", thread_id ? std::string_view(*thread_id) : scope,
                                  messages);
    }
    if (in_two && std::any_of(marks.begin(), marks.end(), [](unsigned char mark) {
            return (mark & reader::kNamesChild) != 0;
        })) {
        // As retain_verified_child_refs, noting what the part before the split took.
        reader::ChildRefs before;
        before.add(std::span(messages).first(split->kept));
        reader::ChildRefs thread = before;
        thread.add(std::span(messages).subspan(split->kept));
        const std::set<std::string> verified = reader::verified_children(home, *thread_id, thread);
        reader::resolve_child_refs(messages, thread, verified);
        split->children.seal(before, thread, verified);
    } else if (thread_id && !in_two) {
        reader::retain_verified_child_refs(home, *thread_id, messages, marks);
    }
    leftovers.wait();
    return messages;
}

// From this much text on, a rollout is read with its settled messages handed on: below it
// the reading is over before handing on would gain anything.
constexpr std::uint64_t kEarlyFrom = std::uint64_t{4} << 20;
std::atomic<std::uint64_t> g_early_from{kEarlyFrom};

// A thread of one segment read while its settled messages are handed on to `early`
// (HandoverTaker): the rest of the list once the file is read, finished as read_in finishes
// a thread, with the repeats and identities counted on from those handed on. Nothing when
// a message handed on would have changed after all; `early` is then told to discard them.
std::optional<Read> read_single_early(const std::filesystem::path& home, std::string_view path,
                                      const std::filesystem::path& segment, const TitleIndex& index,
                                      EarlyMessages& early) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(segment, ec);
    const bool compressed = segment.native().ends_with(".jsonl.zst");
    const std::uint64_t text = compressed ? 8 * size : size;
    if (ec || text < g_early_from.load(std::memory_order_relaxed)) return std::nullopt;
    early.expect(text);
    Handover handover;
    HandoverTaker taker(handover, early, index, codex::expected_messages(size, compressed));
    auto parsed = parse_rollout(segment, &handover, engine::SessionBudget::Read::current());
    {
        // What the reader did not publish is settled too, now that the file is read.
        std::lock_guard lock(handover.mutex);
        if (parsed) {
            handover.settled = std::max(handover.settled, parsed->messages.size());
            if (!handover.thread_id) handover.thread_id = parsed->thread_id;
        }
        handover.ended = true;
        handover.changed.notify_all();
    }
    taker.join();
    const auto give_up = [&]() -> std::optional<Read> {
        if (taker.handed_any()) early.discard();
        return std::nullopt;
    };
    if (!parsed) {
        if (taker.handed_any()) early.discard();
        return Read(std::unexpected(std::move(parsed.error())));
    }
    // Cut: the newest part is read instead, without handing on (read_in).
    if (handover.failed.load() || taker.failed() || parsed->cut_short) return give_up();
    ParsedRollout& only = *parsed;
    // An image that looked for its attachment among the unpublished messages in vain would
    // have found it in one published before.
    if (!handover.missed_images.empty()) {
        if (taker.attached_any(handover.missed_images)) return give_up();
        for (std::size_t i = taker.consumed(); i < only.messages.size(); ++i) {
            for (const types::Block& block : only.messages[i].blocks) {
                if (block.kind != "file" && block.kind != "image") continue;
                for (const std::string& missed : handover.missed_images) {
                    if (block.file_path == missed || block.image_src == missed) return give_up();
                }
            }
        }
    }
    std::vector<ParsedRollout> parts;
    // Nothing taken: the list is as the reader left it, and finished as ever.
    if (taker.consumed() == 0) {
        parts.push_back(std::move(only));
        return Read(finish_thread(home, path, index, parts, {}));
    }

    // The rest of the list, from where the taker stopped.
    const std::size_t offset = taker.consumed();
    std::vector<types::Msg> rest(
        std::make_move_iterator(only.messages.begin() + static_cast<std::ptrdiff_t>(offset)),
        std::make_move_iterator(only.messages.end()));
    // The list's emptied messages, a walk over tens of megabytes, are let go on the pool
    // without holding up the answer.
    tbb::this_task_arena::enqueue([shells = std::make_shared<std::vector<types::Msg>>(std::move(
                                       only.messages))] { engine::free_in_parallel(*shells); });
    parts.push_back(std::move(only));
    parts.front().messages = std::move(rest);
    const ThreadFacts facts = facts_of(parts);
    std::vector<unsigned char> marks;
    std::vector<types::Msg> messages = thread_messages(parts, facts, index, marks, {});
    parts.clear();
    if (!reader::deduplicate_reasoning(messages, marks, taker.repeats(), offset)) {
        return give_up();
    }
    reader::normalize_question_replies(messages, marks);
    taker.identities()->assign(messages);
    if (facts.thread_id)
        reader::retain_verified_child_refs(home, *facts.thread_id, messages, marks);
    return Read(std::move(messages));
}

}  // namespace

namespace detail {

void read_early_from(std::uint64_t bytes) {
    g_early_from.store(bytes, std::memory_order_relaxed);
}

}  // namespace detail

namespace {

// The text bytes of a thread's segments, a compressed one counted as the text it is expected
// to decompress to.
std::uint64_t text_of(const std::vector<std::filesystem::path>& segments) {
    std::uint64_t text_bytes = 0;
    for (const auto& segment : segments) {
        std::error_code ec;
        const std::uint64_t size = std::filesystem::file_size(segment, ec);
        if (!ec) text_bytes += storage::is_compressed(segment) ? size * 8 : size;
    }
    return text_bytes;
}

// Where the newest part of a thread too large to show whole begins, over the whole sequence of
// its segments' lines: the segments after `segment` are kept whole, and `segment` from `line`.
struct ThreadStart {
    std::size_t segment = 0;
    std::uint64_t line = 0;
    std::uint64_t left_out = 0;  // entries of the thread before it
};

// From what each segment's lines cost (told from its first line to its last), as NewestPart
// chooses within one file: the newest segments that fit together are kept whole, and of the
// one before them what fits in the room they leave, from a turn's start. A segment's first
// line begins a part as a turn's start does, so where that one holds no turn's start that
// fits, the part begins with the segments kept whole, unless they leave most of the room
// unused (NewestPart::fills), when it begins at an entry of the segment before; only the
// newest segment, when it does not fit alone, begins elsewhere (at an entry, or at its newest
// turn, which is cut again). Nothing is read when even that has no place to begin.
std::optional<ThreadStart> thread_start(std::span<const agents::NewestPart> costs,
                                        std::uint64_t room) {
    const std::uint64_t whole_room = room;
    std::size_t whole = costs.size();
    while (whole > 0 && costs[whole - 1].total() <= room) {
        room -= costs[whole - 1].total();
        --whole;
    }
    std::uint64_t before = 0;
    for (std::size_t i = 0; i + 1 < whole; ++i) before += costs[i].entries();
    if (whole == 0) return ThreadStart{0, 0, 0};
    const std::size_t last = whole - 1;
    const std::uint64_t kept = whole_room - room;
    const std::optional<agents::NewestPart::Start> start = costs[last].start_within(room, kept);
    // Never the segment's first line: a part that begins there would have fitted whole.
    if (start && start->fits &&
        (start->meaningful || whole == costs.size() ||
         !agents::NewestPart::fills(kept, whole_room)))
        return ThreadStart{last, std::max<std::uint64_t>(start->line, 1), before + start->left_out};
    if (whole < costs.size()) return ThreadStart{whole, 0, before + costs[last].entries()};
    if (start)
        return ThreadStart{last, std::max<std::uint64_t>(start->line, 1), before + start->left_out};
    return std::nullopt;
}

// The parts a fork inherited give none of the thread's facts (its id, start, title, rename),
// and what is shown of them is set between two notes that name the thread they come from.
void mark_inherited(std::span<const InheritedPart> inherited, std::vector<ParsedRollout>& parts) {
    if (inherited.empty()) return;
    bool any = false;
    for (std::size_t i = 0; i < inherited.size() && i < parts.size(); ++i) {
        ParsedRollout& part = parts[i];
        part.thread_id.reset();
        part.started_ms.reset();
        part.title.clear();
        part.rename_noted = false;
        any = any || !part.messages.empty() || part.pending_user;
    }
    if (!any) return;
    const std::string& parent = inherited.back().thread_id;
    std::size_t first = 0;
    while (parts[first].messages.empty() && !parts[first].pending_user) ++first;
    parts[first].messages.insert(parts[first].messages.begin(), inherited_note(parent, true));
    ParsedRollout& last = parts[inherited.size() - 1];
    last.flush_pending_images();
    last.messages.push_back(inherited_note(parent, false));
}

// A reasoning read keeps this many reasoning messages in mind to drop their repeats; past it
// the indexes it gives may be those of a list that still holds some repeats.
constexpr std::size_t kStreamedReasoning = std::size_t{1} << 18;

}  // namespace

std::optional<bool> stream_user_texts_in(const std::filesystem::path& home, std::string_view path,
                                         const SessionSource::UserTextTake& take) {
    if (path.starts_with("codex://")) return std::nullopt;
    auto segments = thread_rollout_paths(home, path);
    if (!segments || segments->empty()) return std::nullopt;
    // A fork shown after what it inherited is read whole.
    if (!inherited_parts(home, segments->front()).empty()) return std::nullopt;
    // An earlier rollout of another thread that the session names is searched as that
    // thread's session, once per search, not again for each rollout that names it. The texts
    // of the rest are then not numbered as the full read numbers them.
    const std::vector<bool> theirs = of_other_threads(*segments);
    bool own_only = true;
    for (std::size_t i = segments->size(); i-- > 0;) {
        if (!theirs[i]) continue;
        segments->erase(segments->begin() + static_cast<std::ptrdiff_t>(i));
        own_only = false;
    }
    const std::uint64_t text_bytes = text_of(*segments);
    const engine::LineBudget::Hold hold =
        engine::LineBudget::reserve(engine::LineBudget::for_text(text_bytes));
    // A whole read that may be cut ends where this one goes on.
    bool in_order = own_only && text_bytes <= engine::SessionBudget::bytes() /
                                                  engine::SessionBudget::kPerTextByte;
    const std::shared_ptr<const TitleIndex> titles = title_index_in(home);

    // The title index's rename note goes before the first message later than the rename,
    // which only the end of the reading tells to be given at all (a rename the rollouts note
    // themselves, say, gives none). The texts after that message wait for the answer, so
    // that they are handed on with their places in the full read; beyond what the search
    // would keep of a session, they go on without it.
    std::optional<std::int64_t> renamed_ms;
    bool id_looked_up = false;
    bool placed_blind = false;  // a message came before the thread's id was known
    std::optional<std::size_t> note_at;
    std::vector<UserText> waiting;
    std::uint64_t waiting_bytes = 0;
    bool waits = true;

    // Each message as the passes over the whole thread leave it, in the place they give it:
    // repeated reasoning dropped, replies to questions split, post-processed on its own.
    reader::ReasoningRepeats repeats;
    std::size_t position = 0;
    Drain drain;
    const auto give = [&](std::uint64_t at, std::optional<std::string> uuid, std::string text) {
        if (take(at, std::move(uuid), std::move(text))) drain.stop = true;
    };
    const auto give_waiting = [&](std::uint64_t shift) {
        for (UserText& t : waiting) {
            if (!drain.stop) give(t.index + shift, std::move(t.uuid), std::move(t.text));
        }
        std::vector<UserText>().swap(waiting);
    };
    const auto hand_on = [&](types::Msg& msg) {
        if (!id_looked_up) {
            if (drain.thread_id) {
                id_looked_up = true;
                const auto entry = titles->find(*drain.thread_id);
                if (entry != titles->end() && !util::is_blank(entry->second.thread_name))
                    renamed_ms = entry->second.updated_at_ms;
            } else {
                placed_blind = true;
            }
        }
        if (renamed_ms && !note_at && msg.timestamp) {
            const auto ms = util::parse_iso8601_ms(*msg.timestamp);
            if (ms && *ms > *renamed_ms) note_at = position;
        }
        const unsigned char marks = reader::message_marks(msg);
        if ((marks & reader::kMayRepeatReasoning) != 0) {
            if (repeats.size() >= kStreamedReasoning) {
                repeats = {};
                in_order = false;
            }
            if (repeats.see(msg, position).repeat) return;
        }
        const std::size_t at = position++;
        if (msg.role != "user" || drain.stop) return;
        if ((marks & reader::kMayReplyToQuestion) != 0) reader::split_question_replies(msg);
        transcript::post_process_session_msg(msg, false);
        std::string text = user_text_of(msg);
        if (text.empty()) return;
        if (note_at && waits) {
            waiting_bytes += 56 + text.size() + (msg.uuid ? msg.uuid->size() : 0);
            waiting.push_back(UserText{at, std::move(msg.uuid), std::move(text)});
            if (waiting_bytes <= kUserTextEntryMaxBytes) return;
            waits = false;
            in_order = false;
            give_waiting(0);
            return;
        }
        give(at, std::move(msg.uuid), std::move(text));
    };
    drain.take = hand_on;

    std::vector<ParsedRollout> parts;
    std::size_t before_last_images = 0;
    for (const std::filesystem::path& segment : *segments) {
        auto parsed = drain_rollout(segment, drain);
        if (!parsed) return std::nullopt;
        if (drain.stop) return in_order;
        before_last_images = position;
        parsed->flush_pending_images();
        for (types::Msg& msg : parsed->messages) hand_on(msg);
        parsed->messages = {};
        parts.push_back(std::move(*parsed));
    }
    if (drain.stop) return in_order;
    if (drain.texts_uncertain) return std::nullopt;
    const ThreadFacts facts = facts_of(parts);
    std::optional<RenameNote> note = rename_note(facts, *titles, {});
    if (!note) {
        give_waiting(0);
        return in_order && !drain.positions_uncertain;
    }
    if (placed_blind) in_order = false;
    // Its text, as the passes leave it, where it stands; the texts after it one place on.
    types::Msg& msg = note->msg;
    transcript::post_process_session_msg(msg, false);
    if (std::string text = user_text_of(msg); !text.empty())
        give(note_at.value_or(before_last_images), std::move(msg.uuid), std::move(text));
    give_waiting(1);
    return in_order && !drain.positions_uncertain;
}

std::expected<std::vector<types::Msg>, std::string> read_in(const std::filesystem::path& home,
                                                            std::string_view path,
                                                            EarlyMessages* early) {
    if (path.size() > 7 && path.starts_with("codex://")) {
        auto id = storage::virtual_id(path);
        if (!id) return std::unexpected(std::move(id.error()));
        return read_projected(home, *id);
    }
    auto segments = thread_rollout_paths(home, path);
    if (!segments) return std::unexpected(std::move(segments.error()));
    if (segments->empty()) {
        auto record = storage::thread_for_path(home, path);
        if (!record) return std::unexpected(std::move(record.error()));
        if (!*record) return std::unexpected(std::string(storage::kRolloutNotFound));
        return read_projected(home, (*record)->id);
    }
    // A fork that holds only its own lines is read after what it inherited: its parents'
    // rollouts up to the fork point, read as segments before its own that end there.
    const std::vector<InheritedPart> inherited = inherited_parts(home, segments->front());
    std::vector<std::uint64_t> until(inherited.size() + segments->size(),
                                     std::numeric_limits<std::uint64_t>::max());
    if (!inherited.empty()) {
        std::vector<std::filesystem::path> lineage;
        for (std::size_t i = 0; i < inherited.size(); ++i) {
            lineage.push_back(inherited[i].path);
            until[i] = inherited[i].until_line;
        }
        lineage.insert(lineage.end(), segments->begin(), segments->end());
        *segments = std::move(lineage);
    }

    // A thread whose rollouts may hold a long line waits for its turn
    // (engine/line_budget.hpp).
    const std::uint64_t text_bytes = text_of(*segments);
    const engine::LineBudget::Hold hold =
        engine::LineBudget::reserve(engine::LineBudget::for_text(text_bytes));
    // What the thread's messages cost is held to its part of the process's budget; a thread
    // past it ends with the cut marker (engine/session_budget.hpp).
    const engine::SessionBudget::Scope budget(text_bytes);
    engine::SessionBudget::Read& account = *budget;
    // Where entries are left out: before the newest part of a thread too large to show whole
    // (of one rollout or several), else after what was read of one that has no place for its
    // newest part to begin.
    bool newest_part = false;
    const auto end_cut = [&account, &newest_part](Read read) {
        if (read && account.take_marker()) {
            read->insert(newest_part ? read->begin() : read->end(), agents::session_cut_message());
            agents::date_session_cut(*read);
        }
        return read;
    };
    const std::shared_ptr<const TitleIndex> titles = title_index_in(home);
    const TitleIndex& index = *titles;
    if (early != nullptr && segments->size() == 1) {
        const std::uint64_t mark = account.charged();
        if (auto read = read_single_early(home, path, segments->front(), index, *early)) {
            return end_cut(std::move(*read));
        }
        // Read again below: what the first reading built is gone.
        account.rewind(mark);
    }
    // The list that several segments are joined into is made beside their parses, from the
    // size they are expected to have: made after them, by the one thread that joins, a
    // hundred thousand empty messages cost more than moving the messages into them.
    std::vector<types::Msg> room;
    tbb::task_group prepare;
    struct Prepared {
        tbb::task_group& group;
        ~Prepared() { group.wait(); }
    } prepared{prepare};
    // Held beside what the read charges, through all its parses, the list is made ahead only
    // while it is small beside the budget: for a thread of gigabytes it was half a gigabyte
    // of empty messages on top of a budget's worth of parsed ones, and a thread cut keeps
    // only a part of them.
    const std::size_t expected = segments->size() > 1 ? expected_messages(*segments) : 0;
    if (expected > 0 &&
        (expected + expected / 8) * sizeof(types::Msg) <= engine::SessionBudget::bytes() / 8) {
        prepare.run([&room, expected] {
            room.reserve(expected + expected / 8);
            engine::populate_in_parallel(room.data(), room.capacity() * sizeof(types::Msg));
            room.resize(expected);
        });
    }
    // The segments are read side by side; the first one in thread order that fails decides
    // the error, as when they are read one after another. Each of several tells what its
    // lines cost, so that a thread too large to show whole can show its newest part.
    const std::size_t count = segments->size();
    const std::uint64_t mark = account.charged();
    std::vector<agents::NewestPart> costs;
    if (count > 1) {
        costs.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            costs.emplace_back(agents::newest_part_room(engine::SessionBudget::bytes()));
    }
    using Parsed = std::expected<ParsedRollout, std::string>;
    std::vector<std::optional<Parsed>> read(count);
    engine::parallel_ranges(count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i != end; ++i) {
            read[i].emplace(
                count == 1 ? parse_rollout((*segments)[i], nullptr, &account, true)
                           : parse_rollout_part((*segments)[i], account, &costs[i], 0, until[i]));
        }
    });
    prepare.wait();
    std::vector<ParsedRollout> parts;
    parts.reserve(count);
    for (auto& parsed : read) {
        if (!*parsed) return std::unexpected(std::move(parsed->error()));
        newest_part = newest_part || (*parsed)->newest_part;
        parts.push_back(std::move(**parsed));
    }
    read.clear();
    if (count > 1 && account.cut()) {
        // Too large to show whole: what was built is let go, and the newest part is read
        // again from where it begins over the whole thread. The segments before it give
        // only the thread's facts, which are those of each file whole.
        newest_part = true;
        room = {};
        const std::optional<ThreadStart> start =
            thread_start(costs, agents::newest_part_room(engine::SessionBudget::bytes()));
        std::uint64_t left_out = 0;
        for (const agents::NewestPart& c : costs) left_out += c.entries();
        const std::size_t first = start ? start->segment : count;
        for (ParsedRollout& part : parts) {
            part.messages = {};
            part.pending_images.clear();
            part.pending_user.reset();
            part.cut_short = false;
        }
        account.start_over(mark, start ? start->left_out : left_out);
        // One after another, in thread order: should the part not fit after all (its lines
        // cost a little more without those before them), it is cut where the thread's order
        // says, the same every time, not where one of them was when another ran out.
        for (std::size_t i = first; i < count; ++i) {
            auto again = parse_rollout_part((*segments)[i], account, nullptr,
                                            i == first ? start->line : 0, until[i]);
            if (!again) return std::unexpected(std::move(again.error()));
            parts[i].messages = std::move(again->messages);
            parts[i].pending_images = std::move(again->pending_images);
            parts[i].pending_user = std::move(again->pending_user);
            parts[i].cut_short = again->cut_short;
        }
    }
    // Read side by side, a later segment may have read on after an earlier one was cut: the
    // transcript stops where the first segment that may have been cut stops, not after
    // messages from further on.
    const auto first_cut = std::find_if(parts.begin(), parts.end(),
                                        [](const ParsedRollout& p) { return p.cut_short; });
    if (first_cut != parts.end()) {
        for (auto later = std::next(first_cut); later != parts.end(); ++later) {
            later->messages.clear();
            later->pending_images.clear();
            later->pending_user.reset();
        }
    }
    mark_inherited(inherited, parts);
    return end_cut(finish_thread(home, path, index, parts, std::move(room)));
}

namespace {

// A thread's open turn holds at most this many messages for its reading to be kept: each
// append finishes it again.
constexpr std::size_t kMaxOpenMessages = 4096;

// Reads a thread of one rollout on from where its last read ended (RolloutReadOn). The
// messages before the rollout's last turn boundary are final; those from there on, which
// later lines may change, are finished again after each append from the repeats and
// identities as they stood at the boundary, and what was shown of them must come out the
// same. What it keeps: the rollout's reading state, those repeats and identities (a few
// dozen bytes per message of the thread), the questions asked and the child references named
// before the open turn, and the open turn's messages twice, raw and as shown.
class ThreadReadOn final : public SessionTail {
  public:
    ThreadReadOn(std::filesystem::path home, std::unique_ptr<RolloutReadOn> read, ThreadSplit split,
                 std::vector<types::Msg> shown)
        : home_(std::move(home)),
          read_(std::move(read)),
          thread_id_(read_->facts().thread_id),
          repeats_(std::move(split.repeats)),
          identities_(std::move(*split.identities)),
          questions_(std::move(split.questions)),
          linked_(std::move(split.linked)),
          children_(std::move(split.children)),
          note_(std::move(split.note)),
          shown_(std::move(shown)) {}

    std::optional<std::vector<types::Msg>> extend() override {
        if (spent_) return std::nullopt;
        spent_ = true;
        if (!read_->read_on()) return std::nullopt;
        // The facts of the thread decide only whether the title index's rename note is placed
        // (and the id, the identities); the note the read placed before the open turn stays
        // there only while the index gives the same one.
        const ThreadFacts facts = facts_now();
        if (facts.thread_id != thread_id_) return std::nullopt;
        const std::optional<RenameNote> note = rename_note(facts, *title_index_in(home_), {});
        if (note.has_value() != note_.has_value() || (note && !(note->msg == *note_)))
            return std::nullopt;
        const std::span<const types::Msg> held = read_->held();
        if (held.size() > kMaxOpenMessages) return std::nullopt;
        const std::size_t sealed = read_->sealed();
        // Messages before a turn boundary passed since are final once finished.
        const std::size_t mark = std::max(read_->turn_mark(), sealed) - sealed;
        // Where the sealed messages end in the thread's list, which holds the note before them.
        const std::size_t base = sealed + (note_ ? 1 : 0);
        std::vector<types::Msg> settled(held.begin(),
                                        held.begin() + static_cast<std::ptrdiff_t>(mark));
        std::vector<types::Msg> open(held.begin() + static_cast<std::ptrdiff_t>(mark), held.end());
        const ParsedRollout& file = read_->facts();
        if (file.pending_user) {
            ParsedRollout images;
            images.pending_images = file.pending_images;
            images.pending_user = file.pending_user;
            images.flush_pending_images();
            open.push_back(std::move(images.messages.front()));
        }
        reader::ReasoningRepeats repeats = repeats_;
        std::vector<unsigned char> settled_marks = reader::marks_of(settled);
        if (!reader::deduplicate_reasoning(settled, settled_marks, repeats, base))
            return std::nullopt;
        std::optional<reader::ReasoningRepeats> repeats_at_mark;
        if (mark > 0) repeats_at_mark = repeats;
        std::vector<unsigned char> open_marks = reader::marks_of(open);
        if (!reader::deduplicate_reasoning(open, open_marks, repeats, base + mark))
            return std::nullopt;
        // Replies link to questions over the whole thread (their places told by where each run
        // begins in the rollout, which keeps their order): a question asked again takes back
        // the link a sealed reply was shown with.
        reader::QuestionRequests questions = questions_;
        questions.ask(settled, settled_marks, base);
        std::optional<reader::QuestionRequests> questions_at_mark;
        if (mark > 0) questions_at_mark = questions;
        questions.ask(open, open_marks, base + mark);
        for (const std::string& call_id : linked_) {
            if (!questions.usable(call_id)) return std::nullopt;
        }
        std::set<std::string> settled_linked;
        questions.answer(settled, settled_marks, base, &settled_linked);
        questions.answer(open, open_marks, base + mark);
        MessageIdentities identities = identities_.copy();
        identities.assign(settled);
        std::optional<MessageIdentities> identities_at_mark;
        if (mark > 0) identities_at_mark.emplace(identities.copy());
        identities.assign(open);
        // Child references resolve over the whole thread: those the sealed messages took must
        // still stand, and the turn's resolve as a whole read resolves them now.
        reader::ChildRefs settled_refs;
        settled_refs.add(settled);
        reader::ChildRefs thread = children_.refs;
        thread.merge(settled_refs);
        thread.add(open);
        const std::set<std::string> verified =
            reader::verified_children(home_, *thread_id_, thread);
        if (!children_.stands(thread, verified)) return std::nullopt;
        reader::resolve_child_refs(settled, thread, verified);
        reader::resolve_child_refs(open, thread, verified);
        transcript::post_process_session_msgs_inner(settled, false);
        transcript::post_process_session_msgs_inner(open, false);

        // What was shown of the open turn must be what the whole read gives now.
        const std::size_t finished = settled.size() + open.size();
        if (finished < shown_.size()) return std::nullopt;
        const auto at = [&](std::size_t i) -> types::Msg& {
            return i < settled.size() ? settled[i] : open[i - settled.size()];
        };
        for (std::size_t i = 0; i < shown_.size(); ++i) {
            if (!(at(i) == shown_[i])) return std::nullopt;
        }
        std::vector<types::Msg> added;
        added.reserve(finished - shown_.size());
        for (std::size_t i = shown_.size(); i < finished; ++i) added.push_back(at(i));
        if (mark > 0) {
            read_->seal();
            repeats_ = std::move(*repeats_at_mark);
            identities_ = std::move(*identities_at_mark);
            questions_ = std::move(*questions_at_mark);
            linked_.insert(settled_linked.begin(), settled_linked.end());
            children_.seal(settled_refs, thread, verified);
        }
        shown_ = std::move(open);
        spent_ = false;
        return added;
    }

    std::uint64_t bytes_read() const override { return read_->bytes_read(); }

  private:
    ThreadFacts facts_now() const {
        const ParsedRollout& file = read_->facts();
        return ThreadFacts{file.thread_id, file.started_ms, file.title, file.rename_noted};
    }

    std::filesystem::path home_;
    std::unique_ptr<RolloutReadOn> read_;
    std::optional<std::string> thread_id_;
    reader::ReasoningRepeats repeats_;
    MessageIdentities identities_;
    reader::QuestionRequests questions_;  // asked before the open turn
    std::set<std::string> linked_;        // what the replies before it link to
    SealedChildren children_;
    std::optional<types::Msg> note_;
    std::vector<types::Msg> shown_;
    bool spent_ = false;
};

}  // namespace

std::expected<TailedRead, std::string> read_tailed_in(const std::filesystem::path& home,
                                                      std::string_view path) {
    const auto whole = [&]() -> std::expected<TailedRead, std::string> {
        auto messages = read_in(home, path);
        if (!messages) return std::unexpected(std::move(messages.error()));
        transcript::post_process_session_msgs_inner(*messages, false);
        return TailedRead{std::move(*messages), nullptr};
    };
    if (path.starts_with("codex://")) return whole();
    auto segments = thread_rollout_paths(home, path);
    // A thread of several rollouts, or a fork read after what it inherited, is read whole.
    if (!segments || segments->size() != 1 || !inherited_parts(home, segments->front()).empty())
        return whole();
    // As read_in reads a thread of one rollout.
    const std::uint64_t text_bytes = text_of(*segments);
    const engine::LineBudget::Hold hold =
        engine::LineBudget::reserve(engine::LineBudget::for_text(text_bytes));
    const engine::SessionBudget::Scope budget(text_bytes);
    engine::SessionBudget::Read& account = *budget;
    const std::shared_ptr<const TitleIndex> titles = title_index_in(home);
    std::unique_ptr<RolloutReadOn> kept;
    auto parsed = parse_rollout_kept(segments->front(), account, kMaxOpenMessages, kept);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const bool newest_part = parsed->newest_part;
    std::vector<ParsedRollout> parts;
    parts.push_back(std::move(*parsed));
    ThreadSplit split;
    if (kept) split.raw = kept->sealed();
    std::vector<types::Msg> messages =
        finish_thread(home, path, *titles, parts, {}, kept ? &split : nullptr);
    if (account.take_marker()) {
        messages.insert(newest_part ? messages.begin() : messages.end(),
                        agents::session_cut_message());
        agents::date_session_cut(messages);
        kept.reset();
    }
    transcript::post_process_session_msgs_inner(messages, false);
    TailedRead out;
    if (kept && split.usable && split.kept <= messages.size()) {
        std::vector<types::Msg> shown(messages.begin() + static_cast<std::ptrdiff_t>(split.kept),
                                      messages.end());
        out.tail = std::make_unique<ThreadReadOn>(home, std::move(kept), std::move(split),
                                                  std::move(shown));
    }
    out.messages = std::move(messages);
    return out;
}

}  // namespace agents::codex
