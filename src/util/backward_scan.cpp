#include "util/backward_scan.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/memory.hpp"
#include "util/cancel.hpp"
#include "util/io.hpp"
#include "util/json_prefix.hpp"

namespace util {

namespace {

std::string_view trim_line(std::string_view line) {
    constexpr std::string_view kSpace = " \t\r\n";
    const std::size_t first = line.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return line.substr(first, line.find_last_not_of(kSpace) - first + 1);
}

bool read_at(int fd, char* buf, std::size_t size, std::uint64_t offset) {
    const ssize_t n = pread_full(fd, buf, size, offset);
    return n >= 0 && static_cast<std::size_t>(n) == size;
}

// Bytes gathered from the end of the file towards its start. They occupy [lo, hi) of one
// block that is reserved once at the largest size a scan can need (a window in front of the
// longest carry, or the whole file when that is smaller): a new window goes in front of lo,
// and a line handed out moves hi down. A large block is an anonymous mapping whose pages
// the kernel provides only as they are touched (in huge pages where it offers them), so
// reserving it costs nothing and a long line is never copied to a bigger block.
class FrontBuffer {
  public:
    static constexpr std::size_t kMapFrom = std::size_t{2} << 20;

    explicit FrontBuffer(std::size_t cap) : cap_(cap), lo_(cap), hi_(cap) {
        if (cap >= kMapFrom) {
            void* p =
                ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return;
            engine::advise_huge_pages(p, cap);
            data_ = static_cast<char*>(p);
            mapped_ = true;
        } else {
            data_ = new (std::nothrow) char[cap > 0 ? cap : 1];
        }
    }
    FrontBuffer(const FrontBuffer&) = delete;
    FrontBuffer& operator=(const FrontBuffer&) = delete;
    ~FrontBuffer() {
        if (mapped_) {
            ::munmap(data_, cap_);
        } else {
            delete[] data_;
        }
    }

    bool ok() const { return data_ != nullptr; }

    // Room for `n` more bytes in front, or nullptr when the block cannot hold them with
    // what it keeps.
    char* prepend(std::size_t n) {
        if (lo_ < n) {
            const std::size_t keep = hi_ - lo_;
            if (keep + n > cap_) return nullptr;
            // Slide what is kept to the end of the block; this happens only once the block
            // has been filled, and what is kept is at most the carry.
            std::memmove(data_ + cap_ - keep, data_ + lo_, keep);
            lo_ = cap_ - keep;
            hi_ = cap_;
        }
        lo_ -= n;
        return data_ + lo_;
    }

    char* lo() const { return data_ + lo_; }
    // Drops everything gathered.
    void clear() { lo_ = hi_ = cap_; }
    std::size_t size() const { return hi_ - lo_; }
    void cut_to(std::size_t size) { hi_ = lo_ + size; }

  private:
    char* data_ = nullptr;
    std::size_t cap_;
    std::size_t lo_;
    std::size_t hi_;
    bool mapped_ = false;
};

// Offers the line at [from, to) of `fd`, one too long to gather, as its first kScanPrefix
// bytes closed into whole JSON; a line over kMaxLineBytes is passed over, as every reader
// passes it over. True when the scan ends here: the visit accepted the line, or the read
// failed.
bool visit_long_line(int fd, std::uint64_t from, std::uint64_t to,
                     const std::function<bool(std::string_view)>& visit) {
    const std::uint64_t length = to - from;
    if (length > kMaxLineBytes) return false;
    std::string prefix(static_cast<std::size_t>(std::min<std::uint64_t>(length, kScanPrefix)),
                       '\0');
    if (!read_at(fd, prefix.data(), prefix.size(), from)) return true;
    const std::string closed = close_json_prefix(trim_line(prefix));
    return !closed.empty() && visit(closed);
}

}  // namespace

void visit_lines_backwards(int fd, const std::function<bool(std::string_view)>& visit,
                           std::size_t window) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return;
    window = std::clamp<std::size_t>(window, 1, std::size_t{1} << 30);
    std::uint64_t end = static_cast<std::uint64_t>(st.st_size);
    FrontBuffer buf(static_cast<std::size_t>(
        std::min<std::uint64_t>(end, std::uint64_t{kBackwardCarryLimit} + window)));
    if (!buf.ok()) return;
    const std::shared_ptr<const CancelFlag> cancel = current_cancel();
    // Inside a line too long to gather: windows are read only to find where it starts, in
    // steps of at least kBackwardWindow, and nothing of them is kept; the line ends at
    // `long_end`.
    bool through = false;
    std::uint64_t long_end = 0;
    while (true) {
        if (cancel && cancel->raised()) return;
        const std::size_t step = through ? std::max(window, kBackwardWindow) : window;
        const std::uint64_t start = end < step ? 0 : end - step;
        const std::size_t size = static_cast<std::size_t>(end - start);
        char* fresh = buf.prepend(size);
        if (fresh == nullptr || !read_at(fd, fresh, size, start)) return;
        // Only the fresh bytes can hold a line feed: the carry behind them has none.
        std::size_t search = size;
        if (through) {
            const void* hit = ::memrchr(buf.lo(), '\n', search);
            if (hit == nullptr) {
                buf.clear();
                if (start == 0) {
                    (void)visit_long_line(fd, 0, long_end, visit);
                    return;
                }
                end = start;
                continue;
            }
            // The long line starts after this line feed: the lines before it go on.
            through = false;
            search = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.lo());
            if (visit_long_line(fd, start + search + 1, long_end, visit)) return;
            buf.cut_to(search);
        }
        while (search > 0) {
            const void* hit = ::memrchr(buf.lo(), '\n', search);
            if (hit == nullptr) break;
            const std::size_t lf =
                static_cast<std::size_t>(static_cast<const char*>(hit) - buf.lo());
            const std::string_view line =
                trim_line(std::string_view(buf.lo() + lf + 1, buf.size() - lf - 1));
            if (!line.empty() && visit(line)) return;
            buf.cut_to(lf);
            search = lf;
        }
        if (buf.size() > kBackwardCarryLimit) {
            // The line in hand is too long to gather, however it began.
            long_end = start + buf.size();
            buf.clear();
            if (start == 0) {
                (void)visit_long_line(fd, 0, long_end, visit);
                return;
            }
            through = true;
            end = start;
            continue;
        }
        if (start == 0) {
            const std::string_view head = trim_line(std::string_view(buf.lo(), buf.size()));
            if (!head.empty()) visit(head);
            return;
        }
        end = start;
    }
}

void visit_lines_backwards(const std::filesystem::path& path,
                           const std::function<bool(std::string_view)>& visit, std::size_t window) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    visit_lines_backwards(fd.get(), visit, window);
}

}  // namespace util
