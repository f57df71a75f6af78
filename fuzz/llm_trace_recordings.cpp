// Claude Code native recordings: a session history, the recording index and a request and
// a response body, cut from one input at "\n===\n", read as the trace reader reads them:
// through the plain readers and through the one parallel read, which is made again under a
// budget of a few entries (fuzz/llm_trace_cut.hpp).

#include <fcntl.h>

#include <vector>

#include "llm_trace/claude.hpp"
#include "llm_trace/native/claude.hpp"
#include "llm_trace/native/native.hpp"
#include "llm_trace/read.hpp"
#include "llm_trace_cut.hpp"
#include "support.hpp"
#include "util/io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::as_text(data, size);
    std::vector<std::string_view> parts;
    for (int i = 0; i < 3; ++i) {
        const std::size_t cut = rest.find("\n===\n");
        if (cut == std::string_view::npos) break;
        parts.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 5);
    }
    parts.push_back(rest);
    parts.resize(4);
    const auto history = fuzz::write_file("rec/s.jsonl", parts[0]);
    const auto root = fuzz::write_file("rec/bodies/index.jsonl", parts[1]).parent_path();
    fuzz::write_file("rec/bodies/r/1.request.json", parts[2]);
    fuzz::write_file("rec/bodies/r/1.response.json", parts[3]);
    util::json::Parser parser;
    (void)llm_trace::native::json_file(parser, root, "r/1.request.json");
    util::UniqueFd fd = util::open_fd(history.c_str(), O_RDONLY);
    util::LineReader lines(fd.get());
    (void)llm_trace::native::claude::read_claude(root, lines, false);
    // The same history and recordings through the one parallel read of the trace command.
    const auto merged = [&] {
        llm_trace::HistoryReader reader(util::open_fd(history.c_str(), O_RDONLY), nullptr,
                                        parts[0].size());
        auto both = llm_trace::claude::read_with_recordings(reader, root, false);
        if (both.history && both.recorded) both.history->merge(std::move(*both.recorded));
        return std::move(both.history);
    };
    const auto whole = merged();
    if (whole) (void)llm_trace::to_json(*whole);
    const fuzz::TraceBudget budget(data, size);
    if (const auto cut = merged(); whole && cut) fuzz::check_trace_cut(*whole, *cut, true);
    return 0;
}
