/*
 * Splits a path text into components and answers questions about names, parents and extensions
 * from that list, without touching the file system. The other functions, apart from the
 * absolute-path test, build on path_components(). The views they return point into the caller's
 * text, so that text must outlive them.
 */
#include "util/path_text.hpp"

#include <string>

namespace util {

std::vector<PathComponent> path_components(std::string_view path) {
    std::vector<PathComponent> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        out.push_back({ComponentKind::root, path.substr(0, 1), 0});
        i = 1;
    }
    // Only a relative path can keep a leading ".": "./a" gives "." and "a", while "/./a" gives the
    // root and "a".
    bool first = out.empty();
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(i, end - i);
        if (piece == ".") {
            if (first) out.push_back({ComponentKind::current, piece, i});
        } else if (piece == "..") {
            out.push_back({ComponentKind::parent, piece, i});
        } else {
            out.push_back({ComponentKind::normal, piece, i});
        }
        first = false;
        i = end;
    }
    return out;
}

std::optional<std::string_view> last_name(std::string_view path) {
    const auto comps = path_components(path);
    if (comps.empty() || comps.back().kind != ComponentKind::normal) return std::nullopt;
    return comps.back().text;
}

std::optional<std::string_view> parent_text(std::string_view path) {
    const auto comps = path_components(path);
    if (comps.empty()) return std::nullopt;
    const PathComponent& last = comps.back();
    if (last.kind == ComponentKind::root) return std::nullopt;
    // For "a//b/" the last component starts at 3, so the head is "a//" and trims to "a".
    std::string_view head = path.substr(0, last.offset);
    // Drop the separators between the parent and the last component, but keep a lone root.
    while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
    return head;
}

std::optional<std::string> with_last_name(std::string_view path, std::string_view name) {
    if (!last_name(path)) return std::nullopt;
    // A last name exists here, so parent_text() has a value, though it may be empty.
    const std::string_view parent = *parent_text(path);
    std::string out(parent);
    // The root already ends in a separator: "/a" with name "b" gives "/b", not "//b".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::optional<std::string_view> extension_of(std::string_view path) {
    const auto name = last_name(path);
    if (!name) return std::nullopt;
    const std::size_t dot = name->rfind('.');
    // ".profile" has no extension, "a.tar.gz" has "gz", and "a." has an empty one rather than
    // none.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

bool is_absolute_path(std::string_view path) {
    return !path.empty() && path[0] == '/';
}

bool same_components(std::string_view a, std::string_view b) {
    const auto ca = path_components(a);
    const auto cb = path_components(b);
    if (ca.size() != cb.size()) return false;
    for (std::size_t i = 0; i < ca.size(); ++i) {
        // Offsets are left out, so "a//b" equals "a/b/".
        if (ca[i].kind != cb[i].kind || ca[i].text != cb[i].text) return false;
    }
    return true;
}

}  // namespace util
