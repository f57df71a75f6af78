#include "util/sha256.hpp"

// The digest-specific calls rather than the EVP interface: an EVP context lives on the
// heap, and copying, starting or finishing one costs more than hashing the short texts that
// message identities are (a hundred thousand of them in a large read). Both end in the same
// block function, with the same use of the processor's SHA instructions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

namespace util {
namespace {

static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);

SHA256_CTX* ctx(unsigned char* state) {
    return reinterpret_cast<SHA256_CTX*>(state);
}

}  // namespace

Sha256::Sha256() {
    reset();
}

void Sha256::update(const void* data, std::size_t size) {
    if (size != 0) SHA256_Update(ctx(state_), data, size);
}

Sha256Digest Sha256::peek() const {
    Sha256 copy(*this);
    return copy.finish();
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    SHA256_Final(out.data(), ctx(state_));
    reset();
    return out;
}

void Sha256::reset() {
    std::memset(state_, 0, sizeof state_);
    SHA256_Init(ctx(state_));
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest out{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

}  // namespace util
