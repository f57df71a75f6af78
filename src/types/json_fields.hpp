#pragma once

// One-line writers of a record's members, for every module that writes its
// records with util::json::Writer. Each writes the key and the value; the
// record's own write_json (found by argument-dependent lookup) writes a nested
// record. Forced inline so that each key stays a constant of known length at
// its call site.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/boxed.hpp"
#include "util/json_writer.hpp"

namespace types {
// A digest is a std::array, which argument-dependent lookup does not bring
// back to this namespace: its writer is declared ahead of the templates.
void write_json(util::json::Writer& w, const std::array<std::uint8_t, 32>& v);
}  // namespace types

namespace types::fields {

using util::json::Writer;

[[gnu::always_inline]] inline void value(Writer& w, const std::string& v) {
    w.string(v);
}
// A name given as a view, such as the name of an enumerator.
[[gnu::always_inline]] inline void value(Writer& w, std::string_view v) {
    w.string(v);
}
[[gnu::always_inline]] inline void value(Writer& w, bool v) {
    w.boolean(v);
}
[[gnu::always_inline]] inline void value(Writer& w, std::uint64_t v) {
    w.unsigned_integer(v);
}
[[gnu::always_inline]] inline void value(Writer& w, std::uint32_t v) {
    w.unsigned_integer(v);
}
[[gnu::always_inline]] inline void value(Writer& w, std::int64_t v) {
    w.integer(v);
}
[[gnu::always_inline]] inline void value(Writer& w, double v) {
    w.floating(v);
}
template <class T>
void value(Writer& w, const T& v) {
    write_json(w, v);
}
// A list as an array of its values, in order.
template <class T>
void value(Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const T& item : items) value(w, item);
    w.end_array();
}

template <class T>
[[gnu::always_inline]] inline void member(Writer& w, std::string_view key, const T& v) {
    w.key(key);
    value(w, v);
}

// std::optional or util::Boxed: a value that may be absent.
template <class O>
concept Optional = requires(const O& v) {
    { v.has_value() } -> std::convertible_to<bool>;
    *v;
};

// Null rule: an absent value is written as null.
template <Optional O>
[[gnu::always_inline]] inline void or_null(Writer& w, std::string_view key, const O& v) {
    w.key(key);
    if (v)
        value(w, *v);
    else
        w.null();
}

// Omit rule: an absent value writes no key.
template <Optional O>
[[gnu::always_inline]] inline void or_omit(Writer& w, std::string_view key, const O& v) {
    if (v) {
        w.key(key);
        value(w, *v);
    }
}

template <class T>
[[gnu::always_inline]] inline void list(Writer& w, std::string_view key,
                                        const std::vector<T>& items) {
    w.key(key);
    w.begin_array();
    for (const T& item : items) value(w, item);
    w.end_array();
}

}  // namespace types::fields
