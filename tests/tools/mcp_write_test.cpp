/*
 * Drives edits of MCP server entries in JSON and TOML configuration, first as plain text in and
 * text out, then as requests against files on disk. The text tests build mutations with small
 * helpers, run them through patch_text and compare either exact bytes or reparsed values. The
 * request tests follow a fixed order: a preview returns steps, blocked edits and stamps, and an
 * apply must hand those stamps back, or it is answered as stale. The last test kills a forked
 * child after each step of an apply and checks from the parent that the files on disk are wholly
 * old or wholly new.
 */
#include "tools/mcp_write.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tools/mcp.hpp"
#include "tools/tools_home.hpp"
#include "types/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace mw = tools::mcp_write;
using test_support::ToolsHome;

// Builds an add-or-update. Command, args and env are the whole new state of those keys: an
// argument left at its empty default removes the old value from an existing entry instead of
// keeping it, as the merge tests below rely on.
mw::Mutation put(std::string command, std::vector<std::string> args = {},
                 std::vector<mw::KeyValue> env = {}) {
    mw::Mutation m;
    m.kind = mw::Mutation::Kind::put;
    m.input.command = std::move(command);
    m.input.args = std::move(args);
    m.input.env = std::move(env);
    return m;
}

// Carries no name: the server it applies to is the first half of the pair it is put in.
mw::Mutation removal() {
    mw::Mutation m;
    m.kind = mw::Mutation::Kind::remove;
    return m;
}

// Switches an existing entry on or off; the input part stays at its defaults because only the flag
// matters for this kind.
mw::Mutation enabled(bool on) {
    mw::Mutation m;
    m.kind = mw::Mutation::Kind::set_enabled;
    m.enabled = on;
    return m;
}

// Runs the edits over text in memory. The path appears word for word in the error messages that
// the JSON tests compare, so changing it here means changing them too.
std::expected<std::string, std::string> patch_json(
    std::string_view text, std::vector<std::pair<std::string, mw::Mutation>> edits) {
    return mw::patch_text(
        text, mw::FileEdits{"/f.json", std::move(edits), tools::McpFormat::json_servers});
}

// The TOML twin of patch_json; its path likewise shows up in the expected errors.
std::expected<std::string, std::string> patch_toml(
    std::string_view text, std::vector<std::pair<std::string, mw::Mutation>> edits) {
    return mw::patch_text(
        text, mw::FileEdits{"/f.toml", std::move(edits), tools::McpFormat::toml_servers});
}

TEST(JsonEdit, EmptyFileBecomesOneMember) {
    // Blank text counts as an empty object, so both inputs give the same bytes. The result has no
    // newline at its end, and the blank input's own whitespace is gone.
    for (const char* text : {"", "  \n"}) {
        auto out = patch_json(text, {{"s", put("c")}});
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(
            *out,
            "{\n  \"mcpServers\": {\n    \"s\": {\n      \"command\": \"c\",\n      \"type\": "
            "\"stdio\"\n    }\n  }\n}");
    }
}

TEST(JsonEdit, EverythingOutsideTheValueStays) {
    auto out = patch_json(R"({"theme":"dark"})", {{"s", put("c")}});
    ASSERT_TRUE(out);
    // A member added to a one-line root goes after a comma on a new line, while the root's closing
    // brace stays where it was. That is why the text ends in two braces side by side.
    EXPECT_TRUE(out->starts_with("{\"theme\":\"dark\",\n  \"mcpServers\": {"));
    EXPECT_TRUE(out->ends_with("\n  }}"));

    // Mixes CRLF line ends, odd spacing and members after the servers, so that reprinting the
    // whole document would show up as a byte difference.
    const std::string before =
        "{\r\n \"a\" : 1,\r\n \"mcpServers\": {\"x\": "
        "{\"command\":\"old\",\"disabled\":true,\"keep\":7}},\r\n \"z\": [1, 2]\r\n}\r\n";
    out = patch_json(before, {{"x", put("new")}});
    ASSERT_TRUE(out);
    // Only the value of mcpServers is printed anew, with plain \n line ends even in a CRLF file;
    // the bytes before and after that value are unchanged.
    EXPECT_TRUE(out->starts_with("{\r\n \"a\" : 1,\r\n \"mcpServers\": {\n"));
    EXPECT_TRUE(out->ends_with("},\r\n \"z\": [1, 2]\r\n}\r\n"));
    const auto doc = nlohmann::json::parse(*out);
    // The update overwrites command, adds type, drops disabled and leaves the unknown member keep
    // alone.
    EXPECT_EQ(doc["mcpServers"]["x"],
              (nlohmann::json{{"command", "new"}, {"keep", 7}, {"type", "stdio"}}));

    out = patch_json(*out, {{"x", removal()}});
    ASSERT_TRUE(out);
    // Removing the last server leaves an empty object behind; the mcpServers member itself is not
    // deleted.
    EXPECT_NE(out->find("\"mcpServers\": {}"), std::string::npos);

    // Two puts of one name: the second merges over the first.
    out = patch_json("{}", {{"x", put("a", {"1"})}, {"x", put("b")}});
    // The args of the first put are gone, because the second put has none and an update replaces
    // args as a whole.
    EXPECT_EQ(nlohmann::json::parse(*out)["mcpServers"]["x"],
              (nlohmann::json{{"command", "b"}, {"type", "stdio"}}));
}

