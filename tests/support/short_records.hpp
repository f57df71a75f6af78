#pragma once

// Sessions of millions of short, ordinary records, the shape that makes a read of a session
// cost a gigabyte and more: each record becomes a message of some kilobytes. Codex agent
// replies of 130 bytes after one prompt, or Claude Code prompts and replies each the child of
// the one before, in the order and form the agents write them. A session may end with one
// more prompt, the newest text a search can look for.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace test_support::short_records {

// A Codex record, as support/codex_home.hpp writes them (the benchmarks use this header too).
inline std::string codex_record(std::string_view type, nlohmann::json payload,
                                std::string_view timestamp = "2025-03-01T10:00:00.000Z") {
    const nlohmann::json line = {
        {"timestamp", timestamp}, {"type", type}, {"payload", std::move(payload)}};
    return line.dump();
}

// One Codex agent_message record of 130 bytes, as Codex writes them, the n-th.
inline std::string codex_reply(std::size_t n) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "{\"timestamp\":\"2025-03-01T10:%02zu:%02zu.%03zuZ\",\"type\":\"event_msg\","
                  "\"payload\":{\"type\":\"agent_message\",\"message\":\"Checked step %08zu.\"}}\n",
                  (n / 60000) % 60, (n / 1000) % 60, n % 1000, n);
    return line;
}

// A rollout of `records` replies to one prompt, `early_prompt` after the first ten of them
// and `last_prompt` after them all, when given.
inline std::string codex_rollout(std::string_view id, std::size_t records,
                                 std::string_view last_prompt = {},
                                 std::string_view early_prompt = {}) {
    std::string text =
        codex_record("session_meta",
                     {{"id", id}, {"timestamp", "2025-03-01T10:00:00.000Z"}, {"cwd", "/w/short"}}) +
        "\n" +
        codex_record("event_msg", {{"type", "user_message"}, {"message", "Summarise the build."}}) +
        "\n";
    text.reserve(records * 131 + text.size());
    for (std::size_t n = 0; n < records; ++n) {
        if (n == 10 && !early_prompt.empty()) {
            text +=
                codex_record("event_msg", {{"type", "user_message"}, {"message", early_prompt}}) +
                "\n";
        }
        text += codex_reply(n);
    }
    if (!last_prompt.empty()) {
        text += codex_record("event_msg", {{"type", "user_message"}, {"message", last_prompt}},
                             "2025-03-01T11:00:00.000Z") +
                "\n";
    }
    return text;
}

inline std::string uuid_at(std::size_t n) {
    char id[48];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", n);
    return id;
}

// Short Claude Code prompts and replies, each the child of the one before; `last_prompt`
// after them when given.
inline std::string claude_session(std::size_t records, std::string_view last_prompt = {}) {
    std::string text;
    const auto line = [&](std::size_t n, const std::string& body) {
        const std::string parent = n == 0 ? "null" : "\"" + uuid_at(n - 1) + "\"";
        text += R"({"parentUuid":)" + parent +
                R"(,"cwd":"/w/short","sessionId":"short","timestamp":"2025-03-01T10:00:00.000Z",)" +
                body + R"(,"uuid":")" + uuid_at(n) + "\"}\n";
    };
    const auto prompt = [](std::string_view words) {
        return R"("type":"user","message":{"role":"user","content":")" + std::string(words) +
               R"("})";
    };
    for (std::size_t n = 0; n < records; ++n) {
        line(n, n % 2 == 0
                    ? prompt("Check step " + std::to_string(n) + ".")
                    : R"("type":"assistant","message":{"role":"assistant","model":"claude-x",)"
                      R"("content":[{"type":"text","text":"Checked step )" +
                          std::to_string(n) + R"(."}],"stop_reason":"end_turn"})");
    }
    if (!last_prompt.empty()) line(records, prompt(last_prompt));
    return text;
}

// Writes `text` to `path`, making its folders.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace test_support::short_records
