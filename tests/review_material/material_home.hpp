/*
 * Builds session records as JSON, stores them one per line below a temporary directory and reads
 * them back through the claude source. Free functions make the records, which the caller links by
 * passing on uuids and tool ids; the class owns the directory and the environment pointing at it.
 * The digest is taken over the messages that the read returns, so the file has to be written
 * first, and a digest does not follow a later write or append.
 */
#pragma once

// A Claude Code home in a temporary directory with one session file, and helpers to read it
// back as the review commands do (messages and watch digest).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/source.hpp"
#include "support/temp_env.hpp"
#include "watch/digest.hpp"

namespace test_support::material {

namespace fs = std::filesystem;
using nlohmann::json;

inline json user_text(const std::string& uuid, const std::string& text,
                      const std::string& parent = "") {
    json r = {{"type", "user"},
              {"uuid", uuid},
              {"sessionId", "s1"},
              {"message", {{"role", "user"}, {"content", text}}}};
    // A first message has no parentUuid key at all, rather than an empty one.
    if (!parent.empty()) r["parentUuid"] = parent;
    return r;
}

// Request and message ids are derived from the uuid: a1 gives r-a1 and m-a1.
inline json assistant(const std::string& uuid, const json& content, const std::string& parent,
                      const std::string& model = "claude-sonnet-4-5", json usage = nullptr) {
    json r = {
        {"type", "assistant"},
        {"uuid", uuid},
        {"parentUuid", parent},
        {"sessionId", "s1"},
        {"requestId", "r-" + uuid},
        {"message",
         {{"id", "m-" + uuid}, {"model", model}, {"role", "assistant"}, {"content", content}}}};
    if (!usage.is_null()) r["message"]["usage"] = usage;
    return r;
}

inline json tool_use(const std::string& id, const std::string& name, const json& input) {
    return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}

// The result travels in a user record, and id has to repeat the id given to tool_use for the two
// to pair.
inline json tool_result(const std::string& uuid, const std::string& id, const std::string& text,
                        const std::string& parent, bool error = false) {
    json block = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}};
    if (error) block["is_error"] = true;
    return {{"type", "user"},
            {"uuid", uuid},
            {"parentUuid", parent},
            {"sessionId", "s1"},
            {"message", {{"role", "user"}, {"content", json::array({block})}}}};
}

class ClaudeHome {
  public:
    ClaudeHome() {
        env_.set("FENNELWICK_TEST_HOME", dir_.path().string());
        env_.unset("CLAUDE_CONFIG_DIR");
        env_.unset("OTEL_LOG_RAW_API_BODIES");
        fs::create_directories(dir_.path() / ".claude" / "projects" / "p");
    }

    fs::path session(const std::string& name = "s.jsonl") const {
        return dir_.path() / ".claude" / "projects" / "p" / name;
    }

    // Truncation makes a call replace the whole file, so a test can swap the session under
    // material it captured earlier.
    void write(const std::vector<json>& records, const std::string& name = "s.jsonl") const {
        std::ofstream out(session(name), std::ios::binary | std::ios::trunc);
        for (const json& r : records) out << r.dump() << '\n';
    }

    void append(const json& record, const std::string& name = "s.jsonl") const {
        std::ofstream out(session(name), std::ios::binary | std::ios::app);
        out << record.dump() << '\n';
    }

    // A failed read marks the test as failed but returns an empty list; ASSERT macros cannot be
    // used in a function that returns a value.
    std::vector<types::Msg> messages(const std::string& name = "s.jsonl") const {
        auto source = agents::source("claude");
        EXPECT_TRUE(source);
        auto read = (*source)->read_session_at(session(name).string(), std::nullopt);
        EXPECT_TRUE(read) << (read ? "" : read.error());
        return read ? *read : std::vector<types::Msg>{};
    }

    util::Sha256Digest digest(const std::string& name = "s.jsonl") const {
        auto d = watch::messages_digest(messages(name));
        EXPECT_TRUE(d);
        return d ? *d : util::Sha256Digest{};
    }

    const fs::path& root() const { return dir_.path(); }

  private:
    // Declared before env_, so it is destroyed after the environment that refers to its path.
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace test_support::material
