/*
 * Checks how message text is turned into attachment blocks and how a prompt is cut down to a
 * subtitle. Several tests build messages from small helpers, run them through process(), which
 * edits them in place, and compare the flat strings from describe(). One test calls the
 * placeholder binder directly, and the subtitle cases run truncate_subtitle() over a table. Block
 * order matters, because ids and image numbers follow position.
 */
#include "transcript/postprocess.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_paths.hpp"
#include "transcript/msg_builders.hpp"
#include "transcript/path_refs.hpp"

namespace {

types::Block file_block(std::string path) {
    types::Block b;
    b.kind = "file";
    b.file_path = std::move(path);
    return b;
}

types::Block image_block(std::string src) {
    types::Block b;
    b.kind = "image";
    b.image_src = std::move(src);
    return b;
}

types::Msg user(std::vector<types::Block> blocks) {
    types::Msg m;
    m.role = "user";
    m.blocks = std::move(blocks);
    return m;
}

// Flattens a block to "id kind content @placeholder". Content is the first of text, file_path and
// image_src that is set, so a block carrying text would hide its path here.
std::vector<std::string> describe(const types::Msg& m) {
    std::vector<std::string> out;
    for (const auto& b : m.blocks) {
        std::string d = b.block_id + " " + b.kind + " " +
                        b.text.value_or(b.file_path.value_or(b.image_src.value_or("")));
        if (b.inline_placeholder) d += " @" + *b.inline_placeholder;
        out.push_back(d);
    }
    return out;
}

void process(std::vector<types::Msg>& msgs) {
    transcript::post_process_session_msgs_inner(msgs, true);
}

// Both messages end alike by different routes. In the first, two mentions yield one file block; in
// the second the block already exists, so the mentions add nothing but are still cut from the
// text.
TEST(PostProcess, DuplicateAttachmentsAreDropped) {
    std::vector<types::Msg> msgs{
        user({transcript::text_block("text", "@[a.txt] and @[a.txt]")}),
        user({file_block("a.txt"), transcript::text_block("text", "@[a.txt] and @[a.txt]")})};
    process(msgs);
    EXPECT_EQ(describe(msgs[0]), (std::vector<std::string>{"B1 file a.txt", "B2 text and"}));
    EXPECT_EQ(describe(msgs[1]), (std::vector<std::string>{"B1 file a.txt", "B2 text and"}));
}

TEST(PostProcess, PastedClipboardPathBecomesANumberedImage) {
    std::vector<types::Msg> msgs{
        user({transcript::text_block("text", "/var/folders/T/clipboard-1.png")})};
    process(msgs);
    ASSERT_EQ(msgs[0].blocks.size(), 2u);
    EXPECT_EQ(msgs[0].blocks[0].image_unavailable, true);
    EXPECT_EQ(describe(msgs[0]),
              (std::vector<std::string>{"B1 image /var/folders/T/clipboard-1.png @[Image #1]",
                                        "B2 text [Image #1]"}));
}

// One path and one tag ask for two images, but there is only one. The path takes number 1; the tag
// is removed and the spaces on either side of it stay, hence the double space.
TEST(PostProcess, ExtraMarkersDisappear) {
    std::string tag(transcript::kClipboardImageTag);
    std::vector<types::Msg> msgs{
        user({transcript::text_block("text", "see /tmp/x/clipboard-2.png and " + tag + " there")})};
    process(msgs);
    EXPECT_EQ(describe(msgs[0]),
              (std::vector<std::string>{"B1 image /tmp/x/clipboard-2.png @[Image #1]",
                                        "B2 text see [Image #1] and  there"}));
}

// Numbers count files and images together in block order: notes.md is 1 and the picture 2. So
// [Image #2] binds to blocks[2], while a mention of 1 leaves the picture without a placeholder.
TEST(PostProcess, MentionsBindTheNthAttachment) {
    std::vector<types::Msg> msgs{
        user({transcript::text_block("text", "compare with [Image #2]"), file_block("notes.md"),
              image_block("https://x.dev/i.png")})};
    process(msgs);
    EXPECT_EQ(msgs[0].blocks[2].inline_placeholder, "[Image #2]");

    std::vector<types::Msg> first{
        user({transcript::text_block("text", "see [image #1]"), file_block("notes.md"),
              image_block("https://x.dev/i.png")})};
    process(first);
    EXPECT_FALSE(first[0].blocks[2].inline_placeholder);
}

// Many mentions beside many images bind in one pass each.
TEST(PostProcess, ManyMentionsBesideManyImages) {
    constexpr int kImages = 20'000;
    std::string text;
    // Mentions run from 20000 down to 1 while the images run upwards, so binding has to go by
    // number, not by order of appearance.
    for (int i = kImages; i >= 1; --i) text += "[Image #" + std::to_string(i) + "] ";
    // A second, lower-case mention of 1 must not replace the "[Image #1]" spelling on the first
    // image.
    text += "[image #1]";
    std::vector<types::Block> blocks{transcript::text_block("text", text)};
    for (int i = 0; i < kImages; ++i)
        blocks.push_back(image_block("https://x.dev/" + std::to_string(i) + ".png"));
    transcript::bind_inline_image_placeholders(blocks);
    // Block 0 is the text, so image i sits at index i. ASSERT_EQ stops at the first mismatch
    // instead of reporting thousands.
    for (int i = 1; i <= kImages; ++i)
        ASSERT_EQ(blocks[static_cast<std::size_t>(i)].inline_placeholder,
                  "[Image #" + std::to_string(i) + "]");
}

// Relative names in a message are looked up under its own working
// directory; a message without one keeps them as text.
TEST(PostProcess, EachMessageUsesItsOwnBaseDirectory) {
    const std::string base = test_paths::fixtures().string() + "/claude/home/projects";
    std::vector<types::Msg> msgs{user({transcript::text_block("text", "-srv-notes")}),
                                 user({transcript::text_block("text", "-srv-notes")})};
    // Entries pair with msgs by index: the first message resolves against the fixture folder, the
    // second has no base.
    const std::vector<std::optional<std::string>> bases{base, std::nullopt};
    transcript::post_process_session_msgs_inner(msgs, true, bases);
    EXPECT_EQ(describe(msgs[0]), (std::vector<std::string>{"B1 file -srv-notes"}));
    EXPECT_EQ(msgs[0].blocks[0].is_dir, true);
    EXPECT_EQ(describe(msgs[1]), (std::vector<std::string>{"B1 text -srv-notes"}));
}

TEST(PostProcess, AssistantTextIsOnlyRenumbered) {
    types::Msg a;
    a.role = "assistant";
    a.blocks = {transcript::text_block("text", "open /Users/me/a.ts"),
                transcript::text_block("thinking", "x")};
    // A preset id shows that existing ids are overwritten by the B1, B2 numbering.
    a.blocks[0].block_id = "old";
    std::vector<types::Msg> msgs{a};
    process(msgs);
    EXPECT_EQ(describe(msgs[0]),
              (std::vector<std::string>{"B1 text open /Users/me/a.ts", "B2 thinking x"}));
}

TEST(Subtitle, Cases) {
    struct Case {
        std::string prompt;
        std::string subtitle;
    };
    // A line holding just an image marker is joined to the next one; otherwise later lines are
    // dropped. At the limit, 120 letters pass unchanged and 121 become 117 plus an ellipsis, which
    // takes three bytes in UTF-8, so the result is 120 bytes again.
    const std::vector<Case> cases = {
        {"[Image #1]\nFix the login page", "[Image #1] Fix the login page"},
        {"Fix @src/main.rs please", "Fix please"},
        {"<command-name>/x</command-name>\nhello", "hello"},
        {"Caveat: the messages below\nreal prompt", "real prompt"},
        {"[Image: source: /tmp/a.png] the chart\nmore", "the chart"},
        {"first line\nsecond line", "first line"},
        {"  lots   of\tspace  ", "lots of space"},
        {" \n\t ", ""},
        {"look /var/folders/T/clipboard-9.png now", "look [Image #1] now"},
        {"see ![shot](x.png) here", "see ! here"},  // the link is lifted first
        {"see ![shot] here", "see here"},
        {std::string(120, 'a'), std::string(120, 'a')},
        {std::string(121, 'a'), std::string(117, 'a') + "\u2026"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transcript::truncate_subtitle(c.prompt), c.subtitle) << c.prompt;
}

}  // namespace
