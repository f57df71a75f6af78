// The first line of a trash bundle's "session.jsonl" as the session reader meets it: a
// preview, an ordinary session or an error, never a crash.

#include <cstddef>
#include <cstdint>

#include "agents/codex/trash_storage.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::write_file("codex/trash/session.jsonl", fuzz::as_text(data, size));
    (void)agents::codex::trash_storage::preview(path.string());
    return 0;
}
