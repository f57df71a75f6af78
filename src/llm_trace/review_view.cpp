/*
 * Turns a review-mode trace into background entries and picks those that apply to a span of
 * messages. load reads the trace and hands it to from_trace, which fills the entries, the
 * line-sorted updates and the per-call lists; the last two name entries by index into one shared
 * vector. segment only reads these: it replays the changes up to the span's start, then places
 * later changes and call entries on messages. The SegmentEntry pointers it returns point into the
 * contexts' entry vectors, so those contexts must outlive them and gain no entries meanwhile.
 */
#include "llm_trace/review_view.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "engine/line_budget.hpp"
#include "engine/session_budget.hpp"
#include "llm_trace/read.hpp"
#include "util/hex.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace llm_trace::review {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSep = " · ";
constexpr std::string_view kRemovedText = "历史记录移除此字段";

std::string digest(std::string_view text) {
    const util::Sha256Digest d = util::sha256(text);
    return util::hex_lower(d);
}

// An unrecognised label falls back to base, so no instruction is dropped because of its label.
std::optional<Category> instruction_category(std::string_view label) {
    if (label == "developer" || label == "developerInstructions") return Category::developer;
    if (label == "projectInstructions") return Category::project;
    return Category::base;
}

// Answers nothing for a kind that is not background; from_trace then skips the record.
std::optional<Category> history_category(std::string_view kind, std::string_view label) {
    if (kind == "instruction") return instruction_category(label);
    if (kind == "tools") return Category::tools;
    if (kind == "skillCatalog" || kind == "skill") return Category::skills;
    if (kind == "environment") return Category::environment;
    return std::nullopt;
}

// Request evidence is classed as history records are. Of turn evidence only the skill kinds pass,
// and any other scope gives nothing.
std::optional<Category> call_category(const Evidence& e) {
    if (e.scope == "request") return history_category(e.kind, e.label);
    if (e.scope == "turn" && (e.kind == "skillCatalog" || e.kind == "skill"))
        return Category::skills;
    return std::nullopt;
}

