/*
 * Turns a test's few arguments into the files a trace reader opens. Record builders return json
 * values, lines() joins them into JSON lines, and write_text or a Bundle puts them on disk.
 * Payloads take another path: entry() frames each one, the concatenated entries go through
 * compress(), and Bundle::shard stores the result under a number. An event points at a payload
 * with ref(), so the shard number and id given there have to match those the payload was stored
 * with.
 */
#pragma once

// Builders of Codex rollouts and trace bundles for the LLM trace tests: rollout records as
// JSON lines, bundles with a manifest, an event log and payload files, and payload shards
// packed and compressed here with the zstd API (also cut, damaged or with a window beyond
// what the reader allows).

#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace test_support::codex_trace {

namespace fs = std::filesystem;
using nlohmann::json;

// One rollout record; `extra` members join the record itself.
inline json rec(const std::string& type, json payload, json extra = json::object()) {
    json r = {{"type", type}, {"payload", std::move(payload)}};
    // Assigned after the two fixed members, so an extra named "type" or "payload" replaces the one
    // set above.
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

inline json meta(const std::string& id, const std::string& base = "") {
    json p = {{"id", id}};
    // Left out when empty, so the record lacks the member instead of holding an empty text.
    if (!base.empty()) p["base_instructions"] = {{"text", base}};
    return rec("session_meta", p);
}

inline json turn_context(const std::string& turn, json settings) {
    // `settings` is the caller's copy to change; a turn_id already in it is overwritten.
    settings["turn_id"] = turn;
    return rec("turn_context", settings);
}

inline json message(const std::string& role, const std::string& turn,
                    const std::vector<std::pair<std::string, std::string>>& items,
                    const std::string& response_id = "", const std::string& id = "") {
    // Two parallel arrays: the kind at index i describes the content item at index i, so both grow
    // in the same loop.
    json content = json::array();
    json kinds = json::array();
    for (const auto& [kind, text] : items) {
        content.push_back({{"type", "input_text"}, {"text", text}});
        kinds.push_back(kind);
    }
    json p = {{"type", "message"},
              {"role", role},
              {"content", content},
              {"turn_id", turn},
              {"internal_chat_message_metadata_passthrough", {{"content_item_kinds", kinds}}}};
    if (!response_id.empty()) p["response_id"] = response_id;
    if (!id.empty()) p["id"] = id;
    return rec("response_item", p);
}

inline json reply(const std::string& turn, const std::string& response_id, const std::string& text,
                  const std::string& id = "") {
    json p = {{"type", "message"},
              {"role", "assistant"},
              {"content", {{{"type", "output_text"}, {"text", text}}}},
              {"response_id", response_id}};
    if (!turn.empty()) p["turn_id"] = turn;
    if (!id.empty()) p["id"] = id;
    return rec("response_item", p);
}

// Each output answers the same call id, "c"; a call meant to pair with it has to use that id.
inline json tool_output(const std::string& turn, json output) {
    return rec("response_item", {{"type", "function_call_output"},
                                 {"call_id", "c"},
                                 {"output", std::move(output)},
                                 {"turn_id", turn}});
}

inline json event(const std::string& type, const std::string& turn, json fields = json::object()) {
    fields["type"] = type;
    fields["turn_id"] = turn;
    return rec("event_msg", fields);
}

inline void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline std::string lines(const std::vector<json>& records) {
    std::string out;
    // dump() escapes line feeds inside strings, so each record stays on one line, the last one
    // ended too.
    for (const json& r : records) out += r.dump() + "\n";
    return out;
}

// --- Payload shards ------------------------------------------------------------------------

inline std::string entry(const std::string& id, const std::string& data,
                         std::uint64_t announced = UINT64_MAX) {
    std::string out;
    // UINT64_MAX stands for "tell the truth"; another value goes into the header as it is, so a
    // test can announce more or fewer bytes than follow.
    const std::uint64_t d = announced == UINT64_MAX ? data.size() : announced;
    out += static_cast<char>(id.size() & 0xFF);
    out += static_cast<char>((id.size() >> 8) & 0xFF);
    // Lengths are little-endian, two bytes for the id and eight for the data: id "p1" with data
    // "abc" gives 02 00, 03 and seven zeros, then "p1abc", 15 bytes.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((d >> (8 * i)) & 0xFF);
    return out + id + data;
}

// One zstd frame without a content size, so its header names its window; `window_log` 0
// keeps the library's choice.
inline std::string compress(const std::string& bytes, int window_log = 0) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
    if (window_log != 0) ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, window_log);
    // Neither loop below empties the buffer, so it has to hold the whole frame from the start.
    std::string out(ZSTD_compressBound(bytes.size()) + 1024, '\0');
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    while (in.pos < in.size) ZSTD_compressStream2(ctx, &o, &in, ZSTD_e_continue);
    // Ending returns how much is still to be flushed; the frame is complete only at 0. Empty input
    // comes straight here and gives an empty frame.
    while (ZSTD_compressStream2(ctx, &o, &in, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(ctx);
    out.resize(o.pos);
    return out;
}

// A bundle's folder on disk. The constructor writes the manifest at once; the other files exist
// only after the test writes them.
struct Bundle {
    fs::path dir;

    Bundle(const fs::path& root, const std::string& name, int schema = 3,
           const std::string& rollout = "roll-1")
        : dir(root / name) {
        write_text(dir / "manifest.json",
                   json({{"schema_version", schema}, {"rollout_id", rollout}}).dump());
    }
    void events(const std::vector<json>& records) const {
        // Replaces the whole log, so a second call drops the first one's events.
        write_text(dir / "trace.jsonl", lines(records));
    }
    void file(const std::string& rel, const std::string& bytes) const {
        write_text(dir / rel, bytes);
    }
    void shard(std::uint64_t n, const std::string& compressed) const {
        std::string digits = std::to_string(n);
        // Pads to six digits and never cuts: 7 becomes 000007.zst, 1234567 stays 1234567.zst.
        if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
        write_text(dir / "payloads" / (digits + ".zst"), compressed);
    }
};

// One event of a bundle's log.
inline json ev(const std::string& thread, const std::string& type, json payload,
               json extra = json::object(), const std::string& rollout = "roll-1") {
    payload["type"] = type;
    json r = {{"thread_id", thread}, {"rollout_id", rollout}, {"payload", std::move(payload)}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

inline json ref(std::uint64_t shard, const std::string& id) {
    return {{"shard", shard}, {"raw_payload_id", id}};
}

}  // namespace test_support::codex_trace
