/*
 * Cleans up a thread's list of messages in three separate passes. One drops repeated reasoning,
 * one turns wrapped replies into "question_reply" blocks tied to the questions they answer, and
 * one keeps only the child thread ids that the home's records confirm. A byte of marks per message
 * is worked out first, so that later passes can skip messages that do not concern them; whoever
 * changes a message's blocks must renew its mark. Reasoning and questions can also be handled for
 * a list that comes in pieces: state is carried from piece to piece, and an offset turns a local
 * index into a position in the whole list.
 */
#include "agents/codex/normalize.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "agents/codex/reader.hpp"
#include "agents/codex/segments.hpp"
#include "agents/codex/storage.hpp"
#include "types/json.hpp"
#include "util/text.hpp"

namespace agents::codex::reader {

namespace {

using nlohmann::json;

// A reply counts only when its whole trimmed text lies between this tag and the closing one; text
// before or after them leaves the message as it was.
constexpr std::string_view kReplyOpen = "<send_user_message_question_reply>";
constexpr std::string_view kReplyClose = "</send_user_message_question_reply>";

// --- Question records: a key given twice fails; the positional array form is accepted. ----

// A record's field, from an object (by key) or an array of `count` values (by position).
// A known key given twice leaves a discarded value behind (types::parse_json_text).
std::optional<const json*> field(const json& record, std::string_view key, std::size_t position,
                                 std::size_t count) {
    if (record.is_array()) {
        // The exact size is what keeps `position` in range: a record of 3 fields given as 2 or 4
        // elements is refused, not read in part.
        if (record.size() != count) return std::nullopt;
        return &record[position];
    }
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find(std::string(key));
    // A key given twice is treated like a missing one, so neither of its values is picked.
    if (it == record.end() || it->is_discarded()) return std::nullopt;
    return &*it;
}

// Nothing is converted: a number or null where a string belongs fails. An empty string passes.
std::optional<std::string> string_field(const json& record, std::string_view key,
                                        std::size_t position, std::size_t count) {
    const auto value = field(record, key, position, count);
    if (!value || !(*value)->is_string()) return std::nullopt;
    return (*value)->get<std::string>();
}

// A request's question titles.
std::optional<std::vector<std::string>> parse_request(std::string_view text) {
    // One unreadable title fails the whole request, because replies refer to titles by index:
    // skipping the second of three would move the third from index 2 to 1. An empty list parses,
    // but no reply can then link to it.
    auto value = types::parse_json_text(text);
    if (!value) return std::nullopt;
    const auto questions = field(*value, "questions", 0, 1);
    if (!questions || !(*questions)->is_array()) return std::nullopt;
    std::vector<std::string> titles;
    for (const json& question : **questions) {
        auto title = string_field(question, "title", 0, 1);
        if (!title) return std::nullopt;
        titles.push_back(std::move(*title));
    }
    return titles;
}

// One answer as written. `item_id` is still JSON text at this point; question_replies takes it
// apart.
struct Answer {
    std::string item_id;
    std::string question;
    std::string answer;
};

// Stricter than parse_request: an object with any key besides these three is refused, while a
// request may carry further keys. The array form has to hold exactly three strings in this order.
std::optional<Answer> parse_answer(const json& record) {
    if (record.is_object()) {
        for (const auto& [key, value] : record.items()) {
            if (key != "questionItemId" && key != "question" && key != "answer") {
                return std::nullopt;
            }
        }
    }
    auto item_id = string_field(record, "questionItemId", 0, 3);
    auto question = string_field(record, "question", 1, 3);
    auto answer = string_field(record, "answer", 2, 3);
    if (!item_id || !question || !answer) return std::nullopt;
    return Answer{std::move(*item_id), std::move(*question), std::move(*answer)};
}

// What follows "call_" must itself pass as a thread id, so the bare prefix or an id of another
// shape depends on that check alone.
bool valid_call_id(std::string_view id) {
    constexpr std::string_view kPrefix = "call_";
    return id.starts_with(kPrefix) && valid_thread_id(id.substr(kPrefix.size()));
}

// The replies of one wrapped text, or nothing when any answer is unusable.
std::optional<std::vector<types::QuestionReply>> question_replies(std::string_view inner) {
    auto value = types::parse_json_text(inner);
    if (!value || !value->is_array() || value->empty()) return std::nullopt;
    std::vector<types::QuestionReply> replies;
    // Pairs of call id and question index already answered. Two answers to question 0 of one call
    // make the whole message unusable; answers to 0 and 1 of that call are fine.
    std::set<std::pair<std::string, std::uint64_t>> seen;
    for (const json& element : *value) {
        auto answer = parse_answer(element);
        if (!answer) return std::nullopt;
        // The item id is a JSON array inside a string: tool name, call id and the question's index
        // in that call, counted from 0.
        auto item = types::parse_json_text(answer->item_id);
        if (!item || !item->is_array() || item->size() != 3) return std::nullopt;
        const json& tool = (*item)[0];
        const json& call = (*item)[1];
        const json& index = (*item)[2];
        if (!tool.is_string() || !call.is_string()) return std::nullopt;
        std::uint64_t position = 0;
        // The parser's unsigned integers are taken as they are and signed ones when not negative.
        // A fraction, even 1.0, fails both tests, as does -1.
        if (index.is_number_unsigned()) {
            position = index.get<std::uint64_t>();
        } else if (index.is_number_integer() && index.get<std::int64_t>() >= 0) {
            position = static_cast<std::uint64_t>(index.get<std::int64_t>());
        } else {
            return std::nullopt;
        }
        const std::string tool_name = tool.get<std::string>();
        const std::string call_id = call.get<std::string>();
        if (tool_name != kQuestionTool || !valid_call_id(call_id)) return std::nullopt;
        // Only the question must have visible text; an empty answer is kept.
        if (util::is_blank(answer->question)) return std::nullopt;
        if (!seen.emplace(call_id, position).second) return std::nullopt;
        // The last field, `linked`, starts false; split_replies sets it once the question has been
        // looked up.
        replies.push_back(types::QuestionReply{tool_name, call_id, position,
                                               std::move(answer->question),
                                               std::move(answer->answer), false});
    }
    return replies;
}

// The text between the reply tags of a candidate reply message.
std::optional<std::string_view> reply_body(const types::Msg& msg, std::size_t& text_index) {
    // Only a plain message of the user can be a reply; one with a `meta_kind` is left alone.
    if (msg.role != "user" || msg.meta_kind || msg.blocks.empty()) return std::nullopt;
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < msg.blocks.size(); ++i) {
        const auto& kind = msg.blocks[i].kind;
        if (kind != "text" && kind != "image" && kind != "file") return std::nullopt;
        if (kind == "text") {
            // A second text block disqualifies the message, since it would be unclear which one is
            // the reply. Images and files may stand beside it.
            if (found) return std::nullopt;
            found = i;
        }
    }
    if (!found || !msg.blocks[*found].text) return std::nullopt;
    // A view into the message's own block, not a copy: the result holds only while that text is
    // neither moved nor changed.
    const std::string_view text = util::trim(*msg.blocks[*found].text);
    // The tags take 34 and 35 characters, so 69 is the shortest text that passes, with an empty
    // body. The size test also keeps the subtraction below from wrapping around.
    if (text.size() < kReplyOpen.size() + kReplyClose.size() || !text.starts_with(kReplyOpen) ||
        !text.ends_with(kReplyClose)) {
        return std::nullopt;
    }
    // Written only on success; after a refusal the caller's value is what it was.
    text_index = *found;
    return text.substr(kReplyOpen.size(), text.size() - kReplyOpen.size() - kReplyClose.size());
}

// The id is required because QuestionRequests::ask dereferences it as the key of the request.
bool asks_question(const types::Block& block) {
    return block.kind == "tool_use" && block.tool_name == kQuestionTool && block.tool_id;
}

// A reply to questions turned into its "question_reply" blocks, each linked where `linked`
// says it answers a question asked before; false when the message is no such reply.
template <class Linked>
bool split_replies(types::Msg& msg, const Linked& linked) {
    std::size_t text_index = 0;
    const auto body = reply_body(msg, text_index);
    if (!body) return false;
    auto replies = question_replies(*body);
    // Everything that can fail is done before the first block is moved, so a false result leaves
    // the message untouched. The replies own their strings by now, and `body` is not read again.
    if (!replies) return false;
    std::vector<types::Block> blocks;
    blocks.reserve(msg.blocks.size() + replies->size());
    for (std::size_t b = 0; b < msg.blocks.size(); ++b) {
        // The replies take the place of the text block and the rest keep their order: image, text
        // with two replies, file becomes image, reply, reply, file.
        if (b != text_index) {
            blocks.push_back(std::move(msg.blocks[b]));
            continue;
        }
        for (auto& reply : *replies) {
            // Asked before the move below, while the reply still holds its question and call id.
            reply.linked = linked(reply);
            types::Block block;
            block.kind = "question_reply";
            block.question_reply = std::move(reply);
            blocks.push_back(std::move(block));
        }
    }
    msg.blocks = std::move(blocks);
    return true;
}

}  // namespace

