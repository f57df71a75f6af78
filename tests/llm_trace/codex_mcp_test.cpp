/*
 * Writes small trace bundles into a temporary directory, runs code_mode_mcp_calls over them and
 * compares the calls it returns for each thread. The small builders make single events, which
 * belong together through the thread, the runtime cell id and the tool call id. A Home has to
 * exist before bundles are written or read, since it creates the root directory and points the
 * environment at it. The tests cover which events yield a call, the order of calls across bundles,
 * and when reading stops or leaves a path out.
 */
#include "llm_trace/native/codex_mcp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/codex_trace.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ct = test_support::codex_trace;
namespace mcp = llm_trace::native::codex_mcp;
using ct::json;

// Ties a runtime cell id to the id the model saw; the tests expect the latter as the origin of
// calls started by that cell.
json cell(const std::string& thread, const std::string& cell_id, const std::string& visible) {
    return ct::ev(thread, "code_cell_started",
                  {{"runtime_cell_id", cell_id}, {"model_visible_call_id", visible}});
}

// The requester names cell-1 whatever its type, so t6, requested by "model", differs from an
// accepted call in the type alone. Fields in extra go beside the payload, not into it, which is
// where the wall time belongs.
json start(const std::string& thread, const std::string& tool, json kind,
           json extra = json::object(), const std::string& requester = "code_cell",
           json summary = nullptr) {
    json p = {{"tool_call_id", tool},
              {"requester", {{"type", requester}, {"runtime_cell_id", "cell-1"}}},
              {"kind", std::move(kind)}};
    if (!summary.is_null()) p["summary"] = summary;
    return ct::ev(thread, "tool_call_started", p, extra);
}

json mcp_kind(const std::string& server = "fs", const std::string& tool = "read") {
    return {{"type", "mcp"}, {"server", server}, {"tool", tool}};
}

// Without a kind the key is left out, so the event shows just that the tool ran; t7 passes one
// because its start event has no backend.
json runtime(const std::string& thread, const std::string& tool, json kind = nullptr) {
    json p = {{"tool_call_id", tool}};
    if (!kind.is_null()) p["kind"] = kind;
    return ct::ev(thread, "tool_call_runtime_started", p);
}

// An empty id leaves mcp_call_id out of the payload rather than writing an empty string.
json assigned(const std::string& thread, const std::string& tool, const std::string& id) {
    json p = {{"tool_call_id", tool}};
    if (!id.empty()) p["mcp_call_id"] = id;
    return ct::ev(thread, "mcp_tool_call_correlation_assigned", p);
}

struct Home {
    // Must stay declared ahead of root, whose initializer calls dir.path().
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    fs::path root = dir.path() / "traces";
    Home() {
        fs::create_directories(root);
        env.set("FENNELWICK_TEST_HOME", dir.path().string());
        env.set("CODEX_ROLLOUT_TRACE_ROOT", root.string());
    }
};

TEST(CodeModeMcp, RecordsPerThread) {
    Home h;
    ct::Bundle b(h.root, "trace-1-T");
    b.events({
        cell("T", "cell-1", "vis-1"),
        cell("T", "cell-1", "vis-later"),  // the first cell id stays
        start("T", "t1", mcp_kind(), {{"wall_time_unix_ms", 1234}}),
        assigned("T", "t1", "m-1"),
        start("T", "t2", mcp_kind("git", "log"), {{"wall_time_unix_ms", -5}}),
        runtime("T", "t2"),
        start("T", "t3",
              {{"type", "mcp"}, {"server", "fs"}, {"tool", "ls"}, {"name", "mcp__fs__list"}},
              {{"wall_time_unix_ms", 1.5}}),
        assigned("T", "t3", "m-3"),
        assigned("T", "t3", ""),  // clears the earlier id
        runtime("T", "t3"),
        start("T", "t4", mcp_kind()),           // neither id nor runtime start
        start("T", "t5", {{"type", "shell"}}),  // no MCP backend
        runtime("T", "t5"),
        start("T", "t6", mcp_kind(), {}, "model"),  // not started by a cell
        assigned("T", "t6", "m-6"),
        start("T", "t7", nullptr, {}, "code_cell", {{"label", "mcp__x__y"}}),
        runtime("T", "t7", mcp_kind("x", "y")),  // backend from the runtime start
        cell("U", "cell-1", "vis-U"),
        start("U", "t1", mcp_kind()),
        assigned("U", "t1", "m-U"),
        start("V", "t1", mcp_kind()),  // thread V has no code cell
        assigned("V", "t1", "m-V"),
    });
    // Event names spelled with escapes are still read.
    std::ofstream(b.dir / "trace.jsonl", std::ios::app)
        << R"({"thread_id":"W","rollout_id":"roll-1","payload":{"type":"\u0063ode_cell_started",)"
        << R"("runtime_cell_id":"cell-1","model_visible_call_id":"vis-W"}})"
        << "\n"
        << ct::ev("W", "tool_call_started",
                  {{"tool_call_id", "t1"},
                   {"requester", {{"type", "code_cell"}, {"runtime_cell_id", "cell-1"}}},
                   {"kind", mcp_kind()}})
               .dump()
        << "\n"
        << ct::ev("W", "mcp_tool_call_correlation_assigned",
                  {{"tool_call_id", "t1"}, {"mcp_call_id", "m-W"}})
               .dump()
        << "\n";
    ct::Bundle(h.root, "trace-2-T", 2).events({cell("T", "c", "v")});  // bad schema
    // Following this link would meet trace-1-T a second time, and the exact lists below leave no
    // room for repeats.
    fs::create_directory_symlink(h.root / "trace-1-T", h.root / "trace-9-T");

    const auto calls = mcp::code_mode_mcp_calls([] { return true; });
    // T, U and W. V gets no entry at all, because without a code cell its call has no origin.
    ASSERT_EQ(calls.size(), 3u);
    ASSERT_EQ(calls.at("W").size(), 1u);
    EXPECT_EQ(calls.at("W")[0].origin, "vis-W");
    std::vector<std::tuple<std::string, std::string, std::string, std::int64_t>> got;
    for (const auto& c : calls.at("T")) {
        EXPECT_EQ(c.origin, "vis-1");
        EXPECT_FALSE(c.standalone);
        EXPECT_FALSE(c.server_label);
        got.emplace_back(c.call_id, c.tool, c.server, c.timestamp_ms);
    }
    // Order is left to the next test; here the calls are compared as a sorted set.
    std::sort(got.begin(), got.end());
    // An assigned id names the call, as in m-1; otherwise the rollout id and tool call id do, as
    // in roll-1:t2, and t3 falls back to that form once its id is cleared. The name mcp__fs__list
    // wins over the tool "ls". A negative time is kept, while the fractional 1.5 and a missing
    // time both give 0.
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string, std::int64_t>>{
                       {"codex:mcp-runtime:m-1", "mcp__fs__read", "fs", 1234},
                       {"codex:mcp-runtime:roll-1:t2", "mcp__git__log", "git", -5},
                       {"codex:mcp-runtime:roll-1:t3", "mcp__fs__list", "fs", 0},
                       {"codex:mcp-runtime:roll-1:t7", "mcp__x__y", "x", 0},
                   }));
    // U repeats T's cell-1 and t1, so a lookup that ignored the thread would mix up their origins.
    ASSERT_EQ(calls.at("U").size(), 1u);
    EXPECT_EQ(calls.at("U")[0].origin, "vis-U");
}

