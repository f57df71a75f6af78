// Bytes as one Codex rollout (after a first line naming the thread), read twice: with its
// settled messages handed on while it is read, publishing after every line, and the
// ordinary way. What was handed on followed by the rest must be the ordinary transcript,
// message for message; a read that fails must fail both ways alike. Never a crash or a hang.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/rollout_transcript.hpp"
#include "agents/codex/thread.hpp"
#include "support.hpp"
#include "transcript/postprocess.hpp"
#include "types/json.hpp"
#include "util/json_writer.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kId = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

const fs::path& home() {
    static const fs::path dir = [] {
        const fs::path d = fuzz::scratch() / "codex-early-read";
        fs::create_directories(d / "sessions" / "2025" / "03" / "01");
        return d;
    }();
    return dir;
}

void put(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string json_of(const types::Msg& msg) {
    std::string out;
    {
        util::json::Writer w(out);
        types::write_json(w, msg);
    }
    return out;
}

struct Recorder final : agents::EarlyMessages {
    void expect(std::uint64_t) override {}
    void take(std::span<types::Msg> messages) override {
        for (types::Msg& msg : messages) {
            taken.push_back(json_of(msg));
            msg = types::Msg{};
        }
    }
    void discard() override { taken.clear(); }
    std::vector<std::string> taken;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool every_line = [] {
        agents::codex::detail::publish_every_line(true);
        agents::codex::detail::read_early_from(0);
        return true;
    }();
    (void)every_line;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    // The first byte's low bit: whether the title index renamed the thread midway.
    const bool renamed = !rest.empty() && (static_cast<unsigned char>(rest.front()) & 1) != 0;
    // The next two bits: whether the reader waits for the taker after each publish, which
    // makes the hand-over the same on every run, or keeps a few lines ahead of it, or races
    // it as in use.
    const unsigned ahead = rest.empty() ? 0 : (static_cast<unsigned char>(rest.front()) >> 1) & 3;
    agents::codex::detail::text_ahead_of_taker(ahead == 1   ? std::optional<std::uint64_t>(0)
                                               : ahead == 2 ? std::optional<std::uint64_t>(1024)
                                                            : std::nullopt);
    if (!rest.empty()) rest.remove_prefix(1);
    put(home() / "session_index.jsonl",
        renamed ? "{\"id\":\"" + std::string(kId) +
                      "\",\"thread_name\":\"Named\",\"updated_at\":\"2025-03-01T10:30:00.000Z\"}\n"
                : std::string());
    const fs::path path = home() / "sessions/2025/03/01" /
                          ("rollout-2025-03-01T10-00-00-" + std::string(kId) + ".jsonl");
    put(path,
        "{\"timestamp\":\"2025-03-01T10:00:00.000Z\",\"type\":\"session_meta\",\"payload\":"
        "{\"id\":\"" +
            std::string(kId) + "\",\"timestamp\":\"2025-03-01T10:00:00.000Z\",\"cwd\":\"/w\"}}\n" +
            std::string(rest));

    Recorder early;
    auto handed = agents::codex::read_in(home(), path.native(), &early);
    auto whole = agents::codex::read_in(home(), path.native());
    if (handed.has_value() != whole.has_value()) __builtin_trap();
    if (!whole) return 0;
    transcript::post_process_session_msgs_inner(*handed, false);
    transcript::post_process_session_msgs_inner(*whole, false);
    if (early.taken.size() + handed->size() != whole->size()) __builtin_trap();
    for (std::size_t i = 0; i < whole->size(); ++i) {
        const std::string got =
            i < early.taken.size() ? early.taken[i] : json_of((*handed)[i - early.taken.size()]);
        if (got != json_of((*whole)[i])) __builtin_trap();
    }
    return 0;
}