// Computes the bits from the message as it stands. The bit for a reply only says that the tags are
// there: the JSON between them is parsed later, and may still be refused.
unsigned char message_marks(const types::Msg& msg) {
    unsigned char mark = 0;
    // ReasoningRepeats::see relies on this test when it reads the first block and the uuid without
    // checking them.
    if (msg.blocks.size() == 1 && msg.blocks[0].kind == "thinking" && msg.uuid.has_value()) {
        mark |= kMayRepeatReasoning;
    }
    for (const auto& block : msg.blocks) {
        if (asks_question(block)) mark |= kAsksQuestion;
        if (!block.child_thread_ids.empty()) mark |= kNamesChild;
    }
    std::size_t text_index = 0;
    if (reply_body(msg, text_index)) mark |= kMayReplyToQuestion;
    return mark;
}

// Each task writes only the bytes of its own range, so no lock is needed. One byte per message
// matters here: in a vector of bool, neighbours would share a byte.
std::vector<unsigned char> marks_of(std::span<const types::Msg> messages) {
    std::vector<unsigned char> marks(messages.size(), 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, messages.size(), 1024),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              marks[i] = message_marks(messages[i]);
                          }
                      });
    return marks;
}

void deduplicate_reasoning(std::vector<types::Msg>& messages) {
    std::vector<unsigned char> marks = marks_of(messages);
    deduplicate_reasoning(messages, marks);
}

