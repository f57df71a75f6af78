#pragma once

// Component rules for path texts as the page and the agents' files give them (byte
// strings, "/" as the only separator). They differ from std::filesystem on purpose:
// repeated separators collapse, a trailing separator is ignored, and a "." component is
// dropped unless it comes first, so "a/b.jsonl/" and "a/b.jsonl/." both name b.jsonl,
// while a path ending in ".." names nothing.

#include <optional>
#include <string_view>
#include <vector>

namespace util {

enum class ComponentKind { root, current, parent, normal };

struct PathComponent {
    ComponentKind kind = ComponentKind::normal;
    std::string_view text;   // the component's bytes ("/" for the root)
    std::size_t offset = 0;  // where it starts in the path text
};

std::vector<PathComponent> path_components(std::string_view path);

// The last component when it is a plain name; absent for "", "/", ".", ".." or "a/..".
std::optional<std::string_view> last_name(std::string_view path);

// The path without its last component, as text: "a/b/c" -> "a/b", "/a" -> "/", "a" -> ""
// (no parent directory to speak of); absent when the path has no last component at all.
std::optional<std::string_view> parent_text(std::string_view path);

// The path with its last name replaced (an empty parent gives the bare name).
std::optional<std::string> with_last_name(std::string_view path, std::string_view name);

// The extension of the last name: the bytes after its last ".", where a name without "."
// or one that starts with "." and has no other "." has none.
std::optional<std::string_view> extension_of(std::string_view path);

bool is_absolute_path(std::string_view path);

// Equal when both give the same sequence of components.
bool same_components(std::string_view a, std::string_view b);

}  // namespace util