TEST(JsonEdit, RefusesWhatItCannotEditSafely) {
    const std::string cannot = "Cannot prepare valid MCP configuration at /f.json";
    // In order: a root that is not an object, servers that are null, a repeated mcpServers key, a
    // missing colon, an unclosed string and a bare word. All of them get one message that names
    // the path but not the offending text.
    for (const char* text :
         {"[]", R"({"mcpServers":null})", R"({"mcpServers":{}, "mcpServers":{}})", R"({"a" 1})",
          "{\"a\":\"unterminated", "nonsense"})
        EXPECT_EQ(patch_json(text, {{"s", put("c")}}).error(), cannot) << text;
    // A complete root followed by more text gets a different message from the cases above, so the
    // two errors have to stay distinct.
    EXPECT_EQ(patch_json("{} trailing", {{"s", put("c")}}).error(),
              "Prepared MCP configuration is invalid at /f.json");
}

TEST(JsonEdit, SizeLimit) {
    // Padding inside another member so the result lands exactly on the limit.
    const std::string head = "{\"pad\":\"";
    // Measures the output with an empty pad. Each x added to the pad then adds exactly one byte to
    // the result, since text outside the servers is copied as it is.
    auto base = patch_json(head + "\"}", {{"s", put("c")}});
    ASSERT_TRUE(base);
    const std::size_t fixed = base->size();
    const std::size_t limit = 16u * 1024 * 1024;
    // If the output with an empty pad takes F bytes, a pad of 16,777,216 - F bytes makes the
    // result exactly 16 MiB, which must still pass: the limit is inclusive.
    const std::string exact = head + std::string(limit - fixed, 'x') + "\"}";
    EXPECT_TRUE(patch_json(exact, {{"s", put("c")}}));
    // One byte more is refused. The input is still below the limit at this point, because the new
    // server has not been added to it yet, so it is the size of the result that counts.
    EXPECT_EQ(
        patch_json(head + std::string(limit - fixed + 1, 'x') + "\"}", {{"s", put("c")}}).error(),
        "MCP configuration exceeds the size limit");
}

