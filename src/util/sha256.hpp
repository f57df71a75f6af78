#pragma once

// SHA-256 over OpenSSL's EVP interface: an incremental hasher whose running
// state can be copied (to read the digest of a prefix without re-hashing it)
// and a one-shot helper.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct evp_md_ctx_st;

namespace util {

// A SHA-256 digest: the one digest type of the program (watch digests, digest arguments).
using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

    // Digest of everything fed so far; the running state is left untouched.
    Sha256Digest peek() const;
    // Digest of everything fed so far; the hasher starts over empty.
    Sha256Digest finish();
    void reset();

  private:
    evp_md_ctx_st* ctx_;
};

Sha256Digest sha256(std::string_view bytes);

}  // namespace util
