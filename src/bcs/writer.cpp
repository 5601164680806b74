#include "bcs/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "bcs/cbor.h"
#include "bcs/decode.h"
#include "bcs/frame_hash.h"
#include "bcs/header.h"
#include "core/domains.h"

namespace kova::bcs {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

void write_id(std::span<std::uint8_t> out, std::size_t offset, const ContentId& id) {
  std::memcpy(out.data() + offset, id.bytes.data(), ContentId::kSize);
}

void write_index_head(std::span<std::uint8_t> image, std::size_t index_offset, std::uint32_t count,
                      std::span<const std::uint8_t> catalog) {
  std::memcpy(image.data() + index_offset + index::kMagic, kIndexMagic.data(), kIndexMagic.size());
  store_u32(image, index_offset + index::kEntryCount, count);
  store_u32(image, index_offset + index::kReserved, 0);
  HashStream digest;
  HashStream* streams[] = {&digest};
  hash_streams(catalog, streams);
  write_id(image, index_offset + index::kCatalogDigest, digest.finalize());
}

// One distinct payload of a bundle, borrowed from the caller until it is
// copied into the image.
struct Payload {
  ContentId identity;
  const Bcs2PayloadDescriptor* descriptor;
};

// The storage digest's stream with its domain prefix absorbed: built once,
// copied for every payload.
HashStream raw_storage_stream() {
  static const HashStream fresh(domain::kBcs2RawStorage);
  return fresh;
}

bool same_descriptor(const Bcs2PayloadDescriptor& a, const Bcs2PayloadDescriptor& b) {
  return a.element == b.element && a.capabilities == b.capabilities && a.bytes.size() == b.bytes.size() &&
         (a.bytes.data() == b.bytes.data() || a.bytes.empty() ||
          std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) == 0);
}

// Where a root document's catalog and index block go: steps 1, 2, 4 and 5
// of the root writer.
struct RootLayout {
  std::uint64_t catalog_size = 0;
  std::uint64_t index_offset = 0;
};

Bcs2Result<RootLayout> root_layout(std::uint8_t root_kind, std::uint32_t profile,
                                   std::span<const std::uint8_t> root_document, const Bcs2Limits& limits) {
  if (!profile_admits_root(profile, root_kind)) return bcs2_fail(Bcs2ErrorKind::ProfileRootMismatch);
  if (limits.catalog_bytes == 0 || limits.index_entries == 0 || limits.frame_bytes == 0 || limits.generations == 0 ||
      root_document.size() > limits.catalog_bytes) {
    return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);
  }
  // A document within a 32-bit limit cannot overflow its catalog size.
  const auto catalog_size = canonical_catalog_size(root_document.size());
  if (!catalog_size) return bcs2_fail(Bcs2ErrorKind::SemanticEncoding);
  if (*catalog_size > limits.catalog_bytes) return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);
  const std::uint64_t index_offset = header::kSize + *catalog_size;
  if (index_offset > kMax - index::kSize) return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);
  return RootLayout{*catalog_size, index_offset};
}

// The 128 header bytes of a root-only image of `layout` (capabilities 0).
void write_root_header(std::span<std::uint8_t> out, std::uint8_t root_kind, std::uint32_t profile,
                       const ContentId& root_identity, const RootLayout& layout, const Bcs2Limits& limits) {
  std::memset(out.data(), 0, header::kSize);
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  store_u16(out, header::kMajor, kMajor);
  store_u16(out, header::kMinor, kMinor);
  store_u32(out, header::kHeaderLength, header::kSize);
  store_u32(out, header::kProfile, profile);
  store_u32(out, header::kSemanticGeneration, kSemanticGeneration);
  store_u64(out, header::kCapabilities, 0);
  store_u8(out, header::kRootKind, root_kind);
  store_u8(out, header::kStorageContract, static_cast<std::uint8_t>(StorageContract::SealedImmutable));
  store_u8(out, header::kPrivacyMode, static_cast<std::uint8_t>(PrivacyMode::Plaintext));
  store_u8(out, header::kIntegrity, kIntegrityBlake3);
  store_u32(out, header::kCatalogBound, limits.catalog_bytes);
  store_u32(out, header::kIndexBound, limits.index_entries);
  store_u32(out, header::kFrameBound, limits.frame_bytes);
  store_u64(out, header::kCatalogOffset, header::kSize);
  store_u64(out, header::kCatalogLength, layout.catalog_size);
  store_u64(out, header::kIndexOffset, layout.index_offset);
  store_u64(out, header::kIndexLength, index::kSize);
  store_u64(out, header::kGenerationOffset, 0);
  write_id(out, header::kRootIdentity, root_identity);
}

