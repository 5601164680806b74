// Test-only construction of BCS2 images, written independently of the
// library's writers: a valid artifact is described field by field, built,
// then changed in one place (re-signing digests where a case must reach a
// later check). Also writes generational images, which the system itself
// never writes, so the generation-chain reader is exercised on real chains.
#pragma once

#include <blake3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/wire.h"
#include "core/domains.h"
#include "core/element.h"
#include "core/hash.h"
#include "core/ids.h"

namespace kova::bcs::testing {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters without a terminator.
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Plain BLAKE3 with no domain. It is used for the index's catalog digest and each entry's content
// digest, unlike content_id and DomainHasher.
inline ContentId blake3_plain(std::span<const std::uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  ContentId id;
  blake3_hasher_finalize(&h, id.bytes.data(), 32);
  return id;
}

// Writes exactly width bytes, low byte first, and drops higher bits of v. b must already hold off
// + width bytes.
inline void put_le(Bytes& b, std::size_t off, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The inverse of put_le: byte i supplies bits 8i to 8i + 7.
inline std::uint64_t get_le(const Bytes& b, std::size_t off, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[off + i]) << (8 * i);
  return v;
}
// Copies all 32 id bytes. b must already hold off + 32 bytes.
inline void put_id(Bytes& b, std::size_t off, const ContentId& id) { std::memcpy(&b[off], id.bytes.data(), 32); }
inline ContentId get_id(const Bytes& b, std::size_t off) {
  ContentId id;
  std::memcpy(id.bytes.data(), &b[off], 32);
  return id;
}

// Shortest CBOR head.
inline void cbor_head(Bytes& out, std::uint8_t major, std::uint64_t v) {
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  // The major type sits in the top three bits. Values under 24 go in the low five bits; larger
  // ones use additional info 24 to 27, followed by 1, 2, 4 or 8 big-endian bytes. For example, a
  // 256-byte byte string gives 59 01 00.
  if (v < 24) {
    out.push_back(static_cast<std::uint8_t>(m | v));
  } else if (v <= 0xff) {
    out.push_back(m | 24);
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xffff) {
    out.push_back(m | 25);
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  } else if (v <= 0xffffffffu) {
    out.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  } else {
    out.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  }
}

// Builds a three-entry map (0xA3) with keys 1, 2 and 3: the document as a byte string, the root as
// a 32-byte byte string (58 20), and the refs as an array of 32-byte strings. For "abc" and no
// refs the catalog is 43 bytes.
inline Bytes canonical_catalog(const Bytes& document, const ContentId& root, const std::vector<ContentId>& refs = {}) {
  Bytes c{0xA3, 0x01};
  cbor_head(c, 2, document.size());
  c.insert(c.end(), document.begin(), document.end());
  c.push_back(0x02);
  c.push_back(0x58);
  c.push_back(0x20);
  c.insert(c.end(), root.bytes.begin(), root.bytes.end());
  c.push_back(0x03);
  cbor_head(c, 4, refs.size());
  for (const auto& r : refs) {
    c.push_back(0x58);
    c.push_back(0x20);
    c.insert(c.end(), r.bytes.begin(), r.bytes.end());
  }
  return c;
}

// Describes one frame. Its identity and storage digest are derived from its kind and payload when
// the image is built.
struct TestFrame {
  FrameKind kind = FrameKind::RawBlob;
  std::uint8_t encoding = 0;  // element code + 1 for semantic payloads
  std::uint64_t capabilities = 0;
  Bytes payload;
  ContentId embedded_root;  // identity of an EmbeddedBcs2 frame

  // A raw frame has encoding 0 and no embedded root.
  static TestFrame raw(Bytes payload, std::uint64_t caps = 0) { return {FrameKind::RawBlob, 0, caps, std::move(payload), {}}; }
  // Stores the element code plus one, which identity() undoes before deriving the payload's
  // content id.
  static TestFrame semantic(ElementType e, Bytes payload, std::uint64_t caps = 0) {
    return {FrameKind::SemanticPayload, static_cast<std::uint8_t>(static_cast<int>(e) + 1), caps, std::move(payload), {}};
  }
  // The identity is whatever root the caller passes, not one derived from the image bytes.
  static TestFrame embedded(Bytes image, const ContentId& root) { return {FrameKind::EmbeddedBcs2, 0, 0, std::move(image), root}; }

