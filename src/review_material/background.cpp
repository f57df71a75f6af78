// Trace background, segment joining and prior context of the manifest's segments.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "review_material/references.hpp"
#include "util/hex.hpp"
#include "util/o200k.hpp"

namespace review_references {

namespace {

using llm_trace::review::Category;
using llm_trace::review::Entry;
using llm_trace::review::SegmentEntry;

// Both arrays are indexed by Category's numeric value, so their order must follow the enum and a
// new category needs a slot in each.
constexpr std::array<std::string_view, 6> kCaptions = {
    "基础指令或请求系统提示", "开发者指令", "项目指令", "工具定义", "Skill 清单", "运行环境",
};
// The most tokens each category may take in one segment, truncation note included as long as the
// note is smaller than the cap.
constexpr std::array<std::uint16_t, 6> kCaps = {3000, 3000, 3000, 8000, 8000, 2000};

// A value beyond the arrays falls back to slot 0, so the result can index any of the six-element
// arrays here.
std::size_t category_index(Category c) {
    const auto i = static_cast<std::size_t>(c);
    return i < kCaps.size() ? i : 0;
}

// The note's text is fixed, so its tokens are counted once and kept.
std::uint64_t note_tokens() {
    static const std::uint64_t n = util::o200k::count(kTruncationNote);
    return n;
}

// In UTF-8, bytes of the form 10xxxxxx continue a character.
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Steps back to the start of the character that `at` falls in: in a text opening with a two-byte
// character, 1 becomes 0. A position at or past the end gives the whole length.
std::size_t floor_boundary(std::string_view text, std::size_t at) {
    if (at >= text.size()) return text.size();
    while (at > 0 && is_continuation(text[at])) --at;
    return at;
}

// Brings each context's groups into message order. Stability matters: on one message, earlier
// files stay ahead of later ones and opening background ahead of changes.
std::vector<SegmentEntry> sorted_background(const Contexts& contexts,
                                            const SegmentMessages& messages) {
    auto entries = assemble_background(contexts, messages);
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const SegmentEntry& a, const SegmentEntry& b) { return a.message < b.message; });
    return entries;
}

const types::Block* referenced_block(const Reference& r, std::span<const types::Msg> messages) {
    if (r.message_index >= messages.size()) return nullptr;
    const auto& blocks = messages[r.message_index].blocks;
    if (r.block_index >= blocks.size()) return nullptr;
    return &blocks[r.block_index];
}

}  // namespace

// Only neighbouring spans of one message are merged, so spans at messages 4, 4, 5 give two items.
// Indexes out of range are dropped here, which trace_references relies on when it looks up
// anchors. The pointers lead into `messages`.
SegmentMessages segment_messages(std::span<const types::Msg> messages,
                                 std::span<const review_plan::Span> spans) {
    SegmentMessages out;
    for (const auto& span : spans) {
        if (span.message_index >= messages.size()) continue;
        if (!out.empty() && out.back().first == span.message_index) continue;
        out.emplace_back(span.message_index, &messages[span.message_index]);
    }
    return out;
}

// Each context sees only those before it, so the contexts must come in the order their sessions
// ran for background to carry over rightly.
std::vector<SegmentEntry> assemble_background(const Contexts& contexts,
                                              const SegmentMessages& messages) {
    std::vector<SegmentEntry> out;
    std::vector<const llm_trace::review::Context*> earlier;
    for (const auto& context : contexts) {
        auto part = context.segment(messages, earlier);
        out.insert(out.end(), part.begin(), part.end());
        earlier.push_back(&context);
    }
    return out;
}

// Byte length of the first n tokens, or of all when there are fewer. A token may end inside a
// character, so the caller must still move the result to a boundary.
std::size_t token_prefix(std::span<const std::uint32_t> tokens, std::size_t n) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < std::min(n, tokens.size()); ++i)
        bytes += util::o200k::token_bytes(tokens[i]).size();
    return bytes;
}

// The range, token count and digest describe the text actually shown, which may be a cut prefix,
// while trace_key still names the full entry. A truncation note gets a prefixed key, so it is not
// mistaken for the entry it stands beside.
Reference trace_reference(const Entry& entry, std::size_t anchor_index, const types::Msg& anchor,
                          std::uint64_t segment, std::uint64_t position, std::string_view text,
                          std::uint64_t tokens, bool truncation_note) {
    Reference r;
    r.id = fmt::format("H{}.{}", segment, position);
    r.msg_id = anchor.msg_id;
    r.message_index = anchor_index;
    r.block_index = 0;
    r.label = truncation_note ? fmt::format("context · 背景缺口 · {}",
                                            kCaptions[category_index(entry.category)])
                              : entry.label;
    r.start = 0;
    r.end = text.size();
    r.tokens = tokens;
    r.sha256 = util::hex_lower(util::sha256(text));
    r.trace_line = entry.line;
    r.trace_key = truncation_note ? "truncated:" + entry.key : entry.key;
    r.call_id = entry.call_id;
    r.trace_path = entry.path;
    return r;
}

