#pragma once

// What the LLM trace fuzz targets check of a trace read again under a budget of a few
// entries: one that was not cut answers as the whole read did; one that was cut says so and
// is the whole read stopped early, its inputs the first ones of the whole trace in file order
// and every call's inputs among them.

#include <cstdio>
#include <cstdlib>

#include "engine/session_budget.hpp"
#include "llm_trace/model.hpp"

namespace fuzz {

// A budget of one entry to a few dozen, set by the input's first byte, for as long as it lives.
class TraceBudget {
  public:
    TraceBudget(const std::uint8_t* data, std::size_t size) {
        engine::SessionBudget::set_bytes_for_tests(2048 + (size > 0 ? data[0] : 0) * 256u);
    }
    ~TraceBudget() { engine::SessionBudget::set_bytes_for_tests(0); }
    TraceBudget(const TraceBudget&) = delete;
    TraceBudget& operator=(const TraceBudget&) = delete;
};

[[noreturn]] inline void trace_cut_fault(const char* what) {
    std::fprintf(stderr, "the trace read under a budget %s\n", what);
    std::abort();
}

// `evidence_in_order`: whether the reader keeps its inputs in file order (Claude Code's does;
// a Codex trace adds a turn's untaken background when its read ends).
inline void check_trace_cut(const llm_trace::Trace& whole, const llm_trace::Trace& cut,
                            bool evidence_in_order) {
    if (!cut.partial) {
        if (llm_trace::to_json(cut) != llm_trace::to_json(whole))
            trace_cut_fault("was not cut and differs from the whole read");
        return;
    }
    if (llm_trace::to_json(cut).find(",\"partial\":true}") == std::string::npos)
        trace_cut_fault("was cut and its answer does not say so");
    if (evidence_in_order) {
        if (cut.evidence.size() > whole.evidence.size())
            trace_cut_fault("was cut and holds more inputs than the whole read");
        for (std::size_t i = 0; i < cut.evidence.size(); ++i) {
            const llm_trace::Evidence& a = cut.evidence[i];
            const llm_trace::Evidence& b = whole.evidence[i];
            if (a.line != b.line || a.kind != b.kind || a.text != b.text)
                trace_cut_fault("was cut and its inputs are not the first of the whole read");
        }
    }
    for (const llm_trace::Call& call : cut.calls)
        for (std::uint64_t index : call.evidence)
            if (index >= cut.evidence.size()) trace_cut_fault("names an input it does not hold");
}

}  // namespace fuzz