// Call it only for messages marked kMayRepeatReasoning, in list order, with `index` counted over
// the whole list. The first message with a given uuid and turn id is the one kept; the same uuid
// in another turn is no repeat.
ReasoningRepeats::Seen ReasoningRepeats::see(const types::Msg& msg, std::size_t index) {
    const types::Block& block = msg.blocks[0];
    const bool unavailable = block.thinking_unavailable.value_or(false);
    const auto [it, fresh] =
        kept_.try_emplace(Key{*msg.uuid, msg.turn_id}, First{index, unavailable});
    if (fresh) return {};
    First& first = it->second;
    Seen seen{.repeat = true, .first = first.index};
    // Say copies stand at 3, 7 and 9, and only 3 is unavailable. The one at 7 is told to hand its
    // text to 3, which then counts as available, so the one at 9 is merely a repeat.
    if (first.unavailable && block.text) {
        seen.takes_text = true;
        first.unavailable = unavailable;
    }
    return seen;
}

// With offset 0 every first copy is in this list, so the pass cannot fail and its result is
// ignored.
void deduplicate_reasoning(std::vector<types::Msg>& messages, std::vector<unsigned char>& marks) {
    ReasoningRepeats repeats;
    (void)deduplicate_reasoning(messages, marks, repeats, 0);
}

// Handles one piece of a longer list, where `offset` messages came before. False means that a
// repeat here holds the text for a message of an earlier piece, which cannot be reached from here.
// The pass then stops midway: nothing has been removed, but blocks may have moved and `repeats`
// has advanced, so do not carry on from either.
bool deduplicate_reasoning(std::vector<types::Msg>& messages, std::vector<unsigned char>& marks,
                           ReasoningRepeats& repeats, std::size_t offset) {
    return deduplicate_reasoning(messages, marks, repeats, offset, nullptr);
}

