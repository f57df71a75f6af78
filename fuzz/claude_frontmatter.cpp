// The frontmatter and description of a command or skill file, and the slash-command scan
// of a workspace holding it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/claude/slash_commands.hpp"
#include "agents/skill_files.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The user's own home plays no part: the scan's home is the scratch directory.
    static const bool home_set = ::setenv("FENNELWICK_TEST_HOME", fuzz::scratch().c_str(), 1) == 0;
    (void)home_set;
    const std::string_view text = fuzz::as_text(data, size);
    (void)agents::skill_files::parse_frontmatter(text);
    (void)agents::skill_files::prettify_name(text);
    (void)agents::skill_files::cap_desc(text);
    (void)agents::skill_files::project_basename(text);
    fuzz::write_file("ws/.claude/commands/git/c.md", text);
    fuzz::write_file("ws/.claude/skills/s/SKILL.md", text);
    (void)agents::claude::chat_slash_commands((fuzz::scratch() / "ws").string());
    return 0;
}
