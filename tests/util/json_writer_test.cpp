/*
 * Checks the JSON writer and the SHA-256 code by comparing what they produce with fixed texts,
 * with a slow reference escaper, and with each other. Small cases go through a helper that runs a
 * callback on a Writer over a string and returns the text. Larger ones send the same calls to a
 * string and to a Sink and expect the same bytes. Code that reads a sink, or a string whose Writer
 * is still alive, calls flush first, because bytes may be held back until then. Random inputs come
 * from fixed seeds, so each run sees the same data.
 */
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace util::json {
namespace {

template <class F>
std::string written(F&& f) {
    // The inner block ends the Writer's life before the string is returned. No flush is called
    // here, so the text is only relied on once the Writer is gone.
    std::string out;
    {
        Writer w(out);
        f(w);
    }
    return out;
}

std::string string_json(std::string_view s) {
    return written([&](Writer& w) { w.string(s); });
}

// The escape rules spelled out byte by byte, to compare the fast path with.
std::string reference_escape(std::string_view s) {
    std::string out = "\"";
    // The bytes are read as unsigned: where plain char is signed, a UTF-8 byte such as 0xc3 would
    // be negative, pass the test below 0x20 and be escaped by mistake.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

TEST(JsonWriter, IndentedModeLaysOutOneMemberPerLine) {
    // Starting from a non-empty string shows that the writer appends and that the text already
    // there changes neither the indentation nor the first separator.
    std::string out = "x";
    {
        Writer w(out, Writer::Indent::two_spaces);
        w.begin_object();
        w.key("a");
        w.begin_array();
        w.integer(1);
        w.string("t\n");
        // Empty containers must close on the same line, as {} and [], although they stand in an
        // indented array.
        w.begin_object();
        w.end_object();
        w.begin_array();
        w.end_array();
        w.end_array();
        w.key_text("k\"");
        // A raw value gets its separator and its place after the key, but its own bytes are copied
        // unchanged: the nested array is not laid out over several lines.
        w.raw_value(R"({"raw":[1]})");
        w.key("n");
        w.null();
        w.end_object();
    }
    EXPECT_EQ(out,
              "x{\n  \"a\": [\n    1,\n    \"t\\n\",\n    {},\n    []\n  ],\n"
              "  \"k\\\"\": {\"raw\":[1]},\n  \"n\": null\n}");
    // A lone value and the compact form are unchanged by the mode.
    std::string scalar;
    {
        Writer w(scalar, Writer::Indent::two_spaces);
        w.floating(1.5);
    }
    EXPECT_EQ(scalar, "1.5");
    EXPECT_EQ(written([](Writer& w) {
                  w.begin_object();
                  w.key("a");
                  w.begin_array();
                  w.integer(1);
                  w.raw_value("true");
                  w.end_array();
                  w.end_object();
              }),
              R"({"a":[1,true]})");
}

TEST(JsonWriter, EscapesExactlyQuoteBackslashAndControlCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The zero byte needs the constructor with a length, since a plain literal would end at it and
    // give an empty string. In the last case the accented character stands in an ordinary literal,
    // because a raw one would keep \xc3 as four characters.
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a/b</script>", R"("a/b</script>")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01\x0b\x0e\x1f", R"("\u0001\u000b\u000e\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\""},
        {"tab\there\nline \x01 \"q\" \xc3\xa9", R"("tab\there\nline \u0001 \"q\" )"
                                                "\xc3\xa9\""},
    };
    for (const Case& c : cases) EXPECT_EQ(string_json(c.in), c.out) << c.out;
    for (int b = 0; b < 0x20; ++b) {
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(string_json(one), reference_escape(one)) << b;
    }
}

TEST(JsonWriter, LongTextsMatchTheByteByByteRules) {
    // Escapes at every offset around the 16- and 32-byte blocks of the fast
    // path, dense and sparse, in a buffer and through a sink whose staging
    // buffer fills up in the middle of a text.
    std::mt19937 rng(7);
    // The last two bytes form one UTF-8 character but are drawn separately, so texts may hold half
    // a character. The writer must copy such bytes as they are, like the reference does.
    const std::string alphabet = std::string("abcdefgh\"\\\n\t\x01\x1f\x7f/ ") + "\xc3\xa9";
    struct Collect final : Sink {
        std::string bytes;
        std::expected<void, std::string> consume(std::string_view b) override {
            bytes += b;
            return {};
        }
    };
    // One byte in 4 or in 40 is replaced on average, but only 6 of the 19 bytes in the alphabet
    // need an escape. That leaves about one escape in 13 bytes for the dense texts and one in 127
    // for the sparse ones.
    for (unsigned density : {4u, 40u}) {
        for (int len : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 100, 1000, 70000}) {
            for (int round = 0; round < 20; ++round) {
                std::string s(static_cast<std::size_t>(len), 'x');
                for (char& c : s) {
                    if (rng() % density == 0) c = alphabet[rng() % alphabet.size()];
                }
                const std::string expected = reference_escape(s);
                ASSERT_EQ(string_json(s), expected) << len;
                Collect sink;
                {
                    Writer w(sink);
                    // The filler ends 5 to 24 bytes before 65536, depending on the round, so the
                    // border moves through the start of the text, escapes included. Raw bytes at
                    // the top level bring no comma, so the string follows directly.
                    w.raw(std::string(65536 - 5 - static_cast<std::size_t>(round), 'y'));
                    w.string(s);
                    ASSERT_TRUE(w.flush().has_value());
                }
                ASSERT_EQ(sink.bytes.substr(65536 - 5 - static_cast<std::size_t>(round)), expected)
                    << len;
            }
        }
    }
}

TEST(JsonWriter, ShortTextsMatchTheByteByByteRulesAtEveryOffset) {
    // The last bytes of a text (1 to 15 of them, after the 16- and 32-byte
    // blocks) are checked apart from the blocks: one byte to escape, or two
    // side by side, at every offset of every short length.
    for (const char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
        // Lengths up to 40 leave different remainders after the blocks: 31 is a 16-byte block and
        // 15 bytes more, 33 is a 32-byte block and a single byte.
        for (std::size_t len = 1; len <= 40; ++len) {
            for (std::size_t at = 0; at < len; ++at) {
                std::string s(len, 'x');
                s[at] = special;
                ASSERT_EQ(string_json(s), reference_escape(s)) << len << " " << at;
                // The neighbour is set only if it exists. For the last offset the text stays as it
                // was, and the check below just repeats the one above.
                if (at + 1 < len) s[at + 1] = '"';
                ASSERT_EQ(string_json(s), reference_escape(s)) << len << " " << at;
            }
        }
    }
}

TEST(JsonWriter, LongKeysAndRawValuesKeepTheirSeparators) {
    const std::string name(100, 'k');
    const std::string raw = "[" + std::string(100, '1') + "]";
    // The same calls run against a string and a sink, so both outputs can be held against one
    // expected text.
    const auto write = [&](Writer& w) {
        w.begin_object();
        w.key("a");
        w.null();
        w.key(name);
        w.raw_value(raw);
        w.key(name);
        w.begin_array();
        w.raw_value(raw);
        w.raw_value(raw);
        w.end_array();
        w.end_object();
    };
    const std::string expected =
        R"({"a":null,")" + name + "\":" + raw + ",\"" + name + "\":[" + raw + "," + raw + "]}";
    EXPECT_EQ(written(write), expected);
    struct Collect final : Sink {
        std::string bytes;
        std::expected<void, std::string> consume(std::string_view b) override {
            bytes += b;
            return {};
        }
    } sink;
    {
        // The stage fills up in the middle of the object.
        Writer w(sink);
        // The border falls 150 bytes into the object. The opening with its first member takes 10
        // bytes and the long key 103, so byte 150 lies inside the first raw value, which covers
        // bytes 113 to 214.
        w.raw(std::string(65536 - 150, 'y'));
        write(w);
        ASSERT_TRUE(w.flush().has_value());
    }
    EXPECT_EQ(sink.bytes.substr(65536 - 150), expected);
}

