/*
 * Builds the manifest of a selection, which names each piece of text by position and SHA-256
 * digest, and checks text against such references later. build_manifest reads the session, matches
 * its digest, plans the spans, loads the trace contexts and then assembles each segment from prior
 * context, background and its own spans. Three process-wide caches, each with its own mutex, save
 * repeated digesting, trace loading and slice hashing while the session is unchanged.
 * read_material_source, reference_block and verified_slice serve the way back from a reference to
 * its text.
 */
#include "review_material/references.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "agents/source.hpp"
#include "history/sandbox.hpp"
#include "llm_trace/native/native.hpp"
#include "review_material/file_stamp.hpp"
#include "types/json_fields.hpp"
#include "util/hex.hpp"
#include "util/json_writer.hpp"
#include "watch/digest.hpp"

namespace review_references {

namespace {

using util::json::Writer;

// The end of the text counts as a boundary and anything beyond it does not. In a text of one
// two-byte character, 0 and 2 are boundaries and 1 is not.
bool on_boundary(std::string_view text, std::uint64_t at) {
    if (at == text.size()) return true;
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Position and ids must both agree, so a location taken from another state of the session is
// refused. The message must be one of the selected ones; being context is not enough.
bool location_valid(const ExecutionLocation& location, std::string_view kind,
                    const std::set<std::uint64_t>& selected, std::span<const types::Msg> messages) {
    if (!selected.contains(location.message_index)) return false;
    // Both indices come from the snapshot, so each is checked against its list before it is used.
    if (location.message_index >= messages.size()) return false;
    const types::Msg& message = messages[location.message_index];
    if (message.msg_id != location.msg_id) return false;
    if (location.block_index >= message.blocks.size()) return false;
    const types::Block& block = message.blocks[location.block_index];
    return block.block_id == location.block_id && block.kind == kind;
}

// Failures and retry feedback must point at tool results, evidence and retry actions at tool uses.
// One bad location refuses the whole snapshot.
bool snapshot_valid(const ExecutionSnapshot& snapshot, const std::set<std::uint64_t>& selected,
                    std::span<const types::Msg> messages) {
    for (const auto& l : snapshot.failures)
        if (!location_valid(l, "tool_result", selected, messages)) return false;
    for (const auto& l : snapshot.tool_evidence)
        if (!location_valid(l, "tool_use", selected, messages)) return false;
    for (const auto& r : snapshot.retries) {
        if (!location_valid(r.feedback, "tool_result", selected, messages)) return false;
        if (!location_valid(r.action, "tool_use", selected, messages)) return false;
    }
    return true;
}

// Digests are compared as strings in verified_slice, so both sides must use this lowercase form.
std::string sha256_hex(std::string_view bytes) {
    return util::hex_lower(util::sha256(bytes));
}

// A file that does not load is skipped without an error, so the result can be shorter than the
// list and positions in the two need not correspond.
Contexts load_contexts(std::string_view agent, const std::vector<std::string>& files) {
    Contexts out;
    for (const std::string& file : files) {
        auto context = llm_trace::review::Context::load(agent, file);
        if (context) out.push_back(std::move(*context));
    }
    return out;
}

// The trace of a session is read from its own files and from the agent's request
// recordings; only the first are stamped, so a session is kept only while the second are
// absent.
bool recordings_present(std::string_view agent) {
    auto root = llm_trace::native::recording_root(agent);
    // If the folder cannot be determined, recordings are taken to be present, which only costs a
    // fresh load.
    if (!root) return true;
    std::error_code ec;
    return std::filesystem::is_directory(*root, ec);
}

// Holds the contexts of one set of files. They are valid only while the files still have exactly
// these stamps, and are null until the first store.
struct HistoryCache {
    std::mutex mutex;
    std::string agent;
    FileStamps files;
    std::shared_ptr<const Contexts> contexts;
};

HistoryCache& history_cache() {
    static HistoryCache instance;
    return instance;
}

// A referenced slice of a block's reviewable text: the text's length and the slice's digest.
// Both follow from the session state alone, so they are kept per (agent, path, watch digest):
// a changed session has another digest and starts the list over.
struct SliceKey {
    std::size_t message = 0;
    std::size_t block = 0;
    std::size_t start = 0;
    std::size_t end = 0;

    bool operator==(const SliceKey&) const = default;
};

struct SliceKeyHash {
    std::size_t operator()(const SliceKey& k) const noexcept {
        std::size_t h = k.message;
        // Multiplies before mixing in the next number, so the order of the fields matters. A
        // collision costs only time, because the map also compares whole keys.
        for (std::size_t v : {k.block, k.start, k.end}) h = h * 1000003u ^ v;
        return h;
    }
};

// The size is that of the block's whole text, not of the slice: message_reference_id needs it to
// tell a full block from a part, and keeping it avoids building the text again.
struct Slice {
    std::size_t text_size = 0;
    std::string sha256;
};

struct SliceCache {
    std::mutex mutex;
    std::string agent;
    std::string path;
    util::Sha256Digest digest{};
    std::unordered_map<SliceKey, Slice, SliceKeyHash> slices;

    // Call with the mutex held. The three fields describe the state that every kept slice belongs
    // to.
    bool holds(std::string_view a, std::string_view p, const util::Sha256Digest& d) const {
        return agent == a && path == p && digest == d;
    }
};

// The watch digest of the session last read, with the stamps of every file the read depends
// on: the same files read again give the same messages.
struct DigestCache {
    std::mutex mutex;
    std::string agent;
    std::string path;
    // A stamp of 0 is treated as unusable by session_digest and is never stored here.
    std::uint64_t source_stamp = 0;
    FileStamps files;
    std::optional<util::Sha256Digest> digest;
};

DigestCache& digest_cache() {
    static DigestCache instance;
    return instance;
}

// `source_stamp` is the source's stamp of the session taken before `messages` were read.
std::expected<util::Sha256Digest, std::string> session_digest(
    const agents::SessionSource& source, std::string_view agent, std::string_view path,
    std::uint64_t source_stamp, std::span<const types::Msg> messages) {
    // The files named by the messages, the source's watch targets and the session path itself.
    // Sorting and removing repeats lets two lists of stamps be compared directly.
    std::vector<std::string> names = source_paths(path, messages);
    for (const auto& target : source.watch_targets(path)) names.push_back(target.native());
    names.emplace_back(path);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // Taken after the messages were read, so the source stamp must still equal the one from before
    // the read. Otherwise stamps of newer files could be kept beside the digest of older messages.
    FileStamps files = file_stamps(names);
    // Files changed since the stamps kept all carry a newer change time than those stamps.
    const bool stable =
        source_stamp != 0 && source.source_mtime(path) == source_stamp && settled(files);
    DigestCache& cache = digest_cache();
    if (stable) {
        std::lock_guard lock(cache.mutex);
        if (cache.digest && cache.agent == agent && cache.path == path &&
            cache.source_stamp == source_stamp && cache.files == files)
            return *cache.digest;
    }
    // Computed without the lock. Two threads may both do the work for the same session, and the
    // later one to finish stores its result.
    auto digest = watch::messages_digest(messages);
    // A failed digest is passed on but not kept, so the next call tries again.
    if (digest && stable) {
        std::lock_guard lock(cache.mutex);
        cache.agent = std::string(agent);
        cache.path = std::string(path);
        cache.source_stamp = source_stamp;
        cache.files = std::move(files);
        cache.digest = *digest;
    }
    return digest;
}

SliceCache& slice_cache() {
    static SliceCache instance;
    return instance;
}

// The kept slices of the plan's spans, in span order (nothing where none is kept).
std::vector<std::optional<Slice>> known_slices(
    std::string_view agent, std::string_view path, const util::Sha256Digest& digest,
    const std::vector<std::vector<review_plan::Span>>& segments) {
    // Gets one entry for each span, empty ones included, because build_manifest steps through this
    // list by count alone.
    std::vector<std::optional<Slice>> out;
    SliceCache& cache = slice_cache();
    std::lock_guard lock(cache.mutex);
    const bool same = cache.holds(agent, path, digest);
    for (const auto& segment : segments) {
        for (const review_plan::Span& span : segment) {
            std::optional<Slice> found;
            if (same) {
                const auto it = cache.slices.find(
                    SliceKey{span.message_index, span.block_index, span.start, span.end});
                // Copied, so that the result stays usable after the lock is released and the cache
                // moves to another session.
                if (it != cache.slices.end()) found = it->second;
            }
            out.push_back(std::move(found));
        }
    }
    return out;
}

// With nothing new to add, the cache is left alone, even if it now belongs to another session.
// Otherwise a different state clears all slices first.
void keep_slices(std::string_view agent, std::string_view path, const util::Sha256Digest& digest,
                 std::vector<std::pair<SliceKey, Slice>> fresh) {
    if (fresh.empty()) return;
    SliceCache& cache = slice_cache();
    std::lock_guard lock(cache.mutex);
    if (!cache.holds(agent, path, digest)) {
        cache.agent = std::string(agent);
        cache.path = std::string(path);
        cache.digest = digest;
        cache.slices.clear();
    }
    for (auto& [key, slice] : fresh) cache.slices.insert_or_assign(key, std::move(slice));
}

}  // namespace

void write_json(Writer& w, const Reference& v) {
    using namespace types::fields;
    w.begin_object();
    member(w, "id", v.id);
    member(w, "msgId", v.msg_id);
    or_omit(w, "blockId", v.block_id);
    member(w, "messageIndex", v.message_index);
    member(w, "blockIndex", v.block_index);
    member(w, "label", v.label);
    member(w, "start", v.start);
    member(w, "end", v.end);
    member(w, "tokens", v.tokens);
    member(w, "sha256", v.sha256);
    or_omit(w, "traceLine", v.trace_line);
    or_omit(w, "traceKey", v.trace_key);
    or_omit(w, "callId", v.call_id);
    or_omit(w, "tracePath", v.trace_path);
    w.end_object();
}

void write_json(Writer& w, const HistoryScope& v) {
    using namespace types::fields;
    w.begin_object();
    member(w, "title", v.title);
    member(w, "firstRound", v.first_round);
    member(w, "lastRound", v.last_round);
    w.end_object();
}

void write_json(Writer& w, const ExecutionLocation& v) {
    using namespace types::fields;
    w.begin_object();
    member(w, "messageIndex", v.message_index);
    member(w, "blockIndex", v.block_index);
    member(w, "msgId", v.msg_id);
    member(w, "blockId", v.block_id);
    w.end_object();
}

void write_json(Writer& w, const ExecutionRetry& v) {
    using namespace types::fields;
    w.begin_object();
    member(w, "feedback", v.feedback);
    member(w, "action", v.action);
    w.end_object();
}

void write_json(Writer& w, const ExecutionSnapshot& v) {
    using namespace types::fields;
    w.begin_object();
    // The braces widen the number to 32 bits and would not compile if the conversion could lose
    // part of it.
    member(w, "version", std::uint32_t{v.version});
    member(w, "calls", v.calls);
    member(w, "knownResults", v.known_results);
    member(w, "failureCount", v.failure_count);
    member(w, "comparableRetries", v.comparable_retries);
    member(w, "knownRetries", v.known_retries);
    member(w, "retryCount", v.retry_count);
    // The keys duration and requirementsDigest are always present, with null for an unknown value,
    // so a reader can tell unknown from zero.
    w.key("duration");
    if (v.duration) {
        w.floating(*v.duration);
    } else {
        w.null();
    }
    w.key("requirementsDigest");
    if (v.requirements_digest) {
        w.string(*v.requirements_digest);
    } else {
        w.null();
    }
    list(w, "failures", v.failures);
    list(w, "retries", v.retries);
    list(w, "toolEvidence", v.tool_evidence);
    w.end_object();
}

void write_json(Writer& w, const BackgroundItem& v) {
    using namespace types::fields;
    w.begin_object();
    member(w, "kind", v.kind);
    member(w, "label", v.label);
    member(w, "text", v.text);
    member(w, "delta", v.delta);
    w.end_object();
}

void write_json(Writer& w, const Manifest& v) {
    using namespace types::fields;
    w.begin_object();
    member(w, "schemaVersion", std::uint32_t{v.schema_version});
    member(w, "agent", v.agent);
    member(w, "sessionPath", v.session_path);
    or_omit(w, "historyScope", v.history_scope);
    member(w, "materialLimit", v.material_limit);
    member(w, "inputTokens", v.input_tokens);
    member(w, "omittedBlocks", v.omitted_blocks);
    w.key("segments");
    w.begin_array();
    // Segments are written as an array of arrays, whose order is that in which the texts are to be
    // read.
    for (const auto& segment : v.segments) {
        w.begin_array();
        for (const auto& r : segment) write_json(w, r);
        w.end_array();
    }
    w.end_array();
    // Left out when empty, as it is when the manifest was built without statistics.
    if (!v.segment_details.empty()) list(w, "segmentDetails", v.segment_details);
    or_omit(w, "executionSnapshot", v.execution_snapshot);
    w.end_object();
}

// Joins the parts with a middle dot, for example "selected · user · text". A message with a meta
// kind is shown as system whatever its role.
std::string message_label(const types::Msg& message, const types::Block& block, bool selected) {
    std::string label = selected ? "selected" : "context";
    label += " · ";
    label += message.meta_kind ? std::string_view("system") : std::string_view(message.role);
    label += " · ";
    label += block.kind;
    if (block.is_error) label += " · error";
    if (block.tool_id) {
        // The first 8 bytes of the digest give 16 hex digits. A tool call and its result share a
        // tool id and so get the same mark, without the id itself appearing.
        const auto digest = util::sha256(*block.tool_id);
        label += " · 配对 T";
        label += util::hex_lower(std::span<const std::uint8_t>(digest.data(), 8));
    }
    return label;
}

// Numbers count from one: all of block 2 in message 0 is "M1.B3", and bytes 10 to 20 of a longer
// text there are "M1.B3@10-20". Different parts of one block therefore get different ids.
std::string message_reference_id(std::size_t message_index, std::size_t block_index,
                                 std::size_t start, std::size_t end, std::size_t text_length) {
    std::string id = fmt::format("M{}.B{}", message_index + 1, block_index + 1);
    if (start != 0 || end != text_length) id += fmt::format("@{}-{}", start, end);
    return id;
}

// A refused path, a missing source and a failed read are all reported as stale; only an unknown
// agent has its own message.
std::expected<std::vector<types::Msg>, std::string> read_material_source(std::string_view agent,
                                                                         std::string_view path) {
    if (!history::validate_history_path(agent, path)) return std::unexpected("REVIEW_STALE");
    if (agent != "codex" && agent != "claude")
        return std::unexpected(fmt::format("Unknown agent: {}", agent));
    auto source = agents::source(agent);
    if (!source) return std::unexpected("REVIEW_STALE");
    auto messages = (*source)->read_session_at(path, std::nullopt);
    if (!messages) return std::unexpected("REVIEW_STALE");
    return std::move(*messages);
}

// Lists each file once, in the order the messages first name it. A message without a locator adds
// nothing.
std::vector<std::string> source_paths(std::string_view path, std::span<const types::Msg> messages) {
    std::vector<std::string> out;
    std::set<std::string_view> seen;
    for (const types::Msg& message : messages) {
        if (!message.source_locator) continue;
        // Stays null for any other kind of locator, which then names no file here.
        const std::string* file = nullptr;
        if (const auto* plain = std::get_if<types::JsonlLocator>(&*message.source_locator)) {
            file = &plain->path;
        } else if (const auto* zst =
                       std::get_if<types::ZstdJsonlLocator>(&*message.source_locator)) {
            file = &zst->path;
        }
        // The set holds views into the messages, not into the output, whose strings move when the
        // vector grows.
        if (file != nullptr && seen.insert(*file).second) out.push_back(*file);
    }
    // Falls back to the session's own path, so callers always get at least one file.
    if (out.empty()) out.emplace_back(path);
    return out;
}

// Loads anew on each call and gives the caller its own copy, unlike shared_history.
Contexts load_history(std::string_view agent, std::string_view path,
                      std::span<const types::Msg> messages) {
    return load_contexts(agent, source_paths(path, messages));
}

// The returned contexts are const and shared, so several callers can read them at once and they
// outlive their replacement in the cache. The session path is not part of the key, since the
// stamped files stand for it.
std::shared_ptr<const Contexts> shared_history(std::string_view agent, std::string_view path,
                                               std::span<const types::Msg> messages) {
    const std::vector<std::string> files = source_paths(path, messages);
    const auto load = [&] { return std::make_shared<const Contexts>(load_contexts(agent, files)); };
    if (recordings_present(agent)) return load();
    FileStamps before = file_stamps(files);
    // With a file missing there is no full set of stamps to rely on, so the contexts are loaded
    // without being kept.
    if (!std::all_of(before.begin(), before.end(), [](const auto& f) { return f.second.present; }))
        return load();
    HistoryCache& cache = history_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.contexts && cache.agent == agent && cache.files == before) return cache.contexts;
    }
    // Loading runs without the lock, so a long trace does not hold up callers that ask for another
    // session.
    auto contexts = load();
    // A file written while it was read, or just before, is read again next time.
    if (file_stamps(files) == before && settled(before)) {
        std::lock_guard lock(cache.mutex);
        cache.agent = std::string(agent);
        cache.files = std::move(before);
        cache.contexts = contexts;
    }
    return contexts;
}

