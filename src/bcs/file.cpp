#include "bcs/file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "bcs/cbor.h"
#include "bcs/frame_hash.h"
#include "bcs/header.h"
#include "core/domains.h"
#include "platform/byte_source.h"
#include "platform/file.h"

namespace kova::bcs {

namespace {

constexpr std::size_t kPiece = 64 * 1024;
// Bytes a hash state may lag behind the read position: its domain prefix
// modulo the hash window (all prefixes are shorter than this).
constexpr std::size_t kCarry = 256;
static_assert(kPiece == kHashWindow, "pieces end on hash window boundaries");

// Exactly out.size() bytes at `offset`. A failed or short read (end of
// file first) is the file-level input/output error with the system's text.
Bcs2FileResult<void> read_exact_at(const platform::ByteSource& file, std::uint64_t offset,
                                   std::span<std::uint8_t> out) {
  auto read = file.read_at(offset, out);
  if (!read) return std::unexpected(Bcs2FileError::io(read.error()));
  return {};
}

Bcs2FileResult<void> format_error(Bcs2Result<void> r) {
  if (!r) return std::unexpected(Bcs2FileError(r.error()));
  return {};
}

#define KOVA_BCS2_FILE_TRY(expr) KOVA_TRY(format_error(expr))

std::unexpected<Bcs2FileError> file_fail(Bcs2ErrorKind kind) { return std::unexpected(Bcs2FileError(Bcs2Error::of(kind))); }
std::unexpected<Bcs2FileError> file_fail(Bcs2Error error) { return std::unexpected(Bcs2FileError(std::move(error))); }

// Reads [offset, offset + length) once, in pieces of at most 64 KiB, feeding
// every stream. The buffer keeps the few bytes a stream has not yet taken
// (it is cut at its own window boundary) in front of the next piece.
Bcs2FileResult<void> hash_file_range(const platform::ByteSource& file, std::uint64_t offset, std::uint64_t length,
                                     std::span<HashStream* const> streams, std::vector<std::uint8_t>& buffer) {
  std::uint64_t base = 0;     // payload position of buffer[0]
  std::size_t held = 0;       // bytes in the buffer
  std::uint64_t read_end = 0; // payload bytes read so far
  do {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - read_end));
    // The lag is at most the longest domain prefix, well inside kCarry; the
    // guard keeps the buffer sufficient whatever prefixes streams carry.
    if (held + piece > buffer.size()) buffer.resize(held + piece);
    KOVA_TRY(read_exact_at(file, offset + read_end, std::span(buffer).subspan(held, piece)));
    held += piece;
    read_end += piece;
    std::uint64_t lowest = read_end;
    for (HashStream* stream : streams) {
      stream->advance(buffer.data(), base, read_end, length);
      lowest = std::min(lowest, stream->fed());
    }
    const std::size_t keep = static_cast<std::size_t>(read_end - lowest);
    if (keep != 0) std::memmove(buffer.data(), buffer.data() + (lowest - base), keep);
    base = lowest;
    held = keep;
  } while (read_end < length);
  return {};
}