TEST(JsonWriter, IntegersArePlainDecimal) {
    EXPECT_EQ(written([](Writer& w) {
                  w.begin_array();
                  w.integer(0);
                  w.integer(-1);
                  // The smallest value has no positive counterpart in 64 signed bits, so a
                  // conversion that simply negates its input would overflow here.
                  w.integer(std::numeric_limits<std::int64_t>::min());
                  w.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
                  w.unsigned_integer(1000);
                  w.end_array();
              }),
              "[0,-1,-9223372036854775808,18446744073709551615,1000]");
}

TEST(JsonWriter, DoublesUseTheShortestRoundTripForm) {
    struct Case {
        double in;
        const char* out;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The table fixes where the notation changes: 1e15 is still written out and 1e16 has an
    // exponent, 1e-5 is written out and 1e-6 is not. Whole numbers written out keep a ".0",
    // exponents carry no plus sign or padding, negative zero keeps its sign, and values JSON
    // cannot express become null.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-3.0, "-3.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {12.34, "12.34"},
        {123456789.0, "123456789.0"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.7, "1234567890123456.8"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e21, "1e21"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {0.001234, "0.001234"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {1e-6, "1e-6"},
        {-2.5e-7, "-2.5e-7"},
        {5e-324, "5e-324"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(written([&](Writer& w) { w.floating(c.in); }), c.out) << c.out;
    }
}

TEST(JsonWriter, DoublesReadBackExactly) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) {
        double v;
        // Random bits, rather than random numbers from a range, reach very large, very small and
        // negative values alike. Infinities and NaNs also turn up and are skipped below, as they
        // are written as null and cannot be read back.
        const std::uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        const std::string text = written([&](Writer& w) { w.floating(v); });
        double back = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
        // from_chars stops at the first character it cannot use, so the end pointer is checked
        // too; otherwise trailing rubbish would go unnoticed.
        ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
        ASSERT_EQ(back, v) << text;
        std::string shortest(32, '\0');
        // Cuts the string to what to_chars wrote. The longest such form has 24 characters, so 32
        // are enough.
        shortest.resize(static_cast<std::size_t>(
            std::to_chars(shortest.data(), shortest.data() + 32, v, std::chars_format::scientific)
                .ptr -
            shortest.data()));
        // Same significant digits as the shortest scientific form.
        auto digits = [](std::string_view s) {
            std::string d;
            // Only the part before the exponent counts; without an 'e', find gives npos and substr
            // takes the whole text. Sign and point are dropped, then zeros at both ends, so
            // "0.001234" and "1.234e-03" both become "1234".
            for (char c : s.substr(0, s.find('e'))) {
                if (c >= '0' && c <= '9') d += c;
            }
            while (d.size() > 1 && d.back() == '0') d.pop_back();
            const auto nz = d.find_first_not_of('0');
            return nz == std::string::npos ? std::string("0") : d.substr(nz);
        };
        // Reading back exactly is not enough, since a form with needless extra digits would pass
        // that as well. This comparison rejects it.
        ASSERT_EQ(digits(text), digits(shortest)) << text << " vs " << shortest;
    }
}

TEST(JsonWriter, SeparatorsFollowTheNesting) {
    EXPECT_EQ(written([](Writer& w) {
                  w.begin_object();
                  w.key("a");
                  w.begin_array();
                  // Closing a container has to bring back the state of the one around it: the next
                  // key needs a comma even though the array just closed was empty.
                  w.end_array();
                  w.key("b");
                  w.begin_array();
                  w.begin_object();
                  w.end_object();
                  w.null();
                  w.boolean(true);
                  w.begin_array();
                  w.boolean(false);
                  w.end_array();
                  w.end_array();
                  w.key_text("c\"d");
                  w.string("e");
                  w.end_object();
              }),
              R"({"a":[],"b":[{},null,true,[false]],"c\"d":"e"})");
    // Values at the top level are not separated; raw bytes go in as given.
    EXPECT_EQ(written([](Writer& w) {
                  w.begin_object();
                  w.end_object();
                  w.raw("\n");
                  w.string("x");
                  w.raw("\n");
                  w.integer(1);
              }),
              "{}\n\"x\"\n1");
}

