/*
 * Formats a PosixError. Error number 0 means an early end of file; any other number gets the
 * generic category's system message.
 */
#include "platform/posix_error.h"

#include <system_error>

namespace kova::platform {

std::string PosixError::system_text() const {
  if (error_number_ == 0) return "unexpected end of file";
  return std::generic_category().message(error_number_);
}

std::string PosixError::text() const {
  if (context_.empty()) return system_text();
  return context_ + ": " + system_text();
}

}  // namespace kova::platform
