#include "agents/codex/segments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "support/codex_home.hpp"
#include "support/temp_env.hpp"
#include "util/line_reader.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;
using tc::Json;

class Segments : public ::testing::Test {
  protected:
    fs::path root() const { return home_.root(); }
    std::vector<fs::path> paths(std::optional<std::string_view> id = std::nullopt) const {
        std::vector<fs::path> out;
        for (const auto& s : rollout_segments_in(root(), id)) out.push_back(s.path);
        return out;
    }
    test_support::TempDir dir_;
    tc::CodexHome home_{dir_.path() / "codex"};
};

TEST_F(Segments, DiscoveryByNameAndKind) {
    const auto a = home_.write_rollout("a.jsonl", {tc::session_meta("t1", "/w")});
    home_.write_zst("a.jsonl", {tc::session_meta("t1", "/w")});
    const auto b = home_.write_zst("b.jsonl", {tc::session_meta("t2", "/w")});
    for (const char* name : {"c.JSONL", "c.jsonl.bak", "c.json", ".jsonl"}) {
        home_.write_rollout(name, {tc::session_meta("t3", "/w")});
    }
    fs::create_symlink(a, a.parent_path() / "d.jsonl");
    const auto nested = home_.write_rollout("deep/er/e.jsonl", {tc::session_meta("t4", "/w")});
    const auto archived = home_.write_rollout("f.jsonl", {tc::session_meta("t5", "/w")}, true);

    std::vector<fs::path> found;
    collect_jsonl(root() / "sessions", found);
    EXPECT_EQ(found.size(), 4u);  // a.jsonl, a.jsonl.zst, b.jsonl.zst, e.jsonl

    const auto segments = rollout_segments_in(root(), std::nullopt);
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[0].path, archived);
    EXPECT_EQ(segments[1].path, a);
    EXPECT_EQ(segments[2].path, b);
    EXPECT_EQ(segments[2].size, fs::file_size(b));
    EXPECT_GT(segments[2].mtime_ms, 0u);
    EXPECT_EQ(segments[2].meta.id, "t2");
    EXPECT_EQ(segments[3].path, nested);
    EXPECT_EQ(paths("t4"), std::vector<fs::path>{nested});
}

TEST_F(Segments, LinkedRootsCountOnlyInsideTheHome) {
    tc::CodexHome other(dir_.path() / "other");
    other.write_rollout("x.jsonl", {tc::session_meta("out", "/w")});
    fs::create_directories(root());
    fs::create_symlink(other.root() / "sessions", root() / "sessions");
    EXPECT_TRUE(paths().empty());

    // "sessions" linked to the home's own archive: every file found twice, listed once,
    // under the archive's path, which comes first in path order.
    fs::remove(root() / "sessions");
    const auto archived = home_.write_rollout("y.jsonl", {tc::session_meta("in", "/w")}, true);
    fs::create_symlink(root() / "archived_sessions", root() / "sessions");
    EXPECT_EQ(paths(), std::vector<fs::path>{archived});
}

// Segment paths keep the home as the caller wrote it, even through a link to the home.
TEST_F(Segments, PathsKeepTheHomeAsPassed) {
    home_.write_rollout("a.jsonl", {tc::session_meta("t1", "/w")});
    fs::create_symlink(root(), dir_.path() / "alias");
    const auto found = rollout_segments_in(dir_.path() / "alias", std::nullopt);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, dir_.path() / "alias/sessions/2025/03/01/a.jsonl");
    EXPECT_TRUE(rollout_segments_in(dir_.path() / "missing", std::nullopt).empty());
}

