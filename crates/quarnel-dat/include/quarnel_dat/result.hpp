/*
 * Holds either a success value or an error, in a variant where index 0 is the value and index 1
 * the error. A constructor argument that can build `T` always becomes the value; it becomes the
 * error only when it builds `E` but not `T`. Every accessor checks which alternative is held and
 * throws `BadResultAccess` on a mismatch. The `void` specialization holds only an optional error,
 * so default construction means success.
 */
#pragma once

// A value or an error: the return type of every fallible operation of the library.

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarnel_dat {

// Only declared here, so `DatError` can be the default error type without this header including
// its definition.
struct DatError;

/// Thrown by `Result::value()` / `Result::error()` when the other alternative is held.
class BadResultAccess : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

template <class T, class E = DatError>
class [[nodiscard]] Result {
    // With equal types every argument could build `T`, so the error constructor could never be
    // chosen.
    static_assert(!std::is_same_v<std::decay_t<T>, std::decay_t<E>>,
                  "value and error types must differ");

  public:
    using value_type = T;
    using error_type = E;

    // Success: anything that builds the value type.
    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result>)
        Result(U&& value)
        : storage_(std::in_place_index<0>, std::forward<U>(value)) {}

    // Failure: the error itself, or anything that converts to it but not to the value.
    template <class G>
    requires(std::is_constructible_v<E, G&&> && !std::is_constructible_v<T, G&&> &&
             !std::is_same_v<std::remove_cvref_t<G>, Result>) Result(G&& error)
        : storage_(std::in_place_index<1>, std::forward<G>(error)) {}

    // Index 0 is the alternative the value constructor fills through `in_place_index<0>`.
    bool has_value() const noexcept { return storage_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(checked_value()); }
    const T& value() const& { return std::get<0>(checked_value()); }
    // Moves the value out; the `Result` still reports `has_value()`, but now holds a moved-from
    // value.
    T&& value() && { return std::get<0>(std::move(checked_value())); }

    E& error() & { return std::get<1>(checked_error()); }
    const E& error() const& { return std::get<1>(checked_error()); }
    E&& error() && { return std::get<1>(std::move(checked_error())); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    // `std::move(*this)` makes `value()` pick its rvalue overload, so the value is moved, not
    // copied.
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

  private:
    // Returns the whole variant after the check, so the `std::get` that follows cannot throw
    // `bad_variant_access`.
    std::variant<T, E>& checked_value() {
        if (!has_value())
            throw BadResultAccess("Result holds an error, not a value");
        return storage_;
    }
    const std::variant<T, E>& checked_value() const {
        if (!has_value())
            throw BadResultAccess("Result holds an error, not a value");
        return storage_;
    }
    std::variant<T, E>& checked_error() {
        if (has_value())
            throw BadResultAccess("Result holds a value, not an error");
        return storage_;
    }
    const std::variant<T, E>& checked_error() const {
        if (has_value())
            throw BadResultAccess("Result holds a value, not an error");
        return storage_;
    }

    std::variant<T, E> storage_;
};

/// Success without a value, or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    // An empty `error_` makes the default-built object a success.
    Result() = default;

    // No value type competes here, so any argument that builds `E` becomes the error.
    template <class G>
    requires(std::is_constructible_v<E, G&&> && !std::is_same_v<std::remove_cvref_t<G>, Result>)
        Result(G&& error)
        : error_(std::in_place, std::forward<G>(error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    void value() const {
        if (!has_value())
            throw BadResultAccess("Result holds an error, not a value");
    }

    E& error() & { return checked_error(); }
    const E& error() const& { return checked_error(); }
    E&& error() && { return std::move(checked_error()); }

  private:
    E& checked_error() {
        if (!error_)
            throw BadResultAccess("Result holds a value, not an error");
        return *error_;
    }
    const E& checked_error() const {
        if (!error_)
            throw BadResultAccess("Result holds a value, not an error");
        return *error_;
    }

    // Empty means success; set only by the error constructor.
    std::optional<E> error_;
};

}  // namespace quarnel_dat
