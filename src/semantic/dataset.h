// A semantic dataset: one immutable value that owns every record of a
// recorded biosignal dataset. Collections keep the order they were built in;
// the canonical writer sorts where the format requires it.
#pragma once

#include <cstddef>
#include <vector>

#include "core/ids.h"
#include "semantic/atom.h"
#include "semantic/catalog.h"
#include "semantic/records.h"

namespace kova {

struct Dataset {
  ObjectId dataset_id;

  // Catalog.
  std::vector<CatalogEntity> subjects;
  std::vector<CatalogEntity> patients;
  std::vector<CatalogEntity> sessions;
  std::vector<CatalogEntity> acquisitions;
  std::vector<CatalogEntity> devices;
  std::vector<CatalogEntity> sensors;
  std::vector<CatalogEntity> channels;
  std::vector<CatalogEntity> concept_dictionaries;
  std::vector<SourceRelationship> source_relationships;

  // Recorded content.
  std::vector<Recording> recordings;
  std::vector<Stream> streams;
  std::vector<Atom> atoms;

  // Time and space.
  std::vector<Clock> clocks;
  std::vector<ClockRelation> clock_relations;
  std::vector<CoordinateFrame> coordinate_frames;
  std::vector<FrameTransform> frame_transforms;
  std::vector<ChannelBasis> channel_bases;
  std::vector<Event> events;

  // Governance and provenance.
  std::vector<Policy> policies;
  std::vector<Proof> proofs;
  std::vector<Derivation> derivations;
  std::vector<DerivedArtifact> derived_artifacts;
  std::vector<FidelityStatement> fidelity;
  std::vector<SourceCapsule> source_capsules;
  std::vector<ObservedExecution> observed_execution;  // recorded order

  // Catalog entities of subjects, patients, sessions, acquisitions, devices,
  // sensors and channels together (concept dictionaries excluded).
  std::size_t catalog_entity_count() const {
    return subjects.size() + patients.size() + sessions.size() + acquisitions.size() + devices.size() +
           sensors.size() + channels.size();
  }

  bool operator==(const Dataset&) const = default;
};

}  // namespace kova
