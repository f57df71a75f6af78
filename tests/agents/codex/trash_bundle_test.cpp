/*
 * Checks the text forms of a deleted thread's trash record: typed database cells, the JSON
 * manifest and the message preview. The tests build a value, serialize it with the trash_storage
 * functions, then compare exact bytes or parse the text back and compare it with the start. The
 * round-trip and bad-path tests share the manifest from sample_bundle. The preview tests write a
 * rollout into a temporary home, read it into messages and require streamed output to equal the
 * string from preview_json. The last test covers safe_path, which joins a stored relative name to
 * a root.
 */
#include "agents/codex/trash_bundle.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "agents/codex/thread.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"
#include "types/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = agents::codex::trash_storage;
using ts::Blob;
using ts::Cell;

std::string cell_json(const Cell& cell) {
    std::string out;
    {
        // The inner scope destroys the writer before out is returned, so whatever it does to the
        // string at its end is done by then.
        util::json::Writer w(out);
        ts::write_json(w, cell);
    }
    return out;
}

TEST(CodexTrashBundle, CellsKeepTheirStorageClass) {
    // Null is a bare string; other values are an object with one key naming the type. JSON has no
    // number for infinity, so both signs give a null Real. The smallest integer is spelled as a
    // subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
    const struct {
        Cell cell;
        std::string json;
    } cases[] = {
        {Cell{}, R"("Null")"},
        {Cell{std::int64_t{-9223372036854775807 - 1}}, R"({"Integer":-9223372036854775808})"},
        {Cell{0.1}, R"({"Real":0.1})"},
        {Cell{std::numeric_limits<double>::infinity()}, R"({"Real":null})"},
        {Cell{-std::numeric_limits<double>::infinity()}, R"({"Real":null})"},
        {Cell{std::string("a\"\n")}, R"({"Text":"a\"\n"})"},
        {Cell{Blob{}}, R"({"Blob":[]})"},
        {Cell{Blob{{0, 7, 255}}}, R"({"Blob":[0,7,255]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(cell_json(c.cell), c.json);
}

ts::Bundle sample_bundle() {
    ts::Bundle bundle;
    bundle.root = "/home/u/.codex";
    bundle.id = "t-1";
    bundle.original_path = "codex://t-1";
    bundle.databases = {"state_5.sqlite", "thread_history_2.sqlite"};
    // The row covers Text, Null, Real and Blob, in the order of the column names. The second table
    // has no rows and must still appear in the manifest.
    bundle.tables.push_back({"state_5.sqlite",
                             "threads",
                             {"id", "title", "score", "raw"},
                             {"id"},
                             {{std::string("t-1"), Cell{}, 1.5, Blob{{1, 2}}}}});
    bundle.tables.push_back(
        {"thread_history_2.sqlite", "thread_items", {"thread_id"}, {"thread_id"}, {}});
    bundle.files = {{"sessions/a.jsonl", std::string(64, 'a')}};
    // The quotes and the line break in the removed text force the manifest to escape it.
    bundle.indexes = {{"history.jsonl", "{\"session_id\":\"t-1\"}\n"}};
    return bundle;
}

TEST(CodexTrashBundle, ManifestIsCompactInItsKeyOrderAndReadsBack) {
    const ts::Bundle bundle = sample_bundle();
    const auto json = ts::bundle_json(bundle);
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(
        *json,
        R"({"version":1,"root":"/home/u/.codex","id":"t-1","original_path":"codex://t-1",)"
        R"("databases":["state_5.sqlite","thread_history_2.sqlite"],"tables":[)"
        R"({"database":"state_5.sqlite","name":"threads","columns":["id","title","score","raw"],)"
        R"("keys":["id"],"rows":[[{"Text":"t-1"},"Null",{"Real":1.5},{"Blob":[1,2]}]]},)"
        R"({"database":"thread_history_2.sqlite","name":"thread_items","columns":["thread_id"],)"
        R"("keys":["thread_id"],"rows":[]}],"files":[{"relative":"sessions/a.jsonl","sha256":")" +
            std::string(64, 'a') +
            R"("}],"indexes":[{"name":"history.jsonl","removed":"{\"session_id\":\"t-1\"}\n"}]})");
    // Equal only if parsing succeeded and the parsed bundle matches the starting one.
    EXPECT_EQ(ts::read_bundle_json(*json), bundle);
}

