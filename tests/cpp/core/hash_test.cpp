#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#ifdef KOVA_BLAKE3_ONESHOT
#include "core/blake3_oneshot.h"
#endif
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

// Sizes around the 64-byte block, the 1 KiB chunk (with and without the
// "<domain>\0" prefix) and the hasher's 16 KiB stage. Content byte i is
// (i * 131 + 7) mod 256; digests from the PyPI blake3 package over
// b"kova.test.chunk-boundaries\0" + content.
struct BoundaryCase {
  std::size_t size;
  std::string_view digest;
};
constexpr std::string_view kBoundaryDomain = "kova.test.chunk-boundaries";
constexpr BoundaryCase kBoundaryCases[] = {
    {0, "bc9c8ce2a856489dfdaf476ad34216c007b9c354d4fad96fd56cbbacf0e0ce93"},
    {1, "0807a3cc14afdb79c66686603cdff03100384beab3d8b974ff4f422180d07df0"},
    {63, "4e7b71fd45c556b54c83cbc0fd027ccbf007164b0a62139537557890727fec2c"},
    {64, "f9b4c51f21674a4376d3feb3e6af1cd18706d491a91e88a3c169b25031eea373"},
    {996, "09d3992b033e067863aa1a6ea3fd5a3fd183443367102e9a4d8c7fa7f87e8c94"},  // prefix + content = 1023
    {997, "d43a1b1b1cd4adc954e87a6ca319c5a47b8cf192bc95eefb9e1de0023789a5d0"},  // one whole chunk
    {1024, "174a0d16071ffba588fcc1a55f419517a7f543fc442e799b3031ff20502be757"},
    {1025, "0e23ebb617f45cab2ffa2669ce00c79ee4f52eefd0f07ee6d7faeb8f90cefdc7"},
    {2022, "ecc4ed20de3ac0d49348889c0a74a1370ac750f877a7827d497f56c9967ec285"},  // two chunks and a byte
    {3045, "b803eb62f7ab3499fa558c956654206d86efde24329c5e5537f4413668829104"},  // three whole chunks
    {4096, "240e831ea3b493fd2f8f6d9a3f6879e7f07d28af6a818b857cd44fcf2a82d354"},
    {5673, "01c206aeb6116ff2c96d95777bfc5935d41197718383a7dfc4fc3e4c4e64271e"},  // five chunks and a part
    {8166, "780fa92c1add19015a08dd1121e24e45cae34002b129788b31695d2c4e7a4701"},  // eight chunks and a byte
    {9189, "bd669962ff682b9dd1cc0264d422f7a895e9df494ae2e5e04c3b40ac81049cd4"},  // nine whole chunks
    {15973, "07059b1642c9257d6317813821d490dd3e92bfb30ce2d0b63aa48dcae4927d94"},  // fifteen chunks and a part
    {16357, "1f8761e90d7a9431e9fb70bd9c0169676c1b5983d2be1b2c44d603cbc4d25c75"},  // one whole stage
    {16384, "97be50fbdf5e0cf823505fd0f73aefd7b17b4938035509cc320fd0276718244f"},
    {16385, "e374e7d06b0407ed2c0a814acc00739078462d0d53985bf5d5e14b84349f7e7e"},
    {1 << 20, "4afdc06fe4e132f51ecf8b79021b670858d9e8603faa1c79f1bfc4a2bf387709"},
};

class DomainHashBoundary : public testing::TestWithParam<BoundaryCase> {
 protected:
  static std::vector<std::uint8_t> content(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
  }
};

TEST_P(DomainHashBoundary, OneShotPiecesAndClonesAgree) {
  const auto [size, digest] = GetParam();
  const std::vector<std::uint8_t> bytes = content(size);
  EXPECT_EQ(content_id(kBoundaryDomain, bytes).hex(), digest);

  // The same stream cut into pieces that cross blocks, chunks and stages.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{1000}, std::size_t{16383},
                                  std::size_t{16385}, std::size_t{40000}}) {
    DomainHasher hasher(kBoundaryDomain);
    for (std::size_t at = 0; at < size; at += piece) {
      hasher.update(std::span(bytes).subspan(at, std::min(piece, size - at)));
    }
    EXPECT_EQ(hasher.finalize().hex(), digest) << "pieces of " << piece;
  }

  // The same stream written straight into the stage in pieces of up to the
  // write room, mixed with updates, crossing stage ends at every offset.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, DomainHasher::kWriteRoom}) {
    DomainHasher hasher(kBoundaryDomain);
    std::size_t at = 0;
    for (bool write = true; at < size; write = !write) {
      const std::size_t n = std::min(piece, size - at);
      if (write) {
        std::uint8_t* to = hasher.write_begin();
        std::memcpy(to, bytes.data() + at, n);
        hasher.write_end(to + n);
      } else {
        hasher.update(std::span(bytes).subspan(at, n));
      }
      at += n;
    }
    EXPECT_EQ(hasher.finalize().hex(), digest) << "written in pieces of " << piece;
  }

  // A clone taken with half the content staged finishes on its own, and
  // leaves the original untouched; a finalized hasher can be fed further.
  const std::size_t half = size / 2;
  DomainHasher original(kBoundaryDomain);
  original.update(std::span(bytes).first(half));
  DomainHasher clone = original;
  EXPECT_EQ(clone.update(std::span(bytes).subspan(half)).finalize().hex(), digest);
  DomainHasher assigned(domain::kSemantic);
  assigned = original;
  const ContentId at_half = original.finalize();
  EXPECT_EQ(at_half, content_id(kBoundaryDomain, std::span(bytes).first(half)));
  EXPECT_EQ(original.update(std::span(bytes).subspan(half)).finalize().hex(), digest);
  EXPECT_EQ(assigned.finalize(), at_half);
}

INSTANTIATE_TEST_SUITE_P(ChunkBoundaries, DomainHashBoundary, testing::ValuesIn(kBoundaryCases));

#ifdef KOVA_BLAKE3_ONESHOT
// The one-shot tree against BLAKE3's own incremental interface, for every
// size up to three chunks and then every size near a block or chunk end up
// past the one-shot limit: each chunk count, whole or partial last chunk,
// odd and even parent levels.
TEST(Blake3OneShot, EqualsIncrementalInterfaceAtEverySizeClass) {
  std::vector<std::uint8_t> bytes(KOVA_BLAKE3_ONESHOT_MAX + 2 * 1024);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  const auto check = [&](std::size_t size) {
    std::uint8_t expected[BLAKE3_OUT_LEN];
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), size);
    blake3_hasher_finalize(&hasher, expected, sizeof expected);
    std::uint8_t got[BLAKE3_OUT_LEN];
    kova_blake3_oneshot(bytes.data(), size, got);
    return std::memcmp(expected, got, sizeof got) == 0;
  };
  for (std::size_t size = 0; size <= 3 * 1024; ++size) ASSERT_TRUE(check(size)) << size;
  for (std::size_t end = 64; end <= bytes.size(); end += 64) {
    for (const std::size_t size : {end - 1, end, end + 1}) {
      if (size <= bytes.size()) {
        ASSERT_TRUE(check(size)) << size;
      }
    }
  }
}
#endif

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
