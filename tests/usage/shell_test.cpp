/*
 * Checks how a command line or a tool name is reduced to one short word. Text that may be JSON
 * goes through extract_first_command, which picks a command string and yields its first meaningful
 * word; first_token_of does that word step on plain text, and extract_mcp_server handles tool
 * names separately. Each test walks a table of inputs, and nullopt stands for "nothing usable",
 * never an empty string.
 */
#include "usage/shell.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Opt = std::optional<std::string>;

struct ShellCase {
    const char* input;
    Opt expected;
};

TEST(ShellExtractFirstCommand, JsonInputsAndPlainCommandLines) {
    const ShellCase cases[] = {
        {R"({"command":"git status"})", "git"},
        {R"({"command":"  /usr/bin/python3 -m pytest"})", "python3"},
        {R"({"cmd":"ls -la"})", "ls"},
        {R"({"input":"cargo test","cmd":"ls"})", "cargo"},
        // The first string among the keys wins, even when it is empty.
        {R"({"command":"","cmd":"ls"})", std::nullopt},
        // Non-string values are passed over.
        {R"({"command":null,"input":3,"cmd":"make all"})", "make"},
        // No usable key: the JSON text itself is the command line.
        {R"({"command":["bash","-lc","ls"]})", R"(command":["bash","-lc","ls)"},
        {R"({"command": ["bash", "-lc", "ls"]})", "command"},
        {"  \t\n ls -la  \n", "ls"},
        {"npm run build", "npm"},
        {"42", "42"},
        {R"("git status")", "git"},
        {"{not json", "not"},
        {"", std::nullopt},
        {" \u3000\u00a0", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usage::shell::extract_first_command(c.input), c.expected) << c.input;
    }
}

TEST(ShellFirstTokenOf, SkipsAssignmentsAndWrappersAndCleansTheWord) {
    // A word that cleans down to nothing ends the search: "!= x" gives nullopt and does not move
    // on to x. "=x" has no name before the equals sign, so it is no assignment and is cleaned to
    // x. Wrapper names are case-sensitive, as Sudo shows.
    const ShellCase cases[] = {
        {"FOO=1 BAR=2 node app.js", "node"},
        {"env NODE_ENV=test npx jest", "npx"},
        {"sudo -u bob ls", "-u"},
        {"time exec command nohup git log", "git"},
        {"nohup", std::nullopt},
        {"A=1 B=2", std::nullopt},
        {"./scripts/run.sh --fast", "run.sh"},
        {"(cd /tmp && make)", "cd"},
        {"'git' status", "git"},
        {"/usr/local/bin/", std::nullopt},
        {"!= x", std::nullopt},
        {"=x y", "x"},
        {"Sudo ls", "Sudo"},
        {"\u00a0caf\u00e9\u2003ls", "caf\u00e9"},
        {"\"\u00e9t\u00e9\u00bb", "\u00e9t\u00e9"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usage::shell::first_token_of(c.input), c.expected) << c.input;
    }
}

TEST(ShellExtractMcpServer, ServerIsTheSegmentAfterThePrefix) {
    // The name runs up to the next double underscore, so single ones stay inside it, as in
    // plugin_x_y.
    const ShellCase cases[] = {
        {"mcp__github__create_issue", "github"},
        {"mcp__plugin_x_y__tool", "plugin_x_y"},
        {"mcp__srv", "srv"},
        {"mcp__", std::nullopt},
        {"mcp____tool", std::nullopt},
        {"Mcp__x__y", std::nullopt},
        {"Bash", std::nullopt},
        {"mcp_", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usage::shell::extract_mcp_server(c.input), c.expected) << c.input;
    }
}

}  // namespace
