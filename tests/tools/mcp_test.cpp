/*
 * Checks the scan of the MCP servers that Claude and Codex have in their configuration files. A
 * scan test writes such files into a temporary home, calls tools_scan_mcp with or without a
 * workspace, and looks at two things: the servers, gathered by name across the agents, and the
 * sources, each with an error of its own. agents[0] is Claude and agents[1] is Codex throughout.
 * The scan result keeps raw values and write_json masks them, so the tests about secrets look at
 * the written JSON. Parse errors are checked for secrets as well.
 */
#include "tools/mcp.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/tools_home.hpp"
#include "util/json_writer.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ToolsHome;
using tools::mcp::mask_url;

// The mask is four bullets whatever the length of the value, so it does not give the length away.
const std::string B = "\u2022\u2022\u2022\u2022";

// A password is masked and its user name kept, but a user name standing alone is masked itself, as
// it may be a token. An empty user or password has nothing to hide and gets no mask. In a query
// only the values of secret-looking names are masked: of api_key, x and sessionId, x stays
// readable. The https URL with a query also loses its fragment, while the text without "//" comes
// back unchanged.
TEST(McpMasks, UrlsAndSecretNames) {
    struct Case {
        const char* url;
        std::string shown;
    } cases[] = {
        {"https://u:p@h/x", "https://u:" + B + "@h/x"},
        {"https://u@h", "https://" + B + "@h"},
        {"https://@h", "https://@h"},
        {"https://u:@h", "https://u:@h"},
        {"https://h/p?api_key=1&x=2&sessionId=3",
         "https://h/p?api_key=" + B + "&x=2&sessionId=" + B},
        {"https://h/p?", "https://h/p"},
        {"https://h/p?token=a#frag", "https://h/p?token=" + B},
        {"h:1/p?x=1#f", "h:1/p?x=1#f"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_url(c.url), c.shown) << c.url;
    // The match is broad: AUTHOR_NAME counts as secret too.
    for (const char* s : {"x-api-key", "Authorization", "SERVICE_TOKEN", "AUTHOR_NAME"})
        EXPECT_TRUE(tools::mcp::looks_secret(s)) << s;
    EXPECT_FALSE(tools::mcp::looks_secret("PATH"));
}

// The five servers hold values of wrong or odd types, which are passed over one by one without
// losing the server. In c the numeric type is ignored and transport decides, with ws counted as
// http. In d the numeric url is dropped and httpUrl does not take its place.
TEST(McpScan, ClaudeUserServerAndTransports) {
    ToolsHome h;
    ToolsHome::write(h.claude_json(), R"({"mcpServers":{
      "a":{"command":"npx","args":["x",1]},
      "b":{"type":"SSE","url":"https://h"},
      "c":{"type":5,"transport":"ws","url":"https://h"},
      "d":{"url":5,"httpUrl":"https://h"},
      "e":{"enabled":true,"disabled":true,"command":"c","env":{"PORT":8080,"API_TOKEN":"s"}}}})");
    auto scan = tools::mcp::tools_scan_mcp(std::nullopt);
    ASSERT_TRUE(scan) << scan.error();
    ASSERT_EQ(scan->servers.size(), 5u);
    const auto& a = scan->servers[0];
    // The argument 1 is not a string and is left out, and the fingerprint below is therefore made
    // from x alone.
    EXPECT_EQ(a.defs[0].def.args, std::vector<std::string>{"x"});
    EXPECT_EQ(a.defs[0].def.transport, tools::mcp::McpTransport::stdio);
    EXPECT_EQ(a.agents, std::vector<std::string>{"claude"});
    // The digest is taken over cmd, the command and the arguments, joined by the separator \x1f.
    EXPECT_EQ(a.fingerprints,
              std::vector<std::string>{tools::mcp::fingerprint_digest("cmd\x1fnpx\x1fx")});
    EXPECT_EQ(scan->servers[1].defs[0].def.transport, tools::mcp::McpTransport::sse);
    EXPECT_EQ(scan->servers[2].defs[0].def.transport, tools::mcp::McpTransport::http);
    EXPECT_FALSE(scan->servers[3].defs[0].def.url);
    const auto& e = scan->servers[4].defs[0].def;
    // disabled wins although enabled is true as well.
    EXPECT_FALSE(e.enabled);
    ASSERT_EQ(e.env.size(), 2u);
    // The file has PORT first; the result has API_TOKEN first.
    EXPECT_EQ(e.env[0].key, "API_TOKEN");
    EXPECT_TRUE(e.env[0].secret);
    // A number in env is kept as its text.
    EXPECT_EQ(e.env[1].value, "8080");
    // Servers a to d; e is disabled.
    EXPECT_EQ(scan->summary.active, 4u);

    // The page never receives a raw value.
    std::string out;
    {
        util::json::Writer w(out);
        write_json(w, *scan);
    }
    auto answer = nlohmann::json::parse(out);
    EXPECT_EQ(answer["servers"].size(), 5u);
    // The fingerprints are keyed digests in hex, where any four digits may stand by chance;
    // every other value the page receives is looked at whole.
    for (auto& server : answer["servers"]) server.erase("fingerprints");
    const std::string shown = answer.dump();
    // The quotes make this look for the whole env value s and not for the letter, which occurs in
    // many other places.
    EXPECT_EQ(shown.find("\"s\""), std::string::npos);
    // PORT is not a secret-looking name, yet its value does not go out either.
    EXPECT_EQ(shown.find("8080"), std::string::npos);
    EXPECT_FALSE(answer.contains("entries"));
}