  // Raw payloads hash under the raw-content domain, and semantic payloads use payload_content_id
  // with their element. An embedded frame reports its given root.
  ContentId identity() const {
    switch (kind) {
      case FrameKind::RawBlob: return content_id(domain::kBcs2RawContent, payload);
      case FrameKind::SemanticPayload: return payload_content_id(static_cast<ElementType>(encoding - 1), payload);
      case FrameKind::EmbeddedBcs2: return embedded_root;
    }
    return {};
  }
  // Only embedded images hash under kBcs2Storage. Raw and semantic payloads share kBcs2RawStorage.
  ContentId storage() const {
    return content_id(kind == FrameKind::EmbeddedBcs2 ? domain::kBcs2Storage : domain::kBcs2RawStorage, payload);
  }
};

// With no frames the defaults describe a valid image. A storage contract of 1 is SealedImmutable,
// and the three bounds are 16 MiB, 1,000,000 and 64 MiB.
struct ImageSpec {
  std::uint32_t profile = 0x00030001;
  std::uint8_t root_kind = 6;
  std::uint8_t storage_contract = 1;
  std::uint64_t capabilities = 0;
  std::uint32_t catalog_bound = 16'777'216;
  std::uint32_t index_bound = 1'000'000;
  std::uint32_t frame_bound = 67'108'864;
  ContentId root = ContentId::filled(0x42);
  Bytes document = bytes_of("{\"root\":true}");
  std::vector<ContentId> refs;
  std::optional<Bytes> catalog;  // replaces the canonical catalog
  std::vector<TestFrame> frames;  // sorted by identity when built
};

// Uses the header's index offset, so in a generational image it reaches generation 0's entries.
// With the index at 171, entry 0 is at 219.
inline std::size_t entry_offset(const Bytes& image, std::size_t i) {
  return static_cast<std::size_t>(get_le(image, header::kIndexOffset, 8)) + index::kSize + i * entry::kSize;
}

// Writes catalog, payloads and index from `at` on (for a generation) and
// returns {catalog_offset, catalog_length, index_offset, index_length}.
struct Placement {
  // Byte extents within the image, as written into the header or a generation record.
  std::uint64_t catalog_offset, catalog_length, index_offset, index_length;
};

// Appends the catalog, then each payload in identity order, then the index, all at the current end
// of the image. Frame order in the spec therefore does not affect the bytes.
inline Placement append_generation_body(Bytes& image, const ImageSpec& spec) {
  const Bytes catalog = spec.catalog ? *spec.catalog : canonical_catalog(spec.document, spec.root, spec.refs);
  std::vector<TestFrame> frames = spec.frames;
  std::sort(frames.begin(), frames.end(), [](const TestFrame& a, const TestFrame& b) { return a.identity() < b.identity(); });
  // The catalog starts wherever the image ends: 128 after a header, or just after the previous
  // record in a chain.
  Placement p{image.size(), catalog.size(), 0, 0};
  image.insert(image.end(), catalog.begin(), catalog.end());
  std::vector<std::uint64_t> offsets;
  for (const auto& f : frames) {
    offsets.push_back(image.size());
    image.insert(image.end(), f.payload.begin(), f.payload.end());
  }
  p.index_offset = image.size();
  // With no frames this is just the index header, 48 bytes in the writer tests.
  p.index_length = index::kSize + entry::kSize * frames.size();
  const std::size_t ix = image.size();
  // Zero-fills the index, so fields that are never written, and the byte after "BCS2IDX" in the
  // 8-byte magic, stay zero.
  image.resize(image.size() + p.index_length, 0);
  std::memcpy(&image[ix], "BCS2IDX", 8);
  put_le(image, ix + index::kEntryCount, frames.size(), 4);
  put_id(image, ix + index::kCatalogDigest, blake3_plain(catalog));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t e = ix + index::kSize + i * entry::kSize;
    put_id(image, e + entry::kIdentity, frames[i].identity());
    put_id(image, e + entry::kStorageDigest, frames[i].storage());
    put_le(image, e + entry::kPayloadOffset, offsets[i], 8);
    put_le(image, e + entry::kPayloadLength, frames[i].payload.size(), 8);
    image[e + entry::kFrameKind] = static_cast<std::uint8_t>(frames[i].kind);
    image[e + entry::kEncoding] = frames[i].encoding;
    put_le(image, e + entry::kCapabilities, frames[i].capabilities, 8);
    put_id(image, e + entry::kContentDigest, blake3_plain(frames[i].payload));
  }
  return p;
}

