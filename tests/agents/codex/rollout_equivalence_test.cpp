// The rollout reader's answers over generated rollouts that mix every record type the
// reader handles, pinned by digest: the digests were taken from the reader as it was
// before lines were built ahead of the reading state, so any change in what it answers
// (a message, a field, an order) shows here.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/codex/rollout_transcript.hpp"
#include "support/codex_home.hpp"
#include "support/codex_mixed.hpp"
#include "support/lcg.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"
#include "util/hex.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace agents::codex {
namespace {

namespace tc = test_support::codex;

using test_support::codex::mixed_rollout;

// Everything the reader answers, as one digest.
std::string digest(const ParsedRollout& r) {
    // The whole answer is gathered as text first and hashed at the end. Whatever is not put into
    // this string is not compared by the tests that use the digest, so a new field of
    // ParsedRollout has to be added here to be covered, and adding one changes the digests pinned
    // in the first test.
    std::string text;
    {
        // The writer works on text itself. The inner block ends its life before the plain fields
        // are appended to the same string below.
        util::json::Writer w(text);
        // Messages, pending images and the locator of the pending prompt share one array in this
        // order, so a swap or a missing element changes the bytes that are hashed. Reordering
        // these three steps changes the result just as a change in the reader would.
        w.begin_array();
        for (const auto& msg : r.messages) types::write_json(w, msg);
        for (const auto& block : r.pending_images) types::write_json(w, block);
        if (r.pending_user) types::write_json(w, r.pending_user->locator);
        w.end_array();
    }
    // Missing values get a mark of their own so that absence shows. A prompt that is pending
    // without a uuid gives "-", while no pending prompt gives "none". With title "T", thread id
    // "x", no start time, no pending prompt and no rename, the text appended is "|T|x|-|none|".
    text += "|" + r.title + "|" + r.thread_id.value_or("-") + "|" +
            (r.started_ms ? std::to_string(*r.started_ms) : "-") + "|" +
            (r.pending_user ? r.pending_user->uuid.value_or("-") : "none") + "|" +
            (r.rename_noted ? "renamed" : "");
    return util::hex_lower(util::sha256(text));
}

// The pinned digests rest on three things besides the reader: the lines mixed_rollout makes from a
// seed, the text digest() builds, and the fixing of locators below. A change in one of these
// shifts the digests although the reader answers as before, so check them first when this test
// fails.
TEST(RolloutEquivalence, GeneratedRolloutsReadAsBefore) {
    // The message count is kept beside the digest because a digest says only that something
    // differs. A wrong count points to messages lost, added or split, while a right count with a
    // wrong digest points to their contents or order.
    struct Case {
        std::uint64_t seed;
        std::size_t lines;
        std::size_t messages;
        std::string_view digest;
    };
    const Case cases[] = {
        {1, 200, 114, "ca1dd1e197a6c874bbb1e31bc63c7ad52a62945da9056da391e4425a1e3724bd"},
        {2, 3000, 1374, "e15910a0243a9b26ffeef69a49d8eda59370a88fa597b8989bc8a8f2e940ae6f"},
        {3, 20000, 8879, "ecdc3c5e47e00aa1f8d72d65409e5ad72e22b782416a5cf445e649f290cab88d"},
    };
    // The directory is declared before the home that lives inside it. Locals are destroyed in
    // reverse order, so the directory outlives the home object.
    test_support::TempDir dir;
    tc::CodexHome home(dir.path() / "codex");
    for (const Case& c : cases) {
        const auto lines = mixed_rollout(c.seed, c.lines);
        // The same lines are read from a plain file and from a zstd file, and both are held to one
        // count and one digest. Compression must therefore leave no trace in the answer, line
        // numbers included.
        for (bool compressed : {false, true}) {
            const std::string name = "r" + std::to_string(c.seed) + ".jsonl";
            const auto path =
                compressed ? home.write_zst(name, lines) : home.write_rollout(name, lines);
            const auto parsed = parse_rollout(path);
            // An ASSERT rather than an EXPECT, because the parsed value is dereferenced right
            // after it. A failure here leaves the test, so the remaining cases do not run.
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            // Locators name the file, which lies in a fresh directory on every run.
            auto plain = *parsed;
            const auto fixed = [](types::TranscriptLocator& at) {
                std::uint64_t line = 0;
                std::visit(
                    [&](auto& l) {
                        // The lambda is generic, so this test is made at compile time for each
                        // alternative of the variant. One without a line member compiles to
                        // nothing here and leaves the number at 0.
                        if constexpr (requires { l.line; }) line = l.line;
                    },
                    at);
                // Assigning replaces the alternative held by the variant, so the line number has
                // to be copied out before this point, and the assignment stays outside the visit,
                // which still holds a reference into the old value.
                at = types::JsonlLocator{"r.jsonl", line};
            };
            // A message without a locator is left as it is, so gaining or losing one still changes
            // the digest.
            for (auto& msg : plain.messages) {
                if (msg.source_locator) fixed(*msg.source_locator);
            }
            // digest() writes the locator of the pending prompt apart from the messages, so it
            // needs the same fixing. Left alone, it would carry the temporary path and give
            // another digest on each run that ends with a pending prompt.
            if (plain.pending_user) fixed(plain.pending_user->locator);
            // One pass is enough for the coverage check, since the compressed file holds the same
            // lines. The largest rollout, of 20000 lines, is the one used.
            if (c.seed == 3 && !compressed) {
                // The mix reaches every builder: calls of each kind and their pairings,
                // outputs with images, reasoning, replies, items, renames and prompts.
                std::set<std::string> seen;
                for (const auto& msg : plain.messages) {
                    for (const auto& b : msg.blocks) {
                        // Builds one key per block from its kind, tool name and marks. A failed
                        // exec_command call with a code mode parent gives
                        // "tool_use:exec_command:wrapped:error". The colon after the kind is
                        // written even when there is no tool name, hence "text:" and the doubled
                        // colon in "tool_result::error".
                        seen.insert(b.kind + ":" + b.tool_name.value_or("") +
                                    (b.code_mode_parent_id ? ":wrapped" : "") +
                                    (b.is_error ? ":error" : ""));
                    }
                }
                // The list is a lower bound. Keys that are seen but not listed pass, while a
                // listed key that is absent fails, which tells that the generated mix no longer
                // reaches that builder and the digest covers less than it seems to.
                for (std::string_view kind :
                     {"agent_event:", "image:", "text:", "thinking:", "tool_result:",
                      "tool_result::error", "tool_use:apply_patch", "tool_use:apply_patch:error",
                      "tool_use:docs.search", "tool_use:exec_command:wrapped:error",
                      "tool_use:shell", "tool_use:tools.exec", "tool_use:web_search"}) {
                    EXPECT_TRUE(seen.contains(std::string(kind))) << kind;
                }
            }
            EXPECT_EQ(plain.messages.size(), c.messages) << c.seed << (compressed ? " zst" : "");
            EXPECT_EQ(digest(plain), c.digest) << c.seed << (compressed ? " zst" : "");
        }
    }
}

// The rollout read from `lines`, locators fixed to one name but line numbers kept, as one
// digest.
std::string read_digest(tc::CodexHome& home, const std::string& name,
                        const std::vector<std::string>& lines) {
    // The name is part of the file path, but the locators are overwritten below, so rollouts
    // written under different names can be compared with each other. The tests rely on this when
    // they hold "v.jsonl" or "bad.jsonl" against "base.jsonl".
    const auto parsed = parse_rollout(home.write_rollout(name, lines));
    // EXPECT is used because the fatal ASSERT macros return without a value and so do not compile
    // in a function that returns a string.
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    // Two failed reads would both give an empty string and compare equal. The test still fails
    // then, because the expectation above has already recorded each failure.
    if (!parsed) return {};
    auto fixed = *parsed;
    std::string numbers;
    // Moves the line number out of the locator into a readable list and leaves 0 in its place.
    // When two results differ, the failure text then tells a change in contents, seen in the hash,
    // from a mere shift of lines, seen in the numbers after it.
    const auto fix = [&](types::TranscriptLocator& at) {
        std::visit(
            [&](const auto& l) {
                if constexpr (requires { l.line; }) numbers += "," + std::to_string(l.line);
            },
            at);
        at = types::JsonlLocator{"r.jsonl", 0};
    };
    // The messages come first and the pending prompt last, so the numbers follow the order of the
    // messages. Calls append to one shared string, which makes the order of these two steps part
    // of the result.
    for (auto& msg : fixed.messages) {
        if (msg.source_locator) fix(*msg.source_locator);
    }
    if (fixed.pending_user) fix(fixed.pending_user->locator);
    return digest(fixed) + "|" + std::to_string(fixed.messages.size()) + numbers;
}

// Members the reader never reads are left out of the JSON value of session_meta,
// turn_context and reasoning lines. Such a member changes nothing, however large; one that
// would have failed the conversion (a bad escape, nesting beyond the limit) still sends the
// line to the lossy parser, which refuses it, as when it was converted.
TEST(RolloutEquivalence, UnreadMembersChangeNothing) {
    // The marks __T__ and __X__ are places for extra members: the first in the envelope, right
    // after its type, the second at the end of the payload. Both follow a finished member, so text
    // put there has to start with a comma, and empty text leaves the line well formed.
    const std::string meta =
        R"({"timestamp":"2025-03-01T10:00:00.000Z","type":"session_meta"__T__,"payload":{"id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","timestamp":"2025-03-01T10:00:00.000Z","cwd":"/w/p","model":"gpt-5"__X__}})";
    const std::string context =
        R"({"timestamp":"2025-03-01T10:00:01.000Z","type":"turn_context"__T__,"payload":{"model":"gpt-5-codex","turn_id":"t1"__X__}})";
    // This line, the prompt and the end of the turn carry no marks and are used as they stand.
    // They give the reasoning line a turn to belong to and a prompt after it.
    const std::string started =
        R"({"timestamp":"2025-03-01T10:00:02.000Z","type":"event_msg","payload":{"type":"task_started","turn_id":"t1"}})";
    const std::string reasoning =
        R"({"timestamp":"2025-03-01T10:00:03.000Z","type":"response_item"__T__,"payload":{"type":"reasoning","id":"rs1","summary":[{"type":"summary_text","text":"**Plan**\n\nlook"}]__X__}})";
    const std::string prompt =
        R"({"timestamp":"2025-03-01T10:00:04.000Z","type":"event_msg","payload":{"type":"user_message","message":"hello"}})";
    const std::string ended =
        R"({"timestamp":"2025-03-01T10:00:05.000Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"t1"}})";
    // Takes the line by value, so the templates can be filled again. Both marks are five
    // characters long, which is the length replaced. A template lacking a mark makes replace
    // throw, since find then gives npos, so just the three templates with both marks may be
    // passed.
    const auto with = [](std::string line, std::string_view top, std::string_view extra) {
        line.replace(line.find("__T__"), 5, top);
        line.replace(line.find("__X__"), 5, extra);
        return line;
    };
    // Puts the same additions into the session, context and reasoning lines at once. One case thus
    // tests three record types, and a member read in one of them is tried as a foreign member in
    // the others.
    const auto rollout = [&](std::string_view top, std::string_view extra,
                             std::optional<std::string> third = std::nullopt) {
        std::vector<std::string> lines = {with(meta, top, extra),
                                          with(context, top, extra),
                                          started,
                                          with(reasoning, top, extra),
                                          prompt,
                                          ended};
        // Index 3 is the reasoning line, which is replaced whole. The optional is tested for
        // presence and not for content, so passing an empty string still blanks the line. The
        // number of lines stays at six, which keeps the positions of the lines behind it.
        if (third) lines[3] = *third;
        return lines;
    };
    // One member of 300000 bytes, repeated in several places of a line, makes lines far larger
    // than the records usually are, so skipping a long value is exercised as well as skipping a
    // short one.
    const std::string big(300000, 'Q');
    // 600 arrays inside one another, closed properly. The text is well-formed JSON, so what is
    // tested is its depth and not its syntax.
    const std::string deep = std::string(600, '[') + std::string(600, ']');

    test_support::TempDir dir;
    tc::CodexHome home(dir.path() / "codex");
    // The same six lines with nothing added. The variants below add members but no lines, so their
    // line numbers have to agree with this result too, not just their messages.
    const std::string base = read_digest(home, "base.jsonl", rollout("", ""));
    struct Case {
        std::string_view label;
        std::string top;
        std::string extra;
    };
    // In the last case the reasoning line holds summary three times: the template's own, then
    // "first", then the template's text again. Since the last one counts, the outcome equals the
    // base. Taking the first would pass as well, but taking the middle one or joining them would
    // not.
    const Case same[] = {
        {"large unread members", "",
         R"(,"encrypted_content":")" + big +
             R"(","content":[{"type":"reasoning_text","text":"x"}],"base_instructions":{"text":")" +
             big + R"("},"user_instructions":")" + big +
             R"(","sandbox_policy":{"mode":"workspace-write"})"},
        {"unread envelope members", R"(,"extra":{"a":[1,2,{"b":null}]},"id":"x")", ""},
        {"a number beyond 64 bits, which the lossy parser reads", "",
         R"(,"encrypted_content":123456789012345678901234567890)"},
        {"an unpaired surrogate escape, which the lossy parser repairs", "",
         R"(,"encrypted_content":"\ud800")"},
        {"a repeated member, the last one counts", "",
         R"(,"summary":[{"type":"summary_text","text":"first"}],"summary":[{"type":"summary_text","text":"**Plan**\n\nlook"}])"},
    };
    for (const Case& c : same) {
        EXPECT_EQ(read_digest(home, "v.jsonl", rollout(c.top, c.extra)), base) << c.label;
    }

    // The reasoning line is blanked here rather than removed. The prompt and the end of the turn
    // keep their line numbers, so this result can be compared exactly with a rollout whose
    // reasoning line was refused.
    const std::string without = read_digest(home, "w.jsonl", rollout("", "", std::string()));
    // Shows that the reasoning line does add something to the answer. Without this, the
    // comparisons below would hold even if a damaged line were read in full.
    EXPECT_NE(without, base);
    // JSON knows no \x escape, so the first text is malformed inside an unread member. The second
    // is well formed but too deep. Both have to cost the whole line.
    for (const std::string& bad :
         {std::string(R"(,"encrypted_content":"a\x")"), R"(,"encrypted_content":)" + deep}) {
        // Just the reasoning line carries the damage. The session and context templates are filled
        // with empty text, so a difference from the expected result can come from this one line
        // alone.
        EXPECT_EQ(read_digest(home, "bad.jsonl", rollout("", "", with(reasoning, "", bad))),
                  without)
            << bad.substr(0, 40);
    }
}