// Gives arrays inside arrays: nest(2) is [[]]. Zero levels would give an empty string, which is
// not a JSON value.
std::string nest(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// Only the servers an edit names are printed: the others keep their text as written, so a
// value at the nesting cap costs no printing, and a file nesting deeper than the session
// readers take is refused before anything walks it.
TEST(JsonEdit, OnlyTouchedServersArePrinted) {
    // The root, the servers object and the server itself add three levels around the 507 arrays,
    // 510 in all, which is accepted. The spacing and the number among the args would not survive a
    // reprint or a strict reading of the entry.
    const std::string kept = R"({ "command" :"k",  "args":[ "a" ,1],"deep":)" + nest(507) + "}";
    const std::string text = "{\"mcpServers\": {\"y\": " + kept + ", \"z\":\t7}}";
    auto out = patch_json(text, {{"s", put("c")}});
    ASSERT_TRUE(out) << out.error();
    // Inside the servers object the whitespace around members is laid out anew, so the tab before
    // 7 becomes a space, but the value of y keeps its bytes. The new s comes out before y, in name
    // order.
    EXPECT_EQ(*out,
              "{\"mcpServers\": {\n    \"s\": {\n      \"command\": \"c\",\n      \"type\": "
              "\"stdio\"\n    },\n    \"y\": " +
                  kept + ",\n    \"z\": 7\n  }}");
    // A touched server is printed whole, the members an edit keeps included.
    out =
        patch_json(R"({"mcpServers":{"y":{"command":"old","keep":[1,{}]}}})", {{"y", put("new")}});
    ASSERT_TRUE(out) << out.error();
    // Being touched costs y its layout: the kept array is spread over lines, one element each,
    // while the empty object inside it stays as {}.
    EXPECT_EQ(*out,
              "{\"mcpServers\":{\n    \"y\": {\n      \"command\": \"new\",\n      \"keep\": [\n"
              "        1,\n        {}\n      ],\n      \"type\": \"stdio\"\n    }\n  }}");

    const std::string cannot = "Cannot prepare valid MCP configuration at /f.json";
    // With the three objects around it, 510 arrays make 513 levels, over the 512 the readers
    // allow. The deep value belongs to x while the edit names s, so untouched servers are checked
    // as well. At 50,000 levels a recursive walk could exhaust the stack and crash the test
    // instead of failing it.
    for (std::size_t levels : {std::size_t{510}, std::size_t{50'000}})
        EXPECT_EQ(patch_json(R"({"mcpServers":{"x":{"command":"c","args":)" + nest(levels) + "}}}",
                             {{"s", put("c")}})
                      .error(),
                  cannot)
            << levels;

    // A kept member that prints larger than a file may be: printing stops at the limit.
    std::string wide = "[";
    // The text is only about 40 KB, but printed with indentation each of the 40 elements takes
    // about 0.5 MB, since every level gets its own lines. Together that is some 20 MB, beyond the
    // 16 MiB limit.
    for (int i = 0; i < 40; ++i) wide += (i ? "," : "") + nest(500);
    wide += "]";
    EXPECT_EQ(
        patch_json(R"({"mcpServers":{"x":{"command":"c","keep":)" + wide + "}}}", {{"x", put("d")}})
            .error(),
        "MCP configuration exceeds the size limit");
}

// Each shape of a Codex file: the edit must leave the rest of the document equal and the
// touched entry exactly as asked (the editor proves both; the test checks again).
TEST(TomlEdit, Shapes) {
    // Holds no expected text: the check is derived from the input itself, so a new shape needs
    // only a document and its edits. The first field labels a failure.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, mw::Mutation>> edits;
    } cases[] = {
        {"no table yet", "# top\nmodel = \"o3\"\n\n[other]\nx = 1\n", {{"s", put("c", {"a"})}}},
        {"inline under [mcp_servers]",
         "[mcp_servers]\ns = { command = \"old\", startup = 5 }\nt = { command = \"t\" }\n",
         {{"s", put("new")}}},
        {"disable inline",
         "[mcp_servers]\ns = { command = \"old\" } # note\n",
         {{"s", enabled(false)}}},
        {"sections and env anywhere",
         "[mcp_servers.s]\ncommand = \"old\"\nenabled = false\n\n[x]\ny = "
         "2\n\n[mcp_servers.s.env]\nA = \"1\"\n",
         {{"s", put("new", {}, {{"B", "2"}})}}},
        {"root dotted keys",
         "mcp_servers.s.command = \"old\"\nmcp_servers.s.args = [\"a\",\n  \"b\", # c\n]\nother = "
         "true\n",
         {{"s", enabled(true)}}},
        {"root inline table",
         "mcp_servers = { s = { command = \"old\" }, t = { command = \"t\" } }\nk = 'v'\n",
         {{"s", removal()}}},
        {"quoted names",
         "[mcp_servers.\"my server\"]\ncommand = \"old\"\n[mcp_servers.'lit.name']\ncommand = "
         "\"l\"\n",
         {{"my server", put("x")}, {"lit.name", removal()}}},
        {"CRLF",
         "a = 1\r\n[mcp_servers.s]\r\ncommand = \"\"\"multi\r\nline\"\"\"\r\n",
         {{"s", put("c")}, {"n", put("d")}}},
        {"keys kept on update",
         "[mcp_servers.s]\ncommand = \"old\"\ntool_timeout_sec = 30\nenv = { A = \"1\" }\nenabled "
         "= false\n[mcp_servers.s.tools.x]\nok = true\n",
         {{"s", put("new")}}},
        {"drop with subtables",
         "[mcp_servers.s]\ncommand = \"old\"\n[[mcp_servers.s.list]]\nv = 1\n[z]\nq = 1979-05-27 "
         "07:32:00Z\n",
         {{"s", removal()}}},
    };
    for (const auto& c : cases) {
        auto out = patch_toml(c.text, c.edits);
        ASSERT_TRUE(out) << c.what << ": " << out.error();
        const auto old_doc = toml::parse(c.text);
        const auto new_doc = toml::parse(*out);
        // Takes the table by value, so both parsed documents stay whole, and removes everything
        // the edits were allowed to touch. An emptied mcp_servers goes too: in the first case the
        // old file has no such table and the new one has it only for s, and the two must still
        // compare equal.
        auto strip = [&](toml::table d) {
            if (auto* s = d.get_as<toml::table>("mcp_servers")) {
                for (const auto& [n, m] : c.edits) s->erase(n);
                if (s->empty()) d.erase("mcp_servers");
            }
            return d;
        };
        // Compares parsed values, so comments and spacing are not covered here; the tests that
        // follow compare text for those. The new text is printed on failure because the values
        // alone would not show what went wrong.
        EXPECT_TRUE(strip(old_doc) == strip(new_doc)) << c.what << "\n" << *out;
    }
}

TEST(TomlEdit, WhatTheEntriesBecome) {
    auto out = patch_toml("# keep me\n[other]\nx = 1\n", {{"s", put("c", {"a"})}});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->starts_with("# keep me\n[other]\nx = 1\n"));
    // An entry new to the file is written as a section of its own, after the existing content.
    EXPECT_NE(out->find("[mcp_servers.s]\ncommand = \"c\"\nargs = [\"a\"]\n"), std::string::npos);
    // No bare parent header is written, since in TOML the header [mcp_servers.s] already creates
    // the parent table.
    EXPECT_EQ(out->find("[mcp_servers]\n"), std::string::npos);

    out = patch_toml("[mcp_servers]\ns = { command = \"old\" } # note\n", {{"s", enabled(false)}});
    // An entry written as an inline table stays inline: the key is added within the braces and the
    // comment after them survives.
    EXPECT_EQ(*out, "[mcp_servers]\ns = { command = \"old\", enabled = false } # note\n");

    out = patch_toml(
        "[mcp_servers.s]\ncommand = \"old\"\ntool_timeout_sec = 30\nenv = { A = \"1\" }\nenabled = "
        "false\n",
        {{"s", put("new")}});
    const auto doc = toml::parse(*out);
    EXPECT_EQ(doc["mcp_servers"]["s"]["command"].value<std::string>(), "new");
    EXPECT_EQ(doc["mcp_servers"]["s"]["tool_timeout_sec"].value<int64_t>(), 30);
    // An update without env removes the old env, and it also clears enabled = false, so an updated
    // server is no longer switched off. The timeout is not one of the update's keys and stays.
    EXPECT_FALSE(doc["mcp_servers"]["s"]["env"]);
    EXPECT_FALSE(doc["mcp_servers"]["s"]["enabled"]);

    const std::string cannot = "Cannot prepare valid MCP configuration at /f.toml";
    // An array of tables or a plain number under mcp_servers has no place for a named server, so
    // both are refused just like text that does not parse.
    EXPECT_EQ(patch_toml("[[mcp_servers]]\nname = \"x\"\n", {{"s", put("c")}}).error(), cannot);
    EXPECT_EQ(patch_toml("mcp_servers = 5\n", {{"s", put("c")}}).error(), cannot);
    EXPECT_EQ(patch_toml("x = [", {{"s", put("c")}}).error(), cannot);
    // Switching needs an entry that exists; an unknown name is an error and does not create one.
    EXPECT_EQ(patch_toml("", {{"s", enabled(true)}}).error(), cannot);
}

// Splits text so that joining the pieces gives it back exactly. Each piece keeps its \n, and a
// last line without one still counts: "a\nb" gives "a\n" and "b", and empty text gives no pieces.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const auto nl = text.find('\n', at);
        const auto end = nl == std::string_view::npos ? text.size() : nl + 1;
        out.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// A server written as a section is edited where it stands: only the lines of keys whose
// values change are replaced, removed or added; every other line keeps its bytes.
TEST(TomlEdit, SectionsAreEditedInPlace) {
    // Every value is written in a way a reprint would lose: a literal string, an array over
    // several lines with a comment inside, a hexadecimal number and an inline table with mixed
    // quotes.
    const std::string commented =
        "# fetches pages\n"
        "[mcp_servers.fetch]  # the fetcher\n"
        "command = 'npx'   # literal\n"
        "args = [\n"
        "  \"-y\",   # yes\n"
        "  \"fetcher\",\n"
        "]\n"
        "startup_timeout_ms = 0x4E20\n"
        "env = { API_TOKEN = \"t\", LEVEL = 'debug' }\n"
        "\n"
        "[other]\n"
        "x = 1\n";
    // The same file with its lines from `at` on replaced by `with` up to `to`.
    const auto lines = [&](std::string_view from, std::string_view to, std::string_view with) {
        std::string out = commented;
        const auto a = out.find(from);
        // The search for the end begins at the start found above, so passing the same marker twice
        // gives an empty range and the call inserts. With "\n[other]" as both, the new line lands
        // before the blank line that separates the sections.
        const auto b = out.find(to, a);
        return out.replace(a, b - a, with);
    };
    // Fixes the arguments to those already in the file, so that a case differs from it only in
    // command or env.
    const auto fetcher = [](std::string command, std::vector<mw::KeyValue> env) {
        return put(std::move(command), {"-y", "fetcher"}, std::move(env));
    };
    // Equal in value to the env in the file, though 'debug' is quoted differently there. Passing
    // it must leave that line alone, which shows that values are compared and not their spelling.
    const std::vector<mw::KeyValue> same_env{{"API_TOKEN", "t"}, {"LEVEL", "debug"}};
    // Unlike the cases above, these state the full expected text. Where one name is edited several
    // times, the edits apply in order and the last one decides, as in the enable, disable, enable
    // case that ends with enabled = true and keeps its comment.
    struct InPlace {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, mw::Mutation>> edits;
        std::string expected;
    } cases[] = {
        {"disable adds the key after the last one",
         commented,
         {{"fetch", enabled(false)}},
         lines("\n[other]", "\n[other]", "enabled = false\n")},
        {"enable, then disable, replace the value only",
         lines("\n[other]", "\n[other]", "enabled = false # paused\n"),
         {{"fetch", enabled(true)}, {"fetch", enabled(false)}, {"fetch", enabled(true)}},
         lines("\n[other]", "\n[other]", "enabled = true # paused\n")},
        {"update of the command alone",
         commented,
         {{"fetch", fetcher("node", same_env)}},
         lines("'npx'", "   # literal", "\"node\"")},
        {"update of env keeps it inline",
         commented,
         {{"fetch", fetcher("npx", {{"API_TOKEN", "u"}})}},
         lines("{ API_TOKEN", "\n\n[other]", "{ API_TOKEN = \"u\" }")},
        {"update drops env, with its line",
         commented,
         {{"fetch", fetcher("npx", {})}},
         lines("env = {", "\n[other]", "")},
        {"update of the arguments",
         commented,
         {{"fetch", put("npx", {"-y"}, same_env)}},
         lines("[\n  \"-y\",", "\nstartup", "[\"-y\"]")},
        {"env as its own section is replaced where it stands",
         "[mcp_servers.s]\ncommand = \"c\"\nenabled = false # off\n\n# secrets\n"
         "[mcp_servers.s.env]\nA = \"1\" # one\n\n[x]\ny = 2\n",
         {{"s", put("c", {}, {{"B", "2"}})}},
         "[mcp_servers.s]\ncommand = \"c\"\n\n# secrets\n[mcp_servers.s.env]\nB = \"2\"\n\n[x]\n"
         "y = 2\n"},
        {"new keys line up and come before a new env section",
         "[mcp_servers.s]\r\n  command = \"c\"\r\n[z]\r\nq = 1\r\n",
         {{"s", put("c", {"a"}, {{"K", "v"}})}},
         "[mcp_servers.s]\r\n  command = \"c\"\r\n  args = [\"a\"]\r\n\r\n[mcp_servers.s.env]\r\n"
         "K = \"v\"\r\n[z]\r\nq = 1\r\n"},
        {"no line end at the end of the file",
         "[mcp_servers.s]\ncommand = \"c\"",
         {{"s", enabled(false)}},
         "[mcp_servers.s]\ncommand = \"c\"\nenabled = false\n"},
        {"keys outside the update keys and sub-tables stay",
         "[mcp_servers.s]\ncommand = \"old\"\ntool_timeout_sec = 30\nenv.A = \"1\"\n"
         "[mcp_servers.s.tools.x]\nok = true\n",
         {{"s", put("new", {}, {{"A", "2"}})}},
         "[mcp_servers.s]\ncommand = \"new\"\ntool_timeout_sec = 30\nenv = { A = \"2\" }\n"
         "[mcp_servers.s.tools.x]\nok = true\n"},
        {"a byte order mark stays in front",
         "\xEF\xBB\xBF[mcp_servers.s]\ncommand = \"c\"\n",
         {{"s", enabled(false)}},
         "\xEF\xBB\xBF[mcp_servers.s]\ncommand = \"c\"\nenabled = false\n"},
    };
    for (const auto& c : cases) {
        auto out = patch_toml(c.text, c.edits);
        ASSERT_TRUE(out) << c.what << ": " << out.error();
        const auto got = lines_of(*out);
        const auto want = lines_of(c.expected);
        for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i)
            EXPECT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>")
                << c.what << ", line " << i + 1;
        // The bytes as a whole are what must match; the loop above only makes a difference easy to
        // find by naming its line.
        EXPECT_EQ(*out, c.expected) << c.what;
    }
}

// Half an emoji escaped on its own outside the servers, and a byte order mark, are kept
// byte for byte; the edit still proves its value.
TEST(JsonEdit, LoneSurrogatesAndByteOrderMarksAreKept) {
    // The doubled backslash puts the six characters of the escape into the JSON text, the first
    // half of a surrogate pair with no second half. The string ends at the brace that opens the
    // servers, which the offsets below depend on.
    const std::string history = "{\"history\": [\"cut \\ud83d\"],\r\n \"mcpServers\": {";
    const std::string kept = "\"k\": {\"command\": \"x\", \"note\": \"\\udc00\"}";
    for (const std::string bom : {"", "\xEF\xBB\xBF"}) {
        const std::string text = bom + history + kept + "}}\r\n";
        auto out = patch_json(text, {{"s", put("c")}});
        ASSERT_TRUE(out) << out.error();
        // The untouched k moves to its own line but keeps its escape as written, and the mark in
        // front and the CRLF at the end are still there.
        EXPECT_EQ(*out, bom + history +
                            "\n    \"k\": {\"command\": \"x\", \"note\": \"\\udc00\"},\n"
                            "    \"s\": {\n      \"command\": \"c\",\n      \"type\": \"stdio\"\n"
                            "    }\n  }}\r\n");
        // A touched server with a cut escape is printed with U+FFFD in its place.
        out = patch_json(text, {{"k", put("y")}});
        ASSERT_TRUE(out) << out.error();
        EXPECT_TRUE(out->starts_with(bom + history)) << *out;
        // Cuts out the servers object alone, because nlohmann::json refuses the half pair that
        // remains in history. The start is one before the end of history, on the opening brace,
        // and the length leaves off the last three characters: the root's brace and the CRLF.
        EXPECT_EQ(nlohmann::json::parse(
                      out->substr(bom.size() + history.size() - 1,
                                  out->size() - bom.size() - history.size() - 2))["k"]["note"],
                  "\uFFFD");
    }
}

// Names, keys, arguments and values full of TOML and JSON syntax come back exactly.
TEST(Edits, HostileTextRoundTrips) {
    // Each string holds something with meaning in one of the formats: quotes, escapes, separators,
    // comment signs, line breaks or a whole table header. Written without proper quoting, the last
    // one would start a table of its own.
    const std::vector<std::string> nasty = {
        "q\"uote",   "back\\slash", "new\nline", "br]acket", "eq=ual", "ha#sh",
        "do.t",      "ünï 名前",    "tab\tx",    "'single'", "\"\"\"", "[mcp_servers.evil]",
        "a = 1\n[x]"};
    for (const auto& n : nasty) {
        // The text serves as a key and as a value. None of the strings equals K, so the two keys
        // differ and two entries must come back.
        const std::vector<mw::KeyValue> env{{n, n}, {"K", n}};
        for (tools::McpFormat format :
             {tools::McpFormat::json_servers, tools::McpFormat::toml_servers}) {
            // The TOML start already holds a server named other and the JSON start holds none,
            // hence the expected totals of two and one below. A text that broke out of its quotes
            // could change that total.
            const std::string start =
                format == tools::McpFormat::json_servers
                    ? "{\"keep\": \"" + std::string("x") + "\"}"
                    : std::string("keep = \"x\"\n[mcp_servers.other]\ncommand = \"o\"\n");
            auto out = mw::patch_text(
                start, mw::FileEdits{"/f", {{n, put(n, {n, "--x", n}, env)}}, format});
            ASSERT_TRUE(out) << n << ": " << out.error();
            tools::McpSource src{.path = "/f", .format = format};
            // Reads the result with the reader for configured sources instead of a bare parser, so
            // writer and reader must agree on names, arguments and env.
            const auto read = tools::mcp::read_source_text(src, std::nullopt, *out);
            ASSERT_FALSE(read.error) << *read.error;
            const tools::mcp::McpServerDef* def = nullptr;
            // The pointer refers into read.servers, so it is good only as long as read lives and
            // is not changed.
            for (const auto& d : read.servers)
                if (d.name == n) def = &d;
            ASSERT_NE(def, nullptr) << n;
            EXPECT_EQ(def->command, n);
            EXPECT_EQ(def->args, (std::vector<std::string>{n, "--x", n}));
            ASSERT_EQ(def->env.size(), 2u);
            for (const auto& v : def->env) EXPECT_EQ(v.value, n);
            EXPECT_EQ(read.servers.size(), format == tools::McpFormat::json_servers ? 1u : 2u) << n;
        }
    }
}

TEST(RequestRecords, ObjectsArraysAndRepeatedKeys) {
    // Dereferences the result unchecked, so the literals passed in must be well-formed JSON; the
    // tests are about decoding, not parsing.
    auto parse = [](const char* text) { return *types::parse_json_text(text); };
    // A record may also come as an array, its fields taken by position: agent, name, operation,
    // definition. Inside the definition, env is a list of key and value pairs.
    auto e = mw::decode_edit(parse(R"(["codex","s","put",["stdio","c",["a"],null,[["K","V"]]]])"));
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->def->env[0].value, "V");
    // Repeated keys must reach the decoder for this to work: a parser that kept only the last
    // agent would hide the conflict and quietly pick b.
    EXPECT_EQ(mw::decode_edit(parse(R"({"agent":"a","agent":"b","name":"n","op":"put"})")).error(),
              "duplicate field `agent`");
    auto bad = mw::decode_edit(parse(R"({"agent":"a","name":"n","op":"secret-op"})"));
    ASSERT_FALSE(bad);
    // The error for an unknown operation must not repeat the value that was sent.
    EXPECT_EQ(bad.error().find("secret-op"), std::string::npos);
    // A null for args is an error, while leaving args out is fine, as the next check shows; that
    // one also has a member the decoder does not know and ignores.
    EXPECT_FALSE(mw::decode_edit(
        parse(R"({"agent":"a","name":"n","op":"put","def":{"transport":"stdio","args":null}})")));
    EXPECT_TRUE(mw::decode_edit(
        parse(R"({"agent":"a","name":"n","op":"put","def":{"transport":"stdio","unknown":1}})")));
    EXPECT_TRUE(mw::decode_stamp(parse(R"(["/p","s"])")));
}

