// Any file of a skill through the risk scanner: the first byte picks the file's place in
// the skill (script, markdown, test fixture, plain file), the rest is its content.

#include <array>
#include <cstdlib>

#include "support.hpp"
#include "tools/risk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::array<std::string_view, 8> places = {
        "SKILL.md",  "scripts/run",   "tool.py",   "tests/case.md",
        "notes.txt", "lib/a.spec.ts", "README.MD", "Hooks/pre"};
    if (size == 0) return 0;
    const std::string_view rel = places[data[0] % places.size()];
    const std::string_view content = fuzz::as_text(data + 1, size - 1);
    std::string out;
    {
        util::json::Writer w(out);
        w.begin_array();
        for (const auto& f : tools::risk::scan_text(rel, content)) tools::risk::write_json(w, f);
        w.end_array();
    }
    // The whole-file pass only picks the lines the rules look at.
    const auto found = tools::risk::scan_text(rel, content);
    const auto by_lines = tools::risk::scan_text_by_lines(rel, content);
    if (found.size() != by_lines.size()) std::abort();
    for (std::size_t i = 0; i < found.size(); ++i)
        if (found[i].rule != by_lines[i].rule || found[i].line != by_lines[i].line ||
            found[i].level != by_lines[i].level || found[i].excerpt != by_lines[i].excerpt)
            std::abort();
    const auto path = fuzz::write_file("risk/file", content);
    (void)tools::risk::scan_file(rel, path);
    return 0;
}
