/*
 * Builds review manifests from session files and compares them with stored JSON or checks single
 * fields. A session is read and digested, and the digest goes to the builder with the selected and
 * context message indices; if the file has changed since, the answer is REVIEW_STALE. The golden
 * tests cover a whole session per agent after replacing what depends on the checkout. The fixture
 * class writes one short conversation and varies selection and snapshot, and the closing tests
 * call the id, label, slice and path helpers directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "material_home.hpp"
#include "review_material/references.hpp"
#include "support/test_paths.hpp"
#include "util/hex.hpp"
#include "util/json_writer.hpp"
#include "util/o200k.hpp"

namespace {

using namespace test_support::material;
using review_references::ExecutionLocation;
using review_references::ExecutionSnapshot;
using review_references::Reference;

std::string to_json(const review_references::Manifest& m) {
    std::string out;
    {
        // The inner scope ends the writer's life before the string is returned, so whatever it
        // still writes on destruction is included.
        util::json::Writer w(out);
        review_references::write_json(w, m);
    }
    return out;
}

// The search resumes after the inserted text, so a replacement that contains the searched string
// is not replaced again. The searched string must not be empty: it would match everywhere and the
// loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::vector<std::uint64_t> all_indices(std::size_t n) {
    std::vector<std::uint64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    return out;
}

// Message ids hash the session's absolute path, which differs per checkout: each distinct
// id is written as "m#" and its order of first appearance, so that everything else stays
// compared byte for byte.
std::string number_message_ids(const std::string& text) {
    static const std::regex id(R"("msgId":"m[0-9a-f]{64}")");
    std::map<std::string, std::size_t> seen;
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), id), end; it != end; ++it) {
        // Copies the text between the previous match and this one unchanged; the append after the
        // loop adds what follows the last match.
        out.append(last, (*it)[0].first);
        // emplace leaves a known id alone and returns its old number; a new id gets the next one.
        // Ids A, B, A become m#1, m#2, m#1, so the output still shows which references share a
        // message.
        const auto at = seen.emplace(it->str(), seen.size() + 1).first;
        out += "\"msgId\":\"m#" + std::to_string(at->second) + "\"";
        last = (*it)[0].second;
    }
    out.append(last, text.cend());
    return out;
}

// The manifest of a whole fixture session, byte for byte, with the fixture's absolute root
// written as "$HOME". FENNELWICK_UPDATE_GOLDEN=1 rewrites the expected file.
void expect_golden(const std::string& agent, const fs::path& home, const fs::path& session,
                   const std::string& golden_name) {
    test_support::ScopedEnv env;
    env.set("FENNELWICK_TEST_HOME", home.string());
    // These variables could lead the reader to directories outside the fixture, and the output
    // must depend on the fixture alone.
    env.unset("CLAUDE_CONFIG_DIR");
    env.unset("CODEX_HOME");
    env.unset("OTEL_LOG_RAW_API_BODIES");
    env.unset("CODEX_ROLLOUT_TRACE_ROOT");
    auto source = agents::source(agent);
    ASSERT_TRUE(source);
    auto messages = (*source)->read_session_at(session.string(), std::nullopt);
    ASSERT_TRUE(messages) << messages.error();
    auto digest = watch::messages_digest(*messages);
    ASSERT_TRUE(digest);
    // All messages but the last are selected and the last is context: with five messages, 0 to 3
    // and then 4. The session must not be empty, since size() - 1 would wrap around.
    const auto selected = all_indices(messages->size() - 1);
    const std::vector<std::uint64_t> context = {messages->size() - 1};
    auto prepared = review_references::prepare(
        agent, session.string(), *digest, selected, context, std::vector<std::uint64_t>{0},
        review_references::HistoryScope{"范围", 1, 2}, std::nullopt);
    ASSERT_TRUE(prepared) << prepared.error();
    const std::string got = number_message_ids(replace_all(*prepared, home.string(), "$HOME"));
    const fs::path golden = test_paths::fixtures() / "review_material" / golden_name;
    // The temporary stream is closed at the end of this statement, so the read below sees the new
    // content and an updating run compares the file with itself. The file ends in a newline that
    // the manifest lacks, hence the one added in the comparison.
    if (std::getenv("FENNELWICK_UPDATE_GOLDEN") != nullptr) std::ofstream(golden) << got << '\n';
    std::stringstream want;
    want << std::ifstream(golden).rdbuf();
    EXPECT_EQ(got + "\n", want.str());
}

TEST(ReviewManifest, GoldenClaude) {
    // The path is made canonical so that it has the same spelling as resolved paths in the
    // manifest; otherwise the replacement by "$HOME" could miss them.
    const fs::path home = fs::canonical(test_paths::fixtures() / "review_material" / "claude_home");
    expect_golden("claude", home, home / ".claude" / "projects" / "p" / "golden.jsonl",
                  "claude_manifest.json");
}

TEST(ReviewManifest, GoldenCodex) {
    const fs::path home = fs::canonical(test_paths::fixtures() / "review_material" / "codex_home");
    expect_golden("codex", home,
                  home / ".codex" / "sessions" / "2025" / "01" / "01" /
                      "rollout-2025-01-01T00-00-00-11111111-1111-4111-8111-111111111111.jsonl",
                  "codex_manifest.json");
}

// Holds a conversation of four messages that the tests address by index: 0 asks, 1 has a text
// block and a Bash call, 2 is the failing result of that call, 3 closes. Message 1 is the only one
// with two blocks. GoogleTest constructs the fixture anew for each test, so an append in one does
// not reach another. home is declared last but, as a member, is constructed before the constructor
// body writes to it.
class ManifestTest : public ::testing::Test {
  protected:
    ManifestTest() {
        home.write({
            user_text("u1", "Please run the tests"),
            assistant("a1",
                      json::array({{{"type", "text"}, {"text", "Running."}},
                                   tool_use("t1", "Bash", {{"command", "npm test"}})}),
                      "u1"),
            tool_result("u2", "t1", "1 failing", "a1", true),
            assistant("a2", json::array({{{"type", "text"}, {"text", "One test fails."}}}), "u2"),
        });
    }

    // Takes the digest at the moment of the call, so a manifest built here matches the file; the
    // staleness test has to call manifest itself with an older digest.
    std::expected<review_references::Manifest, std::string> build(
        std::vector<std::uint64_t> selected, std::vector<std::uint64_t> context = {},
        std::optional<ExecutionSnapshot> snapshot = std::nullopt, bool stats = false) {
        return review_references::manifest("claude", home.session().string(), home.digest(),
                                           selected, context, {}, std::nullopt, stats,
                                           std::move(snapshot));
    }

    ClaudeHome home;
};

TEST_F(ManifestTest, IdsLabelsAndBlockIds) {
    // Selected and context messages come out together in message order, not as two groups.
    // Messages 0, 2 and 3 give one reference each and message 1 gives two, five in all.
    auto m = build({1, 2}, {0, 3});
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->segments.size(), 1u);
    const auto& refs = m->segments[0];
    ASSERT_EQ(refs.size(), 5u);
    // The tag is the first 8 bytes of the SHA-256 of the tool id, as 16 hex digits. Call and
    // result share the id, so equal tags pair them.
    const std::string tag =
        " · 配对 T" + util::hex_lower(std::span<const std::uint8_t>(util::sha256("t1").data(), 8));
    EXPECT_EQ(refs[0].id, "M1.B1");
    EXPECT_EQ(refs[0].label, "context · user · text");
    EXPECT_FALSE(refs[0].block_id);  // one block
    EXPECT_EQ(refs[1].id, "M2.B1");
    EXPECT_TRUE(refs[1].block_id);  // two blocks
    EXPECT_EQ(refs[1].label, "selected · assistant · text");
    EXPECT_EQ(refs[2].id, "M2.B2");
    EXPECT_EQ(refs[2].label, "selected · assistant · tool_use" + tag);
    EXPECT_EQ(refs[3].label, "selected · user · tool_result · error" + tag);
    EXPECT_EQ(refs[4].label, "context · assistant · text");
    EXPECT_EQ(refs[0].sha256, util::hex_lower(util::sha256("Please run the tests")));
    EXPECT_EQ(m->schema_version, 2);
    const std::string text = to_json(*m);
    // Without a snapshot, scope or statistics these keys are left out entirely rather than written
    // as null.
    EXPECT_EQ(text.find("historyScope"), std::string::npos);
    EXPECT_EQ(text.find("executionSnapshot"), std::string::npos);
    EXPECT_EQ(text.find("segmentDetails"), std::string::npos);
    EXPECT_EQ(text.find("traceKey"), std::string::npos);
}

TEST_F(ManifestTest, StaleBeforeAnySelectionCheck) {
    const auto digest = home.digest();
    home.append(user_text("u9", "later", "a2"));
    // The selection is empty too, yet the answer is REVIEW_STALE: the digest is compared before
    // the selection is looked at.
    auto m = review_references::manifest("claude", home.session().string(), digest,
                                         std::vector<std::uint64_t>{}, {}, {}, std::nullopt, false,
                                         std::nullopt);
    EXPECT_EQ(m.error(), "REVIEW_STALE");
}

TEST_F(ManifestTest, SnapshotLocationsMustNameSelectedBlocksOfTheirKind) {
    const auto msgs = home.messages();
    ExecutionSnapshot snapshot;
    snapshot.version = 1;
    snapshot.failures.push_back(
        ExecutionLocation{msgs[2].msg_id, msgs[2].blocks[0].block_id, 2, 0});
    // The failure points at message 2, which is only context here. Once that message is selected,
    // the same snapshot is accepted.
    EXPECT_EQ(build({1}, {2}, snapshot).error(), "REVIEW_INVALID_PLAN");
    auto ok = build({1, 2}, {}, snapshot);
    ASSERT_TRUE(ok) << ok.error();
    // A snapshot raises the schema version from 2 to 3, and its unset optional fields are written
    // as null.
    EXPECT_EQ(ok->schema_version, 3);
    const std::string text = to_json(*ok);
    EXPECT_NE(text.find("\"duration\":null,\"requirementsDigest\":null"), std::string::npos);
    // The tool call is not a tool_result; a wrong block id fails too.
    snapshot.failures[0] = ExecutionLocation{msgs[1].msg_id, msgs[1].blocks[1].block_id, 1, 1};
    EXPECT_EQ(build({1, 2}, {}, snapshot).error(), "REVIEW_INVALID_PLAN");
    // Emptied so that the tool evidence alone decides the result.
    snapshot.failures.clear();
    snapshot.tool_evidence.push_back(ExecutionLocation{msgs[1].msg_id, "nope", 1, 1});
    EXPECT_EQ(build({1, 2}, {}, snapshot).error(), "REVIEW_INVALID_PLAN");
    // With its real block id, the tool call that was refused as a failure is valid as tool
    // evidence.
    snapshot.tool_evidence[0].block_id = msgs[1].blocks[1].block_id;
    EXPECT_TRUE(build({1, 2}, {}, snapshot));
}

TEST_F(ManifestTest, InputTokensCountEveryReference) {
    auto m = build({0, 1, 2, 3}, {}, std::nullopt, true);
    ASSERT_TRUE(m) << m.error();
    std::uint64_t sum = 0;
    for (const auto& seg : m->segments)
        for (const auto& r : seg) sum += r.tokens;
    EXPECT_EQ(m->input_tokens, sum);
    ASSERT_EQ(m->segment_details.size(), 1u);
    EXPECT_EQ(m->segment_details[0].first_message, 0u);
    EXPECT_EQ(m->segment_details[0].last_message, 3u);
    ASSERT_EQ(m->segment_details[0].statistics.tool_distribution.shell_commands.size(), 1u);
    // The command "npm test" is listed under its program name, without the argument.
    EXPECT_EQ(m->segment_details[0].statistics.tool_distribution.shell_commands[0].name, "npm");
}

TEST(ReviewManifestPieces, SplitBlockIdsCarryRanges) {
    // Indices count from 0 and ids from 1, so message 4, block 1 is M5.B2. The range is added only
    // when the piece is not the whole block, even if it starts at 0.
    EXPECT_EQ(review_references::message_reference_id(4, 1, 0, 100, 100), "M5.B2");
    EXPECT_EQ(review_references::message_reference_id(4, 1, 40213, 80377, 90000),
              "M5.B2@40213-80377");
    EXPECT_EQ(review_references::message_reference_id(0, 0, 0, 10, 30), "M1.B1@0-10");
    types::Msg meta;
    meta.role = "user";
    meta.meta_kind = "command";
    types::Block b;
    b.kind = "text";
    // The role is user, but a message with a meta_kind is labelled as system.
    EXPECT_EQ(review_references::message_label(meta, b, true), "selected · system · text");
}

TEST(ReviewVerifiedSlice, RangesAndDigests) {
    // In bytes, a is 0, ñ is 1 and 2, b is 3, and the size is 4. Ends are exclusive, so 0 to 3 is
    // "añ".
    const std::string text = "añb";  // ñ is two bytes
    Reference r;
    r.start = 0;
    r.end = 0;
    r.sha256 = util::hex_lower(util::sha256(""));
    auto empty = review_references::verified_slice(r, text);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    r.end = 3;
    r.sha256 = util::hex_lower(util::sha256("añ"));
    EXPECT_EQ(review_references::verified_slice(r, text).value(), "añ");
    // The digest is compared as lowercase hex text; the same digest in capitals does not match.
    std::string upper = r.sha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    r.sha256 = upper;
    EXPECT_EQ(review_references::verified_slice(r, text).error(), "REVIEW_STALE");
    r.end = 2;  // inside ñ
    // The digest is right for these two bytes, so the refusal comes from the cut through a
    // character.
    r.sha256 = util::hex_lower(util::sha256(text.substr(0, 2)));
    EXPECT_EQ(review_references::verified_slice(r, text).error(), "REVIEW_STALE");
    r.start = 3;
    r.end = 1;
    EXPECT_EQ(review_references::verified_slice(r, text).error(), "REVIEW_STALE");
    r.start = 0;
    r.end = 5;
    EXPECT_EQ(review_references::verified_slice(r, text).error(), "REVIEW_STALE");
}

TEST(ReviewSourcePaths, FilesOnceOrTheSessionItself) {
    std::vector<types::Msg> msgs(3);
    msgs[0].source_locator = types::JsonlLocator{"/a.jsonl", 1};
    msgs[1].source_locator = types::ZstdJsonlLocator{"/b.jsonl.zst", 2};
    msgs[2].source_locator = types::JsonlLocator{"/a.jsonl", 3};
    // Files are listed in order of first appearance, compressed ones included, and /a.jsonl
    // appears once although two messages name it.
    EXPECT_EQ(review_references::source_paths("/s", msgs),
              (std::vector<std::string>{"/a.jsonl", "/b.jsonl.zst"}));
    std::vector<types::Msg> db(1);
    // A database locator names no session file, so the result is the session path that was passed
    // in and not /state.db.
    db[0].source_locator = types::CodexProjectionLocator{"/state.db", "t", std::nullopt, "i", 0};
    EXPECT_EQ(review_references::source_paths("codex://t", db),
              (std::vector<std::string>{"codex://t"}));
}

}  // namespace
