/*
 * Turns textual tensor arguments into a TensorDatasetSpec, builds from a spec the dataset of one
 * recording, one stream and one atom, and validates such a dataset when its shape was cut short.
 * The usual path is parse_tensor_dataset_spec, then tensor_dataset, then validate_tensor_dataset.
 * canonical_fixture_dataset fills a spec with fixed values and adds a clock. Validation estimates
 * the metadata share of one shape entry and multiplies it by the number of omitted entries.
 */
#include "semantic/tensor_dataset.h"

#include <string>
#include <string_view>

#include "semantic/validate.h"
#include "semantic/validate_support.h"

namespace kova {

namespace {

// Concepts of the constant vocabulary are valid by construction.
ConceptId constant_concept(std::string_view text) { return *ConceptId::parse(text); }

}  // namespace

Result<TensorDatasetSpec> parse_tensor_dataset_spec(const TensorDatasetText& text) {
  TensorDatasetSpec spec;
  // Each macro returns the parse failure at once, so only the first bad field is reported.
  KOVA_ASSIGN_OR_RETURN(spec.dataset_id, ObjectId::parse(text.dataset_id));
  KOVA_ASSIGN_OR_RETURN(spec.recording_id, ObjectId::parse(text.recording_id));
  KOVA_ASSIGN_OR_RETURN(spec.stream_id, ObjectId::parse(text.stream_id));
  KOVA_ASSIGN_OR_RETURN(spec.atom_id, ObjectId::parse(text.atom_id));
  KOVA_ASSIGN_OR_RETURN(spec.content_id, ContentId::parse(text.content_id));
  KOVA_ASSIGN_OR_RETURN(spec.element, parse_fixed_width_element(text.element));
  KOVA_ASSIGN_OR_RETURN(spec.byte_order, parse_byte_order(text.byte_order));
  const auto layout = layout_kind_from_name(text.layout);
  // Any other layout kind is refused with the dense-only message, and so is a name that matches no
  // layout.
  if (layout == LayoutKind::DenseRowMajor) {
    spec.layout = DenseRowMajor{};
  } else if (layout == LayoutKind::DenseColumnMajor) {
    spec.layout = DenseColumnMajor{};
  } else {
    return fail(std::string(kDenseLayoutsOnly));
  }
  KOVA_ASSIGN_OR_RETURN(spec.modality, ConceptId::parse(text.modality));
  // The shape and the byte count are copied without checks here.
  spec.shape.assign(text.shape.begin(), text.shape.end());
  spec.logical_bytes = text.logical_bytes;
  return spec;
}

Dataset tensor_dataset(const TensorDatasetSpec& spec) {
  Dataset dataset;
  dataset.dataset_id = spec.dataset_id;
  // The recording lists the stream, and the stream names the recording and lists the atom, so the
  // references judged by rules 4 and 5 resolve.
  dataset.recordings.push_back(Recording{spec.recording_id, {}, {spec.stream_id}});
  dataset.streams.push_back(Stream{spec.stream_id, spec.recording_id, spec.modality, {spec.atom_id}, std::nullopt,
                                   std::nullopt, std::nullopt});
  Tensor tensor;
  tensor.axes.reserve(spec.shape.size());
  const ConceptId sample_axis = constant_concept("kova:axis/sample");
  for (const std::uint64_t extent : spec.shape) tensor.axes.push_back(Axis{sample_axis, extent});
  Atom atom;
  atom.id = spec.atom_id;
  atom.presence = Presence::Present;
  atom.content = std::move(tensor);
  atom.payload = PayloadDescriptor{spec.content_id, spec.element,       spec.byte_order,
                                   spec.shape,      spec.logical_bytes, spec.layout,
                                   constant_concept("kova:encoding/raw"), std::nullopt};
  dataset.atoms.push_back(std::move(atom));
  return dataset;
}

ValidationReport validate_tensor_dataset(const Dataset& dataset, std::uint64_t omitted_axes,
                                         const StructuralLimits& limits) {
  ValidationReport report = validate_dataset(dataset, limits);
  // There is nothing to add when no axes were omitted or the first atom has no payload.
  if (omitted_axes == 0 || dataset.atoms.empty() || !dataset.atoms[0].payload) return report;
  const Atom& atom = dataset.atoms[0];
  const auto* tensor = std::get_if<Tensor>(&atom.content);
  if (tensor == nullptr || tensor->axes.empty() || atom.payload->shape.empty()) return report;
  // The share of one shape entry (its payload dimension, its axis and the
  // axis text) is the difference the last entry makes to the estimate.
  Dataset shorter = dataset;
  // The payload shape and the tensor axes each lose their last entry; the test above made sure
  // both are non-empty.
  shorter.atoms[0].payload->shape.pop_back();
  std::get<Tensor>(shorter.atoms[0].content).axes.pop_back();
  const std::uint64_t held = metadata_estimate(dataset);
  if (held > limits.max_metadata_bytes) return report;  // already reported
  validation::SaturatingSum full;
  full.add(held);
  // The share of one entry times the omitted count, added with saturation. Example: held 1000,
  // shorter 980 and 5 omitted axes give 1000 + 20 × 5 = 1100.
  full.add_product(held - metadata_estimate(shorter), omitted_axes);
  if (full.value() <= limits.max_metadata_bytes) return report;
  // Rule 1 reports the metadata bound after the recording, stream and atom
  // counts and before everything else.
  std::size_t at = 0;
  // Skips the leading count failures for recordings, streams and atoms, so the new failure lands
  // where check_structural_counts puts its own metadata failure.
  while (at < report.failures.size() && report.failures[at].code == FailureCode::StructuralLimit &&
         (report.failures[at].path == "recordings" || report.failures[at].path == "streams" ||
          report.failures[at].path == "atoms")) {
    ++at;
  }
  report.failures.insert(report.failures.begin() + static_cast<std::ptrdiff_t>(at),
                         ValidationFailure(FailureCode::StructuralLimit, std::string_view("metadata_bytes")));
  return report;
}

Dataset canonical_fixture_dataset() {
  TensorDatasetSpec spec;
  spec.dataset_id = ObjectId::filled(0x01);
  spec.recording_id = ObjectId::filled(0x02);
  spec.stream_id = ObjectId::filled(0x03);
  spec.atom_id = ObjectId::filled(kCanonicalFixtureAtomByte);
  spec.content_id = ContentId::filled(0x05);
  spec.modality = constant_concept("kova:modality/eeg");
  spec.element = ElementType::I16;
  spec.byte_order = ByteOrder::Little;
  spec.layout = DenseRowMajor{};
  spec.shape = {4};
  spec.logical_bytes = 8;
  Dataset dataset = tensor_dataset(spec);
  const ObjectId clock_id = ObjectId::filled(0x06);
  // The rationals are constant and in normal form.
  dataset.clocks.push_back(Clock{clock_id, constant_concept("kova:clock/device"), std::nullopt,
                                 ExactNumber::rational(*Rational::make(-1, 3)),
                                 ExactNumber::rational(*Rational::make(256, 1)),
                                 ExactNumber::rational(*Rational::make(1, 1'000'000))});
  // The stream refers to the clock, so the clock check of rule 5 resolves.
  dataset.streams[0].clock_id = clock_id;
  return dataset;
}

}  // namespace kova
