#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <new>
#include <utility>

namespace util {
namespace {

// Fetching the algorithm once avoids OpenSSL's implicit per-init lookup, which
// would dominate when many short texts are hashed.
const EVP_MD* sha256_md() {
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
}

// The EVP calls below fail only when memory runs out or the context is
// misused; both are reported as allocation failures.
void check(int ok) {
    if (ok != 1) throw std::bad_alloc();
}

EVP_MD_CTX* new_ctx() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) throw std::bad_alloc();
    return ctx;
}

}  // namespace

Sha256::Sha256() : ctx_(new_ctx()) {
    check(EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr));
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}

Sha256::Sha256(const Sha256& other) : ctx_(new_ctx()) {
    check(EVP_MD_CTX_copy_ex(ctx_, other.ctx_));
}

Sha256& Sha256::operator=(const Sha256& other) {
    if (this != &other) check(EVP_MD_CTX_copy_ex(ctx_, other.ctx_));
    return *this;
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    std::swap(ctx_, other.ctx_);
    return *this;
}

void Sha256::update(const void* data, std::size_t size) {
    if (size != 0) check(EVP_DigestUpdate(ctx_, data, size));
}

Sha256Digest Sha256::peek() const {
    Sha256 copy(*this);
    return copy.finish();
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(ctx_, out.data(), &len));
    reset();
    return out;
}

void Sha256::reset() {
    check(EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr));
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest out{};
    unsigned int len = 0;
    check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr));
    return out;
}

}  // namespace util
