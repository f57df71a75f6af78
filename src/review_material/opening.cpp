// Opening background: the tool definitions, skill catalogue, instructions and environment in
// force for the first reviewed model call.

#include <limits>
#include <unordered_map>

#include "review_material/references.hpp"
#include "util/saturating.hpp"

namespace review_references {

namespace {

// This and the next three constants are compared byte for byte with entry labels in opening_items;
// an entry whose label is built differently drops out without an error.
constexpr std::string_view kSeparator = " · ";
constexpr std::string_view kContextPrefix = "context · ";
constexpr std::string_view kLinkedCall = "已关联请求 · ";
constexpr std::string_view kDeltaTail = "背景增量原文";

bool from_file(const types::Msg& message) {
    return llm_trace::review::Context::message_path(message).has_value();
}

}  // namespace

// The opening background over the session's messages, with its contexts when the caller
// loaded them already.
std::expected<std::vector<BackgroundItem>, std::string> opening_background_with(
    const PendingMaterial& material, std::span<const types::Msg> messages, const Contexts* loaded);

// Picks the entries of one message only. For codex it is the first selected message that has a
// message path, and only its entries marked as start count. For other agents it is the first
// assistant message whose model is not "<synthetic>", and only its entries with a call id count.
// No such message gives an empty result.
std::vector<llm_trace::review::SegmentEntry> select_opening(
    std::string_view agent, const Selected& selected,
    const std::vector<llm_trace::review::SegmentEntry>& entries) {
    std::vector<llm_trace::review::SegmentEntry> out;
    if (selected.empty()) return out;
    if (agent == "codex") {
        const auto first = std::find_if(selected.begin(), selected.end(),
                                        [](const auto& s) { return from_file(*s.second); });
        if (first == selected.end()) return out;
        for (const auto& e : entries)
            if (e.message == first->first && e.start) out.push_back(e);
        return out;
    }
    const auto first = std::find_if(selected.begin(), selected.end(), [](const auto& s) {
        const types::Msg& m = *s.second;
        return m.role == "assistant" && !(m.model && *m.model == "<synthetic>");
    });
    if (first == selected.end()) return out;
    const std::string* call = nullptr;
    for (const auto& e : entries) {
        if (e.message != first->first || !e.entry->call_id) continue;
        // Two different call ids leave it open which request the message belongs to, so the
        // entries already gathered are dropped too: ids a, a, b give nothing.
        if (call != nullptr && *call != *e.entry->call_id) return {};
        call = &*e.entry->call_id;
        out.push_back(e);
    }
    return out;
}

std::expected<std::vector<BackgroundItem>, std::string> PendingMaterial::opening_background(
    PendingMaterial material) {
    std::vector<BackgroundItem> items;
    // Tested before agent and path, so material without segments gives an empty list even when
    // both are missing.
    if (material.segments.empty()) return items;
    if (!material.agent || !material.session_path) return std::unexpected("REVIEW_INVALID_PLAN");
    auto messages = read_material_source(*material.agent, *material.session_path);
    if (!messages) return std::unexpected(std::move(messages.error()));
    // The contexts are loaded only once the selected messages were checked.
    return opening_background_with(material, *messages, nullptr);
}

// Makes the same checks as opening_background, but works on messages and contexts that the caller
// holds, so nothing is read again.
std::expected<std::vector<BackgroundItem>, std::string> opening_background_of(
    const PendingMaterial& material, std::span<const types::Msg> messages,
    const Contexts& contexts) {
    if (material.segments.empty()) return std::vector<BackgroundItem>{};
    if (!material.agent || !material.session_path) return std::unexpected("REVIEW_INVALID_PLAN");
    return opening_background_with(material, messages, &contexts);
}

std::expected<std::vector<BackgroundItem>, std::string> opening_background_with(
    const PendingMaterial& material, std::span<const types::Msg> messages, const Contexts* loaded) {
    // The keys are views into messages, which outlives the map. If two messages share an id, the
    // later one wins.
    std::unordered_map<std::string_view, std::size_t> by_id;
    for (std::size_t i = 0; i < messages.size(); ++i) by_id[messages[i].msg_id] = i;

    Selected selected;
    bool first = true;
    for (const auto& segment : material.segments) {
        for (const Reference& r : segment) {
            // Only references whose id begins with M select messages; the others are passed over
            // unchecked.
            if (r.id.empty() || r.id.front() != 'M') continue;
            const auto found = by_id.find(r.msg_id);
            if (found == by_id.end()) return std::unexpected("REVIEW_STALE");
            const types::Msg& message = messages[found->second];
            // Only the first of these references is checked against the text of its block. Later
            // ones need no more than a message id that still exists.
            if (first) {
                const types::Block* block = reference_block(r, message);
                if (block == nullptr) return std::unexpected("REVIEW_STALE");
                const review_plan::Text text = review_plan::text(*block);
                if (auto ok = verified_slice(r, text.view()); !ok)
                    return std::unexpected(std::move(ok.error()));
                first = false;
            }
            // Folds neighbouring references to one message into a single entry; messages 3, 3, 5,
            // 3 become 3, 5, 3.
            if (selected.empty() || selected.back().first != found->second)
                selected.emplace_back(found->second, &message);
        }
    }

    // Declared outside the condition because contexts may refer to it until the items are built.
    Contexts own;
    if (loaded == nullptr) own = load_history(*material.agent, *material.session_path, messages);
    const Contexts& contexts = loaded != nullptr ? *loaded : own;
    const auto entries = assemble_background(contexts, selected);
    return opening_items(select_opening(*material.agent, selected, entries));
}

// Takes labels apart from the front and the back. With a call id, "context · 已关联请求 · instruction ·
// developer · X" gives kind "instruction", name "developerInstructions" and tail "X". Entries
// whose label does not fit are skipped and do not count towards the size limit.
std::expected<std::vector<BackgroundItem>, std::string> opening_items(
    const std::vector<llm_trace::review::SegmentEntry>& chosen) {
    std::vector<BackgroundItem> items;
    std::uint64_t total = 0;
    for (const auto& e : chosen) {
        const llm_trace::review::Entry& entry = *e.entry;
        std::string_view rest = entry.label;
        if (!rest.starts_with(kContextPrefix)) continue;
        rest.remove_prefix(kContextPrefix.size());
        // An entry without a call id that still carries the linked-request part is skipped further
        // down, since that part is then taken for its kind.
        if (entry.call_id) {
            if (!rest.starts_with(kLinkedCall)) continue;
            rest.remove_prefix(kLinkedCall.size());
        }
        const auto first_sep = rest.find(kSeparator);
        if (first_sep == std::string_view::npos) continue;
        const std::string_view kind = rest.substr(0, first_sep);
        if (kind != "tools" && kind != "skillCatalog" && kind != "instruction" &&
            kind != "environment")
            continue;
        const std::string_view rest2 = rest.substr(first_sep + kSeparator.size());
        // The last separator starts the tail, so a name may itself contain separators: "tools · a
        // · b · X" has the name "a · b".
        const auto last_sep = rest2.rfind(kSeparator);
        if (last_sep == std::string_view::npos) continue;
        std::string name(rest2.substr(0, last_sep));
        const std::string_view tail = rest2.substr(last_sep + kSeparator.size());
        if (entry.call_id && kind == "instruction") {
            if (name == "系统提示" || name == "system") {
                name = "requestSystemPrompt";
            } else if (name == "developer") {
                name = "developerInstructions";
            }
        }
        // The 2 matches the blank line put between merged prompts, but is added for each entry,
        // merged or not. The saturating sum cannot wrap round below the limit, and a total of
        // exactly kMaterialBytes still passes.
        const std::uint64_t add = entry.text.size() + 2;
        total = util::saturating_add(total, add);
        if (total > kMaterialBytes) return std::unexpected("REVIEW_TOO_LARGE");
        if (name == "requestSystemPrompt") {
            // At most one item has this name: later prompts are appended to the first, which keeps
            // its own kind and flag.
            const auto merged = std::find_if(items.begin(), items.end(), [](const auto& item) {
                return item.label == "requestSystemPrompt";
            });
            if (merged != items.end()) {
                merged->text += "\n\n";
                merged->text += entry.text;
                continue;
            }
        }
        // The last value is true only for an entry without a call id whose tail equals kDeltaTail.
        items.push_back(BackgroundItem{std::string(kind), std::move(name), entry.text,
                                       !entry.call_id && tail == kDeltaTail});
    }
    return items;
}

}  // namespace review_references