// Works in two passes: the first totals the tokens of each category, the second spends each
// category's budget in entry order. The second value returned counts the entries not shown whole.
std::pair<std::vector<Reference>, std::uint64_t> trace_references(
    const std::vector<SegmentEntry>& entries, std::span<const types::Msg> messages,
    std::uint64_t segment) {
    const std::uint64_t n_note = note_tokens();
    std::vector<std::vector<std::uint32_t>> tokens;
    tokens.reserve(entries.size());
    std::array<std::uint64_t, 6> total{};
    std::array<bool, 6> present{};
    for (const SegmentEntry& e : entries) {
        tokens.push_back(util::o200k::encode(e.entry->text));
        const std::size_t c = category_index(e.entry->category);
        total[c] += tokens.back().size();
        present[c] = true;
    }
    std::array<std::uint64_t, 6> budget{};
    std::array<bool, 6> note{};
    for (std::size_t c = 0; c < 6; ++c) {
        if (!present[c]) continue;
        if (total[c] > kCaps[c]) {
            // An overfull category gives up room for its note in advance: if the note took 20
            // tokens, a cap of 3000 would leave 2980 for texts. The comparison keeps the unsigned
            // subtraction from wrapping.
            budget[c] = kCaps[c] > n_note ? kCaps[c] - n_note : 0;
            note[c] = true;
        } else {
            budget[c] = total[c];
        }
    }
    std::vector<Reference> out;
    std::uint64_t cut = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = *entries[i].entry;
        const std::size_t anchor = entries[i].message;
        const types::Msg& message = messages[anchor];
        const std::size_t c = category_index(entry.category);
        const std::uint64_t need = tokens[i].size();
        // A reference, so what this entry spends is gone for later entries of the same category.
        std::uint64_t& left = budget[c];
        if (left >= need) {
            out.push_back(trace_reference(entry, anchor, message, segment, out.size() + 1,
                                          entry.text, need, false));
            left -= need;
            continue;
        }
        if (left > 0) {
            const std::string_view text = entry.text;
            std::size_t p = floor_boundary(text, token_prefix(tokens[i], left));
            std::size_t count = util::o200k::count(text.substr(0, p));
            // A cut prefix can encode differently from the original tokens, so it is counted anew
            // and shortened by one character at a time until it fits.
            while (p > 0 && count > left) {
                p = floor_boundary(text, p - 1);
                count = util::o200k::count(text.substr(0, p));
            }
            if (p > 0)
                out.push_back(trace_reference(entry, anchor, message, segment, out.size() + 1,
                                              text.substr(0, p), count, false));
        }
        // The first entry that does not fit ends its category, even if a later one would be small
        // enough. With 2980 left and needs of 2000, 1500 and 100, the first is whole, the second
        // is cut to at most 980 and the third is left out, so cut is 2.
        ++cut;
        left = 0;
        // One note per category, placed straight after its first cut entry and anchored to the
        // same message.
        if (note[c]) {
            note[c] = false;
            out.push_back(trace_reference(entry, anchor, message, segment, out.size() + 1,
                                          kTruncationNote, n_note, true));
        }
    }
    return {std::move(out), cut};
}

std::pair<std::vector<Reference>, std::uint64_t> segment_background(
    const Contexts& contexts, std::span<const types::Msg> messages,
    std::span<const review_plan::Span> spans, std::uint64_t segment) {
    if (contexts.empty()) return {};
    return trace_references(sorted_background(contexts, segment_messages(messages, spans)),
                            messages, segment);
}

