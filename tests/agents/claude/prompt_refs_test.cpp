/*
 * Checks how a user's prompt is taken apart: at-quote file references are lifted into file blocks,
 * "[Image #n]" markers are tied to image blocks, and a message is judged to be a prompt the user
 * typed or not. The marker and prompt tests work on values built in memory by the helpers
 * content_of, images and user_msg. The reference tests also touch the disk, since whether a
 * reference is a directory is looked up there. Content parts and image blocks are built apart, so
 * a marker test must pass as many blocks as it has image parts.
 */
#include "agents/claude/prompt_refs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "support/test_paths.hpp"
#include "transcript/msg_builders.hpp"
#include "transcript/path_refs.hpp"

namespace {

using agents::claude::ContentKind;
using agents::claude::ContentPart;
using agents::claude::MessageInfo;

TEST(FileRefs, EdgeReferenceLeavesNothing) {
    // The reference is the whole text, so it stands at the edge and is cut out, at-sign and quotes
    // included. The block keeps the path alone.
    auto r = agents::claude::extract_file_refs("@\"src/main.c\"", std::nullopt);
    ASSERT_EQ(r.blocks.size(), 1u);
    EXPECT_EQ(r.blocks[0].kind, "file");
    EXPECT_EQ(r.blocks[0].file_path, "src/main.c");
    EXPECT_EQ(r.text, "");
}

TEST(FileRefs, InnerReferenceStaysAndTextIsTidied) {
    // Words stand on both sides, so the reference gives a block and is still left in the sentence.
    // The tidying drops blanks at line ends and at the end of the text, and cuts four newlines to
    // two, which leaves one blank line.
    auto r = agents::claude::extract_file_refs("look at @\"a.txt\" now  \n\n\n\nnext para\t",
                                               std::nullopt);
    ASSERT_EQ(r.blocks.size(), 1u);
    EXPECT_EQ(r.text, "look at @\"a.txt\" now\n\nnext para");
}

TEST(FileRefs, DirectoriesResolveAgainstTheBase) {
    // A random suffix gives each run its own directory, so that runs at the same time do not
    // remove each other's.
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path() / ("fwk-base-" + std::to_string(rd()));
    // Only "docs" is made. "README" names nothing under the base and must still give a block, just
    // not one marked as a directory.
    std::filesystem::create_directories(base / "docs");
    auto r = agents::claude::extract_file_refs("@\"docs\" @\"README\"", base.string());
    // The lookup is over once the call returns, so the directory can go before the checks. A
    // failing ASSERT leaves the test at once and would skip a removal placed after it.
    std::filesystem::remove_all(base);
    ASSERT_EQ(r.blocks.size(), 2u);
    EXPECT_EQ(r.blocks[0].file_path, "docs");
    EXPECT_EQ(r.blocks[0].is_dir, true);
    EXPECT_FALSE(r.blocks[1].is_dir);
}

// Without an absolute base directory a relative reference is not looked up
// (the result would depend on where this program was started).
TEST(FileRefs, RelativeReferencesNeedAnAbsoluteBase) {
    // "home" is a directory under the Claude fixtures. The text names it relatively and then names
    // the fixtures directory by its full path, so one call shows both kinds side by side.
    const std::string fixtures = test_paths::fixtures().string() + "/claude";
    const std::string text = "@\"home\" @\"" + fixtures + "\"";
    // No base and a relative base must act alike: the first reference is not looked up, while the
    // second needs no base and is found in both rounds.
    for (std::optional<std::string_view> base :
         {std::optional<std::string_view>(), std::optional<std::string_view>("tests")}) {
        auto r = agents::claude::extract_file_refs(text, base);
        ASSERT_EQ(r.blocks.size(), 2u);
        EXPECT_FALSE(r.blocks[0].is_dir);
        EXPECT_EQ(r.blocks[1].is_dir, true);
    }
    // The same text with a full path as its base: now "home" is looked up there and found to be a
    // directory.
    EXPECT_EQ(agents::claude::extract_file_refs(text, fixtures).blocks[0].is_dir, true);
}

// 300,000 at-quotes used to give 150,000 blocks (a 23 MB answer); the
// references past the share of one text stay in it.
TEST(FileRefs, ReferencesPerTextAreBounded) {
    std::string text;
    // The quotes pair up across neighbours: the quote of one at-quote opens a reference and the
    // quote of the next closes it, so two turns of the loop make one reference whose path is a
    // lone at-sign.
    for (int i = 0; i < 300'000; ++i) text += "@\"";
    auto r = agents::claude::extract_file_refs(text, "/");
    EXPECT_EQ(r.blocks.size(), transcript::PathProbe::kMaxReferences);
    // One such reference is four characters long. Those lifted follow each other from the start of
    // the text and are cut out, so the text shrinks by four for each block and the rest stays as
    // it was.
    EXPECT_EQ(r.text.size(), text.size() - 4 * transcript::PathProbe::kMaxReferences);
}

// Content parts: "t" a text part (with its text), "i" an image part with a
// source, "x" anything else. Parts only view their texts: pass literals.
MessageInfo content_of(std::vector<std::pair<char, std::string_view>> parts) {
    MessageInfo m;
    m.present = true;
    m.content_kind = ContentKind::array;
    for (auto& [kind, text] : parts) {
        ContentPart p;
        if (kind == 't') {
            p.type = "text";
            p.text = text;
        } else if (kind == 'i') {
            p.type = "image";
            p.source =
                agents::claude::ImageSource{"url", "https://x/i.png", std::nullopt, std::nullopt};
        }
        m.parts.push_back(std::move(p));
    }
    return m;
}

// Gives n image blocks with sources img0, img1 and so on, which tell them apart when a check
// fails. Their placeholders are left for the binder to fill.
std::vector<types::Block> images(std::size_t n) {
    std::vector<types::Block> out;
    for (std::size_t i = 0; i < n; ++i) {
        types::Block b;
        b.kind = "image";
        b.image_src = "img" + std::to_string(i);
        out.push_back(b);
    }
    return out;
}

TEST(InlinePlaceholders, MarkersPreferTheImageBefore) {
    // The first marker takes the image before the text. That one is then used up, so the second
    // marker falls back to the image after it.
    auto content = content_of({{'i', ""}, {'t', "[Image #1] and [Image #2]"}, {'i', ""}});
    auto blocks = images(2);
    agents::claude::bind_claude_inline_placeholders(content, blocks);
    EXPECT_EQ(blocks[0].inline_placeholder, "[Image #1]");
    EXPECT_EQ(blocks[1].inline_placeholder, "[Image #2]");
}

TEST(InlinePlaceholders, SecondMarkerWithoutAFreeImageIsDropped) {
    // The first marker takes the only image. The second finds none free and must not overwrite the
    // placeholder already given.
    auto content = content_of({{'i', ""}, {'t', "[Image #1]"}, {'t', "[Image #2]"}});
    auto blocks = images(1);
    agents::claude::bind_claude_inline_placeholders(content, blocks);
    EXPECT_EQ(blocks[0].inline_placeholder, "[Image #1]");
}

TEST(InlinePlaceholders, ExistingPlaceholderIsKeptAndConsumesTheMarker) {
    // Markers take the nearest image before them: #5 comes to the second image, which already has
    // #9, so the marker is spent and nothing changes. #6 then goes to the first image. The number
    // in a marker is therefore no index into the blocks.
    auto content = content_of({{'i', ""}, {'i', ""}, {'t', "[Image #5] [Image #6]"}});
    auto blocks = images(2);
    blocks[1].inline_placeholder = "[Image #9]";
    agents::claude::bind_claude_inline_placeholders(content, blocks);
    EXPECT_EQ(blocks[1].inline_placeholder, "[Image #9]");
    EXPECT_EQ(blocks[0].inline_placeholder, "[Image #6]");
}

// A plain user message with a uuid, so that a case differs from an accepted prompt only in the
// blocks or the flag it passes.
types::Msg user_msg(std::vector<types::Block> blocks, bool sidechain = false) {
    types::Msg m;
    m.role = "user";
    m.uuid = "u";
    m.sidechain = sidechain;
    m.blocks = std::move(blocks);
    return m;
}

TEST(TurnStart, Rules) {
    using agents::claude::is_editable_user_prompt;
    // Two images that differ only in their source: one carries its data in a data: URL, the other
    // points to a web address. The rules below treat them differently.
    types::Block data_image;
    data_image.kind = "image";
    data_image.image_src = "data:image/png;base64,AA";
    types::Block url_image = data_image;
    url_image.image_src = "https://x/i.png";

    EXPECT_TRUE(
        is_editable_user_prompt(user_msg({transcript::text_block("text", "hello")}), false));
    // The interruption note alone is no prompt, and spaces around it do not turn it into one.
    EXPECT_FALSE(is_editable_user_prompt(
        user_msg({transcript::text_block("text", " [Request interrupted by user] ")}), false));
    // The same note beside an image that carries its data does count: something more than the note
    // was sent.
    EXPECT_TRUE(is_editable_user_prompt(
        user_msg({transcript::text_block("text", "[Request interrupted by user]"), data_image}),
        false));
    // An image known only by its web address does not make a prompt by itself.
    EXPECT_FALSE(is_editable_user_prompt(user_msg({url_image}), false));
    // Each block is a caveat, one of them after a space, so nothing the user typed is left.
    EXPECT_FALSE(is_editable_user_prompt(
        user_msg(
            {transcript::text_block("text", "<local-command-caveat>a</local-command-caveat>"),
             transcript::text_block("text", " <local-command-caveat>b</local-command-caveat>")}),
        false));
    EXPECT_FALSE(is_editable_user_prompt(
        user_msg({transcript::text_block(
            "text", "<system-reminder>The user named this session x</system-reminder>")}),
        false));
    // The last argument decides about sidechain messages: the same message is refused with false
    // here and accepted with true below.
    EXPECT_FALSE(
        is_editable_user_prompt(user_msg({transcript::text_block("text", "hi")}, true), false));
    EXPECT_TRUE(
        is_editable_user_prompt(user_msg({transcript::text_block("text", "hi")}, true), true));
    // The text would pass by itself, as "hi" does above with true; a set meta_kind is enough to
    // refuse it.
    auto meta = user_msg({transcript::text_block("text", "hi")});
    meta.meta_kind = "meta";
    EXPECT_FALSE(is_editable_user_prompt(meta, false));
    // A file reference with no text beside it is still something the user sent.
    types::Block file;
    file.kind = "file";
    file.file_path = "a.md";
    EXPECT_TRUE(is_editable_user_prompt(user_msg({file}), false));
}

}  // namespace
