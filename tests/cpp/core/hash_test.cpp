#include <gtest/gtest.h>

#include <vector>

#include "core/domains.h"
#include "core/element.h"
#include "core/hash.h"
#include "core/hex.h"

namespace kova {
namespace {

// Digests below were computed independently (PyPI blake3 and hashlib).
TEST(DomainHash, EqualsPlainBlake3OverDomainZeroContent) {
  EXPECT_EQ(content_id(domain::kSemantic, std::string_view("")).hex(),
            "989e960600ae39545b6d89c4b2a39103969498d6e7f82541cc16590665cbc9a2");
}

TEST(DomainHash, IncrementalPiecesEqualOneShot) {
  std::vector<std::uint8_t> content(100000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  DomainHasher pieces(domain::kTrainingSpec);
  pieces.update(std::span(content).first(1)).update(std::span(content).subspan(1, 4096)).update(
      std::span(content).subspan(4097));
  EXPECT_EQ(pieces.finalize(), content_id(domain::kTrainingSpec, content));
}

TEST(PayloadHash, EmptyPayloadAndPreparedClone) {
  EXPECT_EQ(payload_content_id(ElementType::U8, {}).hex(),
            "36580f566d3d4b03de72f3800c24122b7fc451d0bd76e8b8fadea4e90a6476c0");
  EXPECT_NE(payload_content_id(ElementType::U8, {}), payload_content_id(ElementType::I8, {}));
  const DomainHasher prepared = payload_hasher(ElementType::F32);
  const std::uint8_t a[] = {1, 2, 3, 4};
  DomainHasher first = prepared;
  DomainHasher second = prepared;
  EXPECT_EQ(first.update(std::span(a)).finalize(), payload_content_id(ElementType::F32, a));
  EXPECT_EQ(second.finalize(), payload_content_id(ElementType::F32, {}));
}

TEST(Sha256, KnownVector) {
  const std::string abc = "abc";
  const auto digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
  ASSERT_TRUE(digest);
  EXPECT_EQ(to_hex(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecesEqualOneShotAndMoveKeepsState) {
  std::vector<std::uint8_t> content(200000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13);
  Sha256 first;
  first.update(std::span(content).first(7));
  Sha256 moved = std::move(first);
  moved.update(std::span(content).subspan(7));
  const auto pieces = moved.finalize();
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces, sha256(content));
}

// A refused step is a fault value, reported by finalize() and never a crash.
TEST(Sha256, RefusedStepsAreFaults) {
  Sha256 source;
  Sha256 target = std::move(source);
  source.update(std::span<const std::uint8_t>());
  const auto moved_from = source.finalize();
  ASSERT_FALSE(moved_from);
  EXPECT_EQ(moved_from.error().kind, FailureKind::Fault);
  EXPECT_EQ(moved_from.error().text(), "SHA-256 hasher was moved from");

  ASSERT_TRUE(target.finalize());
  const auto again = target.finalize();
  ASSERT_FALSE(again);
  EXPECT_EQ(failure_kind_of(again.error()), FailureKind::Fault);
}

}  // namespace
}  // namespace kova