// Bundles are read side by side; each thread's list still holds the bundles in listing
// order, each bundle's calls ordered by tool call id, and threads stay apart.
TEST(CodeModeMcp, ListsFollowTheListingOrderAcrossManyBundles) {
    Home h;
    for (int b = 0; b < 24; ++b) {
        std::vector<json> events;
        for (const std::string thread : {"T", "U"}) {
            // The comparison adds 1 for U: T is left out of bundles 0, 3, 6 and U out of 2, 5, 8,
            // so bundles 1, 4, 7 hold both.
            if ((b + (thread == "U")) % 3 == 0) continue;  // not every bundle has both
            events.push_back(cell(thread, "cell-1", "v-" + std::to_string(b)));
            for (const std::string tool : {"t9", "t10", "t2"}) {
                events.push_back(start(thread, tool, mcp_kind(), {{"wall_time_unix_ms", b}}));
                events.push_back(assigned(thread, tool, thread + std::to_string(b) + tool));
            }
        }
        ct::Bundle(h.root, "trace-" + std::to_string(b) + "-X").events(events);
    }
    std::map<std::string, std::vector<std::string>> want;
    // The expected order comes from listing the same directory, as the iterator promises no
    // particular order. Nothing may be added to or removed from the root between this loop and the
    // read below.
    for (const auto& entry : fs::directory_iterator(h.root)) {
        // Skips the six characters of "trace-": "trace-12-X" leaves "12-X", from which stoi takes
        // 12.
        const std::string b = entry.path().filename().string().substr(6);
        const int n = std::stoi(b);
        for (const std::string thread : {"T", "U"}) {
            if ((n + (thread == "U")) % 3 == 0) continue;
            // Tool call ids sort as text, so t10 precedes t2; the events were written as t9, t10,
            // t2.
            for (const std::string tool : {"t10", "t2", "t9"})
                want[thread].push_back("codex:mcp-runtime:" + thread + std::to_string(n) + tool);
        }
    }
    const auto calls = mcp::code_mode_mcp_calls([] { return true; });
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& [thread, ids] : want) {
        std::vector<std::string> got;
        for (const auto& c : calls.at(thread)) {
            got.push_back(c.call_id);
            // Origin and time both carry the bundle number, so a call joined to another bundle's
            // cell-1 would show up here.
            EXPECT_EQ(c.origin, "v-" + std::to_string(c.timestamp_ms));
            EXPECT_EQ(c.tool, "mcp__fs__read");
        }
        EXPECT_EQ(got, ids) << thread;
    }
}

TEST(CodeModeMcp, StopsWhenAskedAndStaysInsideTheRoot) {
    Home h;
    ct::Bundle(h.root, "trace-1-T")
        .events({cell("T", "cell-1", "v"), start("T", "t1", mcp_kind()), assigned("T", "t1", "m")});
    int asked = 0;
    // The callback returns true on its first call and false on its second, so reading ends before
    // a call can be collected.
    EXPECT_TRUE(mcp::code_mode_mcp_calls([&] { return ++asked < 2; }).empty());
    EXPECT_EQ(asked, 2);  // once for the bundle, once for its first record

    // A root that is itself a link is followed once; links inside it are not.
    const fs::path other = h.dir.path() / "elsewhere";
    ct::Bundle(other, "trace-2-T")
        .events({cell("T", "cell-1", "v"), start("T", "t1", mcp_kind()), assigned("T", "t1", "m")});
    fs::create_directory_symlink(other / "trace-2-T", h.root / "trace-3-T");
    // A followed link would bring in the second bundle's call and make this 2.
    EXPECT_EQ(mcp::code_mode_mcp_calls([] { return true; }).at("T").size(), 1u);
    // The root is looked up anew at each read, so the change takes effect, and a missing directory
    // gives an empty result.
    h.env.set("CODEX_ROLLOUT_TRACE_ROOT", (h.dir.path() / "missing").string());
    EXPECT_TRUE(mcp::code_mode_mcp_calls([] { return true; }).empty());
}

}  // namespace
