// The statistics reader's answers do not depend on how its lines are read: one at a time on
// the calling thread, or parsed in batches on the pool and taken in order. Generated
// rollouts (every line type the reader acts on, with damaged lines, repeated members, wrong
// types, deep nesting and ill-formed bytes, over many batches) are also pinned by digest:
// the digests were taken from the reader as it was before lines were parsed in batches.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "agents/codex/turns.hpp"
#include "support/codex_home.hpp"
#include "support/lcg.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"
#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;

using test_support::Lcg;

// The length prefix keeps neighbouring fields apart: "ab" then "c" gives 2:ab1:c, while "a" then
// "bc" gives 1:a2:bc. Without it a shift of text between two fields could leave the dump
// unchanged.
void add(std::string& out, std::string_view text) {
    out += std::to_string(text.size());
    out.push_back(':');
    out.append(text);
}

// An absent text is written as "-" and an empty one as "0:", so the two can't be confused.
void add_optional(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        add(out, std::string_view(*text));
    } else {
        out += "-";
    }
}

// The brackets mark where one list ends and the next begins, so an item that moves from tools to
// shell_commands changes the dump.
void add_list(std::string& out, const std::vector<std::string>& list) {
    out += "[";
    for (const auto& item : list) add(out, std::string_view(item));
    out += "]";
}

// Digits carry no length prefix here, so the comma ends the number: 1 then 23 differs from 12 then
// 3. A missing count is "-", not 0.
void add_count(std::string& out, std::optional<std::uint64_t> n) {
    out += n ? std::to_string(*n) : std::string("-");
    out.push_back(',');
}

// Every field of everything the reader answers, as text.
std::string dump(const std::expected<::usage::types::HistoryStatistics, std::string>& read) {
    // A failure is dumped as well, so two ways of reading that both fail must also fail with the
    // same message.
    if (!read) return "error " + read.error();
    std::string out;
    add_count(out, read->duration_ms);
    for (const auto& turn : read->turns) {
        out += "\nturn ";
        add(out, turn.prompt);
        add(out, turn.cwd);
        add(out, turn.session_id);
        out += std::to_string(turn.timestamp_ms);
        for (const auto& c : turn.calls) {
            out += "\n call ";
            add(out, c.model);
            add_list(out, c.tools);
            add_list(out, c.shell_commands);
            add_list(out, c.mcp_servers);
            add_list(out, c.extra_names);
            add_optional(out, c.id);
            add_optional(out, c.mcp_tool);
            out += std::to_string(c.count) + ",";
            // A call without a source line adds nothing here, while one whose line has no path
            // adds the word "null".
            if (c.source_line) {
                // The file name only: the directory differs from run to run.
                add(out, c.source_line->path ? fs::path(*c.source_line->path).filename().string()
                                             : std::string("null"));
                out += std::to_string(c.source_line->line);
            }
            const auto& u = c.usage;
            // The order of these fields is part of the recorded digests; moving or adding one
            // changes each digest even when the reader's answers stay the same.
            for (std::uint64_t v : {u.input_tokens, u.output_tokens, u.cache_creation_input_tokens,
                                    u.cache_creation_1h_input_tokens, u.cache_read_input_tokens,
                                    u.reasoning_output_tokens, u.total}) {
                out += " " + std::to_string(v);
            }
            const auto& o = c.observed;
            // These counts are optional, unlike those in usage, so the dump tells a count that was
            // not observed from one observed as zero.
            for (auto v : {o.input, o.output, o.cache_read, o.cache_creation, o.cache_creation_1h,
                           o.reasoning, o.total}) {
                add_count(out, v);
            }
            char cost[40];
            // Seventeen significant digits are enough to tell any two different doubles apart, so
            // a cost that differs only in its last bit, for example from adding in another order,
            // shows up. 0.1 prints as 0.10000000000000001.
            std::snprintf(cost, sizeof cost, "%.17g", c.cost_usd);
            out += cost;
            // The price source is written as its number, so reordering that enumeration changes
            // the digests too.
            out += std::to_string(c.unpriced) + std::to_string(c.estimated) +
                   std::to_string(c.plan) + std::to_string(c.delegation) +
                   std::to_string(static_cast<int>(c.price_source));
        }
    }
    for (const auto& m : read->mcp_calls) {
        out += "\nmcp ";
        add(out, m.origin);
        add(out, m.call_id);
        add(out, m.tool);
        add(out, m.server);
        add_optional(out, m.server_label);
        out += std::to_string(m.timestamp_ms) + std::to_string(m.standalone);
    }
    return out;
}

