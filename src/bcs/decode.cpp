/*
 * Verifies a BCS2 image held in memory and builds an artifact that borrows it. decode checks the
 * header fields and the storage contract. It then resolves the catalog and index extents, taking
 * them from the newest generation record when the image is generational, and requires the layout
 * to be canonical. Next it walks the index entries in order, checking each entry and passing it to
 * verify_payload, and parses the catalog last. verify_payload hashes each payload once for all its
 * digests. For an embedded frame it calls decode again with embedded set, which forbids any
 * further embedded frame, so nesting stops at one level.
 */
#include "bcs/decode.h"

#include <algorithm>
#include <cstring>

#include "bcs/cbor.h"
#include "bcs/frame_hash.h"
#include "bcs/header.h"
#include "core/domains.h"
#include "core/hash.h"

namespace kova::bcs {

namespace {

// An unkeyed digest with no domain prefix; decode passes the catalog's digest from here to
// check_index_block.
ContentId plain_digest(std::span<const std::uint8_t> bytes) {
  ContentId id;
  blake3_digest(bytes, id.bytes.data());
  return id;
}

// Declared ahead because verify_payload recurses into it for embedded frames.
Bcs2Result<Bcs2Artifact> decode(std::span<const std::uint8_t> image, std::uint64_t supported_capabilities,
                                const Bcs2Limits& limits, bool embedded);

// The per-frame checks from the content digest on: digests, identity and
// (for an embedded artifact) the nested decode.
Bcs2Result<void> verify_payload(std::span<const std::uint8_t> payload, const Bcs2Frame& frame,
                                const ContentId& content_digest, std::uint64_t supported_capabilities,
                                const Bcs2Limits& limits) {
  HashStream content;
  // An embedded frame's identity is the nested image's root identity, not a hash of its bytes. So
  // only the content and storage digests are streamed, and the costlier nested decode runs only
  // after both match.
  if (frame.frame_kind == FrameKind::EmbeddedBcs2) {
    HashStream storage(domain::kBcs2Storage);
    HashStream* streams[] = {&content, &storage};
    hash_streams(payload, streams);
    if (content.finalize() != content_digest) return bcs2_fail(Bcs2ErrorKind::FrameDigestMismatch);
    if (storage.finalize() != frame.storage_digest) return bcs2_fail(Bcs2ErrorKind::FrameIdentityMismatch);
    // Passing embedded=true makes the nested decode reject an embedded frame of its own with
    // DuplicateFrame, which caps recursion at one level.
    KOVA_ASSIGN_OR_RETURN(const Bcs2Artifact inner, decode(payload, supported_capabilities, limits, true));
    if (inner.root_identity != frame.identity) return bcs2_fail(Bcs2ErrorKind::FrameIdentityMismatch);
    return {};
  }
  // The identity domain follows the kind: raw content for RawBlob, otherwise one derived from the
  // frame's element.
  HashStream identity = frame.frame_kind == FrameKind::RawBlob ? HashStream(domain::kBcs2RawContent)
                                                               : HashStream::payload_identity(*frame.element);
  HashStream storage(domain::kBcs2RawStorage);
  HashStream* streams[] = {&content, &identity, &storage};
  hash_streams(payload, streams);
  // Content is compared first, so a corrupted payload reports FrameDigestMismatch rather than an
  // identity error.
  if (content.finalize() != content_digest) return bcs2_fail(Bcs2ErrorKind::FrameDigestMismatch);
  if (identity.finalize() != frame.identity || storage.finalize() != frame.storage_digest) {
    return bcs2_fail(Bcs2ErrorKind::FrameIdentityMismatch);
  }
  return {};
}

Bcs2Result<Bcs2Artifact> decode(std::span<const std::uint8_t> image, std::uint64_t supported_capabilities,
                                const Bcs2Limits& limits, bool embedded) {
  const std::uint64_t image_length = image.size();
  // The order of these checks fixes which error a bad image reports: length, magic, version and
  // length, privacy, registration, storage contract, integrity, then declared bounds.
  if (image_length < kMinimumImage) return bcs2_fail(Bcs2ErrorKind::TooShort);
  if (!has_header_magic(image)) return bcs2_fail(Bcs2ErrorKind::BadMagic);
  const Header h = read_header(image);
  KOVA_TRY(check_version_and_length(h));
  KOVA_TRY(check_privacy(h));
  KOVA_TRY(check_registration(h, supported_capabilities));

  StorageContract contract;
  // Only contracts 1 and 2 decode. Contracts 3 and 4 report StorageContractNotImplemented, and any
  // other byte reports UnknownStorageContract carrying that byte.
  switch (h.storage_contract) {
    case 1: contract = StorageContract::SealedImmutable; break;
    case 2: contract = StorageContract::SealedGenerational; break;
    case 3:
    case 4:
      return bcs2_fail(Bcs2Error::storage_contract_not_implemented(static_cast<StorageContract>(h.storage_contract)));
    default: return bcs2_fail(Bcs2Error::unknown_storage_contract(h.storage_contract));
  }
  KOVA_TRY(check_integrity(h));
  KOVA_TRY(check_declared_bounds(h, limits));

  Bcs2Artifact out;
  std::uint64_t catalog_offset = h.catalog_offset;
  std::uint64_t catalog_length = h.catalog_length;
  std::uint64_t index_offset = h.index_offset;
  std::uint64_t index_length = h.index_length;
  std::uint64_t expected_length = image_length;
  const bool generational = contract == StorageContract::SealedGenerational;
  // A generational image takes its live extents from the newest generation record, while the
  // header keeps the oldest. The chain must agree with the header at both ends.
  if (generational) {
    KOVA_ASSIGN_OR_RETURN(out.generations, read_generation_chain(image, h.generation_offset, limits.generations));
    const Bcs2Generation& newest = out.generations.front();
    const Bcs2Generation& oldest = out.generations.back();
    if (newest.root_identity != h.root_identity) return bcs2_fail(Bcs2ErrorKind::GenerationRootMismatch);
    if (oldest.catalog_offset != h.catalog_offset || oldest.catalog_length != h.catalog_length ||
        oldest.index_offset != h.index_offset || oldest.index_length != h.index_length) {
      return bcs2_fail(Bcs2ErrorKind::NonCanonicalLayout);
    }
    // The generation record at generation_offset must end the image; expected_length is compared
    // with image_length below.
    if (!checked_add(h.generation_offset, generation::kSize, expected_length)) {
      return bcs2_fail(Bcs2ErrorKind::InvalidExtent);
    }
    catalog_offset = newest.catalog_offset;
    catalog_length = newest.catalog_length;
    index_offset = newest.index_offset;
    index_length = newest.index_length;
  } else if (h.generation_offset != 0) {
    return bcs2_fail(Bcs2ErrorKind::NonCanonicalLayout);
  }

  if (catalog_length > h.catalog_bound) return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);
  std::uint64_t catalog_end = 0;
  std::uint64_t index_end = 0;
  if (!checked_add(catalog_offset, catalog_length, catalog_end) ||
      !checked_add(index_offset, index_length, index_end)) {
    return bcs2_fail(Bcs2ErrorKind::InvalidExtent);
  }
  // A canonical layout puts a non-generational catalog directly after the header, ends the catalog
  // at or before the index, and gives the index at least its fixed block.
  if ((!generational && catalog_offset != header::kSize) || catalog_end > index_offset ||
      index_length < index::kSize) {
    return bcs2_fail(Bcs2ErrorKind::NonCanonicalLayout);
  }
  // layout_end must reach exactly the image end, so together with the check above
  // generation_offset equals index_end. For example, an index ending at 5000 needs
  // generation_offset 5000 and an image length of 5000 plus generation::kSize.
  std::uint64_t layout_end = index_end;
  if (generational && !checked_add(index_end, generation::kSize, layout_end)) {
    return bcs2_fail(Bcs2ErrorKind::InvalidExtent);
  }
  if (expected_length != image_length || layout_end != image_length) {
    return bcs2_fail(Bcs2ErrorKind::NonCanonicalLayout);
  }