// Fills the fixed fields and the spec's own fields. The location fields and the generation offset
// stay zero until set_location and build_generational write them.
inline Bytes header_bytes(const ImageSpec& spec) {
  Bytes h(header::kSize, 0);
  std::memcpy(h.data(), "KOVABCS2", 8);
  put_le(h, header::kMajor, 2, 2);
  put_le(h, header::kMinor, 0, 2);
  put_le(h, header::kHeaderLength, 128, 4);
  put_le(h, header::kProfile, spec.profile, 4);
  put_le(h, header::kSemanticGeneration, 1, 4);
  put_le(h, header::kCapabilities, spec.capabilities, 8);
  h[header::kRootKind] = spec.root_kind;
  h[header::kStorageContract] = spec.storage_contract;
  h[header::kPrivacyMode] = 1;
  h[header::kIntegrity] = 1;
  put_le(h, header::kCatalogBound, spec.catalog_bound, 4);
  put_le(h, header::kIndexBound, spec.index_bound, 4);
  put_le(h, header::kFrameBound, spec.frame_bound, 4);
  put_id(h, header::kRootIdentity, spec.root);
  return h;
}

// Points the header at one generation's catalog and index.
inline void set_location(Bytes& image, const Placement& p) {
  put_le(image, header::kCatalogOffset, p.catalog_offset, 8);
  put_le(image, header::kCatalogLength, p.catalog_length, 8);
  put_le(image, header::kIndexOffset, p.index_offset, 8);
  put_le(image, header::kIndexLength, p.index_length, 8);
}

// A SealedImmutable image.
inline Bytes build_image(const ImageSpec& spec) {
  // The body is appended first, so its offsets are known before set_location patches them into the
  // header.
  Bytes image = header_bytes(spec);
  const Placement p = append_generation_body(image, spec);
  set_location(image, p);
  return image;
}

// Recomputes the index's catalog digest from the header's catalog extent.
inline void resign_catalog(Bytes& image) {
  // Uses the header's extents, so in a generational image this signs generation 0's catalog into
  // generation 0's index.
  const auto off = get_le(image, header::kCatalogOffset, 8);
  const auto len = get_le(image, header::kCatalogLength, 8);
  const auto ix = get_le(image, header::kIndexOffset, 8);
  put_id(image, ix + index::kCatalogDigest, blake3_plain(std::span(image).subspan(off, len)));
}

// Recomputes entry i's content digest (and optionally its storage digest
// and identity) from the payload its entry names.
inline void resign_entry(Bytes& image, std::size_t i, bool storage_and_identity) {
  const std::size_t e = entry_offset(image, i);
  const auto off = get_le(image, e + entry::kPayloadOffset, 8);
  const auto len = get_le(image, e + entry::kPayloadLength, 8);
  const auto payload = std::span<const std::uint8_t>(image).subspan(off, len);
  put_id(image, e + entry::kContentDigest, blake3_plain(payload));
  if (!storage_and_identity) return;
  // The branches mirror identity() and storage(): kind 2 as a raw blob, kind 3 as a semantic
  // payload, and kind 1 gets only a storage digest because its identity is the embedded root. Any
  // other kind gets only its content digest.
  const auto kind = image[e + entry::kFrameKind];
  if (kind == 2) {
    put_id(image, e + entry::kIdentity, content_id(domain::kBcs2RawContent, payload));
    put_id(image, e + entry::kStorageDigest, content_id(domain::kBcs2RawStorage, payload));
  } else if (kind == 3) {
    put_id(image, e + entry::kIdentity, payload_content_id(static_cast<ElementType>(image[e + entry::kEncoding] - 1), payload));
    put_id(image, e + entry::kStorageDigest, content_id(domain::kBcs2RawStorage, payload));
  } else if (kind == 1) {
    put_id(image, e + entry::kStorageDigest, content_id(domain::kBcs2Storage, payload));
  }
}