// Reads the paths in the chosen mode and returns the dump. The mode is a setting that outlives the
// call, not an argument of the read, so it has to be set before read_thread_stats and put back to
// false afterwards; otherwise the next read would inherit it.
std::string read_dump(const std::vector<fs::path>& paths, bool line_by_line,
                      std::optional<std::string_view> root = std::nullopt) {
    detail::read_turns_line_by_line(line_by_line);
    auto read = read_thread_stats(paths, false, root);
    detail::read_turns_line_by_line(false);
    return dump(read);
}

// Sixteen hex digits keep 64 bits of the hash, the length of the digests in the case table.
std::string sha(std::string_view text) {
    return util::hex_lower(util::sha256(text)).substr(0, 16);
}

// Two draws in twelve land near midnight. The first is a few seconds before the end of 1 March in
// UTC; the second, with its offset of -01:30, is 01:30 UTC on 2 March. One in twelve is no time at
// all. The rest fall between 10:10 and 19:59, so hour and minute have two digits without padding.
std::string at(Lcg& rng) {
    switch (rng.next(12)) {
        case 0:
            return "2025-03-01T23:59:5" + std::to_string(rng.next(10)) + "+00:00";
        case 1:
            return "2025-03-02T00:00:0" + std::to_string(rng.next(10)) + ".5-01:30";
        case 2:
            return "not a time";
        default: {
            // One draw per statement: the operands of + are evaluated in no fixed order, and
            // the recorded digests follow this one.
            const auto minute = 10 + rng.next(50);
            const auto hour = rng.next(10);
            return "2025-03-01T1" + std::to_string(hour) + ":" + std::to_string(minute) +
                   ":00.000Z";
        }
    }
}

// Each key is drawn on its own: one time in nine it is left out, one in nine each it is a float, a
// negative number or a string, and otherwise it is a multiple of 100 from 0 to 3900. Totals
// therefore need not match their parts, and running totals can fall from one line to the next.
tc::Json counts(Lcg& rng) {
    tc::Json usage = tc::Json::object();
    const char* keys[] = {"input_tokens",
                          "output_tokens",
                          "cached_input_tokens",
                          "total_tokens",
                          "reasoning_output_tokens",
                          "cache_read_input_tokens",
                          "cache_write_input_tokens"};
    for (const char* key : keys) {
        switch (rng.next(9)) {
            case 0:
                break;
            case 1:
                usage[key] = 5.0;
                break;
            case 2:
                usage[key] = -3;
                break;
            case 3:
                usage[key] = "7";
                break;
            default:
                usage[key] = 100 * rng.next(40);
        }
    }
    return usage;
}

