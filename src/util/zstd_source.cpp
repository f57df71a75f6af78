#include "util/zstd_source.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "util/no_destructor.hpp"

namespace util {

namespace {

// The files whose streams went past their budget, oldest first; a few thousand at most,
// the oldest forgotten first.
constexpr std::size_t kRememberedRefusals = 4096;

template <class Fingerprint>
struct Refusals {
    std::mutex mutex;
    std::deque<Fingerprint> files;
};

template <class Fingerprint>
Refusals<Fingerprint>& refusals() {
    static NoDestructor<Refusals<Fingerprint>> kept;  // a stream may end during exit
    return *kept;
}

std::atomic<std::uint64_t>& decoded_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

}  // namespace

std::uint64_t ZstdSource::decoded_total() {
    return decoded_counter().load(std::memory_order_relaxed);
}

std::expected<std::unique_ptr<ZstdSource>, std::string> ZstdSource::open(int fd,
                                                                         std::uint64_t budget) {
    ZSTD_DStream* stream = ZSTD_createDStream();
    if (stream == nullptr) return std::unexpected(std::string("cannot create a zstd decoder"));
    const std::size_t init = ZSTD_initDStream(stream);
    if (ZSTD_isError(init)) {
        std::string message = ZSTD_getErrorName(init);
        ZSTD_freeDStream(stream);
        return std::unexpected(std::move(message));
    }
    std::optional<Fingerprint> fingerprint;
    bool refused_before = false;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        fingerprint = Fingerprint{
            static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
        auto& kept = refusals<Fingerprint>();
        std::lock_guard lock(kept.mutex);
        refused_before =
            std::find(kept.files.begin(), kept.files.end(), *fingerprint) != kept.files.end();
    }
    return std::unique_ptr<ZstdSource>(
        new ZstdSource(fd, stream, budget, fingerprint, refused_before));
}

ZstdSource::ZstdSource(int fd, ZSTD_DStream* stream, std::uint64_t budget,
                       std::optional<Fingerprint> fingerprint, bool refused_before)
    : file_(fd),
      stream_(stream),
      in_cap_(ZSTD_DStreamInSize()),
      bound_(refused_before ? std::min(budget, kRefusedBudget) : budget),
      budget_(budget),
      fingerprint_(fingerprint),
      refused_before_(refused_before),
      cancel_(current_cancel()) {
    in_buf_ = std::make_unique<char[]>(in_cap_);
    in_.src = in_buf_.get();
}

std::string ZstdSource::refusal() const {
    return "zstd data expands to more than " + std::to_string(budget_) +
           " bytes: refused as a decompression bomb";
}

ZstdSource::~ZstdSource() {
    ZSTD_freeDStream(stream_);
}

std::expected<std::size_t, std::string> ZstdSource::read(char* dst, std::size_t n) {
    if (cancel_ && cancel_->raised()) return std::unexpected(std::string(kAbandoned));
    if (decoded_ > bound_) return std::unexpected(refusal());
    // At most one byte past the bound, which is then refused instead of handed on.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, bound_ - decoded_ + 1));
    ZSTD_outBuffer out{dst, n, 0};
    for (;;) {
        if (in_.pos == in_.size && !eof_) {
            auto got = file_.read(in_buf_.get(), in_cap_);
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got == 0) {
                eof_ = true;
            } else {
                in_.size = *got;
                in_.pos = 0;
            }
        }
        const std::size_t in_before = in_.pos;
        const std::size_t ret = ZSTD_decompressStream(stream_, &out, &in_);
        if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
        const bool progress = out.pos > 0 || in_.pos > in_before;
        if (progress) pending_ = ret;
        if (out.pos > 0) {
            decoded_ += out.pos;
            decoded_counter().fetch_add(out.pos, std::memory_order_relaxed);
            if (decoded_ > bound_) {
                // Only a refusal at the full budget says the file is a bomb.
                if (!refused_before_ && fingerprint_ && budget_ >= kDecodedBudget) {
                    auto& kept = refusals<Fingerprint>();
                    std::lock_guard lock(kept.mutex);
                    if (kept.files.size() >= kRememberedRefusals) kept.files.pop_front();
                    kept.files.push_back(*fingerprint_);
                }
                return std::unexpected(refusal());
            }
            return out.pos;
        }
        if (eof_ && in_.pos == in_.size && !progress) {
            // Nothing more will come: a clean end only between frames.
            if (pending_ == 0) return std::size_t{0};
            return std::unexpected(std::string(kTruncated));
        }
    }
}

}  // namespace util
