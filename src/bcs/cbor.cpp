/*
 * Decodes and writes the catalog map. The Reader is a cursor whose head, key and byte_string reads
 * each check the remaining bytes before advancing; read_catalog uses them in a fixed order: map
 * head, then keys 1, 2 and 3 with their values, then the end of the input. The write side pairs
 * canonical_catalog_size with write_canonical_catalog: the size function gives the exact byte
 * count the writer fills, using cbor_head_size and write_cbor_head for shortest heads. The
 * returned root_document points into the caller's catalog bytes, so those bytes must outlive the
 * view.
 */
#include "bcs/cbor.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kova::bcs {

namespace {

// The major type is the top three bits of an initial byte; these four are the only ones a catalog
// uses.
constexpr std::uint8_t kMajorUnsigned = 0;
constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kMajorMap = 5;
// The smallest encoding of one reference: 0x58 0x20 and 32 bytes.
constexpr std::size_t kReferenceItemMin = 2 + ContentId::kSize;

// For a byte string, array or map, value is the length or entry count; for an unsigned integer it
// is the integer itself.
struct Head {
  std::uint8_t major;
  std::uint64_t value;
};

// A cursor over the catalog bytes; every read is bounds-checked.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // pos_ only advances after a bounds check, so it never passes bytes_.size() and this subtraction
  // cannot wrap.
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  // A definite head of any width. Additional information 28 to 30 is
  // reserved, 31 (indefinite length, or a break) is refused.
  Bcs2Result<Head> head() {
    if (remaining() < 1) return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
    const std::uint8_t initial = bytes_[pos_++];
    const std::uint8_t major = initial >> 5;
    const std::uint8_t info = initial & 0x1f;
    // Info 0 to 23 is the value itself. Info 24 to 27 is followed by 1, 2, 4 or 8 big-endian
    // bytes, for example 0x59 0x01 0x00 reads as major 2 with value 256. Longer-than-needed widths
    // such as 0x18 0x05 are accepted.
    if (info < 24) return Head{major, info};
    std::size_t width = 0;
    switch (info) {
      case 24: width = 1; break;
      case 25: width = 2; break;
      case 26: width = 4; break;
      case 27: width = 8; break;
      default: return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
    }
    if (remaining() < width) return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes_[pos_++];
    return Head{major, value};
  }

  Bcs2Result<void> key(std::uint64_t expected) {
    KOVA_ASSIGN_OR_RETURN(const Head h, head());
    // Keys are unsigned integers compared by value, so a key written in a wider head still
    // matches.
    if (h.major != kMajorUnsigned || h.value != expected) return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
    return {};
  }

  // A definite byte string with all of its bytes present.
  Bcs2Result<std::span<const std::uint8_t>> byte_string() {
    KOVA_ASSIGN_OR_RETURN(const Head h, head());
    // Comparing against remaining() first keeps the size_t cast exact and the subspan inside the
    // bytes, even for a declared length near 2^64.
    if (h.major != kMajorBytes || h.value > remaining()) return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
    const auto out = bytes_.subspan(pos_, static_cast<std::size_t>(h.value));
    pos_ += out.size();
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

Bcs2Result<CatalogView> read_catalog(std::span<const std::uint8_t> catalog, const ContentId& root_identity,
                                     std::uint32_t index_bound) {
  Reader in(catalog);
  KOVA_ASSIGN_OR_RETURN(const Head map, in.head());
  // Exactly three entries read in key order 1, 2, 3, so reordered or repeated keys fail at key().
  if (map.major != kMajorMap || map.value != 3) return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);

  CatalogView view;
  KOVA_TRY(in.key(1));
  KOVA_ASSIGN_OR_RETURN(view.root_document, in.byte_string());

  KOVA_TRY(in.key(2));
  KOVA_ASSIGN_OR_RETURN(const auto identity, in.byte_string());
  // A wrong length and wrong bytes both report RootIdentityMismatch, not CatalogCorrupt.
  if (identity.size() != ContentId::kSize ||
      std::memcmp(identity.data(), root_identity.bytes.data(), ContentId::kSize) != 0) {
    return bcs2_fail(Bcs2ErrorKind::RootIdentityMismatch);
  }

  KOVA_TRY(in.key(3));
  KOVA_ASSIGN_OR_RETURN(const Head array, in.head());
  if (array.major != kMajorArray) return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
  // The declared count is checked before any element is read, so an oversized count is
  // BoundsExceeded even if the bytes would run out first.
  if (array.value > index_bound) return bcs2_fail(Bcs2ErrorKind::BoundsExceeded);
  // Reserve no more than the remaining bytes can hold, so a large declared
  // count in a small catalog allocates nothing in proportion to it.
  view.external_references.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(array.value, in.remaining() / kReferenceItemMin)));
  for (std::uint64_t i = 0; i < array.value; ++i) {
    KOVA_ASSIGN_OR_RETURN(const auto reference, in.byte_string());
    if (reference.size() != ContentId::kSize) return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
    ContentId id;
    std::memcpy(id.bytes.data(), reference.data(), ContentId::kSize);
    // Strictly ascending order, so a repeated reference is refused as well.
    if (!view.external_references.empty() && !(view.external_references.back() < id)) {
      return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
    }
    view.external_references.push_back(id);
  }
  if (!in.at_end()) return bcs2_fail(Bcs2ErrorKind::CatalogCorrupt);
  return view;
}

