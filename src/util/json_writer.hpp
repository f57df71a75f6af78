#pragma once

// Streaming JSON writer: one pass over a value straight into a byte sink, in
// the compact form the UI reads and the watch digest hashes. The same calls
// produce the same bytes whatever the sink, so a digest computed through
// Sha256Sink always matches the text a command answers with.
//
// Byte rules:
// - no whitespace; separators are inserted automatically (the indented mode
//   puts each member and element on a line of its own, two spaces deeper per
//   level, with ": " after a key; an empty container stays "{}" or "[]");
// - strings: exactly '"', '\\' and U+0000..U+001F are escaped ("\b", "\t",
//   "\n", "\f", "\r", else "\u00xx" in lowercase hex); "/", U+007F and
//   non-ASCII bytes pass through raw. Text must already be valid UTF-8: the
//   readers guarantee it, and the writer copies bytes as they are;
// - integers in plain decimal;
// - doubles in the shortest form that reads back to the same value, a whole
//   number keeping ".0"; magnitudes from 1e16 up and below 1e-5 use an
//   exponent ("1e16", "1.5e-7"); NaN and infinities are written as null.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/sha256.hpp"

namespace util::json {

// Where the bytes go when they do not go to a string. consume() is called
// with large chunks (tens of KiB), never per value.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual std::expected<void, std::string> consume(std::string_view bytes) = 0;
};

// Feeds every byte into one running SHA-256 state and keeps none of them.
// A long stream is hashed on a thread of its own (util::HashBehind) while the
// writer goes on producing the next bytes, so that digesting a large transcript costs little
// more than hashing it. A short one is hashed on the caller's thread, where
// starting a thread would cost more than it saves; bytes still waiting when a
// digest is read (a prefix matched message by message) are hashed there too.
class Sha256Sink final : public Sink {
  public:
    Sha256Sink();
    ~Sha256Sink() override;
    Sha256Sink(const Sha256Sink&) = delete;
    Sha256Sink& operator=(const Sha256Sink&) = delete;

    std::expected<void, std::string> consume(std::string_view bytes) override;
    // The running state; flush the writer first so that it holds every byte.
    Sha256& state();
    Sha256Digest peek();
    Sha256Digest finish();

  private:
    struct Pipeline;
    void settle();

    Sha256 hash_;
    std::size_t inline_bytes_ = 0;
    std::unique_ptr<Pipeline> pipeline_;
};

// Reserves room for an answer of about `bytes` in `out` in one allocation;
// a large one is backed by huge pages where the system offers them, since
// faulting in fresh memory page by page costs more than writing it.
void reserve_buffer(std::string& out, std::size_t bytes);

class Writer {
  public:
    enum class Indent { none, two_spaces };

    // Appends to `out` (after what it already holds). The string holds the
    // exact text once flush() has been called or the writer is destroyed;
    // until then it may carry spare bytes at its end.
    explicit Writer(std::string& out, Indent indent = Indent::none);
    // Stages bytes in a fixed buffer and hands them to `sink` in large chunks.
    explicit Writer(Sink& sink);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void begin_object() { open('{'); }
    void end_object() { shut('}'); }
    void begin_array() { open('['); }
    void end_array() { shut(']'); }

    // A member name of the record's own vocabulary: plain ASCII that needs no
    // escaping, written verbatim.
    void key(std::string_view name) {
        if (indent_ || name.size() > kShortPiece) [[unlikely]] {
            key_general(name);
            return;
        }
        char* o = start_value(name.size() + 3);
        *o++ = '"';
        std::memcpy(o, name.data(), name.size());
        o += name.size();
        o[0] = '"';
        o[1] = ':';
        cur_ = o + 2;
        need_comma_ = false;
    }
    // A member name taken from data: escaped like any string.
    void key_text(std::string_view name);

    void string(std::string_view text);
    void null() { literal("null"); }
    void boolean(bool value) { value ? literal("true") : literal("false"); }
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void floating(double value);

