/*
 * Turns a selection of messages into segments of token-counted text spans. plan_with_limit checks
 * the selection, takes messages already tokenised from a process-wide cache, runs the others
 * through index_message and items, and hands the results turn by turn to Packer. The cache holds
 * one index at a time, for one agent, path, digest and item budget. Messages passed in by the
 * caller are not compared with the digest here, so the caller must have matched them first. The
 * material limit comes from YAML embedded in the program.
 */
#include "review_material/plan.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "agents/source.hpp"
#include "history/sandbox.hpp"
#include "util/fail_point.hpp"
#include "util/o200k.hpp"
#include "util/text.hpp"
#include "watch/digest.hpp"

extern "C" {
// Only the addresses of these two symbols are used: the prompt is the bytes between them, and no
// terminating zero is relied on.
extern const char fennelwick_review_prompt_begin[];
extern const char fennelwick_review_prompt_end[];
}

namespace review_plan {

namespace {

// Tokens held back from the material limit before items are cut.
constexpr std::uint64_t kPromptReserve = 29048;

// UTF-8 continuation bytes have 10 as their top two bits, and a cut before one would split a
// character.
bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The nearest character boundary at or below `at`.
std::size_t floor_boundary(std::string_view text, std::size_t at) {
    // Clamping first also keeps the loop from reading text[at] past the end.
    if (at >= text.size()) return text.size();
    while (at > 0 && is_continuation(static_cast<unsigned char>(text[at]))) --at;
    return at;
}

// Returns a limit above 3 or ends the process; callers need not handle a failure.
std::uint64_t read_limit() {
    const std::string_view text(fennelwick_review_prompt_begin,
                                fennelwick_review_prompt_end - fennelwick_review_prompt_begin);
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const std::exception&) {
        std::fputs("valid review-prompt.yml\n", stderr);
        std::abort();
    }
    // A wrong node type or a number too large for 64 bits throws, and falls through to the same
    // abort as a missing key.
    try {
        const YAML::Node limit = root["fennelwick"]["review"]["material-limit"];
        // A tagged scalar is read by its value alone.
        if (limit && limit.IsScalar()) {
            const std::string scalar = limit.Scalar();
            // Digits alone are accepted, which rules out signs, spaces, fractions and hexadecimal
            // before the conversion is tried.
            if (!scalar.empty() && std::all_of(scalar.begin(), scalar.end(),
                                               [](char c) { return c >= '0' && c <= '9'; })) {
                const auto value = limit.as<std::uint64_t>();
                if (value > 3) return value;
            }
        }
    } catch (const std::exception&) {
    }
    std::fputs("positive material-limit\n", stderr);
    std::abort();
}

// Planning two sessions in alternation replaces the index each time. Once poisoned is set, nothing
// in this code clears it, and each later plan that gets as far as the cache is refused.
struct Cache {
    std::mutex mutex;
    std::optional<Index> index;
    bool poisoned = false;
};

Cache& cache() {
    static Cache instance;
    return instance;
}

// A lone counter that orders no other data, so relaxed access is enough.
std::atomic<std::uint64_t> tokenised{0};

// Marks the cache unusable when its holder leaves by an exception.
class PoisonOnUnwind {
  public:
    // The count of exceptions in flight is taken now, so that one already unwinding when the guard
    // is made is not mistaken for a failure inside its scope.
    explicit PoisonOnUnwind(bool& flag) : flag_(flag), depth_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > depth_) flag_ = true;
    }
    PoisonOnUnwind(const PoisonOnUnwind&) = delete;
    PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

  private:
    bool& flag_;
    int depth_;
};

// A block yields one item or none, however many pieces it is cut into, so the difference in sizes
// is the number of blocks left out: 5 blocks of which 2 are blank give 3 items and 2 omitted.
MessageIndex index_message(std::size_t m, const types::Msg& message, std::size_t budget) {
    MessageIndex out;
    for (std::size_t b = 0; b < message.blocks.size(); ++b) {
        if (auto item = items(m, b, message.blocks[b], budget))
            out.items.push_back(std::move(*item));
    }
    out.omitted = message.blocks.size() - out.items.size();
    tokenised.fetch_add(1, std::memory_order_relaxed);
    return out;
}