// A compressed file whose plain twin is a link (not discovered itself) is read as the twin;
// two names reaching one file give one segment.
TEST_F(Segments, UndiscoveredPlainTwinIsRead) {
    const fs::path loose = root() / "loose/real.jsonl";
    tc::write_file(loose, tc::session_meta("twin", "/w") + "\n");
    const auto zst = home_.write_zst("g.jsonl", {tc::session_meta("zst", "/w")});
    fs::create_symlink(loose, root() / "sessions/2025/03/01/g.jsonl");
    auto segments = rollout_segments_in(root(), std::nullopt);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].path, root() / "sessions/2025/03/01/g.jsonl");
    EXPECT_EQ(segments[0].meta.id, "twin");
    EXPECT_EQ(segments[0].size, fs::file_size(zst));

    fs::create_directories(root() / "archived_sessions");
    fs::create_symlink(loose, root() / "archived_sessions/h.jsonl");  // links are skipped
    fs::copy_file(zst, root() / "archived_sessions/g.jsonl.zst");
    segments = rollout_segments_in(root(), std::nullopt);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].path, root() / "archived_sessions/g.jsonl.zst");
    EXPECT_EQ(segments[0].meta.id, "zst");
}

TEST_F(Segments, FirstLineFacts) {
    struct Case {
        std::string name;
        std::string first_line;
        std::optional<Meta> expected;
    };
    const std::string spawn_parent = std::string(129, 'p');
    const std::vector<Case> cases = {
        {"empty.jsonl", "", std::nullopt},
        {"not-json.jsonl", "{", std::nullopt},
        {"context.jsonl", tc::turn_context("gpt-5", "t"), std::nullopt},
        {"no-payload.jsonl", R"({"type":"session_meta"})", std::nullopt},
        {"bare.jsonl", R"({"type":"session_meta","payload":{}})", Meta{}},
        {"full.jsonl",
         tc::record("session_meta",
                    {{"id", "c1"},
                     {"cwd", "/w"},
                     {"timestamp", "then"},
                     {"source", {{"subagent", {{"thread_spawn", {{"parent_thread_id", "p1"}}}}}}}}),
         Meta{"c1", "/w", "then", "p1", "p1"}},
        {"bad-spawn.jsonl",
         tc::record("session_meta",
                    {{"id", "c2"},
                     {"source",
                      {{"subagent", {{"thread_spawn", {{"parent_thread_id", spawn_parent}}}}}}}}),
         Meta{"c2", std::string(kUnknownCwd), std::nullopt, std::nullopt, spawn_parent}},
        {"bad-utf8.jsonl", "{\"type\":\"session_meta\",\"payload\":{\"id\":\"\xff\"}}",
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = home_.write_rollout(c.name, {c.first_line});
        EXPECT_EQ(meta(path), c.expected) << c.name;
    }
    // The compressed form reads the same, and a name asks for its plain twin first.
    const auto zst = home_.write_zst("z.jsonl", {tc::session_meta("z", "/w")});
    EXPECT_EQ(meta(zst)->id, "z");
    EXPECT_EQ(meta(root() / "sessions/2025/03/01/z.jsonl")->id, "z");
}

// Failures are not cached: a file that gains a first line is read again.
TEST_F(Segments, FailedFirstLineIsReadAgain) {
    const auto path = home_.write_rollout("late.jsonl", {""});
    EXPECT_FALSE(meta_cached(path, 5, 1));
    tc::write_file(path, tc::session_meta("late", "/w") + "\n");
    EXPECT_EQ(meta_cached(path, 5, 1)->id, "late");
    // Same fingerprint: served from the cache even though the file changed since.
    tc::write_file(path, tc::session_meta("changed", "/w") + "\n");
    EXPECT_EQ(meta_cached(path, 5, 1)->id, "late");
    EXPECT_EQ(meta_cached(path, 6, 1)->id, "changed");
}

// A first line over the line bound reads as empty and gives no facts, plain or compressed.
TEST_F(Segments, OverlongFirstLineGivesNoFacts) {
    std::string line = R"({"type":"session_meta","payload":{"id":"big","pad":")";
    line.append(util::kMaxLineBytes, 'x');
    line += "\"}}";
    const auto path = home_.write_rollout("big.jsonl", {line});
    EXPECT_FALSE(meta(path));
    const auto zst = home_.write_zst("bigz.jsonl", {line});
    EXPECT_FALSE(meta(zst));
    line.resize(1000);
    line += "\"}}";
    EXPECT_EQ(meta(home_.write_rollout("small.jsonl", {line}))->id, "big");
}

