#include "tools/toml_doc.hpp"

#include <algorithm>
#include <utility>

namespace tools {

std::vector<const toml::key*> keys_in_document_order(const toml::table& table) {
    std::vector<const toml::key*> keys;
    keys.reserve(table.size());
    for (auto&& [k, v] : table) keys.push_back(&k);
    std::stable_sort(keys.begin(), keys.end(), [](const toml::key* a, const toml::key* b) {
        // Keys added in code have no position: they follow the written ones.
        const auto place = [](const toml::key* k) {
            const auto& at = k->source().begin;
            return std::pair(at.line == 0 ? ~0u : at.line, at.column);
        };
        return place(a) < place(b);
    });
    return keys;
}

}  // namespace tools
