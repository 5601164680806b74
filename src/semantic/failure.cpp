#include "semantic/failure.h"

#include <array>

namespace kova {

namespace {
constexpr std::array<std::string_view, kFailureCodeCount> kDiagnosticIds = {
    "KOVA-E001", "KOVA-E002", "KOVA-E003", "KOVA-E004", "KOVA-E005", "KOVA-E006", "KOVA-E007",
    "KOVA-E008", "KOVA-E009", "KOVA-E010", "KOVA-E011", "KOVA-E012", "KOVA-E013",
};
}  // namespace

std::string_view diagnostic_id(FailureCode code) {
  const auto index = static_cast<std::size_t>(code);
  // Codes are only ever created from the enumeration; an out-of-range value
  // is a broken invariant, shown rather than read out of bounds.
  if (index >= kDiagnosticIds.size()) return "KOVA-E???";
  return kDiagnosticIds[index];
}

void ValidationFailure::append_text(std::string& out) const {
  out.append(diagnostic_id(code));
  out.append(" at ");
  out.append(path);
}

std::string ValidationFailure::text() const {
  std::string out;
  append_text(out);
  return out;
}

std::string ValidationReport::text() const {
  std::string out;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i != 0) out.append("; ");
    failures[i].append_text(out);
  }
  return out;
}

}  // namespace kova
