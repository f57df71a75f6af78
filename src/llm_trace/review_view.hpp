#pragma once

// The review view of a trace: the background a reviewer needs beside a span of messages.
// A Context, built once per transcript file from its review-mode trace, holds deduplicated
// background entries with full texts (keyed by where they came from and the SHA-256 of
// their text), the background changes of the history in line order, and per recorded call
// the background items its request carried. Context::segment answers which entries apply
// to the messages of one segment and at which message each is anchored.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm_trace/model.hpp"
#include "types/transcript.hpp"

namespace llm_trace::review {

using types::Block;
using types::JsonlLocator;
using types::Msg;
using types::ZstdJsonlLocator;

enum class Category : std::uint8_t {
    base = 0,         // base instructions or a request's system prompt
    developer = 1,    // developer instructions
    project = 2,      // project instructions
    tools = 3,        // tool definitions
    skills = 4,       // skill catalogue
    environment = 5,  // environment
};

struct Entry {
    std::optional<std::uint64_t> line;
    std::string key;
    std::string label;
    std::string text;
    std::optional<std::string> call_id;
    std::optional<std::string> path;
    Category category = Category::base;
};

struct Update {
    std::string kind;
    std::string label;
    std::uint64_t line = 0;
    std::size_t entry = 0;
    bool delta = false;
    bool removed = false;
};

struct CallContext {
    std::vector<std::string> anchor_ids;
    std::vector<std::size_t> entries;
};

struct SegmentEntry {
    const Entry* entry = nullptr;
    std::size_t message = 0;
    bool start = false;
};

class Context {
  public:
    // Reads the trace of `path` in review mode; its error is returned unchanged.
    static std::expected<Context, std::string> load(std::string_view agent, std::string_view path);
    static Context from_trace(const std::filesystem::path& path, const Trace& trace);

    // The index of the entry with the same key, or of `entry` appended.
    std::size_t add(Entry entry);

    std::vector<SegmentEntry> segment(
        const std::vector<std::pair<std::size_t, const Msg*>>& messages,
        const std::vector<const Context*>& earlier) const;

    // The file of a message read from a line of a plain or compressed JSONL file.
    static std::optional<std::string> message_path(const Msg& message);

    const std::filesystem::path& path() const { return path_; }
    const std::vector<Entry>& entries() const { return entries_; }
    const std::vector<Update>& updates() const { return updates_; }
    const std::vector<CallContext>& call_contexts() const { return call_contexts_; }
    // The entry with this key, or null.
    const Entry* find(std::string_view key) const;

  private:
    std::filesystem::path path_;
    std::vector<Entry> entries_;
    std::vector<Update> updates_;
    std::vector<CallContext> call_contexts_;
    std::map<std::string, std::size_t> key_index_;
};

}  // namespace llm_trace::review
