// A Claude Code session file read as the reader screen reads it: every line
// converted to a message, the messages linked (parents, turns, sub-agent
// links), given identities and post-processed, then written as the JSON of
// the answer, which must parse back.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agents/claude/reader.hpp"
#include "support.hpp"
#include "types/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const int fd = fuzz::memory_file(text);
    // The first byte also decides whether the file counts as a sub-agent's.
    const bool in_subagents = size > 0 && (data[0] & 1) != 0;
    std::vector<types::Msg> msgs =
        agents::claude::read_session_fd(fd, "/fuzz/projects/-p/s.jsonl", in_subagents);
    ::close(fd);
    std::string answer;
    {
        types::Writer w(answer);
        w.begin_array();
        for (const types::Msg& m : msgs) types::write_json(w, m);
        w.end_array();
    }
    if (!nlohmann::json::accept(answer)) {
        std::fprintf(stderr, "the answer is not JSON: %s\n", answer.c_str());
        std::abort();
    }
    return 0;
}
