// The BCS2 byte layout: every fixed field of the header, the index block, an
// index entry and a generation record as a named offset, the enumerations
// stored in those fields, the profile registry and the reader/writer limits.
//
//   [0, 128)                    header
//   [128, 128 + catalog_length) catalog (CBOR map {1: root document,
//                               2: root identity, 3: [external references]})
//   ...                         frame payloads, in index order, no gaps
//   [index_offset, +48 + 128n)  index block "BCS2IDX\0" and n entries
//   (generational only)         a 160-byte generation record per generation
//
// Integers are little-endian and unsigned; several 64-bit fields are not
// 8-byte aligned, so every access goes through load_le/store_le.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/element.h"
#include "core/limits.h"

namespace kova::bcs {

// ---- little-endian access (bytewise, alignment-free) ----------------------

template <class T>
inline T load_le(const std::uint8_t* p) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return value;
}
inline std::uint8_t load_u8(std::span<const std::uint8_t> b, std::size_t off) { return b[off]; }
inline std::uint16_t load_u16(std::span<const std::uint8_t> b, std::size_t off) { return load_le<std::uint16_t>(b.data() + off); }
inline std::uint32_t load_u32(std::span<const std::uint8_t> b, std::size_t off) { return load_le<std::uint32_t>(b.data() + off); }
inline std::uint64_t load_u64(std::span<const std::uint8_t> b, std::size_t off) { return load_le<std::uint64_t>(b.data() + off); }

template <class T>
inline void store_le(std::uint8_t* p, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void store_u8(std::span<std::uint8_t> b, std::size_t off, std::uint8_t v) { b[off] = v; }
inline void store_u16(std::span<std::uint8_t> b, std::size_t off, std::uint16_t v) { store_le(b.data() + off, v); }
inline void store_u32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) { store_le(b.data() + off, v); }
inline void store_u64(std::span<std::uint8_t> b, std::size_t off, std::uint64_t v) { store_le(b.data() + off, v); }

// ---- header ---------------------------------------------------------------

namespace header {
inline constexpr std::size_t kMagic = 0;             // 8 bytes "KOVABCS2"
inline constexpr std::size_t kMajor = 8;             // u16
inline constexpr std::size_t kMinor = 10;            // u16
inline constexpr std::size_t kHeaderLength = 12;     // u32
inline constexpr std::size_t kProfile = 16;          // u32
inline constexpr std::size_t kSemanticGeneration = 20;  // u32
inline constexpr std::size_t kCapabilities = 24;     // u64
inline constexpr std::size_t kReserved = 32;         // 8 bytes, written zero, never read
inline constexpr std::size_t kRootKind = 40;         // u8
inline constexpr std::size_t kStorageContract = 41;  // u8
inline constexpr std::size_t kPrivacyMode = 42;      // u8
inline constexpr std::size_t kIntegrity = 43;        // u8
inline constexpr std::size_t kCatalogBound = 44;     // u32
inline constexpr std::size_t kIndexBound = 48;       // u32
inline constexpr std::size_t kFrameBound = 52;       // u32
inline constexpr std::size_t kCatalogOffset = 56;    // u64
inline constexpr std::size_t kCatalogLength = 64;    // u64
inline constexpr std::size_t kIndexOffset = 72;      // u64
inline constexpr std::size_t kIndexLength = 80;      // u64
inline constexpr std::size_t kGenerationOffset = 88; // u64
inline constexpr std::size_t kRootIdentity = 96;     // 32 bytes
inline constexpr std::size_t kSize = 128;
}  // namespace header

inline constexpr std::array<std::uint8_t, 8> kMagic{'K', 'O', 'V', 'A', 'B', 'C', 'S', '2'};
inline constexpr std::uint16_t kMajor = 2;
inline constexpr std::uint16_t kMinor = 0;
inline constexpr std::uint32_t kSemanticGeneration = 1;
inline constexpr std::uint8_t kIntegrityBlake3 = 1;

// ---- index block and entries ------------------------------------------------

namespace index {
inline constexpr std::size_t kMagic = 0;          // 8 bytes "BCS2IDX\0"
inline constexpr std::size_t kEntryCount = 8;     // u32
inline constexpr std::size_t kReserved = 12;      // u32, zero
inline constexpr std::size_t kCatalogDigest = 16; // 32 bytes
inline constexpr std::size_t kSize = 48;          // block head; entries follow
}  // namespace index

inline constexpr std::array<std::uint8_t, 8> kIndexMagic{'B', 'C', 'S', '2', 'I', 'D', 'X', 0};