TEST(CommandLine, MasksSecrets) {
    tools::mcp::McpServerDef d;
    d.command = "run";
    // Covers three ways a secret appears: as the argument after a telling flag, as the value of a
    // telling NAME=value, and as the password in a URL. The word plain sits between them to show
    // that ordinary arguments are left readable.
    d.args = {"--api-token", "abc", "plain", "SECRET_KEY=v", "https://u:p@h"};
    d.env = {{"A", "1", false}, {"B", "2", false}};
    // The mask is always four bullets here, whether it hides three characters or one, so it does
    // not give away the length. Env values are left out altogether and only their names are
    // listed.
    const std::string B = "\u2022\u2022\u2022\u2022";
    EXPECT_EQ(mw::command_line(d), "run --api-token " + B + " plain SECRET_KEY=" + B +
                                       " https://u:" + B + "@h [env: A, B]");
}

// The definition exists only when a command is given. Tests that go on to set headers or a url
// through e.def must therefore pass a command, or they would dereference an empty optional.
mw::McpEdit edit(std::string agent, std::string name, mw::McpOp op,
                 std::optional<std::string> command = std::nullopt) {
    mw::McpEdit e{std::move(agent), std::move(name), op, std::nullopt};
    if (command) {
        e.def = mw::McpServerInput{};
        e.def->command = *command;
    }
    return e;
}

