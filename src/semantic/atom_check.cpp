/*
 * Decides whether one atom is structurally well formed by checking four things in order: a payload
 * is present exactly when the presence is Present, the kind's own content is sound, the payload
 * respects the rank and byte bounds and its layout, and the payload shape agrees with the kind.
 * atom_is_well_formed is the only entry point; each helper inspects one aspect and answers only
 * true or false. Products of dimensions use checked multiplication, so an overflowing shape is
 * refused instead of wrapping.
 */
#include "semantic/atom_check.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kova {

namespace {

// Product of the dimensions, or nothing when it exceeds 64 bits. A zero
// dimension makes the product zero whatever the other dimensions are.
std::optional<std::uint64_t> checked_product(std::span<const std::uint64_t> dims) {
  // Zeros are found first, so a shape like {0, 2^40, 2^40} yields 0 instead of overflowing in the
  // second loop.
  for (const std::uint64_t d : dims) {
    if (d == 0) return 0;
  }
  std::uint64_t product = 1;
  for (const std::uint64_t d : dims) {
    if (__builtin_mul_overflow(product, d, &product)) return std::nullopt;
  }
  return product;
}

bool columns_are_sound(const std::vector<Column>& columns) {
  // A table with no columns is refused.
  if (columns.empty()) return false;
  // Tables are usually narrow: a quadratic scan avoids allocating. A column
  // list read from a document can be arbitrarily long, so wider tables sort
  // their semantics instead and stay O(n log n).
  constexpr std::size_t kNarrowTable = 32;
  if (columns.size() <= kNarrowTable) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      for (std::size_t j = i + 1; j < columns.size(); ++j) {
        if (columns[i].semantic == columns[j].semantic) return false;
      }
    }
    return true;
  }
  std::vector<std::string_view> semantics;
  semantics.reserve(columns.size());
  for (const Column& column : columns) semantics.push_back(column.semantic.text());
  std::sort(semantics.begin(), semantics.end());
  // After sorting, equal semantics sit next to each other, so any adjacent equal pair means a
  // duplicate column.
  return std::adjacent_find(semantics.begin(), semantics.end()) == semantics.end();
}

