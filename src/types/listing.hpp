#pragma once

// Listing, search and usage records handed to the UI.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace util::json {
class Writer;
}  // namespace util::json

namespace types {

struct SessionMeta {
    std::string id;
    std::string file_name;
    std::string path;
    std::string title;
    std::optional<std::string> cwd;
    std::optional<std::string> created;
    std::uint64_t modified = 0;
    std::uint64_t size = 0;
    std::uint64_t message_count = 0;
    std::optional<std::uint64_t> pi_branch_count;
    std::optional<std::uint64_t> pi_entry_count;
    std::optional<std::uint64_t> codex_app_list_rank;
    std::uint64_t codex_app_list_scanned = 0;
    std::uint64_t codex_app_first_page_size = 50;
    std::uint64_t codex_app_first_page_position = 0;
    bool codex_internal = false;
    bool codex_archived = false;
    // The thread a Codex fork was forked from.
    std::optional<std::string> codex_forked_from;

    bool operator==(const SessionMeta&) const = default;
};

struct ProjectInfo {
    std::string dir_name;
    std::string display_path;
    std::uint64_t session_count = 0;
    std::uint64_t last_modified = 0;
    bool exists = false;
    bool bookmarked = false;
    std::optional<std::string> parent_dir_name;
    std::optional<std::string> worktree_name;

    bool operator==(const ProjectInfo&) const = default;
};

struct SessionPage {
    std::uint64_t total = 0;
    std::vector<SessionMeta> sessions;

    bool operator==(const SessionPage&) const = default;
};

struct SearchHit {
    std::string project_key;
    std::string project_display;
    SessionMeta session;
    std::string matched_field;  // "id", "title" or "text"
    std::string snippet;
    std::optional<std::uint64_t> match_msg_index;
    std::optional<std::string> match_msg_uuid;
    std::optional<std::string> pi_leaf_id;

    bool operator==(const SearchHit&) const = default;
};

struct UsageSummary {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_input_tokens = 0;
    std::uint64_t cache_creation_1h_input_tokens = 0;
    std::uint64_t cache_read_input_tokens = 0;
    std::uint64_t reasoning_output_tokens = 0;
    std::uint64_t total = 0;

    bool operator==(const UsageSummary&) const = default;
};

// Adds the six token counts of `from` to `into` (not the total, which each sum keeps by its
// own rule), each held at its largest value rather than wrapped: a hostile count in a history
// file must not turn a sum into a small one.
void add_counts(UsageSummary& into, const UsageSummary& from);

// Their JSON (listing.cpp).
void write_json(util::json::Writer& w, const SessionMeta& v);
void write_json(util::json::Writer& w, const ProjectInfo& v);
void write_json(util::json::Writer& w, const SessionPage& v);
void write_json(util::json::Writer& w, const SearchHit& v);
void write_json(util::json::Writer& w, const UsageSummary& v);

}  // namespace types