// Returns a view into the given text, which must outlive it. Range, character boundaries and
// digest must all hold; any mismatch means the text is no longer the one captured.
std::expected<std::string_view, std::string> verified_slice(const Reference& reference,
                                                            std::string_view text) {
    // The order of start and end is tested first, as the length computed below would otherwise
    // wrap around.
    if (reference.start > reference.end || reference.end > text.size() ||
        !on_boundary(text, reference.start) || !on_boundary(text, reference.end))
        return std::unexpected("REVIEW_STALE");
    const std::string_view slice = text.substr(reference.start, reference.end - reference.start);
    if (sha256_hex(slice) != reference.sha256) return std::unexpected("REVIEW_STALE");
    return slice;
}

// Runs the full build and drops the messages and contexts that came with it.
std::expected<Manifest, std::string> manifest(
    std::string_view agent, std::string_view path, const util::Sha256Digest& watch_digest,
    std::span<const std::uint64_t> selected, std::span<const std::uint64_t> context,
    std::span<const std::uint64_t> turn_starts, std::optional<HistoryScope> history_scope,
    bool include_statistics, std::optional<ExecutionSnapshot> snapshot) {
    auto built = build_manifest(agent, path, watch_digest, selected, context, turn_starts,
                                std::move(history_scope), include_statistics, std::move(snapshot));
    if (!built) return std::unexpected(std::move(built.error()));
    return std::move(built->manifest);
}

