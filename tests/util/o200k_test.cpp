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

// What the npm encoder the vocabulary comes from makes of each text: its
// pre-tokens (their UTF-8 lengths, as its published pattern cuts the text) and
// its token ids.
struct Reference {
    std::vector<std::vector<std::size_t>> pieces;
    std::vector<std::vector<std::uint32_t>> ids;
};

Reference reference(const std::vector<std::string>& texts, bool with_ids) {
    test_support::TempDir tmp;
    const auto in = tmp.path() / "in.json";
    const auto out = tmp.path() / "out.json";
    std::ofstream(in) << nlohmann::json(texts).dump();
    const std::string web = test_paths::fixtures().string() + "/../../web";
    const std::string script =
        "import { encode } from 'gpt-tokenizer/encoding/o200k_base';"
        "import { O200K_TOKEN_SPLIT_REGEX } from 'gpt-tokenizer/encodingParams/constants';"
        "import fs from 'node:fs';"
        "const texts = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'));"
        "const pieces = texts.map((t) => Array.from(t.matchAll(O200K_TOKEN_SPLIT_REGEX),"
        " (m) => Buffer.byteLength(m[0])));"
        "const ids = process.argv[3] === 'ids' ?"
        " texts.map((t) => encode(t, { disallowedSpecial: new Set() })) : [];"
        "fs.writeFileSync(process.argv[2], JSON.stringify({ pieces, ids }));";
    const std::string command = "cd '" + web + "' && node --input-type=module -e \"" + script +
                                "\" '" + in.string() + "' '" + out.string() + "' " +
                                (with_ids ? "ids" : "pieces");
    Reference r;
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << command;
        return r;
    }
    std::stringstream body;
    body << std::ifstream(out).rdbuf();
    const auto answer = nlohmann::json::parse(body.str());
    r.pieces = answer.at("pieces").get<std::vector<std::vector<std::size_t>>>();
    r.ids = answer.at("ids").get<std::vector<std::vector<std::uint32_t>>>();
    return r;
}

std::vector<std::size_t> piece_lengths(std::string_view text) {
    std::vector<std::size_t> out;
    for (auto piece : util::o200k::split(text)) out.push_back(piece.size());
    return out;
}

// Pre-tokens, and unless only they are asked for the token ids, of every text
// equal the reference's. (The npm encoder takes seconds to merge one run of
// megabytes; its pre-tokens come at once.)
void expect_reference(const std::vector<std::string>& texts, bool with_ids = true) {
    const Reference r = reference(texts, with_ids);
    ASSERT_EQ(r.pieces.size(), texts.size());
    ASSERT_EQ(r.ids.size(), with_ids ? texts.size() : 0u);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto ours = piece_lengths(texts[i]);
        EXPECT_EQ(ours == r.pieces[i], true)
            << "text " << i << " (" << texts[i].substr(0, 40) << "..., " << texts[i].size()
            << " bytes): " << ours.size() << " vs " << r.pieces[i].size() << " pre-tokens";
        if (!with_ids) continue;
        EXPECT_EQ(util::o200k::encode(texts[i]) == r.ids[i], true)
            << "text " << i << " (" << texts[i].substr(0, 40) << "...): token ids differ";
    }
}

TEST(O200k, SameTokensAsTheReferenceEncoder) {
    expect_reference(corpus());
}

// One character of every class the pattern tells apart.
const std::vector<char32_t>& class_samples() {
    static const std::vector<char32_t> samples = {
        'A',     'a',    0x01C5, 0x02B0, 0x4E2D,  0x00AA, 0x0300, 0x0903, 0x20DD,  '7',
        0x0660,  0x00B2, 0x2160, ' ',    '\t',    '\n',   '\r',   0x000B, 0x00A0,  0x0085,
        0x2003,  0x3000, 0x2028, 0xFEFF, 0x200B,  '!',    '/',    '\'',   '.',     's',
        'S',     0x017F, 'l',    'e',    0x00E9,  0x00C9, 0x0391, 0x03B1, 0x1F600, 0x10400,
        0x10428, 0x1C89, 0x1C8A, 0x0897, 0x16EA0, 0x0001, 0xE000, 0x1F3FD};
    return samples;
}

// Long runs of one character of every class, alone and between neighbours of
// every kind: the runs where a backtracking engine spends the run's length on
// every failed attempt.
TEST(O200k, LongRunsOfEveryClassCutAsTheReferenceCutsThem) {
    const std::vector<std::string> neighbours = {"", "x", "X", " ", "\n", "7", "!", "'s", "\u0301"};
    std::vector<std::string> texts;
    for (char32_t c : class_samples()) {
        std::string unit;
        put(unit, c);
        std::string run;
        for (int i = 0; i < 4'000; ++i) run += unit;
        for (std::size_t b = 0; b < neighbours.size(); ++b)
            texts.push_back(neighbours[b] + run + neighbours[(b * 5 + 3) % neighbours.size()]);
    }
    expect_reference(texts);
    // The lengths that hung the planner: 2.5 M capital letters, 2.5 M spaces,
    // and spaces before a letter and before a line break.
    const std::vector<std::string> huge = {
        std::string(2'500'000, 'A'),
        std::string(2'500'000, 'A') + "bc's",
        std::string(2'500'000, ' ') + "x",
        "word" + std::string(2'500'000, ' ') + "\n" + std::string(1000, ' '),
    };
    expect_reference(huge, false);
    // Their tokens: the run's tokens repeat (eight letters, 128 spaces), as the
    // reference merges them.
    const auto letters = util::o200k::encode(huge[0]);
    ASSERT_EQ(letters.size(), 2'500'000u / 8);
    for (auto id : letters) ASSERT_EQ(util::o200k::token_bytes(id), std::string(8, 'A'));
}

// Random texts of runs drawn from the class samples, of random lengths: every
// meeting of two classes, and of a class with itself, many times over.
TEST(O200k, RandomRunsOfEveryClassCutAsTheReferenceCutsThem) {
    std::mt19937 rng(2026);
    const auto& samples = class_samples();
    const std::size_t lengths[] = {1, 1, 1, 2, 3, 4, 7, 40};
    std::vector<std::string> texts;
    for (int t = 0; t < 400; ++t) {
        std::string text;
        const int runs = 1 + static_cast<int>(rng() % 60);
        for (int r = 0; r < runs; ++r) {
            const char32_t c = samples[rng() % samples.size()];
            const std::size_t n = lengths[rng() % std::size(lengths)];
            for (std::size_t i = 0; i < n; ++i) put(text, c);
        }
        texts.push_back(std::move(text));
    }
    expect_reference(texts);
}

}  // namespace
