// The default text pre-test looks at the raw JSON bytes of a session file; a needle holding
// a character that JSON escapes must still find the text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agents/fake_source.hpp"

namespace fs = std::filesystem;

namespace {

// FakeSource answers contains_text itself; this one keeps the shared default.
class DefaultPreTest final : public agents::SessionSource {
  public:
    testing_support::FakeSource inner;
    std::string name() const override { return "x"; }
    agents::Result<std::vector<types::ProjectInfo>> list_projects(bool a, bool b) const override {
        return inner.list_projects(a, b);
    }
    agents::Result<types::SessionPage> list_sessions(std::string_view k, std::uint64_t o,
                                                     std::uint64_t l, bool a,
                                                     bool b) const override {
        return inner.list_sessions(k, o, l, a, b);
    }
    agents::Result<std::vector<types::Msg>> read_session(std::string_view p) const override {
        return inner.read_session(p);
    }
    agents::Result<types::SessionTranscript> read_child_session(std::string_view a,
                                                                std::string_view b) const override {
        return inner.read_child_session(a, b);
    }
    agents::Status rename_session(std::string_view, std::string_view) const override { return {}; }
    std::string trash_title(std::string_view) const override { return {}; }
    agents::AgentCommand resume_command(std::string_view) const override { return {}; }
    agents::AgentCommand new_session_command() const override { return {}; }
    std::vector<types::SlashCommand> chat_slash_commands(std::string_view) const override {
        return {};
    }
    agents::ChatEvent parse_chat_line(std::string_view) const override {
        return agents::ChatIgnored{};
    }
    std::optional<std::string> image_src(const nlohmann::json&) const override {
        return std::nullopt;
    }
    agents::Result<types::UsageSummary> usage_summary(std::string_view) const override {
        return types::UsageSummary{};
    }
    agents::Result<std::optional<std::string>> last_prompt(std::string_view) const override {
        return std::optional<std::string>{};
    }
    agents::Result<std::vector<stats::types::Turn>> read_turns(std::string_view) const override {
        return std::vector<stats::types::Turn>{};
    }
    std::optional<std::string> metadata_fingerprint(std::string_view) const override {
        return std::nullopt;
    }
};

TEST(DefaultContainsText, FindsNeedlesThatJsonEscapes) {
    const fs::path file =
        fs::temp_directory_path() / ("fw-escape-" + std::to_string(::getpid()) + ".jsonl");
    std::ofstream(file, std::ios::binary)
        << R"({"type":"user","message":{"content":"say \"Hi\" to C:\\dir\tnow\u001F \u00fc \"Ärger\""}})"
        << "\n";
    DefaultPreTest source;
    const struct {
        std::string needle;
        bool found;
    } cases[] = {
        {"say \"hi\"", true},      // quote
        {"c:\\dir", true},         // backslash
        {"dir\tnow", true},        // control character with a short escape
        {"now\x1f", true},         // control character written as \u00XX (any hex case)
        {"\"\u00e4rger\"", true},  // quote in a needle that is not ASCII
        {"say \"hello\"", false}, {"to c:", true},  // nothing to escape: unchanged behaviour
    };
    for (const auto& c : cases) {
        EXPECT_EQ(source.contains_text(file.string(), c.needle), c.found) << c.needle;
    }
    fs::remove(file);
}

}  // namespace
