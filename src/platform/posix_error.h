// The failure of a system call as a value: what was attempted (the context,
// usually naming the file) and the errno it ended with. Every operation of
// the platform layer reports its failures through this one type.
#pragma once

#include <expected>
#include <string>

#include "core/result.h"

namespace kova::platform {

class PosixError {
 public:
  // `error_number` 0 stands for an end of file that came before the bytes
  // an operation needed.
  PosixError(std::string context, int error_number) : context_(std::move(context)), error_number_(error_number) {}

  int error_number() const { return error_number_; }
  const std::string& context() const { return context_; }
  // The system's own text ("No such file or directory"), or "unexpected end
  // of file" for error number 0.
  std::string system_text() const;
  // "<context>: <system text>", or the system text alone without a context.
  std::string text() const;
  FailureKind failure_kind() const { return FailureKind::Io; }
  // The same failure told in a caller's words ("open /a/b" becomes, say,
  // "acquire nonblocking shared lock for training artifact /a/b").
  PosixError with_context(std::string context) const { return PosixError(std::move(context), error_number_); }

  bool operator==(const PosixError&) const = default;

 private:
  std::string context_;
  int error_number_;
};

template <class T>
using PosixResult = std::expected<T, PosixError>;

// The one way platform code reports a failed call: `context` names the
// operation and its file ("open /tmp/a.bcs2"); `error_number` is errno.
inline std::unexpected<PosixError> posix_error(std::string context, int error_number) {
  return std::unexpected<PosixError>(PosixError(std::move(context), error_number));
}

}  // namespace kova::platform
