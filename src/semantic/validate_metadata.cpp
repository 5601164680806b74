// The metadata estimate bounded by rule 1 ("metadata_bytes"). It only needs
// to grow with every variable-length list and text, so that datasets whose
// metadata reaches hundreds of megabytes fail; the fixed weights below are
// part of the validation contract and must not change.
#include <optional>
#include <string>
#include <variant>

#include "semantic/validate.h"
#include "semantic/validate_support.h"

namespace kova {

namespace {

using validation::SaturatingSum;

constexpr std::uint64_t kSourceKeyWeight = 48;
constexpr std::uint64_t kListedIdWeight = 16;
constexpr std::uint64_t kShapeDimensionWeight = 8;
constexpr std::uint64_t kColumnOrAxisWeight = 32;
constexpr std::uint64_t kSegmentWeight = 48;
constexpr std::uint64_t kTransformWeight = 512;
constexpr std::uint64_t kBasisChannelWeight = 80;
constexpr std::uint64_t kConstructionRowWeight = 24;
constexpr std::uint64_t kConstructionTermWeight = 48;
constexpr std::uint64_t kRestrictionWeight = 24;
constexpr std::uint64_t kReferenceWeight = 32;

// Charges kSourceKeyWeight per source key of each entity, for every entity collection the estimate
// passes in.
void add_weights(SaturatingSum& sum, const std::vector<CatalogEntity>& entities) {
  for (const auto& entity : entities) sum.add_product(kSourceKeyWeight, entity.source_keys.size());
}

void add_atom_weights(SaturatingSum& sum, const Atom& atom) {
  // A payload adds kShapeDimensionWeight per shape dimension whatever the atom kind, so a shape of
  // {2, 3, 4} adds 24.
  if (atom.payload) sum.add_product(kShapeDimensionWeight, atom.payload->shape.size());
  switch (atom.kind()) {
    case AtomKind::SignalBlock: {
      const auto& axis = std::get<SignalBlock>(atom.content).time_axis;
      // Only a piecewise time axis carries a segment list; any other axis alternative adds nothing
      // here.
      if (const auto* piecewise = std::get_if<PiecewiseTimeAxis>(&axis)) {
        sum.add_product(kSegmentWeight, piecewise->segments.size());
      }
      break;
    }
    case AtomKind::TemporalTable:
      sum.add_product(kColumnOrAxisWeight, std::get<TemporalTable>(atom.content).columns.size());
      break;
    case AtomKind::Table:
      sum.add_product(kColumnOrAxisWeight, std::get<Table>(atom.content).columns.size());
      break;
    case AtomKind::Tensor:
      sum.add_product(kColumnOrAxisWeight, std::get<Tensor>(atom.content).axes.size());
      break;
    case AtomKind::EncodedBlock:
      // An encoded block is charged by the rank of its decoded shape, on top of any payload shape
      // charged above.
      sum.add_product(kShapeDimensionWeight, std::get<EncodedBlock>(atom.content).decoded_semantics.shape.size());
      break;
    // A blob reference has no variable-length list of its own; its texts are counted in the second
    // pass.
    case AtomKind::BlobRef:
      break;
  }
}

// Byte lengths of the variable texts.
class TextSum {
 public:
  explicit TextSum(SaturatingSum& sum) : sum_(sum) {}
  // Adds the byte length of the text, not its character count.
  void text(const std::string& t) { sum_.add(t.size()); }
  void text(const ConceptId& c) { sum_.add(c.text().size()); }
  void text(const std::optional<std::string>& t) {
    if (t) text(*t);
  }
  void text(const std::optional<ConceptId>& c) {
    if (c) text(*c);
  }
  // A source key costs the bytes of its namespace plus the bytes of its value.
  void key(const SourceKey& k) {
    text(k.namespace_);
    text(k.value);
  }
  void keys(const std::vector<SourceKey>& ks) {
    for (const auto& k : ks) key(k);
  }
  void columns(const std::vector<Column>& cs) {
    for (const auto& c : cs) text(c.semantic);
  }

 private:
  SaturatingSum& sum_;
};

// Payload texts come first, then the texts of whichever alternative the content holds. A signal
// block adds its calibration unit only when a calibration is present.
void add_atom_texts(TextSum& t, const Atom& atom) {
  if (atom.payload) {
    t.text(atom.payload->encoding);
    t.text(atom.payload->media_type);
  }
  std::visit(
      [&t](const auto& content) {
        using K = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<K, SignalBlock>) {
          if (content.calibration) t.text(content.calibration->unit);
        } else if constexpr (std::is_same_v<K, TemporalTable>) {
          t.text(content.record_kind);
          t.columns(content.columns);
        } else if constexpr (std::is_same_v<K, Table>) {
          t.columns(content.columns);
        } else if constexpr (std::is_same_v<K, Tensor>) {
          for (const auto& axis : content.axes) t.text(axis.semantic);
        } else if constexpr (std::is_same_v<K, EncodedBlock>) {
          t.text(content.decoded_semantics.atom_kind);
        } else if constexpr (std::is_same_v<K, BlobRef>) {
          t.text(content.media_type);
          t.text(content.integrity.algorithm);
        }
      },
      atom.content);
}

}  // namespace