namespace entry {
inline constexpr std::size_t kIdentity = 0;        // 32 bytes
inline constexpr std::size_t kStorageDigest = 32;  // 32 bytes
inline constexpr std::size_t kPayloadOffset = 64;  // u64
inline constexpr std::size_t kPayloadLength = 72;  // u64
inline constexpr std::size_t kFrameKind = 80;      // u8
inline constexpr std::size_t kEncoding = 81;       // u8
inline constexpr std::size_t kCapabilities = 82;   // u64
inline constexpr std::size_t kReserved = 90;       // 6 bytes, zero
inline constexpr std::size_t kReservedSize = 6;
inline constexpr std::size_t kContentDigest = 96;  // 32 bytes
inline constexpr std::size_t kSize = 128;
}  // namespace entry

// ---- generation record ------------------------------------------------------

namespace generation {
inline constexpr std::size_t kMagic = 0;           // 8 bytes "BCS2GEN\0"
inline constexpr std::size_t kMajor = 8;           // u16
inline constexpr std::size_t kMinor = 10;          // u16
inline constexpr std::size_t kRecordLength = 12;   // u32
inline constexpr std::size_t kGeneration = 16;     // u64
inline constexpr std::size_t kPriorOffset = 24;    // u64
inline constexpr std::size_t kPriorDigest = 32;    // 32 bytes
inline constexpr std::size_t kCatalogOffset = 64;  // u64
inline constexpr std::size_t kCatalogLength = 72;  // u64
inline constexpr std::size_t kIndexOffset = 80;    // u64
inline constexpr std::size_t kIndexLength = 88;    // u64
inline constexpr std::size_t kRootIdentity = 96;   // 32 bytes
inline constexpr std::size_t kRecordDigest = 128;  // 32 bytes
inline constexpr std::size_t kDigestedPrefix = 128;
inline constexpr std::size_t kSize = 160;
}  // namespace generation

inline constexpr std::array<std::uint8_t, 8> kGenerationMagic{'B', 'C', 'S', '2', 'G', 'E', 'N', 0};

// The smallest image: a header and an empty index block.
inline constexpr std::size_t kMinimumImage = header::kSize + index::kSize;  // 176

// ---- enumerations -----------------------------------------------------------

enum class FrameKind : std::uint8_t { EmbeddedBcs2 = 1, RawBlob = 2, SemanticPayload = 3 };
enum class StorageContract : std::uint8_t {
  SealedImmutable = 1, SealedGenerational = 2, UnsealedWorkspace = 3, RewriteCompact = 4,
};
enum class PrivacyMode : std::uint8_t { Plaintext = 1, EncryptedOpaque = 2, EncryptedDiscoverable = 3 };

std::string_view frame_kind_name(FrameKind kind);
std::string_view storage_contract_name(StorageContract contract);
std::string_view privacy_mode_name(PrivacyMode mode);

// The encoding byte of a SemanticPayload entry is the element code + 1.
inline constexpr std::uint8_t encoding_of(ElementType element) { return static_cast<std::uint8_t>(element) + 1; }
inline std::optional<ElementType> element_of_encoding(std::uint8_t encoding) {
  if (encoding < 1 || encoding > kElementTypeCount) return std::nullopt;
  return static_cast<ElementType>(encoding - 1);
}

// ---- profiles and root kinds ----------------------------------------------

inline constexpr std::uint8_t kRootKindMin = 1;
inline constexpr std::uint8_t kRootKindMax = 6;
inline constexpr std::uint8_t kRootKindBundle = 6;

inline constexpr std::uint32_t kProfileGeneral = 0x00010001;
inline constexpr std::uint32_t kProfileSemantic = 0x00020001;
inline constexpr std::uint32_t kProfileTrainingFirst = 0x00030001;
inline constexpr std::uint32_t kProfileTrainingLast = 0x00030006;

bool is_registered_profile(std::uint32_t profile);
// Whether a registered profile admits the root kind; false for unregistered
// profiles and for kinds outside 1 to 6.
bool profile_admits_root(std::uint32_t profile, std::uint8_t root_kind);

// ---- limits -----------------------------------------------------------------

struct Bcs2Limits {
  std::uint32_t catalog_bytes = 0;
  std::uint32_t index_entries = 0;
  std::uint32_t frame_bytes = 0;
  std::uint32_t generations = 0;

  // The limits every caller in the system passes.
  static constexpr Bcs2Limits standard() { return {kMaxDocumentBytes, kMaxListEntries, 67'108'864, 4'096}; }
  bool operator==(const Bcs2Limits&) const = default;
};

}  // namespace kova::bcs
