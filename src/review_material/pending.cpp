// Pending material: every text the evidence service asks for, re-read and proved against
// the digest captured in the manifest.

#include <filesystem>
#include <unordered_map>

#include "review_material/references.hpp"

namespace review_references {

namespace {

namespace fs = std::filesystem;

// Which text a trace key stands for. Both prefixed forms still need their entry to exist in the
// context, though the text then comes from a fixed note and not from the entry.
enum class KeyForm { plain, truncated, gap };

// The entry is a view into the string given to split_key, so the reference holding that key must
// outlive it.
struct TraceKey {
    KeyForm form;
    std::string_view entry;
};

// Takes off one prefix at most: "gap:abc" gives gap with entry "abc", "truncated:gap:x" gives
// truncated with entry "gap:x", and a key with neither prefix stays whole as plain.
TraceKey split_key(std::string_view key) {
    if (key.size() >= 10 && key.starts_with("truncated:"))
        return {KeyForm::truncated, key.substr(10)};
    if (key.size() >= 4 && key.starts_with("gap:")) return {KeyForm::gap, key.substr(4)};
    return {KeyForm::plain, key};
}

// The empty key stands for the session's own path, so references without a trace path share one
// context.
std::string context_key(const Reference& r) {
    return r.trace_path ? *r.trace_path : std::string();
}

// A path compared component by component: repeated separators, a trailing separator and
// "." components make no difference.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        const std::string s = part.string();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace

// Loads one context per distinct trace path among the references. A path is accepted only if it
// equals the canonical form of one of the session's source files; a single refusal or failed load
// makes the whole call stale.
std::expected<std::map<std::string, llm_trace::review::Context>, std::string>
read_background_sources(std::string_view agent, std::string_view path,
                        std::span<const types::Msg> messages,
                        std::span<const Reference* const> references) {
    std::vector<std::pair<std::vector<std::string>, std::string>> allowed;
    // A source file that cannot be resolved is left out here without an error. It matters only if
    // a reference names it, which then finds no match.
    for (const std::string& file : source_paths(path, messages)) {
        std::error_code ec;
        const fs::path canonical = fs::canonical(file, ec);
        if (!ec) allowed.emplace_back(components(canonical), canonical.string());
    }
    std::map<std::string, llm_trace::review::Context> out;
    for (const Reference* r : references) {
        // A reference without a trace key is read from the messages and needs no context.
        if (!r->trace_key) continue;
        const std::string key = context_key(*r);
        if (out.contains(key)) continue;
        std::string from(path);
        if (!key.empty()) {
            // "/a//b/./c/" becomes "/", "a", "b", "c" and matches "/a/b/c". A ".." component is
            // kept as it is, so such a path cannot match a canonical one.
            const auto parts = components(fs::path(key));
            // Only an absolute path can equal a canonical one. The context is read from the
            // allowed file itself: the reference's spelling (a trailing separator) may not
            // even open.
            const auto match = std::find_if(allowed.begin(), allowed.end(),
                                            [&](const auto& a) { return a.first == parts; });
            if (!fs::path(key).is_absolute() || match == allowed.end())
                return std::unexpected("REVIEW_STALE");
            from = match->second;
        }
        auto context = llm_trace::review::Context::load(agent, from);
        if (!context) return std::unexpected("REVIEW_STALE");
        out.emplace(key, std::move(*context));
    }
    return out;
}

// Maps each reference id to its proved text, or fails as a whole: no partial map is returned.
std::expected<std::unordered_map<std::string, std::string>, std::string> PendingMaterial::texts(
    PendingMaterial material) {
    std::unordered_map<std::string, std::string> out;
    // Checked before the agent and path, so material without segments is valid even when both are
    // unset.
    if (material.segments.empty()) return out;
    if (!material.agent || !material.session_path) return std::unexpected("REVIEW_INVALID_PLAN");
    auto messages = read_material_source(*material.agent, *material.session_path);
    if (!messages) return std::unexpected(std::move(messages.error()));
    // These pointers lead into material.segments, which must not change until the loop below is
    // done.
    std::vector<const Reference*> all;
    for (const auto& segment : material.segments)
        for (const auto& r : segment) all.push_back(&r);
    auto contexts =
        read_background_sources(*material.agent, *material.session_path, *messages, all);
    if (!contexts) return std::unexpected(std::move(contexts.error()));

    // Keys and values both point into the messages read above. When two messages share an id, the
    // later one is found.
    std::unordered_map<std::string_view, const types::Msg*> by_id;
    for (const types::Msg& m : *messages) by_id[m.msg_id] = &m;

    std::uint64_t total = 0;
    for (const Reference* r : all) {
        std::string_view slice;
        if (!r->trace_key) {
            const auto found = by_id.find(r->msg_id);
            if (found == by_id.end()) return std::unexpected("REVIEW_STALE");
            const types::Block* block = reference_block(*r, *found->second);
            if (block == nullptr) return std::unexpected("REVIEW_STALE");
            // May own a joined string that the slice only views, so the slice is copied into the
            // map before this variable goes out of scope.
            const review_plan::Text text = review_plan::text(*block);
            auto verified = verified_slice(*r, text.view());
            if (!verified) return std::unexpected(std::move(verified.error()));
            slice = *verified;
            total += slice.size();
            if (total > kMaterialBytes) return std::unexpected("REVIEW_TOO_LARGE");
            // A repeated id is refused instead of overwritten, since the map could keep only one
            // of the two texts.
            if (!out.emplace(r->id, std::string(slice)).second)
                return std::unexpected("REVIEW_INVALID_PLAN");
            continue;
        }
        const TraceKey key = split_key(*r->trace_key);
        const auto context = contexts->find(context_key(*r));
        if (context == contexts->end()) return std::unexpected("REVIEW_STALE");
        const llm_trace::review::Entry* entry = context->second.find(key.entry);
        if (entry == nullptr) return std::unexpected("REVIEW_STALE");
        // For the two prefixed forms the digest is checked against the fixed note, so a changed
        // note makes older references stale.
        const std::string_view candidate = key.form == KeyForm::plain       ? entry->text
                                           : key.form == KeyForm::truncated ? kTruncationNote
                                                                            : kGapNote;
        auto verified = verified_slice(*r, candidate);
        if (!verified) return std::unexpected(std::move(verified.error()));
        slice = *verified;
        total += slice.size();
        if (total > kMaterialBytes) return std::unexpected("REVIEW_TOO_LARGE");
        if (!out.emplace(r->id, std::string(slice)).second)
            return std::unexpected("REVIEW_INVALID_PLAN");
    }
    return out;
}

}  // namespace review_references
