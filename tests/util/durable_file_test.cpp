/*
 * Exercises util::write_file_durably and util::durable_temp_path on real files. The fixture makes
 * a new directory for each test and removes it afterwards, so listing that directory shows whether
 * a temporary file stayed behind. The tests cover replaced contents, the form of temporary names,
 * a link at the target, failures at different stages and permission bits.
 */
#include "util/durable_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class DurableFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "fw-durable-XXXXXX").string();
        // mkdtemp fills in the X's in the buffer itself, so dir_ can only be taken from it after
        // the call. If this fails, the test body is skipped and dir_ stays empty.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Everything in the directory except the names given.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        // directory_iterator promises no order; sorting lets tests compare with a literal list.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

TEST_F(DurableFile, CreatesAndReplacesLeavingNoTemporaryFile) {
    const fs::path target = dir_ / "prices.json";
    ASSERT_TRUE(util::write_file_durably(target, "first").has_value());
    EXPECT_EQ(slurp(target), "first");
    ASSERT_TRUE(util::write_file_durably(target, std::string(100000, 'x')).has_value());
    EXPECT_EQ(slurp(target), std::string(100000, 'x'));
    // Going from 100000 bytes to none shows that contents are replaced whole: any leftover of the
    // longer text would be read back.
    ASSERT_TRUE(util::write_file_durably(target, "").has_value());
    EXPECT_EQ(slurp(target), "");
    EXPECT_EQ(entries(), std::vector<std::string>{"prices.json"});
}

TEST_F(DurableFile, TemporaryNameReplacesTheExtensionWithAUuid) {
    const fs::path temp = util::durable_temp_path(dir_ / "model-pricing-v5.json");
    EXPECT_EQ(temp.parent_path(), dir_);
    const std::string name = temp.filename();
    // The prefix is 17 characters, a UUID in text form 36 and .tmp 4, so the name has 57. The same
    // 17 is where the substr below starts.
    ASSERT_EQ(name.size(), std::string("model-pricing-v5.").size() + 36 + 4) << name;
    EXPECT_TRUE(name.starts_with("model-pricing-v5."));
    EXPECT_TRUE(name.ends_with(".tmp"));
    const std::string uuid = name.substr(17, 36);
    EXPECT_EQ(uuid[8], '-');
    EXPECT_EQ(uuid[14], '4');  // version 4
    EXPECT_EQ(uuid.find_first_of("ABCDEF"), std::string::npos);
    // Two calls for one target must differ, so that two writers do not share a temporary file.
    EXPECT_NE(util::durable_temp_path(dir_ / "a.json"), util::durable_temp_path(dir_ / "a.json"));
}

TEST_F(DurableFile, ReplacesALinkAtTheTargetWithoutWritingThroughIt) {
    const fs::path elsewhere = dir_ / "elsewhere.txt";
    { std::ofstream(elsewhere) << "keep me"; }
    const fs::path target = dir_ / "target.json";
    fs::create_symlink(elsewhere, target);
    // A rename replaces the link itself, not the file it points to, so target becomes a regular
    // file and elsewhere keeps its text.
    ASSERT_TRUE(util::write_file_durably(target, "new").has_value());
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(elsewhere), "keep me");
}

TEST_F(DurableFile, FailuresLeaveTargetAndDirectoryAsTheyWere) {
    // Missing directory: nothing can be created.
    auto missing = util::write_file_durably(dir_ / "nope" / "a.json", "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("Cannot create temporary file"), std::string::npos);

    // Rename onto a non-empty directory fails after the data was written.
    fs::create_directories(dir_ / "occupied" / "child");
    auto onto_dir = util::write_file_durably(dir_ / "occupied", "x");
    ASSERT_FALSE(onto_dir.has_value());
    EXPECT_NE(onto_dir.error().find("Cannot replace"), std::string::npos);

    // The caller withdraws just before the rename.
    const fs::path target = dir_ / "kept.json";
    ASSERT_TRUE(util::write_file_durably(target, "old").has_value());
    bool asked = false;
    util::DurableWriteOptions opts;
    opts.proceed = [&] {
        asked = true;
        return false;
    };
    // Declining counts as a failure for the caller, even though nothing went wrong on disk.
    EXPECT_FALSE(util::write_file_durably(target, "new", opts).has_value());
    EXPECT_TRUE(asked);
    EXPECT_EQ(slurp(target), "old");

    // One listing at the end covers all three failures: neither the failed rename nor the
    // withdrawn write may leave a temporary file, and the missing directory must not have been
    // created.
    EXPECT_EQ(entries(), (std::vector<std::string>{"kept.json", "occupied"}));
}

TEST_F(DurableFile, HonoursTheRequestedMode) {
    // The mask belongs to the whole process, so it is pinned for the two writes, to keep the
    // expected 0644 independent of the environment, and then put back.
    const mode_t old_mask = ::umask(022);
    util::DurableWriteOptions opts;
    opts.mode = 0600;
    const fs::path target = dir_ / "secret";
    ASSERT_TRUE(util::write_file_durably(target, "s", opts).has_value());
    ASSERT_TRUE(util::write_file_durably(dir_ / "plain", "p").has_value());
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // st_mode also holds the file type; 0777 keeps just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ / "plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
