/*
 * Checks a caller-named domain before hashing, so a bad domain returns a failure instead of an
 * identity.
 */
#include "core/hash_domain.h"

#include <algorithm>
#include <string>

#include "core/hash.h"

namespace kova {

Result<void> check_hash_domain(std::string_view domain) {
  const bool printable = std::all_of(domain.begin(), domain.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7e;
  });
  // all_of is true for an empty domain, so emptiness is refused separately. A 257-byte domain
  // fails too.
  if (domain.empty() || domain.size() > kMaxHashDomainBytes || !printable)
    return fail("hash domain must be 1 to " + std::to_string(kMaxHashDomainBytes) + " printable ASCII characters");
  return {};
}

Result<ContentId> checked_domain_hash(std::string_view domain, std::span<const std::uint8_t> content) {
  KOVA_TRY(check_hash_domain(domain));
  return content_id(domain, content);
}

}  // namespace kova
