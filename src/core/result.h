// Failures are values: every fallible operation returns std::expected with
// the error type of its subsystem. The macros keep propagation short.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kova {

// The plain failure of the core value types: one message, lower-case, no
// trailing period (for example "identifiers must use lower-case hexadecimal").
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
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
