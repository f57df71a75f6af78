/*
 * Checks how request paths become served assets, and the helpers around that: content types, the
 * security policy, path decoding and document rebasing. The lookup tests build small tables from
 * strings compressed on the spot, so that each expected body is known, and pass them to resolve,
 * which hands back the matching path with its decompressed body. One test instead calls resolve
 * without a table and so exercises the assets embedded in the program. The tests share no state
 * and can run in any order.
 */
#include "host/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    std::size_t size = out.size();
    // The size goes in as the buffer's capacity and comes back as the compressed length. An ASSERT
    // macro needs a void function, so a failure here is recorded and the helper still returns.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

TEST(Assets, ResolvesPathThenHtmlThenIndex) {
    const std::string index = compress("<title>index</title>");
    const std::string about = compress("about page");
    const std::string script = compress("console.log(1)");
    // The third value is the length before compression: "about page" is 10 bytes, the script 14,
    // the index 20.
    const std::vector<host::assets::EmbeddedAsset> table = {
        {"/about.html", about, 10}, {"/assets/app.js", script, 14}, {"/index.html", index, 20}};

    auto js = host::assets::resolve("/assets/app.js", table);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(js);
    EXPECT_EQ(js->body, "console.log(1)");
    EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");

    auto page = host::assets::resolve("/about", table);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->path, "/about.html");

    // None of these has an entry, with or without ".html", so each gets the index, even a missing
    // script.
    for (const char* path : {"/", "/sessions/claude/x", "/assets/missing.js"}) {
        auto fallback = host::assets::resolve(path, table);
        ASSERT_TRUE(fallback) << path;
        EXPECT_EQ(fallback->path, "/index.html");
        EXPECT_EQ(fallback->body, "<title>index</title>");
    }
}

TEST(Assets, DamagedStreamsAndMissingIndexServeNothing) {
    const std::string good = compress("abc");
    // The declared size is right here, so only the cut stream can make the lookup fail.
    const std::vector<host::assets::EmbeddedAsset> damaged = {
        {"/index.html", std::string_view(good).substr(0, 2), 3}};
    EXPECT_FALSE(host::assets::resolve("/index.html", damaged));
    // The stream is whole but yields 3 bytes where the table promises 4.
    const std::vector<host::assets::EmbeddedAsset> wrong_size = {{"/index.html", good, 4}};
    EXPECT_FALSE(host::assets::resolve("/index.html", wrong_size));
    // The empty span is passed explicitly because leaving it out would select the embedded table.
    EXPECT_FALSE(host::assets::resolve("/x", std::span<const host::assets::EmbeddedAsset>{}));
}

TEST(Assets, EmbeddedTableHoldsThePage) {
    auto page = host::assets::resolve("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->path, "/index.html");
    EXPECT_NE(page->body.find("<title>Fennelwick</title>"), std::string::npos);
    EXPECT_NE(page->body.find("/assets/"), std::string::npos);
    for (const auto& a : host::assets::embedded_assets()) {
        auto served = host::assets::resolve(a.path);
        ASSERT_TRUE(served) << a.path;
        // Comparing paths matters: a lookup that fell back to the index would also return a
        // result.
        EXPECT_EQ(served->path, a.path);
        EXPECT_EQ(served->body.size(), a.size);
    }
}

TEST(Assets, ContentSecurityPolicyAndTypes) {
    EXPECT_EQ(host::assets::content_security_policy("fennelwick-ipc://localhost"),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "connect-src fennelwick-ipc://localhost; img-src 'self' data: blob:; font-src 'self' "
              "data:; "
              "media-src 'self' data: blob:; object-src 'none'; base-uri 'none'");
    EXPECT_EQ(host::assets::content_type("/a/b.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(host::assets::content_type("/fonts/x.woff2"), "font/woff2");
    EXPECT_EQ(host::assets::content_type("/app-icon.png"), "image/png");
    // The only dot belongs to the directory, so the file has no extension and gets the generic
    // type.
    EXPECT_EQ(host::assets::content_type("/dir.v2/file"), "application/octet-stream");
}

TEST(Assets, DecodePath) {
    // Escapes decode byte by byte: E6 95 B0 together form one UTF-8 character.
    EXPECT_EQ(host::assets::decode_path("/a%20b/%E6%95%B0.js"), "/a b/数.js");
    EXPECT_FALSE(host::assets::decode_path("/a%2"));
    EXPECT_FALSE(host::assets::decode_path("/a%zz"));
    // A well-formed escape is still refused when it decodes to a zero byte.
    EXPECT_FALSE(host::assets::decode_path("/a%00b"));
}

// Only what the document names from the origin's root moves under the root; other hosts,
// relative names and text that merely looks alike stay.
TEST(Assets, RebaseDocument) {
    const struct {
        std::string_view document;
        std::string_view rebased;
    } cases[] = {
        {R"(<script src="/assets/a.js"></script><link rel="icon" href="/i.png" />)",
         R"(<script src="/r/assets/a.js"></script><link rel="icon" href="/r/i.png" />)"},
        {R"(<a href="//other.example/x"><img src="rel.png"><p>src="/not-an-attribute"</p>)",
         R"(<a href="//other.example/x"><img src="rel.png"><p>src="/not-an-attribute"</p>)"},
        {R"(<link href="/">)", R"(<link href="/r/">)"},
        {"", ""},
    };
    // The root is given without a trailing slash, since the path brings its own: "/" becomes
    // "/r/".
    for (const auto& c : cases)
        EXPECT_EQ(host::assets::rebase_document(c.document, "/r"), c.rebased) << c.document;
}

}  // namespace
