#pragma once

// The synthetic Claude Code home of the search benchmark: sessions of the shared
// generator, spread over 20 projects, until the session files hold the asked number of
// bytes (sub-agent transcripts come on top), and
// one rare word planted into the prompts of a handful of them (mixed case, so the search
// and ripgrep both have to fold case).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "claude_home_gen.hpp"

namespace search_bench {

struct Home {
    std::filesystem::path config_dir;  // what CLAUDE_CONFIG_DIR names
    std::string keyword;               // the planted word, lower-case
    std::size_t planted = 0;           // sessions that hold it
};

inline Home make_home(const std::filesystem::path& root, std::uint64_t bytes) {
    namespace fs = std::filesystem;
    constexpr std::size_t kProjects = 20;
    constexpr std::size_t kPlantEvery = 800;
    bench_gen::Rng rng(20'250'611);
    const fs::path config = root / ".claude";
    const fs::path projects = config / "projects";
    std::uint64_t written = 0;
    std::vector<fs::path> sessions;
    for (std::size_t i = 0; written < bytes; ++i) {
        const std::size_t p = i % kProjects;
        bench_gen::SessionOptions opt;
        opt.session_id = bench_gen::uuid(rng);
        opt.cwd = "/Users/dev/proj" + std::to_string(p);
        opt.target_bytes = 40 * 1024 + rng.below(480 * 1024);
        const fs::path dir = projects / ("-Users-dev-proj" + std::to_string(p));
        const fs::path file = bench_gen::write_session(dir, rng, opt);
        written += fs::file_size(file);  // session files only: what the search reads
        sessions.push_back(file);
    }
    Home home{config, "quetzalcoatl", 0};
    for (std::size_t i = kPlantEvery / 2; i < sessions.size(); i += kPlantEvery) {
        std::ofstream(sessions[i], std::ios::binary | std::ios::app)
            << R"({"type":"user","uuid":"planted-)" << i
            << R"(","timestamp":"2025-06-11T10:00:00.000Z","cwd":"/Users/dev/proj","message":)"
            << R"({"role":"user","content":"Where does QuetzalCoatl get its config from?"}})"
            << "\n";
        ++home.planted;
    }
    return home;
}

}  // namespace search_bench