// ---- generational images -----------------------------------------------------

struct GenerationalImage {
  Bytes bytes;
  std::vector<std::uint64_t> records;  // record offsets, oldest first
};

// Fills every record field except its digest, into bytes the caller has already zero-filled.
// resign_chain writes the digest and relinks prior_digest later.
inline void write_record(Bytes& image, std::uint64_t at, std::uint64_t generation, std::uint64_t prior_offset,
                         const ContentId& prior_digest, const Placement& p, const ContentId& root) {
  std::memcpy(&image[at], "BCS2GEN", 8);
  put_le(image, at + generation::kMajor, 2, 2);
  put_le(image, at + generation::kMinor, 0, 2);
  put_le(image, at + generation::kRecordLength, 160, 4);
  put_le(image, at + generation::kGeneration, generation, 8);
  put_le(image, at + generation::kPriorOffset, prior_offset, 8);
  put_id(image, at + generation::kPriorDigest, prior_digest);
  put_le(image, at + generation::kCatalogOffset, p.catalog_offset, 8);
  put_le(image, at + generation::kCatalogLength, p.catalog_length, 8);
  put_le(image, at + generation::kIndexOffset, p.index_offset, 8);
  put_le(image, at + generation::kIndexLength, p.index_length, 8);
  put_id(image, at + generation::kRootIdentity, root);
}

// The record digest of the record at `at`, from its current bytes.
inline ContentId record_digest(const Bytes& image, std::uint64_t at) {
  // Hashes the record's digested prefix, then the catalog and index bytes its own fields name. A
  // change to any of these, or to those fields, changes the digest.
  DomainHasher h(domain::kBcs2Generation);
  const auto s = std::span<const std::uint8_t>(image);
  h.update(s.subspan(at, generation::kDigestedPrefix));
  h.update(s.subspan(get_le(image, at + generation::kCatalogOffset, 8), get_le(image, at + generation::kCatalogLength, 8)));
  h.update(s.subspan(get_le(image, at + generation::kIndexOffset, 8), get_le(image, at + generation::kIndexLength, 8)));
  return h.finalize();
}

// Re-signs every record, oldest first, relinking each prior_digest (left
// alone where the record's generation is 0 or where `keep_prior` is set).
inline void resign_chain(GenerationalImage& g, bool relink_priors = true) {
  // Oldest first is required: each relinked prior_digest copies the previous record's freshly
  // computed digest, not a stale one.
  for (std::size_t i = 0; i < g.records.size(); ++i) {
    const auto at = g.records[i];
    if (relink_priors && i > 0) put_id(g.bytes, at + generation::kPriorDigest, get_id(g.bytes, g.records[i - 1] + generation::kRecordDigest));
    put_id(g.bytes, at + generation::kRecordDigest, record_digest(g.bytes, at));
  }
}

// One SealedGenerational image with one generation per spec (oldest
// first). The header keeps generation 0's location and the newest root.
inline GenerationalImage build_generational(const std::vector<ImageSpec>& generations) {
  // The header is taken from the newest spec, so the header root, profile and bounds are the
  // newest generation's. Contract 2 marks the image as generational.
  GenerationalImage g;
  ImageSpec head = generations.back();
  head.storage_contract = 2;
  g.bytes = header_bytes(head);
  Placement first{};
  // Each generation's body is followed immediately by its zero-filled record. Generation 0 gets
  // prior offset 0, and each later record points at the one before it.
  for (std::size_t i = 0; i < generations.size(); ++i) {
    const Placement p = append_generation_body(g.bytes, generations[i]);
    if (i == 0) first = p;
    const std::uint64_t at = g.bytes.size();
    g.bytes.resize(at + generation::kSize, 0);
    const std::uint64_t prior = i == 0 ? 0 : g.records.back();
    write_record(g.bytes, at, i, prior, ContentId{}, p, generations[i].root);
    g.records.push_back(at);
  }
  // The header keeps generation 0's location and names the newest record. Signing comes last, so
  // the digests cover the final bytes.
  set_location(g.bytes, first);
  put_le(g.bytes, header::kGenerationOffset, g.records.back(), 8);
  resign_chain(g);
  return g;
}

}  // namespace kova::bcs::testing
