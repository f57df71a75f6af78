#pragma once

// The one regular-expression engine of the backend: PCRE2 with JIT, behind a
// deliberately small surface. Patterns are compiled once (callers keep them in
// function-local statics) and shared read-only between threads; every search
// carries a match limit, so a hostile or merely huge subject costs bounded
// time instead of hanging a read.
//
// Byte mode (utf = false) is what the transcript patterns want: classes such
// as \s, \w and \d are ASCII-only, case folding touches ASCII letters only and
// a class like [^\x00-\x7F] matches any byte of a multi-byte character. Spans
// are byte offsets into the subject either way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace util::regex {

struct Flags {
    bool utf = false;       // characters are UTF-8 sequences (the subject is validated per call)
    bool ucp = false;       // Unicode properties for \s, \w, \d and case folding (needs utf)
    bool caseless = false;  // the same as (?i) at the start of the pattern
    bool extended = false;  // the same as (?x): white space in the pattern carries no meaning
};

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t size() const { return end - begin; }
    bool operator==(const Span&) const = default;
};

// One successful match: group 0 is the whole match. Groups that did not take
// part in the match are absent.
class Captures {
  public:
    static constexpr std::size_t kMaxGroups = 10;

    Span whole() const { return *group(0); }
    std::optional<Span> group(std::size_t index) const;
    // The text of a group within the subject the match was made on; empty when
    // the group did not take part.
    std::string_view str(std::string_view subject, std::size_t index) const;

  private:
    friend class Regex;
    std::array<Span, kMaxGroups> spans_{};
    std::array<bool, kMaxGroups> set_{};
    std::size_t count_ = 0;
};

class Regex {
  public:
    // A compile error carries PCRE2's message and the offset in the pattern.
    static std::expected<Regex, std::string> compile(std::string_view pattern, Flags flags = {});
    // For patterns that are part of the program: a failure is a programming
    // error and ends the process with the compile message.
    static Regex must(std::string_view pattern, Flags flags = {});

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

    // The leftmost match that starts at or after `offset` and lies wholly
    // before `end` (a shorter subject end; npos means the whole subject).
    // Anchors and look-behind still see the whole subject from its start.
    // Nothing is returned when there is no match, or when the match limit is
    // reached (the search gives up rather than running away).
    std::optional<Captures> search(std::string_view subject, std::size_t offset = 0,
                                   std::size_t end = std::string_view::npos) const {
        bool checked = false;
        return search_impl(subject, offset, end, checked);
    }

    // A match that starts exactly at `pos` (an anchored attempt), within
    // [pos, end).
    std::optional<Captures> match_at(std::string_view subject, std::size_t pos,
                                     std::size_t end = std::string_view::npos) const {
        bool checked = false;
        return search_impl(subject, pos, end, checked, true);
    }

    // As match_at, for a subject the caller has already found to be valid
    // UTF-8: many attempts along one long subject then do not validate it
    // again each time.
    std::optional<Captures> match_at_valid(std::string_view subject, std::size_t pos) const {
        bool checked = true;
        return search_impl(subject, pos, std::string_view::npos, checked, true);
    }

    bool is_match(std::string_view subject) const { return search(subject).has_value(); }

    // Where the leftmost match at or after `offset` starts, in a subject the
    // caller has already found to be valid UTF-8 (any subject in byte mode).
    // Unlike search, a search that gave up at the match or depth limit is an
    // error rather than "no match": a caller that skips work on a definite no
    // must not skip it on a maybe.
    std::expected<std::optional<std::size_t>, int> find_valid(std::string_view subject,
                                                              std::size_t offset = 0) const;

    // Calls f(const Captures&) for every non-overlapping match from left to
    // right within [offset, end). f may return false to stop early (any other
    // return type is ignored).
    template <class F>
    void for_each(std::string_view subject, F&& f, std::size_t offset = 0,
                  std::size_t end = std::string_view::npos) const {
        if (end > subject.size()) end = subject.size();
        bool checked = false;  // a UTF-8 subject is validated once, not per match
        while (offset <= end) {
            auto m = search_impl(subject, offset, end, checked);
            if (!m) return;
            Span w = m->whole();
            if constexpr (std::is_same_v<decltype(f(*m)), bool>) {
                if (!f(*m)) return;
            } else {
                f(*m);
            }
            offset = w.end > w.begin ? w.end : next_position(subject, w.end);
        }
    }

  private:
    struct Impl;
    explicit Regex(std::unique_ptr<Impl> impl);
    std::size_t next_position(std::string_view subject, std::size_t at) const;
    std::optional<Captures> search_impl(std::string_view subject, std::size_t offset,
                                        std::size_t end, bool& checked,
                                        bool anchored = false) const;

    std::unique_ptr<Impl> impl_;
};

}  // namespace util::regex
