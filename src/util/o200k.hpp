#pragma once

// Byte-pair encoding with the published o200k_base vocabulary: the token
// counts of review material. Only ordinary encoding exists here: text that
// looks like a special-token marker ("<|endoftext|>") is encoded as text.
//
// The vocabulary is embedded in the executable and parsed once, on first use;
// after that the encoder is shared read-only by every thread. Pre-tokens are
// cut as the encoding's published pattern cuts them, by a scanner that looks at
// each run of one character class a bounded number of times (no regular
// expression engine: a backtracking one costs the length of a run per failed
// attempt and gives up on runs of megabytes), with the Unicode classes of the
// npm encoder the build takes the vocabulary from. A pre-token of megabytes (a
// base64 blob, a minified line) merges in O(n log n), not with the quadratic
// textbook loop. No byte of the text is ever left out: a byte of ill-formed
// UTF-8 is a pre-token of its own.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace util::o200k {

std::vector<std::uint32_t> encode(std::string_view text);
std::size_t count(std::string_view text);

// The pre-tokens of `text`, in order; together they are the text.
std::vector<std::string_view> split(std::string_view text);

// The bytes a token stands for; empty for a number outside the vocabulary.
std::string_view token_bytes(std::uint32_t token);
std::size_t vocabulary_size();

}  // namespace util::o200k