// What both readers share: every check of the header, the catalog, the index
// block and each index entry; with `hash_payloads` every frame's payload is
// read and hashed as well, otherwise no payload byte is read.
Bcs2FileResult<Bcs2FileArtifact> read_artifact(const platform::ByteSource& file, std::uint64_t file_length,
                                               std::uint64_t supported_capabilities, const Bcs2Limits& limits,
                                               bool hash_payloads) {
  if (file_length < kMinimumImage) return file_fail(Bcs2ErrorKind::TooShort);

  std::array<std::uint8_t, header::kSize> header_bytes{};
  KOVA_TRY(read_exact_at(file, 0, header_bytes));
  if (!has_header_magic(header_bytes)) return file_fail(Bcs2ErrorKind::BadMagic);
  const Header h = read_header(header_bytes);
  KOVA_BCS2_FILE_TRY(check_version_and_length(h));
  KOVA_BCS2_FILE_TRY(check_registration(h, supported_capabilities));
  switch (h.storage_contract) {
    case 1: break;
    case 2:
    case 3:
    case 4: return file_fail(Bcs2Error::storage_contract_not_implemented(static_cast<StorageContract>(h.storage_contract)));
    default: return file_fail(Bcs2Error::unknown_storage_contract(h.storage_contract));
  }
  KOVA_BCS2_FILE_TRY(check_privacy(h));
  KOVA_BCS2_FILE_TRY(check_integrity(h));
  KOVA_BCS2_FILE_TRY(check_declared_bounds(h, limits));
  if (h.generation_offset != 0 || h.catalog_offset != header::kSize || h.catalog_length > h.catalog_bound) {
    return file_fail(Bcs2ErrorKind::NonCanonicalLayout);
  }
  std::uint64_t index_end = 0;
  if (!checked_add(h.index_offset, h.index_length, index_end)) return file_fail(Bcs2ErrorKind::InvalidExtent);
  // catalog_length <= catalog_bound < 2^32, so the catalog end cannot overflow.
  const std::uint64_t catalog_end = header::kSize + h.catalog_length;
  if (h.index_offset < catalog_end || h.index_length < index::kSize || index_end != file_length) {
    return file_fail(Bcs2ErrorKind::NonCanonicalLayout);
  }

  // The catalog lies below the index inside the file and is at most the
  // declared catalog bound, so this allocation is bounded twice.
  std::vector<std::uint8_t> catalog(static_cast<std::size_t>(h.catalog_length));
  KOVA_TRY(read_exact_at(file, header::kSize, catalog));
  std::array<std::uint8_t, index::kSize> block{};
  KOVA_TRY(read_exact_at(file, h.index_offset, block));
  HashStream catalog_digest;
  {
    HashStream* streams[] = {&catalog_digest};
    hash_streams(catalog, streams);
  }
  auto count = check_index_block(block, catalog_digest.finalize(), h, h.index_length);
  if (!count) return file_fail(count.error());

  Bcs2FileArtifact out;
  out.frames.reserve(*count);  // the file holds `count` entries
  std::vector<std::uint8_t> buffer(kPiece + kCarry);
  std::array<std::uint8_t, entry::kSize> e{};
  std::uint64_t cursor = catalog_end;
  for (std::uint32_t i = 0; i < *count; ++i) {
    KOVA_TRY(read_exact_at(file, h.index_offset + index::kSize + static_cast<std::uint64_t>(i) * entry::kSize, e));
    Bcs2Frame frame;
    const std::uint8_t kind = e[entry::kFrameKind];
    const std::uint8_t encoding = e[entry::kEncoding];
    if (kind == 1) return file_fail(Bcs2Error::file_frame_kind_not_supported(FrameKind::EmbeddedBcs2));
    if (kind == 2) {
      if (encoding != 0) return file_fail(Bcs2ErrorKind::CatalogCorrupt);
    } else if (kind == 3) {
      frame.element = element_of_encoding(encoding);
      if (!frame.element) return file_fail(Bcs2ErrorKind::CatalogCorrupt);
    } else {
      return file_fail(Bcs2ErrorKind::CatalogCorrupt);
    }
    frame.frame_kind = static_cast<FrameKind>(kind);
    frame.capabilities = load_u64(e, entry::kCapabilities);
    frame.identity = read_id(e, entry::kIdentity);
    const bool reserved_zero = std::all_of(e.begin() + entry::kReserved, e.begin() + entry::kReserved + entry::kReservedSize,
                                           [](std::uint8_t b) { return b == 0; });
    if (!reserved_zero || (frame.capabilities & ~h.capabilities) != 0 ||
        (!out.frames.empty() && !(out.frames.back().identity < frame.identity))) {
      return file_fail(Bcs2ErrorKind::CatalogCorrupt);
    }
    frame.payload_offset = load_u64(e, entry::kPayloadOffset);
    frame.payload_length = load_u64(e, entry::kPayloadLength);
    if (frame.payload_offset != cursor || frame.payload_length > h.frame_bound) {
      return file_fail(Bcs2ErrorKind::NonCanonicalLayout);
    }
    std::uint64_t payload_end = 0;
    if (!checked_add(frame.payload_offset, frame.payload_length, payload_end) || payload_end > h.index_offset) {
      return file_fail(Bcs2ErrorKind::InvalidExtent);
    }
    frame.storage_digest = read_id(e, entry::kStorageDigest);
    if (!hash_payloads) {
      out.frames.push_back(frame);
      cursor = payload_end;
      continue;
    }

    HashStream content;
    HashStream storage(domain::kBcs2RawStorage);
    HashStream identity = frame.frame_kind == FrameKind::RawBlob ? HashStream(domain::kBcs2RawContent)
                                                                 : HashStream::payload_identity(*frame.element);
    HashStream* streams[] = {&content, &storage, &identity};
    KOVA_TRY(hash_file_range(file, frame.payload_offset, frame.payload_length, streams, buffer));
    if (content.finalize() != read_id(e, entry::kContentDigest)) return file_fail(Bcs2ErrorKind::FrameDigestMismatch);
    if (identity.finalize() != frame.identity || storage.finalize() != frame.storage_digest) {
      return file_fail(Bcs2ErrorKind::FrameIdentityMismatch);
    }
    out.frames.push_back(frame);
    cursor = payload_end;
  }
  if (cursor != h.index_offset) return file_fail(Bcs2ErrorKind::NonCanonicalLayout);

  auto view = read_catalog(catalog, h.root_identity, h.index_bound);
  if (!view) return file_fail(view.error());

  static_cast<Bcs2HeaderFacts&>(out) = header_facts(h, StorageContract::SealedImmutable, limits);
  out.root_document.assign(view->root_document.begin(), view->root_document.end());
  out.external_references = std::move(view->external_references);
  out.file_length = file_length;
  out.catalog_offset = h.catalog_offset;
  out.catalog_length = h.catalog_length;
  out.index_offset = h.index_offset;
  out.index_length = h.index_length;
  return out;
}

}  // namespace

Bcs2FileResult<Bcs2FileArtifact> validate_bcs2_file(int fd, std::uint64_t supported_capabilities,
                                                    const Bcs2Limits& limits) {
  const auto length = platform::FileReader(fd).length();
  if (!length) return std::unexpected(Bcs2FileError::io(length.error()));
  return read_artifact(platform::FileByteSource(fd), *length, supported_capabilities, limits, true);
}

Bcs2FileResult<Bcs2FileArtifact> read_bcs2_structure(const platform::ByteSource& source,
                                                     std::uint64_t supported_capabilities, const Bcs2Limits& limits) {
  const auto length = source.size();
  if (!length) return std::unexpected(Bcs2FileError::io(length.error()));
  return read_artifact(source, *length, supported_capabilities, limits, false);
}

}  // namespace kova::bcs