TEST(JsonWriter, AppendsAfterExistingText) {
    std::string out = "prefix:";
    {
        Writer w(out);
        w.string(std::string(5000, 'y'));
        ASSERT_TRUE(w.flush().has_value());
        // Seven bytes of prefix, 5000 of text and two quotes. After a flush the string has its
        // exact size although the Writer is still alive, and writing may go on.
        EXPECT_EQ(out.size(), 7u + 5002u);
        w.raw("!");
    }
    EXPECT_EQ(out, "prefix:\"" + std::string(5000, 'y') + "\"!");
}

// A buffer reserved for the whole text never moves while the text fits it:
// moving copies everything written so far into fresh memory.
TEST(JsonWriter, ReservedBufferDoesNotMoveWhileTheTextFits) {
    for (const std::size_t room : {std::size_t{3000}, std::size_t{700000}, std::size_t{5} << 20}) {
        std::string out;
        util::json::reserve_buffer(out, room);
        // Taken after the reservation and before the Writer exists, so any later change of address
        // means that the buffer moved.
        const char* block = out.data();
        int moves = 0;
        {
            Writer w(out);
            w.before_relocation([](void* n) { ++*static_cast<int*>(n); }, &moves);
            w.begin_array();
            // Each string costs 100 bytes: 97 characters, two quotes and a comma. The loop stops
            // while two pieces would still fit, which leaves room for the closing bracket; with
            // 3000 bytes of room the text ends at 2901.
            const std::string piece(97, 'q');
            while (w.offset() + 2 * piece.size() < room) w.string(piece);
            w.end_array();
            ASSERT_TRUE(w.flush().has_value());
        }
        EXPECT_EQ(out.data(), block) << room;
        EXPECT_EQ(moves, 0) << room;
        EXPECT_LE(out.size(), room);
        EXPECT_EQ(out.front(), '[');
        EXPECT_EQ(out.back(), ']');
    }
}

