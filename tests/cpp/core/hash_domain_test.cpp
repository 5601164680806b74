// Domain hashes under a caller's domain: the domain check, and the digest
// of the domain construction (digests computed with PyPI blake3).
#include <gtest/gtest.h>

#include <string>

#include "core/hash_domain.h"

namespace kova {
namespace {

// Views the characters of a string as unsigned bytes without copying, the span form that
// checked_domain_hash takes for its content; the view is valid only while the text it points into
// lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(HashDomain, DigestIsTheDomainConstruction) {
  // blake3(b"x.y\0abc"), blake3(b" ~\0").
  EXPECT_EQ(checked_domain_hash("x.y", bytes_of("abc"))->hex(),
            "2c6d39262a084906a09d4462866a2072937dd2c8d906c0786ee492a37a585b54");
  // A space and a tilde are the lowest and highest printable ASCII bytes, so this domain sits at
  // both ends of the accepted range, and the empty content still hashes the domain bytes and the
  // separator.
  EXPECT_EQ(checked_domain_hash(" ~", {})->hex(), "09cd7194fe38bf5c4781ec5d7dce472a8308fc31c1644134daff8a9ca1e661f6");
}

TEST(HashDomain, OnlyOneTo256PrintableAsciiCharacters) {
  const std::string message = "hash domain must be 1 to 256 printable ASCII characters";
  for (const std::string& good : {std::string("a"), std::string(256, 'z'), std::string(" "), std::string("~!\"#$%"),
                                  std::string("org.glenhaven.kova.training.spec-v1")}) {
    EXPECT_TRUE(check_hash_domain(good)) << good;
  }
  // The refusals cover empty, one past 256, an embedded NUL, a newline, 0x7f, 0x1f, a two-byte
  // UTF-8 letter and a lone 0xff.
  for (const std::string& bad : {std::string(), std::string(257, 'z'), std::string("a\0b", 3), std::string("a\nb"),
                                 std::string("\x7f"), std::string("\x1f"), std::string("caf\xc3\xa9"),
                                 std::string("\xff")}) {
    const auto checked = check_hash_domain(bad);
    ASSERT_FALSE(checked) << bad;
    // Every refusal carries this one message whatever the cause, and checked_domain_hash passes
    // the check's error through instead of hashing.
    EXPECT_EQ(checked.error().text(), message);
    EXPECT_EQ(checked.error().kind, FailureKind::Invalid);
    EXPECT_EQ(checked_domain_hash(bad, {}).error().text(), message);
  }
}

}  // namespace
}  // namespace kova
