/*
 * Walks a generation chain inside an image from the newest record back to generation 0.
 * read_record checks one 160-byte record on its own: extent, magic, version, record length, the
 * prior link of generation 0, catalog and index extents, a digest over record, catalog and index,
 * and layout. read_generation_chain then follows prior_offset links, requiring each generation
 * number to be one less and each prior_digest to match the older record's digest.
 */
#include "bcs/generation.h"

#include <algorithm>
#include <cstring>

#include "bcs/header.h"
#include "bcs/wire.h"
#include "core/domains.h"
#include "core/hash.h"

namespace kova::bcs {

namespace {

bool is_zero(const ContentId& id) {
  return std::all_of(id.bytes.begin(), id.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// One record at position p, with every check that needs only the record and
// the image.
Bcs2Result<Bcs2Generation> read_record(std::span<const std::uint8_t> image, std::uint64_t p) {
  const std::uint64_t length = image.size();
  std::uint64_t record_end = 0;
  // Checked before the subspan below, which needs the whole record inside the image.
  if (!checked_add(p, generation::kSize, record_end) || record_end > length) {
    return bcs2_fail(Bcs2ErrorKind::InvalidExtent);
  }
  const auto record = image.subspan(static_cast<std::size_t>(p), generation::kSize);
  if (!std::equal(kGenerationMagic.begin(), kGenerationMagic.end(), record.begin() + generation::kMagic) ||
      load_u16(record, generation::kMajor) != kMajor || load_u16(record, generation::kMinor) != kMinor) {
    return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
  }
  if (load_u32(record, generation::kRecordLength) != generation::kSize) {
    return bcs2_fail(Bcs2ErrorKind::NonCanonicalLayout);
  }

  Bcs2Generation g;
  g.generation = load_u64(record, generation::kGeneration);
  g.prior_offset = load_u64(record, generation::kPriorOffset);
  g.prior_digest = read_id(record, generation::kPriorDigest);
  g.catalog_offset = load_u64(record, generation::kCatalogOffset);
  g.catalog_length = load_u64(record, generation::kCatalogLength);
  g.index_offset = load_u64(record, generation::kIndexOffset);
  g.index_length = load_u64(record, generation::kIndexLength);
  g.root_identity = read_id(record, generation::kRootIdentity);
  g.record_digest = read_id(record, generation::kRecordDigest);

  const bool first = g.generation == 0;
  // Generation 0 must have a zero prior offset and an all-zero prior digest; any later generation
  // must have neither.
  if (first != (g.prior_offset == 0) || first != is_zero(g.prior_digest)) {
    return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
  }

  std::uint64_t catalog_end = 0;
  std::uint64_t index_end = 0;
  // These extents must hold before the digest below takes subspans of the catalog and index.
  if (!checked_add(g.catalog_offset, g.catalog_length, catalog_end) || catalog_end > length ||
      !checked_add(g.index_offset, g.index_length, index_end) || index_end > length) {
    return bcs2_fail(Bcs2ErrorKind::InvalidExtent);
  }

  // The record digest covers the 128 bytes before it plus the catalog and index bytes, so a change
  // to any of them fails here.
  DomainHasher digest(domain::kBcs2Generation);
  digest.update(record.first(generation::kDigestedPrefix));
  digest.update(image.subspan(static_cast<std::size_t>(g.catalog_offset), static_cast<std::size_t>(g.catalog_length)));
  digest.update(image.subspan(static_cast<std::size_t>(g.index_offset), static_cast<std::size_t>(g.index_length)));
  if (digest.finalize() != g.record_digest) return bcs2_fail(Bcs2ErrorKind::CatalogDigestMismatch);

  // Both ends were computed without overflow above; only the prior record's
  // end is new here.
  std::uint64_t prior_end = 0;
  if (!first && !checked_add(g.prior_offset, generation::kSize, prior_end)) {
    return bcs2_fail(Bcs2ErrorKind::InvalidExtent);
  }
  // The record must start where its index ends and the catalog must end where the index starts; a
  // later generation's catalog may not begin before the prior record ends, e.g. prior_offset 1000
  // gives prior_end 1160, so catalog_offset 1100 fails.
  if (p != index_end || catalog_end != g.index_offset || (!first && g.catalog_offset < prior_end)) {
    return bcs2_fail(Bcs2ErrorKind::NonCanonicalLayout);
  }
  return g;
}

}  // namespace

Bcs2Result<std::vector<Bcs2Generation>> read_generation_chain(std::span<const std::uint8_t> image,
                                                              std::uint64_t newest_offset,
                                                              std::uint32_t generation_limit) {
  if (newest_offset == 0 || generation_limit == 0) return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);

  KOVA_ASSIGN_OR_RETURN(Bcs2Generation newest, read_record(image, newest_offset));
  std::vector<Bcs2Generation> chain;
  // A newest record of generation 0 is the whole chain.
  if (newest.generation == 0) {
    chain.push_back(newest);
    return chain;
  }
  // prior_offset must fall strictly at each step, so the walk cannot revisit a record and always
  // ends.
  if (newest.prior_offset == 0 || newest.prior_offset >= newest_offset) {
    return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
  }
  // Each record occupies 160 distinct bytes below its successor, so the
  // image length bounds the chain as well as the limit does.
  chain.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>({newest.generation + 1, generation_limit, image.size() / generation::kSize + 1})));
  std::uint64_t expected = newest.generation - 1;
  chain.push_back(newest);

  for (;;) {
    // The limit counts records including the newest: with limit 2 and newest generation 2,
    // generation 1 is read and then this check fails before generation 0 is read.
    if (chain.size() >= generation_limit) return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);
    const std::uint64_t position = chain.back().prior_offset;
    KOVA_ASSIGN_OR_RETURN(Bcs2Generation record, read_record(image, position));
    if (record.generation != expected) return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
    // Links the newer record to this one by digest as well as by position.
    if (chain.back().prior_digest != record.record_digest) return bcs2_fail(Bcs2ErrorKind::CatalogDigestMismatch);
    if (record.generation == 0) {
      chain.push_back(record);
      return chain;
    }
    if (record.prior_offset == 0 || record.prior_offset >= position) return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
    chain.push_back(record);
    expected -= 1;
  }
}

}  // namespace kova::bcs
