#pragma once

// The beside task: work that runs on a thread of its own while the caller goes on with its
// part, and whose answer the caller waits for before it leaves (the Claude trace joins its
// calls while the recorded bodies are read; the Codex delete re-checks, hashes and frees beside the
// bundle it writes; the statistics scan reads recorded MCP calls beside the rollouts; the trace
// reads its recordings beside the history). A thread of its own, not a task of the pool: the
// caller's part runs on the pool and may wait for it, and the work may itself wait on the pool. The
// answer, or the exception the work threw, comes from the future's get(); a future left unasked
// waits for the work in its destructor. Where no thread can be started, std::system_error is thrown
// here and the work is dropped.

#include <future>
#include <type_traits>
#include <utility>

namespace engine {

template <class F>
[[nodiscard]] std::future<std::invoke_result_t<std::decay_t<F>>> run_beside(F&& work) {
    return std::async(std::launch::async, std::forward<F>(work));
}

}  // namespace engine
