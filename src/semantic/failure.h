// Validation findings. A ValidationFailure records one broken rule; a
// ValidationReport holds them in the order the rules found them. Callers see
// only the text: "<diagnostic id> at <path>" per failure, joined by
// "; ".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/ids.h"
#include "semantic/records.h"

namespace kova {

// What kind of rule was broken. The values are stable: the diagnostic id of
// a code is "KOVA-E" followed by the value plus one in three digits.
enum class FailureCode : std::uint8_t {
  DuplicateId = 0,
  DanglingReference = 1,
  InvalidExactNumber = 2,
  InvalidShapeOrExtent = 3,
  PayloadMismatch = 4,
  UnresolvedClock = 5,
  UnresolvedCoordinateFrame = 6,
  InvalidCalibration = 7,
  ProofMisuse = 8,
  PolicyRelaxation = 9,
  NonfiniteMetadata = 10,
  StructuralLimit = 11,
  UnsupportedSemanticExtension = 12,
};
inline constexpr int kFailureCodeCount = 13;

// "KOVA-E001" for DuplicateId through "KOVA-E013" for
// UnsupportedSemanticExtension.
std::string_view diagnostic_id(FailureCode code);

enum class FailureSeverity : std::uint8_t { Error = 0, Warning = 1 };

// Whether the same input may succeed on a new attempt. Every failure this
// system produces is AfterCorrection.
enum class RetryClass : std::uint8_t { Never = 0, Immediate = 1, AfterCorrection = 2, Transient = 3 };

// A rule family named by a namespace and a code ("kova" / "validation").
struct NamespaceCode {
  std::string ns;
  std::string code;
  bool operator==(const NamespaceCode&) const = default;
};

// Which body of rules a finding comes from.
struct FailureOrigin {
  std::variant<NamespaceCode, ConceptId> value;

  // The origin of every finding of this system's validator and parser.
  static FailureOrigin kova_validation() { return FailureOrigin{NamespaceCode{"kova", "validation"}}; }
  bool operator==(const FailureOrigin&) const = default;
};

struct ValidationFailure {
  FailureCode code = FailureCode::DuplicateId;
  FailureSeverity severity = FailureSeverity::Error;
  std::string path;
  std::optional<ObjectId> related_object;
  FailureOrigin origin = FailureOrigin::kova_validation();
  RetryClass retry_class = RetryClass::AfterCorrection;
  std::optional<SemanticRef> affected_scope;  // the object whose scope the finding affects
  std::vector<ContentId> evidence;

  ValidationFailure() = default;
  // A fresh Error finding of the kova validation family at `path`, retry
  // class AfterCorrection, no related object, scope or evidence.
  ValidationFailure(FailureCode failure_code, std::string failure_path)
      : code(failure_code), path(std::move(failure_path)) {}
  ValidationFailure(FailureCode failure_code, std::string_view failure_path)
      : code(failure_code), path(failure_path) {}
  ValidationFailure(FailureCode failure_code, const char* failure_path)
      : code(failure_code), path(failure_path) {}

  ValidationFailure& with_related(const ObjectId& id) {
    related_object = id;
    return *this;
  }
  ValidationFailure& with_evidence(const ContentId& id) {
    evidence.push_back(id);
    return *this;
  }

  // "<diagnostic id> at <path>", for example "KOVA-E006 at streams[0].clock_id".
  std::string text() const;
  // Appends text() to `out`, for joining many without a copy each.
  void append_text(std::string& out) const;
  bool operator==(const ValidationFailure&) const = default;
};

struct ValidationReport {
  std::vector<ValidationFailure> failures;

  bool empty() const { return failures.empty(); }
  std::size_t size() const { return failures.size(); }
  // Appends at the end: no sorting, merging or removal of repeats.
  ValidationFailure& add(ValidationFailure failure) {
    failures.push_back(std::move(failure));
    return failures.back();
  }
  ValidationFailure& add(FailureCode code, std::string path) {
    failures.emplace_back(code, std::move(path));
    return failures.back();
  }
  // The failures' texts in report order joined by "; "; empty for an empty
  // report.
  std::string text() const;
  bool operator==(const ValidationReport&) const = default;
};

}  // namespace kova
