#pragma once

// Real skill trees for the skills tests: skill directories, links (dangling, cyclic,
// chained), links to files, FIFOs, wide and deep bodies and oversized files, built in
// the ToolsHome of the test.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/tools_home.hpp"

namespace test_support {

class SkillTree {
  public:
    explicit SkillTree(const ToolsHome& h) : home_(h.home()) {}

    std::filesystem::path claude_store() const { return home_ / ".claude" / "skills"; }
    std::filesystem::path codex_store() const { return home_ / ".codex" / "skills"; }
    std::filesystem::path shared_store() const { return home_ / ".agents" / "skills"; }
    std::filesystem::path manager_store() const { return home_ / ".skills-manager" / "skills"; }

    // A skill directory with a SKILL.md and the given further files (relative path, text).
    std::filesystem::path skill(
        const std::filesystem::path& dir, const std::string& skill_md,
        const std::vector<std::pair<std::string, std::string>>& files = {}) {
        ToolsHome::write(dir / "SKILL.md", skill_md);
        for (const auto& [rel, text] : files) ToolsHome::write(dir / rel, text);
        return dir;
    }

    static void link(const std::filesystem::path& at, const std::filesystem::path& target) {
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_symlink(target, at);
    }

    static void fifo(const std::filesystem::path& at) {
        std::filesystem::create_directories(at.parent_path());
        ::mkfifo(at.c_str(), 0600);
    }

    // A file of `size` bytes that takes no disk space.
    static void sparse(const std::filesystem::path& at, std::uint64_t size) {
        std::filesystem::create_directories(at.parent_path());
        const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            (void)::ftruncate(fd, static_cast<off_t>(size));
            ::close(fd);
        }
    }

    static void many(const std::filesystem::path& dir, int count) {
        std::filesystem::create_directories(dir);
        for (int i = 0; i < count; ++i) ToolsHome::write(dir / ("f" + std::to_string(i)), "x");
    }

    // `levels` nested directories below `dir`; returns the deepest.
    static std::filesystem::path nested(const std::filesystem::path& dir, int levels) {
        std::filesystem::path p = dir;
        for (int i = 1; i <= levels; ++i) p /= "d" + std::to_string(i);
        std::filesystem::create_directories(p);
        return p;
    }

    // `levels` directories named "d" inside one another below `dir`, made through
    // descriptors so that no path is ever spelled out whole.
    static void deep(const std::filesystem::path& dir, int levels) {
        std::filesystem::create_directories(dir);
        int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < levels && at >= 0; ++i) {
            (void)::mkdirat(at, "d", 0755);
            const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(at);
            at = next;
        }
        if (at >= 0) ::close(at);
    }

    // A managed copy's marker in `dir`, naming `original`; `copy_path` defaults to `dir`.
    static void marker(const std::filesystem::path& dir, const std::string& original,
                       const std::string& copy_path = "") {
        ToolsHome::write(dir / ".brackwell-link.json",
                         "{\"kind\":\"tolbrack/skill-copy\",\"original\":\"" + original +
                             "\",\"source_fingerprint\":\"s\",\"copy_fingerprint\":\"c\","
                             "\"copy_path\":\"" +
                             (copy_path.empty() ? dir.string() : copy_path) + "\"}");
    }

    // Everything below `root` as lstat sees it: type, permission bits, size, and a file's
    // bytes or a link's target. Modification times are left out.
    static std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
        std::map<std::string, std::string> out;
        snap(root, root, out);
        return out;
    }

  private:
    static void snap(const std::filesystem::path& root, const std::filesystem::path& p,
                     std::map<std::string, std::string>& out) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        std::string rel = std::filesystem::relative(p, root).string();
        std::string what = std::to_string(st.st_mode) + ":";
        if (S_ISLNK(st.st_mode)) {
            what += "link:" + std::filesystem::read_symlink(p).string();
        } else if (S_ISREG(st.st_mode)) {
            what += "file:" + ToolsHome::read(p);
        } else if (S_ISDIR(st.st_mode)) {
            what += "dir";
            for (const auto& e : std::filesystem::directory_iterator(p)) snap(root, e.path(), out);
        } else {
            what += "other";
        }
        out[rel] = what;
    }

    std::filesystem::path home_;
};

}  // namespace test_support