// type "/" subtype, split at the first "/", both parts non-empty, no space,
// C0 control or DEL anywhere.
bool media_type_is_sound(std::string_view media_type) {
  for (const char c : media_type) {
    const auto byte = static_cast<unsigned char>(c);
    // Space is 0x20, so this refuses space and every C0 control; bytes above 0x7f pass.
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  const std::size_t slash = media_type.find('/');
  // "text/plain" passes with its slash at 4 and bytes after it, while "/plain" and "text/" both
  // fail.
  return slash != std::string_view::npos && slash > 0 && slash + 1 < media_type.size();
}

bool kind_content_is_sound(const AtomContent& content, std::uint64_t max_rank) {
  switch (static_cast<AtomKind>(content.index())) {
    case AtomKind::SignalBlock:
      // A signal block's time axis is checked only later, when shape_agrees_with_kind counts its
      // samples.
      return true;
    case AtomKind::TemporalTable:
      return columns_are_sound(std::get<TemporalTable>(content).columns);
    case AtomKind::Table:
      return columns_are_sound(std::get<Table>(content).columns);
    case AtomKind::Tensor: {
      const auto& axes = std::get<Tensor>(content).axes;
      if (axes.empty()) return false;
      for (const auto& axis : axes) {
        if (axis.extent == 0) return false;
      }
      return true;
    }
    case AtomKind::EncodedBlock: {
      const auto& shape = std::get<EncodedBlock>(content).decoded_semantics.shape;
      // The decoded shape must have between 1 and max_rank dimensions, each nonzero, and its
      // element count must fit in 64 bits.
      if (shape.empty() || shape.size() > max_rank) return false;
      for (const std::uint64_t d : shape) {
        if (d == 0) return false;
      }
      return checked_product(shape).has_value();
    }
    case AtomKind::BlobRef:
      return media_type_is_sound(std::get<BlobRef>(content).media_type);
  }
  return false;
}

bool layout_is_sound(const PayloadDescriptor& payload) {
  const auto& shape = payload.shape;
  switch (layout_kind(payload.layout)) {
    case LayoutKind::DenseRowMajor:
    case LayoutKind::DenseColumnMajor: {
      const auto width = element_width(payload.element);
      if (!width) return false;  // utf8 has no dense form
      const auto count = checked_product(shape);
      std::uint64_t bytes = 0;
      // With element width 4 and shape {3, 5}, the product is 60 bytes, which must equal
      // logical_bytes exactly.
      if (!count || __builtin_mul_overflow(*width, *count, &bytes)) return false;
      return bytes == payload.logical_bytes;
    }
    case LayoutKind::Ragged: {
      const auto& ragged = std::get<RaggedLayout>(payload.layout);
      // The offsets payload must be a different identity from the values payload.
      return ragged.rows != 0 && ragged.offsets != payload.content_id;
    }
    case LayoutKind::SparseCoo: {
      const auto& coo = std::get<SparseCooLayout>(payload.layout);
      const auto count = checked_product(shape);
      // The nonzero count may not exceed the element count of the dense shape.
      return coo.indices != payload.content_id && count && *count >= coo.nonzero;
    }
    case LayoutKind::SparseCsr: {
      const auto& csr = std::get<SparseCsrLayout>(payload.layout);
      if (shape.size() != 2) return false;
      // indptr, indices and the values payload must be three different identities.
      if (csr.indptr == csr.indices || csr.indptr == payload.content_id || csr.indices == payload.content_id) {
        return false;
      }
      const auto count = checked_product(shape);
      return count && *count >= csr.nonzero;
    }
    case LayoutKind::Bfp: {
      const auto& bfp = std::get<BfpLayout>(payload.layout);
      // The mantissa width must be between 1 and 32 bits, and the scales payload must differ from
      // the values payload.
      return bfp.block_len != 0 && bfp.mantissa_bits >= 1 && bfp.mantissa_bits <= 32 &&
             bfp.scales != payload.content_id;
    }
  }
  return false;
}

bool shape_agrees_with_kind(const AtomContent& content, const std::vector<std::uint64_t>& shape) {
  switch (static_cast<AtomKind>(content.index())) {
    case AtomKind::SignalBlock: {
      const auto samples = time_axis_sample_count(std::get<SignalBlock>(content).time_axis);
      // The last dimension must equal the time axis's sample count. Shape {4, 1000} with a regular
      // axis of 1000 samples passes; a piecewise count that overflows fails.
      return !shape.empty() && samples && shape.back() == *samples;
    }
    case AtomKind::TemporalTable:
      // The second dimension is the column count.
      return shape.size() == 2 && shape[1] == std::get<TemporalTable>(content).columns.size();
    case AtomKind::Table:
      return shape.size() == 2 && shape[1] == std::get<Table>(content).columns.size();
    case AtomKind::Tensor: {
      const auto& axes = std::get<Tensor>(content).axes;
      if (shape.size() != axes.size()) return false;
      for (std::size_t i = 0; i < axes.size(); ++i) {
        if (shape[i] != axes[i].extent) return false;
      }
      return true;
    }
    case AtomKind::EncodedBlock:
    // These kinds put no constraint on the payload shape.
    case AtomKind::BlobRef:
      return true;
  }
  return false;
}

}  // namespace

bool atom_is_well_formed(const Atom& atom, std::uint64_t max_rank, std::uint64_t max_logical_bytes) {
  // A Present atom needs a payload, and any other presence state must have none.
  if (atom.payload.has_value() != (atom.presence == Presence::Present)) return false;
  if (!kind_content_is_sound(atom.content, max_rank)) return false;
  // An atom without a payload is judged on its content alone.
  if (!atom.payload) return true;
  const PayloadDescriptor& payload = *atom.payload;
  // The rank and byte bounds are checked before any layout arithmetic runs.
  if (payload.shape.size() > max_rank || payload.logical_bytes > max_logical_bytes) return false;
  if (!layout_is_sound(payload)) return false;
  return shape_agrees_with_kind(atom.content, payload.shape);
}

}  // namespace kova
