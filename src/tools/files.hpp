#pragma once

// Reading and rewriting the files of one installed skill in place. Editing is
// optimistic: a read hands out the file's revision, a write carries the revision it
// started from and is refused when the file moved on, checked when the request arrives
// and again right before the rename. Text is limited to 1 MiB; a path is plain names joined
// by single "/", checked before anything else, and never passes through a symbolic link. A file
// whose bytes are not UTF-8 is shown but never rewritten. Writes hold the tool write lock; reads
// take none.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/skills.hpp"
#include "util/json_writer.hpp"

namespace tools::files {

using Path = std::filesystem::path;

inline constexpr std::uint64_t text_limit = 1024u * 1024;
inline constexpr std::size_t sniff_bytes = 8192;

struct FileRev {
    bool exists = false;
    std::uint64_t bytes = 0;
    std::optional<std::int64_t> modified_ms;
    std::optional<std::string> sha256;
    bool operator==(const FileRev&) const = default;
};
void write_json(util::json::Writer& w, const FileRev& r);
// An object with `exists` and `bytes` required, or an array of the four members.
std::expected<FileRev, std::string> decode_rev(const nlohmann::json& v);

struct SkillFileText {
    std::string rel;
    std::string text;
    std::uint64_t bytes = 0;
    bool binary = false;
    bool truncated = false;
    // The bytes decoded hold sequences that are not UTF-8 (a character cut by the 1 MiB
    // limit aside): `text` shows U+FFFD in their place, so saving it would change them.
    bool not_utf8 = false;
    FileRev rev;
};
void write_json(util::json::Writer& w, const SkillFileText& t);

struct SkillFileList {
    std::vector<skills::SkillFile> files;
    bool truncated = false;
};
void write_json(util::json::Writer& w, const SkillFileList& l);

std::expected<void, std::string> checked_body(const std::string& body,
                                              const std::optional<std::string>& cwd);
std::expected<Path, std::string> skill_root(const std::string& body);
std::expected<Path, std::string> scoped(const Path& root, const std::string& rel);
FileRev revision(const Path& file);

std::expected<SkillFileList, std::string> list(const std::string& body,
                                               const std::optional<std::string>& cwd);
std::expected<SkillFileText, std::string> read(const std::string& body, const std::string& rel,
                                               const std::optional<std::string>& cwd);
std::expected<FileRev, std::string> write(const std::string& body, const std::string& rel,
                                          const std::string& text, const FileRev& rev,
                                          const std::optional<std::string>& cwd);

}  // namespace tools::files
