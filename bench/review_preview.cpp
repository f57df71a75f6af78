// review_selection_preview of a 20,000-message selection of a generated 100 MB Claude Code
// session: cold (the plan cache empty, every selected message tokenised) and warm (the same
// session state again: nothing tokenised), beside one read_session of the same file in the
// same run. Prints the three times and the warm/read ratio. Target: warm <= 2x the read.

#include <chrono>
#include <cstdio>
#include <numeric>
#include <vector>

#include "agents/source.hpp"
#include "claude_bench_support.hpp"
#include "claude_home_gen.hpp"
#include "review_material/preview.hpp"
#include "sessions/session_commands.hpp"
#include "watch/digest.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Measures how long a preview of a large selection takes compared with reading the whole session.
// main generates one session file, reads it once untimed to get its digest and message count, and
// times read_session three times. It then calls the same preview four times with identical
// arguments: the first call is the cold figure and fills what the later, warm calls reuse, so no
// other preview may run before it.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    bench_support::ScratchHome home("review");
    bench_gen::Rng rng(42);
    bench_gen::SessionOptions big;
    big.session_id = "big-session";
    big.target_bytes = 100u << 20;
    const auto file = bench_gen::write_session(home.projects() / "-Users-dev-proj", rng, big);
    const std::string path = file.string();

    auto source = agents::source("claude");
    auto messages = (*source)->read_session_at(path, std::nullopt);
    if (!messages) {
        std::fprintf(stderr, "read failed: %s\n", messages.error().c_str());
        return 1;
    }
    // Taken over the whole session, not just the selection, and before the messages are cleared
    // below.
    const auto digest = watch::messages_digest(*messages);
    // A session of 5,000 messages would be selected whole, as indices 0 to 4999; a longer one
    // stops at index 19999.
    const std::size_t n = std::min<std::size_t>(messages->size(), 20000);
    std::vector<std::uint64_t> selected(n);
    std::iota(selected.begin(), selected.end(), 0);
    std::printf("session: %.1f MB, %zu messages; selection: %zu messages\n",
                static_cast<double>(std::filesystem::file_size(file)) / 1e6, messages->size(), n);
    // The digest, the count and the indices are all that is needed from here on, so the messages
    // are dropped before any timing starts.
    messages->clear();

    // A start value above any real time, so the first run replaces it.
    double read_ms = 1e300;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        auto answer = sessions::session::read_session("claude", path, std::nullopt, std::nullopt);
        read_ms = std::min(read_ms, ms_since(start));
        if (!answer) return 1;
    }
    // The time is taken before the result is checked or copied into the pair, so neither counts
    // towards it.
    const auto run = [&] {
        const auto start = Clock::now();
        auto preview =
            review_references::preview("claude", path, *digest, selected, {}, {}, true, true);
        const double ms = ms_since(start);
        if (!preview) {
            std::fprintf(stderr, "preview failed: %s\n", preview.error().c_str());
            std::exit(1);
        }
        return std::pair{ms, *preview};
    };
    // Must stay ahead of the warm loop: the same call made a second time is no longer cold.
    const auto [cold_ms, cold] = run();
    double warm_ms = 1e300;
    for (int i = 0; i < 3; ++i) warm_ms = std::min(warm_ms, run().first);
    std::printf("preview: %llu tokens in %llu segments, limit %llu\n",
                static_cast<unsigned long long>(cold.input_tokens),
                static_cast<unsigned long long>(cold.segment_count),
                static_cast<unsigned long long>(cold.material_limit));
    std::printf("read_session (best of 3): %.1f ms\n", read_ms);
    std::printf("preview cold: %.1f ms (%.2fx the read)\n", cold_ms, cold_ms / read_ms);
    std::printf("preview warm (best of 3): %.1f ms (%.2fx the read; target <= 2x)\n", warm_ms,
                warm_ms / read_ms);
    return 0;
}