    // Bytes written as they are, outside the separator logic (for example
    // the line feed after each message of a digest).
    void raw(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    // A value given as JSON text, written as it is in the value's place.
    void raw_value(std::string_view json) { literal(json); }

    // Buffer mode: the offset in the string where the next byte goes (so a
    // caller can note where each value it writes begins and ends).
    std::size_t offset() const {
        return out_ != nullptr ? static_cast<std::size_t>(cur_ - out_->data()) : 0;
    }

    // Buffer mode: `hook(context)` runs just before the string's bytes move
    // to a larger block, so that a reader of them on another thread can
    // finish with the old block first.
    void before_relocation(void (*hook)(void*), void* context) {
        relocate_hook_ = hook;
        relocate_context_ = context;
    }

    // Buffer: commits the exact text to the string. Sink: hands over every
    // staged byte. Reports the first error of the sink, if any; after an
    // error the remaining output is dropped.
    std::expected<void, std::string> flush();

  private:
    // Keys and literals up to this long take the compact form's short path: one
    // room check for the separator and the piece, the write position kept in a
    // register throughout. (Kept in the member, every byte stored would make the
    // compiler reload it, since char stores may alias anything.)
    static constexpr std::size_t kShortPiece = 64;

    void separator() {
        if (need_comma_) put(',');
        if (indent_) [[unlikely]]
            open_line();
    }
    // Compact form: room for a separator and `n` more bytes; the comma is
    // stored either way and kept only when one is due. Returns where the
    // value's own bytes go.
    [[gnu::always_inline]] char* start_value(std::size_t n) {
        ensure(n + 1);
        const bool comma = need_comma_;
        char* o = cur_;
        *o = ',';
        return o + comma;
    }
    // Either form: where a number of at most `n` bytes goes, its separator written.
    char* start_number(std::size_t n) {
        if (indent_) [[unlikely]] {
            separator();
            ensure(n);
            return cur_;
        }
        return start_value(n);
    }
    void open(char bracket) {
        if (indent_) [[unlikely]] {
            open_general(bracket);
            return;
        }
        char* o = start_value(1);
        *o = bracket;
        cur_ = o + 1;
        need_comma_ = false;
        ++depth_;
    }
    void shut(char bracket) {
        if (indent_) [[unlikely]]
            close_line();
        put(bracket);
        close();
    }
    // The indented mode's steps stay out of line: inlined into every record
    // writer, they cost the compact form (answers and digests) a fifth of its
    // speed in registers and code size.
    // A value inside a container starts a line of its own, unless it follows its key.
    [[gnu::noinline]] void open_line();
    // A container that holds anything closes on a line of its own.
    [[gnu::noinline]] void close_line();
    void line_break(int level);
    void close() {
        --depth_;
        need_comma_ = depth_ > 0;
    }
    void literal(std::string_view text) {
        if (indent_ || text.size() > kShortPiece) [[unlikely]] {
            literal_general(text);
            return;
        }
        char* o = start_value(text.size());
        std::memcpy(o, text.data(), text.size());
        cur_ = o + text.size();
        need_comma_ = depth_ > 0;
    }
    // The same steps for the indented form and for long pieces, out of line.
    [[gnu::noinline]] void open_general(char bracket);
    [[gnu::noinline]] void key_general(std::string_view name);
    [[gnu::noinline]] void literal_general(std::string_view text);
    void put(char c) {
        if (cur_ == end_) make_room(1);
        *cur_++ = c;
    }
    void ensure(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) < n) make_room(n);
    }
    void write(const char* data, std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) >= n) {
            std::memcpy(cur_, data, n);
            cur_ += n;
        } else {
            write_slow(data, n);
        }
    }

    // Buffer: grows the string. Sink: hands the stage over; n is at most a
    // few dozen bytes there.
    void make_room(std::size_t n);
    void write_slow(const char* data, std::size_t n);
    void write_escaped(const char* p, const char* e);
    void drain();

    char* cur_ = nullptr;
    char* end_ = nullptr;
    std::string* out_ = nullptr;  // buffer mode
    Sink* sink_ = nullptr;        // sink mode
    std::unique_ptr<char[]> stage_;
    std::optional<std::string> error_;
    void (*relocate_hook_)(void*) = nullptr;
    void* relocate_context_ = nullptr;
    int depth_ = 0;
    bool need_comma_ = false;
    bool indent_ = false;
    bool after_key_ = false;
};

}  // namespace util::json