TEST(ApplyMcp, PreviewThenApplyOnce) {
    ToolsHome h;
    ToolsHome::write(h.codex_toml(), "model = \"x\"\n[mcp_servers.s]\ncommand = \"old\"\n");
    // Two of these can be carried out, and two are there to be blocked: an agent that is not
    // supported, and a name found in no writable file. Blocked edits do not stop the others.
    const std::vector<mw::McpEdit> edits{
        edit("claude", "c", mw::McpOp::put, "npx"), edit("codex", "s", mw::McpOp::disable),
        edit("other", "o", mw::McpOp::drop), edit("claude", "missing", mw::McpOp::drop)};
    auto preview = mw::tools_apply_mcp(edits, std::nullopt, true, {});
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_EQ(preview->steps.size(), 2u);
    EXPECT_EQ(preview->steps[0].note, mw::McpStepNote::new_file);
    // Switching a server off does not alter the step's before and after, although the file does
    // change, as the check of enabled further down shows.
    EXPECT_EQ(preview->steps[1].before, preview->steps[1].after);
    ASSERT_EQ(preview->blocked.size(), 2u);
    EXPECT_EQ(preview->blocked[0].reason, mw::McpBlockReason::unsupported);
    EXPECT_EQ(preview->blocked[1].reason, mw::McpBlockReason::not_in_writable_source);
    // There is one stamp for each of the two files that will be written. The Claude file does not
    // exist yet, and its stamp says so after the slash.
    ASSERT_EQ(preview->stamps.size(), 2u);
    EXPECT_TRUE(preview->stamps[0].stamp.ends_with("/missing"));

    // Applying takes the same edits again together with the stamps from the preview; the false
    // asks for the writes.
    auto applied = mw::tools_apply_mcp(edits, std::nullopt, false, preview->stamps);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_FALSE(applied->failed);
    EXPECT_TRUE(applied->steps[0].done && applied->steps[1].done);
    // A file that did not exist has no earlier text to keep, so only the Codex file gets a backup.
    EXPECT_FALSE(fs::exists(h.home() / ".claude.json.bak"));
    EXPECT_EQ(ToolsHome::read(h.home() / ".codex" / "config.toml.bak"),
              "model = \"x\"\n[mcp_servers.s]\ncommand = \"old\"\n");
    // The backup may hold the same secrets as the file, so only the owner can read or write it.
    EXPECT_EQ(fs::status(h.home() / ".codex" / "config.toml.bak").permissions() & fs::perms::all,
              fs::perms(0600));
    const auto doc = toml::parse(ToolsHome::read(h.codex_toml()));
    EXPECT_EQ(doc["mcp_servers"]["s"]["enabled"].value<bool>(), false);

    // The stamps of one preview carry one apply. Sending them again fails the whole call with an
    // error instead of returning a report.
    EXPECT_EQ(mw::tools_apply_mcp(edits, std::nullopt, false, preview->stamps).error(),
              tools::transaction::stale_message);
}