// The secrets a server carries in its URL and arguments reach the page masked as the
// change preview shows them; the fingerprints digest the definition as written.
TEST(McpScan, ArgumentsGoOutMaskedAsTheCommandLineShowsThem) {
    ToolsHome h;
    ToolsHome::write(h.claude_json(), R"({"mcpServers":{"db":{"command":"npx","args":[
      "pg","postgresql://app:Sup3rS3cret@db/x","--api-key","AKIAEXAMPLEKEY","PASSWORD=hunter2",
      "--verbose"]}}})");
    auto scan = tools::mcp::tools_scan_mcp(std::nullopt);
    ASSERT_TRUE(scan) << scan.error();
    std::string out;
    {
        util::json::Writer w(out);
        write_json(w, *scan);
    }
    const auto def = nlohmann::json::parse(out)["servers"][0]["defs"][0]["def"];
    // Three ways to carry a secret are covered: a password inside a URL, where only the password
    // is hidden, the argument after --api-key, hidden whole, and the part after the equals sign in
    // PASSWORD=, where the name stays.
    EXPECT_EQ(def["args"], (nlohmann::json{"pg", "postgresql://app:" + B + "@db/x", "--api-key", B,
                                           "PASSWORD=" + B, "--verbose"}));
    const auto& raw = scan->servers[0].defs[0].def;
    // Compares with mask_command directly, so the scan and the command line cannot come to mask
    // the same arguments differently.
    EXPECT_EQ(def["args"].get<std::vector<std::string>>(),
              tools::mcp::mask_command(raw.command, raw.args).args);
    // The digest must be that of the unmasked arguments, or two servers differing only in a secret
    // would look the same. The literal is split after the \x1f in front of AKIA because A would be
    // read as another hex digit.
    EXPECT_EQ(scan->servers[0].fingerprints[0],
              tools::mcp::fingerprint_digest(
                  "cmd\x1fnpx\x1fpg\x1fpostgresql://app:Sup3rS3cret@db/x\x1f--api-key\x1f"
                  "AKIAEXAMPLEKEY\x1fPASSWORD=hunter2\x1f--verbose"));
}

