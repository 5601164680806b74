#include "bcs/writer.h"

#include <algorithm>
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

bool same_descriptor(const Bcs2PayloadDescriptor& a, const Bcs2PayloadDescriptor& b) {
  return a.element == b.element && a.capabilities == b.capabilities && a.bytes.size() == b.bytes.size() &&
         (a.bytes.data() == b.bytes.data() || a.bytes.empty() ||
          std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) == 0);
}

}  // namespace

Bcs2Result<std::vector<std::uint8_t>> encode_bcs2_root(std::uint8_t root_kind, std::uint32_t profile,
                                                       const ContentId& root_identity,
                                                       std::span<const std::uint8_t> root_document,
                                                       const Bcs2Limits& limits) {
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

  std::vector<std::uint8_t> image(static_cast<std::size_t>(index_offset + index::kSize));
  std::span<std::uint8_t> out(image);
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
  store_u64(out, header::kCatalogLength, *catalog_size);
  store_u64(out, header::kIndexOffset, index_offset);
  store_u64(out, header::kIndexLength, index::kSize);
  store_u64(out, header::kGenerationOffset, 0);
  write_id(out, header::kRootIdentity, root_identity);

  const auto catalog = out.subspan(header::kSize, static_cast<std::size_t>(*catalog_size));
  write_canonical_catalog(catalog, root_document, root_identity);
  write_index_head(out, static_cast<std::size_t>(index_offset), 0, catalog);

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
  std::sort(distinct.begin(), distinct.end(),
                   [](const Payload& a, const Payload& b) { return a.identity < b.identity; });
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

  KOVA_ASSIGN_OR_RETURN(std::vector<std::uint8_t> base,
                        encode_bcs2_root(kRootKindBundle, profile, root_identity, root_document, limits));
  KOVA_ASSIGN_OR_RETURN(const Bcs2Artifact base_view, decode_bcs2(base, 0, limits));
  if (base_view.storage_contract != StorageContract::SealedImmutable) {
    return bcs2_fail(Bcs2Error::storage_contract_not_implemented(base_view.storage_contract));
  }
  if (!base_view.frames.empty()) return bcs2_fail(Bcs2ErrorKind::DuplicateFrame);
  if (distinct.size() > base_view.index_bound) return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);
  for (const Payload& p : distinct) {
    if (p.descriptor->bytes.size() > base_view.frame_bound) return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);
  }

  const std::span<const std::uint8_t> base_bytes(base);
  const std::uint64_t catalog_offset = load_u64(base_bytes, header::kCatalogOffset);
  const std::uint64_t catalog_length = load_u64(base_bytes, header::kCatalogLength);
  std::uint64_t catalog_end = 0;
  if (!checked_add(catalog_offset, catalog_length, catalog_end) || catalog_end > base.size()) {
    return bcs2_fail(Bcs2ErrorKind::InvalidExtent);
  }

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
  // The region may hold anything: the header and catalog are copied whole,
  // the payloads fill the bytes between them and the index, and the index
  // (whose reserved bytes are zero) is cleared before its fields are set.
  std::memset(out.data() + index_offset, 0, static_cast<std::size_t>(index_length));
  std::memcpy(out.data(), base.data(), header::kSize);
  store_u64(out, header::kCatalogOffset, header::kSize);
  store_u64(out, header::kCatalogLength, catalog_length);
  store_u64(out, header::kIndexOffset, index_offset);
  store_u64(out, header::kIndexLength, index_length);
  store_u64(out, header::kGenerationOffset, 0);
  const auto catalog = base_bytes.subspan(static_cast<std::size_t>(catalog_offset), static_cast<std::size_t>(catalog_length));
  std::memcpy(out.data() + header::kSize, catalog.data(), catalog.size());
  write_index_head(out, static_cast<std::size_t>(index_offset), static_cast<std::uint32_t>(distinct.size()), catalog);
  // The base image is copied: its memory is given back before the payloads
  // are copied and the image is decoded (base_view's spans die with it).
  const ContentId root = base_view.root_identity;
  std::vector<std::uint8_t>().swap(base);

  std::uint64_t cursor = header::kSize + catalog_length;
  std::uint64_t capabilities = 0;
  std::size_t entry_offset = static_cast<std::size_t>(index_offset) + index::kSize;
  for (const Payload& p : distinct) {
    const Bcs2PayloadDescriptor& d = *p.descriptor;
    // Copy and hash in one pass: each window is copied, then hashed from
    // cache for the storage and content digests.
    HashStream content;
    HashStream storage(domain::kBcs2RawStorage);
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
  if (sealed.root_identity != root || sealed.frames.size() != distinct.size() ||
      !std::all_of(sealed.frames.begin(), sealed.frames.end(),
                   [](const Bcs2Frame& f) { return f.frame_kind == FrameKind::SemanticPayload; })) {
    return bcs2_fail(Bcs2ErrorKind::FrameIdentityMismatch);
  }
  return {};
}

}  // namespace kova::bcs