// The header checks of decoding, in decoding's order, on a header the
// writer wrote: the failures decoding the root-only image would report
// before its catalog, which the writer wrote canonically itself.
Bcs2Result<Header> check_written_header(std::span<const std::uint8_t> bytes, const Bcs2Limits& limits) {
  const Header h = read_header(bytes);
  KOVA_TRY(check_version_and_length(h));
  KOVA_TRY(check_privacy(h));
  KOVA_TRY(check_registration(h, 0));
  if (h.storage_contract != static_cast<std::uint8_t>(StorageContract::SealedImmutable)) {
    return bcs2_fail(Bcs2Error::storage_contract_not_implemented(static_cast<StorageContract>(h.storage_contract)));
  }
  KOVA_TRY(check_integrity(h));
  KOVA_TRY(check_declared_bounds(h, limits));
  return h;
}

}  // namespace

Bcs2Result<std::vector<std::uint8_t>> encode_bcs2_root(std::uint8_t root_kind, std::uint32_t profile,
                                                       const ContentId& root_identity,
                                                       std::span<const std::uint8_t> root_document,
                                                       const Bcs2Limits& limits) {
  KOVA_ASSIGN_OR_RETURN(const RootLayout layout, root_layout(root_kind, profile, root_document, limits));
  std::vector<std::uint8_t> image(static_cast<std::size_t>(layout.index_offset + index::kSize));
  std::span<std::uint8_t> out(image);
  write_root_header(out, root_kind, profile, root_identity, layout, limits);
  const auto catalog = out.subspan(header::kSize, static_cast<std::size_t>(layout.catalog_size));
  write_canonical_catalog(catalog, root_document, root_identity);
  write_index_head(out, static_cast<std::size_t>(layout.index_offset), 0, catalog);

  KOVA_TRY(decode_bcs2(image, 0, limits));
  return image;
}

Bcs2Result<std::vector<std::uint8_t>> seal_bcs2_bundle(const ContentId& root_identity,
                                                       std::span<const std::uint8_t> root_document,
                                                       std::uint32_t profile,
                                                       std::span<const Bcs2PayloadDescriptor> payloads,
                                                       const Bcs2Limits& limits) {
  Bcs2VectorSink sink;
  KOVA_TRY(seal_bcs2_bundle(root_identity, root_document, profile, payloads, limits, sink));
  return std::move(sink.image);
}

