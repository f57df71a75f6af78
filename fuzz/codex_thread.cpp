// Bytes as the segments of one Codex thread (split at each form feed, at most three, each
// after a first line naming the thread) and a title index naming it. When the second byte is
// odd, the first segment is a paginated fork of a parent rollout holding the first segment's
// bytes, cut where the second byte says; a line after a header may name another rollout as
// the earlier part of the history (a relative name reaches the files here). The whole thread is
// read, joined, cleared of repeated reasoning, its question replies linked and its messages
// given identities, or the read fails with a message; never a crash or a hang. Under a
// budget of a few messages (the first byte sets it) the thread is read twice: where its part
// begins depends on its files alone, so both reads are the same, and one that is not cut is
// the whole read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/thread.hpp"
#include "agents/session_cut.hpp"
#include "engine/session_budget.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kId = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kParent = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a50";

const fs::path& home() {
    static const fs::path dir = [] {
        const fs::path d = fuzz::scratch() / "codex-thread";
        fs::create_directories(d / "sessions" / "2025" / "03" / "01");
        fs::create_directories(d / "archived_sessions");
        return d;
    }();
    return dir;
}

void put(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    fs::remove(path, ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string meta_line(int segment, std::string_view id = kId, std::string base = {}) {
    return "{\"timestamp\":\"2025-03-01T10:0" + std::to_string(segment) +
           ":00.000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + std::string(id) +
           "\",\"timestamp\":\"2025-03-01T10:0" + std::to_string(segment) +
           ":00.000Z\",\"cwd\":\"/w\"" + base + "}}\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const fs::path dirs[] = {home() / "archived_sessions", home() / "sessions/2025/03/01",
                             home() / "sessions/2025/03/01"};
    fs::path first;
    // The parent a fork inherits from: its header and the first segment's bytes.
    const fs::path parent = home() / "sessions/2025/03/01" /
                            ("rollout-2025-03-01T09-59-00-" + std::string(kParent) + ".jsonl");
    const bool fork = size > 1 && (data[1] & 1) != 0;
    std::string base;
    if (fork) {
        const std::string head = meta_line(0, kParent);
        const std::size_t cut = rest.find('\f');
        put(parent, head + std::string(rest.substr(0, cut)));
        base = ",\"forked_from_id\":\"" + std::string(kParent) +
               "\",\"history_mode\":\"paginated\",\"history_base\":{\"thread_id\":\"" +
               std::string(kParent) + "\",\"end_ordinal_exclusive\":2,\"end_byte_offset\":" +
               std::to_string(head.size() + (data[1] >> 1) * 4u) + "}";
    } else {
        std::error_code ec;
        fs::remove(parent, ec);
    }
    for (int segment = 0; segment < 3; ++segment) {
        const fs::path path = dirs[segment] / ("rollout-2025-03-01T10-0" + std::to_string(segment) +
                                               "-00-" + std::string(kId) + ".jsonl");
        if (segment > 0 && rest.empty()) {
            std::error_code ec;
            fs::remove(path, ec);
            continue;
        }
        const std::size_t cut = segment < 2 ? rest.find('\f') : std::string_view::npos;
        put(path, meta_line(segment, kId, segment == 0 ? base : std::string()) +
                      std::string(rest.substr(0, cut)));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (segment == 0) first = path;
    }
    put(home() / "session_index.jsonl",
        "{\"id\":\"" + std::string(kId) +
            "\",\"thread_name\":\"Named\",\"updated_at\":\"2025-03-01T10:01:30.000Z\"}\n");

    // The segments as written now, not as a walk of the last input's home found them.
    agents::codex::forget_home_snapshots();
    const auto messages = agents::codex::read_in(home(), first.native());
    if (messages) {
        for (const auto& msg : *messages) {
            if (msg.msg_id.size() != 65) __builtin_trap();
        }
    }

    engine::SessionBudget::set_bytes_for_tests(2048 + (size > 0 ? data[0] : 0) * 256u);
    const auto part = agents::codex::read_in(home(), first.native());
    const auto again = agents::codex::read_in(home(), first.native());
    engine::SessionBudget::set_bytes_for_tests(0);
    if (part.has_value() != again.has_value() || (part && *part != *again)) __builtin_trap();
    if (part && messages) {
        bool cut = false;
        for (const auto& msg : *part) cut = cut || msg.msg_id == agents::kCutMessageId;
        if (!cut && *part != *messages) __builtin_trap();
    }
    return 0;
}