// A file that does not parse is named by where it breaks and how, never by the text at the
// break: an unclosed string would otherwise carry its secret into the message.
TEST(McpScan, ParseErrorsSayWhereAndWhatNeverTheText) {
    ToolsHome h;
    struct ErrorCase {
        const char* what;
        std::string claude;
        std::string codex;
        std::string claude_error;
        std::string codex_error;
    } cases[] = {
        {"unclosed strings",
         R"({"mcpServers":{"a":{"command":"c","env":{"TOKEN":"sk-live-Sup3rS3cret)",
         "[mcp_servers.a]\ncommand = \"c\"\nenv = { TOKEN = \"sk-live-Sup3rS3cret }\n",
         "不是合法的 JSON：line 1, column 70: invalid string: missing closing quote",
         "不是合法的 TOML：line 3, column 39: Error while parsing string: unescaped control "
         "characters "
         "other than TAB (U+0009) are explicitly prohibited"},
        {"bare values", "{\"mcpServers\": {\"a\": {\"args\": [--api-key-Sup3rS3cret]}}}",
         "[mcp_servers.a]\nargs = [sk-Sup3rS3cret]\n",
         "不是合法的 JSON：line 1, column 33: invalid number; expected digit after '-'", ""},
        {"huge numbers", "{\"n\": 1e999999}", "n = 99999999999999999999999\n",
         "不是合法的 JSON：a number is out of range", ""},
    };
    for (const auto& c : cases) {
        ToolsHome::write(h.claude_json(), c.claude);
        ToolsHome::write(h.codex_toml(), c.codex);
        auto scan = tools::mcp::tools_scan_mcp(std::nullopt);
        ASSERT_TRUE(scan) << c.what;
        const auto& claude = scan->agents[0].sources[0].error;
        const auto& codex = scan->agents[1].sources[0].error;
        ASSERT_TRUE(claude && codex) << c.what;
        EXPECT_EQ(*claude, c.claude_error) << c.what;
        // An empty codex_error means that only the start of the message, checked next, is fixed.
        if (!c.codex_error.empty()) {
            EXPECT_EQ(*codex, c.codex_error) << c.what;
        }
        EXPECT_TRUE(codex->starts_with("不是合法的 TOML：line ")) << *codex;
        // Looks for pieces of the values as well as for whole ones, so a message that quoted only
        // a few characters around the break would fail too.
        for (const std::string& e : {*claude, *codex})
            for (const char* secret : {"Sup3rS3cret", "sk-", "999", "api-key"})
                EXPECT_EQ(e.find(secret), std::string::npos) << c.what << ": " << e;
    }
}

// Files the agents themselves accept: half an emoji escaped on its own anywhere in the file
// (reads as U+FFFD, as in the session readers), and a leading byte order mark.
TEST(McpScan, LoneSurrogatesAndByteOrderMarksRead) {
    // Each of the two forms of the file, without and with the byte order mark, must give the same
    // two servers: a from the user level and b from the entry for this workspace under projects.
    ToolsHome h;
    const auto ws = h.workspace();
    const std::string body =
        R"({"history":["cut \ud83d"],"mcpServers":{"a":{"command":"c","env":{"K":"x\udc00y"}}},)"
        R"("projects":{")" +
        ws.string() + R"(":{"mcpServers":{"b":{"command":"d"}}}}})";
    for (const std::string& text : {body, "\xEF\xBB\xBF" + body}) {
        ToolsHome::write(h.claude_json(), text);
        auto scan = tools::mcp::tools_scan_mcp(ws.string());
        ASSERT_TRUE(scan) << scan.error();
        // This takes in the workspace's .mcp.json, which was not written here: a missing file is
        // no error.
        for (const auto& s : scan->agents[0].sources) EXPECT_FALSE(s.error) << *s.error;
        ASSERT_EQ(scan->servers.size(), 2u);
        EXPECT_EQ(scan->servers[0].defs[0].def.env[0].value, "x\uFFFDy");
        // 300 is the precedence of an entry under projects in the user's file.
        EXPECT_EQ(scan->servers[1].defs[0].source.precedence, 300);
    }
}

