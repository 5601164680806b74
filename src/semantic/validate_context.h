// State of one validation call: the dataset, its limits, the report being
// filled and the identifier sets built by the duplicate rule. Internal to the
// validator; lives for one call.
#pragma once

#include "semantic/dataset.h"
#include "semantic/failure.h"
#include "semantic/limits.h"
#include "semantic/validate_support.h"

namespace kova::validation {

struct Context {
  const Dataset& d;
  const StructuralLimits& limits;
  ValidationReport& report;

  IdIndex<Recording> recordings;
  IdIndex<Stream> streams;
  IdIndex<Atom> atoms;
  IdIndex<Clock> clocks;
  IdIndex<CoordinateFrame> coordinate_frames;
  IdIndex<ChannelBasis> channel_bases;
  IdIndex<Policy> policies;
  IdIndex<Proof> proofs;
  IdIndex<Derivation> derivations;
  IdIndex<CatalogEntity> subjects;
  IdIndex<CatalogEntity> patients;
  IdIndex<CatalogEntity> sessions;
  IdIndex<CatalogEntity> acquisitions;
  IdIndex<CatalogEntity> devices;
  IdIndex<CatalogEntity> sensors;
  IdIndex<CatalogEntity> channels;
  IdIndex<ClockRelation> clock_relations;
  IdIndex<FrameTransform> frame_transforms;
  IdIndex<Event> events;
  IdIndex<CatalogEntity> concept_dictionaries;
  IdIndex<DerivedArtifact> derived_artifacts;

  Context(const Dataset& dataset, const StructuralLimits& l, ValidationReport& r)
      : d(dataset), limits(l), report(r) {}

  // Whether some object of the reference's kind has its identifier.
  bool resolves(const SemanticRef& ref) const;
};

// Rule 6: the atom consistency check, atom clocks and layout companions.
void check_atoms(Context& cx);

}  // namespace kova::validation