// One line the statistics reader may act on, or a damaged one.
std::string mixed_line(Lcg& rng, std::size_t n) {
    // Ids come from a small pool of 40, so that outputs and items often name a call from an
    // earlier line and some ids repeat. These three values are drawn for every line, used or not.
    // Any draw added, removed or moved shifts all that follow and so changes the digests.
    const std::string id = "c" + std::to_string(rng.next(40));
    const std::string time = at(rng);
    // With only six turn ids, starts and ends often match, but turns also end without a start or
    // start twice.
    const std::string turn = "t" + std::to_string(rng.next(6));
    const auto rec = [&](std::string_view type, tc::Json payload) {
        return tc::record(type, std::move(payload), time);
    };
    // The record's outer type is event_msg here and response_item below; the type given by the
    // caller goes inside the payload, replacing any "type" already in the fields.
    const auto event = [&](std::string_view type, tc::Json fields) {
        fields["type"] = type;
        return rec("event_msg", std::move(fields));
    };
    const auto response = [&](std::string_view type, tc::Json fields) {
        fields["type"] = type;
        return rec("response_item", std::move(fields));
    };
    // Labels that share a body make that kind of line more frequent: three draws in 34 give a
    // token_count, two give a user_message. The default takes just the one value left, 33.
    switch (rng.next(34)) {
        case 0: {
            // The draws inside the braces are safe for the digests, because a braced list is
            // evaluated from left to right, unlike function arguments or the operands of +.
            tc::Json meta = {{"id", rng.next(3) ? "T1" : "T2"}, {"cwd", "/w/p"}};
            if (rng.next(3) == 0) meta["history_base"] = {{"thread_id", rng.next(2) ? "T1" : "P"}};
            if (rng.next(4) == 0) meta["forked_from_id"] = "P";
            if (rng.next(5) == 0) meta["history_mode"] = "paginated";
            if (rng.next(5) == 0) meta["model"] = "gpt-5";
            return rec("session_meta", std::move(meta));
        }
        case 1:
            return rec("turn_context", {{"model", rng.next(2) ? "gpt-5" : "gpt-5-codex"}});
        case 2:
            return event(rng.next(2) ? "task_started" : "turn_started", {{"turn_id", turn}});
        case 3: {
            tc::Json fields = {{"turn_id", turn}};
            // A pick of 3 leaves the duration out; the others give a whole number, a fraction or a
            // negative value.
            const auto pick = rng.next(4);
            if (pick == 0) fields["duration_ms"] = 1500 + rng.next(100);
            if (pick == 1) fields["duration_ms"] = 2.5;
            if (pick == 2) fields["duration_ms"] = -4;
            return event(rng.next(2) ? "task_complete" : "turn_complete", std::move(fields));
        }
        case 4:
            return event("turn_aborted", {{"turn_id", turn}});
        case 5:
        case 6:
            // The line's index goes into the prompt, so prompts differ and a prompt credited to
            // the wrong turn changes the dump.
            return event("user_message", {{"message", "do " + std::to_string(n)}});
        case 7:
            return event("item_completed",
                         {{"item",
                           {{"type", "userMessage"},
                            {"id", id},
                            {"content", {tc::text_item("ask " + std::to_string(n), "text")}}}}});
        case 8:
            // The visible call id gets one more "c": item c7 carries cc7. That form matches no id
            // from the pool, so the two ids of one item stay distinct.
            return event("item_completed", {{"item",
                                             {{"type", "mcpToolCall"},
                                              {"id", id},
                                              {"server", "docs"},
                                              {"tool", "search"},
                                              {"appName", "Docs"},
                                              {"model_visible_call_id", "c" + id},
                                              {"result", {{"content", tc::Json::array()}}}}}});
        case 9:
            // The parent id is the item's own id. As the pool is shared, it can also name a
            // function_call from another line.
            return event("item_completed", {{"item",
                                             {{"type", "commandExecution"},
                                              {"id", id},
                                              {"command", "cargo test --all"},
                                              {"parent_call_id", id}}}});
        case 10:
            // The model name is either padded with blanks or nothing but blanks.
            return event("thread_settings_applied",
                         {{"thread_settings", {{"model", rng.next(2) ? " o3 " : "  "}}}});
        case 11:
        case 12:
        case 13: {
            tc::Json info = tc::Json::object();
            // The running total is present five times in six and the last usage three times in
            // four, so lines occur with both, either or neither.
            if (rng.next(6)) info["total_token_usage"] = counts(rng);
            if (rng.next(4)) info["last_token_usage"] = counts(rng);
            if (rng.next(8) == 0) info["request_id"] = "r" + std::to_string(rng.next(30));
            // A null info replaces the object one time in twelve, after the counts were drawn, so
            // the choice does not alter which draws were made before it.
            tc::Json fields = {{"info", rng.next(12) ? info : tc::Json(nullptr)}};
            if (rng.next(3) == 0) fields["rate_limits"] = {{"limit_id", rng.next(2) ? "a" : "b"}};
            if (rng.next(6) == 0) fields["response_id"] = "r" + std::to_string(rng.next(30));
            return event("token_count", std::move(fields));
        }
        case 14:
        case 15: {
            tc::Json payload = {{"usage", counts(rng)}};
            // Request ids come from the same 30 values that token_count lines use, so one request
            // can be reported more than once and by both kinds of line.
            if (rng.next(3)) payload["request_id"] = "r" + std::to_string(rng.next(30));
            if (rng.next(3) == 0) payload["model"] = "gpt-5-mini";
            // The same payload appears either wrapped in an event_msg or as a record of its own
            // type.
            if (rng.next(4) == 0) return event("token_usage_record", std::move(payload));
            return rec("token_usage_record", std::move(payload));
        }
        case 16:
        case 17: {
            const char* names[] = {"shell",      "exec_command",  "Bash",   "BashTool",
                                   "task_spawn", "mcp__kb__find", "lookup", ""};
            tc::Json fields = {{"name", names[rng.next(8)]}, {"call_id", id}};
            // The arguments take four shapes: a string holding JSON, a JSON object, a string whose
            // JSON lacks its closing brace, and plain text under "input" instead. The name is
            // drawn separately, so each shape meets each name, the empty one included.
            switch (rng.next(4)) {
                case 0:
                    fields["arguments"] =
                        R"({"command":["bash","-lc","git status && ls"],"workdir":"/w"})";
                    break;
                case 1:
                    fields["arguments"] = {{"command", {"rg", "-n", "x"}}};
                    break;
                case 2:
                    fields["arguments"] = "{\"command\":\"npm test\"";
                    break;
                default:
                    fields["input"] = "sudo make install";
            }
            // The namespace is added whatever the name is, so a shell command can carry one too.
            if (rng.next(5) == 0) fields["namespace"] = "mcp__kb";
            return response("function_call", std::move(fields));
        }
        case 18:
            // Both scripts call the same tool, once nested inside another call and once assigned
            // to a variable.
            return response(
                "custom_tool_call",
                {{"name", "exec"},
                 {"call_id", id},
                 {"input", rng.next(2) ? "text(await tools.mcp__docs__search({q: \"x\"}))"
                                       : "const r = await tools.mcp__docs__search({});"}});
        case 19:
            return response("function_call_output", {{"call_id", id}, {"output", "ok"}});
        case 20: {
            tc::Json fields = {{"call_id", id}};
            // The output tells of the script's tools in one of two ways: as a list of executed
            // calls, whose last entry carries a marker for 2 omitted calls, or only as text, with
            // a JSON result in its second item.
            if (rng.next(2)) {
                fields["internal_chat_message_metadata_passthrough"] = {
                    {"cell_id", "cell" + id},
                    {"executed_tool_calls",
                     {{{"name", "mcp__docs__search"}},
                      {{"name", "mcp__kb__find"},
                       {"arguments",
                        {{"_codex_executed_tool_call_truncated", {{"omitted_calls", 2}}}}}}}}};
            } else {
                fields["output"] = {
                    tc::text_item("Script completed\nWall time 0.1 seconds\nOutput:\n"),
                    tc::text_item(R"({"content":[{"type":"text","text":"hit"}]})")};
            }
            return response("custom_tool_call_output", std::move(fields));
        }
        case 21:
            return response("web_search_call", {{"id", id}});
        case 22:
            // Repeated members: the last one counts.
            return R"({"timestamp":")" + time +
                   R"(","type":"event_msg","type":"event_msg","payload":{"type":"user_message","message":"one"},"payload":{"type":"user_message","message":"two","message":"three"}})";
        case 23:
            // Wrong types where texts and objects belong.
            return R"({"timestamp":12,"type":"event_msg","payload":{"type":"token_count","info":[1,2],"rate_limits":"x"}})";
        // This line is valid JSON, but the name is a number, the call id an object and the
        // arguments a list.
        case 24:
            return R"({"timestamp":")" + time +
                   R"(","type":"response_item","payload":{"type":"function_call","name":7,"call_id":{"a":1},"arguments":[1,{"b":null}]}})";
        case 25: {
            // Deep nesting inside a member the reader keeps.
            std::string deep(rng.next(2) ? 600 : 100, '[');
            // The size is taken before anything is appended, so there are as many closing brackets
            // as opening ones: 600 and 600, or 100 and 100. The line is deep but balanced.
            deep += std::string(deep.size(), ']');
            return R"({"timestamp":")" + time +
                   R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)" +
                   deep + "}}}";
        }
        // 0xC3 opens a two-byte sequence but a space follows, and 0xFF and 0xFE can't occur in
        // UTF-8 at all.
        case 26:
            // Ill-formed UTF-8 in a prompt and in a tool name.
            return "{\"timestamp\":\"" + time +
                   "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\","
                   "\"message\":\"caf\xC3 \xFF\xFE end\"}}";
        case 27:
            // The tool name is split into two literals because "e" is a hex digit: written
            // together, the escape would read on as \x82e. The bytes E2 82 begin a three-byte
            // sequence that is cut short.
            return "{\"timestamp\":\"" + time +
                   "\",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\","
                   "\"name\":\"sh\xE2\x82"
                   "ell\",\"call_id\":\"" +
                   id + "\",\"arguments\":\"{}\"}}";
        case 28:
            // Truncated and trailing garbage.
            return R"({"timestamp":")" + time + R"(","type":"event_msg","payload":{"type":"tok)";
        // A complete record is followed by a second JSON value on the same line.
        case 29:
            return tc::record("event_msg", {{"type", "user_message"}, {"message", "x"}}, time) +
                   " {}";
        case 30:
            return rng.next(2) ? "   " : "";
        // The count is larger than 2^64 - 1, which is 18446744073709551615, so it fits no 64-bit
        // integer. The record has no timestamp either.
        case 31:
            return R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":99999999999999999999}}}})";
        // The payload looks like a token_count, but the outer type is not event_msg.
        case 32:
            return R"({"timestamp":")" + time +
                   R"(","type":"compacted","payload":{"type":"token_count","info":{}}})";
        default:
            return event("agent_message", {{"message", "reply " + std::to_string(n)}});
    }
}