// Counts the turn starts at or below the index. With starts 4 and 9, message 3 is in turn 0,
// message 4 in turn 1 and message 9 in turn 2. The starts must be ascending.
std::size_t turn_number(std::span<const std::uint64_t> turn_starts, std::uint64_t index) {
    return static_cast<std::size_t>(
        std::upper_bound(turn_starts.begin(), turn_starts.end(), index) - turn_starts.begin());
}

// Fills segments in order and never goes back to an earlier one. It is asked for a boundary before
// a whole turn, then before each run, then before each span, so the coarsest unit that fits stays
// together.
class Packer {
  public:
    // One empty segment is there from the start, so add can always append to the last one.
    explicit Packer(std::size_t budget) : budget_(budget) { segments_.emplace_back(); }

    void boundary(std::size_t tokens) {
        // A new segment is opened only if it would hold the coming unit whole. With a budget of 10
        // and 6 tokens used, a unit of 5 opens one and a unit of 4 does not; a unit of 12 does not
        // either, and is left to the finer boundaries.
        if (current_ > 0 && tokens <= budget_ && current_ + tokens > budget_) {
            segments_.emplace_back();
            current_ = 0;
        }
    }

    void add(const Span& span) {
        boundary(span.tokens);
        segments_.back().push_back(span);
        current_ += span.tokens;
        total_ += span.tokens;
    }

    // A group: the items of one turn, whose runs keep tool calls with their results.
    void group(const std::vector<const Item*>& group_items) {
        std::size_t group_tokens = 0;
        for (const Item* item : group_items)
            for (const Span& s : item->pieces) group_tokens += s.tokens;
        boundary(group_tokens);
        // The last position of each tool link within the group. The keys are views into the items,
        // which must stay alive during the call.
        std::unordered_map<std::string_view, std::size_t> last;
        for (std::size_t i = 0; i < group_items.size(); ++i)
            if (group_items[i]->tool_link) last[*group_items[i]->tool_link] = i;
        std::size_t i = 0;
        while (i < group_items.size()) {
            std::size_t end = i + 1;
            // The end moves while the scan goes on, so overlapping links join into one run. For
            // links A, B, A, B the first A moves the end to 3 and the B at position 1 moves it to
            // 4, which makes all four one run.
            for (std::size_t j = i; j < end; ++j)
                if (const auto& link = group_items[j]->tool_link)
                    end = std::max(end, last[*link] + 1);
            std::size_t run_tokens = 0;
            for (std::size_t j = i; j < end; ++j)
                for (const Span& s : group_items[j]->pieces) run_tokens += s.tokens;
            boundary(run_tokens);
            for (std::size_t j = i; j < end; ++j)
                for (const Span& s : group_items[j]->pieces) add(s);
            // Each run starts where the one before ended, so every item is added exactly once and
            // in order.
            i = end;
        }
    }

    // Drops the first segment if nothing was ever added. The segments are moved out, so this is
    // called once, at the end; total() is unaffected.
    std::vector<std::vector<Span>> take_segments() {
        std::erase_if(segments_, [](const auto& s) { return s.empty(); });
        return std::move(segments_);
    }
    std::size_t total() const { return total_; }

  private:
    std::size_t budget_;
    std::vector<std::vector<Span>> segments_;
    std::size_t current_ = 0;
    std::size_t total_ = 0;
};

}  // namespace

// Empty text is blank. Invalid UTF-8 is not, so a block with broken bytes is kept. U+00A0 and
// U+2007 are not in the list and count as content.
bool is_blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const util::Utf8Char c = util::decode_utf8(text, i);
        if (!c.valid) return false;
        const char32_t cp = c.cp;
        const bool blank = (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) ||
                           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x2006) ||
                           (cp >= 0x2008 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                           cp == 0x205F || cp == 0x3000;
        if (!blank) return false;
        i += c.len;
    }
    return true;
}

