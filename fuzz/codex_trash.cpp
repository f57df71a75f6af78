// Bytes as the files a Codex delete reads back: a bundle's manifest (read by the recovery of
// an interrupted delete, which then acts on a scratch Codex home), the index files split by
// thread id, and relative paths formed below a root. "@ROOT@" in the input stands for the
// scratch home's canonical path, so that manifests of this home reach the recovery's moves
// and rewrites. Home and bundle are rebuilt for every input.

#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/codex/trash_bundle.hpp"
#include "agents/codex/trash_delete.hpp"
#include "support.hpp"

namespace ts = agents::codex::trash_storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::as_text(data, size);
    const auto base = fuzz::scratch() / "trash";
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    const auto home = base / "home";
    const auto trash = base / "legacy-trash";
    fuzz::write_file("trash/home/sessions/a.jsonl", "{\"type\":\"session_meta\"}\n");
    fuzz::write_file("trash/home/session_index.jsonl", "{\"id\":\"t-1\"}\n{\"id\":\"t-2\"}\n");
    const auto root = std::filesystem::canonical(home);

    std::string text(input);
    for (std::size_t at = text.find("@ROOT@"); at != std::string::npos;
         at = text.find("@ROOT@", at)) {
        text.replace(at, 6, root.native());
        at += root.native().size();
    }

    (void)ts::read_bundle_json(text);
    const auto parts = ts::index_parts(text, "t-1");
    if (parts.kept.size() + parts.removed.size() != text.size()) __builtin_trap();
    (void)ts::safe_path(root, text.substr(0, text.find('\n')));

    fuzz::write_file("trash/legacy-trash/codex-delete-x/manifest.json", text);
    fuzz::write_file("trash/legacy-trash/codex-delete-x/journal/session_index.jsonl",
                     "{\"id\":\"t-1\"}\n{\"id\":\"t-2\"}\n");
    fuzz::write_file("trash/legacy-trash/codex-delete-x/sessions/b.jsonl", "{}\n");
    (void)ts::recover_interrupted(root, trash);
    (void)ts::read_index(base / "legacy-trash" / "codex-delete-x" / "manifest.json");
    return 0;
}
