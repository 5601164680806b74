// Bcs2Error: the one failure value of the BCS2 container, with its text form
// (the variant name, then its payload: "UnknownProfile(7)",
// "UnsupportedVersion { major: 3, minor: 0 }",
// "PrivacyModeNotImplemented(EncryptedOpaque)"). Bcs2FileError adds the
// operating-system failures of streaming validation.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "bcs/wire.h"
#include "core/ids.h"
#include "core/result.h"
#include "platform/posix_error.h"

namespace kova::bcs {

// Declaration order is part of the format's published error table.
enum class Bcs2ErrorKind : std::uint8_t {
  TooShort,
  BadMagic,
  UnsupportedVersion,
  UnsupportedSemanticGeneration,
  UnsupportedCapabilities,
  UnknownProfile,
  UnknownRootKind,
  UnknownStorageContract,
  UnknownPrivacyMode,
  StorageContractNotImplemented,
  PrivacyModeNotImplemented,
  UnsupportedIntegrity,
  ProfileRootMismatch,
  ProfileNotPortable,
  DuplicateFrame,
  IncompletePortableClosure,
  ExtraPortableFrame,
  InvalidEncryptedEnvelope,
  AuthenticationFailed,
  BoundsExceeded,
  InvalidExtent,
  NonCanonicalLayout,
  CatalogCorrupt,
  CatalogDigestMismatch,
  FrameDigestMismatch,
  FrameIdentityMismatch,
  FileFrameKindNotSupported,
  RootIdentityMismatch,
  GenerationRootMismatch,
  SemanticEncoding,
  MissingPayload,
  PayloadDescriptorMismatch,
};

class Bcs2Error {
 public:
  // A variant without payload. Variants with a payload are built through the
  // named constructors below, so a payload can never be missing.
  static Bcs2Error of(Bcs2ErrorKind kind);

  static Bcs2Error unsupported_version(std::uint16_t major, std::uint16_t minor);
  static Bcs2Error unsupported_semantic_generation(std::uint32_t value);
  static Bcs2Error unsupported_capabilities(std::uint64_t bits);
  static Bcs2Error unknown_profile(std::uint32_t profile);
  static Bcs2Error unknown_root_kind(std::uint8_t byte);
  static Bcs2Error unknown_storage_contract(std::uint8_t byte);
  static Bcs2Error unknown_privacy_mode(std::uint8_t byte);
  static Bcs2Error unsupported_integrity(std::uint8_t byte);
  static Bcs2Error storage_contract_not_implemented(StorageContract contract);
  static Bcs2Error privacy_mode_not_implemented(PrivacyMode mode);
  static Bcs2Error file_frame_kind_not_supported(FrameKind kind);
  static Bcs2Error incomplete_portable_closure(const ContentId& id);
  static Bcs2Error extra_portable_frame(const ContentId& id);
  static Bcs2Error missing_payload(const ContentId& id);
  static Bcs2Error payload_descriptor_mismatch(const ContentId& id);

  Bcs2ErrorKind kind() const { return kind_; }
  // The integer payload (for enumeration payloads: their code); for
  // UnsupportedVersion the major version.
  std::uint64_t value() const { return value_; }
  std::uint16_t minor() const { return minor_; }
  const ContentId& id() const { return id_; }

  // The text form: the variant name, then its payload.
  std::string text() const;
  bool operator==(const Bcs2Error&) const = default;

 private:
  explicit Bcs2Error(Bcs2ErrorKind kind) : kind_(kind) {}
  Bcs2ErrorKind kind_;
  std::uint16_t minor_ = 0;
  std::uint64_t value_ = 0;
  ContentId id_{};
};

std::string_view bcs2_error_name(Bcs2ErrorKind kind);

template <class T>
using Bcs2Result = std::expected<T, Bcs2Error>;

inline std::unexpected<Bcs2Error> bcs2_fail(Bcs2ErrorKind kind) { return std::unexpected(Bcs2Error::of(kind)); }
inline std::unexpected<Bcs2Error> bcs2_fail(Bcs2Error error) { return std::unexpected(std::move(error)); }

// Failure of validation through a file descriptor: a format error, or an
// input/output error of the operating system (a short read included).
class Bcs2FileError {
 public:
  struct Io {
    int error_number = 0;  // errno, or 0 for an unexpected end of file
    std::string message;
    bool operator==(const Io&) const = default;
  };

  Bcs2FileError(Bcs2Error error) : value_(std::move(error)) {}  // NOLINT: implicit on purpose
  static Bcs2FileError io(int error_number);
  static Bcs2FileError unexpected_end_of_file();
  // The system's text of a failed read, without the platform's context.
  static Bcs2FileError io(const platform::PosixError& error);

  bool is_format() const { return std::holds_alternative<Bcs2Error>(value_); }
  bool is_io() const { return std::holds_alternative<Io>(value_); }
  const Bcs2Error& format() const { return std::get<Bcs2Error>(value_); }
  const Io& io_error() const { return std::get<Io>(value_); }

  // "BCS2 error: <Bcs2Error text>" or "BCS2 file I/O error: <system text>".
  std::string text() const;
  // A format error is invalid input; an input/output error is the
  // operating system's.
  FailureKind failure_kind() const { return is_io() ? FailureKind::Io : FailureKind::Invalid; }
  bool operator==(const Bcs2FileError&) const = default;

 private:
  explicit Bcs2FileError(Io io) : value_(std::move(io)) {}
  std::variant<Bcs2Error, Io> value_;
};

template <class T>
using Bcs2FileResult = std::expected<T, Bcs2FileError>;

}  // namespace kova::bcs
