// The fixed header fields and the checks on them that the in-memory decoder
// and the streaming file validation share. The two run some of these checks
// in different orders, so each check is a separate function.
#pragma once

#include <cstdint>
#include <span>

#include "bcs/error.h"
#include "bcs/view.h"
#include "bcs/wire.h"
#include "core/ids.h"

namespace kova::bcs {

struct Header {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint32_t header_length = 0;
  std::uint32_t profile = 0;
  std::uint32_t semantic_generation = 0;
  std::uint64_t capabilities = 0;
  std::uint8_t root_kind = 0;
  std::uint8_t storage_contract = 0;
  std::uint8_t privacy_mode = 0;
  std::uint8_t integrity = 0;
  std::uint32_t catalog_bound = 0;
  std::uint32_t index_bound = 0;
  std::uint32_t frame_bound = 0;
  std::uint64_t catalog_offset = 0;
  std::uint64_t catalog_length = 0;
  std::uint64_t index_offset = 0;
  std::uint64_t index_length = 0;
  std::uint64_t generation_offset = 0;
  ContentId root_identity;
};

// The facts a verified view reports for header `h`: `contract` is the
// storage contract its checks admitted, `limits` the reader's.
Bcs2HeaderFacts header_facts(const Header& h, StorageContract contract, const Bcs2Limits& limits);

// `bytes` holds at least header::kSize bytes.
bool has_header_magic(std::span<const std::uint8_t> bytes);
Header read_header(std::span<const std::uint8_t> bytes);

// Version, then header length.
Bcs2Result<void> check_version_and_length(const Header& h);
// Privacy mode 1 passes; 2, 3 are not implemented; others are unknown.
Bcs2Result<void> check_privacy(const Header& h);
// Profile, semantic generation, capabilities, root kind, profile admission.
Bcs2Result<void> check_registration(const Header& h, std::uint64_t supported_capabilities);
Bcs2Result<void> check_integrity(const Header& h);
// Declared bounds non-zero and within the caller's limits; generation limit non-zero.
Bcs2Result<void> check_declared_bounds(const Header& h, const Bcs2Limits& limits);

// The 48-byte index block head: magic and reserved word, catalog digest,
// entry count against the declared index bound, and index_length against
// the entry count. Returns the entry count.
Bcs2Result<std::uint32_t> check_index_block(std::span<const std::uint8_t> block, const ContentId& catalog_digest,
                                            const Header& h, std::uint64_t index_length);

inline ContentId read_id(std::span<const std::uint8_t> bytes, std::size_t offset) {
  ContentId id;
  for (std::size_t i = 0; i < ContentId::kSize; ++i) id.bytes[i] = bytes[offset + i];
  return id;
}

// a + b, or false on 64-bit overflow.
inline bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

}  // namespace kova::bcs
