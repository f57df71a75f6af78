// What the skill change commands read back from disk or the page: the crash journal of an
// interrupted change, a managed copy's marker (from memory and through the bounded,
// link-refusing read), the records of the adopt and repair requests, and the SKILL.md line
// diff over two halves of the input.

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "tools/link.hpp"
#include "tools/skills_write.hpp"
#include "tools/textdiff.hpp"
#include "types/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    namespace sw = tools::skills_write;

    if (auto journal = sw::decode_journal(text)) {
        for (const auto& u : journal->undo) (void)sw::render(u);
        // What is read back must write out to the same journal.
        if (!sw::decode_journal(sw::encode_journal(*journal))) __builtin_trap();
    }

    (void)tools::link::parse_copy_marker(text);
    fuzz::write_file("copy/.brackwell-link.json", text);
    (void)tools::link::read_copy_marker(fuzz::scratch() / "copy");

    if (auto doc = types::parse_json_text(text)) {
        (void)sw::decode_adopt_request(*doc);
        (void)sw::decode_repair_request(*doc);
        (void)sw::decode_delete_options(*doc);
    }

    const std::size_t half = size / 2;
    const auto diff = tools::textdiff::line_diff(text.substr(0, half), text.substr(half));
    if (diff.hunks.size() > 400) __builtin_trap();
    std::string out;
    {
        util::json::Writer w(out);
        tools::textdiff::write_json(w, diff);
    }
    return 0;
}
