/*
 * Checks how user prompts are found in Codex rollouts and turned into titles and subtitles. Single
 * lines and texts come first: which line shapes carry user text, which texts are injected, and how
 * titles and subtitle bodies are cleaned. The fixture tests then write whole rollouts, plain or
 * zstd-compressed, and ask for the first or last prompt that survives those rules. Reads of
 * compressed files are measured through the counter of decoded bytes, so there a test depends on
 * the order of its reads, writes and counter samples.
 */
#include "agents/codex/user_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/codex_home.hpp"
#include "support/codex_json.hpp"
#include "support/temp_env.hpp"
#include "transcript/msg_builders.hpp"
#include "util/zstd_source.hpp"

namespace agents::codex {
namespace {

namespace tc = test_support::codex;

using test_support::codex::parse;

TEST(CodexUserText, ThreeShapesCarryUserText) {
    // Two items of different types show that both texts are taken and joined with a line feed.
    const Json content = Json::array({tc::text_item("a"), tc::text_item("b", "output_text")});
    // An empty typed message is still a user text, "", while an empty content list is none. The
    // type and role are matched with their case, so "userMessage" and "User" are refused, as is a
    // message that is a number.
    struct Case {
        std::string line;
        std::optional<std::string> text;
    } cases[] = {
        {tc::user_message(""), ""},
        {tc::user_message(" typed "), " typed "},
        {tc::event("user_message", {{"message", 5}}), std::nullopt},
        {tc::item_completed({{"type", "UserMessage"}, {"content", content}}), "a\nb"},
        {tc::item_completed({{"type", "userMessage"}, {"content", content}}), std::nullopt},
        {tc::item_completed({{"type", "UserMessage"}, {"content", Json::array()}}), std::nullopt},
        {tc::response_message("user", content), "a\nb"},
        {tc::response_message("assistant", content), std::nullopt},
        {tc::response_message("User", content), std::nullopt},
        {tc::agent_reply("x"), std::nullopt},
        {R"({"type":"event_msg","payload":{"message":"no type"}})", std::nullopt},
        {R"({"type":"event_msg"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(codex_user_text(parse(c.line)), c.text) << c.line;
}

TEST(CodexUserText, InjectedTexts) {
    // A marker counts when it opens the text, after any leading white space, U+3000 included. It
    // is matched with its case and whole, so "<system-reminder" without its bracket is ordinary
    // text, and so is a tag named in the middle of a sentence.
    struct Case {
        std::string text;
        bool injected;
    } cases[] = {
        {"# AGENTS.md instructions for /w", true},
        {"<skills_instructions>", true},
        {"\n\t <environment_context>", true},
        {"  <turn_aborted>", true},
        {"<system-reminder>x", true},
        {"<system-reminder", false},
        {"\u3000<turn_aborted>", true},
        {"please read <environment_context>", false},
        {"# agents.md instructions", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_codex_internal_user_text(c.text), c.injected) << c.text;
}

TEST(CodexUserText, Titles) {
    test_support::TempDir dir;
    const auto file = (dir.path() / "notes.md").string();
    tc::write_file(file, "x");
    EXPECT_EQ(clean_codex_title("<environment_context>x"), "");
    // Tags go but the words inside them stay, and runs of spaces shrink to one.
    EXPECT_EQ(clean_codex_title("  Fix   the <b>bold</b> parser  "), "Fix the bold parser");
    // Of a prompt with attached files, the title keeps just the request after the marker line.
    EXPECT_EQ(clean_codex_title("# Files mentioned by the user:\n## notes: " + file +
                                "\n## My request for Codex:\n  explain it "),
              "explain it");
    EXPECT_EQ(clean_codex_title("Caveat: nothing"), "");
}

TEST(CodexUserText, SubtitleBody) {
    // Two of these entries are images: shot.PNG, whatever the case of its extension, and two.webp.
    // The .tif and .txt files get no placeholder, and the last path is on a line without "## ".
    // The mixed line ends check that a carriage return does not hide an entry.
    const std::string block =
        "# Files mentioned by the user:\r\n## a.png: /x/shot.PNG\r\n##  b: /x/two.webp\n"
        "## c: /x/notes.tif\n## d: /x/data.txt\nnot an entry: /x/z.png\n"
        "## My request for Codex:";
    // Placeholders go before the request unless it already has one, and an empty request stays
    // empty despite its images. Without the request marker the text is returned unchanged.
    struct Case {
        std::string text, body;
    } cases[] = {
        {"no block at all", "no block at all"},
        {block + " fix it \n", "[Image #1] [Image #2] fix it"},
        {block + "see [Image #1] please", "see [Image #1] please"},
        {block + "  ", ""},
        {"# Files mentioned by the user:\n## a: b.png\n no marker",
         "# Files mentioned by the user:\n## a: b.png\n no marker"},
        {"# Files mentioned by the user:\n## a: one.png\n## b: two.jpeg\n## My request for "
         "Codex:\nfix it",
         "[Image #1] [Image #2] fix it"},
    };
    for (const auto& c : cases) EXPECT_EQ(codex_subtitle_body(c.text), c.body) << c.text;
}

class CodexRollouts : public ::testing::Test {
  protected:
    // Must stay declared before home_, whose initializer uses its path; members are built in this
    // order and destroyed in reverse.
    test_support::TempDir dir_;
    tc::CodexHome home_{dir_.path() / "codex"};
};

TEST_F(CodexRollouts, FirstUserTextSkipsInjectedTexts) {
    // The broken line, the two injected texts and the blank prompt are each passed over, so the
    // fourth user message gives the title, with its tags removed.
    const auto path = home_.write_rollout(
        "a.jsonl",
        {tc::session_meta("t", "/w"), "not json", tc::user_message("# AGENTS.md instructions"),
         tc::user_message("<environment_context>"), tc::user_message("  "),
         tc::user_message("The real <x>title</x>"), tc::user_message("later")});
    EXPECT_EQ(first_user_text(path), "The real title");
    // Asking with the ".zst" suffix gives the same title as the plain name.
    EXPECT_EQ(first_user_text(path.native() + ".zst"), "The real title");
    home_.write_zst("z.jsonl", {tc::user_message("compressed")});
    EXPECT_EQ(first_user_text(home_.session_path("z.jsonl")), "compressed");
    // A rollout without a prompt and a missing file share one fallback title, so a caller cannot
    // tell them apart by it.
    EXPECT_EQ(first_user_text(home_.write_rollout("none.jsonl", {tc::agent_reply("hi")})),
              "(untitled session)");
    EXPECT_EQ(first_user_text(home_.session_path("missing.jsonl")), "(untitled session)");
}

TEST_F(CodexRollouts, LastUserTextOfPlainAndCompressedRollouts) {
    // Seen from the end, the context text is injected and the message with two images has an empty
    // request, so neither can be a subtitle. The search goes on to "second prompt", which comes in
    // the response shape.
    const std::vector<std::string> lines = {
        tc::user_message("first prompt"),
        tc::agent_reply("reply"),
        tc::response_message("user", Json::array({tc::text_item("second prompt")})),
        tc::user_message("# Files mentioned by the user:\n## a: x.png\n## b: y.png\n"
                         "## My request for Codex:\n"),
        tc::user_message("   <environment_context>cwd</environment_context>"),
        tc::agent_reply("done"),
    };
    EXPECT_EQ(last_user_text(home_.write_rollout("p.jsonl", lines)), "second prompt");
    EXPECT_EQ(last_user_text(home_.write_zst("p2.jsonl", lines)), "second prompt");

    std::vector<std::string> many;
    for (int i = 0; i < 2000; ++i) many.push_back(tc::user_message("prompt " + std::to_string(i)));
    const auto cut = home_.write_zst("cut.jsonl", many, 30);
    const auto kept = last_user_text(cut);
    // Damaged data may give no prompt at all; if it gives one, it must be a real prompt and not a
    // fragment of a line.
    if (kept) {
        EXPECT_TRUE(kept->starts_with("prompt ")) << *kept;
    }
    // Unlike the first text, a missing last text is nullopt and has no fallback title.
    EXPECT_EQ(last_user_text(home_.session_path("nothing.jsonl")), std::nullopt);
}

// A compressed rollout can only be read from its start: once it was read whole, its last
// prompt is answered again without decoding it while the file stays as it was; a rewritten
// file is read again, and a damaged one is read again on every call (counted, not timed).
TEST_F(CodexRollouts, LastUserTextOfACompressedRolloutIsReadOncePerVersion) {
    const auto path =
        home_.write_zst("kept.jsonl", {tc::user_message("one"), tc::agent_reply("a")});
    EXPECT_EQ(last_user_text(path), "one");
    // Sampled after the first read, so an unchanged counter shows that the second answer decoded
    // nothing.
    std::uint64_t before = util::ZstdSource::decoded_total();
    EXPECT_EQ(last_user_text(path), "one");
    EXPECT_EQ(util::ZstdSource::decoded_total(), before);

    home_.write_zst("kept.jsonl", {tc::user_message("one"), tc::user_message("two, longer")});
    EXPECT_EQ(last_user_text(path), "two, longer");

    std::vector<std::string> many;
    for (int i = 0; i < 2000; ++i) many.push_back(tc::user_message("prompt " + std::to_string(i)));
    const auto cut = home_.write_zst("cut2.jsonl", many, 30);
    (void)last_user_text(cut);
    // The damaged file has been read once by now, so any growth from here comes from reading it
    // again.
    before = util::ZstdSource::decoded_total();
    (void)last_user_text(cut);
    EXPECT_GT(util::ZstdSource::decoded_total(), before);
}

// Frames appended to a compressed rollout are decoded alone, a frame that ends inside a line
// included, and give what a read from the start gives; a rollout written anew, its earlier
// bytes changed, is read from its start.
TEST_F(CodexRollouts, LastUserTextOfACompressedRolloutDecodesAppendedFramesAlone) {
    std::vector<std::string> early;
    for (int i = 0; i < 400; ++i) early.push_back(tc::user_message("early " + std::to_string(i)));
    const auto path = home_.write_zst("grow.jsonl", early);
    // Uncompressed size of the first 400 lines, the yardstick for the bound of a quarter below: a
    // read from the start would decode at least this much.
    const std::uint64_t whole = tc::joined(early).size();
    // This read covers the whole file and gives the later ones a point to continue from.
    EXPECT_EQ(last_user_text(path), "early 399");
    const std::string split = tc::user_message("split prompt");
    // The third frame stops halfway through a line, so the answer stays "late". The fourth brings
    // just the rest of it, and its prompt can be found only if the first half was kept.
    struct Step {
        std::string frame;
        std::optional<std::string> last;
    } steps[] = {
        {tc::agent_reply("no prompt") + "\n", "early 399"},
        {tc::user_message("late") + "\n" + tc::agent_reply("a") + "\n", "late"},
        {split.substr(0, split.size() / 2), "late"},
        {split.substr(split.size() / 2) + "\n", "split prompt"},
    };
    int n = 0;
    for (const Step& step : steps) {
        {
            // The inner scope closes the stream, so the frame is on disk before the file is read.
            std::ofstream out(path, std::ios::binary | std::ios::app);
            out << tc::zstd_compress(step.frame);
        }
        const std::uint64_t before = util::ZstdSource::decoded_total();
        EXPECT_EQ(last_user_text(path), step.last) << n;
        // The steps add a few short lines each, far below a quarter of the 400 early ones.
        EXPECT_LT(util::ZstdSource::decoded_total() - before, whole / 4) << n;
        // A copy is read from its start.
        const auto copy = home_.session_path("copy" + std::to_string(n++) + ".jsonl.zst");
        std::filesystem::copy_file(path, copy);
        EXPECT_EQ(last_user_text(copy), step.last);
    }
    // Written anew in place (the same inode), no shorter: read from its start.
    const auto grown = std::filesystem::file_size(path);
    // The 400 replies keep the file from shrinking, so its size looks like that of a file that was
    // appended to. The changed prompt lies among the earlier lines, where reading the new tail
    // alone would miss it.
    std::vector<std::string> anew = early;
    anew.back() = tc::user_message("anew");
    for (int i = 0; i < 400; ++i) anew.push_back(tc::agent_reply("reply " + std::to_string(i)));
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << tc::zstd_compress(tc::joined(anew));
    }
    // Guards the setup: with a shorter file the size alone would give the rewrite away.
    ASSERT_GE(std::filesystem::file_size(path), grown);
    EXPECT_EQ(last_user_text(path), "anew");
}

// A last prompt straddling 1 MiB windows is tested whole; a file without a line feed is
// tested once as its first line.
TEST_F(CodexRollouts, LastUserTextAcrossWindows) {
    // The replies after the prompt take 6 * 200,000 = 1.2 million bytes, more than one window of
    // 1,048,576, so the last window holds no prompt. The prompt itself has 1.5 million and cannot
    // fit in one window either.
    std::vector<std::string> lines;
    const std::string filler(200'000, 'f');
    for (int i = 0; i < 8; ++i) lines.push_back(tc::agent_reply(filler));
    lines.push_back(tc::user_message("long " + std::string(1'500'000, 'p')));
    for (int i = 0; i < 6; ++i) lines.push_back(tc::agent_reply(filler));
    const auto subtitle = last_user_text(home_.write_rollout("big.jsonl", lines));
    ASSERT_TRUE(subtitle);
    // The start of the text shows that the line was put together back to its beginning.
    EXPECT_TRUE(subtitle->starts_with("long ppp"));

    const auto single = home_.session_path("single.jsonl");
    tc::write_file(single, tc::user_message("only line"));
    EXPECT_EQ(last_user_text(single), "only line");
    // Broken JSON gives no prompt, but a byte that is not UTF-8 does not cost the line: it becomes
    // U+FFFD and the text around it stays.
    EXPECT_EQ(last_user_text_line("{not json"), std::nullopt);
    EXPECT_EQ(last_user_text_line(
                  R"({"type":"event_msg","payload":{"type":"user_message","message":"bad )"
                  "\xff"
                  R"( byte"}})"),
              "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace agents::codex