// The result may borrow from the block, which must then outlive it. A tool name "ls" with input
// "-a" gives "ls\n-a"; if either part is empty the other is borrowed without a newline. A kind not
// listed gives empty text, which items() leaves out.
Text text(const types::Block& block) {
    const auto join = [](std::string_view first, std::string_view second) -> Text {
        if (first.empty()) return Text(second);
        if (second.empty()) return Text(first);
        std::string out;
        out.reserve(first.size() + 1 + second.size());
        out.append(first).push_back('\n');
        out.append(second);
        return Text(std::move(out));
    };
    const std::string_view kind = block.kind;
    if (kind == "text" || kind == "tool_result" || kind == "agent_event")
        return Text(block.text ? std::string_view(*block.text) : std::string_view());
    if (kind == "tool_use") {
        return join(block.tool_name ? std::string_view(*block.tool_name) : std::string_view(),
                    block.tool_input ? std::string_view(*block.tool_input) : std::string_view());
    }
    if (kind == "question_reply") {
        if (!block.question_reply) return Text();
        return join(block.question_reply->question, block.question_reply->answer);
    }
    return Text();
}

// A limit of 29148 leaves 100. A limit at or below the reserve leaves 0 instead of wrapping
// around, and is then raised to 4.
std::size_t item_budget(std::uint64_t material_limit) {
    const std::uint64_t room =
        material_limit > kPromptReserve ? material_limit - kPromptReserve : 0;
    return static_cast<std::size_t>(std::max<std::uint64_t>(room, 4));
}

// Returns nothing for blank text. Otherwise the pieces cover the text from end to end without gap
// or overlap, each starting where the one before ended.
std::optional<Item> items(std::size_t m, std::size_t b, const types::Block& block,
                          std::size_t budget) {
    const Text owned = text(block);
    const std::string_view x = owned.view();
    if (is_blank(x)) return std::nullopt;
    Item item;
    item.tool_link = block.tool_id;
    const auto tokens = util::o200k::encode(x);
    const std::size_t n = tokens.size();
    // Text within both bounds stays one piece and keeps the count already made.
    if (x.size() <= kMaxPieceBytes && n <= budget) {
        item.pieces.push_back(Span{m, b, 0, x.size(), n});
        return item;
    }
    // offsets[k] is the byte at which token k starts: tokens of 3, 2 and 4 bytes give 0, 3, 5, 9.
    std::vector<std::size_t> offsets(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k)
        offsets[k + 1] = offsets[k] + util::o200k::token_bytes(tokens[k]).size();
    std::size_t s = 0;
    while (true) {
        // The token that contains byte s. With offsets 0, 3, 5, 9 and s at 4, the first larger
        // offset is at position 2, so w is 1.
        const std::size_t w =
            static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), s) -
                                     offsets.begin()) -
            1;
        // A first guess at the end, budget tokens further on; it is then lowered to the byte bound
        // and to a character boundary.
        std::size_t e = offsets[std::min(w + budget, n)];
        e = std::min(e, s + kMaxPieceBytes);
        e = floor_boundary(x, e);
        // A slice must hold at least one character, however small the budget.
        const auto at_least_one = [&](std::size_t at) {
            // Rounding down may land on s itself. The end then moves past the character at s, as
            // the loop would otherwise never advance.
            if (at > s) return at;
            std::size_t next = s + 1;
            while (next < x.size() && is_continuation(static_cast<unsigned char>(x[next]))) ++next;
            return next;
        };
        e = at_least_one(e);
        // Counted afresh, because text cut inside a token can encode to more tokens than its share
        // of the whole.
        std::size_t count = util::o200k::count(x.substr(s, e - s));
        // Gives up one character at a time until the piece fits, but keeps the last character even
        // if that alone is over the budget.
        while (count > budget) {
            std::size_t lower = floor_boundary(x, e - 1);
            if (lower <= s) break;
            e = lower;
            count = util::o200k::count(x.substr(s, e - s));
        }
        item.pieces.push_back(Span{m, b, s, e, count});
        if (e >= x.size()) break;
        s = e;
    }
    return item;
}

