// Review material records from outside: the pending material the evidence service answers,
// read from its body text and from an already parsed value, and the history scope and
// execution snapshot the page sends with a capture. Whatever decodes is written back.

#include <nlohmann/json.hpp>

#include "review_material/decode.hpp"
#include "support.hpp"
#include "types/json.hpp"
#include "util/json_value.hpp"
#include "util/json_writer.hpp"

namespace {

template <class T>
void write(const T& value) {
    std::string out;
    util::json::Writer w(out);
    review_references::write_json(w, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    using namespace review_references;

    if (auto material = decode_pending_material(text)) {
        for (const auto& segment : material->segments)
            for (const auto& r : segment) write(r);
    }
    auto value = types::parse_json_text(text, nullptr, util::json::kMaxDepth);
    if (!value) return 0;
    (void)decode_pending_material(*value);
    if (auto scope = decode_history_scope(*value)) write(*scope);
    if (auto snapshot = decode_execution_snapshot(*value)) write(*snapshot);
    if (auto reference = decode_reference(*value)) write(*reference);
    return 0;
}
