#pragma once

// The risk scanner: 17 line patterns of risky shell and script usage, weighed by where
// the line stands (script, comment, fenced code, prose, test fixture). Skills are read
// by the agents and run on the user's machine; the Tools screen shows what this finds.
//
// The compiled rules are built once per process under a once-only guard and shared
// read-only; scan_file may run on any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_writer.hpp"

namespace tools::risk {

enum class RiskLevel : std::uint8_t { none, low, medium, high, critical };
enum class RiskContext : std::uint8_t { executable, comment, code_block, prose, ancillary };

std::string_view name_of(RiskLevel v);
std::string_view name_of(RiskContext v);

struct Rule {
    std::string_view id;
    std::string_view regex;
    RiskLevel level;
};
// The rule table, in its fixed order.
const std::vector<Rule>& rules();

struct RiskFinding {
    std::string rule;
    RiskLevel base_level = RiskLevel::none;
    RiskLevel level = RiskLevel::none;
    RiskContext context = RiskContext::executable;
    std::string file;
    std::uint64_t line = 0;
    std::string excerpt;
};
void write_json(util::json::Writer& w, const RiskFinding& f);

struct FileScan {
    std::vector<RiskFinding> findings;
    // The file could not be examined: missing, unreadable, not a regular file, or larger
    // than the limit. Binary and non-UTF-8 files are not scanned either, but not flagged.
    bool skipped = false;
};

inline constexpr std::uint64_t file_limit = 2u * 1024 * 1024;

// `rel` is the file's path inside the skill body ("/" between components); it decides
// the context rules and is copied into every finding. `path` is where the file is read.
FileScan scan_file(std::string_view rel, const std::filesystem::path& path);
// As scan_file for the entry `name` of the open directory `dir`: a walk that holds its
// directories open reads their files without resolving a path again.
FileScan scan_at(std::string_view rel, int dir, const char* name);
// The scan of content already in memory (what scan_file does after reading).
std::vector<RiskFinding> scan_text(std::string_view rel, std::string_view content);
// scan_text without its prefilters (over the whole file, then over each line): every line
// through every rule, the reference scan_text must equal.
std::vector<RiskFinding> scan_text_by_lines(std::string_view rel, std::string_view content);

RiskLevel highest(const std::vector<RiskFinding>& findings);

}  // namespace tools::risk
