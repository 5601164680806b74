// Reading of semantic-v1 documents. A document is accepted only when it is
// JSON whose members describe a dataset through the typed record
// construction, the dataset passes validation, and the canonical writer
// reproduces the document's JSON value from that dataset.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "semantic/dataset.h"
#include "semantic/failure.h"
#include "semantic/limits.h"

namespace kova {

// Why a document was refused: one location in the document, or the
// validation failures of the dataset it describes (including the bounds the
// reader enforces before it builds channel-basis constructions).
struct CanonicalParseError {
  struct Document {
    std::string path;     // JSON path such as "$.subjects[0].id"
    std::string message;  // plain lower-case text
    bool show_path = true;
    bool operator==(const Document&) const = default;
  };

  std::variant<Document, ValidationReport> value;

  static CanonicalParseError document(std::string message, std::string path, bool show_path = true) {
    return CanonicalParseError{Document{std::move(path), std::move(message), show_path}};
  }
  static CanonicalParseError validation(ValidationReport report) { return CanonicalParseError{std::move(report)}; }

  bool is_validation() const { return std::holds_alternative<ValidationReport>(value); }

  // "<message> at <path>", the message alone when the path is not shown, or
  // the report's text.
  std::string text() const;
  bool operator==(const CanonicalParseError&) const = default;
};

// Parses a semantic-v1 document into a validated dataset. The default
// structural limits are the ones the system always uses; the same record is
// handed to the validator.
std::expected<Dataset, CanonicalParseError> parse_canonical_json(std::span<const std::uint8_t> document,
                                                                 const StructuralLimits& limits = {});

}  // namespace kova
