// Generation chains: generational images written by the test-only builder
// (the system never writes them), valid and broken in one place each.
#include <gtest/gtest.h>

#include <functional>

#include "bcs/decode.h"
#include "bcs/generation.h"
#include "fixtures.h"

namespace kova::bcs::testing {
namespace {

// A generation record requires its catalog to end where its index starts,
// so the frames of a generation are empty payloads.
ImageSpec generation_spec(std::uint8_t root, std::uint8_t seed) {
  // Builds one generation's spec. Its root is the byte `root` repeated, and its document spells
  // `root` in decimal, so 0x61 gives "generation 97". It has two empty frames: one raw, and one
  // semantic whose element type is `seed` modulo the element-type count.
  ImageSpec s;
  s.root = ContentId::filled(root);
  s.document = bytes_of("generation " + std::to_string(root));
  s.frames.push_back(TestFrame::raw({}));
  s.frames.push_back(TestFrame::semantic(static_cast<ElementType>(seed % kElementTypeCount), {}));
  return s;
}

// Generation i gets root 0x60 + i and seed i + 1. A two-record chain therefore has root 0x60 in
// its oldest record and 0x61 in its newest.
GenerationalImage chain_of(int generations) {
  std::vector<ImageSpec> specs;
  for (int i = 0; i < generations; ++i) specs.push_back(generation_spec(static_cast<std::uint8_t>(0x60 + i), static_cast<std::uint8_t>(i + 1)));
  return build_generational(specs);
}

// Reads an 8-byte little-endian field. The cases use it to follow the offsets and lengths stored
// in a record.
std::uint64_t u64(const Bytes& b, std::size_t off) { return get_le(b, off, 8); }

// The decoder lists generations newest first. Index 0 is the record at g.records[1] (generation
// 1), and index 1 is the oldest (generation 0).
TEST(Generations, TwoRecordChainNewestFirst) {
  const GenerationalImage g = chain_of(2);
  const auto r = decode_bcs2(g.bytes, 0, kStandard);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->storage_contract, StorageContract::SealedGenerational);
  ASSERT_EQ(r->generations.size(), 2u);
  EXPECT_EQ(r->generations[0].generation, 1u);
  EXPECT_EQ(r->generations[1].generation, 0u);
  // The newest record links back by offset to the oldest record. It also links back by digest: its
  // prior_digest equals the oldest record's own record_digest.
  EXPECT_EQ(r->generations[0].prior_offset, g.records[0]);
  EXPECT_EQ(r->generations[0].prior_digest, r->generations[1].record_digest);
  EXPECT_EQ(r->generations[1].prior_digest, ContentId{});
  // 128 is the header length written by header_bytes, so the oldest catalog starts right after the
  // header.
  EXPECT_EQ(r->generations[1].catalog_offset, 128u);
  // The view is the newest generation's.
  EXPECT_EQ(r->root_identity, ContentId::filled(0x61));
  EXPECT_EQ(r->generations[0].root_identity, ContentId::filled(0x61));
  EXPECT_EQ(r->generations[1].root_identity, ContentId::filled(0x60));
  EXPECT_EQ(std::string(r->root_document.begin(), r->root_document.end()), "generation 97");
  ASSERT_EQ(r->frames.size(), 2u);
  // The newest body is appended after the oldest record, so its payloads lie above that record's
  // offset.
  EXPECT_GT(r->frames[0].payload_offset, g.records[0]);
  EXPECT_EQ(r->frames[0].payload_length, 0u);
}

// A 10-byte raw payload puts bytes between catalog and index. This is refused both for a lone
// generation and for the newest of two.
TEST(Generations, PayloadBytesBetweenCatalogAndIndexAreNotCanonical) {
  ImageSpec s = generation_spec(0x60, 1);
  s.frames.push_back(TestFrame::raw(pattern(10, 1)));
  EXPECT_EQ(decode_text(build_generational({s}).bytes), "NonCanonicalLayout");
  EXPECT_EQ(decode_text(build_generational({generation_spec(0x60, 1), s}).bytes), "NonCanonicalLayout");
}

// For each length, generations run from n - 1 down to 0. The chain reader, started at the newest
// record with a limit of 4096, returns the same list the decoder built.
TEST(Generations, SingleAndLongChains) {
  for (int n : {1, 3, 6}) {
    const GenerationalImage g = chain_of(n);
    const auto r = decode_bcs2(g.bytes, 0, kStandard);
    ASSERT_TRUE(r) << n << ": " << r.error().text();
    ASSERT_EQ(r->generations.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(r->generations[i].generation, static_cast<std::uint64_t>(n - 1 - i));
    // g.records.back() is the newest record, the same one the header's generation offset names.
    const auto chain = read_generation_chain(g.bytes, g.records.back(), 4096);
    ASSERT_TRUE(chain);
    EXPECT_EQ(*chain, r->generations);
  }
}

// limits.generations caps the chain length inclusively: 1 refuses two records, 2 accepts two but
// refuses three. The chain reader reports BoundsExceeded for a start of 0 and for a limit of 0.
TEST(Generations, LimitBoundsTheChain) {
  const GenerationalImage two = chain_of(2);
  Bcs2Limits limits = kStandard;
  limits.generations = 1;
  EXPECT_EQ(decode_text(two.bytes, 0, limits), "BoundsExceeded");
  limits.generations = 2;
  EXPECT_EQ(decode_text(two.bytes, 0, limits), "ok");
  EXPECT_EQ(decode_text(chain_of(3).bytes, 0, limits), "BoundsExceeded");
  limits.generations = 1;
  EXPECT_EQ(decode_text(chain_of(1).bytes, 0, limits), "ok");
  EXPECT_EQ(read_generation_chain(two.bytes, 0, 5).error().text(), "BoundsExceeded");
  EXPECT_EQ(read_generation_chain(two.bytes, two.records[1], 0).error().text(), "BoundsExceeded");
}

// One table row: the parameter name shown by gtest, the chain length to build, the change applied
// to that valid chain, and the decode_text result expected after it.
struct Case {
  std::string name;
  int generations;
  std::function<void(GenerationalImage&)> change;
  std::string expected;
};

// Writes v as w little-endian bytes at off. Nothing is re-signed, so digests covering these bytes
// go stale.
void set(GenerationalImage& g, std::uint64_t off, std::uint64_t v, std::size_t w) { put_le(g.bytes, off, v, w); }
// Re-signs one record only (its prior_digest is left as it is).
void resign_one(GenerationalImage& g, std::uint64_t at) { put_id(g.bytes, at + generation::kRecordDigest, record_digest(g.bytes, at)); }

// Each case changes a valid chain in one place. Where the case must get past digest checks to
// reach a later check, it re-signs with resign_one or resign_chain. Cases that break two fields at
// once pin the order in which checks run.
std::vector<Case> cases() {
  using namespace generation;
  std::vector<Case> v;
  // Appends a Case, moving the name, change and expected text into it.
  auto add = [&v](std::string n, int gens, std::function<void(GenerationalImage&)> f, std::string e) {
    v.push_back({std::move(n), gens, std::move(f), std::move(e)});
  };
  add("header_offset_0", 2, [](GenerationalImage& g) { set(g, header::kGenerationOffset, 0, 8); }, "BoundsExceeded");
  // This leaves only 159 bytes from the named offset to the end, one short of the 160-byte record
  // length write_record declares.
  add("header_offset_past_image", 2, [](GenerationalImage& g) { set(g, header::kGenerationOffset, g.bytes.size() - 159, 8); },
      "InvalidExtent");
  // Adding the 160-byte record length to 2^64 - 11 wraps past 64 bits.
  add("header_offset_overflow", 2, [](GenerationalImage& g) { set(g, header::kGenerationOffset, ~0ull - 10, 8); }, "InvalidExtent");
  // Byte 3 lies inside the record's 8-byte magic.
  add("record_magic", 2, [](GenerationalImage& g) { g.bytes[g.records[1] + 3] = 'X'; }, "CatalogCorrupt");
  add("record_major", 2, [](GenerationalImage& g) { set(g, g.records[1] + generation::kMajor, 3, 2); }, "CatalogCorrupt");
  add("record_minor", 2, [](GenerationalImage& g) { set(g, g.records[1] + generation::kMinor, 1, 2); }, "CatalogCorrupt");
  // 160 becomes 128. A wrong length counts as a layout error, not as a corrupt record.
  add("record_length", 2, [](GenerationalImage& g) { set(g, g.records[1] + kRecordLength, 128, 4); }, "NonCanonicalLayout");
  // Both the major version and the length are wrong. CatalogCorrupt shows the version is checked
  // before the length.
  add("magic_before_length", 2, [](GenerationalImage& g) { set(g, g.records[1] + generation::kMajor, 3, 2); set(g, g.records[1] + kRecordLength, 1, 4); },
      "CatalogCorrupt");
  // A generation-0 record is given a nonzero prior offset. The chain is re-signed so that only the
  // first-record rule can fail.
  add("first_with_prior_offset", 1, [](GenerationalImage& g) { set(g, g.records[0] + kPriorOffset, 8, 8); resign_chain(g); },
      "CatalogCorrupt");
  add("first_with_prior_digest", 1, [](GenerationalImage& g) { g.bytes[g.records[0] + kPriorDigest + 4] = 1; resign_chain(g); },
      "CatalogCorrupt");
  add("later_without_prior_offset", 2, [](GenerationalImage& g) { set(g, g.records[1] + kPriorOffset, 0, 8); resign_chain(g); },
      "CatalogCorrupt");
  // resign_one is used rather than resign_chain, because resign_chain would relink the prior
  // digest and undo the zeroing.
  add("later_without_prior_digest", 2, [](GenerationalImage& g) {
        std::memset(&g.bytes[g.records[1] + kPriorDigest], 0, 32);
        resign_one(g, g.records[1]);
      }, "CatalogCorrupt");
  // A catalog as long as the whole image must run past its end, whatever its offset.
  add("catalog_extent_past_image", 2, [](GenerationalImage& g) { set(g, g.records[1] + kCatalogLength, g.bytes.size(), 8); },
      "InvalidExtent");
  add("index_extent_overflow", 2, [](GenerationalImage& g) { set(g, g.records[1] + kIndexOffset, ~0ull - 1, 8); }, "InvalidExtent");
  // The index length overflows and the record digest is also broken. InvalidExtent shows extents
  // are checked before the digest.
  add("extent_before_digest", 2, [](GenerationalImage& g) { set(g, g.records[1] + kIndexLength, ~0ull, 8); g.bytes[g.records[1] + kRecordDigest] ^= 1; },
      "InvalidExtent");
  add("record_digest_byte", 2, [](GenerationalImage& g) { g.bytes[g.records[1] + kRecordDigest + 31] ^= 1; }, "CatalogDigestMismatch");
  // No re-signing follows. record_digest hashes the catalog bytes, so the record digest no longer
  // matches.
  add("newest_catalog_byte", 2, [](GenerationalImage& g) { g.bytes[u64(g.bytes, g.records[1] + kCatalogOffset) + 5] ^= 1; },
      "CatalogDigestMismatch");
  add("newest_index_byte", 2, [](GenerationalImage& g) { g.bytes[u64(g.bytes, g.records[1] + kIndexOffset) + 100] ^= 1; },
      "CatalogDigestMismatch");
  // Byte 130 lies in the oldest catalog, which starts at 128. Older generations' digests are
  // checked too, not just the newest.
  add("oldest_catalog_byte", 2, [](GenerationalImage& g) { g.bytes[130] ^= 1; }, "CatalogDigestMismatch");
  // The record digest is re-signed, so only the layout rule fails: the record must start exactly
  // where its index ends.
  add("record_not_after_its_index", 2, [](GenerationalImage& g) {
        set(g, g.records[1] + kIndexLength, u64(g.bytes, g.records[1] + kIndexLength) - 1, 8);
        resign_one(g, g.records[1]);
      }, "NonCanonicalLayout");
  // The catalog now ends one byte before the index starts.
  add("catalog_not_before_index", 2, [](GenerationalImage& g) {
        set(g, g.records[1] + kCatalogLength, u64(g.bytes, g.records[1] + kCatalogLength) - 1, 8);
        resign_one(g, g.records[1]);
      }, "NonCanonicalLayout");
  // The catalog still ends at the index, but it now starts one byte early, inside the end of the
  // prior record.
  add("catalog_overlaps_prior_record", 2, [](GenerationalImage& g) {
        const auto at = g.records[1];
        set(g, at + kCatalogOffset, u64(g.bytes, at + kCatalogOffset) - 1, 8);
        set(g, at + kCatalogLength, u64(g.bytes, at + kCatalogLength) + 1, 8);
        resign_one(g, at);
      }, "NonCanonicalLayout");
  // A prior record at or above a record's own position would also put the
  // prior's end past this record's catalog, which the record's own layout
  // check refuses first; cycles therefore end as NonCanonicalLayout.
  add("newest_prior_not_below", 2, [](GenerationalImage& g) { set(g, g.records[1] + kPriorOffset, g.records[1], 8); resign_one(g, g.records[1]); },
      "NonCanonicalLayout");
  // resign_chain relinks every digest, so only the position of the prior record is left to fail.
  add("middle_prior_not_below", 3, [](GenerationalImage& g) {
        // The middle record names the newest as its prior: a cycle.
        set(g, g.records[1] + kPriorOffset, g.records[2], 8);
        resign_chain(g);
      }, "NonCanonicalLayout");
  // The newest record (generation 2) links to generation 0 with a matching prior digest and is
  // re-signed. Only the skipped generation number remains wrong.
  add("counts_2_then_0", 3, [](GenerationalImage& g) {
        const auto newest = g.records[2];
        set(g, newest + kPriorOffset, g.records[0], 8);
        put_id(g.bytes, newest + kPriorDigest, get_id(g.bytes, g.records[0] + kRecordDigest));
        resign_one(g, newest);
      }, "CatalogCorrupt");
  // The record is re-signed, so its own digest holds. Only the comparison with the prior record's
  // digest fails.
  add("prior_digest_differs", 2, [](GenerationalImage& g) {
        g.bytes[g.records[1] + kPriorDigest] ^= 1;
        resign_one(g, g.records[1]);
      }, "CatalogDigestMismatch");
  // The prior offset plus the record length wraps past 64 bits.
  add("prior_end_overflow", 2, [](GenerationalImage& g) { set(g, g.records[1] + kPriorOffset, ~0ull - 100, 8); resign_one(g, g.records[1]); },
      "InvalidExtent");
  // One byte before the oldest record, no record magic is found.
  add("prior_not_a_record", 2, [](GenerationalImage& g) { set(g, g.records[1] + kPriorOffset, g.records[0] - 1, 8); resign_one(g, g.records[1]); },
      "CatalogCorrupt");
  // The header carries no digest, so every record check passes. Only the header root's comparison
  // with the newest root can fail.
  add("newest_root_differs_from_header", 2, [](GenerationalImage& g) { g.bytes[header::kRootIdentity] ^= 1; }, "GenerationRootMismatch");
  // The header must name generation 0's catalog at 128. Here it says 129.
  add("oldest_location_differs_from_header", 2, [](GenerationalImage& g) { set(g, header::kCatalogOffset, 129, 8); }, "NonCanonicalLayout");
  // 48 is the length of an index with no entries (see the writer tests), but the oldest index
  // holds two entries.
  add("header_index_length_differs", 2, [](GenerationalImage& g) { set(g, header::kIndexLength, 48, 8); }, "NonCanonicalLayout");
  // The image must end exactly at the newest record.
  add("trailing_byte", 2, [](GenerationalImage& g) { g.bytes.push_back(0); }, "NonCanonicalLayout");
  // The header's catalog bound is set one byte below the newest catalog's length.
  add("newest_catalog_over_bound", 2, [](GenerationalImage& g) {
        set(g, header::kCatalogBound, u64(g.bytes, g.records[1] + kCatalogLength) - 1, 4);
      }, "BoundsExceeded");
  // Flips a byte in the newest index's entries and re-signs the chain, so record digests hold and
  // only the frame identity check fails.
  add("newest_frame_identity", 2, [](GenerationalImage& g) {
        g.bytes[u64(g.bytes, g.records[1] + kIndexOffset) + 48 + 128 + 31] ^= 1;
        resign_chain(g);
      }, "FrameIdentityMismatch");
  add("newest_frame_content_digest", 2, [](GenerationalImage& g) {
        // The first entry begins 48 bytes into the index, just after the index header.
        g.bytes[u64(g.bytes, g.records[1] + kIndexOffset) + 48 + entry::kContentDigest] ^= 1;
        resign_chain(g);
      }, "FrameDigestMismatch");
  // Copies 32 bytes from the first entry over the same place in the entry 128 bytes later, then
  // re-signs. The index order no longer holds.
  add("newest_index_entry_order", 2, [](GenerationalImage& g) {
        const auto ix = u64(g.bytes, g.records[1] + kIndexOffset);
        std::memcpy(&g.bytes[ix + 48 + 128], &g.bytes[ix + 48], 32);
        resign_chain(g);
      }, "CatalogCorrupt");
  add("newest_catalog_root_differs", 2, [](GenerationalImage& g) {
        // Catalog key 2 of the newest generation names another root; every
        // digest re-signed so that only the catalog check can fail.
        const auto at = g.records[1];
        const auto c = u64(g.bytes, at + kCatalogOffset);
        const auto len = u64(g.bytes, at + kCatalogLength);
        // The catalog ends with the last root byte, 0x03 and the empty-array head 0x80, so len - 3
        // is the last byte of the root identity.
        g.bytes[c + len - 3] ^= 1;
        put_id(g.bytes, u64(g.bytes, at + kIndexOffset) + index::kCatalogDigest,
               blake3_plain(std::span<const std::uint8_t>(g.bytes).subspan(c, len)));
        resign_chain(g);
      }, "RootIdentityMismatch");
  return v;
}

// Runs each Case from cases() as its own test.
class GenerationSteps : public ::testing::TestWithParam<Case> {};

// The unmodified chain is checked first, so each expected failure comes from that case's change
// alone.
TEST_P(GenerationSteps, FirstFailingCheckDecides) {
  GenerationalImage g = chain_of(GetParam().generations);
  ASSERT_EQ(decode_text(g.bytes), "ok");
  GetParam().change(g);
  EXPECT_EQ(decode_text(g.bytes), GetParam().expected);
}

// Each case's name becomes its test name, so names in the table must be unique and valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Table, GenerationSteps, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Flips the low bit of each byte of a valid two-generation chain. Any change that still decodes
// must lie in the header bounds or the profile. Then every proper prefix must fail.
TEST(GenerationSweep, NoSingleByteChangeOrTruncationIsAccepted) {
  GenerationalImage g = chain_of(2);
  const Bytes valid = g.bytes;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // The eight reserved header bytes are left out of the sweep.
    if (i >= header::kReserved && i < header::kReserved + 8) continue;
    // The header carries no digest: a lower declared bound or another
    // registered profile that admits the root kind stays valid.
    Bytes changed = valid;
    changed[i] ^= 0x01;
    if (decode_bcs2(changed, 0, kStandard)) {
      // Covers every header byte from the catalog bound through the last byte of the frame bound.
      const bool header_bound_byte = i >= header::kCatalogBound && i < header::kFrameBound + 4;
      const bool profile_byte = i >= header::kProfile && i < header::kProfile + 4;
      EXPECT_TRUE(header_bound_byte || profile_byte) << i;
    }
  }
  // The prefixes run from empty to one byte short of the full image.
  for (std::size_t n = 0; n < valid.size(); ++n) EXPECT_FALSE(decode_bcs2(std::span(valid).first(n), 0, kStandard)) << n;
}

}  // namespace
}  // namespace kova::bcs::testing
