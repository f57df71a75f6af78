#pragma once

// Parsing a line of an agent file for the few members a scan looks at. The text is read by
// nlohmann's own parser, so it is JSON here exactly when a whole parse would accept it, and
// a member named twice keeps its last value as there; but only the named members are
// built. Everything else is read past: a record that carries a long tool output, a base64
// image or an instruction file costs the parse, never a document of it.
//
// A member is named by its path from the top object: "type", "payload.item.id";
// "content[]" stands for the elements of the array "content", so "payload.content[].text"
// names the "text" of each of them. A member the path ends at is built whole when it is a
// scalar; one that is an object or an array there is left out, like a member not named.
// Objects and arrays on the way keep their kind, with only the named members inside.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util::json {

class MemberFilter {
  public:
    explicit MemberFilter(std::initializer_list<std::string_view> paths);

    // The named members of `text` (a JSON value whose top is an object), or nothing when
    // `text` is no JSON value or nests deeper than `max_depth`.
    std::optional<nlohmann::json> parse(std::string_view text, std::size_t max_depth = 512) const;

  private:
    struct Node {
        std::vector<std::pair<std::string, std::size_t>> members;  // name -> node
        std::size_t elements = 0;                                  // 0: none
        bool end = false;  // a path ends here: a scalar is kept
    };
    std::size_t add_member(std::size_t node, std::string_view name);
    std::size_t add_elements(std::size_t node);

    std::vector<Node> nodes_;  // nodes_[1] is the top object; 0 stands for "not named"
};

}  // namespace util::json