// Treats the whole list, and also reports how things stood at index `split`: `before` receives the
// repeats known from the messages ahead of it, and the result is how many of those remain. `split`
// must not exceed the list's size, or neither is filled in.
std::size_t deduplicate_reasoning(std::vector<types::Msg>& messages,
                                  std::vector<unsigned char>& marks, std::size_t split,
                                  ReasoningRepeats& before) {
    ReasoningRepeats repeats;
    Split at{split, &before, 0};
    (void)deduplicate_reasoning(messages, marks, repeats, 0, &at);
    return at.kept;
}

bool deduplicate_reasoning(std::vector<types::Msg>& messages, std::vector<unsigned char>& marks,
                           ReasoningRepeats& repeats, std::size_t offset, Split* split) {
    std::vector<unsigned char> dropped;
    // The list's size stands for "nothing dropped".
    std::size_t first_drop = messages.size();
    std::size_t dropped_before = 0;
    const auto note_split = [&](std::size_t i) {
        if (split == nullptr || i != split->at) return;
        *split->repeats = repeats;
        // With a split at 5 and message 2 dropped, 4 messages remain ahead of it.
        split->kept = split->at - dropped_before;
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Runs before message `i` is looked at, so the copied state covers only the messages ahead
        // of the split.
        note_split(i);
        if (!(marks[i] & kMayRepeatReasoning)) continue;
        types::Msg& msg = messages[i];
        const ReasoningRepeats::Seen seen = repeats.see(msg, offset + i);
        if (!seen.repeat) continue;
        if (seen.takes_text) {
            if (seen.first < offset) return false;
            // Nothing is removed until this loop ends, so the index still fits: with offset 100, a
            // first copy at 103 is messages[3].
            types::Msg& first = messages[seen.first - offset];
            first.blocks = std::move(msg.blocks);
            first.source_locator = std::move(msg.source_locator);
            // The blocks were replaced, so the old mark no longer describes them.
            marks[seen.first - offset] = message_marks(first);
        }
        // Allocated at the first repeat only; a list without any costs no more than the scan.
        if (dropped.empty()) {
            dropped.assign(messages.size(), 0);
            first_drop = i;
        }
        dropped[i] = 1;
        ++dropped_before;
    }
    // The loop never reaches the index one past the end, so a split there is noted here.
    note_split(messages.size());
    if (first_drop == messages.size()) return true;

    // Compacted in place: a transcript can hold a hundred thousand messages, and moving them
    // into a fresh list would touch all that memory again.
    std::size_t out = first_drop;
    // The first message visited is itself dropped, so `out` stays behind `i` and no message is
    // moved onto itself. Of five messages with 1 and 3 dropped, 2 goes to 1, 4 goes to 2, and
    // three are left.
    for (std::size_t i = first_drop; i < messages.size(); ++i) {
        if (dropped[i]) continue;
        marks[out] = marks[i];
        messages[out++] = std::move(messages[i]);
    }
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(out), messages.end());
    // Marks and messages must keep the same length and order, since later passes pair them by
    // index.
    marks.resize(out);
    return true;
}

void normalize_question_replies(std::vector<types::Msg>& messages) {
    std::vector<unsigned char> marks = marks_of(messages);
    normalize_question_replies(messages, marks);
}

void normalize_question_replies(std::vector<types::Msg>& messages,
                                std::vector<unsigned char>& marks) {
    QuestionRequests requests;
    // All questions are gathered before any reply is judged. An id used again further down the
    // list thus spoils even the replies that stand before the second use.
    requests.ask(messages, marks, 0);
    requests.answer(messages, marks, 0);
}

void QuestionRequests::ask(std::span<const types::Msg> messages,
                           std::span<const unsigned char> marks, std::size_t offset) {
    // Questions and candidate replies are rare: what follows visits only them, in order.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!(marks[i] & kAsksQuestion)) continue;
        for (const auto& block : messages[i].blocks) {
            if (!asks_question(block)) continue;
            Request request;
            if (block.tool_input) {
                if (auto titles = parse_request(*block.tool_input)) {
                    request = Request{true, offset + i, std::move(*titles)};
                }
            }
            // An entry is made even when the input gave no titles, so that a second call with the
            // same id is noticed. On a duplicate the first entry stays but becomes unusable, since
            // a reply could mean either call.
            const auto [it, inserted] = requests_.emplace(*block.tool_id, std::move(request));
            if (!inserted) it->second.usable = false;
        }
    }
}