RolloutSegment segment(std::string path, std::optional<std::string> timestamp) {
    RolloutSegment s;
    s.path = std::move(path);
    s.meta.timestamp = std::move(timestamp);
    return s;
}

TEST_F(Segments, ReadingOrder) {
    EXPECT_EQ(segment_start(segment("/h/rollout-2025-01-02T03-04-05-x.jsonl", std::nullopt)),
              1'735'787'045'000);
    EXPECT_EQ(segment_start(segment("/h/x.jsonl", "2025-01-02T03:04:05.250Z")), 1'735'787'045'250);
    for (const char* name :
         {"rollout-2025-13-02T03-04-05.jsonl", "rollout-2025-02-30T03-04-05.jsonl",
          "rollout-2025-01-02 03-04-05.jsonl", "rollout-.jsonl",
          "rollout-2025-01-02T03-04-05\x80.jsonl"}) {
        EXPECT_FALSE(segment_start(segment(std::string("/h/") + name, "nope"))) << name;
    }

    std::vector<RolloutSegment> list = {
        segment("/h/b/rollout-2025-01-02T03-04-05.jsonl", std::nullopt),
        segment("/h/a/z.jsonl", "2025-01-01T00:00:00Z"),
        segment("/h/b/same.jsonl", "2025-01-01T00:00:00Z"),
        segment("/h/a/same.jsonl", "2025-01-01T00:00:00Z"),
        segment("/h/undated.jsonl", std::nullopt),
    };
    sort_segments(list);
    std::vector<std::string> order;
    for (const auto& s : list) order.push_back(s.path.native());
    EXPECT_EQ(order,
              (std::vector<std::string>{"/h/undated.jsonl", "/h/a/same.jsonl", "/h/b/same.jsonl",
                                        "/h/a/z.jsonl", "/h/b/rollout-2025-01-02T03-04-05.jsonl"}));
}

TEST(PathOrder, ComparesComponentsBytewise) {
    EXPECT_TRUE(path_order_less("/a/b", "/a-c"));  // "a" < "a-c" although '/' > '-'
    EXPECT_FALSE(path_order_less("/a-c", "/a/b"));
    EXPECT_TRUE(path_order_less("/a", "/a/b"));
    EXPECT_TRUE(path_order_less("/a/\x7f", "/a/\x80"));  // bytes compare unsigned
    EXPECT_FALSE(path_order_less("/a/b", "/a/b"));
}

