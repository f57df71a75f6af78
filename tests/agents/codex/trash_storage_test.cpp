/*
 * Writes small files into a temporary directory and checks which of three answers trash::preview
 * gives for each: a transcript, a success that holds nothing because the file is no bundle, or an
 * error text. The file name and the kind tag on the first line decide between the last two:
 * without them a file is merely something else, with them any damage is an error. The helpers
 * build a well-formed first line, and the tests then vary its name, content, encoding and size.
 * The last test covers input that could block the reader or fill its memory.
 */
#include "agents/codex/trash_storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/temp_env.hpp"
#include "types/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace trash = agents::codex::trash_storage;

// The stream is a temporary, so it is closed and flushed at the end of the statement, before a
// test opens the file. Writing to the same path again replaces the old content.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

types::Msg message(std::string id, std::string text) {
    types::Msg m;
    m.msg_id = std::move(id);
    m.role = "user";
    types::Block b;
    b.kind = "text";
    b.text = std::move(text);
    m.blocks.push_back(std::move(b));
    return m;
}

// The title goes through dump() so that quotes and backslashes in it are escaped. The messages use
// the program's own serializer, so a test can compare what is read back with the messages it
// passed in.
std::string preview_line(const std::string& title, const std::vector<types::Msg>& msgs) {
    return R"({"kind":"lurm-codex-trash-v1","title":)" + nlohmann::json(title).dump() +
           R"(,"messages":)" + types::to_json(msgs) + "}";
}

TEST(TrashPreview, ReadsTheFirstLineOfABundle) {
    test_support::TempDir dir;
    const std::vector<types::Msg> msgs{message("B1", "hello"), message("B2", "again")};
    const fs::path path = dir.path() / "bundle" / "session.jsonl";
    // Lines after the first are never read, even when they are not JSON.
    write_file(path, preview_line("My thread", msgs) + "\n{broken\n");
    auto got = trash::preview(path.string());
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->title, "My thread");
    EXPECT_EQ((*got)->messages, msgs);

    // Keys besides the three are ignored; an empty list is a valid transcript.
    write_file(path, R"({"id":"x","kind":"lurm-codex-trash-v1","title":"T","messages":[]})");
    // This content has no newline, so the end of the file ends the first line.
    got = trash::preview(path.string());
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->title, "T");
    EXPECT_TRUE((*got)->messages.empty());
}

TEST(TrashPreview, OtherFilesAreNoBundle) {
    test_support::TempDir dir;
    const std::string tagged = R"({"kind":"lurm-codex-trash-v1","title":"T","messages":[]})";
    struct Case {
        std::string name;
        std::string content;
    };
    // The first three cases hold a complete bundle line and fail by name alone, one only by its
    // capital letter. The others have the right name but a first line that is not tagged; in the
    // "not json" case a good second line does not help.
    const Case cases[] = {
        {"Session.jsonl", tagged},
        {"session.jsonl.bak", tagged},
        {"rollout.jsonl", tagged},
        {"session.jsonl", R"({"type":"session_meta","payload":{}})"},
        {"session.jsonl", R"({"kind":"lurm-codex-trash-v2","title":"T","messages":[]})"},
        {"session.jsonl", R"({"kind":1,"title":"T","messages":[]})"},
        {"session.jsonl", R"(["lurm-codex-trash-v1"])"},
        {"session.jsonl", "not json at all\n" + tagged},
        {"session.jsonl", ""},
    };
    for (const Case& c : cases) {
        const fs::path path = dir.path() / c.name;
        write_file(path, c.content);
        auto got = trash::preview(path.string());
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        EXPECT_FALSE(got->has_value()) << c.name << " " << c.content;
        fs::remove(path);
    }
    // Nothing is opened for another name: a missing file is no error.
    EXPECT_FALSE(trash::preview((dir.path() / "absent.jsonl").string())->has_value());
}

TEST(TrashPreview, DamagedBundlesAreErrors) {
    test_support::TempDir dir;
    const fs::path path = dir.path() / "session.jsonl";
    struct Case {
        std::string content;
        std::string error_part;
    };
    // The kind is right in each case, so preview must report the damage rather than answer "no
    // bundle". The last case holds the byte 0xFF, which can't occur in UTF-8; it lacks "messages"
    // too, yet the encoding error is the one expected.
    const Case cases[] = {
        {R"({"kind":"lurm-codex-trash-v1","title":"T"})", "missing key \"messages\""},
        {R"({"kind":"lurm-codex-trash-v1","messages":[]})", "missing key \"title\""},
        {R"({"kind":"lurm-codex-trash-v1","title":5,"messages":[]})", "\"title\" must be a string"},
        {R"({"kind":"lurm-codex-trash-v1","title":"T","messages":[{"role":"user"}]})", "messages"},
        {std::string("{\"kind\":\"lurm-codex-trash-v1\",\"title\":\"\xff\"}"),
         "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        write_file(path, c.content);
        auto got = trash::preview(path.string());
        ASSERT_FALSE(got.has_value()) << c.content;
        EXPECT_TRUE(got.error().starts_with("Codex storage: ")) << got.error();
        EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
    }

    // With the bundle's own name a missing file is an error, unlike absent.jsonl above.
    fs::remove(path);
    auto missing = trash::preview(path.string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Codex storage: No such file or directory");
}

TEST(TrashPreview, BoundsWhatItReads) {
    test_support::TempDir dir;
    // A FIFO under the bundle's name is refused instead of blocking the reader.
    const fs::path fifo = dir.path() / "fifo" / "session.jsonl";
    fs::create_directories(fifo.parent_path());
    // No process opens the writing end, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(trash::preview(fifo.string()).has_value());

    // A first line past the bound stops the read with an error instead of holding it.
    const fs::path big = dir.path() / "big" / "session.jsonl";
    fs::create_directories(big.parent_path());
    {
        std::ofstream out(big, std::ios::binary);
        const std::string chunk(1 << 20, 'a');
        // The shift turns the bound into MiB and <= adds one chunk: for 64 MiB, i runs from 0 to
        // 64 and writes 65 MiB without a newline. The enclosing block closes the stream before
        // preview runs.
        for (std::size_t i = 0; i <= trash::kMaxPreviewLine >> 20; ++i) out << chunk;
    }
    auto got = trash::preview(big.string());
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find("64 MiB"), std::string::npos) << got.error();
}

}  // namespace