// Pass the offset these messages have in the whole list, counted as it was for `ask`. `linked`,
// when given, collects the call ids that were answered.
void QuestionRequests::answer(std::span<types::Msg> messages, std::span<unsigned char> marks,
                              std::size_t offset, std::set<std::string>* linked) const {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!(marks[i] & kMayReplyToQuestion)) continue;
        types::Msg& msg = messages[i];
        const bool split = split_replies(msg, [&](const types::QuestionReply& reply) {
            const auto it = requests_.find(reply.call_id);
            // For titles A and B asked at position 4, a reply at 9 with index 1 and question B
            // links. Index 2, a differing question text or a reply at position 4 or earlier does
            // not. The index is tested before it is used on the titles. A reply that fails to link
            // is still split off, with `linked` false.
            const bool links = it != requests_.end() && it->second.usable &&
                               it->second.position < offset + i &&
                               reply.index < it->second.titles.size() &&
                               it->second.titles[reply.index] == reply.question;
            if (links && linked != nullptr) linked->insert(reply.call_id);
            return links;
        });
        // The text block is gone, so the new mark no longer offers the message as a reply and a
        // second pass leaves it alone.
        if (split) marks[i] = message_marks(msg);
    }
}

// False both for an id never asked and for one asked twice.
bool QuestionRequests::usable(const std::string& call_id) const {
    const auto it = requests_.find(call_id);
    return it != requests_.end() && it->second.usable;
}

// For a message taken by itself, with no questions to compare against: the replies are split but
// none is linked.
void split_question_replies(types::Msg& msg) {
    (void)split_replies(msg, [](const types::QuestionReply&) { return false; });
}

std::map<std::string, std::string> verified_child_paths(const std::filesystem::path& home,
                                                        std::string_view parent_id,
                                                        const std::set<std::string>& candidates) {
    std::map<std::string, std::string> verified;
    if (!valid_thread_id(parent_id) || candidates.empty()) return verified;

    // A failed lookup counts as an empty list; rollouts that name the parent themselves can still
    // confirm a child.
    const std::set<std::string> direct =
        storage::direct_child_ids(home, parent_id).value_or(std::set<std::string>{});

    std::map<std::string, std::vector<RolloutSegment>> groups;
    for (auto& segment : rollout_segments_in(home, std::nullopt)) {
        if (segment.meta.id == parent_id || !candidates.contains(segment.meta.id)) continue;
        groups[segment.meta.id].push_back(std::move(segment));
    }

    for (auto& [id, segments] : groups) {
        bool rejected = false;
        bool linked = direct.contains(id);
        // One segment that names another parent rules the thread out, even if the stored list has
        // it as a direct child. Segments that name no parent decide nothing.
        for (const auto& segment : segments) {
            if (!segment.meta.spawn_parent) continue;
            if (*segment.meta.spawn_parent != parent_id) {
                rejected = true;
                break;
            }
            linked = true;
        }
        if (rejected || !linked) continue;
        sort_segments(segments);
        const std::string& text = segments.front().path.native();
        // A path that is not valid UTF-8 is given in a lossy form, which then may not open the
        // file.
        verified.emplace(id, util::is_valid_utf8(text) ? text : util::utf8_lossy(text));
    }

    std::vector<std::string> look_for;
    for (const auto& id : candidates) {
        // Only ids without any rollout are looked up in the database. One rejected above has a
        // group, so it cannot come back in this way.
        if (valid_thread_id(id) && id != parent_id && direct.contains(id) && !groups.contains(id)) {
            look_for.push_back(id);
        }
    }
    // Returning here spares opening the database when the rollouts settled everything. A failure
    // further down likewise keeps what they confirmed.
    if (look_for.empty()) return verified;
    auto connection = storage::history_connection(home);
    if (!connection || !*connection) return verified;
    const auto ids = storage::history_ids(**connection);
    if (!ids) return verified;
    for (const auto& id : look_for) {
        if (ids->contains(id)) verified.emplace(id, "codex://" + id);
    }
    return verified;
}

