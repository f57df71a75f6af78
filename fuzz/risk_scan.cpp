// Any file of a skill through the risk scanner: the first byte picks the file's place in
// the skill (script, markdown, test fixture, plain file), the rest is its content.

#include <array>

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
    const auto path = fuzz::write_file("risk/file", content);
    (void)tools::risk::scan_file(rel, path);
    return 0;
}