// Read on the first call, so a bad embedded limit ends the process then and not at start-up.
std::uint64_t LIMIT() {
    static const std::uint64_t limit = read_limit();
    return limit;
}

namespace detail {

std::uint64_t tokenised_messages() {
    return tokenised.load(std::memory_order_relaxed);
}

std::expected<Plan, std::string> plan_with_limit(std::string_view agent, std::string_view path,
                                                 const util::Sha256Digest& watch_digest,
                                                 std::span<const std::uint64_t> selected,
                                                 std::span<const std::uint64_t> context,
                                                 std::span<const std::uint64_t> turn_starts,
                                                 std::optional<std::span<const types::Msg>> given,
                                                 std::uint64_t limit) {
    if (auto error = review_references::validate_selection(selected, context))
        return std::unexpected(std::move(*error));
    if (auto approved = history::validate_history_path(agent, path); !approved)
        return std::unexpected(std::move(approved.error()));

    // Both lists are merged into session order. validate_selection has refused duplicates, so the
    // result is strictly ascending.
    std::vector<std::uint64_t> all(selected.begin(), selected.end());
    all.insert(all.end(), context.begin(), context.end());
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < turn_starts.size(); ++i) {
        // turn_number searches these by bisection, so they must rise strictly, and each must be a
        // message of the selection or its context.
        if (i > 0 && turn_starts[i] <= turn_starts[i - 1])
            return std::unexpected("REVIEW_INVALID_SELECTION");
        if (!std::binary_search(all.begin(), all.end(), turn_starts[i]))
            return std::unexpected("REVIEW_INVALID_SELECTION");
    }

    // The cache lock is held only to look entries up and to store new ones: tokenising a
    // long message takes seconds, and every other preview and capture would wait for it.
    const std::size_t budget = item_budget(limit);
    Cache& shared = cache();
    const auto same_key = [&](const Index& index) {
        return index.agent == agent && index.path == path && index.digest == watch_digest &&
               index.budget == budget;
    };
    // Shared ownership keeps these entries alive after the lock is released, even if another plan
    // replaces the index.
    std::map<std::size_t, std::shared_ptr<const MessageIndex>> found;
    std::vector<std::uint64_t> missing;
    {
        std::lock_guard lock(shared.mutex);
        if (shared.poisoned) return std::unexpected("REVIEW_INVALID_SELECTION");
        if (!shared.index || !same_key(*shared.index))
            shared.index = Index{std::string(agent), std::string(path), watch_digest, budget, {}};
        for (std::uint64_t i : all) {
            const auto at = shared.index->messages.find(static_cast<std::size_t>(i));
            if (at != shared.index->messages.end())
                found.emplace(at->first, at->second);
            else
                missing.push_back(i);
        }
    }

