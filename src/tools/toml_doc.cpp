#include "tools/toml_doc.hpp"

#include <algorithm>

namespace tools {

std::vector<const toml::key*> keys_in_document_order(const toml::table& table) {
    std::vector<const toml::key*> keys;
    keys.reserve(table.size());
    for (auto&& [k, v] : table) keys.push_back(&k);
    std::stable_sort(keys.begin(), keys.end(), [](const toml::key* a, const toml::key* b) {
        const auto& x = a->source().begin;
        const auto& y = b->source().begin;
        if (x.line != y.line) return x.line < y.line;
        return x.column < y.column;
    });
    return keys;
}

}  // namespace tools
