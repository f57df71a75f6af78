#include "util/o200k.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>

#include "util/no_destructor.hpp"
#include "util/text.hpp"

// The vocabulary file as the build embedded it: lines of "base64-bytes rank".
extern "C" const char fennelwick_o200k_ranks_begin[];
extern "C" const char fennelwick_o200k_ranks_end[];
// The character classes the reference encoder's pattern uses, as the same npm package ships
// them (a script of `const NAME = String.raw\`ranges\`;` lines).
extern "C" const char fennelwick_o200k_classes_begin[];
extern "C" const char fennelwick_o200k_classes_end[];

namespace util::o200k {
namespace {

// The encoding's published pre-tokenizer pattern, alternatives tried in this order:
//   A1
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   A2
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   A3 \p{N}{1,3}
//   A4  ?[^\s\p{L}\p{N}]+[\r\n/]*
//   A5 \s*[\r\n]+
//   A6 \s+(?!\S)
//   A7 \s+
// A backtracking engine spends the length of a run on every failed attempt inside it, and
// gives up on runs of megabytes; the scanner below finds the match a backtracking engine
// would (leftmost alternative, greedy quantifiers) by looking at each run a bounded number
// of times. "Upper" is the class of the first bracket of A1 and A2, "lower" of the second.

// Class bits of one code point.
constexpr std::uint8_t kLetter = 1;
constexpr std::uint8_t kNumber = 2;
constexpr std::uint8_t kUpper = 4;
constexpr std::uint8_t kLower = 8;
constexpr std::uint8_t kSpace = 16;    // White_Space
constexpr std::uint8_t kNewline = 32;  // \r or \n

constexpr std::size_t kCodePoints = 0x110000;

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool decode_base64(std::string_view in, std::string& out) {
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        const int v = base64_value(c);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

// Sets `bit` on every code point of the ranges that the script's line
// `const NAME = String.raw\`\\u0041-\\u005A\\u{10000}...\`;` lists.
bool mark_class_ranges(std::string_view script, std::string_view name, std::uint8_t bit,
                       std::vector<std::uint8_t>& table) {
    const std::string head = "const " + std::string(name) + " = String.raw`";
    auto at = script.find(head);
    if (at == std::string_view::npos) return false;
    at += head.size();
    const auto close = script.find('`', at);
    if (close == std::string_view::npos) return false;
    const std::string_view body = script.substr(at, close - at);
    std::size_t i = 0;
    const auto hex = [&](std::size_t digits_max, char until) -> std::optional<char32_t> {
        char32_t value = 0;
        std::size_t digits = 0;
        while (i < body.size() && digits < digits_max && body[i] != until) {
            const char c = body[i];
            const int v = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (v < 0) return std::nullopt;
            value = value * 16 + static_cast<char32_t>(v);
            ++digits;
            ++i;
        }
        if (digits == 0) return std::nullopt;
        return value;
    };
    // \uXXXX or \u{X...}
    const auto escape = [&]() -> std::optional<char32_t> {
        if (body.substr(i, 2) != "\\u") return std::nullopt;
        i += 2;
        if (i < body.size() && body[i] == '{') {
            ++i;
            auto v = hex(6, '}');
            if (!v || i >= body.size() || body[i] != '}') return std::nullopt;
            ++i;
            return v;
        }
        const std::size_t from = i;
        auto v = hex(4, '\0');
        if (!v || i - from != 4) return std::nullopt;
        return v;
    };
    while (i < body.size()) {
        const auto lo = escape();
        if (!lo) return false;
        auto hi = lo;
        if (i < body.size() && body[i] == '-') {
            ++i;
            hi = escape();
            if (!hi) return false;
        }
        if (*hi < *lo || *hi >= kCodePoints) return false;
        for (char32_t c = *lo; c <= *hi; ++c) table[c] |= bit;
    }
    return true;
}

class Encoder {
  public:
    Encoder() : classes_(kCodePoints, 0) {
        load_classes();
        const std::string_view file(
            fennelwick_o200k_ranks_begin,
            static_cast<std::size_t>(fennelwick_o200k_ranks_end - fennelwick_o200k_ranks_begin));
        std::vector<std::pair<std::uint32_t, std::pair<std::size_t, std::size_t>>> entries;
        entries.reserve(200'000);
        bytes_.reserve(1u << 21);
        std::size_t at = 0;
        while (at < file.size()) {
            auto nl = file.find('\n', at);
            if (nl == std::string_view::npos) nl = file.size();
            const std::string_view line = file.substr(at, nl - at);
            at = nl + 1;
            if (line.empty()) continue;
            const auto space = line.find(' ');
            if (space == std::string_view::npos) broken();
            const std::size_t start = bytes_.size();
            if (!decode_base64(line.substr(0, space), bytes_)) broken();
            const auto rank =
                std::strtoul(std::string(line.substr(space + 1)).c_str(), nullptr, 10);
            entries.push_back({static_cast<std::uint32_t>(rank), {start, bytes_.size() - start}});
        }
        std::size_t size = 0;
        for (const auto& e : entries) size = std::max<std::size_t>(size, e.first + 1);
        tokens_.assign(size, std::string_view());
        ranks_.reserve(entries.size() * 2);
        for (const auto& [rank, span] : entries) {
            const std::string_view bytes(bytes_.data() + span.first, span.second);
            tokens_[rank] = bytes;
            ranks_.emplace(bytes, rank);
            longest_ = std::max(longest_, bytes.size());
        }
        // Byte-level encoding: every single byte is a token.
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            const auto it = ranks_.find(std::string_view(&c, 1));
            if (it == ranks_.end()) broken();
            byte_ranks_[b] = it->second;
        }
    }

    std::string_view token(std::uint32_t rank) const {
        return rank < tokens_.size() ? tokens_[rank] : std::string_view();
    }
    std::size_t size() const { return tokens_.size(); }

    // Calls emit(rank) for every token of `text`, in order.
    template <class Emit>
    void encode(std::string_view text, Emit&& emit) const {
        pieces(text, [&](std::string_view piece) { merge(piece, emit); });
    }

    // Calls piece(bytes) for every pre-token of `text`, in order, every byte in exactly one.
    template <class Piece>
    void pieces(std::string_view text, Piece&& piece) const {
        if (util::is_valid_utf8(text)) return split(text, piece);
        std::size_t pos = 0;
        while (pos < text.size()) {
            // Ill-formed UTF-8 never reaches the pattern: each bad byte is a piece of its own.
            const std::size_t valid = valid_prefix(text.substr(pos));
            if (valid == 0) {
                piece(text.substr(pos, 1));
                ++pos;
                continue;
            }
            split(text.substr(pos, valid), piece);
            pos += valid;
        }
    }

  private:
    [[noreturn]] static void broken() {
        std::fprintf(stderr, "fennelwick: the embedded o200k_base vocabulary is damaged\n");
        std::abort();
    }

    std::uint32_t rank_of(std::string_view bytes) const { return ranks_.find(bytes)->second; }

    std::optional<std::uint32_t> find(std::string_view bytes) const {
        if (bytes.size() > longest_) return std::nullopt;
        const auto it = ranks_.find(bytes);
        if (it == ranks_.end()) return std::nullopt;
        return it->second;
    }

    // The length of the longest well-formed UTF-8 prefix.
    static std::size_t valid_prefix(std::string_view s) {
        std::size_t i = 0;
        while (i < s.size()) {
            const auto c = static_cast<unsigned char>(s[i]);
            std::size_t n;
            if (c < 0x80) {
                ++i;
                continue;
            } else if (c >= 0xC2 && c <= 0xDF) {
                n = 2;
            } else if (c >= 0xE0 && c <= 0xEF) {
                n = 3;
            } else if (c >= 0xF0 && c <= 0xF4) {
                n = 4;
            } else {
                break;
            }
            if (i + n > s.size() || !util::is_valid_utf8(s.substr(i, n))) break;
            i += n;
        }
        return i;
    }

    void load_classes() {
        const std::string_view script(fennelwick_o200k_classes_begin,
                                      static_cast<std::size_t>(fennelwick_o200k_classes_end -
                                                               fennelwick_o200k_classes_begin));
        if (!mark_class_ranges(script, "UNICODE_16_LETTER_RANGES", kLetter, classes_) ||
            !mark_class_ranges(script, "UNICODE_16_NUMBER_RANGES", kNumber, classes_) ||
            !mark_class_ranges(script, "UNICODE_16_O200K_UPPER_RANGES", kUpper, classes_) ||
            !mark_class_ranges(script, "UNICODE_16_O200K_LOWER_RANGES", kLower, classes_))
            broken();
        // White_Space, a property that no Unicode version since 6.3 has changed.
        for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029,
                           0x202F, 0x205F, 0x3000})
            classes_[c] |= kSpace;
        for (char32_t c = 0x2000; c <= 0x200A; ++c) classes_[c] |= kSpace;
        classes_['\r'] |= kNewline;
        classes_['\n'] |= kNewline;
        // The few facts the scanner's reasoning leans on.
        const auto is = [&](char32_t c, std::uint8_t bits) { return classes_[c] == bits; };
        if (!is('A', kLetter | kUpper) || !is('a', kLetter | kLower) || !is('0', kNumber) ||
            !is(0x4E2D, kLetter | kUpper | kLower) || !is(0x0300, kUpper | kLower) ||
            !is(' ', kSpace) || !is('\n', kSpace | kNewline))
            broken();
    }