// The same for the members of prompt events, applied patches and turn starts and ends that
// the reader never reads (pasted images, a patch's output, the turn's last reply).
TEST(RolloutEquivalence, UnreadEventMembersChangeNothing) {
    const std::string big(300000, 'Q');
    // The extra text goes to the end of four payloads: turn start, prompt, applied patch and turn
    // end. The session line and the patch call stay fixed. Each of the four literals stops before
    // its closing braces, which are added after the extra text, so that text has to begin with a
    // comma.
    const auto rollout = [](std::string_view extra) {
        const std::string x(extra);
        return std::vector<std::string>{
            tc::session_meta("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "/w/p",
                             "2025-03-01T10:00:00Z"),
            R"({"timestamp":"2025-03-01T10:00:01.000Z","type":"event_msg","payload":{"type":"task_started","turn_id":"t1")" +
                x + "}}",
            R"({"timestamp":"2025-03-01T10:00:02.000Z","type":"event_msg","payload":{"type":"user_message","message":"hello","id":"u1")" +
                x + "}}",
            R"({"timestamp":"2025-03-01T10:00:03.000Z","type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","call_id":"c1","input":"*** Begin Patch\n*** Add File: a.rs\n+x\n*** End Patch"}})",
            R"({"timestamp":"2025-03-01T10:00:04.000Z","type":"event_msg","payload":{"type":"patch_apply_end","call_id":"c1","changes":{"a.rs":{"type":"add","content":"y\n"}})" +
                x + "}}",
            R"({"timestamp":"2025-03-01T10:00:05.000Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"t1")" +
                x + "}}",
        };
    };
    test_support::TempDir dir;
    tc::CodexHome home(dir.path() / "codex");
    // The patch call c1 and the event that answers it are part of the base, so the comparison also
    // covers the changes read from the event beside the members it skips.
    const std::string base = read_digest(home, "base.jsonl", rollout(""));
    // The first text gathers large members of several event types and puts them all into all four
    // events, so a member also turns up in events where it does not belong. The second gives
    // empty, null and nested values, to show that the type of an unread member does not matter
    // either.
    for (const std::string& extra :
         {R"(,"images":["data:image/png;base64,)" + big + R"("],"stdout":")" + big +
              R"(","success":true,"last_agent_message":")" + big + "\"",
          std::string(R"(,"images":[],"local_images":null,"kind":{"a":[1,2.5]})")}) {
        EXPECT_EQ(read_digest(home, "v.jsonl", rollout(extra)), base) << extra.substr(0, 40);
    }
    // A bad escape in a member never read still leaves the line to the lossy parser.
    EXPECT_NE(read_digest(home, "bad.jsonl", rollout(R"(,"stderr":"a\x")")), base);
}