// Joins neighbouring segments greedily from the front while material and background together stay
// within the limit. A segment that exceeds the limit on its own is kept as it is, since nothing is
// split here.
void join_fitting_segments(review_plan::Plan& plan, const Contexts& contexts,
                           std::span<const types::Msg> messages) {
    if (plan.segments.size() < 2) return;
    const std::uint64_t limit = plan.material_limit;
    const auto tokens_of = [](const std::vector<review_plan::Span>& spans) {
        std::uint64_t t = 0;
        for (const auto& s : spans) t += s.tokens;
        return t;
    };
    std::vector<std::vector<review_plan::Span>> out;
    std::vector<review_plan::Span> current = std::move(plan.segments.front());
    std::uint64_t s = tokens_of(current);
    for (std::size_t i = 1; i < plan.segments.size(); ++i) {
        std::vector<review_plan::Span>& next = plan.segments[i];
        const std::uint64_t next_tokens = tokens_of(next);
        const std::uint64_t joined = s + next_tokens;
        bool fits = joined <= limit;
        // Background is worked out afresh for the joined spans, because two segments' shares do
        // not simply add up: what opens the second may already be in the first. The plain sum is
        // tested first to spare this encoding. With a limit of 10000, material of 4000 and 3000
        // fits alone, but not with 3500 of background.
        if (fits && !contexts.empty()) {
            // A copy, because current and next must both stay intact if the join is refused.
            std::vector<review_plan::Span> both = current;
            both.insert(both.end(), next.begin(), next.end());
            auto [refs, cut] =
                trace_references(sorted_background(contexts, segment_messages(messages, both)),
                                 messages, out.size() + 1);
            std::uint64_t h = 0;
            for (const auto& r : refs) h += r.tokens;
            fits = joined + h <= limit;
        }
        if (fits) {
            current.insert(current.end(), next.begin(), next.end());
            // Only material is carried on; background is counted again at the next attempt.
            s = joined;
        } else {
            out.push_back(std::move(current));
            current = std::move(next);
            s = next_tokens;
        }
    }
    out.push_back(std::move(current));
    plan.segments = std::move(out);
}

// Chooses earlier references to repeat before a segment, within the token budget: the latest user
// prompt first, then tool calls and results tied to the tools the segment uses.
std::vector<Reference> prior_context(std::span<const Reference> earlier,
                                     std::span<const Reference> current,
                                     std::span<const types::Msg> messages, std::uint64_t segment,
                                     std::uint64_t budget) {
    if (earlier.empty()) return {};
    std::unordered_set<std::string> names;
    std::unordered_set<std::string> links;
    for (const Reference& r : current) {
        const types::Block* block = referenced_block(r, messages);
        if (block == nullptr) continue;
        if (block->tool_name) names.insert(*block->tool_name);
        if (block->tool_id) links.insert(*block->tool_id);
    }
    std::size_t added = 0;
    // Going back from the newest, up to eight calls of the same tools add their ids, so that both
    // the call and its result can be picked below.
    for (auto it = earlier.rbegin(); it != earlier.rend() && added < 8; ++it) {
        const types::Block* block = referenced_block(*it, messages);
        if (block == nullptr || block->kind != "tool_use" || !block->tool_name || !block->tool_id ||
            !names.contains(*block->tool_name))
            continue;
        links.insert(*block->tool_id);
        ++added;
    }
    std::vector<const Reference*> chosen;
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
        const types::Block* block = referenced_block(*it, messages);
        if (block == nullptr) continue;
        const types::Msg& message = messages[it->message_index];
        if (message.role != "user" || message.meta_kind || message.note || block->kind != "text")
            continue;
        if (it->tokens <= budget) {
            chosen.push_back(&*it);
            budget -= it->tokens;
        }
        // Only the newest user text is considered: if it exceeds the budget, no older prompt takes
        // its place.
        break;
    }
    if (!links.empty()) {
        std::size_t candidates = 0;
        for (auto it = earlier.rbegin(); it != earlier.rend() && candidates < 12; ++it) {
            const types::Block* block = referenced_block(*it, messages);
            if (block == nullptr || !block->tool_id || !links.contains(*block->tool_id) ||
                (block->kind != "tool_result" && block->kind != "tool_use"))
                continue;
            // A match counts towards the twelve even when it is too large, while a smaller, older
            // one may still fit the remaining budget.
            ++candidates;
            if (it->tokens <= budget) {
                chosen.push_back(&*it);
                budget -= it->tokens;
            }
        }
    }
    // Picks were gathered newest first; this restores reading order, with pieces of one block
    // ordered by their start.
    std::stable_sort(chosen.begin(), chosen.end(), [](const Reference* a, const Reference* b) {
        return std::tie(a->message_index, a->block_index, a->start) <
               std::tie(b->message_index, b->block_index, b->start);
    });
    std::vector<Reference> out;
    out.reserve(chosen.size());
    for (const Reference* r : chosen) {
        Reference copy = *r;
        // The segment number and prefix keep the repeated copy apart from its original: in segment
        // 3, an id x becomes P3.x. Position and digest are left as they were.
        copy.id = fmt::format("P{}.{}", segment, r->id);
        copy.label = fmt::format("context · 前段 · {}", r->label);
        out.push_back(std::move(copy));
    }
    return out;
}

}  // namespace review_references
