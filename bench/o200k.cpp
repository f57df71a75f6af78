// The o200k_base encoder on 16 MiB of mixed text (prose in several scripts,
// code, a base64 blob, long white-space runs and a long letter run), beside
// the npm encoder the vocabulary comes from, run under node on the same bytes
// in the same run. Prints both times, the ratio and both token counts, which
// must be equal. Target: ours no slower than the npm encoder.
//
// Then 16 MiB of one repeated capital letter and 16 MiB of spaces, each one
// pre-token of 16 MiB, beside the mixed text. Target: each within 2x the time
// of the mixed text.
//
//   bench_o200k [web directory holding node_modules/gpt-tokenizer]

#include "util/o200k.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#ifndef FENNELWICK_WEB_DIR
#define FENNELWICK_WEB_DIR "web"
#endif

namespace {

std::string mixed_text(std::size_t size) {
    const char* samples[] = {
        "The quick brown fox jumps over the lazy dog; it's what we'd expected. ",
        "我们今天去公园散步，然后吃了晚饭。東京都は日本の首都です。",
        "Съешь же ещё этих мягких французских булок, да выпей чаю. ",
        "안녕하세요, 반갑습니다. 🙂👍🏽 ",
        "for (std::size_t i = 0; i < n; ++i) { total += values[i] * 2; }\n",
        "    if err != nil {\n        return fmt.Errorf(\"read %s: %w\", path, err)\n    }\n",
        "1234567890 3.14159 2026-12-13T10:00:00Z\r\n",
    };
    std::mt19937 rng(7);
    std::string out;
    out.reserve(size + 4096);
    const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (out.size() < size) {
        switch (rng() % 40) {
            case 0:  // a base64 blob
                for (int i = 0; i < 200'000; ++i) out += b64[rng() % 64];
                out += '\n';
                break;
            case 1:  // a long white-space run
                out.append(20'000, ' ');
                out.append(50, '\n');
                break;
            case 2:  // a minified line of one letter run
                out.append(30'000, 'x');
                out += ' ';
                break;
            default:
                out += samples[rng() % std::size(samples)];
        }
    }
    return out;
}

}  // namespace

// The best of three counts of `text`, in milliseconds, and the count.
std::pair<double, std::size_t> best_count(const std::string& text) {
    std::size_t n = 0;
    double best = 1e18;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        n = util::o200k::count(text);
        best = std::min(
            best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                      .count());
    }
    return {best, n};
}

int main(int argc, char** argv) {
    const std::filesystem::path web = argc > 1 ? argv[1] : FENNELWICK_WEB_DIR;
    const std::string text = mixed_text(16u << 20);
    const auto file = std::filesystem::temp_directory_path() / "fwk-o200k-bench.txt";
    std::ofstream(file, std::ios::binary) << text;

    (void)util::o200k::count("warm up the vocabulary");
    std::size_t ours = 0;
    double best = 1e18;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        ours = util::o200k::count(text);
        best = std::min(
            best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                      .count());
    }

    const auto result = std::filesystem::temp_directory_path() / "fwk-o200k-bench.out";
    const std::string script =
        "import { encode } from 'gpt-tokenizer/encoding/o200k_base';"
        "import fs from 'node:fs';"
        "const text = fs.readFileSync(process.argv[1], 'utf8');"
        "encode('warm up', { disallowedSpecial: new Set() });"
        "let best = Infinity, n = 0;"
        "for (let r = 0; r < 3; ++r) { const t0 = performance.now();"
        " n = encode(text, { disallowedSpecial: new Set() }).length;"
        " best = Math.min(best, performance.now() - t0); }"
        "fs.writeFileSync(process.argv[2], n + ' ' + best);";
    const std::string command = "cd '" + web.string() + "' && node --input-type=module -e \"" +
                                script + "\" '" + file.string() + "' '" + result.string() + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "the npm encoder did not run: %s\n", command.c_str());
        return 1;
    }
    std::size_t theirs = 0;
    double theirs_ms = 0;
    std::ifstream(result) >> theirs >> theirs_ms;
    std::filesystem::remove(file);
    std::filesystem::remove(result);

    std::printf("text: %.1f MiB\n", static_cast<double>(text.size()) / (1 << 20));
    std::printf("ours: %.1f ms, %zu tokens (best of 3)\n", best, ours);
    std::printf("npm encoder under node: %.1f ms, %zu tokens (best of 3)\n", theirs_ms, theirs);
    std::printf("ratio: %.2fx the npm encoder's time (target <= 1x); counts %s\n", best / theirs_ms,
                ours == theirs ? "equal" : "DIFFER");

    bool runs_ok = true;
    for (const auto& [name, unit, tokens_each] :
         {std::tuple<const char*, char, std::size_t>{"capital letter", 'A', 8},
          std::tuple<const char*, char, std::size_t>{"space", ' ', 128}}) {
        const std::string run(16u << 20, unit);
        const auto [ms, n] = best_count(run);
        const bool exact = n == run.size() / tokens_each;
        runs_ok = runs_ok && exact;
        std::printf(
            "16 MiB of one %s: %.1f ms, %zu tokens (%s); ratio to the mixed text: %.2fx "
            "(target <= 2x)\n",
            name, ms, n, exact ? "as expected" : "UNEXPECTED", ms / best);
    }
    return ours == theirs && runs_ok ? 0 : 1;
}
