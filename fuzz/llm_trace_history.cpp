// History lines read by the LLM trace: the Claude Code call reconstruction with its answer
// JSON, and the Codex background context fed the same lines as rollout records. Both Claude
// Code reads are made again under a budget of a few entries (fuzz/llm_trace_cut.hpp).

#include <unistd.h>

#include "llm_trace/claude.hpp"
#include "llm_trace/codex_context.hpp"
#include "llm_trace/read.hpp"
#include "llm_trace_cut.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto serial = [&](bool review) {
        const int fd = fuzz::memory_file(text);
        util::LineReader lines(fd);
        auto trace = llm_trace::claude::parse_mode(lines, review);
        ::close(fd);
        return trace;
    };
    // The same lines through the parallel read of the trace command.
    const auto parallel = [&](bool review) {
        llm_trace::HistoryReader reader(util::UniqueFd(fuzz::memory_file(text)), nullptr,
                                        text.size());
        return llm_trace::claude::read_with_recordings(reader, std::nullopt, review).history;
    };
    for (bool review : {false, true}) {
        auto whole = serial(review);
        if (whole) (void)llm_trace::to_json(*whole);
        auto whole_parallel = parallel(review);
        if (whole_parallel) (void)llm_trace::to_json(*whole_parallel);
        const fuzz::TraceBudget budget(data, size);
        if (auto cut = serial(review); whole && cut) fuzz::check_trace_cut(*whole, *cut, true);
        if (auto cut = parallel(review); whole_parallel && cut)
            fuzz::check_trace_cut(*whole_parallel, *cut, true);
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