// The rollout read from `path` with the frequent records read directly or through a JSON
// value of the line, as one digest (locators included).
std::string digest_read(const std::filesystem::path& path, bool directly) {
    // The switch stays set after the call, so it is put back to true as soon as parsing is done
    // and before the failure is looked at. An early return between the two calls would leave later
    // reads in this process on the other way of reading.
    detail::read_records_directly(directly);
    const auto parsed = parse_rollout(path);
    detail::read_records_directly(true);
    // A failure becomes text, so the errors of both ways of reading can be compared like answers.
    // It cannot be taken for a digest, because hexadecimal digits hold no "r" and so no digest
    // starts with "error".
    if (!parsed) return "error: " + parsed.error();
    // The locators are not fixed here, so two results are comparable only when both were read from
    // the same path. The callers therefore write the rollouts they compare under one name.
    return digest(*parsed) + "|" + std::to_string(parsed->messages.size());
}

// Splits a file at newlines without changing other bytes. Binary mode keeps a carriage return at
// the end of a line, and a last line without a newline is still returned. A file that cannot be
// opened gives an empty list and no error, so the caller checks for existence first.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Lines of the records read directly, each damaged or bent in one way: repeated members
// (the last counts), members of other types, turn ids in every place they may be, deep
// nesting in a member read and in one not read, bad escapes, unpaired surrogates,
// numbers beyond 64 bits, ill-formed UTF-8, trailing content and cut lines.
std::vector<std::string> bent_lines() {
    // An open prefix that stops right before the value of the envelope's type. Lines that need
    // members in an unusual place, such as a repeated payload or a type behind it, continue from
    // here by hand instead of using the helpers.
    const std::string env = R"({"timestamp":"2025-03-01T10:00:07.000Z","type":)";
    // Joins raw text instead of building JSON, since a JSON builder could not make repeated
    // members, broken escapes or ill-formed bytes. The members must not be empty, as a comma
    // stands before them. For an event_msg of type task_started with "turn_id":"t5", the payload
    // becomes {"type":"task_started","turn_id":"t5"}.
    const auto with = [&](std::string_view type, std::string_view ptype, std::string_view members) {
        return env + "\"" + std::string(type) + "\",\"payload\":{\"type\":\"" + std::string(ptype) +
               "\"," + std::string(members) + "}}";
    };
    const auto call = [&](std::string_view m) { return with("response_item", "function_call", m); };
    const auto custom = [&](std::string_view m) {
        return with("response_item", "custom_tool_call", m);
    };
    const auto output = [&](std::string_view m) {
        return with("response_item", "function_call_output", m);
    };
    const auto custom_output = [&](std::string_view m) {
        return with("response_item", "custom_tool_call_output", m);
    };
    const auto reasoning = [&](std::string_view m) {
        return with("response_item", "reasoning", m);
    };
    const auto reply = [&](std::string_view m) { return with("event_msg", "agent_message", m); };
    const auto prompt = [&](std::string_view m) { return with("event_msg", "user_message", m); };
    // Covers messages of either role. The role is given in the members, so that it can be
    // repeated, contradicted or placed last.
    const auto user = [&](std::string_view m) { return with("response_item", "message", m); };
    // A turn context has no type in its payload, so it cannot go through the common helper, which
    // would write one.
    const auto context = [&](std::string_view m) {
        return env + R"("turn_context","payload":{)" + std::string(m) + "}}";
    };
    // The quotation marks are part of the string, so it is put in where a JSON value is expected
    // and needs none around it.
    const std::string png = R"("data:image/png;base64,iVBORw0KGgo=")";
    // The item is given as raw text and may be a string or a damaged object. Members placed behind
    // it have to start with a comma and can repeat what stands before: with "turn_id":"tp" added,
    // the payload holds "t1" first and "tp" last.
    const auto item = [&](std::string_view value, std::string_view members = "") {
        return with(
            "event_msg", "item_completed",
            std::string(R"("turn_id":"t1","item":)") + std::string(value) + std::string(members));
    };
    const auto patch = [&](std::string_view m) { return with("event_msg", "patch_apply_end", m); };
    // Nesting beyond the limit is left to the test of unread members: converting it takes
    // more stack than a pool thread has in a sanitizer build.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    return {
        // Calls.
        call(R"("name":"shell","call_id":"c1","arguments":"{\"cmd\":[\"ls\"],\"path\":\"/a\"}")"),
        call(R"("name":"shell","call_id":"c1","call_id":"c2","arguments":"{}")"),
        call(R"("name":"shell","call_id":7,"arguments":{"b":1,"a":[true,null,1.5,-0]})"),
        call(R"("name":["x"],"call_id":"c3","arguments":null,"input":"raw input")"),
        call(R"("name":"exec","call_id":"c4","input":"x","arguments":null)"),
        call(R"("name":"exec","call_id":"c4","arguments":"not json {")"),
        call(R"("name":"search","namespace":"mcp__docs","call_id":"c5","arguments":"{\"q\":1}")"),
        call(
            R"("name":"mcp__a__b","namespace":7,"call_id":"c6","arguments":12345678901234567890123)"),
        call(R"("name":"shell","call_id":"c7","arguments":)" + deep),
        call(R"("name":"shell","call_id":"c7","extra":)" + deep + R"(,"arguments":"{}")"),
        output(R"("call_id":"c9","output":)" + deep),
        call(R"("name":"shell","call_id":"c8","arguments":"a\x")"),
        call(R"("name":"shell","call_id":"c8","extra":"a\x","arguments":"{}")"),
        call(R"("name":"sh\u0065ll","call\u005fid":"c9","arguments":"\ud800")"),
        // Escaped keys read as the keys they spell, on the envelope and in the payload.
        R"({"timest\u0061mp":"2025-03-01T10:00:07.000Z","\u0074ype":"response_item","p\u0061yload":{"typ\u0065":"function_call","name":"shell","call_id":"c13","arguments":"{}"}})",
        R"({"timestamp":"2025-03-01T10:00:07.000Z","type":"event_msg","payload":{"\u0074ype":"agent_message","message":"said","ty\u0070e":"user_message"}})",
        call(R"("name":"shell","call_id":"c9","arguments":"{}"} trailing)"),
        call(R"("name":"shell","call_id":"c9","arguments":"{})"),
        call("\"name\":\"sh\xff\xfell\",\"call_id\":\"c10\",\"arguments\":\"{}\""),
        custom(
            R"("name":"apply_patch","call_id":"c11","input":"*** Begin Patch\n*** Add File: a\n+x\n*** End Patch")"),
        custom(
            R"x("name":"exec","call_id":"c12","input":"const p = \"*** Begin Patch\\n*** Update File: f.rs\\n@@\\n-a\\n+b\\n*** End Patch\";\ntools.apply_patch(p)")x"),
        // Outputs.
        output(R"("call_id":"c1","output":"done")"),
        output(R"("call_id":"c2","output":"first","output":"patch failed here")"),
        output(R"("call_id":"c3","output":{"content":"x","success":false})"),
        output(
            R"("call_id":"c4","output":["a",{"type":"input_text","text":"Script Error"},{"type":"input_image","image_url":"data:image/png;base64,iVBORw0KGgo="},{"k":1},"  "])"),
        output(R"("call_id":"c5","output":null)"),
        output(R"("call_id":"c5","output":12345678901234567890123)"),
        output(R"("call_id":"c6","output":"\ud83d\ude00 ok \ud800")"),
        output(R"("call_id":"c6","output":"bad \q escape")"),
        output(R"("call_id":"c7")"),
        output(R"("call_id":["c7"],"output":"   ")"),
        output("\"call_id\":\"c8\",\"output\":\"bytes \xc3\x28 here\""),
        custom_output(R"("call_id":"c11","output":"Verification failed")"),
        custom_output(
            R"("call_id":"c12","output":[{"type":"input_text","text":"ok"}],"output":"x")"),
        // Reasoning.
        reasoning(
            R"("id":"r1","summary":[{"type":"summary_text","text":"**A**"},"b",{"type":"other","text":"c"},{"text":"d"}])"),
        reasoning(R"("id":"r2","summary":"plain summary")"),
        reasoning(R"("id":7,"summary":{"text":"x"})"),
        reasoning(R"("id":"r3","summary":[],"encrypted_content":"gAAA","content":null)"),
        reasoning(R"("id":"r4","summary":[{"type":"summary_text","text":"x"}],"summary":"  ")"),
        reasoning(R"("id":"r5","summary":[)" + deep + "]"),
        // Replies.
        reply(R"("message":"<thinking>t</thinking>answer","phase":"commentary")"),
        reply(R"("message":"a","message":"b","phase":"final_answer","phase":7)"),
        reply(R"("message":7,"phase":"final")"),
        reply(R"("message":"   ")"),
        // Prompts.
        prompt(R"("message":"do \u0074his","id":"u1")"),
        prompt(
            R"("message":"first","message":"# Files mentioned by the user:\n## a.png: /nowhere/a.png\n## My request for Codex:\nlook [Image #1]","id":7)"),
        prompt(R"("message":null,"id":"u2")"),
        prompt(R"("id":"u3","images":["x"],"local_images":)" + deep),
        prompt(R"("message":"   ")"),
        prompt("\"message\":\"caf\xc3\xa9 \xe9t\xe9\""),
        prompt(R"("message":"a\ud800b")"),
        prompt(R"("message":"m","kind":12345678901234567890123)"),
        // A user's images in the response items.
        user(
            R"("role":"user","id":"m1","content":[{"type":"input_text","text":"<image name=[Image #2]>"},{"type":"input_image","image_url":)" +
            png +
            R"(},{"type":"input_text","text":"</image>"},{"type":"input_image","image_url":{"url":)" +
            png + R"(}}])"),
        user(
            R"("role":"user","content":[{"type":"input_image","image_url":{"url":"a","url":)" +
            png +
            R"(,"detail":"high"}},{"type":"input_image","image_url":{"url":7}},{"type":"input_image","image_url":null},{"type":"input_image","image_url":"  "},{"type":"input_image"},"text",7,{"type":"input_image","type":"input_text","image_url":)" +
            png + R"(}])"),
        user(
            R"("role":"user","content":[{"type":"input_image","image_url":)" + png +
            R"(}],"content":[{"type":"input_text","text":"<image name=[#image 03]>"},{"text":"x","type":"input_image","image_url":"data:image/jpeg;base64,/9j="}])"),
        user(R"("role":"user","content":{"type":"input_image","image_url":)" + png + "}"),
        user(R"("role":"assistant","role":"user","content":[{"type":"input_image","image_url":)" +
             png + "}]"),
        user(R"("role":"user","role":"assistant","content":[{"type":"input_image","image_url":)" +
             png + "}]"),
        user(
            R"("role":"user","content":[{"type":"input_image","image_url":"data:\u0069mage/png;base64,x"},{"type":"input_text","text":"<image>"},{"type":"input_image","image_url":)" +
            png + R"(,"extra":)" + deep + "}]"),
        user(R"("role":"user","content":[{"type":"input_image","image_url":"bad \q"}])"),
        user("\"role\":\"user\",\"content\":[{\"type\":\"input_image\",\"image_url\":\"data:\xff\"}"
             "]"),
        user(R"("role":"user","content":[{"type":"input_image","image_url":)" + png +
             R"(,"n":12345678901234567890123}])"),
        // An assistant's answer with the phase the reply after it lacks.
        user(
            R"("role":"assistant","phase":"commentary","content":[{"type":"output_text","text":"shown"}])"),
        user(
            R"("role":"assistant","phase":"final_answer","phase":7,"content":[{"type":"output_text","text":"shown"}])"),
        user(
            R"("phase":"final","content":[{"type":"output_text","text":"x","text":"shown","type":"text"},{"type":"output_text","text":"  "},{"text":"y"},7],"role":"assistant")"),
        user(
            R"("role":"assistant","phase":"commentary","content":[{"type":"output_text","text":"shown"}],"content":7)"),
        user(
            R"("role":"user","role":"assistant","phase":"final","content":[{"type":"input_text","text":"shown"},{"type":"output_text","text":"again"}])"),
        user(
            R"("role":"assistant","phase":"commentary","content":[{"type":"output_text","text":"shown","extra":)" +
            deep + "}]"),
        user(
            R"("role":"assistant","phase":"commentary","content":[{"type":"output_text","text":"sh\qown"}])"),
        user("\"role\":\"assistant\",\"phase\":\"commentary\",\"content\":[{\"type\":\"output_"
             "text\",\"text\":\"sh\xffown\"}]"),
        // Turn contexts and turn markers.
        context(R"("model":"gpt-5.1","turn_id":"t2")"),
        context(R"("model":"","turn_id":"t1")"),
        context(R"("model":"a","model":7,"turn_id":["t"])"),
        context(R"("turn_id":"t3","turn_attribution":{"turn_id":"t4"},"model":"m","cwd":)" + deep),
        context(R"("model":"caf\u00e9","type":"whatever")"),
        env + R"("turn_context","payload":7})",
        env + R"("turn_context","payload":{"model":"a"},"payload":{"turn_id":"t9"}})",
        with("event_msg", "task_started", R"("turn_id":"t5")"),
        with("event_msg", "turn_started", R"("turn_id":"t5","turn_id":"t6")"),
        with("event_msg", "task_started", R"("turn_id":7,"item":{"turn_id":"t7"})"),
        with("event_msg", "task_complete", R"("turn_id":"t6","last_agent_message":"a\x")"),
        with("event_msg", "turn_aborted", R"("reason":"interrupted")"),
        with("event_msg", "task_complete", R"("turn_id":"t1","n":12345678901234567890123)"),
        env + R"("event_msg","turn_id":"t8","payload":{"type":"task_started"}})",
        // Completed items and applied patches.
        item(
            R"({"type":"commandExecution","id":"c1","command":["bash","-lc","ls"],"cwd":"/w","exitCode":2,"aggregatedOutput":"out"})"),
        item(
            R"({"type":"mcpToolCall","id":"c5","server":"docs","tool":"search","arguments":{"q":[1,2.5,-0,null]},"result":{"content":[{"type":"text","text":"r"}]},"status":"failed"})"),
        // Completed tools in their common forms (read straight from the parser) and in
        // every form that only their JSON value reads right.
        item(
            R"({"type":"mcpToolCall","id":"m1","server":"docs","tool":"search","status":"completed","arguments":{"query":"p\u00e9","n":3,"deep":{"b":[true,null],"a":"x"}},"result":{"content":[{"type":"text","text":"one"},{"type":"text","text":"  "},null,{"type":"text","text":"two"}],"isError":false}})"),
        item(
            R"({"type":"McpToolCall","id":"m2","server":"docs","tool":"a.b","appName":"App","name":"named","toolName":"tn","arguments":{"title":"Titled","title":"Retitled"},"result":{"content":[{"text":"# Selected Browser\nx"}],"isError":true},"status":"inProgress"})"),
        item(
            R"({"type":"mcpToolCall","id":"m3","server":"docs","tool":"t","toolName":7,"name":["x"],"arguments":"plain text","input":{"ignored":1},"result":null,"model_visible_call_id":"mv","parent_call_id":" ","call_id":"c1"})"),
        item(
            R"({"type":"mcpToolCall","id":"m4","server":"docs","tool":"t","input":null,"params":{"p":1},"error":null,"result":{"content":[{"type":"text","text":")" + std::string(13000, 'r') +
            R"("}],"structuredContent":null,"_meta":{"k":[1,2]}},"status":"declined"})"),
        item(
            R"({"type":"mcpToolCall","id":"m5","server":"docs","tool":"t","arguments":{"title":7,"z":1,"a":2},"result":{"content":[{"type":"text","text":"x"}]},"result":{"content":[{"type":"image","data":"AAAA"}]}})"),
        item(
            R"({"type":"mcpToolCall","id":"m6","server":"docs","tool":"t","error":"went wrong","result":{"content":[{"type":"text","text":"x"}]}})"),
        item(
            R"({"type":"mcpToolCall","id":"m7","server":"docs","tool":"t","error":{"code":1},"arguments":{"x":1.5}})"),
        item(
            R"({"type":"mcpToolCall","id":"m8","server":"docs","tool":"t","result":{"structuredContent":{"a":1},"content":[{"type":"text","text":"x"}]}})"),
        item(
            R"({"type":"mcpToolCall","id":"m9","server":"docs","tool":"t","result":{"content":["s",{"type":"text","text":7}]},"arguments":{"q":"\ud800"}})"),
        item(R"({"type":"mcpToolCall","id":"m10","server":"docs","tool":"t","result":"done"})"),
        item(
            R"({"type":"mcpToolCall","id":"m11","server":"docs","tool":"t","result":{"isError":"yes"}})"),
        item(
            R"({"type":"mcpToolCall","id":" ","server":"docs","tool":"t","result":{"content":[{"text":"x"}]}})"),
        item(R"({"type":"mcpToolCall","id":"m12","server":"","tool":"t","arguments":{"a":"b\q"}})"),
        item(
            R"({"type":"mcpToolCall","id":"m13","server":"docs","tool":"t","arguments":{"a":12345678901234567890123}})"),
        item(
            R"({"id":"m14","server":"docs","tool":"t","type":"mcpToolCall","type":"agentMessage","text":"x"})"),
        item(
            R"({"type":"agentMessage","type":"mcpToolCall","id":"m15","server":"docs","tool":"t"})"),
        item(
            R"({"type":"commandExecution","id":"x1","command":"cargo test","cwd":"/w/p\"q","exit_code":null,"exitCode":3,"aggregated_output":"  ","aggregatedOutput":"ok","status":"completed"})"),
        item(
            R"({"type":"CommandExecution","id":"x2","command":"ls","cwd":null,"exitCode":-0,"status":"declined","parent_call_id":"c1"})"),
        item(
            R"({"type":"commandExecution","id":"x3","command":"ls","exitCode":2.5,"exit_code":18446744073709551615})"),
        item(
            R"({"type":"commandExecution","id":"x4","command":"ls","cwd":{"dir":"/w"},"exitCode":0})"),
        item(R"({"type":"commandExecution","id":"x5","command":"  ","exitCode":1})"),
        item(
            R"({"type":"commandExecution","id":"x6","command":"ls","command":7,"aggregatedOutput":"o"})"),
        item(
            R"({"type":"commandExecution","id":"x7","command":"ls","exitCode":-4,"status":"interrupted"})"),
        item(
            R"({"type":"commandExecution","id":"x8","command":"ls","arguments":{"a":1},"extra":"a\x"})"),
        item(
            R"({"type":"mcpToolCall","id":"m16","server":"docs","tool":"t","arguments":{"q":1,,"x":2}})"),
        item(R"({"type":"mcpToolCall","id":"m17","server":"docs","tool":"t","status":"a\q"})"),
        item(R"({"type":"commandExecution","id":"x9","command":"ls","exitCode":[1,}]})"),
        item(
            R"({"type":"mcpToolCall","id":"m18","server":"docs","tool":"t","result":{"content":[nul,{"text":"x"}]}})"),
        item(R"({"type":"mcpToolCall","id":"m19","server":"docs","tool":"t","result":nulL})"),
        item(
            R"({"type":"agentMessage","id":"a1","id":7,"turn_id":"ti","content":[{"type":"text","text":"<thinking>t</thinking>x"}],"phase":"final"})"),
        item(R"({"type":"reasoning","id":null,"summary":["s"]})"),
        item(R"({"type":"plan","text":"p"})", R"(,"turn_id":"tp")"),
        item(R"({"type":"userMessage","id":"u9","content":[{"type":"text","text":"hi"}]})"),
        item(R"({"type":"subAgentActivity","id":"s1","text":"go"})"),
        item(R"({"type":"other","id":"o1"})"),
        item(R"({"id":"n1"})"),
        item(R"("text")"),
        item(R"({"type":"commandExecution","id":"c1","command":"ls"})",
             R"(,"item":{"type":"agentMessage","content":[{"type":"text","text":"later"}]})"),
        item(R"({"type":"agentMessage","content":[{"type":"text","text":"x"}]})", R"(,"item":7)"),
        item(
            R"({"type":"commandExecution","id":"c2","command":"ls","exit_code":12345678901234567890123})"),
        item(R"({"type":"agentMessage","id":"a2","content":[{"type":"text","text":"bad \q"}]})"),
        item(R"({"type":"agentMessage","id":"a3","content":[{"type":"text","text":"\ud800"}]})"),
        item(R"({"type":"agentMessage","id":"a4","extra":)" + deep +
             R"(,"content":[{"type":"text","text":"d"}]})"),
        patch(R"("call_id":"c11","changes":{"g.rs":{"type":"add","content":"x\n"}})"),
        patch(
            R"("call_id":"c11","changes":{"a":{"type":"add"}},"changes":{"g.rs":{"type":"update","unified_diff":"@@\n-a\n+b\n"}})"),
        patch(R"("call_id":7,"changes":{"g.rs":{"type":"add"}})"),
        patch(R"("call_id":"c11","changes":[])"),
        patch(R"("call_id":"c11")"),
        patch(R"("call_id":"none","changes":{"g.rs":{"type":"delete"}},"stdout":"a\x")"),
        patch(R"("call_id":"c11","changes":{"g.rs":{"type":"add","n":12345678901234567890123}})"),
        // Behind the value: white space only, another value, a stray bracket.
        prompt(R"("message":"spaced")") + " \t ",
        prompt(R"("message":"twice")") + "{}",
        with("event_msg", "task_started", R"("turn_id":"t9")") + "]",
        user(R"("role":"user","content":[{"type":"input_image","image_url":)" + png + "}]") + " 7",
        // Turn ids and identities in every place.
        reply(R"("message":"m","turn_id":"","turn_attribution":{"turn_id":"ta"})"),
        reply(R"("message":"m","internal_chat_message_metadata_passthrough":{"turn_id":"tp"})"),
        reply(R"("message":"m","item":{"turn_id":"ti","id":"item-id"},"id":"pid")"),
        reply(R"("message":"m","item":{"id":null},"id":"pid")"),
        reply(R"("message":"m","item":"text","id":"pid")"),
        reply(R"("message":"m","turn_attribution":"t","item":[1])"),
        reply(R"("message":"m","turn_attribution":{"turn_id":"a"},"turn_attribution":{"x":1})"),
        env +
            R"("event_msg","turn_id":"tr","turn_attribution":{"turn_id":"tra"},"payload":{"type":"agent_message","message":"m"}})",
        env + R"("event_msg","turn_id":"tr","payload":{"type":"agent_message","message":"m"}})",
        env +
            R"("event_msg","payload":{"type":"agent_message","message":"first"},"payload":{"type":"agent_message","message":"second"}})",
        env +
            R"("event_msg","payload":{"type":"agent_message","message":"m","id":"x"},"payload":{"type":"agent_message","message":"n"}})",
        env + R"("event_msg","payload":{"type":"agent_message","message":"m"},"timestamp":7})",
        env +
            R"("event_msg","payload":{"type":"agent_message","message":"m"},"timestamp":"2025-03-01T11:00:00Z","type":"event_msg"})",
        env +
            R"("event_msg","payload":{"type":"agent_message","message":"m"},"type":"response_item"})",
        R"({"type":"response_item","payload":{"type":"reasoning","summary":"s"},"payload":[]})",
    };
}

// A call's arguments text is shown exactly as the JSON value of the line shows it, whatever
// the text holds: members out of order or repeated, nesting, escapes, every kind of number,
// white space, trailing bytes, a byte-order mark, and texts that are no JSON.
TEST(RolloutEquivalence, CallArgumentsShowAsConversion) {
    // Members k{n} ... k1, so that byte order puts "k10" before "k9".
    const auto many = [](int n) {
        // Builds one object with its keys in descending number. For n = 2 the text is
        // {"k2":2,"k1":1}. n has to be at least 1, because otherwise the step that closes the
        // object would overwrite the opening brace.
        std::string text = "{";
        for (int i = n; i > 0; --i) {
            text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        }
        // Each member was written with a comma behind it. Turning the last comma into the closing
        // brace spares a special case for the last member.
        text.back() = '}';
        return text;
    };
    // 20 arrays around a single number, so that the innermost level holds a value and is not
    // empty.
    const std::string deep = std::string(20, '[') + "1" + std::string(20, ']');
    const std::string texts[] = {
        R"({"command":["bash","-lc","rg x"],"workdir":"/w"})",
        R"({"z":1,"a":{"y":[true,false,null],"b":{}},"m":[]})",
        R"({"a":1,"b":2,"a":{"c":3}})",
        R"({"b":1,"a":2,"b":3})",
        R"({"a":"x\"y\\z\n\t\r\b\f\/"})",
        R"({"a":"\u00e9\u0001"})",
        R"({"\n key":"caf\u00e9"})",
        "{\"a\":\"caf\xc3\xa9 \x7f\"}",
        R"({"n":[0,-1,18446744073709551615,9223372036854775807,-9223372036854775808]})",
        R"({"n":-0})",
        R"({"n":1.5})",
        R"({"n":1e3})",
        R"({"n":12345678901234567890123})",
        R"({"n":01})",
        R"(  { "a" : [ 1 , 2 ] }  )",
        "{\"a\":\n1}",
        R"({"a":1} trailing)",
        R"({"a":1}})",
        R"({"a":1,})",
        R"({"a" 1})",
        R"([1,2)",
        "\xef\xbb\xbf{\"a\":1}",
        R"("quoted")",
        R"(42)",
        R"(true)",
        R"()",
        R"(   )",
        R"(*** Begin Patch)",
        R"(ls -la | wc)",
        R"([])",
        R"({})",
        R"([{}, [], [[]]])",
        many(20),
        many(40),
        deep,
    };
    test_support::TempDir dir;
    tc::CodexHome home(dir.path() / "codex");
    for (const std::string& text : texts) {
        // The text is tried in two places: as the arguments of a function call and as the input of
        // a custom tool call. The two have different ids, so they stay separate calls, and no
        // output follows that could answer either.
        const std::vector<std::string> lines = {
            tc::session_meta("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "/w/p",
                             "2025-03-01T10:00:00Z"),
            tc::response("function_call",
                         {{"name", "shell"}, {"call_id", "c1"}, {"arguments", text}}),
            tc::response("custom_tool_call",
                         {{"name", "tool"}, {"call_id", "c2"}, {"input", text}}),
        };
        const auto path = home.write_rollout("a.jsonl", lines);
        // Both results come from the same file, so their locators agree by themselves and a
        // difference can lie only in how the calls are shown.
        EXPECT_EQ(digest_read(path, true), digest_read(path, false)) << text;
    }
}

