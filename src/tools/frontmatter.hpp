#pragma once

// The frontmatter block at the head of a skill's "SKILL.md": a small line reader of its
// own, not YAML. It knows plain and quoted scalars, bracketed and "- " lists, and folded
// or literal blocks; anything else is skipped or kept as plain text. (The slash-command
// reader of the Claude source looks alike but treats quotes, blocks, a byte order mark
// and lists differently: the two stay apart.)

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_writer.hpp"

namespace tools::skills {

struct FrontmatterField {
    std::string key;
    std::string value;
};

struct SkillFrontmatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::vector<std::string> allowed_tools;
    std::vector<FrontmatterField> extra;
};
void write_json(util::json::Writer& w, const SkillFrontmatter& f);
void write_json(util::json::Writer& w, const std::optional<SkillFrontmatter>& f);

inline constexpr std::size_t frontmatter_limit = 512u * 1024;

std::optional<SkillFrontmatter> read_frontmatter(const std::filesystem::path& body);
std::optional<SkillFrontmatter> parse_frontmatter(std::string_view text);
std::pair<std::vector<std::string>, std::size_t> take_indented(
    const std::vector<std::string_view>& lines, std::size_t start);
std::string unquote(std::string_view text);

}  // namespace tools::skills