// Compares component by component without touching the disk, so "a//b" equals "a/b" but a symlink
// does not equal its target.
bool same_path(const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::expected<Context, std::string> Context::load(std::string_view agent, std::string_view path) {
    // The line budget first, then the session budget, as the traces command takes them.
    const engine::LineBudget::Hold hold =
        engine::LineBudget::reserve(engine::LineBudget::for_text(expected_text(agent, path)));
    // The trace is held to one part of the process's budget until its entries are made, as
    // the traces command holds it until its answer is written (engine/session_budget.hpp).
    const engine::SessionBudget::Scope budget(expected_text(agent, path));
    auto trace = read_mode(agent, path, true);
    if (!trace) return std::unexpected(trace.error());
    // The return value is built before the two holds above are released, so copying the texts into
    // entries still falls under them.
    return from_trace(fs::path(std::string(path)), *trace);
}

std::optional<std::string> Context::message_path(const Msg& message) {
    if (!message.source_locator) return std::nullopt;
    if (auto* plain = std::get_if<JsonlLocator>(&*message.source_locator)) return plain->path;
    if (auto* zstd = std::get_if<ZstdJsonlLocator>(&*message.source_locator)) return zstd->path;
    return std::nullopt;
}

const Entry* Context::find(std::string_view key) const {
    const auto found = key_index_.find(std::string(key));
    return found == key_index_.end() ? nullptr : &entries_[found->second];
}

// Answers an index because push_back may move the entries. For a known key the first entry stays
// and the new one is discarded.
std::size_t Context::add(Entry entry) {
    if (auto found = key_index_.find(entry.key); found != key_index_.end()) return found->second;
    // The key must be copied into the index before the entry is moved from, and the size before
    // the push is the new entry's index.
    key_index_.emplace(entry.key, entries_.size());
    entries_.push_back(std::move(entry));
    return entries_.size() - 1;
}

Context Context::from_trace(const fs::path& given, const Trace& trace) {
    Context ctx;
    std::error_code ec;
    // With an error code, a path that cannot be resolved does not throw; the given path is used as
    // it stands. segment compares message paths with this one, so a symlinked spelling matters
    // here.
    ctx.path_ = fs::canonical(given, ec);
    if (ec) ctx.path_ = given;
    std::optional<std::string> entry_path;
    if (ctx.path_.is_absolute()) entry_path = util::utf8_lossy(ctx.path_.native());

    for (const HistoryEvent& event : trace.events) {
        const auto* background = std::get_if<BackgroundEvent>(&event);
        if (!background) continue;
        for (const BackgroundChange& change : background->changes) {
            const auto category = history_category(change.kind, change.label);
            if (!category) continue;
            // A full value wins over a delta. A change with neither is a removal and takes the
            // fixed text, so it still has an entry to show.
            const std::string text = change.value   ? *change.value
                                     : change.delta ? *change.delta
                                                    : std::string(kRemovedText);
            Entry entry;
            entry.line = change.line;
            // Changes of one line with equal kind, label and text share one entry, yet each still
            // gets its own Update below.
            entry.key = "history:" + std::to_string(change.line) + ":" + change.kind + ":" +
                        change.label + ":" + digest(text);
            entry.label = "context" + std::string(kSep) + change.kind + std::string(kSep) +
                          change.label + std::string(kSep) +
                          (change.delta ? "背景增量原文" : "背景记录");
            entry.text = text;
            entry.path = entry_path;
            entry.category = *category;
            const std::size_t index = ctx.add(std::move(entry));
            ctx.updates_.push_back(Update{change.kind, change.label, change.line, index,
                                          change.delta.has_value(),
                                          !change.value && !change.delta});
        }
    }
    // Replaying needs line order, since a later change overrides an earlier one. The stable sort
    // keeps the trace's order among changes of the same line.
    std::stable_sort(ctx.updates_.begin(), ctx.updates_.end(),
                     [](const Update& a, const Update& b) { return a.line < b.line; });

    for (const Call& call : trace.calls) {
        // Without an anchor id the call could not be tied to a message, so its evidence makes no
        // entries.
        if (call.anchor_ids.empty()) continue;
        CallContext cc{call.anchor_ids, {}};
        for (std::uint64_t index : call.evidence) {
            if (index >= trace.evidence.size()) continue;
            const Evidence& e = trace.evidence[index];
            const auto category = call_category(e);
            if (!category) continue;
            Entry entry;
            // The call id is part of the key, so the same text sent by two calls gives two
            // entries. The label is not, so within one call items differing only in label collapse
            // to the first.
            entry.key = "call:" + call.id + ":" + std::to_string(e.line) + ":" + e.scope + ":" +
                        e.kind + ":" + digest(e.text);
            entry.label = "context" + std::string(kSep) +
                          (e.scope == "request" ? "已关联请求" : "轮次记录") + std::string(kSep) +
                          e.kind + std::string(kSep) + e.label + std::string(kSep) + call.id;
            entry.text = e.text;
            entry.call_id = call.id;
            entry.path = entry_path;
            entry.category = *category;
            const std::size_t at = ctx.add(std::move(entry));
            // add may answer an index this call already lists, so the check keeps each entry once
            // per call.
            if (std::find(cc.entries.begin(), cc.entries.end(), at) == cc.entries.end())
                cc.entries.push_back(at);
        }
        if (!cc.entries.empty()) ctx.call_contexts_.push_back(std::move(cc));
    }
    return ctx;
}

// Results come in three groups: the background in force at the start, the changes inside the span,
// then the entries of calls. They are not in message order across the groups; a caller that needs
// that must sort them.
std::vector<SegmentEntry> Context::segment(
    const std::vector<std::pair<std::size_t, const Msg*>>& messages,
    const std::vector<const Context*>& earlier) const {
    std::vector<SegmentEntry> out;

    struct Located {
        std::uint64_t line;
        std::size_t index;
        const Msg* msg;
    };
    std::vector<Located> located;
    for (const auto& [index, msg] : messages) {
        const auto file = message_path(*msg);
        // Line numbers mean something only within one file, so messages from other files, or
        // without a line locator, are left out.
        if (!file || !same_path(fs::path(*file), path_)) continue;
        std::uint64_t line = 0;
        if (auto* plain = std::get_if<JsonlLocator>(&*msg->source_locator))
            line = plain->line;
        else if (auto* zstd = std::get_if<ZstdJsonlLocator>(&*msg->source_locator))
            line = zstd->line;
        located.push_back(Located{line, index, msg});
    }
    std::stable_sort(located.begin(), located.end(), [](const Located& a, const Located& b) {
        return std::tie(a.line, a.index) < std::tie(b.line, b.index);
    });

    if (!located.empty()) {
        const Located& start = located.front();
        std::uint64_t start_line = start.line;
        const Msg& first = *start.msg;
        const bool real_prompt = first.role == "user" && !first.meta_kind &&
                                 std::any_of(first.blocks.begin(), first.blocks.end(),
                                             [](const Block& b) { return b.kind == "text"; });
        if (real_prompt)
            for (const Located& l : located)
                if (l.msg->role == "assistant") {
                    start_line = l.line;
                    break;
                }

        struct Held {
            std::size_t context;
            const Update* update;
            const Entry* entry;
        };
        // What is in force for each kind and label: at most one full value, followed by the deltas
        // recorded since.
        std::map<std::pair<std::string, std::string>, std::vector<Held>> state;
        // A removal clears the list, a delta extends it and a full value replaces it: value A,
        // delta B leaves A and B, and a following value C leaves only C.
        const auto replay = [&](std::size_t number, const Context& ctx, const Update& u) {
            const auto key = std::make_pair(u.kind, u.label);
            const Held held{number, &u, &ctx.entries_[u.entry]};
            if (u.removed)
                state.erase(key);
            else if (u.delta)
                state[key].push_back(held);
            else
                state[key] = {held};
        };
        // Earlier contexts are replayed whole, in the order given, so what they left in force
        // carries over until this file changes it.
        for (std::size_t n = 0; n < earlier.size(); ++n)
            for (const Update& u : earlier[n]->updates_) replay(n, *earlier[n], u);
        for (const Update& u : updates_)
            if (u.line < start_line) replay(earlier.size(), *this, u);

        std::vector<Held> opening;
        for (const auto& [key, list] : state)
            opening.insert(opening.end(), list.begin(), list.end());
        // The map orders by kind and label, so recording order is restored here. The context
        // number comes first because lines of different files cannot be compared.
        std::stable_sort(opening.begin(), opening.end(), [](const Held& a, const Held& b) {
            return std::make_pair(a.context, a.update->line) <
                   std::make_pair(b.context, b.update->line);
        });
        for (const Held& h : opening) out.push_back(SegmentEntry{h.entry, start.index, true});

        const std::uint64_t last_line = located.back().line;
        // Changes before start_line went through the replay above, and those after the last
        // message lie outside this span. A removal inside the span is reported too, with its fixed
        // text.
        for (const Update& u : updates_) {
            if (u.line < start_line || u.line > last_line) continue;
            const auto at = std::lower_bound(
                located.begin(), located.end(), u.line,
                [](const Located& l, std::uint64_t line) { return l.line < line; });
            if (at != located.end())
                out.push_back(SegmentEntry{&entries_[u.entry], at->index, false});
        }
    }

    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::map<std::string, std::size_t> identities;
    // An id found at two different message indexes is marked kNone and stays so, because it no
    // longer names one message. The same index noted twice, as when msg_id equals uuid, does no
    // harm.
    const auto note = [&](const std::string& id, std::size_t index) {
        auto [it, fresh] = identities.emplace(id, index);
        if (!fresh && it->second != index) it->second = kNone;
    };
    for (const auto& [index, msg] : messages) {
        const auto file = message_path(*msg);
        if (!file || !same_path(fs::path(*file), path_)) continue;
        note(msg->msg_id, index);
        if (msg->uuid) note(*msg->uuid, index);
    }
    for (const CallContext& cc : call_contexts_) {
        std::optional<std::size_t> anchor;
        // The earliest message among the call's unambiguous ids becomes the anchor; a call with
        // none in this span adds nothing.
        for (const std::string& id : cc.anchor_ids) {
            const auto found = identities.find(id);
            if (found == identities.end() || found->second == kNone) continue;
            if (!anchor || found->second < *anchor) anchor = found->second;
        }
        if (!anchor) continue;
        for (std::size_t e : cc.entries) out.push_back(SegmentEntry{&entries_[e], *anchor, false});
    }
    return out;
}

}  // namespace llm_trace::review
