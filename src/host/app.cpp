#include "host/app.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <variant>

#include "history/roots.hpp"
#include "host/runtime.hpp"
#include "review_runtime/transport.hpp"
#include "util/text.hpp"

namespace host {

// The evidence service checks requests against the origin the page is served under.
static_assert(asset_origin == review_runtime::app_origin);

App::App(std::function<void(int)> request_exit) : request_exit_(std::move(request_exit)) {}

void App::set_sink(std::shared_ptr<PageSink> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void App::post(std::string_view kind_and_target, std::string_view payload_json) {
    std::lock_guard lock(mutex_);
    // The sequence number is taken under the same lock as the hand-over, so
    // the sink sees messages in sequence order.
    const std::uint64_t seq = ++seq_;
    std::string message;
    message.reserve(payload_json.size() + kind_and_target.size() + 48);
    message += "{\"seq\":";
    message += std::to_string(seq);
    message += ',';
    message += kind_and_target;
    message += ",\"payload\":";
    message += payload_json.empty() ? std::string_view("null") : payload_json;
    message += '}';
    if (sink_) sink_->post(std::move(message));
}

void App::emit(std::string_view event, std::string_view payload_json) {
    const std::string name = nlohmann::json(std::string(event))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    post("\"kind\":\"event\",\"event\":" + name, payload_json);
}

void App::send_channel(std::uint64_t channel_id, std::string_view payload_json) {
    post("\"kind\":\"channel\",\"channel\":" + std::to_string(channel_id), payload_json);
}

void App::request_exit(int status) {
    if (request_exit_) request_exit_(status);
}

void Channel::send(std::string_view payload_json) const {
    if (app_) app_->send_channel(id_, payload_json);
}

namespace {

void append_u16(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
    out += buf;
}

void append_code_point(std::string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        append_u16(out, 0xD800 + (cp >> 10));
        append_u16(out, 0xDC00 + (cp & 0x3FF));
    } else {
        append_u16(out, cp);
    }
}

}  // namespace

std::string ascii_json(std::string_view in) {
    std::string out;
    out.reserve(in.size() + in.size() / 8);
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // An ill-formed sequence decodes as U+FFFD, as the readers repair text.
        const util::Utf8Char ch = util::decode_utf8(in, i);
        append_code_point(out, ch.cp);
        i += ch.len;
    }
    return out;
}

std::string page_json(std::string json) {
    // Below this the doubling is too small to be worth a look.
    constexpr std::size_t kFrom = std::size_t{1} << 20;
    if (json.size() < kFrom) return json;
    // The sizes the page would hold: as sent (UTF-16 units, doubled once one is past
    // Latin-1), and as escaped (one byte per ASCII character, six per \u escape).
    std::uint64_t units = 0;
    std::uint64_t escaped = 0;
    bool wide = false;
    for (std::size_t i = 0; i < json.size();) {
        const auto c = static_cast<unsigned char>(json[i]);
        if (c < 0x80) {
            ++units;
            ++escaped;
            ++i;
            continue;
        }
        const util::Utf8Char ch = util::decode_utf8(json, i);
        const bool pair = ch.valid && ch.cp >= 0x10000;
        units += pair ? 2 : 1;
        escaped += pair ? 12 : 6;
        wide = wide || !ch.valid || ch.cp > 0xFF;
        i += ch.len;
    }
    if (!wide || escaped >= 2 * units) return json;
    return ascii_json(json);
}

void warm_up_review_runtime(const std::shared_ptr<App>& app) {
    // The application outlives its pools' tasks; the handle keeps it for the attempt.
    app->review_runtime().warmup(
        [app](std::function<void()> job) {
            runtime::spawn_blocking([app, job = std::move(job)] { job(); });
        },
        review_runtime::resource_dir(), history::app_data_dir());
}

void shutdown_review_runtime(App& app) {
    auto& runtime = app.review_runtime();
    review_runtime::RuntimeState previous = runtime.replace_state(review_runtime::Stopped{});
    if (auto* starting = std::get_if<review_runtime::Starting>(&previous)) {
        if (starting->attempt)
            starting->attempt->complete(std::unexpected(std::string("REVIEW_RUNTIME_UNAVAILABLE")));
    }
    runtime.java().shutdown();
    // `previous` goes here: a ready service handle is dropped without asking
    // the service to stop.
}

}  // namespace host
