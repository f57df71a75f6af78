/*
 * Checks how images and files that belong to a user's message are found, numbered and put in
 * order. Attachments come from a files block in the prompt text or from input_image entries in the
 * message content. Placeholders such as "[Image #1]" tie an image to a place in the text, and
 * their numbers then decide its slot among the other attachments. The last step swaps a file path
 * in the stored messages for the image data that arrives later.
 */
#include "agents/codex/attachments.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/codex_home.hpp"
#include "support/temp_env.hpp"
#include "transcript/msg_builders.hpp"

namespace agents::codex {
namespace {

namespace tc = test_support::codex;

// Leaves the other fields at their defaults, so an expected block states no more than its source
// and placeholder.
types::Block image(std::string src, std::optional<std::string> placeholder = std::nullopt) {
    types::Block b;
    b.kind = "image";
    b.image_src = std::move(src);
    b.inline_placeholder = std::move(placeholder);
    return b;
}

types::Block file(std::string path) {
    types::Block b;
    b.kind = "file";
    b.file_path = std::move(path);
    return b;
}

// Reduces blocks to one string each so that an order can be compared at a glance. A block without
// an image source needs a file path, because that is dereferenced unchecked.
std::vector<std::string> sources(const std::vector<types::Block>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(b.image_src ? *b.image_src : *b.file_path);
    return out;
}

TEST(CodexAttachments, FilesBlockKeepsExistingPaths) {
    test_support::TempDir dir;
    const auto png = (dir.path() / "a.png").string();
    const auto sub = (dir.path() / "sub").string();
    tc::write_file(png, "x");
    std::filesystem::create_directories(sub);
    const auto prompt = [](std::string entries, std::string request) {
        return "# Files mentioned by the user:\n" + entries + "## My request for Codex:" + request;
    };
    // When none of the listed paths exists, the whole prompt comes back as it was, with its
    // headings and with the spaces around "go".
    const std::string missing_only = prompt("## m: /no/such/file.txt\n", " go ");
    auto [blocks, request] = extract_codex_files(missing_only);
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(request, missing_only);

    // Trailing spaces and the carriage return are not part of the path. The PNG becomes an image
    // although it holds just "x", a directory counts as a file, and the entry with no path is
    // dropped. Once something is found, the request is trimmed as well.
    std::tie(blocks, request) = extract_codex_files(
        prompt("## pic: " + png + "  \r\n## dir: " + sub + "\n## : \n", "\n go \n"));
    EXPECT_EQ(blocks, (std::vector<types::Block>{image(png), file(sub)}));
    EXPECT_EQ(request, "go");

    // The files heading has to come before the request heading; the other way round the text is
    // returned unchanged, even though the PNG exists.
    const std::string reversed =
        "## My request for Codex: x\n# Files mentioned by the user:\n## a: " + png;
    std::tie(blocks, request) = extract_codex_files(reversed);
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(request, reversed);
}

// Two spellings are accepted, "[Image #n]" and "[#image n]", with letter case as shown. A plus
// sign and leading zeros are allowed, zero is not. The largest number is 18446744073709551615, or
// 2^64 - 1; one more gives no number instead of wrapping round.
TEST(CodexAttachments, ImageTokenNumbers) {
    struct Case {
        std::string token;
        std::optional<std::uint64_t> n;
    } cases[] = {
        {"[Image #3]", 3},
        {"[#image 12]", 12},
        {"[Image #+4]", 4},
        {"[Image #007]", 7},
        {"[Image #18446744073709551615]", 18446744073709551615ull},
        {"[Image #0]", std::nullopt},
        {"[Image #]", std::nullopt},
        {"[image #3]", std::nullopt},
        {"[Image #3 ]", std::nullopt},
        {"[Image #18446744073709551616]", std::nullopt},
        {"[Image #+]", std::nullopt},
        {"[Image #-1]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(image_token_number(c.token), c.n) << c.token;
}

// An opening tag applies to the image after it, and the closing tag ends its effect, so B gets no
// placeholder. The number is written out afresh, turning #02 into #2, but the spelling of the
// token is kept. A tag that opens and closes within one text marks nothing, and a blank or
// non-string URL gives no image.
TEST(CodexAttachments, InputImagesTakeTheirTagsPlaceholder) {
    const Json content = *parse_json_lossy(R"([
        {"type":"input_text","text":"<image name=[Image #02]>"},
        {"type":"input_image","image_url":"A"},
        {"type":"input_text","text":"</image>"},
        {"type":"input_image","image_url":{"url":"B"}},
        {"type":"input_text","text":"<image name=[#image 5]>"},
        {"type":"input_image","image_url":"C"},
        {"type":"input_image","image_url":"  "},
        {"type":"input_image","image_url":{"url":7}},
        {"type":"input_text","text":"<image name=[#image 6]></image>"},
        {"type":"input_image","image_url":"D"},
        {"type":"input_text","text":"<image nothing>"},
        {"type":"input_image","image_url":"E"}])");
    EXPECT_EQ(codex_input_images(&content),
              (std::vector<types::Block>{image("A", "[Image #2]"), image("B"),
                                         image("C", "[#image 5]"), image("D"), image("E")}));
    EXPECT_TRUE(codex_input_images(nullptr).empty());
    // The URL is returned with its spaces, and only entries of type input_image have one.
    EXPECT_EQ(image_src(*parse_json_lossy(R"({"type":"input_image","image_url":" u "})")), " u ");
    EXPECT_EQ(image_src(*parse_json_lossy(R"({"type":"image","image_url":"u"})")), std::nullopt);
}

TEST(CodexAttachments, PastedImagesTakeTheRequestsTokensInOrder) {
    // Only images directly in a directory named exactly tolbrack-images take a token. The file,
    // the screenshot and the look-alike directory are there to be passed over without using one
    // up.
    std::vector<types::Block> blocks = {image("/t/tolbrack-images/p1.png"),
                                        file("/t/f.txt"),
                                        image("/home/shot.png"),
                                        image("/t/tolbrack-images/p2.png"),
                                        image("/t/tolbrack-images/p3.png"),
                                        image("/x/tolbrack-images-not/p.png")};
    // The "[#image 9]" spelling is not handed out, which leaves two tokens for three pasted
    // images: p1 and p2 get them and p3 goes without.
    bind_codex_pasted_file_placeholders("compare [Image #1] with [#image 9] and [Image #2]",
                                        blocks);
    EXPECT_EQ(blocks[0].inline_placeholder, "[Image #1]");
    EXPECT_FALSE(blocks[2].inline_placeholder);
    EXPECT_EQ(blocks[3].inline_placeholder, "[Image #2]");
    EXPECT_FALSE(blocks[4].inline_placeholder);
    EXPECT_FALSE(blocks[5].inline_placeholder);
}

// A numbered image aims for the slot of its number, counted from 1, and the others fill the gaps,
// files before unnumbered images. With A at 5, the files F and G take 1 and 2, B takes 3, slot 4
// stays empty and A comes last. Two images with the same number keep their given order. If no
// image has a number, images come before files.
TEST(CodexAttachments, OrderBySlots) {
    struct Case {
        std::vector<types::Block> images, files;
        std::vector<std::string> order;
    } cases[] = {
        {{image("A", "[Image #2]"), image("B")}, {file("F")}, {"F", "A", "B"}},
        {{image("A", "[Image #1]"), image("B", "[Image #1]")}, {}, {"A", "B"}},
        {{image("A"), image("B")}, {file("F")}, {"A", "B", "F"}},
        {{}, {file("F"), file("G")}, {"F", "G"}},
        {{image("A", "[Image #5]"), image("B", "[x]")},
         {file("F"), file("G")},
         {"F", "G", "B", "A"}},
        {{image("A", "[Image #3]"), image("B", "[Image #1]")}, {file("F")}, {"B", "F", "A"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sources(order_codex_attachments(c.images, c.files)), c.order);
}

// A typed placeholder of the largest number costs nothing in proportion to it.
TEST(CodexAttachments, HugePlaceholderNumbersCostNothing) {
    // Walking the slots one by one up to 2^64 - 1 would never finish, so the time limit shows that
    // empty slots are skipped.
    const auto start = std::chrono::steady_clock::now();
    const auto order = order_codex_attachments(
        {image("A", "[Image #18446744073709551615]"), image("B", "[Image #2]")}, {file("F")});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(sources(order), (std::vector<std::string>{"F", "B", "A"}));
}

TEST(CodexAttachments, HydrationReplacesTheLatestAttachment) {
    // The text is block 0, so the attachments start at index 1 in the checks below.
    auto message = [](std::string text, std::vector<types::Block> attachments) {
        types::Msg m =
            transcript::simple_msg("user", std::nullopt, transcript::text_block("text", text));
        for (auto& b : attachments) m.blocks.push_back(std::move(b));
        return m;
    };
    std::vector<types::Msg> messages = {
        message("see [Image #1]", {file("/p/a.png")}),
        message("now [Image #1] and [#image 2]", {file("/p/b.txt"), file("/p/a.png")}),
        message("nothing", {image("/p/c.png", "[Image #9]")}),
    };
    // The path occurs in two messages, and only the later one changes. There it is the second
    // attachment, and the new image carries the token numbered 2.
    hydrate_codex_image_attachment(messages, "/p/a.png", "data:image/png;base64,AA");
    EXPECT_EQ(messages[0].blocks[1], file("/p/a.png"));
    EXPECT_EQ(messages[1].blocks[2], image("data:image/png;base64,AA", "[#image 2]"));
    // An image that already has a placeholder keeps it, although the message text contains no such
    // token.
    hydrate_codex_image_attachment(messages, "/p/c.png", "seen");
    EXPECT_EQ(messages[2].blocks[1], image("seen", "[Image #9]"));
    // A path that no block mentions has to leave the messages exactly as they were, hence the copy
    // to compare with.
    const auto before = messages;
    hydrate_codex_image_attachment(messages, "/p/none", "x");
    EXPECT_EQ(messages, before);
}

}  // namespace
}  // namespace agents::codex