TEST(CodexTrashBundle, APathThatIsNotUtf8CannotBeWritten) {
    for (const auto& mutate : std::vector<std::function<void(ts::Bundle&)>>{
             [](ts::Bundle& b) { b.root = "/home/\xff"; },
             [](ts::Bundle& b) { b.files[0].relative = "sessions/\xc3.jsonl"; },
             [](ts::Bundle& b) { b.databases[0] = "state_\x80.sqlite"; }}) {
        // A fresh bundle for each mutation, so one bad byte at a time causes the error: 0xff never
        // occurs in UTF-8, 0xc3 needs a continuation byte but meets a dot, and 0x80 is a
        // continuation byte with no lead.
        ts::Bundle bundle = sample_bundle();
        mutate(bundle);
        EXPECT_EQ(ts::bundle_json(bundle), std::unexpected(std::string(ts::kInvalidUtf8Path)));
    }
}

TEST(CodexTrashBundle, DamagedManifestsAreRefused) {
    // The short texts fail on syntax, top-level type, version or absent keys. The long ones hold a
    // table without keys, a row of two untagged numbers for one column, a blob byte of 256 (one
    // past the limit) and a file whose relative path is a number.
    for (
        const char* text :
        {"", "null", "[]", R"({"version":2})", R"({"version":1,"root":"/"})",
         R"({"version":1,"root":"/","id":"t","original_path":"p","databases":[],"tables":[{"database":"d","name":"n","columns":["a"],"keys":[],"rows":[]}],"files":[],"indexes":[]})",
         R"({"version":1,"root":"/","id":"t","original_path":"p","databases":[],"tables":[{"database":"d","name":"n","columns":["a"],"keys":["a"],"rows":[[1,2]]}],"files":[],"indexes":[]})",
         R"({"version":1,"root":"/","id":"t","original_path":"p","databases":[],"tables":[{"database":"d","name":"n","columns":["a"],"keys":["a"],"rows":[[{"Blob":[256]}]]}],"files":[],"indexes":[]})",
         R"({"version":1,"root":"/","id":"t","original_path":"p","databases":[],"tables":[],"files":[{"relative":1}],"indexes":[]})"}) {
        EXPECT_FALSE(ts::read_bundle_json(text)) << text;
    }
}

TEST(CodexTrashBundle, PreviewMessagesReadBackUnchanged) {
    test_support::TempDir dir;
    test_support::codex::CodexHome home(dir.path() / "home");
    namespace cx = test_support::codex;
    const fs::path rollout = home.write_rollout("rollout-t-1.jsonl", cx::every_record_type("t-1"));
    const auto messages = agents::codex::read_in(home.root(), rollout.string());
    ASSERT_TRUE(messages) << messages.error();
    // The loop below grows a list by appending these messages; with none to append it would never
    // end.
    ASSERT_FALSE(messages->empty());

    const std::string json = ts::preview_json("Parser fix", *messages);
    EXPECT_TRUE(
        json.starts_with(R"({"kind":"lurm-codex-trash-v1","title":"Parser fix","messages":[)"));
    // The preview is one line, so line breaks inside messages have to be escaped.
    EXPECT_EQ(json.find('\n'), std::string::npos);
    const auto value = types::parse_json_text(json);
    ASSERT_TRUE(value);
    EXPECT_EQ(types::read_messages_json((*value)["messages"]), *messages);

    // Streamed to a sink in small pieces (as the delete writes it to its file), a preview
    // far larger than the writer's staging buffer has the same bytes.
    std::vector<types::Msg> many;
    while (many.size() < 4000) many.insert(many.end(), messages->begin(), messages->end());
    struct Collect final : util::json::Sink {
        std::string bytes;
        std::size_t pieces = 0;
        std::expected<void, std::string> consume(std::string_view b) override {
            bytes.append(b);
            ++pieces;
            return {};
        }
    } sink;
    {
        util::json::Writer w(sink);
        ts::write_preview(w, "Parser fix", many);
        // The flush hands over what is still staged, so it must come before the bytes are
        // compared.
        ASSERT_TRUE(w.flush());
    }
    // With a single piece, the comparison below would say nothing about joining pieces.
    EXPECT_GT(sink.pieces, 1u);
    EXPECT_EQ(sink.bytes, ts::preview_json("Parser fix", many));
}

