// History lines read by the LLM trace: the Claude Code call reconstruction with its answer
// JSON, and the Codex background context fed the same lines as rollout records.

#include <unistd.h>

#include "llm_trace/claude.hpp"
#include "llm_trace/codex_context.hpp"
#include "llm_trace/read.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    for (bool review : {false, true}) {
        const int fd = fuzz::memory_file(text);
        util::LineReader lines(fd);
        if (auto trace = llm_trace::claude::parse_mode(lines, review))
            (void)llm_trace::to_json(*trace);
        ::close(fd);
        // The same lines through the parallel read of the trace command.
        llm_trace::HistoryReader reader(util::UniqueFd(fuzz::memory_file(text)), nullptr,
                                        text.size());
        auto both = llm_trace::claude::read_with_recordings(reader, std::nullopt, review);
        if (both.history) (void)llm_trace::to_json(*both.history);
    }
    const int fd = fuzz::memory_file(text);
    util::LineReader lines(fd);
    llm_trace::Records records(lines);
    llm_trace::codex_context::Context context(false);
    std::vector<llm_trace::HistoryEvent> events;
    while (auto rec = records.next()) {
        const auto type = util::json::text_member(rec->value, "type");
        context.read(events, rec->line, std::nullopt, type.value_or(""), rec->value);
    }
    context.finish(events);
    ::close(fd);
    return 0;
}
