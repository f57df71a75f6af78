#pragma once

// A temporary Claude Code home built from the fixtures, with
// CLAUDE_CONFIG_DIR pointing at it for the life of the object.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "support/test_paths.hpp"

namespace claude_test {

class ClaudeHome {
  public:
    // `fixture` names a folder of tests/fixtures/claude that holds a "projects" folder.
    explicit ClaudeHome(const std::string& fixture = "home") {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() /
                ("fwk-claude-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        std::filesystem::copy(test_paths::fixtures() / "claude" / fixture, root_,
                              std::filesystem::copy_options::recursive);
        if (const char* old = std::getenv("CLAUDE_CONFIG_DIR")) saved_ = old;
        ::setenv("CLAUDE_CONFIG_DIR", root_.c_str(), 1);
    }
    ~ClaudeHome() {
        if (saved_) {
            ::setenv("CLAUDE_CONFIG_DIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("CLAUDE_CONFIG_DIR");
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ClaudeHome(const ClaudeHome&) = delete;
    ClaudeHome& operator=(const ClaudeHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path projects() const { return root_ / "projects"; }
    std::filesystem::path project(const std::string& name) const { return projects() / name; }
    std::filesystem::path session(const std::string& project_name, const std::string& file) const {
        return project(project_name) / file;
    }

  private:
    std::filesystem::path root_;
    std::optional<std::string> saved_;
};

}  // namespace claude_test