Bcs2Result<void> seal_bcs2_bundle(const ContentId& root_identity, std::span<const std::uint8_t> root_document,
                                  std::uint32_t profile, std::span<const Bcs2PayloadDescriptor> payloads,
                                  const Bcs2Limits& limits, Bcs2ImageSink& sink) {
  if (profile == kProfileGeneral || profile == kProfileSemantic) return bcs2_fail(Bcs2ErrorKind::ProfileRootMismatch);

  // The ordered set of distinct payloads: identities sorted ascending,
  // exact duplicates collapsed, conflicting ones refused. The descriptors
  // stay borrowed: only the image receives a copy of the bytes.
  std::vector<Payload> distinct;
  distinct.reserve(payloads.size());
  for (const Bcs2PayloadDescriptor& d : payloads) {
    // An element outside the table has no encoding byte and no name.
    if (static_cast<std::uint8_t>(d.element) >= kElementTypeCount) return bcs2_fail(Bcs2ErrorKind::SemanticEncoding);
    if (d.identity) {
      distinct.push_back({*d.identity, &d});
      continue;
    }
    HashStream identity = HashStream::payload_identity(d.element);
    HashStream* streams[] = {&identity};
    hash_streams(d.bytes, streams);
    distinct.push_back({identity.finalize(), &d});
  }
  // Callers that collected their payloads by identity hand them over in
  // order already; checking that costs one pass.
  const auto payload_less = [](const Payload& a, const Payload& b) { return id_less(a.identity, b.identity); };
  if (!std::is_sorted(distinct.begin(), distinct.end(), payload_less))
    std::sort(distinct.begin(), distinct.end(), payload_less);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (kept != 0 && distinct[kept - 1].identity == distinct[i].identity) {
      if (!same_descriptor(*distinct[kept - 1].descriptor, *distinct[i].descriptor)) {
        return bcs2_fail(Bcs2ErrorKind::DuplicateFrame);
      }
      continue;
    }
    distinct[kept++] = distinct[i];
  }
  distinct.resize(kept);

  // The root-only image of the bundle (root kind 6) is not built apart: its
  // header is written once here and checked as its decoding would check
  // it, and its catalog is written straight into the final image. The
  // decoding of the final image below verifies all of it, the catalog
  // digest and the catalog included.
  KOVA_ASSIGN_OR_RETURN(const RootLayout layout, root_layout(kRootKindBundle, profile, root_document, limits));
  std::array<std::uint8_t, header::kSize> head{};
  write_root_header(head, kRootKindBundle, profile, root_identity, layout, limits);
  KOVA_ASSIGN_OR_RETURN(const Header base, check_written_header(head, limits));
  if (distinct.size() > base.index_bound) return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);
  for (const Payload& p : distinct) {
    if (p.descriptor->bytes.size() > base.frame_bound) return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);
  }

  const std::uint64_t catalog_length = layout.catalog_size;
  std::uint64_t payload_total = 0;
  for (const Payload& p : distinct) {
    if (!checked_add(payload_total, p.descriptor->bytes.size(), payload_total)) {
      return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);
    }
  }
  std::uint64_t index_offset = 0;
  std::uint64_t index_length = 0;
  std::uint64_t image_length = 0;
  if (!checked_add(header::kSize + catalog_length, payload_total, index_offset) ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(distinct.size()), entry::kSize, &index_length) ||
      !checked_add(index_length, index::kSize, index_length) ||
      !checked_add(index_offset, index_length, image_length) ||
      image_length > std::numeric_limits<std::size_t>::max()) {
    return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);
  }

  const std::span<std::uint8_t> out = sink.reserve(static_cast<std::size_t>(image_length));
  // A sink that hands out another size gives no image.
  if (out.size() != image_length) return bcs2_fail(Bcs2ErrorKind::InvalidExtent);
  // The region may hold anything: the header is copied whole, the catalog
  // and the payloads fill the bytes between it and the index, and the index
  // (whose reserved bytes are zero) is cleared before its fields are set.
  std::memset(out.data() + index_offset, 0, static_cast<std::size_t>(index_length));
  std::memcpy(out.data(), head.data(), header::kSize);
  store_u64(out, header::kIndexOffset, index_offset);
  store_u64(out, header::kIndexLength, index_length);
  const auto catalog = out.subspan(header::kSize, static_cast<std::size_t>(catalog_length));
  write_canonical_catalog(catalog, root_document, root_identity);
  write_index_head(out, static_cast<std::size_t>(index_offset), static_cast<std::uint32_t>(distinct.size()), catalog);

  std::uint64_t cursor = header::kSize + catalog_length;
  std::uint64_t capabilities = 0;
  std::size_t entry_offset = static_cast<std::size_t>(index_offset) + index::kSize;
  for (const Payload& p : distinct) {
    const Bcs2PayloadDescriptor& d = *p.descriptor;
    // Copy and hash in one pass: each window is copied, then hashed from
    // cache for the storage and content digests.
    HashStream content;
    HashStream storage = raw_storage_stream();
    HashStream* streams[] = {&content, &storage};
    hash_streams(d.bytes, streams, out.data() + cursor);
    write_id(out, entry_offset + entry::kIdentity, p.identity);
    write_id(out, entry_offset + entry::kStorageDigest, storage.finalize());
    store_u64(out, entry_offset + entry::kPayloadOffset, cursor);
    store_u64(out, entry_offset + entry::kPayloadLength, d.bytes.size());
    store_u8(out, entry_offset + entry::kFrameKind, static_cast<std::uint8_t>(FrameKind::SemanticPayload));
    store_u8(out, entry_offset + entry::kEncoding, encoding_of(d.element));
    store_u64(out, entry_offset + entry::kCapabilities, d.capabilities);
    write_id(out, entry_offset + entry::kContentDigest, content.finalize());
    capabilities |= d.capabilities;
    cursor += d.bytes.size();
    entry_offset += entry::kSize;
  }
  store_u64(out, header::kCapabilities, capabilities);

  KOVA_ASSIGN_OR_RETURN(const Bcs2Artifact sealed, decode_bcs2(out, capabilities, limits));
  if (sealed.root_identity != root_identity || sealed.frames.size() != distinct.size() ||
      !std::all_of(sealed.frames.begin(), sealed.frames.end(),
                   [](const Bcs2Frame& f) { return f.frame_kind == FrameKind::SemanticPayload; })) {
    return bcs2_fail(Bcs2ErrorKind::FrameIdentityMismatch);
  }
  return {};
}

}  // namespace kova::bcs