TEST(CodexTrashBundle, PreviewStreamedInPiecesHasTheSameBytes) {
    test_support::TempDir dir;
    test_support::codex::CodexHome home(dir.path() / "home");
    namespace cx = test_support::codex;
    const fs::path rollout = home.write_rollout("rollout-t-1.jsonl", cx::every_record_type("t-1"));
    const auto messages = agents::codex::read_in(home.root(), rollout.string());
    ASSERT_TRUE(messages) << messages.error();

    // Enough messages for several pieces, one of them larger than a piece by itself.
    std::vector<types::Msg> many;
    while (many.size() < 20000) many.insert(many.end(), messages->begin(), messages->end());
    // 3u << 20 is 3,145,728 characters. The message sits in the middle, so ordinary ones come
    // before and after it.
    many[many.size() / 2].blocks.front().text = std::string(3u << 20, 'x');
    const std::string title = "Quote \" and \\ in the title";

    // The empty list shows that a preview without messages also matches the string form.
    const std::vector<std::vector<types::Msg>> cases = {many, *messages, {}};
    for (const auto& msgs : cases) {
        std::vector<std::string> pieces;
        const int status = ts::stream_preview(title, msgs, [&](std::string_view bytes) {
            pieces.emplace_back(bytes);
            return 0;
        });
        EXPECT_EQ(status, 0);
        std::string joined;
        for (const auto& piece : pieces) joined += piece;
        EXPECT_EQ(joined, ts::preview_json(title, msgs)) << msgs.size();
        if (msgs.size() == many.size()) {
            EXPECT_GT(pieces.size(), 8u);
        }
    }

    // The first failure of the file ends the writing: nothing after it is handed over.
    std::size_t calls = 0;
    // Calls 1 and 2 return 0 and call 3 returns EIO; a count that stays at 3 proves there was no
    // fourth call.
    const int status =
        ts::stream_preview(title, many, [&](std::string_view) { return ++calls == 3 ? EIO : 0; });
    EXPECT_EQ(status, EIO);
    EXPECT_EQ(calls, 3u);
}

TEST(CodexTrashBundle, SafePathRefusesAnythingButPlainNames) {
    test_support::TempDir dir;
    const fs::path root = dir.path();
    for (const char* bad : {"", "..", "../a", "a/../b", "a/..", "/", "/a", "./a", ".", ".//a"}) {
        EXPECT_EQ(ts::safe_path(root, bad), std::unexpected(std::string(ts::kInvalidRelative)))
            << bad;
    }
    // The explicit length keeps the NUL and the "b"; a plain literal would be cut to "a".
    EXPECT_EQ(ts::safe_path(root, std::string_view("a\0b", 3)),
              std::unexpected(std::string(ts::kInvalidRelative)));
    // Neither root/a nor root/a/b exists: the joined path.
    EXPECT_EQ(ts::safe_path(root, "a/b"), root / "a" / "b");
    // Doubled and trailing slashes and an inner dot are dropped, while the leading dot of "./a" is
    // refused above.
    EXPECT_EQ(ts::safe_path(root, "a//b/"), root / "a" / "b");
    EXPECT_EQ(ts::safe_path(root, "a/./b"), root / "a" / "b");

    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", root / "a");
    // The target lies under the same root, so the link itself is refused, not where it leads.
    EXPECT_EQ(ts::safe_path(root, "a/b"), std::unexpected(std::string(ts::kSymlinked)));
    fs::create_directories(root / "d");
    fs::create_symlink(root / "nowhere", root / "d" / "f.jsonl");
    // The link dangles. A check that follows links would call the file absent and let the path
    // through.
    EXPECT_EQ(ts::safe_path(root, "d/f.jsonl"), std::unexpected(std::string(ts::kSymlinked)));
    // The root itself is not examined.
    EXPECT_EQ(ts::safe_path(root / "a", "x"), root / "a" / "x");
}

}  // namespace
