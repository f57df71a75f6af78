/*
 * Drives a command dispatcher through a small table of test rows, then checks the registry's own
 * table and a few of its root commands. Most tests go through one helper, which builds an
 * invocation, dispatches it from the test thread and blocks until the reply callback has delivered
 * an answer. The rows reuse a few tiny handlers and differ in where they run, what guards them and
 * how a thrown exception is reported, so a changed answer points to one of those settings.
 * Successful answers are JSON text and failures are plain strings, which is why the expected
 * values carry quotes in one case and not in the other.
 */
#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "registry/commands.hpp"
#include "util/text.hpp"

namespace {

using commands::ArgSpec;
using commands::ArgType;
using commands::CommandSpec;
using commands::Runs;

struct Outcome {
    host::Answer answer;
    // The thread on which the reply callback ran, which tests compare with their own thread to
    // tell inline work from work handed off.
    std::thread::id thread;
};

// Dispatches on this thread and waits for the one answer.
Outcome call(const commands::Dispatcher& d, std::string name, std::string body,
             host::Window window = {"main", "fennelwick://localhost/index.html"},
             std::shared_ptr<host::App> app = nullptr,
             std::shared_ptr<const util::CancelFlag> cancel = nullptr) {
    // The callback shares ownership of the promise and the counter because this function can throw
    // after ten seconds while a late command still holds the callback; plain locals would be gone
    // by then.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    auto calls = std::make_shared<int>(0);
    d.dispatch({std::move(name), std::move(body), std::move(window), std::move(app),
                [promise, calls](host::Answer a) {
                    // Counted before the promise is fulfilled, so the waiting thread sees the
                    // increment once its future is ready.
                    ++*calls;
                    promise->set_value({std::move(a), std::this_thread::get_id()});
                },
                std::nullopt, nullptr, std::move(cancel)});
    // A lost answer becomes a failed test after ten seconds instead of a hang.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        throw std::runtime_error("no answer");
    auto out = future.get();
    EXPECT_EQ(*calls, 1);
    return out;
}

// The result is JSON text, so an agent of claude comes back with its quotes, as eight characters.
commands::Result echo_agent(const commands::Args& args, const commands::Context&) {
    return commands::json_string(args.text("agent"));
}
// Whether the command's thread carries a request that is gone.
commands::Result abandoned(const commands::Args&, const commands::Context&) {
    return util::request_abandoned() ? "true" : "false";
}
commands::Result boom(const commands::Args&, const commands::Context&) {
    throw std::runtime_error("boom");
}
// Serves as both precheck and handler of the guarded row. An id other than ok fails in whichever
// stage sees it first, so the tests pick a window that the guard refuses to show which stage
// answered.
commands::Result invalid_request(const commands::Args& args, const commands::Context&) {
    if (args.text("id") != "ok") return std::unexpected(std::string("INVALID_REQUEST"));
    return commands::null_answer();
}

constexpr ArgSpec agent_args[] = {{"agent", ArgType::text}};
constexpr ArgSpec id_args[] = {{"id", ArgType::text}};

// The three echo rows share one handler and differ only in where it runs. The boom rows share a
// throwing handler and differ in their abnormal end, and the last row has no handler, which makes
// its name count as not found.
std::vector<CommandSpec> test_rows() {
    return {
        {.name = "echo_main",
         .args = agent_args,
         .runs = Runs::main,
         .guard = {},
         .handler = echo_agent},
        {.name = "echo_task",
         .args = agent_args,
         .runs = Runs::task,
         .guard = {},
         .handler = echo_agent},
        {.name = "echo_pool",
         .args = agent_args,
         .runs = Runs::pool,
         .guard = {},
         .handler = echo_agent},
        {.name = "guarded",
         .args = id_args,
         .hidden_window = true,
         .runs = Runs::pool,
         .guard = "REVIEW_RUNTIME_UNAVAILABLE",
         .abnormal = commands::AbnormalEnd::review_unavailable,
         .precheck = invalid_request,
         .handler = invalid_request},
        {.name = "review_boom",
         .args = {},
         .runs = Runs::pool,
         .guard = {},
         .abnormal = commands::AbnormalEnd::review_unavailable,
         .handler = boom},
        {.name = "search_boom",
         .args = {},
         .runs = Runs::pool,
         .guard = {},
         .abnormal = commands::AbnormalEnd::search_failed,
         .handler = boom},
        {.name = "trace_boom", .args = {}, .runs = Runs::pool, .guard = {}, .handler = boom},
        {.name = "abandoned_main", .runs = Runs::main, .handler = abandoned},
        {.name = "abandoned_pool", .runs = Runs::pool, .handler = abandoned},
        {.name = "unbuilt", .args = {}, .runs = Runs::main, .guard = {}, .handler = nullptr},
    };
}

TEST(Dispatch, UnknownNamesAreNotFound) {
    const commands::Dispatcher d(test_rows());
    // Lookup is exact: a capital letter or a trailing space makes another name. The empty name is
    // reported in the same form, leaving two spaces between Command and not found.
    for (const char* name : {"nothing", "Echo_main", "echo_main ", "unbuilt", ""}) {
        auto out = call(d, name, "{}");
        ASSERT_FALSE(out.answer.has_value()) << name;
        EXPECT_EQ(out.answer.error(), std::string("Command ") + name + " not found");
    }
}

TEST(Dispatch, RunsWhereTheTableSays) {
    const commands::Dispatcher d(test_rows());
    const auto here = std::this_thread::get_id();
    // The extra key is not in the row's argument list and does not make the call fail.
    auto main = call(d, "echo_main", R"({"agent":"claude","extra":1})");
    ASSERT_TRUE(main.answer.has_value());
    EXPECT_EQ(*main.answer, "\"claude\"");
    EXPECT_EQ(main.thread, here);
    for (const char* name : {"echo_task", "echo_pool"}) {
        auto out = call(d, name, R"({"agent":"codex"})");
        ASSERT_TRUE(out.answer.has_value()) << name;
        EXPECT_EQ(*out.answer, "\"codex\"");
        EXPECT_NE(out.thread, here) << name;
    }
}

// The request's flag is the current one of the thread that runs the command, wherever it
// runs, and of no other work on that thread afterwards.
TEST(Dispatch, TheCommandsThreadCarriesItsRequestsFlag) {
    const commands::Dispatcher d(test_rows());
    auto gone = std::make_shared<util::CancelFlag>();
    // Raised before dispatching, so the command finds it up however soon it starts.
    gone->raise();
    for (const char* name : {"abandoned_main", "abandoned_pool"}) {
        EXPECT_EQ(*call(d, name, "{}", {}, nullptr, gone).answer, "true") << name;
        EXPECT_EQ(*call(d, name, "{}", {}, nullptr, std::make_shared<util::CancelFlag>()).answer,
                  "false")
            << name;
        // With no flag passed the command must see none. The raised flag of the first call would
        // show up here as true if it had stayed behind on a reused thread.
        EXPECT_EQ(*call(d, name, "{}").answer, "false") << name;
    }
    // The main rows ran on this very thread, so it too must be left without a request flag.
    EXPECT_FALSE(util::request_abandoned());
}

TEST(Dispatch, MalformedBodiesAndArgumentsFailWithoutCallingTheBody) {
    const commands::Dispatcher d(test_rows());
    EXPECT_EQ(call(d, "echo_task", "{not json").answer.error(),
              "invalid args for command `echo_task`: the request body is not JSON");
    EXPECT_EQ(call(d, "echo_task", "[1]").answer.error(),
              "invalid args for command `echo_task`: expected a JSON object");
    // An empty body gets past the JSON and object checks as if it held no arguments, and fails
    // only when the required key is looked up.
    EXPECT_EQ(call(d, "echo_main", "").answer.error(),
              "invalid args `agent` for command `echo_main`: command echo_main missing required "
              "key agent");
}

TEST(Dispatch, ArgumentsParsedByTheFrontEndAreUsedAsGiven) {
    // The browser front end parses bodies on its own threads and hands the
    // result over with no body left.
    const commands::Dispatcher d(test_rows());
    for (const char* name : {"echo_main", "echo_pool"}) {
        for (const char* body : {R"({"agent":"claude"})", "{oops"}) {
            std::promise<host::Answer> answered;
            commands::Invocation inv{name,
                                     "",
                                     {"main", "fennelwick://localhost/index.html"},
                                     nullptr,
                                     [&](host::Answer a) { answered.set_value(std::move(a)); }};
            // The parse result, good or bad, travels in the invocation while its body stays empty.
            // If dispatch parsed that empty body again, both cases would end in the missing key
            // message instead.
            inv.arguments = commands::parse_arguments(name, body);
            d.dispatch(std::move(inv));
            auto answer = answered.get_future().get();
            // The second character tells the two bodies apart: a quote in the valid one, the
            // letter o in the broken one.
            if (body[1] == '"')
                EXPECT_EQ(answer.value_or(""), "\"claude\"") << name;
            else
                EXPECT_EQ(answer.has_value() ? "" : answer.error(),
                          std::string("invalid args for command `") + name +
                              "`: the request body is not JSON");
        }
    }
}

TEST(Dispatch, OwnChecksComeBeforeTheGuardAndTheGuardBeforeTheBody) {
    const commands::Dispatcher d(test_rows());
    // This window would be refused by the guard, so getting the precheck's error proves that the
    // precheck ran first.
    EXPECT_EQ(call(d, "guarded", R"({"id":"bad"})", {"other", ""}).answer.error(),
              "INVALID_REQUEST");
    // Each window differs from the accepted one in a single respect: the case of the label, the
    // scheme and host, an added port, or a longer host that merely begins with localhost. The id
    // is valid, so the refusal comes from the guard.
    for (const host::Window& w : {host::Window{"Main", "fennelwick://localhost/index.html"},
                                  host::Window{"main", "http://localhost:1420/"},
                                  host::Window{"main", "fennelwick://localhost:8080/"},
                                  host::Window{"main", "fennelwick://localhost.evil/"}}) {
        EXPECT_EQ(call(d, "guarded", R"({"id":"ok"})", w).answer.error(),
                  "REVIEW_RUNTIME_UNAVAILABLE")
            << w.url;
    }
    EXPECT_EQ(*call(d, "guarded", R"({"id":"ok"})").answer, "null");
}

TEST(Dispatch, AbnormalEndsAnswerThePerCommandFailure) {
    const commands::Dispatcher d(test_rows());
    // This abnormal end replaces the exception's text with a fixed code; the search one keeps the
    // text behind a prefix, and a row that sets none passes it on as it is.
    EXPECT_EQ(call(d, "review_boom", "{}").answer.error(), "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_EQ(call(d, "search_boom", "{}").answer.error(), "Search failed: boom");
    EXPECT_EQ(call(d, "trace_boom", "{}").answer.error(), "boom");
}

TEST(CommandTable, HoldsEveryCommandOnceAndRegistersOnlyBuiltOnes) {
    const auto table = registry::command_table();
    // The size and the positions checked below pin the table's order, so adding, removing or
    // moving a row means updating them here.
    ASSERT_EQ(table.size(), 49u);
    std::set<std::string_view> names;
    // Inserting a name that is already in the set reports false, which exposes a duplicate row.
    for (const auto& row : table) EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_EQ(table.front().name, "list_projects");
    EXPECT_EQ(table.back().name, "read_llm_trace");
    EXPECT_EQ(table.back().guard, "Only the local session reader can inspect LLM requests");
    EXPECT_EQ(table[4].guard, "REVIEW_INVALID_SELECTION");
    EXPECT_EQ(table[8].abnormal, commands::AbnormalEnd::search_failed);

    // Every name of the table has its area's body behind it.
    const auto& d = registry::dispatcher();
    for (const auto& row : table) EXPECT_NE(d.find(row.name), nullptr) << row.name;
    EXPECT_EQ(call(d, "review_begin", R"({})").answer.error(), "Command review_begin not found");
}

TEST(RootCommands, DataDirectoryPosterAndExit) {
    const auto& d = registry::dispatcher();
    ::setenv("FENNELWICK_DATA_DIR", "/tmp/fennelwick data/\xff\xfe/dir", 1);
    // The variable is removed again before the first assertion, since a failed ASSERT returns at
    // once and would leave it set for later tests.
    auto dir = call(d, "data_directory", R"({"ignored":true})");
    ::unsetenv("FENNELWICK_DATA_DIR");
    ASSERT_TRUE(dir.answer.has_value());
    // The bytes FF and FE cannot occur in UTF-8, so each becomes its own replacement character and
    // the answer remains parseable JSON.
    EXPECT_EQ(nlohmann::json::parse(*dir.answer), "/tmp/fennelwick data/\uFFFD\uFFFD/dir");

    for (const char* body : {"{}", R"({"path":"/x.mp4"})", "null"})
        EXPECT_EQ(call(d, "local_video_poster", body).answer.error(),
                  "Local video previews are unavailable in R7");

    // Starts at a value other than the expected status, so a zero can only come from the app's
    // exit callback.
    int requested = -1;
    auto app = std::make_shared<host::App>([&](int status) { requested = status; });
    auto exit = call(d, "window_exit_app", "{}", {"main", "fennelwick://localhost/"}, app);
    ASSERT_TRUE(exit.answer.has_value());
    EXPECT_EQ(*exit.answer, "null");
    EXPECT_EQ(requested, 0);
}

TEST(RootCommands, LossyUtf8KeepsValidTextAndReplacesBadBytes) {
    const auto lossy_utf8 = [](std::string_view bytes) { return util::utf8_lossy(bytes); };
    EXPECT_EQ(lossy_utf8("/home/élan/数据/😀"), "/home/élan/数据/😀");
    EXPECT_EQ(lossy_utf8("a\xC3"), "a\uFFFD");                    // truncated sequence
    EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\uFFFD\uFFFD");            // overlong
    // ED may only be followed by 80 to 9F, so A0 breaks the sequence at once and all three bytes
    // are replaced singly. The lone C3 above is a proper start cut short and gives one
    // replacement.
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
}

}  // namespace
