/*
 * Hashes a byte stream incrementally, so the result depends on the bytes and their count but not
 * on how they were split between calls. extend() reads a file onwards from the current total and
 * feeds take(), which mixes full 32-byte stripes into four lanes and holds back the rest. value()
 * finishes from a copy of that state, so more bytes can follow. matches() rehashes the same length
 * from the start and compares.
 */
#include "util/prefix_digest.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "util/io.hpp"

namespace util {

namespace {

constexpr std::uint64_t kDigestP1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kDigestP2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kDigestP3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kDigestP4 = 0x85EBCA77C2B2AE63ull;

std::uint64_t digest_rotl(std::uint64_t v, int r) {
    // r must stay within 1 to 63, since a shift by 64 is undefined.
    return (v << r) | (v >> (64 - r));
}

std::uint64_t digest_round(std::uint64_t acc, std::uint64_t input) {
    return digest_rotl(acc + input * kDigestP2, 31) * kDigestP1;
}

std::uint64_t digest_word(const unsigned char* p) {
    std::uint64_t v;
    // memcpy allows any alignment; the word takes the host's byte order.
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Read in pieces of this size: large enough that the calls cost nothing beside the hashing.
constexpr std::size_t kDigestPiece = std::size_t{256} << 10;

}  // namespace

PrefixDigest::PrefixDigest() : lanes_{kDigestP1 + kDigestP2, kDigestP2, 0, 0 - kDigestP1} {}

void PrefixDigest::take(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += size;
    // Completes a held-back stripe first. Taking 10 bytes and then 30 fills it with 22 and leaves
    // 8 pending, just as one call with 40 would.
    if (pending_size_ > 0) {
        const std::size_t n = std::min(size, kStripe - pending_size_);
        std::memcpy(pending_.data() + pending_size_, p, n);
        pending_size_ += n;
        p += n;
        size -= n;
        if (pending_size_ < kStripe) return;
        for (std::size_t i = 0; i < 4; ++i)
            lanes_[i] = digest_round(lanes_[i], digest_word(&pending_[i * 8]));
        pending_size_ = 0;
    }
    auto [a, b, c, d] = lanes_;
    for (; size >= kStripe; p += kStripe, size -= kStripe) {
        a = digest_round(a, digest_word(p));
        b = digest_round(b, digest_word(p + 8));
        c = digest_round(c, digest_word(p + 16));
        d = digest_round(d, digest_word(p + 24));
    }
    lanes_ = {a, b, c, d};
    // Fewer than 32 bytes remain here, so they always fit and a full stripe is never left pending.
    std::memcpy(pending_.data(), p, size);
    pending_size_ = size;
}

std::uint64_t PrefixDigest::value() const {
    std::uint64_t h = digest_rotl(lanes_[0], 1) + digest_rotl(lanes_[1], 7) +
                      digest_rotl(lanes_[2], 12) + digest_rotl(lanes_[3], 18);
    for (const std::uint64_t lane : lanes_) h = (h ^ digest_round(0, lane)) * kDigestP1 + kDigestP4;
    h += total_;
    std::size_t i = 0;
    // With 13 pending bytes, this mixes one word from bytes 0 to 7, and the next loop mixes bytes
    // 8 to 12 singly.
    for (; i + 8 <= pending_size_; i += 8)
        h = digest_rotl(h ^ digest_round(0, digest_word(&pending_[i])), 27) * kDigestP1 + kDigestP4;
    for (; i < pending_size_; ++i) h = digest_rotl(h ^ (pending_[i] * kDigestP3), 11) * kDigestP1;
    h ^= h >> 33;
    h *= kDigestP2;
    h ^= h >> 29;
    h *= kDigestP3;
    h ^= h >> 32;
    return h;
}

bool PrefixDigest::extend(int fd, std::uint64_t offset) {
    // The digest can't go backwards; an offset equal to the total reads nothing and succeeds.
    if (offset < total_) return false;
    const auto buffer = std::make_unique_for_overwrite<char[]>(
        static_cast<std::size_t>(std::min<std::uint64_t>(kDigestPiece, offset - total_)));
    while (total_ < offset) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kDigestPiece, offset - total_));
        // take() advances total_, which is also the next read position. A short read fails, but
        // pieces taken before it stay in the digest.
        if (pread_full(fd, buffer.get(), want, total_) != static_cast<ssize_t>(want)) return false;
        take(buffer.get(), want);
    }
    return true;
}

bool PrefixDigest::matches(int fd) const {
    PrefixDigest again;
    return again.extend(fd, total_) && again.value() == value();
}

}  // namespace util