// Returns the manifest together with the messages and contexts it was made from, so a caller can
// go on without reading them again. An error at any step discards everything built so far.
std::expected<BuiltManifest, std::string> build_manifest(
    std::string_view agent, std::string_view path, const util::Sha256Digest& watch_digest,
    std::span<const std::uint64_t> selected, std::span<const std::uint64_t> context,
    std::span<const std::uint64_t> turn_starts, std::optional<HistoryScope> history_scope,
    bool include_statistics, std::optional<ExecutionSnapshot> snapshot) {
    if (auto approved = history::validate_history_path(agent, path); !approved)
        return std::unexpected(std::move(approved.error()));
    if (agent != "codex" && agent != "claude")
        return std::unexpected(fmt::format("Unknown agent: {}", agent));
    auto source = agents::source(agent);
    if (!source) return std::unexpected(std::move(source.error()));
    // Taken before the read: session_digest compares it with a later stamp to see whether the
    // session changed in between.
    const std::uint64_t source_stamp = (*source)->source_mtime(path);
    auto read = (*source)->read_session_at(path, std::nullopt);
    if (!read) return std::unexpected(std::move(read.error()));
    BuiltManifest result;
    result.messages = std::move(*read);
    const std::vector<types::Msg>& messages = result.messages;
    auto digest = session_digest(**source, agent, path, source_stamp, messages);
    if (!digest) return std::unexpected(std::move(digest.error()));
    // The selection's indices belong to the state the caller saw, so any other state is refused
    // before they are used.
    if (*digest != watch_digest) return std::unexpected("REVIEW_STALE");

    // Passing the messages spares the plan a second read, and their digest has just been matched.
    auto plan = review_plan::plan(agent, path, watch_digest, selected, context, turn_starts,
                                  std::span<const types::Msg>(messages));
    if (!plan) return std::unexpected(std::move(plan.error()));
    result.contexts = shared_history(agent, path, messages);
    const Contexts& contexts = *result.contexts;
    // Comes before the statistics, the byte count and the slice lookup, which all walk the
    // segments and must see the same ones as the main loop.
    join_fitting_segments(*plan, contexts, messages);
    const std::set<std::uint64_t> chosen(selected.begin(), selected.end());
    if (snapshot && !snapshot_valid(*snapshot, chosen, messages))
        return std::unexpected("REVIEW_INVALID_PLAN");

    Manifest& out = result.manifest;
    if (include_statistics)
        out.segment_details =
            review_stats::for_selection(agent, path, messages, plan->segments, chosen);

    // Bytes of all spans in all segments are counted first, so material that is too large is
    // refused before any hashing. Background and prior context are added to the same total later.
    std::uint64_t material = 0;
    for (const auto& segment : plan->segments)
        for (const auto& span : segment) material += span.end - span.start;
    if (material > kMaterialBytes) return std::unexpected("REVIEW_TOO_LARGE");

    out.input_tokens = plan->input_tokens;
    out.omitted_blocks = plan->omitted_blocks;
    const std::vector<std::optional<Slice>> known =
        known_slices(agent, path, watch_digest, plan->segments);
    std::vector<std::pair<SliceKey, Slice>> fresh;
    // Runs across all segments and advances once per span, in the nesting order known_slices used.
    // A span skipped in the loop would pair every later one with the wrong slice.
    std::size_t next_known = 0;
    std::vector<Reference> earlier;
    for (std::size_t k0 = 0; k0 < plan->segments.size(); ++k0) {
        // Segments are numbered from one for the background and prior context.
        const std::uint64_t k = k0 + 1;
        const auto& spans = plan->segments[k0];
        std::vector<Reference> current;
        std::uint64_t span_tokens = 0;
        for (const review_plan::Span& span : spans) {
            if (span.message_index >= messages.size())
                return std::unexpected("REVIEW_INVALID_PLAN");
            const types::Msg& message = messages[span.message_index];
            if (span.block_index >= message.blocks.size())
                return std::unexpected("REVIEW_INVALID_PLAN");
            const types::Block& block = message.blocks[span.block_index];
            // A kept slice was checked and hashed on this very session state.
            Slice slice;
            if (const auto& kept = known[next_known++]) {
                slice = *kept;
            } else {
                // Must stay in scope as long as the view below, since the text may be built here
                // rather than borrowed.
                const review_plan::Text owned = review_plan::text(block);
                const std::string_view x = owned.view();
                if (span.start > span.end || span.end > x.size() || !on_boundary(x, span.start) ||
                    !on_boundary(x, span.end))
                    return std::unexpected("REVIEW_INVALID_PLAN");
                slice.text_size = x.size();
                slice.sha256 = sha256_hex(x.substr(span.start, span.end - span.start));
                fresh.emplace_back(
                    SliceKey{span.message_index, span.block_index, span.start, span.end}, slice);
            }
            Reference r;
            r.id = message_reference_id(span.message_index, span.block_index, span.start, span.end,
                                        slice.text_size);
            r.msg_id = message.msg_id;
            // The id is given only where there is a choice of blocks. For a single block,
            // reference_block finds it without one.
            if (message.blocks.size() >= 2) r.block_id = block.block_id;
            r.message_index = span.message_index;
            r.block_index = span.block_index;
            r.label = message_label(message, block, chosen.contains(span.message_index));
            r.start = span.start;
            r.end = span.end;
            r.tokens = span.tokens;
            r.sha256 = std::move(slice.sha256);
            span_tokens += span.tokens;
            current.push_back(std::move(r));
        }
        auto [background, cut] = segment_background(contexts, messages, spans, k);
        std::uint64_t background_tokens = 0;
        for (const Reference& r : background) {
            material += r.end;
            background_tokens += r.tokens;
        }
        if (material > kMaterialBytes) return std::unexpected("REVIEW_TOO_LARGE");
        const std::uint64_t limit = plan->material_limit;
        const std::uint64_t used = background_tokens + span_tokens;
        // What is left of the limit, at most 2048 tokens. With a limit of 30000, 29000 used leaves
        // 1000 and 20000 used leaves 2048; use at or above the limit gives 0 instead of wrapping
        // around.
        const std::uint64_t budget = std::min<std::uint64_t>(limit > used ? limit - used : 0, 2048);
        // At this point earlier holds only the segments before this one, because the current
        // references are appended at the end of the pass.
        std::vector<Reference> prior = prior_context(earlier, current, messages, k, budget);
        out.omitted_blocks += cut;
        out.input_tokens += background_tokens;

        std::vector<Reference> list;
        list.reserve(prior.size() + background.size() + current.size());
        for (Reference& r : prior) {
            const std::uint64_t bytes = r.end - r.start;
            // Prior context that does not fit is dropped and counted as omitted rather than
            // failing the build. The loop goes on, as a shorter one may still fit.
            if (material + bytes > kMaterialBytes) {
                ++out.omitted_blocks;
                continue;
            }
            material += bytes;
            out.input_tokens += r.tokens;
            list.push_back(std::move(r));
        }
        std::size_t next_background = 0;
        // Puts each background reference ahead of the first span from its message or a later one.
        // Spans of messages 4, 4, 7 with background at 4 and 6 come out as background 4, span 4,
        // span 4, background 6, span 7.
        for (const Reference& r : current) {
            while (next_background < background.size() &&
                   background[next_background].message_index <= r.message_index)
                list.push_back(std::move(background[next_background++]));
            // Copied, not moved, because the same references go into earlier below.
            list.push_back(r);
        }
        // Anchors are always among the segment's messages; this only guards the invariant.
        while (next_background < background.size())
            list.push_back(std::move(background[next_background++]));
        earlier.insert(earlier.end(), std::make_move_iterator(current.begin()),
                       std::make_move_iterator(current.end()));
        out.segments.push_back(std::move(list));
    }
    // Reached only when every segment succeeded, so a failed build adds nothing to the cache.
    keep_slices(agent, path, watch_digest, std::move(fresh));
    // Must be decided before the snapshot is moved into the manifest below.
    out.schema_version = snapshot ? 3 : 2;
    out.agent = std::string(agent);
    out.session_path = std::string(path);
    out.history_scope = std::move(history_scope);
    out.material_limit = plan->material_limit;
    out.execution_snapshot = std::move(snapshot);
    return result;
}