// A Claude file the agent accepts is edited through the commands too, and a broken one is
// refused without its text.
TEST(ApplyMcp, AcceptedOddFilesAreEditedBrokenOnesNamedWithoutTheirText) {
    ToolsHome h;
    const std::string text = "\xEF\xBB\xBF{\"history\": [\"cut \\ud83d\"]}";
    ToolsHome::write(h.claude_json(), text);
    const std::vector<mw::McpEdit> edits{edit("claude", "c", mw::McpOp::put, "npx")};
    auto preview = mw::tools_apply_mcp(edits, std::nullopt, true, {});
    ASSERT_TRUE(preview) << preview.error();
    auto applied = mw::tools_apply_mcp(edits, std::nullopt, false, preview->stamps);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_FALSE(applied->failed);
    const std::string now = ToolsHome::read(h.claude_json());
    // Dropping the root's closing brace from the old text gives the exact prefix the new file must
    // have, so the byte order mark and the half emoji are covered too.
    EXPECT_TRUE(now.starts_with(text.substr(0, text.size() - 1) + ",\n  \"mcpServers\": {")) << now;
    EXPECT_EQ(ToolsHome::read(h.home() / ".claude.json.bak"), text);

    // Both files break off inside a string that contains the secret, the spot a parser's message
    // would be most likely to quote.
    ToolsHome::write(h.claude_json(), R"({"mcpServers":{"a":{"env":{"TOKEN":"sk-Sup3rS3cret)");
    ToolsHome::write(h.codex_toml(), "[mcp_servers.b]\nargs = [\"PASSWORD=Sup3rS3cret]\n");
    for (const char* agent : {"claude", "codex"}) {
        auto refused =
            mw::tools_apply_mcp({edit(agent, "c", mw::McpOp::put, "npx")}, std::nullopt, true, {});
        ASSERT_FALSE(refused) << agent;
        // Both formats share this opening; the Chinese part means "is not valid", and the name of
        // the format follows it.
        EXPECT_TRUE(refused.error().starts_with(
            "Cannot edit invalid or unavailable MCP configuration: 不是合法的"))
            << refused.error();
        EXPECT_EQ(refused.error().find("Sup3rS3cret"), std::string::npos) << refused.error();
    }
}

