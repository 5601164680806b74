/*
 * Decodes the fixed 128-byte header into a Header without validating it, then offers separate
 * checks that each return the first failure they meet, plus header_facts to copy the reported
 * fields and check_index_block to verify the index head against a catalog digest.
 */
#include "bcs/header.h"

#include <algorithm>
#include <cstring>

namespace kova::bcs {

bool has_header_magic(std::span<const std::uint8_t> bytes) {
  // Reads 8 bytes at header::kMagic with no size check; the caller supplies at least a full
  // header.
  return std::equal(kMagic.begin(), kMagic.end(), bytes.begin() + header::kMagic);
}

Header read_header(std::span<const std::uint8_t> b) {
  Header h;
  h.major = load_u16(b, header::kMajor);
  h.minor = load_u16(b, header::kMinor);
  h.header_length = load_u32(b, header::kHeaderLength);
  h.profile = load_u32(b, header::kProfile);
  h.semantic_generation = load_u32(b, header::kSemanticGeneration);
  h.capabilities = load_u64(b, header::kCapabilities);
  h.root_kind = load_u8(b, header::kRootKind);
  // Kept as the raw byte; header_facts takes the storage contract as a separate argument rather
  // than from this field.
  h.storage_contract = load_u8(b, header::kStorageContract);
  h.privacy_mode = load_u8(b, header::kPrivacyMode);
  h.integrity = load_u8(b, header::kIntegrity);
  h.catalog_bound = load_u32(b, header::kCatalogBound);
  h.index_bound = load_u32(b, header::kIndexBound);
  h.frame_bound = load_u32(b, header::kFrameBound);
  h.catalog_offset = load_u64(b, header::kCatalogOffset);
  h.catalog_length = load_u64(b, header::kCatalogLength);
  h.index_offset = load_u64(b, header::kIndexOffset);
  h.index_length = load_u64(b, header::kIndexLength);
  h.generation_offset = load_u64(b, header::kGenerationOffset);
  h.root_identity = read_id(b, header::kRootIdentity);
  return h;
}

Bcs2HeaderFacts header_facts(const Header& h, StorageContract contract, const Bcs2Limits& limits) {
  Bcs2HeaderFacts facts;
  facts.profile = h.profile;
  facts.root_kind = h.root_kind;
  facts.storage_contract = contract;
  facts.semantic_generation = h.semantic_generation;
  facts.capabilities = h.capabilities;
  facts.catalog_bound = h.catalog_bound;
  facts.index_bound = h.index_bound;
  facts.frame_bound = h.frame_bound;
  // The generation limit is the reader's, not a header field.
  facts.generation_limit = limits.generations;
  facts.root_identity = h.root_identity;
  return facts;
}

Bcs2Result<void> check_version_and_length(const Header& h) {
  // Version is checked first, so a file of another major or minor version reports that rather than
  // a length mismatch.
  if (h.major != kMajor || h.minor != kMinor) return bcs2_fail(Bcs2Error::unsupported_version(h.major, h.minor));
  if (h.header_length != header::kSize) return bcs2_fail(Bcs2ErrorKind::NonCanonicalLayout);
  return {};
}

Bcs2Result<void> check_privacy(const Header& h) {
  switch (h.privacy_mode) {
    // Only Plaintext (1) is accepted; modes 2 and 3 fail as not implemented rather than as
    // unknown.
    case 1: return {};
    case 2: return bcs2_fail(Bcs2Error::privacy_mode_not_implemented(PrivacyMode::EncryptedOpaque));
    case 3: return bcs2_fail(Bcs2Error::privacy_mode_not_implemented(PrivacyMode::EncryptedDiscoverable));
    default: return bcs2_fail(Bcs2Error::unknown_privacy_mode(h.privacy_mode));
  }
}

Bcs2Result<void> check_registration(const Header& h, std::uint64_t supported_capabilities) {
  if (!is_registered_profile(h.profile)) return bcs2_fail(Bcs2Error::unknown_profile(h.profile));
  if (h.semantic_generation != kSemanticGeneration) {
    return bcs2_fail(Bcs2Error::unsupported_semantic_generation(h.semantic_generation));
  }
  // Any capability bit the caller does not support fails: capabilities 0b1011 with supported
  // 0b0011 reports 0b1000.
  if (const std::uint64_t unknown = h.capabilities & ~supported_capabilities; unknown != 0) {
    return bcs2_fail(Bcs2Error::unsupported_capabilities(unknown));
  }
  // Range is checked before profile admission, so an out-of-range kind reports unknown_root_kind
  // instead of ProfileRootMismatch.
  if (h.root_kind < kRootKindMin || h.root_kind > kRootKindMax) {
    return bcs2_fail(Bcs2Error::unknown_root_kind(h.root_kind));
  }
  if (!profile_admits_root(h.profile, h.root_kind)) return bcs2_fail(Bcs2ErrorKind::ProfileRootMismatch);
  return {};
}

Bcs2Result<void> check_integrity(const Header& h) {
  if (h.integrity != kIntegrityBlake3) return bcs2_fail(Bcs2Error::unsupported_integrity(h.integrity));
  return {};
}

Bcs2Result<void> check_declared_bounds(const Header& h, const Bcs2Limits& limits) {
  // A bound equal to the caller's limit passes; any zero bound, or a zero generation limit, fails.
  if (h.catalog_bound == 0 || h.index_bound == 0 || h.frame_bound == 0 || limits.generations == 0 ||
      h.catalog_bound > limits.catalog_bytes || h.index_bound > limits.index_entries ||
      h.frame_bound > limits.frame_bytes) {
    return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);
  }
  return {};
}

Bcs2Result<std::uint32_t> check_index_block(std::span<const std::uint8_t> block, const ContentId& catalog_digest,
                                            const Header& h, std::uint64_t index_length) {
  // block must hold at least the 48-byte head, since fields are read at fixed offsets without a
  // size check.
  if (!std::equal(kIndexMagic.begin(), kIndexMagic.end(), block.begin() + index::kMagic) ||
      load_u32(block, index::kReserved) != 0) {
    return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
  }
  if (std::memcmp(block.data() + index::kCatalogDigest, catalog_digest.bytes.data(), ContentId::kSize) != 0) {
    return bcs2_fail(Bcs2ErrorKind::CatalogDigestMismatch);
  }
  // Example: count 3 requires index_length 48 + 3 * 128 = 432; any other length fails as
  // non-canonical.
  const std::uint32_t count = load_u32(block, index::kEntryCount);
  if (count > h.index_bound) return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);
  // 48 + 128 * count cannot overflow: count < 2^32.
  if (index_length != index::kSize + entry::kSize * static_cast<std::uint64_t>(count)) {
    return bcs2_fail(Bcs2ErrorKind::NonCanonicalLayout);
  }
  return count;
}

}  // namespace kova::bcs
