#include "util/o200k.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <string>
#include <unordered_map>

#include "util/regex.hpp"
#include "util/text.hpp"

// The vocabulary file as the build embedded it: lines of "base64-bytes rank".
extern "C" const char fennelwick_o200k_ranks_begin[];
extern "C" const char fennelwick_o200k_ranks_end[];

namespace util::o200k {
namespace {

// The encoding's published pre-tokenizer pattern.
constexpr std::string_view pattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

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

class Encoder {
  public:
    Encoder() : regex_(util::regex::Regex::must(pattern, {.utf = true, .ucp = true})) {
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
            if (!ranks_.contains(std::string_view(&c, 1))) broken();
        }
    }

    std::string_view token(std::uint32_t rank) const {
        return rank < tokens_.size() ? tokens_[rank] : std::string_view();
    }
    std::size_t size() const { return tokens_.size(); }

    // Calls emit(rank) for every token of `text`, in order.
    template <class Emit>
    void encode(std::string_view text, Emit&& emit) const {
        if (util::is_valid_utf8(text)) {
            split(text, [&](std::string_view piece) { merge(piece, emit); });
            return;
        }
        std::size_t pos = 0;
        while (pos < text.size()) {
            // Ill-formed UTF-8 never reaches the pattern engine: each bad
            // byte is a piece of its own.
            const std::size_t valid = valid_prefix(text.substr(pos));
            if (valid == 0) {
                emit(rank_of(text.substr(pos, 1)));
                ++pos;
                continue;
            }
            const std::string_view run = text.substr(pos, valid);
            split(run, [&](std::string_view piece) { merge(piece, emit); });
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

    static std::size_t char_length(std::string_view s, std::size_t at) {
        const auto c = static_cast<unsigned char>(s[at]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        return std::min(n, s.size() - at);
    }

    // Cuts well-formed text into pre-tokens, every byte in exactly one.
    template <class Piece>
    void split(std::string_view text, Piece&& piece) const {
        std::size_t at = 0;
        while (at < text.size()) {
            auto m = regex_.match_at_valid(text, at);
            std::size_t end = m ? m->whole().end : at;
            if (end <= at) end = at + char_length(text, at);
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

    // Long pieces: a linked list of parts and a heap of candidate merges,
    // lowest rank first and leftmost among equals, stale entries skipped.
    template <class Emit>
    void merge_large(std::string_view piece, Emit& emit) const {
        const std::size_t n = piece.size();
        std::vector<std::size_t> end(n), next(n), prev(n);
        std::vector<std::uint32_t> version(n, 0);
        std::vector<bool> alive(n, true);
        for (std::size_t i = 0; i < n; ++i) {
            end[i] = i + 1;
            next[i] = i + 1;
            prev[i] = i == 0 ? SIZE_MAX : i - 1;
        }
        struct Candidate {
            std::uint32_t rank;
            std::size_t left;
            std::uint32_t left_version, right_version;
            bool operator>(const Candidate& o) const {
                return rank != o.rank ? rank > o.rank : left > o.left;
            }
        };
        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
        const auto consider = [&](std::size_t left) {
            if (left == SIZE_MAX || next[left] >= n) return;
            const std::size_t right = next[left];
            if (auto r = find(piece.substr(left, end[right] - left)))
                heap.push({*r, left, version[left], version[right]});
        };
        for (std::size_t i = 0; i + 1 < n; ++i) consider(i);
        while (!heap.empty()) {
            const Candidate c = heap.top();
            heap.pop();
            const std::size_t left = c.left;
            if (!alive[left] || version[left] != c.left_version || next[left] >= n) continue;
            const std::size_t right = next[left];
            if (version[right] != c.right_version) continue;
            end[left] = end[right];
            alive[right] = false;
            next[left] = next[right];
            if (next[left] < n) prev[next[left]] = left;
            ++version[left];
            consider(prev[left]);
            consider(left);
        }
        for (std::size_t i = 0; i < n; i = next[i]) emit(rank_of(piece.substr(i, end[i] - i)));
    }

    util::regex::Regex regex_;
    std::string bytes_;
    std::vector<std::string_view> tokens_;
    std::unordered_map<std::string_view, std::uint32_t> ranks_;
    std::size_t longest_ = 0;
};

const Encoder& encoder() {
    static const Encoder* e = new Encoder;  // shared read-only; never torn down
    return *e;
}

}  // namespace

std::vector<std::uint32_t> encode(std::string_view text) {
    std::vector<std::uint32_t> out;
    encoder().encode(text, [&](std::uint32_t r) { out.push_back(r); });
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