// A preview over a Claude file nesting 50,000 levels deep answers the source's error.
TEST(ApplyMcp, ADeepFileIsRefusedBeforeAnyPrinting) {
    ToolsHome h;
    ToolsHome::write(h.claude_json(),
                     R"({"mcpServers":{"x":{"command":"c","args":)" + nest(50'000) + "}}}");
    const std::vector<mw::McpEdit> edits{edit("claude", "c", mw::McpOp::put, "npx")};
    // The refusal comes from reading the source, so its message differs from the one patch_text
    // gives for the same nesting.
    EXPECT_EQ(mw::tools_apply_mcp(edits, std::nullopt, true, {}).error(),
              "Cannot edit invalid or unavailable MCP configuration: 不是合法的 JSON：values nest "
              "more than 512 levels deep");
}

TEST(ApplyMcp, ChangedFilesAndMissingTickets) {
    ToolsHome h;
    ToolsHome::write(h.claude_json(), "{}");
    const std::vector<mw::McpEdit> edits{edit("claude", "c", mw::McpOp::put, "npx")};
    auto preview = mw::tools_apply_mcp(edits, std::nullopt, true, {});
    ASSERT_TRUE(preview);
    // The same JSON value in different bytes. That is enough to make the preview stale, and the
    // file must keep what was written here.
    ToolsHome::write(h.claude_json(), "{ }");
    EXPECT_EQ(mw::tools_apply_mcp(edits, std::nullopt, false, preview->stamps).error(),
              tools::transaction::stale_message);
    EXPECT_EQ(ToolsHome::read(h.claude_json()), "{ }");

    auto plain = preview->stamps;
    // Cuts off everything up to the first slash, the ticket, leaving just the part that describes
    // the file. Without a ticket the whole call is refused.
    for (auto& s : plain) s.stamp = s.stamp.substr(s.stamp.find('/') + 1);
    EXPECT_EQ(mw::tools_apply_mcp(edits, std::nullopt, false, plain).error(),
              tools::transaction::stale_message);

    // With a good ticket but a client stamp that differs: a `stale` failure, nothing written.
    preview = mw::tools_apply_mcp(edits, std::nullopt, true, {});
    auto wrong = preview->stamps;
    // Keeps the ticket and its slash and falsifies only the rest: for a stamp of the form T/abc
    // this gives T/0.
    wrong[0].stamp = wrong[0].stamp.substr(0, wrong[0].stamp.find('/') + 1) + "0";
    auto report = mw::tools_apply_mcp(edits, std::nullopt, false, wrong);
    // The call itself succeeds here and the mismatch is told in the report's failed field, unlike
    // the two refusals above, which come back as errors.
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->failed);
    EXPECT_EQ(report->failed->kind, mw::McpFailKind::stale);
    EXPECT_EQ(ToolsHome::read(h.claude_json()), "{ }");

    // Repeats of one edit count separately, so 257 copies are too many even though they name a
    // single server.
    std::vector<mw::McpEdit> many(257, edit("claude", "n", mw::McpOp::drop));
    EXPECT_EQ(mw::tools_apply_mcp(many, std::nullopt, true, {}).error(),
              "Invalid MCP change request");
    // A name of blanks only, or one with a control character such as tab or DEL, makes the request
    // invalid instead of ending up among the blocked edits.
    for (const char* name : {"   ", "a\tb", "a\x7f"})
        EXPECT_EQ(
            mw::tools_apply_mcp({edit("claude", name, mw::McpOp::drop)}, std::nullopt, true, {})
                .error(),
            "Invalid MCP change request");
    // A name of 256 characters is still accepted. No such server exists, but that does not make
    // the call fail.
    EXPECT_TRUE(mw::tools_apply_mcp({edit("claude", std::string(256, 'n'), mw::McpOp::drop)},
                                    std::nullopt, true, {}));
}

TEST(ApplyMcp, BlocksAndShadowing) {
    ToolsHome h;
    const auto ws = h.workspace();
    ToolsHome::write(h.claude_json(),
                     R"({"mcpServers":{"r":{"url":"https://h"},"c":{"command":"x"}}})");
    // The workspace defines c as well, which makes the user's own c the shadowed one.
    ToolsHome::write(ws / ".mcp.json", R"({"mcpServers":{"c":{"command":"y"}}})");
    mw::McpEdit headers = edit("codex", "h", mw::McpOp::put, "c");
    headers.def->headers = {{"A", "B"}};
    mw::McpEdit remote = edit("claude", "n", mw::McpOp::put, "c");
    // The url alone makes this a remote server, even though a command is set, and it is blocked
    // for that.
    remote.def->url = "https://x";
    auto plan = mw::tools_apply_mcp(
        {edit("claude", "r", mw::McpOp::drop), edit("claude", "c", mw::McpOp::enable), headers,
         remote, edit("claude", "c", mw::McpOp::put, "z")},
        ws.string(), true, {});
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->blocked.size(), 4u);
    // Blocked entries keep the order of the request, so these positions match the first four
    // edits.
    EXPECT_EQ(plan->blocked[0].reason, mw::McpBlockReason::remote_read_only);
    EXPECT_EQ(plan->blocked[1].reason, mw::McpBlockReason::no_enable_switch);
    EXPECT_EQ(plan->blocked[2].reason, mw::McpBlockReason::headers_unsupported);
    EXPECT_EQ(plan->blocked[3].reason, mw::McpBlockReason::remote_read_only);
    ASSERT_EQ(plan->steps.size(), 1u);
    // Shadowing is only a note: the put stays among the steps, and the step names the file whose
    // entry takes precedence.
    EXPECT_EQ(plan->steps[0].note, mw::McpStepNote::shadowed);
    EXPECT_EQ(plan->steps[0].shadowed_by, (ws / ".mcp.json").string());
}

// A child killed after each step of an apply leaves the file old or new, byte for byte:
// old until the rename of the file itself, new after it, with the backup in place first.
int mcp_crash_at = -1;
// Counts hook calls from zero. The hook is installed only in the children, so the parent's copy
// stays at 0 and each fork starts afresh.
int mcp_steps_seen = 0;
// Write end of the pipe to the parent; valid only in a child that has set it.
int mcp_crash_report = -1;
// Lets steps pass until the chosen one, then reports it and kills its own process. SIGKILL cannot
// be caught, so no destructor or cleanup runs, much as in a real crash.
void mcp_crash_hook(util::ReplaceStep step) {
    if (mcp_steps_seen++ != mcp_crash_at) return;
    // The parent hears where the child stopped before it dies there.
    const auto at = static_cast<unsigned char>(step);
    // The byte stays in the pipe after the child is gone, so the parent can read it once it has
    // waited. If the write fails, the exit code 3 shows up as a child that was not killed.
    if (::write(mcp_crash_report, &at, 1) != 1) ::_exit(3);
    ::raise(SIGKILL);
}

TEST(ApplyMcp, CrashAtAnyStepLeavesOldOrNew) {
    ToolsHome h;
    const std::string old_text = "{\n  \"keep\": true\n}\n";
    const std::filesystem::path backup = h.claude_json().string() + ".bak";
    const std::vector<mw::McpEdit> edits{edit("claude", "c", mw::McpOp::put, "npx")};
    std::string new_text;
    {
        // A run without the hook provides the reference for the new text, so the test does not
        // depend on the exact layout.
        ToolsHome::write(h.claude_json(), old_text);
        auto p = mw::tools_apply_mcp(edits, std::nullopt, true, {});
        ASSERT_TRUE(mw::tools_apply_mcp(edits, std::nullopt, false, p->stamps));
        new_text = ToolsHome::read(h.claude_json());
        // If both texts were equal, the old-or-new checks below would prove nothing.
        ASSERT_NE(new_text, old_text);
    }
    // Two replacements, the backup and then the file, each reporting these steps.
    using util::ReplaceStep;
    // The order matters: a crash index is turned into a step through its position here, so a step
    // added to or moved within a replacement must be changed here as well.
    const std::vector<ReplaceStep> each = {
        ReplaceStep::make_dirs, ReplaceStep::create, ReplaceStep::write, ReplaceStep::chmod,
        ReplaceStep::sync,      ReplaceStep::guard,  ReplaceStep::rename};
    const int steps = 2 * static_cast<int>(each.size());
    // One more: past the last step the apply runs through.
    for (int step = 0; step <= steps; ++step) {
        // The previous round may have left the new text or a backup behind, so both are reset
        // before each child starts.
        ToolsHome::write(h.claude_json(), old_text);
        std::filesystem::remove(backup);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            mcp_crash_at = step;
            mcp_crash_report = report[1];
            // Set after the fork, so the parent's own writes neither count as steps nor get it
            // killed.
            tools::transaction::test_seam::set_replace_hook(mcp_crash_hook);
            auto p = mw::tools_apply_mcp(edits, std::nullopt, true, {});
            // The child leaves through _exit, so it runs neither the destructors of this test nor
            // the rest of the test program.
            const bool done = p && mw::tools_apply_mcp(edits, std::nullopt, false, p->stamps);
            ::_exit(done ? 0 : 1);
        }
        ::close(report[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        unsigned char at = 0xff;
        // The parent has closed its own write end, so when the child ends without a report this
        // read returns 0 instead of waiting forever.
        const bool reported = ::read(report[0], &at, 1) == 1;
        ::close(report[0]);
        const std::string now = ToolsHome::read(h.claude_json());
        // With an index past the last of the 14 steps nothing is killed. If an apply had more
        // steps than listed, the child would die here and the first check would fail.
        if (step == steps) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a step left over";
            EXPECT_FALSE(reported);
            EXPECT_EQ(now, new_text);
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << step;
        ASSERT_TRUE(reported) << "step " << step;
        // Both replacements run the same seven steps, so index 9 is the third step of the second
        // one: 9 % 7 = 2, the write.
        EXPECT_EQ(static_cast<ReplaceStep>(at), each[step % each.size()]) << "step " << step;
        // The hook runs after its step is done, so a child killed at index 13, the second rename,
        // already leaves the new text.
        const bool file_renamed = step == steps - 1;
        EXPECT_EQ(now, file_renamed ? new_text : old_text) << "step " << step;
        // The backup's rename is index 6. From there on the backup exists, well before the file
        // itself is replaced.
        const bool backup_renamed = step >= static_cast<int>(each.size()) - 1;
        EXPECT_EQ(std::filesystem::exists(backup), backup_renamed) << "step " << step;
        if (backup_renamed) {
            // Once it is visible under its name, the backup must hold the complete old text.
            EXPECT_EQ(ToolsHome::read(backup), old_text) << "step " << step;
        }
    }
}

}  // namespace
