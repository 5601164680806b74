/*
 * Maps each Bcs2ErrorKind to its name and builds the errors that carry a payload. The named
 * constructors store an integer (enumeration codes included) in value_, a minor version in minor_,
 * or a ContentId in id_. text() reads back whichever field its kind uses, so each constructor and
 * its text case must agree. Bcs2FileError holds either a format error or a system input/output
 * failure, and its text puts a prefix before the format or system message.
 */
#include "bcs/error.h"

#include <array>

namespace kova::bcs {

namespace {

// Indexed by the enum's ordinal, so entry n must name the nth enumerator of Bcs2ErrorKind. A new
// kind needs its name at the same position and the array size raised.
constexpr std::array<std::string_view, 32> kNames{
    "TooShort", "BadMagic", "UnsupportedVersion", "UnsupportedSemanticGeneration",
    "UnsupportedCapabilities", "UnknownProfile", "UnknownRootKind", "UnknownStorageContract",
    "UnknownPrivacyMode", "StorageContractNotImplemented", "PrivacyModeNotImplemented",
    "UnsupportedIntegrity", "ProfileRootMismatch", "ProfileNotPortable", "DuplicateFrame",
    "IncompletePortableClosure", "ExtraPortableFrame", "InvalidEncryptedEnvelope",
    "AuthenticationFailed", "BoundsExceeded", "InvalidExtent", "NonCanonicalLayout",
    "CatalogCorrupt", "CatalogDigestMismatch", "FrameDigestMismatch", "FrameIdentityMismatch",
    "FileFrameKindNotSupported", "RootIdentityMismatch", "GenerationRootMismatch",
    "SemanticEncoding", "MissingPayload", "PayloadDescriptorMismatch",
};

}  // namespace

// kind must be one of the 32 declared enumerators. For example, UnknownProfile has ordinal 5 and
// yields "UnknownProfile".
std::string_view bcs2_error_name(Bcs2ErrorKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

Bcs2Error Bcs2Error::of(Bcs2ErrorKind kind) { return Bcs2Error(kind); }

// Each generated constructor widens its argument to 64 bits. Enumeration arguments are stored as
// their code, so text() can cast value_ back and print the name.
#define KOVA_BCS2_INT_ERROR(fn, Kind, Type)        \
  Bcs2Error Bcs2Error::fn(Type v) {                \
    Bcs2Error e(Bcs2ErrorKind::Kind);              \
    e.value_ = static_cast<std::uint64_t>(v);      \
    return e;                                      \
  }
KOVA_BCS2_INT_ERROR(unsupported_semantic_generation, UnsupportedSemanticGeneration, std::uint32_t)
KOVA_BCS2_INT_ERROR(unsupported_capabilities, UnsupportedCapabilities, std::uint64_t)
KOVA_BCS2_INT_ERROR(unknown_profile, UnknownProfile, std::uint32_t)
KOVA_BCS2_INT_ERROR(unknown_root_kind, UnknownRootKind, std::uint8_t)
KOVA_BCS2_INT_ERROR(unknown_storage_contract, UnknownStorageContract, std::uint8_t)
KOVA_BCS2_INT_ERROR(unknown_privacy_mode, UnknownPrivacyMode, std::uint8_t)
KOVA_BCS2_INT_ERROR(unsupported_integrity, UnsupportedIntegrity, std::uint8_t)
KOVA_BCS2_INT_ERROR(storage_contract_not_implemented, StorageContractNotImplemented, StorageContract)
KOVA_BCS2_INT_ERROR(privacy_mode_not_implemented, PrivacyModeNotImplemented, PrivacyMode)
KOVA_BCS2_INT_ERROR(file_frame_kind_not_supported, FileFrameKindNotSupported, FrameKind)
#undef KOVA_BCS2_INT_ERROR

Bcs2Error Bcs2Error::unsupported_version(std::uint16_t major, std::uint16_t minor) {
  Bcs2Error e(Bcs2ErrorKind::UnsupportedVersion);
  // The major version goes in value_, the shared integer field, and the minor version in its own
  // field.
  e.value_ = major;
  e.minor_ = minor;
  return e;
}

// These constructors set only id_, leaving value_ and minor_ at zero, so the defaulted equality
// compares the kind and the id in effect.
#define KOVA_BCS2_ID_ERROR(fn, Kind)               \
  Bcs2Error Bcs2Error::fn(const ContentId& id) {   \
    Bcs2Error e(Bcs2ErrorKind::Kind);              \
    e.id_ = id;                                    \
    return e;                                      \
  }
KOVA_BCS2_ID_ERROR(incomplete_portable_closure, IncompletePortableClosure)
KOVA_BCS2_ID_ERROR(extra_portable_frame, ExtraPortableFrame)
KOVA_BCS2_ID_ERROR(missing_payload, MissingPayload)
KOVA_BCS2_ID_ERROR(payload_descriptor_mismatch, PayloadDescriptorMismatch)
#undef KOVA_BCS2_ID_ERROR

std::string Bcs2Error::text() const {
  std::string text(bcs2_error_name(kind_));
  // Appends a payload in parentheses after the name, as in "UnknownProfile(7)".
  auto in_parens = [&text](std::string_view payload) {
    text += '(';
    text += payload;
    text += ')';
  };
  switch (kind_) {
    // Version is the only kind with two numbers, so it takes a braced form instead of parentheses.
    case Bcs2ErrorKind::UnsupportedVersion:
      text += " { major: " + std::to_string(value_) + ", minor: " + std::to_string(minor_) + " }";
      break;
    case Bcs2ErrorKind::UnsupportedSemanticGeneration:
    case Bcs2ErrorKind::UnsupportedCapabilities:
    case Bcs2ErrorKind::UnknownProfile:
    case Bcs2ErrorKind::UnknownRootKind:
    case Bcs2ErrorKind::UnknownStorageContract:
    case Bcs2ErrorKind::UnknownPrivacyMode:
    case Bcs2ErrorKind::UnsupportedIntegrity:
      in_parens(std::to_string(value_));
      break;
    // Enumeration payloads are cast back from value_ and printed by name rather than by number.
    case Bcs2ErrorKind::StorageContractNotImplemented:
      in_parens(storage_contract_name(static_cast<StorageContract>(value_)));
      break;
    case Bcs2ErrorKind::PrivacyModeNotImplemented:
      in_parens(privacy_mode_name(static_cast<PrivacyMode>(value_)));
      break;
    case Bcs2ErrorKind::FileFrameKindNotSupported:
      in_parens(frame_kind_name(static_cast<FrameKind>(value_)));
      break;
    // ContentId payloads print as hex.
    case Bcs2ErrorKind::IncompletePortableClosure:
    case Bcs2ErrorKind::ExtraPortableFrame:
    case Bcs2ErrorKind::MissingPayload:
    case Bcs2ErrorKind::PayloadDescriptorMismatch:
      in_parens(id_.hex());
      break;
    // Kinds without a payload print only their name.
    default:
      break;
  }
  return text;
}

// Wraps the number in a PosixError with an empty context and reuses the overload below.
Bcs2FileError Bcs2FileError::io(int error_number) { return io(platform::PosixError({}, error_number)); }

Bcs2FileError Bcs2FileError::io(const platform::PosixError& error) {
  // Keeps only the error number and the system text.
  return Bcs2FileError(Io{error.error_number(), error.system_text()});
}

// Error number 0 is the platform's end of file: "unexpected end of file".
Bcs2FileError Bcs2FileError::unexpected_end_of_file() { return io(0); }

std::string Bcs2FileError::text() const {
  // A format error delegates to Bcs2Error::text, and an input/output error uses the stored system
  // message.
  if (is_format()) return "BCS2 error: " + format().text();
  return "BCS2 file I/O error: " + io_error().message;
}

}  // namespace kova::bcs