TEST(FpCacheTest, TrimsByInsertionOrder) {
    FpCache<int> cache;
    for (int i = 0; i < 20'000; ++i) cache.put("p" + std::to_string(i), i, 1, 1);
    EXPECT_EQ(cache.entries.size(), 20'000u);
    // A hit does not refresh: p0 stays the oldest.
    EXPECT_EQ(*cache.find("p0", 1, 1), 0);
    EXPECT_EQ(cache.find("p0", 2, 1), nullptr);
    cache.put("p20000", 20'000, 1, 1);
    EXPECT_EQ(cache.entries.size(), 15'000u);
    EXPECT_EQ(cache.find("p5000", 1, 1), nullptr);
    EXPECT_EQ(*cache.find("p5001", 1, 1), 5'001);
    EXPECT_EQ(*cache.find("p20000", 1, 1), 20'000);
    // Replacing an entry keeps one per path and gives it a new place in the order.
    cache.put("p5001", -1, 2, 2);
    EXPECT_EQ(cache.entries.size(), 15'000u);
    EXPECT_EQ(*cache.find("p5001", 2, 2), -1);
}

// A value's part the cache may let go of: past its bound of bytes the oldest entries lose it
// and keep the rest, the newest last; replacing or trimming an entry takes its bytes off.
TEST(FpCacheTest, ShedsTheOldestEntriesPartsPastItsBytes) {
    struct Value {
        int id = 0;
        std::uint64_t bytes = 0;
        std::uint64_t shed_bytes() const { return bytes; }
        void shed() { bytes = 0; }
    };
    constexpr std::uint64_t kMiB = 1 << 20;
    FpCache<Value> cache;
    for (int i = 0; i < 3; ++i) cache.put("p" + std::to_string(i), {i, 10 * kMiB}, 1, 1);
    EXPECT_EQ(cache.shed_total, 30 * kMiB);
    cache.put("p1", {1, 5 * kMiB}, 2, 1);  // replaced: 25
    EXPECT_EQ(cache.shed_total, 25 * kMiB);
    cache.put("p3", {3, 10 * kMiB}, 1, 1);  // 35: p0 (10) and p2 (10) shed, oldest first
    EXPECT_EQ(cache.shed_total, 15 * kMiB);
    EXPECT_EQ(cache.find("p0", 1, 1)->bytes, 0u);
    EXPECT_EQ(cache.find("p0", 1, 1)->id, 0);
    EXPECT_EQ(cache.find("p2", 1, 1)->bytes, 0u);
    EXPECT_EQ(cache.find("p1", 2, 1)->bytes, 5 * kMiB);
    EXPECT_EQ(cache.find("p3", 1, 1)->bytes, 10 * kMiB);
    // Alone over the bound, the new entry loses its part too.
    cache.put("p4", {4, 40 * kMiB}, 1, 1);
    EXPECT_EQ(cache.find("p4", 1, 1)->bytes, 0u);
    EXPECT_LE(cache.shed_total, kFpShedKeepBytes);
    for (int i = 0; i < 20'000; ++i) cache.put("q" + std::to_string(i), {i, 1}, 1, 1);
    EXPECT_EQ(cache.shed_total, cache.entries.size());
}

// Past 20,000 rollouts the bound follows the homes walked (two here): a pass over every
// rollout, in the order of the pass before it, finds all of them, instead of each entry
// being evicted just before it is asked for again. Paths that went away are still trimmed,
// oldest first.
TEST(FpCacheTest, TheBoundFollowsTheRolloutsOfTheHome) {
    constexpr int kFiles = 30'000;
    note_rollout_files("/a/home", kFiles / 2);
    note_rollout_files("/another/home", kFiles / 2);
    FpCache<int> cache;
    for (int pass = 0; pass < 3; ++pass) {
        int hits = 0;
        for (int i = 0; i < kFiles; ++i) {
            const std::string key = "p" + std::to_string(i);
            if (cache.find(key, 1, 1)) {
                ++hits;
            } else {
                cache.put(key, i, 1, 1);
            }
        }
        EXPECT_EQ(hits, pass == 0 ? 0 : kFiles) << "pass " << pass;
    }
    for (int i = 0; i < 2 * kFiles; ++i) cache.put("gone" + std::to_string(i), i, 1, 1);
    EXPECT_LE(cache.entries.size(), fp_cache_limit());
    EXPECT_GE(cache.entries.size(), fp_cache_keep());
    EXPECT_NE(cache.find("gone" + std::to_string(2 * kFiles - 1), 1, 1), nullptr);
    EXPECT_EQ(cache.find("p0", 1, 1), nullptr);
    note_rollout_files("/a/home", 0);
    note_rollout_files("/another/home", 0);
    EXPECT_EQ(fp_cache_limit(), kFpCacheLimit);
    EXPECT_EQ(fp_cache_keep(), kFpCacheKeep);
}

// Eight threads fill META_CACHE past its bound while reading back what they put: every
// answer is the file's own, and the cache ends within its bound.
TEST_F(Segments, MetaCacheUnderConcurrentTrim) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2'600;  // 20,800 in all: at least one trim
    const fs::path dir = root() / "many";
    fs::create_directories(dir);
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        tc::write_file(dir / (std::to_string(i) + ".jsonl"),
                       tc::session_meta("id" + std::to_string(i), "/w") + "\n");
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kPerThread; ++k) {
                const int i = t * kPerThread + k;
                const fs::path path = dir / (std::to_string(i) + ".jsonl");
                for (int again = 0; again < 2; ++again) {
                    const auto m = meta_cached(path, 1, static_cast<std::uint64_t>(i));
                    if (!m || m->id != "id" + std::to_string(i)) ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(meta_cache().size(), fp_cache_limit());
}

}  // namespace
}  // namespace agents::codex
