#pragma once

// Reading the MCP server definitions of both agents' sources, deciding per agent which
// definition of a name is in force, and the masks shown in place of secrets. The scan
// writes nothing and takes no lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/surface.hpp"
#include "util/json_writer.hpp"

namespace tools::mcp {

enum class McpTransport { stdio, http, sse, ws, unknown };
std::string_view name_of(McpTransport t);
std::optional<McpTransport> transport_named(std::string_view name);

// The text shown in place of a secret: four U+2022.
inline constexpr std::string_view mask = "\u2022\u2022\u2022\u2022";

struct McpVar {
    std::string key;
    std::string value;
    bool secret = false;
};

struct McpServerDef {
    std::string name;
    McpTransport transport = McpTransport::unknown;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::optional<std::string> url_masked;
    std::vector<McpVar> env;
    std::vector<McpVar> headers;
    std::optional<std::string> cwd;
    bool enabled = true;
    bool incomplete = true;
};
// What the page sees: variable values, arguments and the URL are masked there, never raw.
void write_json(util::json::Writer& w, const McpServerDef& d);

struct McpDefAt {
    std::string agent;
    McpSource source;
    McpServerDef def;
    bool effective = false;
};

struct McpEntry {
    std::string name;
    std::vector<McpDefAt> defs;
    std::vector<std::string> agents;
    std::vector<std::string> inactive_agents;
    bool conflict = false;
    std::vector<std::string> fingerprints;
};

struct McpSourceInfo {
    McpSource source;
    std::uint64_t servers = 0;
    std::optional<std::string> error;
};

struct McpAgentInfo {
    std::string agent;
    bool installed = false;
    bool supported = true;
    std::optional<std::string> write_path;
    std::vector<McpSourceInfo> sources;
};

struct McpSummary {
    std::uint64_t servers = 0;
    std::uint64_t active = 0;
    std::uint64_t conflicts = 0;
};

struct McpScan {
    std::string home;
    std::vector<McpEntry> servers;
    std::vector<McpAgentInfo> agents;
    McpSummary summary;
};
void write_json(util::json::Writer& w, const McpScan& scan);

struct SourceRead {
    std::vector<McpServerDef> servers;
    std::optional<std::string> error;
};

std::expected<McpScan, std::string> tools_scan_mcp(const std::optional<std::string>& cwd);

SourceRead read_source(const McpSource& source,
                       const std::optional<std::filesystem::path>& project);
// The same, on text already read (a missing file is an empty optional).
SourceRead read_source_text(const McpSource& source,
                            const std::optional<std::filesystem::path>& project,
                            const std::optional<std::string>& text);

std::expected<nlohmann::json, std::string> json_root(std::string_view text);
SourceRead json_servers(std::string_view text, const std::vector<std::string>& key_path);
McpServerDef json_entry(const std::string& name, const nlohmann::json& value);
// The servers of a parsed TOML text, keys in document order; the error is the reader's.
SourceRead toml_source(std::string_view text);

McpTransport transport_of(const std::optional<std::string>& type, bool has_command, bool has_url);
bool looks_secret(std::string_view name);
// A URL as it may be shown: its password (one holding an unencoded "/", "?", "#", ";" or
// space too), a user part that is itself a token, the values of query and fragment
// parameters whose names say secret once decoded or that read as credentials once decoded,
// and any path segment, value or token that reads as a credential replaced by the mask; the user
// of an http(s) URL that has no password is its credential and is masked too. Nothing the URL
// does not hold is shown: no password where it has none. The scheme, host and port always stay.
std::string mask_url(std::string_view url);

// The command and arguments of a server as they may be shown, through the one rule that
// also masks URLs and the change preview's command lines: the value after a flag that
// names a secret (or a header, a variable or -u's password), also after "--" or as the word
// after a variable named alone ("--env API_KEY x"), a header's value given after its name
// ("--header X-Api-Key x"), a secret pair anywhere in a KEY=value, "/name:value" or
// connection string, a secret member of JSON or of a loose object ('"jwt":"x"'), variables
// set through `env` or `export` or given as JSON's "env", a password joined to -p of a
// database client or to "/p:", the credential after an auth scheme word ("Bearer", "Basic",
// "Token", "Digest" ...) wherever the scheme closes a hidden value or a word of its own, tokens
// known by their prefix and long
// random-looking runs. A name is secret when its words end in a credential's name, in any
// case, spelling or abbreviation and with any joins ("--jwt", "?hmac=", "SENTRY_DSN",
// "dbPass", "connection_string"); a credential's name inside another word ("keyboard",
// "tokenizer") or before the word that says what the name holds ("--session-name") is not.
// A path given to a name that says where a secret is kept ("--token-file") stays. A word holding
// white space (a shell snippet, a flag with its value) is split as a shell splits it and each of
// its words masked by the same rule, but a URL whose password holds a space stays whole; JSON given
// as a word is masked by its keys. The command is read as shell words too; whatever is not masked
// stays as written.
struct MaskedCommand {
    std::optional<std::string> command;
    std::vector<std::string> args;
};
MaskedCommand mask_command(const std::optional<std::string>& command,
                           const std::vector<std::string>& args);

// A line of a script or of prose (a skill file's line a finding quotes) as it may be shown:
// read as shell words and masked by the same rule, the rest as written.
std::string mask_line(std::string_view text);

// What the page gets in place of a definition's fingerprint: a digest keyed for this
// process, equal for equal texts, that gives nothing of the text away.
std::string fingerprint_digest(std::string_view raw);
McpEntry entry(const std::string& name, std::vector<McpDefAt> defs);

}  // namespace tools::mcp
