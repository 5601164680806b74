// Datasets that wrap one tensor: one recording, one stream and one tensor
// atom with a dense payload. What Dataset.from_tensor and
// Dataset.canonical_fixture build before validation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/element.h"
#include "core/ids.h"
#include "core/result.h"
#include "semantic/dataset.h"
#include "semantic/failure.h"
#include "semantic/limits.h"

namespace kova {

inline constexpr std::string_view kDenseLayoutsOnly = "Python tensor construction currently supports dense layouts";

struct TensorDatasetSpec {
  ObjectId dataset_id;
  ObjectId recording_id;
  ObjectId stream_id;
  ObjectId atom_id;
  ContentId content_id;  // the payload identity, taken as given
  ConceptId modality;
  ElementType element = ElementType::U8;
  ByteOrder byte_order = ByteOrder::Little;
  Layout layout = DenseRowMajor{};  // one of the two dense layouts
  std::vector<std::uint64_t> shape;
  std::uint64_t logical_bytes = 0;
};

// The textual arguments of a tensor dataset, checked in this order, each
// stopping at the first failure: the four object identifiers, the content
// identity, the element (fixed-width types only), the byte order, the layout
// ("dense-row-major" or "dense-column-major") and the modality concept.
struct TensorDatasetText {
  std::string_view dataset_id;
  std::string_view recording_id;
  std::string_view stream_id;
  std::string_view atom_id;
  std::string_view content_id;
  std::string_view modality;
  std::string_view element;
  std::string_view byte_order;
  std::string_view layout;
  std::span<const std::uint64_t> shape;
  std::uint64_t logical_bytes = 0;
};
Result<TensorDatasetSpec> parse_tensor_dataset_spec(const TensorDatasetText& text);

// The dataset: every collection empty except one recording listing the
// stream, one stream of the given modality listing the atom, and one present
// tensor atom with one "kova:axis/sample" axis per shape entry and a payload
// encoded as "kova:encoding/raw". Not validated.
Dataset tensor_dataset(const TensorDatasetSpec& spec);

// Validates a tensor dataset whose shape was cut short: the caller held
// `omitted_axes` further shape entries that were not converted, because a
// shape longer than the rank bound fails the atom check whatever its entries
// are. The report equals the one of the full dataset: the omitted entries
// only add their fixed share to the metadata estimate, which is added here
// (saturating) before the "metadata_bytes" bound is judged.
ValidationReport validate_tensor_dataset(const Dataset& dataset, std::uint64_t omitted_axes,
                                         const StructuralLimits& limits = {});

// The fixed single-tensor fixture: identifiers of sixteen bytes 0x01 (dataset),
// 0x02 (recording), 0x03 (stream), 0x04 (atom), payload identity of 32 bytes
// 0x05, an i16 little-endian row-major tensor of shape [4] and 8 logical
// bytes, and the device clock 0x06 (offset -1/3, rate 256/1, uncertainty
// 1/1000000) that the stream refers to. Not validated.
Dataset canonical_fixture_dataset();
inline constexpr std::uint8_t kCanonicalFixtureAtomByte = 0x04;

}  // namespace kova