// Makes two passes over one SaturatingSum: fixed weights per list element, then the byte length of
// each variable text. Lists counted in both passes, such as source keys, are charged twice: 48 per
// key plus the key's bytes.
std::uint64_t metadata_estimate(const Dataset& d) {
  SaturatingSum sum;

  // Fixed weights per element of the variable-length lists.
  for (const auto* entities : {&d.subjects, &d.patients, &d.sessions, &d.acquisitions, &d.devices, &d.sensors,
                               &d.channels, &d.concept_dictionaries}) {
    add_weights(sum, *entities);
  }
  for (const auto& recording : d.recordings) {
    sum.add_product(kSourceKeyWeight, recording.source_keys.size());
    sum.add_product(kListedIdWeight, recording.streams.size());
  }
  for (const auto& stream : d.streams) sum.add_product(kListedIdWeight, stream.atoms.size());
  for (const auto& atom : d.atoms) add_atom_weights(sum, atom);
  for (const auto& frame : d.coordinate_frames) {
    // A frame adds one transform weight only when it carries a transform; each standalone frame
    // transform adds one as well.
    if (frame.transform) sum.add(kTransformWeight);
  }
  sum.add_product(kTransformWeight, d.frame_transforms.size());
  // A basis adds 80 per channel and 48 per source key of those channels. With 2 channels of 3 keys
  // each, that is 160 + 288 = 448.
  for (const auto& basis : d.channel_bases) {
    sum.add_product(kBasisChannelWeight, basis.channels.size());
    for (const auto& channel : basis.channels) sum.add_product(kSourceKeyWeight, channel.source_keys.size());
    // A construction adds 24 per row and 48 per term, so 3 rows of 4 terms give 72 + 576 = 648.
    if (basis.construction) {
      sum.add_product(kConstructionRowWeight, basis.construction->size());
      for (const auto& row : *basis.construction) sum.add_product(kConstructionTermWeight, row.size());
    }
  }
  for (const auto& policy : d.policies) sum.add_product(kRestrictionWeight, policy.restrictions.size());
  for (const auto& derivation : d.derivations) {
    sum.add_product(kReferenceWeight, derivation.inputs.size());
    sum.add_product(kReferenceWeight, derivation.outputs.size());
  }
  // Once saturated, the total stays at kMax, because any further addition either overflows back to
  // kMax or adds zero. The text pass could not change the result, so it is skipped.
  if (sum.saturated()) return sum.value();

  // Then the byte lengths of the variable texts.
  TextSum t(sum);
  for (const auto* entities : {&d.subjects, &d.patients, &d.sessions, &d.acquisitions, &d.devices, &d.sensors,
                               &d.channels, &d.concept_dictionaries}) {
    for (const auto& entity : *entities) {
      t.text(entity.kind);
      t.keys(entity.source_keys);
    }
  }
  for (const auto& recording : d.recordings) t.keys(recording.source_keys);
  for (const auto& stream : d.streams) t.text(stream.modality);
  for (const auto& atom : d.atoms) add_atom_texts(t, atom);
  for (const auto& clock : d.clocks) t.text(clock.kind);
  for (const auto& relation : d.clock_relations) t.text(relation.method);
  for (const auto& frame : d.coordinate_frames) t.text(frame.kind);
  for (const auto& transform : d.frame_transforms) t.text(transform.method);
  for (const auto& basis : d.channel_bases) {
    for (const auto& channel : basis.channels) {
      t.text(channel.concept_id);
      t.keys(channel.source_keys);
    }
  }
  for (const auto& event : d.events) t.text(event.kind);
  for (const auto& policy : d.policies) {
    // Restrictions were already charged a fixed weight each above; here each one also adds its
    // text length.
    for (const auto& restriction : policy.restrictions) t.text(restriction);
  }
  for (const auto& proof : d.proofs) t.text(proof.kind);
  for (const auto& derivation : d.derivations) t.text(derivation.operation);
  for (const auto& statement : d.fidelity) t.text(statement.metric);
  for (const auto& capsule : d.source_capsules) {
    t.key(capsule.source);
    t.text(capsule.media_type);
  }
  for (const auto& entry : d.observed_execution) {
    t.text(entry.operation);
    t.text(entry.implementation);
    t.text(entry.hardware);
  }
  return sum.value();
}

}  // namespace kova
