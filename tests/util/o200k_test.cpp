#include "util/o200k.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_env.hpp"
#include "support/test_paths.hpp"

namespace {

// UTF-8 of one code point.
void put(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::vector<std::string> corpus() {
    std::vector<std::string> texts = {
        "",
        "Hello, world! The quick brown fox jumps over the lazy dog.",
        "    indented code();\n\tif (x) { return y; }\n",
        "我们今天去公园散步，然后吃了晚饭。東京都は日本の首都です。한국어 문장입니다.",
        "👨‍👩‍👧‍👦 family, 👍🏽 thumbs, 🏳️‍🌈 flag and ❤️ heart",
        "e\u0301te\u0301 cafe\u0301 n\u0303 a\u0308\u0304 Z\u0351\u0364\u0301",
        "I'm you're they've we'll she'd it's DON'T WE'LL YOU'RE I'M It'S",
        "1234567890 12 345 6789012345678 3.14159 1,000,000",
        "line\r\nline\rline\n\n\r\n\r\r\nend  \n  \n",
        "before <|endoftext|> after <|fim_prefix|><|im_start|>",
        "trailing spaces     ",
        "\u00a0non-breaking\u2003em space\u3000ideographic",
        "path/to/file.cpp:42:7 -> https://example.com/a?b=c#d",
    };
    // A long base64 line: one pre-token of many kilobytes after another.
    std::mt19937 rng(12345);
    const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string blob;
    for (int i = 0; i < (1 << 20); ++i) blob += b64[rng() % 64];
    texts.push_back(blob);
    texts.push_back(std::string(200'000, 'a'));  // one letter run of 200 KB
    texts.push_back(std::string(100'000, ' ') + "x" + std::string(50'000, '\n'));
    // Random Unicode from several planes, no surrogates, no U+FEFF.
    for (int t = 0; t < 40; ++t) {
        std::string s;
        for (int i = 0; i < 300; ++i) {
            char32_t c;
            switch (rng() % 5) {
                case 0:
                    c = 0x20 + rng() % 0x5F;
                    break;
                case 1:
                    c = 0xA0 + rng() % 0x700;
                    break;
                case 2:
                    c = 0x3000 + rng() % 0x6000;
                    break;
                case 3:
                    c = 0x1F300 + rng() % 0x400;
                    break;
                default:
                    c = 0x1 + rng() % 0xD7FF;
                    break;
            }
            if (c == 0xFEFF) c = 'x';
            put(s, c);
        }
        texts.push_back(s);
    }
    return texts;
}

TEST(O200k, TokensCoverEveryByteExactly) {
    for (const std::string& text : corpus()) {
        std::string joined;
        for (auto t : util::o200k::encode(text)) joined += util::o200k::token_bytes(t);
        EXPECT_EQ(joined, text);
    }
    // Ill-formed UTF-8 and lone continuation bytes are counted, byte by byte
    // where nothing else fits.
    const std::string bad = "ok\xff\xfe\x80 caf\xc3";
    std::string joined;
    for (auto t : util::o200k::encode(bad)) joined += util::o200k::token_bytes(t);
    EXPECT_EQ(joined, bad);
    EXPECT_EQ(util::o200k::count(""), 0u);
    EXPECT_EQ(util::o200k::vocabulary_size(), 199998u);
    EXPECT_EQ(util::o200k::count("<|endoftext|>"), 7u);
}

// The npm encoder the vocabulary comes from is the reference: same ids for
// the whole corpus.
TEST(O200k, SameTokensAsTheReferenceEncoder) {
    test_support::TempDir tmp;
    const auto in = tmp.path() / "in.json";
    const auto out = tmp.path() / "out.json";
    const auto texts = corpus();
    std::ofstream(in) << nlohmann::json(texts).dump();
    const std::string web = test_paths::fixtures().string() + "/../../web";
    const std::string script =
        "import { encode } from 'gpt-tokenizer/encoding/o200k_base';"
        "import fs from 'node:fs';"
        "const texts = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'));"
        "const ids = texts.map((t) => encode(t, { disallowedSpecial: new Set() }));"
        "fs.writeFileSync(process.argv[2], JSON.stringify(ids));";
    const std::string command = "cd '" + web + "' && node --input-type=module -e \"" + script +
                                "\" '" + in.string() + "' '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::stringstream body;
    body << std::ifstream(out).rdbuf();
    const auto expected = nlohmann::json::parse(body.str());
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto ours = util::o200k::encode(texts[i]);
        const auto theirs = expected[i].get<std::vector<std::uint32_t>>();
        EXPECT_EQ(ours == theirs, true)
            << "text " << i << " (" << texts[i].substr(0, 60) << "): " << ours.size() << " vs "
            << theirs.size() << " tokens";
    }
}

}  // namespace
