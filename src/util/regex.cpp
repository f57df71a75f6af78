#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.hpp"

#include <pcre2.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>

namespace util::regex {

namespace {

// Enough for any pattern of ours on texts of many megabytes, small enough that
// a pathological subject gives up in well under a second.
constexpr std::uint32_t kMatchLimit = 2'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

struct MatchDataDeleter {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// One match block per thread, reused by every pattern: the ovector is sized
// for the largest group count we allow.
pcre2_match_data* thread_match_data() {
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create(Captures::kMaxGroups, nullptr));
    return data.get();
}

struct JitStackDeleter {
    void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); }
};

// The JIT keeps its backtracking frames on a stack of its own; the default
// 32 KiB runs out on a long path-like line. Each thread gets one that may grow
// to 16 MiB (address space is reserved, pages are touched only when used).
pcre2_jit_stack* thread_jit_stack(void*) {
    thread_local std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack(
        pcre2_jit_stack_create(64 * 1024, 16 * 1024 * 1024, nullptr));
    return stack.get();
}

std::string error_text(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return "regular expression error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

struct Regex::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* mctx = nullptr;
    Flags flags;
    std::uint32_t groups = 0;

    ~Impl() {
        if (mctx) pcre2_match_context_free(mctx);
        if (code) pcre2_code_free(code);
    }
};

std::optional<Span> Captures::group(std::size_t index) const {
    if (index >= count_ || !set_[index]) return std::nullopt;
    return spans_[index];
}

std::string_view Captures::str(std::string_view subject, std::size_t index) const {
    auto g = group(index);
    if (!g) return {};
    return subject.substr(g->begin, g->size());
}

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, Flags flags) {
    std::uint32_t options = PCRE2_DOLLAR_ENDONLY;
    if (flags.utf) options |= PCRE2_UTF;
    if (flags.ucp) options |= PCRE2_UCP;
    if (flags.caseless) options |= PCRE2_CASELESS;
    if (flags.extended) options |= PCRE2_EXTENDED;

    int err = 0;
    PCRE2_SIZE err_offset = 0;
    auto impl = std::make_unique<Impl>();
    impl->flags = flags;
    impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               options, &err, &err_offset, nullptr);
    if (!impl->code) {
        return std::unexpected(error_text(err) + " at offset " + std::to_string(err_offset));
    }
    std::uint32_t captures = 0;
    pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &captures);
    if (captures + 1 > Captures::kMaxGroups) {
        return std::unexpected("too many capture groups");
    }
    impl->groups = captures + 1;
    // JIT is an optimisation: where it is unavailable the interpreter runs
    // the same pattern with the same limits.
    (void)pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);
    impl->mctx = pcre2_match_context_create(nullptr);
    if (!impl->mctx) return std::unexpected("out of memory");
    pcre2_set_match_limit(impl->mctx, kMatchLimit);
    pcre2_set_depth_limit(impl->mctx, kDepthLimit);
    pcre2_jit_stack_assign(impl->mctx, thread_jit_stack, nullptr);
    return Regex(std::move(impl));
}

Regex Regex::must(std::string_view pattern, Flags flags) {
    auto r = compile(pattern, flags);
    if (!r) {
        std::fprintf(stderr, "invalid built-in pattern %.*s: %s\n",
                     static_cast<int>(pattern.size()), pattern.data(), r.error().c_str());
        std::abort();
    }
    return std::move(*r);
}

std::optional<Captures> Regex::search_impl(std::string_view subject, std::size_t offset,
                                           std::size_t end, bool& checked, bool anchored) const {
    if (end > subject.size()) end = subject.size();
    if (offset > end) return std::nullopt;
    std::uint32_t options = anchored ? PCRE2_ANCHORED : 0;
    if (impl_->flags.utf) {
        // Validated here once per call so that the engine need not (and so
        // that invalid input is a non-match rather than undefined behaviour).
        if (!checked) {
            if (!simdjson::validate_utf8(subject.data(), subject.size())) return std::nullopt;
            checked = true;
        }
        options |= PCRE2_NO_UTF_CHECK;
    }
    pcre2_match_data* md = thread_match_data();
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), end, offset,
                         options, md, impl_->mctx);
    // No match, or a search that gave up at the match or depth limit: no match either way.
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Captures c;
    c.count_ = impl_->groups;
    for (std::size_t i = 0; i < c.count_; ++i) {
        if (ov[2 * i] == PCRE2_UNSET) continue;
        c.set_[i] = true;
        c.spans_[i] = Span{ov[2 * i], ov[2 * i + 1]};
    }
    return c;
}

std::expected<std::optional<std::size_t>, int> Regex::find_valid(std::string_view subject,
                                                                 std::size_t offset) const {
    if (offset > subject.size()) return std::optional<std::size_t>{};
    const std::uint32_t options = impl_->flags.utf ? PCRE2_NO_UTF_CHECK : 0;
    pcre2_match_data* md = thread_match_data();
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), offset, options, md, impl_->mctx);
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<std::size_t>{};
    if (rc < 0) return std::unexpected(rc);
    return std::optional<std::size_t>(pcre2_get_ovector_pointer(md)[0]);
}

std::size_t Regex::next_position(std::string_view subject, std::size_t at) const {
    std::size_t next = at + 1;
    if (impl_->flags.utf) {
        while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80)
            ++next;
    }
    return next;
}

}  // namespace util::regex