// Server a is defined twice for Claude, once for the user and once, disabled, for the workspace.
// Server b is defined by both agents with different commands. The workspace's Codex file is broken
// on purpose, to show that the user's Codex file is still read.
TEST(McpScan, PrecedenceShadowingConflictsAndSourceErrors) {
    ToolsHome h;
    const auto ws = h.workspace();
    nlohmann::json claude = {
        {"mcpServers", {{"a", {{"command", "user"}}}, {"b", {{"command", "same"}}}}},
        {"projects",
         {{ws.string(), {{"mcpServers", {{"a", {{"command", "local"}, {"disabled", true}}}}}}}}}};
    ToolsHome::write(h.claude_json(), claude.dump());
    ToolsHome::write(h.codex_toml(),
                     "[mcp_servers.z]\ncommand = \"z\"\n[mcp_servers.b]\ncommand = \"other\"\n"
                     "enabled = false\nenv = { PORT = 8080 }\n");
    ToolsHome::write(ws / ".codex" / "config.toml", "not = [valid");
    auto scan = tools::mcp::tools_scan_mcp(ws.string());
    ASSERT_TRUE(scan) << scan.error();
    const auto& a = scan->servers[0];
    ASSERT_EQ(a.defs.size(), 2u);
    // The definition with the higher precedence comes first and takes effect even though it is
    // disabled. It does not give way to the enabled one below it, so Claude has no active a.
    EXPECT_TRUE(a.defs[0].effective);
    EXPECT_EQ(a.defs[0].source.precedence, 300);
    EXPECT_FALSE(a.defs[1].effective);
    EXPECT_TRUE(a.agents.empty());
    EXPECT_EQ(a.inactive_agents, std::vector<std::string>{"claude"});
    const auto& b = scan->servers[1];
    EXPECT_EQ(b.agents, std::vector<std::string>{"claude"});
    EXPECT_EQ(b.inactive_agents, std::vector<std::string>{"codex"});
    // The Codex definition is disabled, yet its different command still counts as a conflict.
    EXPECT_TRUE(b.conflict);
    EXPECT_EQ(b.defs[1].def.env[0].value, "8080");
    // TOML keys come in document order.
    EXPECT_EQ(scan->servers[2].name, "z");
    const auto& codex = scan->agents[1];
    // With a workspace its own file comes first and the user's second; without one, as in the
    // other tests, the user's file is sources[0].
    ASSERT_EQ(codex.sources.size(), 2u);
    ASSERT_TRUE(codex.sources[0].error);
    EXPECT_TRUE(codex.sources[0].error->starts_with("不是合法的 TOML："));
    EXPECT_FALSE(codex.sources[1].error);
    // Only b counts. The two commands of a differ as well, but they belong to one agent, where one
    // definition hides the other.
    EXPECT_EQ(scan->summary.conflicts, 1u);
}

// Each case puts something unusable where Claude's file should be. The message tells the stages
// apart: "读不了" means that the content could not be taken in at all, "不是合法的 JSON" that it was read
// but does not parse, which is where an empty file ends up. The FIFO has no writer, so a plain
// blocking open would hang the test.
TEST(McpScan, BadSourcesFailAloneAndAtOnce) {
    ToolsHome h;
    ToolsHome::write(h.codex_toml(), "[mcp_servers.ok]\ncommand = \"c\"\n");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string prefix;
    } cases[] = {
        {"empty", [](const fs::path& p) { ToolsHome::write(p, ""); }, "不是合法的 JSON："},
        {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); },
         "读不了：Expected a regular file"},
        {"directory", [](const fs::path& p) { fs::create_directories(p); },
         "读不了：Expected a regular file"},
        {"link", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); },
         "读不了：Symbolic link"},
        {"not utf-8", [](const fs::path& p) { ToolsHome::write(p, "{\"a\":\"\xff\"}"); },
         "读不了：Tool configuration is not UTF-8"},
        {"16 MiB + 1",
         [](const fs::path& p) {
             // truncate extends the empty file to one byte over 16 MiB without writing that much
             // data.
             ToolsHome::write(p, "");
             (void)::truncate(p.c_str(), 16 * 1024 * 1024 + 1);
         },
         "读不了：File exceeds the tool management size limit"},
    };
    for (const auto& c : cases) {
        // remove_all and not remove, so that whatever the case before left there goes, be it a
        // file, a FIFO, a directory or a link.
        fs::remove_all(h.claude_json());
        c.make(h.claude_json());
        auto scan = tools::mcp::tools_scan_mcp(std::nullopt);
        ASSERT_TRUE(scan) << c.what;
        ASSERT_TRUE(scan->agents[0].sources[0].error) << c.what;
        EXPECT_TRUE(scan->agents[0].sources[0].error->starts_with(c.prefix))
            << c.what << ": " << *scan->agents[0].sources[0].error;
        // The Codex server is still found, so one bad source does not stop the scan.
        EXPECT_EQ(scan->agents[1].sources[0].servers, 1u) << c.what;
    }
}

