// How the failures of the layers below reach a store caller: each becomes a
// kova::Error with its exact text and the kind that says how it is raised.
#pragma once

#include <string>

#include "bcs/error.h"
#include "core/result.h"
#include "platform/posix_error.h"
#include "training/error.h"

namespace kova::store {

inline Error invalid_error(std::string message) { return Error{std::move(message), FailureKind::Invalid}; }
inline Error from_training(const training::TrainingError& error) { return invalid_error(error.text()); }
// "BCS2 error: <text form>", as every store reports a container failure.
inline Error from_bcs2(const bcs::Bcs2Error& error) { return invalid_error("BCS2 error: " + error.text()); }
// "<context>: <system text>", an operating-system failure.
inline Error from_posix(const platform::PosixError& error) { return Error{error.text(), FailureKind::Io}; }
// The same failure told with a caller's prefix: "<context>: <system text>".
inline Error io_error(std::string context, const platform::PosixError& error) {
  return Error{std::move(context) + ": " + error.system_text(), FailureKind::Io};
}
inline std::unexpected<Error> store_fail(std::string message) { return std::unexpected(invalid_error(std::move(message))); }

// Runs `expr` (a TrainingResult) and returns its failure as an Error.
#define KOVA_STORE_TRAINING_TRY(lhs, expr)                                                   \
  KOVA_STORE_TRAINING_TRY_IMPL_(KOVA_CONCAT_(kova_store_training_, __COUNTER__), lhs, expr)
#define KOVA_STORE_TRAINING_TRY_IMPL_(tmp, lhs, expr)                        \
  auto tmp = (expr);                                                         \
  if (!tmp) return std::unexpected(::kova::store::from_training(tmp.error())); \
  lhs = std::move(*tmp)

}  // namespace kova::store