// Gives the manifest as JSON text, with statistics always included.
std::expected<std::string, std::string> prepare(std::string_view agent, std::string_view path,
                                                const util::Sha256Digest& watch_digest,
                                                std::span<const std::uint64_t> selected,
                                                std::span<const std::uint64_t> context,
                                                std::span<const std::uint64_t> turn_starts,
                                                std::optional<HistoryScope> history_scope,
                                                std::optional<ExecutionSnapshot> snapshot) {
    auto built = manifest(agent, path, watch_digest, selected, context, turn_starts,
                          std::move(history_scope), true, std::move(snapshot));
    if (!built) return std::unexpected(std::move(built.error()));
    std::string out;
    {
        // The inner scope ends the writer's life before the string it writes to is returned.
        Writer w(out);
        write_json(w, *built);
        if (auto flushed = w.flush(); !flushed) return std::unexpected(flushed.error());
    }
    return out;
}

// The block a reference names, or the message's first block when it names none.
const types::Block* reference_block(const Reference& r, const types::Msg& message) {
    // A named block is searched by id, not by the stored block index, and an id that is gone gives
    // null.
    if (r.block_id) {
        for (const auto& block : message.blocks)
            if (block.block_id == *r.block_id) return &block;
        return nullptr;
    }
    // A message without blocks also gives null, which the code resolving pending texts reports as
    // stale.
    return message.blocks.empty() ? nullptr : &message.blocks.front();
}

}  // namespace review_references