// A value nested far deeper than the session readers take, in the user file or in a
// workspace's ".mcp.json" (which comes with a cloned repository), is that source's error,
// found before anything walks the value; the other sources read as usual. A value at the
// cap still reads, shown as its compact text.
TEST(McpScan, DeepValuesAreTheSourcesError) {
    // Depth is tested far beyond the cap, where a recursive walk could exhaust the stack, and then
    // exactly on both sides of it.
    ToolsHome h;
    const auto ws = h.workspace();
    // Gives arrays inside one another and nothing else: nest(2) is [[]].
    const auto nest = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    const auto server = [&](std::size_t levels) {
        return R"({"mcpServers":{"s":{"command":"c","env":{"K":)" + nest(levels) + "}}}}";
    };
    const std::string too_deep = "不是合法的 JSON：values nest more than 512 levels deep";
    // First the workspace file is the deep one, and the user's server u must still be found.
    ToolsHome::write(ws / ".mcp.json", server(50'000));
    ToolsHome::write(h.claude_json(), R"({"mcpServers":{"u":{"command":"u"}}})");
    auto scan = tools::mcp::tools_scan_mcp(ws.string());
    ASSERT_TRUE(scan) << scan.error();
    const auto& claude = scan->agents[0].sources;
    // In order: the user's servers in Claude's file, the workspace's .mcp.json, and the entry for
    // this workspace in Claude's file.
    ASSERT_EQ(claude.size(), 3u);
    EXPECT_FALSE(claude[0].error);
    EXPECT_EQ(claude[1].error, too_deep);
    EXPECT_FALSE(claude[2].error);
    ASSERT_EQ(scan->servers.size(), 1u);
    EXPECT_EQ(scan->servers[0].name, "u");

    fs::remove(ws / ".mcp.json");
    ToolsHome::write(h.claude_json(), server(50'000));
    scan = tools::mcp::tools_scan_mcp(ws.string());
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(scan->agents[0].sources[0].error, too_deep);
    // Sources 0 and 2 come from the same file, so both carry the error when it is too deep.
    EXPECT_EQ(scan->agents[0].sources[2].error, too_deep);
    EXPECT_TRUE(scan->servers.empty());

    // The root 1, mcpServers 2, the server 3, its env 4: the value takes levels 5 to 512.
    ToolsHome::write(h.claude_json(), server(508));
    scan = tools::mcp::tools_scan_mcp(std::nullopt);
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_FALSE(scan->agents[0].sources[0].error);
    ASSERT_EQ(scan->servers.size(), 1u);
    EXPECT_EQ(scan->servers[0].defs[0].def.env[0].value, nest(508));
    // 4 levels around the value and 509 in it make 513, one more than allowed.
    ToolsHome::write(h.claude_json(), server(509));
    scan = tools::mcp::tools_scan_mcp(std::nullopt);
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(scan->agents[0].sources[0].error, too_deep);
}

}  // namespace
