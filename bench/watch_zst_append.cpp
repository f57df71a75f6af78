// Live tail of a large compressed Codex rollout: the CPU the process spends for each zstd
// frame appended to a watched ".jsonl.zst" (a real-shaped rollout, bench_gen's heavy one),
// beside the CPU of one read_session of the same file. Per append it prints the watcher's
// part (from the append until it told the window, and its poll after) and the part of the
// sidebar row the page then asks for (listing, last prompt, and the token sum when the
// append carried messages).
//
// The watcher runs with its production timings, real inotify and the real Codex source. A
// session read whole is read whole again by each check; a session shown in part (past the
// session budget: a gigabyte of text) is not, and its row's figures should cost about the
// appended frame, not a decode of the whole stream.
//
//   bench_watch_zst_append [--mb N] [--appends K] [--interval-ms T] [--plain] [--sub-agents]
//
// --mb: decoded size of the rollout (default 256); --appends: frames appended (default 8);
// --interval-ms: pause between appends (default 2000, as an agent writing one frame every
// two seconds); --plain: an uncompressed rollout, for comparison; --sub-agents: a thread that
// has spawned a sub-agent, each append a turn that spawns one more (its rollout written
// beside) and takes its report.

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "agents/source.hpp"
#include "codex_home_gen.hpp"
#include "watch/watcher.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kId = "0199a000-0000-7000-8000-00000000beef";

double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Window final : public watch::MainWindow {
  public:
    void emit(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex_);
        ++events_;
        last_grown_ = payload.find("\"grown\":true") != std::string_view::npos;
        ++kinds_[std::string(event) +
                 (payload.find("\"grown\":true") != std::string_view::npos ? " (grown)" : "")];
        cv_.notify_all();
    }
    bool wait_after(int seen, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return events_ > seen; });
    }
    int events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool last_grown() {
        std::lock_guard lock(mutex_);
        return last_grown_;
    }
    std::map<std::string, int> kinds() {
        std::lock_guard lock(mutex_);
        return kinds_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int events_ = 0;
    bool last_grown_ = false;
    std::map<std::string, int> kinds_;
};

// One short turn: a prompt and an answer, as a Codex agent appends them.
std::string turn_text(int n) {
    std::string out;
    const std::string ts = bench_gen::codex::timestamp(900000 + static_cast<std::uint64_t>(n));
    out += "{\"timestamp\":\"" + ts +
           "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":"
           "\"appended prompt " +
           std::to_string(n) + "\",\"images\":[]}}\n";
    for (int i = 0; i < 4; ++i)
        bench_gen::codex::short_agent_record(
            out, 5'000'000 + static_cast<std::uint64_t>(n) * 8 + static_cast<std::uint64_t>(i));
    return out;
}

// A turn that spawns sub-agent `n` and waits for its report, as the CLI writes it: the
// spawn call, its item and output, the sub-agent started, its message to the parent, the
// sub-agent completed, the answer.
std::string child_of(int n) {
    char id[64];
    std::snprintf(id, sizeof id, "0199a000-0000-7000-8000-%012d", n);
    return id;
}

std::string spawn_turn_text(int n) {
    const std::string ts = bench_gen::codex::timestamp(900000 + static_cast<std::uint64_t>(n));
    const std::string k = std::to_string(n);
    const std::string child = child_of(n);
    const std::string agent = "/root/worker" + k;
    const auto line = [&](const std::string& type, const std::string& payload) {
        return "{\"timestamp\":\"" + ts + "\",\"type\":\"" + type + "\",\"payload\":" + payload +
               "}\n";
    };
    const auto activity = [&](const std::string& kind) {
        return line("event_msg",
                    "{\"type\":\"item_completed\",\"item\":{\"type\":\"SubAgentActivity\",\"id\":"
                    "\"a" +
                        k + kind + "\",\"kind\":\"" + kind + "\",\"agent_thread_id\":\"" + child +
                        "\",\"agent_path\":\"" + agent + "\"}}");
    };
    std::string out;
    out += line("event_msg", "{\"type\":\"user_message\",\"message\":\"appended prompt " + k +
                                 "\",\"images\":[]}");
    out += line("response_item",
                "{\"type\":\"function_call\",\"name\":\"spawn_agent\",\"arguments\":\"{\\\"agent_"
                "type\\\": \\\"worker\\\"}\",\"call_id\":\"s" +
                    k + "\"}");
    out += line(
        "event_msg",
        "{\"type\":\"item_completed\",\"item\":{\"type\":\"CollabAgentToolCall\",\"id\":\"s" + k +
            "\",\"tool\":\"spawn_agent\",\"status\":\"completed\",\"sender_thread_id\":\"" + kId +
            "\",\"receiver_thread_ids\":[\"" + child + "\"],\"prompt\":\"go\"}}");
    out +=
        line("response_item", "{\"type\":\"function_call_output\",\"call_id\":\"s" + k +
                                  "\",\"output\":\"{\\\"agent_id\\\": \\\"" + child + "\\\"}\"}");
    out += activity("started");
    out += line("inter_agent_communication", "{\"author\":\"" + agent +
                                                 "\",\"recipient\":\"/root\",\"content\":\"part " +
                                                 k + " holds\",\"trigger_turn\":true}");
    out += activity("completed");
    for (int i = 0; i < 2; ++i)
        bench_gen::codex::short_agent_record(
            out, 5'000'000 + static_cast<std::uint64_t>(n) * 8 + static_cast<std::uint64_t>(i));
    return out;
}