// For example 23 takes 1 byte, 24 takes 2, 256 takes 3 and 65536 takes 5.
std::size_t cbor_head_size(std::uint64_t value) {
  if (value < 24) return 1;
  if (value <= 0xff) return 2;
  if (value <= 0xffff) return 3;
  if (value <= 0xffffffffu) return 5;
  return 9;
}

std::size_t write_cbor_head(std::uint8_t* out, std::uint8_t major, std::uint64_t value) {
  const std::size_t size = cbor_head_size(value);
  const std::uint8_t prefix = static_cast<std::uint8_t>(major << 5);
  if (size == 1) {
    out[0] = static_cast<std::uint8_t>(prefix | value);
    return 1;
  }
  const std::uint8_t info = size == 2 ? 24 : size == 3 ? 25 : size == 5 ? 26 : 27;
  out[0] = static_cast<std::uint8_t>(prefix | info);
  // Big-endian after the initial byte: a 3-byte head for 0x1234 writes 0x12 then 0x34.
  for (std::size_t i = 1; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
  return size;
}

namespace {
// 0xA3, 0x01, <head + document>, 0x02, 0x58 0x20 <32 bytes>, 0x03, 0x80.
constexpr std::uint64_t kCatalogFixed = 1 + 1 + 1 + 2 + ContentId::kSize + 1 + 1;
}  // namespace

std::optional<std::uint64_t> canonical_catalog_size(std::uint64_t document_length) {
  // kCatalogFixed is 39 bytes; a 10-byte document adds a 1-byte head, giving 50. The check refuses
  // lengths where adding the fixed part would overflow.
  const std::uint64_t fixed = kCatalogFixed + cbor_head_size(document_length);
  if (document_length > std::numeric_limits<std::uint64_t>::max() - fixed) return std::nullopt;
  return document_length + fixed;
}

void write_canonical_catalog(std::span<std::uint8_t> out, std::span<const std::uint8_t> root_document,
                             const ContentId& root_identity) {
  std::uint8_t* p = out.data();
  *p++ = 0xA3;
  *p++ = 0x01;
  p += write_cbor_head(p, kMajorBytes, root_document.size());
  // Skipping memcpy for an empty document avoids passing a possibly null data() pointer.
  if (!root_document.empty()) std::memcpy(p, root_document.data(), root_document.size());
  p += root_document.size();
  *p++ = 0x02;
  p += write_cbor_head(p, kMajorBytes, ContentId::kSize);
  std::memcpy(p, root_identity.bytes.data(), ContentId::kSize);
  p += ContentId::kSize;
  *p++ = 0x03;
  // Writes 0x80, the empty reference array; nothing here checks that out has room.
  p += write_cbor_head(p, kMajorArray, 0);
}

}  // namespace kova::bcs