    // When all messages are cached the session is not read at all; the digest given by the caller
    // only has to equal the cached one.
    if (!missing.empty()) {
        std::vector<types::Msg> read;
        std::span<const types::Msg> messages;
        if (given) {
            messages = *given;
        } else {
            auto source = agents::source(agent);
            if (!source) return std::unexpected(std::move(source.error()));
            auto session = (*source)->read_session_at(path, std::nullopt);
            if (!session) return std::unexpected(std::move(session.error()));
            read = std::move(*session);
            auto digest = watch::messages_digest(read);
            if (!digest) return std::unexpected(std::move(digest.error()));
            // The session has changed since the caller took its digest, so the indices may mean
            // other messages.
            if (*digest != watch_digest) return std::unexpected("REVIEW_STALE");
            messages = read;
        }
        std::map<std::size_t, std::shared_ptr<const MessageIndex>> made;
        bool out_of_range = false;
        for (std::uint64_t i : missing) {
            if (i >= messages.size()) {
                out_of_range = true;
                break;
            }
            // A failure here happens without the lock and leaves the cache usable, unlike the one
            // in the storing loop below.
            if (util::test_seam::fail_at("review_plan.tokenise"))
                throw std::runtime_error("review plan interrupted");
            const auto m = static_cast<std::size_t>(i);
            made.emplace(
                m, std::make_shared<const MessageIndex>(index_message(m, messages[m], budget)));
        }
        {
            // Entries made before an index out of range are kept, as they are right for the key.
            std::lock_guard lock(shared.mutex);
            if (shared.poisoned) return std::unexpected("REVIEW_INVALID_SELECTION");
            // Declared after the lock, so it is destroyed first and sets the flag while the mutex
            // is still held.
            PoisonOnUnwind poison(shared.poisoned);
            // Another plan may have moved the cache to another session meanwhile: the
            // session planned last is the one kept.
            if (!shared.index || !same_key(*shared.index)) {
                shared.index =
                    Index{std::string(agent), std::string(path), watch_digest, budget, {}};
                // The new index starts empty, so the entries found earlier are put back along with
                // those just made.
                shared.index->messages.insert(found.begin(), found.end());
            }
            for (const auto& [m, entry] : made) {
                if (util::test_seam::fail_at("review_plan.index"))
                    throw std::runtime_error("review plan interrupted");
                // If another plan has stored the same message meanwhile, its entry stays; under
                // the same key both are equal.
                shared.index->messages.emplace(m, entry);
            }
        }
        if (out_of_range) return std::unexpected("REVIEW_INVALID_SELECTION");
        // From here on found holds every index of the selection and context, which the at() calls
        // below rely on.
        found.merge(made);
    }

    // Context alone is not enough: at least one selected message must have text that is not blank.
    const bool evidence = std::any_of(selected.begin(), selected.end(), [&](std::uint64_t i) {
        return !found.at(static_cast<std::size_t>(i))->items.empty();
    });
    if (!evidence) return std::unexpected("REVIEW_NO_EVIDENCE");

    Packer packer(budget);
    std::size_t omitted = 0;
    std::size_t g = 0;
    // The indices ascend, so the messages of one turn are adjacent and a single pass groups them.
    while (g < all.size()) {
        const std::size_t turn = turn_number(turn_starts, all[g]);
        std::vector<const Item*> group;
        std::size_t h = g;
        while (h < all.size() && turn_number(turn_starts, all[h]) == turn) {
            const MessageIndex& message = *found.at(static_cast<std::size_t>(all[h]));
            omitted += message.omitted;
            for (const Item& item : message.items) group.push_back(&item);
            ++h;
        }
        packer.group(group);
        g = h;
    }
    Plan out;
    out.segments = packer.take_segments();
    out.input_tokens = packer.total();
    out.material_limit = static_cast<std::size_t>(limit);
    out.omitted_blocks = omitted;
    return out;
}

}  // namespace detail

std::expected<Plan, std::string> plan(std::string_view agent, std::string_view path,
                                      const util::Sha256Digest& watch_digest,
                                      std::span<const std::uint64_t> selected,
                                      std::span<const std::uint64_t> context,
                                      std::span<const std::uint64_t> turn_starts,
                                      std::optional<std::span<const types::Msg>> messages) {
    return detail::plan_with_limit(agent, path, watch_digest, selected, context, turn_starts,
                                   messages, LIMIT());
}

}  // namespace review_plan

namespace review_references {

// An index may appear once across both lists, so selected {3} with context {3} is refused. The
// size is checked before the set is built, and exactly 20000 indices still pass.
std::optional<std::string> validate_selection(std::span<const std::uint64_t> selected,
                                              std::span<const std::uint64_t> context) {
    if (selected.empty()) return "REVIEW_INVALID_SELECTION";
    if (selected.size() + context.size() > 20000u) return "REVIEW_TOO_LARGE";
    std::set<std::uint64_t> seen;
    for (auto i : selected)
        if (!seen.insert(i).second) return "REVIEW_INVALID_SELECTION";
    for (auto i : context)
        if (!seen.insert(i).second) return "REVIEW_INVALID_SELECTION";
    return std::nullopt;
}

}  // namespace review_references
