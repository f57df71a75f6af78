// Live tail of a large session: the time from appending one record to a 100 MB
// Claude Code session until the watcher hands "session:append" to the window,
// beside the time of one read_session of the same file.
//
// The watcher runs with its production timings, real inotify and the real
// Claude reader, so the latency holds the 200 ms debounce, the read of what was
// appended (a session shown whole is read on from where its last read ended),
// the digest of the new messages and their payload. The gap between the two
// figures is what the watch adds to a read.
//
// Beside the latency, the CPU the process spends per append, from the append until the
// event and through the watcher's poll after it: what an open session that an agent keeps
// writing to costs while it is shown whole.
//
// FENNELWICK_BENCH_MB overrides the size (default 100).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "agents/source.hpp"
#include "watch/snapshot.hpp"
#include "watch/watcher.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kWords[] = {
    "the",   "function", "returns", "a",     "value", "when",     "called", "with",
    "empty", "list",     "update",  "tests", "so",    "parser",   "edge",   "cases",
    "build", "fails",    "missing", "naïve", "结果",  "ファイル", "`make`", "**note**",
};

std::string prose(std::mt19937& rng, int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
        if (i) s += rng() % 11 == 0 ? "\n\n" : " ";
        s += kWords[rng() % std::size(kWords)];
    }
    return s;
}

// One conversational round: a prompt, an assistant reply with a tool call, the
// tool's result, and a closing answer.
void write_round(std::ofstream& out, std::mt19937& rng, long& n, std::string& parent) {
    using nlohmann::json;
    const auto next = [&](json record) {
        const std::string uuid = "00000000-0000-4000-8000-" + [&] {
            char b[13];
            std::snprintf(b, sizeof b, "%012ld", n++);
            return std::string(b);
        }();
        record["uuid"] = uuid;
        record["parentUuid"] = parent.empty() ? json(nullptr) : json(parent);
        record["sessionId"] = "bench";
        record["timestamp"] = "2025-01-01T00:00:00.000Z";
        record["isSidechain"] = false;
        record["cwd"] = "/work/bench";
        parent = uuid;
        out << record.dump() << '\n';
    };
    const std::string tool_id = "toolu_" + std::to_string(n);
    next({{"type", "user"}, {"message", {{"role", "user"}, {"content", prose(rng, 40)}}}});
    next({{"type", "assistant"},
          {"message",
           {{"role", "assistant"},
            {"model", "claude-sonnet-4-5"},
            {"content", json::array({{{"type", "text"}, {"text", prose(rng, 80)}},
                                     {{"type", "tool_use"},
                                      {"id", tool_id},
                                      {"name", "Bash"},
                                      {"input", {{"command", "make -j4 test"}}}}})}}}});
    next({{"type", "user"},
          {"message",
           {{"role", "user"},
            {"content", json::array({{{"type", "tool_result"},
                                      {"tool_use_id", tool_id},
                                      {"content", prose(rng, 200)}}})}}}});
    next({{"type", "assistant"},
          {"message",
           {{"role", "assistant"},
            {"model", "claude-sonnet-4-5"},
            {"stop_reason", "end_turn"},
            {"content", json::array({{{"type", "text"}, {"text", prose(rng, 60)}}})}}}});
}

double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Window final : public watch::MainWindow {
  public:
    void emit(std::string_view event, std::string_view) override {
        std::lock_guard lock(mutex_);
        if (event == "session:append") ++appends_;
        last_ = Clock::now();
        cv_.notify_all();
    }
    // Waits for the next append after `seen`; returns when it arrived.
    Clock::time_point wait_after(int seen) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return appends_ > seen; });
        return last_;
    }
    int appends() {
        std::lock_guard lock(mutex_);
        return appends_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int appends_ = 0;
    Clock::time_point last_{};
};

struct Home {
    fs::path root;
    fs::path session;
    long records = 0;
    std::string parent;
    std::mt19937 rng{7};

    Home() {
        std::string tmpl = (fs::temp_directory_path() / "fwk-bench-watch-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        ::setenv("FENNELWICK_TEST_HOME", root.c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
        const fs::path project = root / ".claude" / "projects" / "-work-bench";
        fs::create_directories(project);
        session = project / "7d1f2a40-0000-4000-8000-000000000001.jsonl";
        long mb = 100;
        if (const char* env = std::getenv("FENNELWICK_BENCH_MB")) mb = std::atol(env);
        std::ofstream out(session, std::ios::binary);
        while (static_cast<long>(out.tellp()) < mb * 1024 * 1024) {
            write_round(out, rng, records, parent);
        }
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void append_round() {
        std::ofstream out(session, std::ios::binary | std::ios::app);
        write_round(out, rng, records, parent);
    }
};

Home& home() {
    static Home h;
    return h;
}

void BM_ReadSession(benchmark::State& state) {
    auto source = agents::source("claude");
    const std::string path = home().session.string();
    std::size_t messages = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto msgs = (*source)->read_session(path);
        const auto t1 = Clock::now();
        if (!msgs) {
            state.SkipWithError(msgs.error().c_str());
            return;
        }
        messages = msgs->size();
        benchmark::DoNotOptimize(msgs->data());
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["MB"] = static_cast<double>(fs::file_size(home().session)) / (1024 * 1024);
}

// The parts of one check besides the read: the source's metadata fingerprint
// and the comparison, which serialises and hashes every message.
void BM_CheckParts(benchmark::State& state) {
    auto source = agents::source("claude");
    const std::string path = home().session.string();
    auto msgs = (*source)->read_session(path);
    if (!msgs) {
        state.SkipWithError(msgs.error().c_str());
        return;
    }
    const bool compare = state.range(0) == 1;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (compare) {
            auto r = watch::MessageSnapshot{}.compare(*msgs);
            benchmark::DoNotOptimize(r);
        } else {
            auto fp = (*source)->metadata_fingerprint(path);
            benchmark::DoNotOptimize(fp);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.SetLabel(compare ? "compare" : "metadata_fingerprint");
}

void BM_AppendToEvent(benchmark::State& state) {
    auto window = std::make_shared<Window>();
    const std::string path = home().session.string();
    if (auto started = watch::watch_session(window, "claude", path, std::nullopt, std::nullopt);
        !started) {
        state.SkipWithError(started.error().c_str());
        return;
    }
    // One untimed round first: the first check after the start pays for cold
    // caches and fresh allocations.
    {
        const int seen = window->appends();
        home().append_round();
        window->wait_after(seen);
    }
    double cpu = 0;
    for (auto _ : state) {
        // Past the 400 ms throttle of the previous check, so only the debounce
        // and the work of the check are measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        const int seen = window->appends();
        const double c0 = cpu_seconds();
        const auto t0 = Clock::now();
        home().append_round();
        const auto t1 = window->wait_after(seen);
        if (window->appends() == seen) {
            state.SkipWithError("no session:append within 60 s");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        // The poll after the check finds the files unchanged; its CPU is the append's too.
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        cpu += cpu_seconds() - c0;
    }
    state.counters["CPU_s_per_append"] =
        state.iterations() > 0 ? cpu / static_cast<double>(state.iterations()) : 0;
    (void)watch::unwatch_session();
}

BENCHMARK(BM_ReadSession)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CheckParts)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_AppendToEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
