#pragma once

// Thread-wide passes over a Codex transcript after it has been read: reasoning the CLI
// recorded twice, the user's answers to the agent's questions, and child thread references
// that must name readable children of the thread. They change the list in place and never
// fail; only the child checks touch the disk, and only when there is a child to check.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/transcript.hpp"

namespace agents::codex::reader {

inline constexpr std::string_view kQuestionTool = "request_user_input_async";

// What the passes below look for in a message, found in one look at its blocks. Finding
// them is a walk over all of a transcript's memory for the few messages that matter, so a
// thread read whole finds them once, for all three passes, where it places each message.
enum MessageMark : unsigned char {
    kMayRepeatReasoning = 1,  // one "thinking" block, and a uuid
    kAsksQuestion = 2,
    kMayReplyToQuestion = 4,
    kNamesChild = 8,
};
unsigned char message_marks(const types::Msg& msg);
// The marks of every message, found on the pool.
std::vector<unsigned char> marks_of(std::span<const types::Msg> messages);

// Drops a reasoning message whose (uuid, turn) came before, keeping the first one's place
// and taking the later one's text when the first had none.
void deduplicate_reasoning(std::vector<types::Msg>& messages);

// The reasoning messages of a transcript seen in list order, and whether each repeats an
// earlier one's (uuid, turn). A repeat is dropped; it gives its text to the first one when
// that one had none, once.
class ReasoningRepeats {
  public:
    struct Seen {
        bool repeat = false;
        bool takes_text = false;  // the first one takes this one's blocks and locator
        std::size_t first = 0;    // where the first one is
    };
    // `msg` is marked kMayRepeatReasoning; `index` is its place in the list.
    Seen see(const types::Msg& msg, std::size_t index);
    // How many reasoning messages it keeps in mind.
    std::size_t size() const { return kept_.size(); }

  private:
    using Key = std::pair<std::string, std::optional<std::string>>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            const std::size_t h = std::hash<std::string>()(k.first);
            return k.second ? h ^ (std::hash<std::string>()(*k.second) * 31 + 1) : h;
        }
    };
    struct First {
        std::size_t index = 0;
        bool unavailable = false;  // its thinking has no text
    };
    std::unordered_map<Key, First, KeyHash> kept_;
};

// Turns "<send_user_message_question_reply>[...]</send_user_message_question_reply>" user
// messages into "question_reply" blocks, linked to the question they answer when an
// earlier, unambiguous request asked it.
void normalize_question_replies(std::vector<types::Msg>& messages);
// The same for one message, as a reader that sees no other message gives it: what the
// reply says, none of it linked.
void split_question_replies(types::Msg& msg);

// The questions asked in a thread, by call id, each where it was asked: one a reply links to
// is asked once, before the reply, with titles.
class QuestionRequests {
  public:
    // Notes the questions of `messages` (with their marks), which the thread holds from
    // `offset` on.
    void ask(std::span<const types::Msg> messages, std::span<const unsigned char> marks,
             std::size_t offset);
    // Turns the replies of `messages`, held from `offset` on, into their blocks, linked to the
    // questions noted; with `linked`, notes there the call ids linked to.
    void answer(std::span<types::Msg> messages, std::span<unsigned char> marks, std::size_t offset,
                std::set<std::string>* linked = nullptr) const;
    // Whether a reply may still link to the question of `call_id`: asked once, with titles.
    bool usable(const std::string& call_id) const;

  private:
    struct Request {
        bool usable = false;
        std::size_t position = 0;
        std::vector<std::string> titles;
    };
    std::unordered_map<std::string, Request> requests_;
};

// Keeps on each block only verified child ids, and gives an inter-agent message its
// author's one child.
void retain_verified_child_refs(const std::filesystem::path& home, std::string_view parent_id,
                                std::vector<types::Msg>& messages);

// The same passes given the marks of every message (message_marks, one per message). The
// marks are kept in step with the list: dropped with their message, found again for a
// message the pass changes.
void deduplicate_reasoning(std::vector<types::Msg>& messages, std::vector<unsigned char>& marks);
// The same for the part of a transcript after its first `offset` messages, which `repeats`
// has seen. False, and the list left half done, when a repeat would give its text to one of
// those first messages.
bool deduplicate_reasoning(std::vector<types::Msg>& messages, std::vector<unsigned char>& marks,
                           ReasoningRepeats& repeats, std::size_t offset);
// The same over a whole list, noting into `before` the repeats as they stood at position
// `split` (at most the list's size), from where the part after it can be done again alone.
// The answer is how many of the messages before `split` are kept.
std::size_t deduplicate_reasoning(std::vector<types::Msg>& messages,
                                  std::vector<unsigned char>& marks, std::size_t split,
                                  ReasoningRepeats& before);
// Where the pass notes the repeats (above).
struct Split {
    std::size_t at = 0;
    ReasoningRepeats* repeats = nullptr;
    std::size_t kept = 0;
};
bool deduplicate_reasoning(std::vector<types::Msg>& messages, std::vector<unsigned char>& marks,
                           ReasoningRepeats& repeats, std::size_t offset, Split* split);
void normalize_question_replies(std::vector<types::Msg>& messages,
                                std::vector<unsigned char>& marks);
void retain_verified_child_refs(const std::filesystem::path& home, std::string_view parent_id,
                                std::vector<types::Msg>& messages,
                                std::span<const unsigned char> marks);

// What a thread's child references are resolved by, gathered from its messages as read (no
// reference resolved yet): the ids its blocks name, each agent's children as its activity
// names them, and the agents whose messages name no child and take their one child.
struct ChildRefs {
    std::set<std::string> candidates;
    std::map<std::string, std::set<std::string>> by_author;
    std::set<std::string> asking;

    void add(std::span<const types::Msg> messages);
    void merge(const ChildRefs& other);
    // The author's child when its activity names exactly one over what was gathered.
    const std::string* only_child(const std::string& author) const;
    static bool takes_authors_child(const types::Block& block);
};
// The candidates of `refs` found verified children of the thread; nothing is read when there
// is no candidate.
std::set<std::string> verified_children(const std::filesystem::path& home,
                                        std::string_view parent_id, const ChildRefs& refs);
// Resolves the references of `messages`, which are among those `refs` was gathered from (the
// whole thread's): an inter-agent message takes its author's one child, and each block keeps
// only the ids in `verified`.
void resolve_child_refs(std::span<types::Msg> messages, const ChildRefs& refs,
                        const std::set<std::string>& verified);

// Verified child id -> where its history lies: the path of its first rollout segment as
// text, or "codex://" + id for a child kept only as paginated history. Reads nothing when
// there is no candidate or the parent id is not a valid thread id.
std::map<std::string, std::string> verified_child_paths(const std::filesystem::path& home,
                                                        std::string_view parent_id,
                                                        const std::set<std::string>& candidates);

}  // namespace agents::codex::reader
