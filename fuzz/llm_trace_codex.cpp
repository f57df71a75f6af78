// Codex LLM traces: a rollout read as the history trace and the identity scan read it, and
// one trace bundle (manifest, event log, a raw zstd shard and a shard packed here from
// entry bytes) read by the bundle reader and the code-mode MCP scan. The parts are cut
// from one input at "\n===\n". The history trace is read again under a budget of a few
// entries: cut, its calls are the first of the whole read (fuzz/llm_trace_cut.hpp); the
// bundle too, its inputs then the first of the whole read's. Rollouts whose requests carry no
// response id are told by their token counts (seed "token_counts").

#include <fcntl.h>
#include <zstd.h>

#include <vector>

#include "llm_trace/codex.hpp"
#include "llm_trace/native/codex.hpp"
#include "llm_trace/native/codex_mcp.hpp"
#include "llm_trace_cut.hpp"
#include "support.hpp"
#include "util/io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::as_text(data, size);
    std::vector<std::string_view> parts;
    for (int i = 0; i < 4; ++i) {
        const std::size_t cut = rest.find("\n===\n");
        if (cut == std::string_view::npos) break;
        parts.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 5);
    }
    parts.push_back(rest);
    parts.resize(5);

    const auto rollout = fuzz::write_file("codex/r.jsonl", parts[0]);
    const auto bundle = fuzz::write_file("traces/trace-x-T/manifest.json", parts[1]).parent_path();
    fuzz::write_file("traces/trace-x-T/trace.jsonl", parts[2]);
    fuzz::write_file("traces/trace-x-T/payloads/000000.zst", parts[3]);
    std::string packed(ZSTD_compressBound(parts[4].size()), '\0');
    const std::size_t n =
        ZSTD_compress(packed.data(), packed.size(), parts[4].data(), parts[4].size(), 1);
    packed.resize(ZSTD_isError(n) ? 0 : n);
    fuzz::write_file("traces/trace-x-T/payloads/000001.zst", packed);
    const auto root = bundle.parent_path();
    ::setenv("FENNELWICK_TEST_HOME", fuzz::scratch().c_str(), 1);
    ::setenv("CODEX_ROLLOUT_TRACE_ROOT", root.c_str(), 1);

    const auto history = [&](bool review) {
        util::UniqueFd fd = util::open_fd(rollout.c_str(), O_RDONLY);
        util::LineReader lines(fd.get());
        return llm_trace::codex::parse_mode(lines, review);
    };
    for (bool review : {false, true}) {
        const auto whole = history(review);
        const fuzz::TraceBudget budget(data, size);
        const auto cut = history(review);
        if (!whole || !cut) continue;
        fuzz::check_trace_cut(*whole, *cut, false);
        if (cut->calls.size() > whole->calls.size())
            fuzz::trace_cut_fault("was cut and holds more calls than the whole read");
        for (std::size_t i = 0; i < cut->calls.size(); ++i) {
            // A request told by its token count is named by the usage record that follows it,
            // which the cut may have left unread: only the last call may keep its line's name.
            const bool unnamed =
                i + 1 == cut->calls.size() && cut->calls[i].id.starts_with("line-");
            if ((cut->calls[i].id != whole->calls[i].id && !unnamed) ||
                cut->calls[i].line != whole->calls[i].line)
                fuzz::trace_cut_fault("was cut and its calls are not the first of the whole read");
        }
    }
    // Read from a later line, as the newest part of a session is: no call before it.
    {
        const std::uint64_t from = 1 + size % 16;
        util::UniqueFd part_fd = util::open_fd(rollout.c_str(), O_RDONLY);
        util::LineReader part_lines(part_fd.get());
        if (const auto part = llm_trace::codex::parse_mode(part_lines, false, from))
            for (const llm_trace::Call& call : part->calls)
                if (call.line < from)
                    fuzz::trace_cut_fault("read from a line and holds a call before it");
    }
    util::UniqueFd fd = util::open_fd(rollout.c_str(), O_RDONLY);
    util::LineReader lines(fd.get());
    auto identity = llm_trace::native::codex::codex_identity(lines);
    const llm_trace::native::codex::Contexts none;
    const auto& contexts = identity ? identity->contexts : none;
    // The bundle read again under a budget: its records are read in order, so a cut read's
    // inputs are the first of the whole read's.
    for (bool review : {false, true}) {
        const std::optional<std::string> parent =
            review ? std::optional<std::string>("P") : std::nullopt;
        const auto whole =
            llm_trace::native::codex::read_codex(root, "T", parent, contexts, review);
        std::optional<llm_trace::Trace> cut;
        {
            const fuzz::TraceBudget budget(data, size);
            engine::SessionBudget::Read account(0);
            cut =
                llm_trace::native::codex::read_codex(root, "T", parent, contexts, review, &account);
        }
        if (whole && cut) fuzz::check_trace_cut(*whole, *cut, true);
        if (!whole && cut && !cut->partial)
            fuzz::trace_cut_fault("found calls the whole read did not");
    }
    (void)llm_trace::native::codex_mcp::code_mode_mcp_calls([] { return true; });
    return 0;
}
