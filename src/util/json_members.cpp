/*
 * Turns the paths into a tree whose nodes sit in one vector and point to each other by index, then
 * walks that tree in step with nlohmann's parser events to decide what is kept. The constructor
 * builds the tree through add_member and add_elements; parse only reads it, and keeps its position
 * in locals. Index 0 means "not named" throughout, so a container that maps to 0 passes 0 on to
 * everything nested in it.
 */
#include "util/json_members.hpp"

#include "util/json_value.hpp"

namespace util::json {

MemberFilter::MemberFilter(std::initializer_list<std::string_view> paths) : nodes_(2) {
    for (std::string_view path : paths) {
        std::size_t node = 1;
        // "payload.content[].text" on an empty tree makes payload node 2, content node 3, its
        // elements node 4 and text node 5.
        while (!path.empty()) {
            const std::size_t dot = path.find('.');
            std::string_view step = path.substr(0, dot);
            path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
            const bool elements = step.ends_with("[]");
            if (elements) step.remove_suffix(2);
            node = add_member(node, step);
            if (elements) node = add_elements(node);
        }
        nodes_[node].end = true;
    }
}

std::size_t MemberFilter::add_member(std::size_t node, std::string_view name) {
    // Paths with a common beginning share its nodes, so an existing child is reused.
    for (const auto& [member, child] : nodes_[node].members) {
        if (member == name) return child;
    }
    // Growing the vector may move every node, so nodes_[node] is looked up again afterwards and no
    // reference is held across it.
    nodes_.emplace_back();
    nodes_[node].members.emplace_back(std::string(name), nodes_.size() - 1);
    return nodes_.size() - 1;
}

std::size_t MemberFilter::add_elements(std::size_t node) {
    if (nodes_[node].elements == 0) {
        nodes_.emplace_back();
        nodes_[node].elements = nodes_.size() - 1;
    }
    return nodes_[node].elements;
}

std::optional<nlohmann::json> MemberFilter::parse(std::string_view text,
                                                  std::size_t max_depth) const {
    if (nests_deeper_than(text, max_depth)) return std::nullopt;
    // The node of each open container (0: nothing in it is named) and whether it is an
    // array; the node the last member name leads to.
    struct Level {
        std::size_t node = 0;
        bool array = false;
    };
    std::vector<Level> levels;
    std::size_t named = 0;
    // A container at depth d is levels[d], so a value's parent is levels[d - 1]; the top value has
    // depth 0 and maps to node 1.
    const auto child = [&](std::size_t depth) -> std::size_t {
        if (depth == 0) return 1;
        const Level& parent = levels[depth - 1];
        if (parent.node == 0) return 0;
        return parent.array ? nodes_[parent.node].elements : named;
    };
    using Event = nlohmann::json::parse_event_t;
    const nlohmann::json::parser_callback_t keep = [&](int depth, Event event,
                                                       nlohmann::json& parsed) {
        const auto d = static_cast<std::size_t>(depth);
        switch (event) {
            case Event::key: {
                // Cleared first, so a name without a match cannot inherit the previous member's
                // node.
                named = 0;
                const std::size_t parent = levels[d - 1].node;
                if (parent == 0 || !parsed.is_string()) return false;
                const auto& name = parsed.get_ref<const std::string&>();
                for (const auto& [member, node] : nodes_[parent].members) {
                    if (member == name) named = node;
                }
                return named != 0;
            }
            case Event::object_start:
            case Event::array_start: {
                std::size_t node = child(d);
                // Named members inside, or none of it is kept.
                if (node != 0 && nodes_[node].members.empty() && nodes_[node].elements == 0)
                    node = 0;
                // The end events pop nothing; levels left by closed siblings are dropped here,
                // before this container takes index d.
                levels.resize(d);
                levels.push_back(Level{node, event == Event::array_start});
                return node != 0;
            }
            case Event::value:
                return child(d) != 0;
            case Event::object_end:
            case Event::array_end:
                return true;
        }
        return true;
    };
    nlohmann::json value =
        nlohmann::json::parse(text.begin(), text.end(), keep, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error arrives as a discarded value.
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace util::json