// Reading the frequent records straight from the parser answers exactly what converting
// each line to JSON answered: over the fixtures and fuzz seeds, generated rollouts, and
// lines damaged or bent in every way a member read directly can be.
TEST(RolloutEquivalence, DirectReadingMatchesConversion) {
    test_support::TempDir dir;
    tc::CodexHome home(dir.path() / "codex");
    // Each rollout has a label, which appears in the failure text and names the seed, the file or
    // the start of the bent line that made the two readings differ.
    std::vector<std::pair<std::string, std::vector<std::string>>> rollouts;
    // Nothing is pinned for these rollouts, so the generator may change without this test needing
    // new values.
    for (std::uint64_t seed : {1, 2, 3, 4}) {
        rollouts.emplace_back("mixed " + std::to_string(seed), mixed_rollout(seed, 3000));
    }
    const auto root = test_paths::fixtures();
    std::vector<std::filesystem::path> files = {
        root /
            "llm_trace/codex_home/.codex/sessions/2025/01/01/"
            "rollout-2025-01-01T00-00-00-11111111-1111-4111-8111-111111111111.jsonl",
        root /
            "review_material/codex_home/.codex/sessions/2025/01/01/"
            "rollout-2025-01-01T00-00-00-11111111-1111-4111-8111-111111111111.jsonl"};
    for (std::string_view corpus : {"codex_rollout", "codex_rollout_line", "codex_turns"}) {
        // The corpus is looked for two directories above the fixtures: with fixtures in /r/a/b,
        // the seeds are read from /r/fuzz/corpus.
        const auto seeds = root.parent_path().parent_path() / "fuzz" / "corpus" / corpus;
        // With an error code the iterator does not throw. A corpus directory that cannot be opened
        // gives an iterator already at its end and adds no files, whereas a missing fixture from
        // the fixed list above makes the test fail below.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(seeds, ec)) {
            files.push_back(entry.path());
        }
    }
    for (const auto& file : files) {
        // file_lines gives an empty list for a missing file, and two readings of an empty rollout
        // would agree. This check keeps a moved fixture from turning its comparison into one that
        // proves nothing.
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        rollouts.emplace_back(file.string(), file_lines(file));
    }
    // Each bent line after calls it may answer, in a turn, then an output for its call.
    const std::vector<std::string> before = {
        tc::session_meta("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "/w/p", "2025-03-01T10:00:00Z"),
        tc::turn_context("gpt-5", "t1"),
        tc::event("task_started", {{"turn_id", "t1"}}),
        tc::response("function_call",
                     {{"name", "shell"}, {"call_id", "c1"}, {"arguments", R"({"path":"/x"})"}}),
        tc::response("function_call", {{"name", "apply_patch"},
                                       {"call_id", "c11"},
                                       {"arguments", "*** Begin Patch\n*** End Patch"}}),
    };
    // Starts from the same prelude as the single rollouts: a session, turn t1 and two open calls.
    // Their ids c1 and c11 are the ones that several bent outputs, items and patch events name, so
    // those find a call to answer.
    std::vector<std::string> all = before;
    // Each line is read alone after the prelude, which ties a difference to that line, and also
    // collected into one long rollout, where what one line leaves behind meets the next.
    for (const std::string& line : bent_lines()) {
        std::vector<std::string> lines = before;
        lines.push_back(line);
        // c7 is the id of the bent calls with deep nesting, so for them this output tests the
        // pairing. After other lines it is an output whose id no call in the rollout need have.
        lines.push_back(tc::response("function_call_output", {{"call_id", "c7"}, {"output", "o"}}));
        lines.push_back(tc::event("task_complete", {{"turn_id", "t1"}}));
        // The label is cut to 160 characters because some lines hold texts of many thousands.
        rollouts.emplace_back(line.substr(0, 160), lines);
        all.push_back(line);
    }
    rollouts.emplace_back("every bent line", all);

    // Each rollout is read four times: plain and compressed, each directly and through conversion.
    // The file is written once per form and both readings use that path, which keeps the locators
    // equal.
    for (const auto& [label, lines] : rollouts) {
        for (bool compressed : {false, true}) {
            const auto path = compressed ? home.write_zst("e.jsonl", lines)
                                         : home.write_rollout("e.jsonl", lines);
            const std::string direct = digest_read(path, true);
            // Comparing alone would accept two equal errors. This line demands that the direct
            // reading gives an answer, since damaged lines are meant to cost at most themselves
            // and not the rollout.
            EXPECT_FALSE(direct.starts_with("error")) << label << ": " << direct;
            EXPECT_EQ(direct, digest_read(path, false)) << label << (compressed ? " zst" : "");
        }
    }
}

