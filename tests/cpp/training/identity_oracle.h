// Independent oracles for training identities in tests: the BLAKE3 C API
// called directly (not through the library's hasher), and identities written
// as hex by hand.
#pragma once

#include <blake3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ids.h"

namespace kova::training::oracle {

// BLAKE3 of the domain, one 0x00 byte, then the bytes.
inline ContentId blake3_domain_hash(std::string_view domain, std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, domain.data(), domain.size());
  const char zero = 0;
  blake3_hasher_update(&hasher, &zero, 1);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  ContentId out;
  blake3_hasher_finalize(&hasher, out.bytes.data(), out.bytes.size());
  return out;
}

// 64 hex digits: a two-digit pattern repeated, written independently of
// ContentId::hex ("ab" gives the text of ContentId::filled(0xab)).
inline std::string repeated_hex(std::string_view two) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += two;
  return out;
}

}  // namespace kova::training::oracle
