// Prompts and working directories that used to hang or blow up the Claude
// readers, timed beside the raw cost of reading the same file: a 600 KB
// prompt of "[a](" (no ")" anywhere), a 24 MB prompt of short lines (each a
// possible file name under an existing cwd), 300,000 at-quotes, and a
// project whose recorded cwd is 1 MB long (the project listing). Prints each
// time, its ratio to the raw read and the answer's size, and a prompt of
// 24 MB of ordinary prose as the yardstick of what reading a prompt that
// large costs anyway. Target: every prompt within a small multiple (<= 3x)
// of the prose of its size, every answer within a small multiple of the file.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "agents/claude/layout.hpp"
#include "claude_bench_support.hpp"
#include "sessions/session_commands.hpp"

namespace {

double ms_of(const std::function<void()>& work, int rounds = 3) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        work();
        best = std::min(
            best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                      .count());
    }
    return best;
}

std::size_t raw_read(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY);
    std::vector<char> buf(4u << 20);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
        total += static_cast<std::size_t>(n);
    ::close(fd);
    return total;
}

std::filesystem::path write_prompt(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& escaped_prompt, const std::string& cwd) {
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::string line =
        R"({"type":"user","uuid":"p1","cwd":")" + cwd +
        R"(","message":{"role":"user","content":")" + escaped_prompt + "\"}}\n" +
        R"({"type":"assistant","uuid":"a1","parentUuid":"p1","message":{"role":"assistant","content":"ok"}})"
        "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    return path;
}

void report(const char* name, const std::filesystem::path& file, double ms, double answer_bytes) {
    const double raw = ms_of([&] { raw_read(file); });
    const double bytes = static_cast<double>(std::filesystem::file_size(file));
    std::printf(
        "%-34s file %7.1f MB  raw read %7.2f ms  took %9.2f ms (%6.1fx)  answer %7.2f MB "
        "(%5.2fx the file)\n",
        name, bytes / 1e6, raw, ms, raw > 0 ? ms / raw : 0.0, answer_bytes / 1e6,
        answer_bytes / bytes);
}

void read_case(const char* name, const std::filesystem::path& file) {
    std::size_t answer = 0;
    const double ms = ms_of([&] {
        auto a =
            sessions::session::read_session("claude", file.string(), std::nullopt, std::nullopt);
        if (!a) {
            std::fprintf(stderr, "%s: %s\n", name, a.error().c_str());
            std::exit(1);
        }
        answer = a->size();
    });
    report(name, file, ms, static_cast<double>(answer));
}

}  // namespace

int main() {
    bench_support::ScratchHome home("hostile");
    const auto project = home.projects() / "-srv-work";
    const std::string cwd = project.string();  // an existing directory

    std::string links;
    while (links.size() < 600'000) links += "[a](";
    read_case("600 KB of \"[a](\"", write_prompt(project, "links.jsonl", links, cwd));

    // The same size of ordinary prose, for what reading a prompt of that size
    // costs anyway (conversion, answer, digest).
    std::string prose;
    while (prose.size() < (24u << 20)) prose += "the quick brown fox jumps over it. ";
    read_case("24 MB of prose (the yardstick)", write_prompt(project, "prose.jsonl", prose, cwd));

    std::string lines;
    for (int i = 0; lines.size() < (24u << 20); ++i)
        lines += "w" + std::to_string(i % 100000) + "\\n";
    read_case("24 MB of short lines under a cwd", write_prompt(project, "lines.jsonl", lines, cwd));

    std::string quotes;
    for (int i = 0; i < 300'000; ++i) quotes += "@\\\"";
    read_case("300,000 at-quotes", write_prompt(project, "quotes.jsonl", quotes, cwd));

    std::string deep;
    while (deep.size() < (1u << 20)) deep += "/a";
    const auto root = home.projects().parent_path() / "deep-projects";
    const auto deep_file = write_prompt(root / "-a-a", "deep.jsonl", "hi", deep);
    std::size_t listed = 0;
    const double ms = ms_of([&] {
        auto p = agents::claude::list_projects_in(root);
        listed = p ? p->size() : 0;
    });
    report("project listing, 1 MB cwd", deep_file, ms, 0);
    std::printf("(%zu project listed)\n", listed);
    return 0;
}
