#pragma once

// toml++ for reading TOML, in the one configuration the tool modules use. Its tables are
// sorted maps, so document order comes from the keys' source positions.

#include <toml++/toml.h>

#include <vector>

namespace tools {

// The keys of a table in the order the document wrote them.
std::vector<const toml::key*> keys_in_document_order(const toml::table& table);

}  // namespace tools