// The sub-agent's own rollout, which the CLI writes beside its parent's.
void write_child(const fs::path& dir, int n) {
    const std::string child = child_of(n);
    bench_gen::codex::write_bytes(
        dir / ("rollout-2025-03-01T00-00-01-" + child + ".jsonl"),
        "{\"timestamp\":\"2025-03-01T00:00:01.000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":"
        "\"" +
            child +
            "\",\"cwd\":\"/Users/dev/heavy\",\"source\":{\"subagent\":{\"thread_spawn\":{"
            "\"parent_thread_id\":\"" +
            std::string(kId) + "\"}}}}}\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mb = 256;
    int appends = 8;
    int interval_ms = 2000;
    bool plain = false;
    bool sub_agents = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--plain") == 0) plain = true;
        if (std::strcmp(argv[i], "--sub-agents") == 0) sub_agents = true;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mb") == 0) mb = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--appends") == 0) appends = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--interval-ms") == 0) interval_ms = std::atoi(argv[i + 1]);
    }
    std::string tmpl = (fs::temp_directory_path() / "fwk-bench-watch-zst-XXXXXX").string();
    const fs::path root = ::mkdtemp(tmpl.data());
    ::setenv("FENNELWICK_TEST_HOME", root.c_str(), 1);
    ::unsetenv("CODEX_HOME");
    const fs::path dir = root / ".codex" / "sessions" / "2025" / "03" / "01";
    fs::create_directories(dir);
    const fs::path path = dir / (std::string("rollout-2025-03-01T00-00-00-") + kId +
                                 (plain ? ".jsonl" : ".jsonl.zst"));
    {
        bench_gen::codex::HeavyRollout heavy(76);
        bench_gen::codex::RolloutFile file(path, !plain);
        heavy.write(file, kId, mb << 20);
    }
    const auto append = [&](const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const std::string frame = plain ? text : bench_gen::codex::zstd_compress(text);
        out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    };
    // A thread that has spawned a sub-agent before it is watched, as a long one has.
    if (sub_agents) {
        write_child(dir, 1'000'000);
        append(spawn_turn_text(1'000'000));
    }
    std::printf("rollout: %.1f MB of zstd, about %llu MB decoded\n",
                static_cast<double>(fs::file_size(path)) / 1e6,
                static_cast<unsigned long long>(mb));

    auto source = agents::source("codex");
    double read_cpu = 0;
    {
        const double c0 = cpu_seconds();
        const auto t0 = Clock::now();
        auto msgs = (*source)->read_session(path.string());
        if (!msgs) {
            std::fprintf(stderr, "read_session: %s\n", msgs.error().c_str());
            return 1;
        }
        read_cpu = cpu_seconds() - c0;
        std::printf("read_session: %zu messages, %.2f CPU-s, %.2f s\n", msgs->size(), read_cpu,
                    std::chrono::duration<double>(Clock::now() - t0).count());
    }

    {
        // The page listed the session before it was watched: the first append's row starts
        // from that listing, as every later one does.
        const double c0 = cpu_seconds();
        (void)(*source)->list_sessions("/Users/dev/heavy", 0, 50, false, false);
        std::printf("first listing: %.2f CPU-s\n", cpu_seconds() - c0);
    }

    auto window = std::make_shared<Window>();
    {
        const double c0 = cpu_seconds();
        auto watched =
            watch::watch_session(window, "codex", path.string(), std::nullopt, std::nullopt);
        if (!watched) {
            std::fprintf(stderr, "watch_session: %s\n", watched.error().c_str());
            return 1;
        }
        std::printf("watch_session: %.2f CPU-s\n", cpu_seconds() - c0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Each append: the watcher's part (from the append until the event, and the poll after
    // it), then what the page asks for the session's sidebar row once told: the listing and
    // the last prompt, and for an append that carries messages the token sum too.
    double watcher_total = 0, row_total = 0, listing_total = 0;
    int answered = 0;
    for (int n = 0; n < appends; ++n) {
        const int seen = window->events();
        double c0 = cpu_seconds();
        if (sub_agents) {
            write_child(dir, n);
            append(spawn_turn_text(n));
        } else {
            append(turn_text(n));
        }
        if (window->wait_after(seen, std::chrono::seconds(60))) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
        const double watcher = cpu_seconds() - c0;
        c0 = cpu_seconds();
        const bool grown = window->last_grown();
        (void)(*source)->list_sessions("/Users/dev/heavy", 0, 50, false, false);
        const double listing = cpu_seconds() - c0;
        (void)(*source)->last_prompt(path.string());
        if (!grown) (void)(*source)->usage_summary(path.string());
        const double row = cpu_seconds() - c0;
        watcher_total += watcher;
        row_total += row;
        listing_total += listing;
        std::printf("append %d: watcher %.3f CPU-s, row %.3f CPU-s (listing %.3f)%s\n", n + 1,
                    watcher, row, listing, grown ? " (grown)" : "");
    }
    std::printf(
        "\nCPU per append: watcher %.3f s, row %.3f s (listing %.3f s) (%d of %d appends told); "
        "a whole read %.2f s\n",
        watcher_total / appends, row_total / appends, listing_total / appends, answered, appends,
        read_cpu);
    for (const auto& [kind, count] : window->kinds())
        std::printf("  %s: %d\n", kind.c_str(), count);
    (void)watch::unwatch_session(window);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