void retain_verified_child_refs(const std::filesystem::path& home, std::string_view parent_id,
                                std::vector<types::Msg>& messages) {
    std::vector<unsigned char> marks = marks_of(messages);
    retain_verified_child_refs(home, parent_id, messages, marks);
}

void retain_verified_child_refs(const std::filesystem::path& home, std::string_view parent_id,
                                std::vector<types::Msg>& messages,
                                std::span<const unsigned char> marks) {
    // No block names a child, so none is given one or loses one.
    if (std::none_of(marks.begin(), marks.end(),
                     [](unsigned char mark) { return (mark & kNamesChild) != 0; })) {
        return;
    }
    // References are gathered from the whole list before any block changes, because an event may
    // stand ahead of the activity that reveals its author's child.
    ChildRefs refs;
    refs.add(messages);
    resolve_child_refs(messages, refs, verified_children(home, parent_id, refs));
}

void ChildRefs::add(std::span<const types::Msg> messages) {
    for (const auto& msg : messages) {
        for (const auto& block : msg.blocks) {
            candidates.insert(block.child_thread_ids.begin(), block.child_thread_ids.end());
            if (!block.agent_author) continue;
            if (block.agent_activity) {
                // A set, so an author's activity naming the same child repeatedly still counts as
                // one child.
                by_author[*block.agent_author].insert(block.child_thread_ids.begin(),
                                                      block.child_thread_ids.end());
            } else if (takes_authors_child(block)) {
                asking.insert(*block.agent_author);
            }
        }
    }
}

// Gives what `add` would have gathered from both lists together. An author with one child in each,
// but not the same one, ends up with two, and only_child then returns none.
void ChildRefs::merge(const ChildRefs& other) {
    candidates.insert(other.candidates.begin(), other.candidates.end());
    for (const auto& [author, ids] : other.by_author)
        by_author[author].insert(ids.begin(), ids.end());
    asking.insert(other.asking.begin(), other.asking.end());
}

// With two or more children there is no telling which is meant, so null is returned, as for an
// unknown author. The pointer leads into `by_author` and lasts only as long as that entry.
const std::string* ChildRefs::only_child(const std::string& author) const {
    const auto it = by_author.find(author);
    return it != by_author.end() && it->second.size() == 1 ? &*it->second.begin() : nullptr;
}

bool ChildRefs::takes_authors_child(const types::Block& block) {
    return block.kind == "agent_event" && !block.agent_activity && block.child_thread_ids.empty() &&
           block.agent_author;
}

std::set<std::string> verified_children(const std::filesystem::path& home,
                                        std::string_view parent_id, const ChildRefs& refs) {
    std::set<std::string> verified;
    if (refs.candidates.empty()) return verified;
    for (auto& [id, where] : verified_child_paths(home, parent_id, refs.candidates)) {
        // The map is walked in ascending order, so each id belongs at the end and the hint spares
        // a search.
        verified.insert(verified.end(), id);
    }
    return verified;
}

// `refs` must have been gathered from these messages, or from a list that includes them, before
// any were resolved. It holds its own copies of the ids, so removing them from blocks does not
// affect later lookups.
void resolve_child_refs(std::span<types::Msg> messages, const ChildRefs& refs,
                        const std::set<std::string>& verified) {
    if (refs.candidates.empty()) return;
    for (auto& msg : messages) {
        for (auto& block : msg.blocks) {
            // An event is given its author's child first and filtered after, so a borrowed id must
            // be verified like any other.
            if (ChildRefs::takes_authors_child(block)) {
                if (const std::string* child = refs.only_child(*block.agent_author)) {
                    block.child_thread_ids.push_back(*child);
                }
            }
            std::erase_if(block.child_thread_ids,
                          [&](const std::string& id) { return !verified.contains(id); });
        }
    }
}

}  // namespace agents::codex::reader
