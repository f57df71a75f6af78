// Any bytes as a line for the scans that build only the members they look at: the line is
// JSON there exactly when nlohmann's whole parse takes it, and every scalar member a path
// names holds what the whole parse holds there; nothing else is built.

#include "util/json_members.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "util/json_value.hpp"

namespace {

using Json = nlohmann::json;

const util::json::MemberFilter& filter() {
    static const util::json::MemberFilter f{"type", "a.b", "a.c[].d", "a.c[].e", "list[]", "x.y.z"};
    return f;
}

[[noreturn]] void fail() {
    std::abort();
}

// The named scalar at `value`, compared with the whole parse's `whole`.
void check_same(const Json& kept, const Json& whole) {
    if (whole.is_structured()) return;  // a container where a path ends is left out
    if (kept != whole) fail();
}

void check_member(const Json& kept, const Json& whole, const char* key) {
    if (!whole.is_object()) return;
    const auto w = whole.find(key);
    const auto k = kept.is_object() ? kept.find(key) : kept.end();
    if (w == whole.end()) {
        if (kept.is_object() && k != kept.end()) fail();
        return;
    }
    if (!w->is_structured()) {
        if (!kept.is_object() || k == kept.end()) fail();
        check_same(*k, *w);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto kept = filter().parse(text);
    if (util::json::nests_deeper_than(text, 512)) {
        if (kept) fail();
        return 0;
    }
    const Json whole = Json::parse(text.begin(), text.end(), nullptr, false);
    if (whole.is_discarded() != !kept) fail();
    if (!kept || !whole.is_object()) return 0;
    check_member(*kept, whole, "type");
    const auto a = whole.find("a");
    if (a != whole.end() && a->is_object()) {
        const auto ka = kept->find("a");
        if (ka == kept->end() || !ka->is_object()) fail();
        check_member(*ka, *a, "b");
        const auto c = a->find("c");
        if (c != a->end() && c->is_array()) {
            const auto kc = ka->find("c");
            if (kc == ka->end() || !kc->is_array() || kc->size() != c->size()) fail();
            for (std::size_t i = 0; i < c->size(); ++i) {
                if ((*c)[i].is_object()) {
                    if (!(*kc)[i].is_object()) fail();
                    check_member((*kc)[i], (*c)[i], "d");
                    check_member((*kc)[i], (*c)[i], "e");
                    if ((*kc)[i].size() > 2) fail();
                }
            }
        }
    }
    const auto list = whole.find("list");
    if (list != whole.end() && list->is_array()) {
        const auto kl = kept->find("list");
        if (kl == kept->end() || !kl->is_array()) fail();
        // Scalars of the list are kept in order; containers in it are left out.
        std::size_t at = 0;
        for (const Json& item : *list) {
            if (item.is_structured()) continue;
            if (at >= kl->size() || (*kl)[at++] != item) fail();
        }
        if (at != kl->size()) fail();
    }
    // Nothing that no path names is built.
    for (const auto& [key, value] : kept->items()) {
        if (key != "type" && key != "a" && key != "list" && key != "x") fail();
    }
    return 0;
}