  // From here every extent lies inside the image: catalog_end <= index_offset
  // and index_offset + index_length <= image_length.
  const auto catalog =
      image.subspan(static_cast<std::size_t>(catalog_offset), static_cast<std::size_t>(catalog_length));
  const auto index_block = image.subspan(static_cast<std::size_t>(index_offset), static_cast<std::size_t>(index_length));
  // check_index_block receives the catalog's plain digest and yields the entry count.
  KOVA_ASSIGN_OR_RETURN(const std::uint32_t count, check_index_block(index_block, plain_digest(catalog), h, index_length));

  // The index physically holds `count` entries, so the frame list is bounded
  // by the image as well as by the declared index bound.
  out.frames.reserve(count);
  // Payloads are packed back to back from the catalog end. Each must start where the previous one
  // ended, and after the loop the cursor must land on index_offset.
  std::uint64_t cursor = catalog_end;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto e = index_block.subspan(index::kSize + static_cast<std::size_t>(i) * entry::kSize, entry::kSize);
    Bcs2Frame frame;
    const std::uint8_t kind = load_u8(e, entry::kFrameKind);
    const std::uint8_t encoding = load_u8(e, entry::kEncoding);
    // Kinds 1 and 2 require encoding 0. Kind 3 maps its encoding to an element, which
    // verify_payload later uses to pick the identity domain.
    if (kind == 1 || kind == 2) {
      if (encoding != 0) return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
    } else if (kind == 3) {
      frame.element = element_of_encoding(encoding);
      if (!frame.element) return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
    } else {
      return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
    }
    frame.frame_kind = static_cast<FrameKind>(kind);
    frame.capabilities = load_u64(e, entry::kCapabilities);
    const bool reserved_zero = std::all_of(e.begin() + entry::kReserved, e.begin() + entry::kReserved + entry::kReservedSize,
                                           [](std::uint8_t b) { return b == 0; });
    // A frame may claim only capability bits the header declares, and its reserved bytes must all
    // be zero.
    if ((frame.capabilities & ~h.capabilities) != 0 || !reserved_zero) return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
    if (embedded && frame.frame_kind == FrameKind::EmbeddedBcs2) return bcs2_fail(Bcs2ErrorKind::DuplicateFrame);
    frame.identity = read_id(e, entry::kIdentity);
    // Strictly ascending identities keep index order canonical and rule out two entries with one
    // identity.
    if (!out.frames.empty() && !(out.frames.back().identity < frame.identity)) return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
    frame.payload_offset = load_u64(e, entry::kPayloadOffset);
    frame.payload_length = load_u64(e, entry::kPayloadLength);
    // For example, with catalog_end at 200 and payload lengths 10 then 30, the offsets must be 200
    // and 210. The cursor ends at 240, which must equal index_offset.
    if (frame.payload_offset != cursor) return bcs2_fail(Bcs2ErrorKind::NonCanonicalLayout);
    // An embedded payload must hold a whole image, so it cannot be empty.
    if (frame.payload_length > h.frame_bound ||
        (frame.frame_kind == FrameKind::EmbeddedBcs2 && frame.payload_length == 0)) {
      return bcs2_fail(Bcs2ErrorKind::NonCanonicalLayout);
    }
    std::uint64_t payload_end = 0;
    // This bounds the payload by the image only; a payload running into the index is caught by the
    // final cursor check.
    if (!checked_add(frame.payload_offset, frame.payload_length, payload_end) || payload_end > image_length) {
      return bcs2_fail(Bcs2ErrorKind::InvalidExtent);
    }
    frame.storage_digest = read_id(e, entry::kStorageDigest);
    const auto payload =
        image.subspan(static_cast<std::size_t>(frame.payload_offset), static_cast<std::size_t>(frame.payload_length));
    KOVA_TRY(verify_payload(payload, frame, read_id(e, entry::kContentDigest), supported_capabilities, limits));
    out.frames.push_back(frame);
    cursor = payload_end;
  }
  if (cursor != index_offset) return bcs2_fail(Bcs2ErrorKind::NonCanonicalLayout);

  // The catalog is parsed only after every frame has verified, against the header's root identity
  // and index bound.
  KOVA_ASSIGN_OR_RETURN(CatalogView view, read_catalog(catalog, h.root_identity, h.index_bound));

  // Assigns only the base-class header facts; the generations filled earlier and the fields set
  // below are untouched.
  static_cast<Bcs2HeaderFacts&>(out) = header_facts(h, contract, limits);
  out.root_document = view.root_document;
  out.external_references = std::move(view.external_references);
  // root_document and image are spans into the caller's buffer, so the artifact is valid only
  // while that buffer lives.
  out.image = image;
  return out;
}

}  // namespace

Bcs2Result<Bcs2Artifact> decode_bcs2(std::span<const std::uint8_t> image, std::uint64_t supported_capabilities,
                                     const Bcs2Limits& limits) {
  // A top-level image may hold embedded frames.
  return decode(image, supported_capabilities, limits, false);
}

}  // namespace kova::bcs
