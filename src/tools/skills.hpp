#pragma once

// The skill stores and what they hold. `collect` reads every store of the user and the
// optional workspace and classifies each entry as a real skill directory or a link chain
// (at most 16 link reads); `group` turns the entries into skills by name, measures every
// distinct body once (file walk, sizes, times, risk) on the data-parallel pool and fills
// in who reaches what; `scan` and `detail` are the two replies built from them.
//
// Everything here only reads, takes no lock and keeps nothing between calls. Skill
// folders hold arbitrary content: the walk is bounded (400 files, 8 levels, no links,
// no ".git") and every file is opened without following a link or blocking.
//
// Paths are kept twice: as the system's bytes (for reading) and as text with invalid
// UTF-8 replaced by U+FFFD (for the reply, comparisons and orders).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/frontmatter.hpp"
#include "tools/risk.hpp"
#include "tools/surface.hpp"
#include "util/json_writer.hpp"

namespace tools::skills {

using Path = std::filesystem::path;

struct StoreIdentity {
    Path path;
    std::vector<std::string> agents;
    ConfigScope scope = ConfigScope::user;
    ConfigOrigin origin = ConfigOrigin::own;
};

struct StoreCandidate {
    std::string path;
    std::vector<std::string> agents;
    ConfigScope scope = ConfigScope::user;
    ConfigOrigin origin = ConfigOrigin::own;
    bool exists = false;
    std::uint64_t total = 0;
    std::uint64_t links = 0;
    std::uint64_t real_dirs = 0;
    std::uint64_t broken = 0;
    bool can_be_main = false;
};
void write_json(util::json::Writer& w, const StoreCandidate& c);

enum class HealthState { real_dir, linked, broken, cyclic, not_a_directory };
std::string_view name_of(HealthState s);

struct RefHealth {
    HealthState state = HealthState::real_dir;
    std::string detail;  // broken and notADirectory only
};

struct LinkHop {
    std::string from;
    std::string to;
    bool exists = false;
    Path to_path;
};
void write_json(util::json::Writer& w, const LinkHop& h);

struct SkillRef {
    std::string path;
    std::string store;
    std::vector<std::string> agents;
    std::vector<std::string> reached_by;
    RefHealth health;
    std::vector<LinkHop> hops;
    std::optional<std::string> resolved;
    Path entry;                         // `path` as the system's bytes
    std::optional<Path> resolved_path;  // `resolved` as the system's bytes
};
void write_json(util::json::Writer& w, const SkillRef& r);

struct SkillFile {
    std::string path;  // relative, "/" between components, as text
    std::uint64_t bytes = 0;
    std::string native;          // relative, as the system's bytes: where the file is read
    std::uint64_t mtime_ms = 0;  // from the walk's own status query (never a link)
    // `path` is not the name on disk (bytes that are not UTF-8, a backslash), so it may
    // name another file; written as "lossyPath": true, and only then.
    bool lossy_path = false;
};
void write_json(util::json::Writer& w, const SkillFile& f);

struct SkillBody {
    std::string path;
    std::optional<std::string> store;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> modified;
    risk::RiskLevel risk = risk::RiskLevel::none;
    bool truncated = false;
    Path body_path;
};
void write_json(util::json::Writer& w, const SkillBody& b);

enum class SkillBadge { duplicate, two_hop, cyclic, broken };
std::string_view name_of(SkillBadge b);

struct SkillEntry {
    std::string name;
    std::vector<SkillRef> refs;
    std::vector<SkillBody> bodies;
    std::vector<SkillBadge> badges;
    risk::RiskLevel risk = risk::RiskLevel::none;
    bool truncated = false;
    std::optional<std::string> description;
};
void write_json(util::json::Writer& w, const SkillEntry& e);

struct SkillSummary {
    std::uint64_t total = 0;
    std::uint64_t broken = 0;
    std::uint64_t two_hop = 0;
    std::uint64_t duplicate = 0;
    std::uint64_t cyclic = 0;
};
void write_json(util::json::Writer& w, const SkillSummary& s);

struct SkillScan {
    std::string home;
    std::string default_main;
    std::vector<StoreCandidate> stores;
    std::string suggested_main;
    std::vector<SkillEntry> skills;
    SkillSummary summary;
};
void write_json(util::json::Writer& w, const SkillScan& s);

struct SkillDetail {
    std::string name;
    std::vector<SkillRef> refs;
    std::vector<SkillBody> bodies;
    std::optional<std::string> primary;
    std::optional<SkillFrontmatter> frontmatter;
    std::vector<SkillFile> files;
    std::vector<risk::RiskFinding> findings;
    risk::RiskLevel risk = risk::RiskLevel::none;
    bool truncated = false;
};
void write_json(util::json::Writer& w, const SkillDetail& d);

inline constexpr std::size_t walk_file_limit = 400;
inline constexpr int walk_depth_limit = 8;
inline constexpr std::size_t chain_limit = 16;

// ---- The store scan ----
std::vector<StoreIdentity> store_paths(const std::optional<Path>& workspace);
std::optional<std::pair<StoreCandidate, std::vector<SkillRef>>> scan_store(
    const StoreIdentity& store, const std::vector<Path>& roots);
std::optional<SkillRef> classify(const Path& entry, const StoreIdentity& store,
                                 const std::vector<Path>& roots);
std::pair<std::vector<StoreCandidate>, std::vector<SkillRef>> collect(
    const std::optional<Path>& workspace);

std::string identity(const Path& p);
Path identity_path(const Path& p);
std::string leaf_name(const Path& p);
Path default_main_store();
void walk(const Path& root, const Path& dir, int depth, std::vector<SkillFile>& files,
          bool& truncated);

// ---- Grouping and the scan report ----
std::vector<std::string> body_paths(const std::vector<SkillRef>& refs);
SkillBody build_body(const Path& body, const std::vector<std::string>& store_paths);
void fill_reached_by(std::vector<SkillRef>& refs);
std::string self_identity(const Path& p);
std::optional<std::string> primary_body(const std::vector<SkillRef>& refs,
                                        const std::vector<SkillBody>& bodies);
std::vector<SkillEntry> group(const std::vector<SkillRef>& refs,
                              const std::vector<std::string>& store_paths);
std::expected<void, std::string> validate_extra(const std::optional<Path>& workspace,
                                                const std::vector<std::string>& extra);
SkillScan scan(const std::optional<Path>& workspace);
std::expected<SkillScan, std::string> tools_scan_skills(const std::optional<std::string>& cwd,
                                                        const std::vector<std::string>& extra);

// ---- One skill ----
std::pair<std::vector<SkillFile>, bool> list_files(const Path& body);
std::expected<SkillDetail, std::string> tools_skill_detail(const std::string& name,
                                                           const std::optional<std::string>& cwd,
                                                           const std::vector<std::string>& extra);

}  // namespace tools::skills
