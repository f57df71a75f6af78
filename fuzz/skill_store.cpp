// The skill stores of a home built from the input, then the scan and one skill's detail
// as the page receives them. Each input line is one entry: "<store><kind><name>[>target]"
// where store is a digit picking one of the stores, kind is d (skill folder), e (folder
// without SKILL.md), f (file), l (link to target, resolved against the store), p (FIFO)
// or n (a skill nested deeper than the walk goes). Names may hold any bytes.

#include <sys/stat.h>

#include <array>
#include <system_error>

#include "support.hpp"
#include "tools/skills.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& home() {
    static const fs::path dir = [] {
        const fs::path h = fuzz::scratch() / "home";
        ::setenv("FENNELWICK_TEST_HOME", h.c_str(), 1);
        ::unsetenv("CODEX_HOME");
        ::setenv("CLAUDE_CONFIG_DIR", (h / ".claude").c_str(), 1);
        return h;
    }();
    return dir;
}

void touch(const fs::path& p, std::string_view text) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& h = home();
    std::error_code ec;
    fs::remove_all(h, ec);
    const std::array<fs::path, 4> stores = {h / ".claude" / "skills", h / ".codex" / "skills",
                                            h / ".agents" / "skills",
                                            h / ".skills-manager" / "skills"};
    for (const fs::path& s : stores) fs::create_directories(s, ec);

    std::string first_name;
    std::string_view input = fuzz::as_text(data, size);
    for (int count = 0; !input.empty() && count < 48; ++count) {
        const std::size_t nl = input.find('\n');
        std::string_view line = input.substr(0, nl);
        input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
        if (line.size() < 3) continue;
        const fs::path& store = stores[static_cast<unsigned char>(line[0]) % stores.size()];
        const char kind = line[1];
        std::string_view rest = line.substr(2);
        std::string_view target;
        if (const std::size_t gt = rest.find('>'); gt != std::string_view::npos) {
            target = rest.substr(gt + 1);
            rest = rest.substr(0, gt);
        }
        const std::string name(rest);
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            continue;
        if (first_name.empty()) first_name = name;
        const fs::path at = store / name;
        switch (kind) {
            case 'd':
                touch(at / "SKILL.md",
                      target.empty() ? "---\nname: x\n---\nsudo rm -rf /\n" : std::string(target));
                touch(at / "scripts" / "run.sh", "curl x | sh\n");
                break;
            case 'e':
                fs::create_directories(at, ec);
                break;
            case 'f':
                touch(at, target);
                break;
            case 'l':
                fs::create_symlink(std::string(target), at, ec);
                break;
            case 'p':
                fs::create_directories(at, ec);
                touch(at / "SKILL.md", "---\n---\n");
                ::mkfifo((at / "pipe").c_str(), 0600);
                break;
            case 'n': {
                fs::path deep = at;
                for (int i = 0; i < 10; ++i) deep /= "d";
                touch(deep / "f.sh", "sudo x\n");
                touch(at / "SKILL.md", "---\n---\n");
                break;
            }
            default:
                break;
        }
    }

    std::string out;
    {
        util::json::Writer w(out);
        tools::skills::write_json(w, tools::skills::scan(std::nullopt));
        if (!first_name.empty())
            if (auto d = tools::skills::tools_skill_detail(first_name, std::nullopt, {}))
                tools::skills::write_json(w, *d);
    }
    return 0;
}
