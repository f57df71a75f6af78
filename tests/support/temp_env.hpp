/*
 * Lets a test change process-wide state without any cleanup code of its own. ScopedEnv records a
 * variable just before its first change, and TempDir makes an empty directory. Both undo their
 * work in the destructor, so it is also undone when a failed assertion leaves the test early.
 */
#pragma once

// Test helpers: a fresh temporary directory per test and environment variables that are
// put back as they were when the test ends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace test_support {

class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

  private:
    // Keeps only the value from before the first change: after X is set to 1 and then to 2, the
    // saved value is still the one the test found. nullopt stands for a variable that was not set,
    // which is restored by unsetting it and not by setting it empty.
    void remember(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* old = std::getenv(name.c_str());
        // Copied into a string at once, because a later setenv may invalidate the pointer getenv
        // gave.
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
  public:
    // The name joins suite, test and process id, so test processes running side by side do not
    // share a directory. Within one test a second TempDir would get the same path and empty it, so
    // only one may be in use at a time.
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "fw-";
        if (info) name += std::string(info->test_suite_name()) + "-" + info->name();
        // Parameterized tests have slashes in their names, which would turn the one directory name
        // into nested ones.
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        // Canonical, so expectations can compare with realpath results.
        path_ = std::filesystem::canonical(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // With an error_code a failed removal is ignored; the throwing form would end the program
        // from inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace test_support