// The text depends only on the seed and the number of lines, which is what makes a recorded digest
// possible.
std::string mixed_rollout(std::uint64_t seed, std::size_t lines) {
    Lcg rng{seed};
    std::string text;
    for (std::size_t n = 0; n < lines; ++n) {
        text += mixed_line(rng, n);
        // One line in fifty ends in a lone carriage return, so the next record follows with no
        // newline between them. The extra newline below makes an empty line after '\n', or a
        // "\r\n" ending after '\r'.
        text.push_back(rng.next(50) == 0 ? '\r' : '\n');
        if (rng.next(40) == 0) text.push_back('\n');
    }
    return text;
}

// Each rollout is checked in two ways: batched reading must equal serial reading, and the serial
// dump must match its digest. The first catches a difference between the modes, the second a
// change that affects both alike. A change to the generator or to dump also breaks the digests.
TEST(CodexTurnsEquivalence, GeneratedRolloutsReadAsBefore) {
    test_support::TempDir dir;
    tc::CodexHome home(dir.path() / "codex");
    struct Case {
        std::uint64_t seed;
        std::size_t lines;
        std::string_view digest;
    };
    // More lines than one batch holds, so that batches meet mid-turn.
    const Case cases[] = {
        {1, 300, "4937bd723bf3561b"},
        {2, 9000, "952ee57acddcac1c"},
        {3, 12000, "b0bf0331f4a2d260"},
        {4, 5000, "a38dcb8d8ec7614c"},
    };
    for (const Case& c : cases) {
        const std::string text = mixed_rollout(c.seed, c.lines);
        const fs::path plain = home.root() / ("mixed-" + std::to_string(c.seed) + ".jsonl");
        tc::write_file(plain, text);
        const fs::path packed = home.root() / ("packed-" + std::to_string(c.seed) + ".jsonl.zst");
        tc::write_file(packed, tc::zstd_compress(text));

        // The serial dump serves as the reference for the plain file, for the comparison and the
        // digest.
        const std::string serial = read_dump({plain}, true);
        EXPECT_EQ(read_dump({plain}, false), serial) << c.seed;
        EXPECT_EQ(sha(serial), c.digest) << c.seed;
        // The same segment twice: the second replays the first.
        const std::string twice = read_dump({plain, plain}, true, "root");
        EXPECT_EQ(read_dump({plain, plain}, false, "root"), twice) << c.seed;
        // The compressed twin reads alike, but for the path on each call.
        EXPECT_EQ(read_dump({packed}, false), read_dump({packed}, true)) << c.seed;
    }
}

