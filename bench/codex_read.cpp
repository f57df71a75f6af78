// Two raw costs of the Codex reader, each beside its baseline in the same run:
//
// 1. Every line of a generated rollout of about 100 MB, stored as ".jsonl.zst", through
//    the rollout reader (zstd stream into the shared line reader, UTF-8 check per line),
//    beside `zstd -dc` of the same file to /dev/null. Target: <= 1.5x.
// 2. The backward line scan of a file that ends in one 60 MB line (the scan gathers the
//    line across 1 MiB windows), beside one read of the file: into a block of its size,
//    which is what holding the line costs (target: <= 2x), and, for scale, through a reused
//    1 MiB buffer that never leaves the cache.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "agents/codex/storage.hpp"
#include "claude_bench_support.hpp"
#include "codex_home_gen.hpp"
#include "util/backward_scan.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path g_zst;
fs::path g_long_line;
std::uint64_t g_plain_bytes = 0;

std::uint64_t read_rollout(const fs::path& path) {
    auto reader = agents::codex::storage::open_exact_rollout(path);
    if (!reader) {
        std::fprintf(stderr, "open failed: %s\n", reader.error().message.c_str());
        std::exit(1);
    }
    std::uint64_t bytes = 0;
    while (auto line = (*reader)->next()) bytes += line->text.size() + (line->valid_utf8 ? 1 : 0);
    if ((*reader)->error()) {
        std::fprintf(stderr, "read failed: %s\n", (*reader)->error()->c_str());
        std::exit(1);
    }
    return bytes;
}

std::uint64_t sequential_read(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n) + static_cast<unsigned char>(buf[0]);
    }
    ::close(fd);
    return total;
}

// The whole file read into a block of its size, reserved the way the scan reserves its
// block (an anonymous mapping in huge pages): what holding the bytes of the file costs at
// the least, as the scan must hold its last line.
std::uint64_t whole_read(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::size_t size = fs::file_size(path);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    (void)::madvise(p, size, MADV_HUGEPAGE);
    char* block = static_cast<char*>(p);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, block + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const std::uint64_t result = done + static_cast<unsigned char>(block[size / 2]);
    ::munmap(p, size);
    return result;
}

std::size_t backward_scan(const fs::path& path) {
    const auto found = util::scan_lines_backwards(path, [](std::string_view line) {
        return line.size() > 1000 ? std::optional<std::size_t>(line.size()) : std::nullopt;
    });
    if (!found) {
        std::fprintf(stderr, "backward scan found no line\n");
        std::exit(1);
    }
    return *found;
}

void BM_ZstdCli(benchmark::State& state) {
    for (auto _ : state) bench_support::zstd_cli(g_zst);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_plain_bytes));
}

void BM_RolloutReaderZst(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_rollout(g_zst));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_plain_bytes));
}

void BM_SequentialRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sequential_read(g_long_line));
}

void BM_WholeReadFresh(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(whole_read(g_long_line));
}

void BM_BackwardScanLongLine(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(backward_scan(g_long_line));
}

BENCHMARK(BM_ZstdCli)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RolloutReaderZst)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_WholeReadFresh)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BackwardScanLongLine)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::ScratchHome home("codex-read");
    const fs::path dir =
        fs::temp_directory_path() / ("fwk-bench-codex-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    bench_gen::Rng rng(7);
    std::uint64_t clock = 1000;
    bench_gen::codex::RolloutWriter writer(rng, clock);
    const std::string text =
        writer.thread("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "/Users/dev/proj", "", 100u << 20);
    g_plain_bytes = text.size();
    g_zst = dir / "rollout.jsonl.zst";
    bench_gen::codex::write_bytes(g_zst, bench_gen::codex::zstd_compress(text));

    std::string long_line;
    for (int i = 0; i < 200; ++i) long_line += "{\"type\":\"event_msg\",\"payload\":{}}\n";
    long_line += "{\"type\":\"response_item\",\"payload\":{\"output\":\"";
    long_line.append(60u << 20, 'x');
    long_line += "\"}}\n";
    g_long_line = dir / "long-line.jsonl";
    bench_gen::codex::write_bytes(g_long_line, long_line);
    std::printf("rollout: %.1f MB of text, %.1f MB compressed; long-line file: %.1f MB\n",
                static_cast<double>(g_plain_bytes) / 1e6,
                static_cast<double>(fs::file_size(g_zst)) / 1e6,
                static_cast<double>(fs::file_size(g_long_line)) / 1e6);

    bench_support::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    const double cli = recorder.ms["BM_ZstdCli/min_time:2.000/real_time"];
    const double reader = recorder.ms["BM_RolloutReaderZst/min_time:2.000/real_time"];
    const double seq = recorder.ms["BM_SequentialRead/min_time:1.000/real_time"];
    const double whole = recorder.ms["BM_WholeReadFresh/min_time:1.000/real_time"];
    const double scan = recorder.ms["BM_BackwardScanLongLine/min_time:1.000/real_time"];
    std::printf(
        "\nzstd -dc to /dev/null: %.1f ms; rollout reader, every line: %.1f ms "
        "(%.2fx; target <= 1.5x)\n",
        cli, reader, cli > 0 ? reader / cli : 0.0);
    std::printf("backward scan to the start of a 60 MB last line: %.1f ms\n", scan);
    std::printf(
        "  beside one read of the file into a block of its size: %.1f ms (%.2fx; "
        "target <= 2x)\n",
        whole, whole > 0 ? scan / whole : 0.0);
    std::printf(
        "  beside one read through a reused 1 MiB buffer that stays in the cache: %.1f ms "
        "(%.2fx)\n",
        seq, seq > 0 ? scan / seq : 0.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
