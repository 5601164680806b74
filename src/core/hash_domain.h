// Domain hashes of a caller's own documents: the one domain construction
// (BLAKE3 over the ASCII domain, one zero byte, then the content) under a
// domain the caller names. The domain is checked first: 1 to 256 bytes of
// printable ASCII (0x20 to 0x7e), so that its bytes are exactly its text and
// the zero byte that ends it cannot occur inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/ids.h"
#include "core/result.h"

namespace kova {

inline constexpr std::size_t kMaxHashDomainBytes = 256;

// "hash domain must be 1 to 256 printable ASCII characters" otherwise.
Result<void> check_hash_domain(std::string_view domain);

// The domain check, then the domain hash of `content`.
Result<ContentId> checked_domain_hash(std::string_view domain, std::span<const std::uint8_t> content);

}  // namespace kova
