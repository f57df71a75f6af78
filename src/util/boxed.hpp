/*
 * Holds a T through a single unique_ptr whose null state is the only mark of emptiness, so every
 * query, comparison and reset comes down to that pointer. Copy assignments from another box or an
 * optional go through assign_from, which writes into the block already held; emplace makes a new
 * block instead. The star and arrow operators read without a check, while value() goes through
 * checked() and throws on an empty box.
 */
#pragma once

// An optional value kept on the heap: one pointer wide when empty. For the rarely set
// members of records that are made by the hundred thousand (a transcript's blocks), where
// an inline std::optional of every such member would multiply the memory every record
// takes, faults in and frees, though almost all of them are empty. It reads and assigns
// like std::optional; copies are deep.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace util {

template <class T>
class Boxed {
  public:
    using value_type = T;

    Boxed() noexcept = default;
    Boxed(std::nullopt_t) noexcept {}
    Boxed(const Boxed& other)
        : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    // Moving hands over the pointer, so the source ends up empty, unlike a moved-from
    // std::optional, which still holds a value.
    Boxed(Boxed&&) noexcept = default;
    Boxed(const std::optional<T>& other) : value_(other ? std::make_unique<T>(*other) : nullptr) {}
    Boxed(std::optional<T>&& other)
        : value_(other ? std::make_unique<T>(std::move(*other)) : nullptr) {}
    // The exclusions leave boxes, nullopt and optionals to their own overloads; without them a
    // non-const Boxed lvalue would match U&& better than the copy constructor.
    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Boxed> &&
             !std::is_same_v<std::decay_t<U>, std::nullopt_t> &&
             !std::is_same_v<std::decay_t<U>, std::optional<T>>) Boxed(U&& value)
        : value_(std::make_unique<T>(std::forward<U>(value))) {}

    Boxed& operator=(const Boxed& other) {
        if (this != &other) assign_from(other.value_.get());
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    Boxed& operator=(std::nullopt_t) noexcept {
        value_.reset();
        return *this;
    }
    Boxed& operator=(const std::optional<T>& other) {
        assign_from(other ? &*other : nullptr);
        return *this;
    }
    // The optional passed in stays engaged around a moved-from value; only the box changes hands.
    Boxed& operator=(std::optional<T>&& other) {
        if (!other) {
            value_.reset();
        } else {
            emplace(std::move(*other));
        }
        return *this;
    }
    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Boxed> &&
             !std::is_same_v<std::decay_t<U>, std::nullopt_t> &&
             !std::is_same_v<std::decay_t<U>, std::optional<T>>) Boxed&
    operator=(U&& value) {
        // The new T is built before the old one is overwritten, so `value` may refer to a part of
        // the current content. The block stays, and so do pointers to it.
        if (value_) {
            *value_ = T(std::forward<U>(value));
        } else {
            value_ = std::make_unique<T>(std::forward<U>(value));
        }
        return *this;
    }

    template <class... Args>
    T& emplace(Args&&... args) {
        // The new object is complete before the old one is freed: arguments may refer to the old
        // value, and a throwing constructor leaves it in place. References taken earlier dangle
        // afterwards.
        value_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *value_;
    }
    void reset() noexcept { value_.reset(); }

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return value_ != nullptr; }

    // The caller must know that the box is full: dereferencing an empty one is undefined.
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }
    T& value() & { return checked(); }
    // The cast only lets both overloads share checked(), which reads the pointer and changes
    // nothing.
    const T& value() const& { return const_cast<Boxed*>(this)->checked(); }

    template <class U>
    T value_or(U&& fallback) const& {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }

    // The same value as an inline optional, for callers that hold one.
    std::optional<T> optional() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        // Two empty boxes are equal, and an empty one differs from any full one; the values are
        // compared only when both exist.
        if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
        return *a.value_ == *b.value_;
    }
    friend bool operator==(const Boxed& a, std::nullopt_t) { return !a.value_; }
    friend bool operator==(const Boxed& a, const std::optional<T>& b) {
        if (!a.value_ || !b) return !a.value_ && !b;
        return *a.value_ == *b;
    }
    template <class U>
    requires(!std::is_same_v<std::decay_t<U>, Boxed> &&
             !std::is_same_v<std::decay_t<U>, std::nullopt_t> &&
             !std::is_same_v<std::decay_t<U>, std::optional<T>>) friend bool
    operator==(const Boxed& a, const U& b) {
        return a.value_ && *a.value_ == b;
    }

  private:
    // A null `other` empties the box. A full box is assigned in place, which saves an allocation
    // and keeps its address.
    void assign_from(const T* other) {
        if (other == nullptr) {
            value_.reset();
        } else if (value_) {
            *value_ = *other;
        } else {
            value_ = std::make_unique<T>(*other);
        }
    }
    T& checked() {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }

    std::unique_ptr<T> value_;
};

}  // namespace util
