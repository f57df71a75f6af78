// A skill's SKILL.md: the frontmatter block read by the skills list and detail (its own
// reader, not the slash-command one), parsed from memory and through the bounded read.

#include "support.hpp"
#include "tools/frontmatter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    std::string out;
    {
        util::json::Writer w(out);
        tools::skills::write_json(w, tools::skills::parse_frontmatter(text));
    }
    (void)tools::skills::unquote(text);
    fuzz::write_file("skill/SKILL.md", text);
    (void)tools::skills::read_frontmatter(fuzz::scratch() / "skill");
    return 0;
}