    // The class bits of the character at `at` of well-formed text, and its length in bytes.
    std::uint8_t class_at(std::string_view t, std::size_t at, std::size_t& len) const {
        const auto* p = reinterpret_cast<const unsigned char*>(t.data()) + at;
        const unsigned char c = p[0];
        char32_t cp;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if (c < 0xE0) {
            len = 2;
            cp = (static_cast<char32_t>(c & 0x1F) << 6) | (p[1] & 0x3F);
        } else if (c < 0xF0) {
            len = 3;
            cp = (static_cast<char32_t>(c & 0x0F) << 12) |
                 (static_cast<char32_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        } else {
            len = 4;
            cp = (static_cast<char32_t>(c & 0x07) << 18) |
                 (static_cast<char32_t>(p[1] & 0x3F) << 12) |
                 (static_cast<char32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        }
        return classes_[cp];
    }

    // The end of the run of characters from `at` whose class bits satisfy `keep`.
    template <class Keep>
    std::size_t run_end(std::string_view t, std::size_t at, Keep&& keep) const {
        std::size_t len = 0;
        while (at < t.size() && keep(class_at(t, at, len))) at += len;
        return at;
    }
    std::size_t bits_run_end(std::string_view t, std::size_t at, std::uint8_t bits) const {
        return run_end(t, at, [bits](std::uint8_t c) { return (c & bits) != 0; });
    }

    // The upper-class run from `start`, and the end of its last lower-class character.
    struct UpperRun {
        std::size_t end = 0;
        std::size_t last_lower_end = std::string_view::npos;
    };
    UpperRun upper_run(std::string_view t, std::size_t start) const {
        UpperRun run{start, std::string_view::npos};
        std::size_t len = 0;
        while (run.end < t.size()) {
            const std::uint8_t c = class_at(t, run.end, len);
            if (!(c & kUpper)) break;
            run.end += len;
            if (c & kLower) run.last_lower_end = run.end;
        }
        return run;
    }

    // After a letter match: the optional contraction 's 'd 'm 't 'll 've 're, any case
    // ("ſ", which folds to "s", included).
    static std::size_t contraction_end(std::string_view t, std::size_t end) {
        if (end + 1 >= t.size() || t[end] != '\'') return end;
        const auto lower = [&](std::size_t at) {
            return at < t.size() ? static_cast<char>(t[at] | 0x20) : '\0';
        };
        const char a = lower(end + 1);
        if (a == 's' || a == 'd' || a == 'm' || a == 't') return end + 2;
        if (t.substr(end + 1, 2) == "\xC5\xBF") return end + 3;
        const char b = lower(end + 2);
        if ((a == 'l' && b == 'l') || (a == 'v' && b == 'e') || (a == 'r' && b == 'e'))
            return end + 3;
        return end;
    }

    // The end of the pre-token that starts at `i` of well-formed text: the match of the
    // first alternative that matches there, as a backtracking engine would choose it.
    std::size_t pre_token_end(std::string_view t, std::size_t i) const {
        constexpr auto npos = std::string_view::npos;
        const std::size_t n = t.size();
        std::size_t l0 = 0;
        const std::uint8_t c0 = class_at(t, i, l0);

        // A1, A2: the optional prefix character is tried taken first, then left out.
        const bool prefix = !(c0 & (kNewline | kLetter | kNumber));
        std::size_t starts[2];
        UpperRun runs[2];
        int tries = 0;
        if (prefix) {
            starts[tries] = i + l0;
            runs[tries] = upper_run(t, i + l0);
            ++tries;
        }
        starts[tries] = i;
        if (!(c0 & kUpper)) {
            runs[tries] = UpperRun{i, npos};
        } else if (prefix) {
            // The run from i is the run after the prefix with its first character in front.
            runs[tries] = runs[0];
            if (runs[tries].last_lower_end == npos && (c0 & kLower))
                runs[tries].last_lower_end = i + l0;
        } else {
            runs[tries] = upper_run(t, i);
        }
        ++tries;
        for (int k = 0; k < tries; ++k) {
            // [upper]* gives back characters from its end until [lower]+ can start: at the
            // run's end when a lower character follows it, else at its last lower character,
            // which is then matched alone (what follows it inside the run is not lower).
            std::size_t len = 0;
            const std::size_t e = runs[k].end;
            if (e < n && (class_at(t, e, len) & kLower))
                return contraction_end(t, bits_run_end(t, e, kLower));
            if (runs[k].last_lower_end != npos) return contraction_end(t, runs[k].last_lower_end);
        }
        for (int k = 0; k < tries; ++k) {
            if (runs[k].end > starts[k])
                return contraction_end(t, bits_run_end(t, runs[k].end, kLower));
        }

        // A3
        if (c0 & kNumber) {
            std::size_t end = i + l0;
            for (int k = 1; k < 3 && end < n; ++k) {
                std::size_t len = 0;
                if (!(class_at(t, end, len) & kNumber)) break;
                end += len;
            }
            return end;
        }

        // A4
        const auto other = [](std::uint8_t c) { return !(c & (kSpace | kLetter | kNumber)); };
        std::size_t from = npos;
        std::size_t len = 0;
        if (t[i] == ' ' && i + 1 < n && other(class_at(t, i + 1, len)))
            from = i + 1;
        else if (other(c0))
            from = i;
        if (from != npos) {
            std::size_t end = run_end(t, from, other);
            while (end < n && (t[end] == '\r' || t[end] == '\n' || t[end] == '/')) ++end;
            return end;
        }

        // A5, A6, A7: one pass over the white-space run.
        if (c0 & kSpace) {
            std::size_t at = i;
            std::size_t last_start = i;
            std::size_t last_break_end = npos;
            while (at < n) {
                const std::uint8_t c = class_at(t, at, len);
                if (!(c & kSpace)) break;
                last_start = at;
                at += len;
                if (c & kNewline) last_break_end = at;
            }
            if (last_break_end != npos) return last_break_end;  // A5: up to the last line break
            if (at == n) return n;                              // A6 at the end of the text
            if (last_start > i) return last_start;              // A6: all but the last one
            return at;                                          // A7
        }
        // Every character is covered above; this keeps a damaged class table from looping.
        return i + l0;
    }

    // Cuts well-formed text into pre-tokens, every byte in exactly one.
    template <class Piece>
    void split(std::string_view text, Piece& piece) const {
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = pre_token_end(text, at);
            piece(text.substr(at, end - at));
            at = end;
        }
    }

    template <class Emit>
    void merge(std::string_view piece, Emit& emit) const {
        if (auto whole = find(piece)) return emit(*whole);
        if (piece.size() <= 64) return merge_small(piece, emit);
        merge_large(piece, emit);
    }

    // Short pieces: the plain loop over at most 64 parts is faster than a heap.
    template <class Emit>
    void merge_small(std::string_view piece, Emit& emit) const {
        std::size_t starts[65];
        std::size_t n = piece.size();
        for (std::size_t i = 0; i <= n; ++i) starts[i] = i;
        std::size_t parts = n;  // parts i = [starts[i], starts[i+1])
        while (parts > 1) {
            std::uint32_t best = UINT32_MAX;
            std::size_t best_at = 0;
            for (std::size_t i = 0; i + 1 < parts; ++i) {
                auto r = find(piece.substr(starts[i], starts[i + 2] - starts[i]));
                if (r && *r < best) {
                    best = *r;
                    best_at = i;
                }
            }
            if (best == UINT32_MAX) break;
            for (std::size_t i = best_at + 1; i < parts; ++i) starts[i] = starts[i + 1];
            --parts;
        }
        for (std::size_t i = 0; i < parts; ++i)
            emit(rank_of(piece.substr(starts[i], starts[i + 1] - starts[i])));
    }

    // Long pieces. The rule is that of the textbook loop: merge the adjacent pair whose
    // bytes have the lowest rank, the leftmost among equals, until no pair is a token.
    // Parts live in a list over the piece (a part is named by its first byte), each with
    // its token and the rank of the pair it starts. While one rank accounts for a good
    // share of the pairs (a run of one character, a line of dashes), one sweep merges all
    // its pairs in order; the pairs that a merge makes with a rank at or below the sweep's
    // can only sit at the sweep's cursor or just after it, so the sweep needs no heap.
    // Otherwise a heap of candidates finishes the piece.
    template <class Emit>
    void merge_large(std::string_view piece, Emit& emit) const {
        if (piece.size() < std::numeric_limits<std::uint32_t>::max() - 2)
            merge_parts<std::uint32_t>(piece, emit);
        else
            merge_parts<std::size_t>(piece, emit);
    }

    // Ranks of pairs by the tokens of their two parts; most long pieces repeat a few pairs.
    class PairRanks {
      public:
        explicit PairRanks(const Encoder& e) : e_(e), slots_(64) {}

        std::uint32_t get(std::uint32_t left, std::uint32_t right, std::string_view bytes) {
            const std::uint64_t key = (std::uint64_t{left} << 32) | right;
            std::size_t at = slot(key);
            if (slots_[at].used && slots_[at].key == key) return slots_[at].rank;
            const auto found = e_.find(bytes);
            const std::uint32_t rank = found ? *found : kNoPair;
            if (used_ < kMaxRemembered) {
                if ((used_ + 1) * 2 > slots_.size()) {
                    grow();
                    at = slot(key);
                }
                slots_[at] = {key, rank, true};
                ++used_;
            }
            return rank;
        }

      private:
        struct Slot {
            std::uint64_t key = 0;
            std::uint32_t rank = 0;
            bool used = false;
        };
        static constexpr std::size_t kMaxRemembered = 1u << 20;

        std::size_t slot(std::uint64_t key) const {
            std::size_t at =
                static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & (slots_.size() - 1);
            while (slots_[at].used && slots_[at].key != key) at = (at + 1) & (slots_.size() - 1);
            return at;
        }
        void grow() {
            std::vector<Slot> old(slots_.size() * 2);
            old.swap(slots_);
            for (const Slot& s : old)
                if (s.used) slots_[slot(s.key)] = s;
        }

        const Encoder& e_;
        std::vector<Slot> slots_;
        std::size_t used_ = 0;
    };

    static constexpr std::uint32_t kNoPair = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint32_t kGone = kNoPair - 1;

    template <class Index, class Emit>
    void merge_parts(std::string_view piece, Emit& emit) const {
        constexpr Index none = std::numeric_limits<Index>::max();
        const Index n = static_cast<Index>(piece.size());
        // next[p] is where part p ends; rank[p] the rank of the pair (p, next[p]).
        std::vector<Index> next(n), prev(n);
        std::vector<std::uint32_t> token(n), rank(n);
        PairRanks pairs(*this);
        const auto pair_rank = [&](Index p) -> std::uint32_t {
            const Index q = next[p];
            if (q >= n) return kNoPair;
            const Index q_end = next[q];
            return pairs.get(token[p], token[q], piece.substr(p, q_end - p));
        };
        for (Index i = 0; i < n; ++i) {
            next[i] = i + 1;
            prev[i] = i == 0 ? none : i - 1;
            token[i] = byte_ranks_[static_cast<unsigned char>(piece[i])];
        }
        for (Index i = 0; i < n; ++i) rank[i] = pair_rank(i);

        const auto merge = [&](Index p) {
            const Index q = next[p];
            token[p] = rank[p];
            next[p] = next[q];
            if (next[p] < n) prev[next[p]] = p;
            rank[q] = kGone;
            rank[p] = pair_rank(p);
            if (prev[p] != none) rank[prev[p]] = pair_rank(prev[p]);
        };

        Index parts = n;
        for (;;) {
            std::uint32_t low = kNoPair;
            std::size_t at_low = 0;
            for (Index p = 0; p < n; p = next[p]) {
                if (rank[p] < low) {
                    low = rank[p];
                    at_low = 1;
                } else if (rank[p] == low) {
                    ++at_low;
                }
            }
            if (low == kNoPair) break;
            if (at_low * 16 < parts) {
                finish_with_heap<Index>(n, rank, prev, [&](Index p) { merge(p); });
                break;
            }
            // The sweep of rank `low`. No pair left of the cursor has a rank at or below
            // `low`; pairs below it can only be the cursor's and the next one's.
            Index cur = 0;
            while (cur < n) {
                const Index after = next[cur];
                const std::uint32_t here = rank[cur];
                const std::uint32_t there = after < n ? rank[after] : kNoPair;
                Index p;
                if (here <= low && here <= there) {
                    p = cur;
                } else if (there < low) {
                    p = after;
                } else {
                    cur = after;
                    continue;
                }
                merge(p);
                --parts;
                cur = prev[p] != none && rank[prev[p]] <= low ? prev[p] : p;
            }
        }
        for (Index p = 0; p < n; p = next[p]) emit(token[p]);
    }

    // The lowest rank first, the leftmost among equals; stale entries are skipped.
    template <class Index, class Merge>
    static void finish_with_heap(Index n, const std::vector<std::uint32_t>& rank,
                                 const std::vector<Index>& prev, Merge&& merge) {
        using Candidate = std::pair<std::uint32_t, Index>;
        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
        for (Index p = 0; p < n; ++p)
            if (rank[p] < kGone) heap.push({rank[p], p});
        while (!heap.empty()) {
            const auto [r, p] = heap.top();
            heap.pop();
            if (rank[p] != r) continue;
            merge(p);
            if (rank[p] < kGone) heap.push({rank[p], p});
            const Index before = prev[p];
            if (before != std::numeric_limits<Index>::max() && rank[before] < kGone)
                heap.push({rank[before], before});
        }
    }

    std::vector<std::uint8_t> classes_;
    std::string bytes_;
    std::vector<std::string_view> tokens_;
    std::unordered_map<std::string_view, std::uint32_t> ranks_;
    std::size_t longest_ = 0;
    std::uint32_t byte_ranks_[256] = {};
};

const Encoder& encoder() {
    static const util::NoDestructor<Encoder> e;  // shared read-only; never torn down
    return *e;
}

}  // namespace

std::vector<std::uint32_t> encode(std::string_view text) {
    std::vector<std::uint32_t> out;
    encoder().encode(text, [&](std::uint32_t r) { out.push_back(r); });
    return out;
}

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> out;
    encoder().pieces(text, [&](std::string_view piece) { out.push_back(piece); });
    return out;
}

std::size_t count(std::string_view text) {
    std::size_t n = 0;
    encoder().encode(text, [&](std::uint32_t) { ++n; });
    return n;
}

std::string_view token_bytes(std::uint32_t token) {
    return encoder().token(token);
}

std::size_t vocabulary_size() {
    return encoder().size();
}

}  // namespace util::o200k
