// Failures are values: every fallible operation returns std::expected with
// the error type of its subsystem. The macros keep propagation short.
//
// Every error type of the system has the same text accessor, `text()`: the
// exact failure text a caller sees (plain lower-case words, no trailing
// period). An error type that can be more than an invalid input also says
// how it reaches a caller through `failure_kind()`; `failure_kind_of` reads
// it, and every other error type is an invalid input.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kova {

// How a failure reaches a caller. The binding layer maps each kind to one
// exception in one place.
enum class FailureKind : std::uint8_t {
  Invalid,   // malformed or refused input: the module's own logic said no
  Io,        // the operating system refused a file operation
  NotFound,  // a looked-up key that is not held; the text is the key
  Fault,     // an internal invariant broke
};

// The plain failure of the core value types: one message, lower-case, no
// trailing period (for example "identifiers must use lower-case hexadecimal").
struct Error {
  std::string message;
  FailureKind kind = FailureKind::Invalid;

  const std::string& text() const { return message; }
  FailureKind failure_kind() const { return kind; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// An internal invariant broke (a library refused work it cannot refuse, a
// constant input stopped being valid): not the caller's input at fault.
inline std::unexpected<Error> internal_fault(std::string message) {
  return std::unexpected<Error>(Error{std::move(message), FailureKind::Fault});
}

// An error type: anything with the text accessor.
template <class E>
concept ErrorValue = requires(const E& error) {
  { error.text() } -> std::convertible_to<std::string_view>;
};

template <ErrorValue E>
FailureKind failure_kind_of(const E& error) {
  if constexpr (requires { { error.failure_kind() } -> std::same_as<FailureKind>; }) {
    return error.failure_kind();
  } else {
    return FailureKind::Invalid;
  }
}

}  // namespace kova

#define KOVA_CONCAT_INNER_(a, b) a##b
#define KOVA_CONCAT_(a, b) KOVA_CONCAT_INNER_(a, b)

// KOVA_TRY(expr): return the failure of `expr` unchanged.
#define KOVA_TRY(expr)                                        \
  do {                                                        \
    auto&& kova_try_result_ = (expr);                         \
    if (!kova_try_result_)                                    \
      return std::unexpected(std::move(kova_try_result_).error()); \
  } while (0)

// KOVA_ASSIGN_OR_RETURN(lhs, expr): `lhs = *expr`, or return its failure.
#define KOVA_ASSIGN_OR_RETURN(lhs, expr) \
  KOVA_ASSIGN_OR_RETURN_IMPL_(KOVA_CONCAT_(kova_assign_, __COUNTER__), lhs, expr)
#define KOVA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)       \
  auto tmp = (expr);                                      \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