// Keys are compared as they read once unescaped, whichever way the line spells them: the
// same rollout with every key of its records escaped gives the same messages.
TEST(RolloutEquivalence, EscapedKeysReadAsTheirText) {
    test_support::TempDir dir;
    tc::CodexHome home(dir.path() / "codex");
    const std::vector<std::string> plain = {
        tc::session_meta("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "/w/p", "2025-03-01T10:00:00Z"),
        tc::turn_context("gpt-5", "t1"),
        tc::event("task_started", {{"turn_id", "t1"}}),
        tc::event("user_message", {{"message", "list the files"}}),
        tc::response("function_call",
                     {{"name", "shell"}, {"call_id", "c1"}, {"arguments", R"({"cmd":["ls"]})"}}),
        tc::response("function_call_output", {{"call_id", "c1"}, {"output", "a\nb"}}),
        tc::event("agent_message", {{"message", "two files"}}),
        tc::event("task_complete", {{"turn_id", "t1"}}),
    };
    // Every key's first letter as a \u escape.
    std::vector<std::string> escaped;
    for (const std::string& line : plain) {
        std::string out;
        for (std::size_t i = 0; i < line.size(); ++i) {
            out += line[i];
            // The character is copied before the test, so whatever is not the start of a key
            // passes through unchanged. The length check keeps the reads of the following
            // characters inside the line.
            if (line[i] != '"' || i + 2 >= line.size()) continue;
            const std::size_t close = line.find('"', i + 1);
            // Leaves out quotes that open no key: those without a closing quote, those whose
            // closing quote ends the line or is not followed by a colon, and empty keys, which
            // have no first letter. Keys inside the arguments string match too, but there the
            // escape stands for the same letter, so the value of the string stays the same.
            if (close == std::string::npos || close + 1 >= line.size() || line[close + 1] != ':' ||
                close == i + 1) {
                continue;
            }
            // An escape takes six characters and the terminator one, so eight bytes are enough.
            // The cast to unsigned char matters for that: a negative char would be widened to a
            // large number and print eight digits instead of four.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(line[i + 1]));
            out += hex;
            // The first letter of the key has just been written as an escape. Skipping it here
            // keeps it from being copied a second time in the next round.
            ++i;
        }
        escaped.push_back(out);
    }
    // Makes sure that the loop changed something, taking the prompt line at index 3 as a sample.
    // Had no key been matched, both rollouts would be the same text and the comparisons below
    // would hold for nothing.
    ASSERT_NE(escaped[3], plain[3]);
    // Both forms are written as "e.jsonl", one after the other, because digest_read keeps the path
    // in its locators. Another name for the escaped rollout would make the digests differ.
    const std::string expected = digest_read(home.write_rollout("e.jsonl", plain), true);
    ASSERT_FALSE(expected.starts_with("error")) << expected;
    // The result ends in the message count. Asking for four messages from these eight lines rules
    // out an agreement between two answers that are both empty.
    EXPECT_TRUE(expected.ends_with("|4")) << expected;
    // The escaped rollout is held to the answer for the plain one in both ways of reading.
    // Comparing the two ways just with each other would miss a mistake they share.
    EXPECT_EQ(digest_read(home.write_rollout("e.jsonl", escaped), true), expected);
    EXPECT_EQ(digest_read(home.write_rollout("e.jsonl", escaped), false), expected);
}

// Each bent line followed by lines that show what it left behind: the model and turn a
// reply is stamped with, the phase a reply takes from an answer before or after it, and the
// images a prompt takes.
TEST(RolloutEquivalence, DirectReadingLeavesTheSameState) {
    test_support::TempDir dir;
    tc::CodexHome home(dir.path() / "codex");
    // Sets a known model and an open turn before the bent line. Replies behind it are stamped from
    // that state, so a bent context or turn marker that is read differently shows in them, even
    // when the line itself gives no message.
    const std::vector<std::string> before = {
        tc::session_meta("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "/w/p", "2025-03-01T10:00:00Z"),
        tc::turn_context("gpt-5", "t1"),
        tc::event("task_started", {{"turn_id", "t1"}}),
    };
    // The reply says "shown", the text used in the bent assistant answers that carry a phase, so
    // the two can be matched. The prompt names two images, numbered like those in some bent user
    // messages, and the second reply shows the state after the prompt.
    const std::vector<std::string> after = {
        tc::event("agent_message", {{"message", "shown"}}),
        tc::event("user_message", {{"message", "then [Image #1] and [Image #2]"}}),
        tc::event("agent_message", {{"message", "again"}}),
    };
    for (const std::string& line : bent_lines()) {
        // With true, the reply "shown" also stands before the bent line, so an answer in that line
        // meets a reply that came earlier. With false, the first such reply comes after it. The
        // two orders pass the phase along in opposite directions.
        for (bool reply_first : {false, true}) {
            std::vector<std::string> lines = before;
            if (reply_first) lines.push_back(after.front());
            lines.push_back(line);
            // The whole tail is added in both rounds, so with reply_first the reply "shown" occurs
            // on both sides of the bent line.
            lines.insert(lines.end(), after.begin(), after.end());
            const auto path = home.write_rollout("s.jsonl", lines);
            // The file is overwritten for each line and order, but both readings are done before
            // the next write and use the same path. Just the start of the line goes into the
            // failure text, since some lines are very long.
            EXPECT_EQ(digest_read(path, true), digest_read(path, false)) << line.substr(0, 160);
        }
    }
}

}  // namespace
}  // namespace agents::codex