// Compares the two modes on files from the source tree. No digests are kept here, so files can be
// added or edited without touching this test.
TEST(CodexTurnsEquivalence, FixturesAndSeedsReadAlikeEitherWay) {
    std::vector<fs::path> files;
    // The corpus is found from the fixtures directory by going two levels up: x/tests/fixtures
    // leads to x/fuzz/corpus.
    const fs::path fuzz = test_paths::fixtures().parent_path().parent_path() / "fuzz" / "corpus";
    for (const fs::path& root : {test_paths::fixtures(), fuzz}) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            const std::string name = entry.path().filename().string();
            // A file is taken for its ending or because its directory's name starts with "codex",
            // which lets in seeds without an extension.
            if (name.ends_with(".jsonl") || name.ends_with(".jsonl.zst") ||
                entry.path().parent_path().filename().string().starts_with("codex")) {
                files.push_back(entry.path());
            }
        }
    }
    // Without this check a changed layout could leave the list empty, and the loop below would
    // pass without comparing anything.
    ASSERT_GT(files.size(), 10u);
    for (const fs::path& file : files) {
        EXPECT_EQ(read_dump({file}, false), read_dump({file}, true)) << file;
        // The pair is read without a root here, whereas the generated rollouts above pass one.
        EXPECT_EQ(read_dump({file, file}, false), read_dump({file, file}, true)) << file;
    }
}

}  // namespace
}  // namespace agents::codex