// A document large enough to pass through the staging buffer many times,
// with single runs both below and above its size.
void write_document(Writer& w) {
    // The generator is created anew with a fixed seed on each call, so two calls write identical
    // documents. The digest comparison depends on this.
    std::mt19937 rng(3);
    w.begin_array();
    for (int i = 0; i < 3000; ++i) {
        w.begin_object();
        if (i == 7) {
            w.key(std::string(100000, 'k'));  // longer than any staging buffer
            w.null();
        }
        w.key("n");
        w.integer(i);
        w.key("f");
        w.floating(i * 0.37);
        w.key("s");
        // Every 500th object draws a length up to 199999, the others up to 299. Long strings thus
        // exceed 65536 bytes at times, while the short ones pile up in the stage.
        std::string s(static_cast<std::size_t>(rng() % (i % 500 == 0 ? 200000 : 300)), 'z');
        for (char& c : s) {
            if (rng() % 16 == 0) c = '\n';
        }
        w.string(s);
        w.end_object();
    }
    w.end_array();
}

TEST(JsonWriter, DigestSinkSeesExactlyTheBufferBytes) {
    std::string buffer;
    {
        Writer w(buffer);
        write_document(w);
    }
    Sha256Sink sink;
    // This Writer stays alive until the end of the test, so the flush below is what brings the
    // last bytes to the sink before the digest is taken.
    Writer w(sink);
    write_document(w);
    ASSERT_TRUE(w.flush().has_value());
    EXPECT_EQ(sink.finish(), sha256(buffer));
    EXPECT_GT(buffer.size(), 1000000u);
}

// Long digests are hashed on a second thread: digests read in the middle,
// pieces of every size and a finish followed by more bytes must all see the
// bytes in order.
TEST(JsonWriter, DigestSinkKeepsOrderAcrossPeeksAndLargePieces) {
    std::string text;
    for (std::size_t i = 0; text.size() < (std::size_t{3} << 20); ++i)
        text += std::to_string(i * 7919) + ',';
    Sha256Sink sink;
    std::size_t fed = 0;
    // The sizes repeat every 6 pieces and a digest is read after every fourth, so the reads follow
    // pieces of 65536, 17 and 1048576 bytes and then 65536 again.
    const std::size_t pieces[] = {1, 17, 4096, 65536, 300000, 1 << 20};
    for (std::size_t k = 0; fed < text.size(); ++k) {
        const std::size_t n = std::min(pieces[k % std::size(pieces)], text.size() - fed);
        ASSERT_TRUE(sink.consume(std::string_view(text).substr(fed, n)).has_value());
        fed += n;
        if (k % 4 == 3) {
            ASSERT_EQ(sink.peek(), sha256(std::string_view(text).substr(0, fed))) << fed;
        }
    }
    EXPECT_EQ(sink.finish(), sha256(text));
    // After finish the sink must start from an empty state: the whole text, now in one piece, has
    // to give the same digest as before.
    ASSERT_TRUE(sink.consume(text).has_value());
    EXPECT_EQ(sink.state().peek(), sha256(text));
}

TEST(JsonWriter, SinkErrorEndsTheWrite) {
    struct FailingSink : Sink {
        int calls = 0;
        std::expected<void, std::string> consume(std::string_view) override {
            ++calls;
            return std::unexpected(std::string("disk full"));
        }
    } sink;
    Writer w(sink);
    // The writing calls report nothing themselves. The document runs to its end despite the
    // failure, and the error comes out at flush.
    write_document(w);
    const auto r = w.flush();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "disk full");
    // After the first refusal the sink must not be called again, neither for the rest of the
    // document nor by flush.
    EXPECT_EQ(sink.calls, 1);
}

TEST(Sha256, KnownDigestsAndIncrementalState) {
    EXPECT_EQ(hex_lower(sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_lower(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 h;
    h.update("ab");
    // The copy holds its own state: it must still give the digest of "ab" at the end, after the
    // original has taken more bytes and been finished twice.
    const Sha256 copy = h;
    EXPECT_EQ(h.peek(), sha256("ab"));
    h.update("c");
    EXPECT_EQ(h.finish(), sha256("abc"));
    EXPECT_EQ(h.finish(), sha256(""));  // finish starts over
    EXPECT_EQ(Sha256(copy).peek(), sha256("ab"));
}

}  // namespace
}  // namespace util::json
