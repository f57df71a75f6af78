/*
 * Makes session records as JSON objects and writes them to a file, one record per line. user and
 * assistant build the messages of a session, while request, blob and shape build the recorded API
 * side. The test ties them together by using the same ids and hashes, since nothing here checks
 * that a parent, base or hash exists. An empty parent, base or shape hash leaves its member out
 * altogether instead of writing an empty string.
 */
#pragma once

// Builders of Claude Code session lines and recordings for the LLM trace tests: each
// record is built as JSON and written as one line, so a test states only the members its
// case is about.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "llm_trace/model.hpp"
#include "util/json_value.hpp"

namespace test_support::trace {

using nlohmann::json;

inline json user(const std::string& uuid, const json& content, const std::string& parent = "",
                 const std::string& sid = "s1") {
    json r = {{"type", "user"},
              {"uuid", uuid},
              {"sessionId", sid},
              {"message", {{"role", "user"}, {"content", content}}}};
    if (!parent.empty()) r["parentUuid"] = parent;
    return r;
}

// ids is an object that may hold ref, rid and mid. Each is copied only when present: with mid
// alone, message.id is set and the record has neither requestRef nor requestId.
inline json assistant(const std::string& uuid, const json& ids, const json& content,
                      const std::string& parent = "", const std::string& sid = "s1") {
    json r = {{"type", "assistant"},
              {"uuid", uuid},
              {"sessionId", sid},
              {"message", {{"role", "assistant"}, {"model", "claude-x"}, {"content", content}}}};
    if (!parent.empty()) r["parentUuid"] = parent;
    if (ids.contains("ref")) r["requestRef"] = ids["ref"];
    if (ids.contains("rid")) r["requestId"] = ids["rid"];
    if (ids.contains("mid")) r["message"]["id"] = ids["mid"];
    return r;
}

// keep and tail go in just as given; whether they fit the base request is up to the test.
inline json request(const std::string& id, const json& keep, const json& tail,
                    const std::string& base = "", const std::string& shape = "",
                    const std::string& sid = "s1") {
    json r = {{"type", "api-request"}, {"id", id},
              {"sessionId", sid},      {"params", {{"model", "claude-x"}}},
              {"keep", keep},          {"tail", tail}};
    if (!base.empty()) r["base"] = base;
    if (!shape.empty()) r["shapeHash"] = shape;
    return r;
}

inline json blob(const std::string& hash, const std::string& text, const std::string& sid = "s1") {
    return {{"type", "api-request-blob"},
            {"hash", hash},
            {"sessionId", sid},
            {"message", {{"role", "user"}, {"content", text}}}};
}

inline json shape(const std::string& hash, const json& shape_value, const std::string& sid = "s1") {
    return {{"type", "api-request-shape"},
            {"shapeHash", hash},
            {"sessionId", sid},
            {"shape", shape_value}};
}

// The explicit json::array keeps this a list holding one part; nlohmann reads a bare brace list of
// string-keyed pairs as an object.
inline json text_parts(const std::string& text) {
    return json::array({{{"type", "text"}, {"text", text}}});
}

// Replaces whatever the file held. dump escapes line breaks inside strings, so a record cannot
// spread over two lines.
inline void write_lines(const std::filesystem::path& file, const std::vector<json>& records) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    for (const json& r : records) out << r.dump() << '\n';
}

// Adds no final newline and checks nothing, so a test can write a broken or cut-off line.
inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
}

}  // namespace test_support::trace
