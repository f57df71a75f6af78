// The evidence service's replies as the application reads them: the token file, the status,
// problem and receipt bodies, one line of the review stream, the model configuration bodies,
// a review model draft as the page would pass it, and a report answer as the review commands
// hand it back to the page.

#include <sys/stat.h>

#include <fstream>

#include "review_runtime/connection.hpp"
#include "review_runtime/history.hpp"
#include "review_runtime/model.hpp"
#include "review_runtime/reports.hpp"
#include "support.hpp"
#include "types/json.hpp"
#include "util/json_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    using namespace review_runtime;

    (void)connection::parse_status(text);
    (void)parse_service_problem(text);
    if (auto receipt = parse_review_receipt(text)) (void)to_json(*receipt);
    if (auto frame = reports::parse_frame(text)) {
        if (auto* e = std::get_if<reports::Extraction>(&*frame))
            (void)to_json(reports::ReviewUpdate{*e});
        if (auto* a = std::get_if<reports::Assessment>(&*frame))
            (void)to_json(reports::ReviewUpdate{*a});
    }
    if (auto config = model::parse_model_config(text)) (void)to_json(*config);
    (void)model::parse_connection_test(text);
    for (std::uint16_t status : {200, 204, 404, 409}) {
        if (auto value = reports::report_reply(status, text)) {
            (void)util::json::compact_text(*value);
            (void)reports::is_execution_review(*value);
        }
    }
    (void)reports::supports_task_review(text);
    (void)reports::history_path(std::pair(text, text), 1, 2);
    if (auto parsed = types::parse_json_text(text)) {
        if (auto draft = model::read_model_draft(*parsed)) (void)to_json(*draft);
    }

    const auto dir = fuzz::scratch();
    const auto token = dir / "local-api.token";
    {
        std::ofstream out(token, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    ::chmod(token.c_str(), 0600);
    (void)connection::read_token(dir);
    return 0;
}
