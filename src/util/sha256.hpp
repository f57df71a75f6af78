#pragma once

// SHA-256: an incremental hasher whose running state is a plain value that can be
// copied (to read the digest of a prefix without re-hashing it), and a one-shot helper.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace util {

// A SHA-256 digest: the one digest type of the program (watch digests, digest arguments).
using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
  public:
    Sha256();

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

    // Digest of everything fed so far; the running state is left untouched.
    Sha256Digest peek() const;
    // Digest of everything fed so far; the hasher starts over empty.
    Sha256Digest finish();
    void reset();

  private:
    // OpenSSL's SHA-256 state, held in place: the chaining value, the length, the
    // partial block.
    alignas(8) unsigned char state_[112];
};

Sha256Digest sha256(std::string_view bytes);

}  // namespace util
