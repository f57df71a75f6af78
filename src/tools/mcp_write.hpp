#pragma once

// MCP change requests: planning edits of the agents' user-level MCP files, previewing
// them against a one-time ticket and applying them in place, each file replaced
// atomically with a ".bak" copy of its previous text beside it.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tools/mcp.hpp"
#include "tools/surface.hpp"
#include "util/json_writer.hpp"

namespace tools::mcp_write {

using mcp::McpTransport;

struct KeyValue {
    std::string key;
    std::string value;
};

struct McpServerInput {
    McpTransport transport = McpTransport::stdio;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::vector<KeyValue> env;
    std::vector<KeyValue> headers;
    std::optional<std::string> cwd;
};

enum class McpOp { put, drop, enable, disable };

struct McpEdit {
    std::string agent;
    std::string name;
    McpOp op = McpOp::put;
    std::optional<McpServerInput> def;
};

struct McpFileStamp {
    std::string path;
    std::string stamp;
};

// Decoders of the request records: an object (unknown keys ignored, a key given twice
// refused) or an array of the fields in order. Errors never quote a string value.
std::expected<McpEdit, std::string> decode_edit(const nlohmann::json& v);
std::expected<McpFileStamp, std::string> decode_stamp(const nlohmann::json& v);

enum class McpStepKind { add, update, remove, enable, disable };
enum class McpStepNote { new_file, shadowed };
enum class McpBlockReason {
    unsupported,
    no_writable_source,
    not_in_writable_source,
    no_enable_switch,
    incomplete,
    remote_read_only,
    headers_unsupported
};
enum class McpFailKind { stale, write };

struct McpWriteStep {
    std::string agent;
    std::string name;
    McpStepKind kind = McpStepKind::add;
    std::string path;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::optional<McpStepNote> note;
    std::optional<std::string> shadowed_by;
    bool done = false;
};

struct McpBlocked {
    std::string agent;
    std::string name;
    McpBlockReason reason = McpBlockReason::unsupported;
    std::optional<std::string> path;
};

struct McpFailure {
    McpFailKind kind = McpFailKind::stale;
    std::string path;
    std::optional<std::string> detail;
};

struct McpWriteReport {
    bool dry_run = true;
    std::vector<McpWriteStep> steps;
    std::vector<McpBlocked> blocked;
    std::vector<McpFileStamp> stamps;
    std::optional<McpFailure> failed;
};
void write_json(util::json::Writer& w, const McpWriteReport& r);

struct Mutation {
    enum class Kind { put, remove, set_enabled } kind = Kind::put;
    McpServerInput input;
    bool enabled = true;
};

struct FileEdits {
    std::filesystem::path path;
    std::vector<std::pair<std::string, Mutation>> edits;
    McpFormat format = McpFormat::json_servers;
};

std::expected<McpWriteReport, std::string> tools_apply_mcp(const std::vector<McpEdit>& edits,
                                                           const std::optional<std::string>& cwd,
                                                           bool dry_run,
                                                           const std::vector<McpFileStamp>& stamps);

std::expected<McpWriteReport, std::string> apply(
    const std::vector<McpEdit>& edits, const std::optional<std::filesystem::path>& project,
    bool dry_run, const std::vector<McpFileStamp>& stamps);

std::string command_line(const mcp::McpServerDef& def);
std::string content_stamp(const std::optional<std::string>& bytes);

// The new text of one file with its edits applied, proven before it is returned.
std::expected<std::string, std::string> patch_text(std::string_view text, const FileEdits& plan);

nlohmann::json json_entry(const McpServerInput& input);
nlohmann::json vars(const std::vector<KeyValue>& list);
using EntryBuilder = nlohmann::json (*)(const McpServerInput&);
// The editor's failure carries no reason: patch_text reports one message for all.
std::expected<std::string, std::monostate> edit_json(
    std::string_view text, std::string_view root_key,
    const std::vector<std::pair<std::string, Mutation>>& edits, EntryBuilder builder);
// Position just after the JSON value or string starting at `pos`.
std::optional<std::size_t> scan_value(std::string_view text, std::size_t pos);
std::optional<std::size_t> scan_string(std::string_view text, std::size_t pos);

}  // namespace tools::mcp_write
