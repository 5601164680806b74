// Rule groups 1 to 5 and 7 to 17 of dataset validation, and the driver that
// runs all seventeen in order. Rule group 6 (atoms) is in validate_atoms.cpp.
#include "semantic/validate.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "semantic/validate_context.h"

namespace kova {

namespace validation {

// Looks the identifier up in the index of the kind's collection; for Dataset it compares against
// the dataset's own identifier instead. The indexes are filled by check_duplicates (rule 2), which
// validate_dataset runs before every rule that calls this.
bool Context::resolves(const SemanticRef& ref) const {
  const ObjectId& id = ref.id;
  switch (ref.kind) {
    case SemanticKind::Dataset: return id_equal(id, d.dataset_id);
    case SemanticKind::Recording: return recordings.contains(id);
    case SemanticKind::Stream: return streams.contains(id);
    case SemanticKind::Atom: return atoms.contains(id);
    case SemanticKind::Clock: return clocks.contains(id);
    case SemanticKind::CoordinateFrame: return coordinate_frames.contains(id);
    case SemanticKind::ChannelBasis: return channel_bases.contains(id);
    case SemanticKind::Policy: return policies.contains(id);
    case SemanticKind::Proof: return proofs.contains(id);
    case SemanticKind::Derivation: return derivations.contains(id);
    case SemanticKind::Subject: return subjects.contains(id);
    case SemanticKind::Patient: return patients.contains(id);
    case SemanticKind::Session: return sessions.contains(id);
    case SemanticKind::Acquisition: return acquisitions.contains(id);
    case SemanticKind::Device: return devices.contains(id);
    case SemanticKind::Sensor: return sensors.contains(id);
    case SemanticKind::Channel: return channels.contains(id);
    case SemanticKind::ClockRelation: return clock_relations.contains(id);
    case SemanticKind::FrameTransform: return frame_transforms.contains(id);
    case SemanticKind::Event: return events.contains(id);
    case SemanticKind::ConceptDictionary: return concept_dictionaries.contains(id);
    case SemanticKind::DerivedArtifact: return derived_artifacts.contains(id);
  }
  // A kind value outside the enum resolves to nothing.
  return false;
}

namespace {

// Adding through SaturatingSum keeps a total of large collection sizes from wrapping around to a
// value under the bound.
std::uint64_t count_sum(std::initializer_list<std::size_t> counts) {
  SaturatingSum sum;
  for (const std::size_t c : counts) sum.add(c);
  return sum.value();
}

// Rule 1.
void check_structural_counts(Context& cx) {
  const Dataset& d = cx.d;
  const StructuralLimits& l = cx.limits;
  // Every test uses >, so a count equal to its bound passes. The metadata bound is judged after
  // recordings, streams and atoms and before the grouped counts. validate_tensor_dataset relies on
  // that order when it inserts its own metadata failure.
  if (d.recordings.size() > l.max_recordings) cx.report.add(FailureCode::StructuralLimit, "recordings");
  if (d.streams.size() > l.max_streams) cx.report.add(FailureCode::StructuralLimit, "streams");
  if (d.atoms.size() > l.max_atoms) cx.report.add(FailureCode::StructuralLimit, "atoms");
  if (metadata_estimate(d) > l.max_metadata_bytes) cx.report.add(FailureCode::StructuralLimit, "metadata_bytes");
  // The nine catalog collections share one bound, which is judged on their sum.
  const std::uint64_t catalog = count_sum({d.subjects.size(), d.patients.size(), d.sessions.size(),
                                           d.acquisitions.size(), d.devices.size(), d.sensors.size(),
                                           d.channels.size(), d.concept_dictionaries.size(), d.events.size()});
  if (catalog > l.max_catalog_records) cx.report.add(FailureCode::StructuralLimit, "catalog_records");
  if (d.source_relationships.size() > l.max_source_relationships) {
    cx.report.add(FailureCode::StructuralLimit, "source_relationships");
  }
  // Policies, proofs, derivations, fidelity statements and source capsules share the governance
  // bound.
  const std::uint64_t governance = count_sum({d.policies.size(), d.proofs.size(), d.derivations.size(),
                                              d.fidelity.size(), d.source_capsules.size()});
  if (governance > l.max_governance_records) cx.report.add(FailureCode::StructuralLimit, "governance_records");
}

// Rule 2: builds every identifier set and reports each element whose
// identifier an earlier element of its collection already holds.
template <class Record>
void index_collection(Context& cx, IdIndex<Record>& index, const std::vector<Record>& records,
                      std::string_view name, std::vector<std::size_t>& repeated) {
  // All collections share the repeated buffer, so it is cleared before each build.
  repeated.clear();
  index.build(records, &repeated);
  // One DuplicateId failure for each repeated element, naming its identifier. Example: identifiers
  // A, B, A, A give failures for positions 2 and 3.
  for (const std::size_t i : repeated) {
    cx.report.add(FailureCode::DuplicateId, std::string(name)).with_related(records[i].id);
  }
}

void check_duplicates(Context& cx) {
  const Dataset& d = cx.d;
  std::vector<std::size_t> repeated;
  // Every index that later rules consult is built here. The order of these calls fixes the order
  // of DuplicateId failures in the report.
  index_collection(cx, cx.recordings, d.recordings, "recordings", repeated);
  index_collection(cx, cx.streams, d.streams, "streams", repeated);
  index_collection(cx, cx.atoms, d.atoms, "atoms", repeated);
  index_collection(cx, cx.clocks, d.clocks, "clocks", repeated);
  index_collection(cx, cx.coordinate_frames, d.coordinate_frames, "coordinate_frames", repeated);
  index_collection(cx, cx.channel_bases, d.channel_bases, "channel_bases", repeated);
  index_collection(cx, cx.policies, d.policies, "policies", repeated);
  index_collection(cx, cx.proofs, d.proofs, "proofs", repeated);
  index_collection(cx, cx.derivations, d.derivations, "derivations", repeated);
  index_collection(cx, cx.subjects, d.subjects, "subjects", repeated);
  index_collection(cx, cx.patients, d.patients, "patients", repeated);
  index_collection(cx, cx.sessions, d.sessions, "sessions", repeated);
  index_collection(cx, cx.acquisitions, d.acquisitions, "acquisitions", repeated);
  index_collection(cx, cx.devices, d.devices, "devices", repeated);
  index_collection(cx, cx.sensors, d.sensors, "sensors", repeated);
  index_collection(cx, cx.channels, d.channels, "channels", repeated);
  index_collection(cx, cx.clock_relations, d.clock_relations, "clock_relations", repeated);
  index_collection(cx, cx.frame_transforms, d.frame_transforms, "frame_transforms", repeated);
  index_collection(cx, cx.events, d.events, "events", repeated);
  index_collection(cx, cx.concept_dictionaries, d.concept_dictionaries, "concept_dictionaries", repeated);
  index_collection(cx, cx.derived_artifacts, d.derived_artifacts, "derived_artifacts", repeated);
}

// Rule 3.
bool relationship_resolves(const Context& cx, const SourceRelationship& r) {
  // Each end must name an existing record of the kind the relationship joins: first for the first
  // end, second for the second.
  switch (r.kind) {
    case SourceRelationshipKind::PatientSubject:
      return cx.patients.contains(r.first) && cx.subjects.contains(r.second);
    case SourceRelationshipKind::SessionSubject:
      return cx.sessions.contains(r.first) && cx.subjects.contains(r.second);
    case SourceRelationshipKind::SessionPatient:
      return cx.sessions.contains(r.first) && cx.patients.contains(r.second);
    case SourceRelationshipKind::AcquisitionSession:
      return cx.acquisitions.contains(r.first) && cx.sessions.contains(r.second);
    case SourceRelationshipKind::AcquisitionDevice:
      return cx.acquisitions.contains(r.first) && cx.devices.contains(r.second);
    case SourceRelationshipKind::DeviceSensor:
      return cx.devices.contains(r.first) && cx.sensors.contains(r.second);
    case SourceRelationshipKind::SensorChannel:
      return cx.sensors.contains(r.first) && cx.channels.contains(r.second);
    case SourceRelationshipKind::AcquisitionRecording:
      return cx.acquisitions.contains(r.first) && cx.recordings.contains(r.second);
    // r.second names a channel basis, and r.position must index its channel list; with repeated
    // basis identifiers the first holder counts. Example: a basis of 3 channels accepts positions
    // 0 to 2 and rejects 3.
    case SourceRelationshipKind::ChannelBasisMember: {
      if (!cx.channels.contains(r.first)) return false;
      const ChannelBasis* basis = cx.channel_bases.find_first(r.second);
      return basis != nullptr && r.position < basis->channels.size();
    }
  }
  return false;
}

void check_source_relationships(Context& cx) {
  const auto& relationships = cx.d.source_relationships;
  for (std::size_t i = 0; i < relationships.size(); ++i) {
    // One failure for each unresolved relationship, with no related identifier.
    if (!relationship_resolves(cx, relationships[i])) {
      cx.report.add(FailureCode::DanglingReference, element_path("source_relationships", i));
    }
  }
}

// Rule 4.
void check_recordings(Context& cx) {
  const auto& recordings = cx.d.recordings;
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    // Each missing stream reference is reported, and a repeated one as often as it appears.
    for (const ObjectId& stream : recordings[i].streams) {
      if (!cx.streams.contains(stream)) {
        cx.report.add(FailureCode::DanglingReference, field_path("recordings", i, "streams")).with_related(stream);
      }
    }
  }
}

// Rule 5.
void check_streams(Context& cx) {
  const auto& streams = cx.d.streams;
  ListMembership<ObjectId> listed(cx.d.recordings.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const Stream& s = streams[i];
    // When recording identifiers repeat, the first recording holding the identifier is the one
    // checked.
    const std::size_t recording = cx.recordings.first_index(s.recording_id);
    if (recording == IdIndex<Recording>::kNone) {
      cx.report.add(FailureCode::DanglingReference, field_path("streams", i, "recording_id"))
          .with_related(s.recording_id);
    } else if (!listed.contains(recording, cx.d.recordings[recording].streams, s.id)) {
      cx.report.add(FailureCode::DanglingReference, field_path("streams", i, "recording_membership"))
          .with_related(s.id);
    }
    for (const ObjectId& atom : s.atoms) {
      if (!cx.atoms.contains(atom)) {
        cx.report.add(FailureCode::DanglingReference, field_path("streams", i, "atoms")).with_related(atom);
      }
    }
    // A missing clock is reported as UnresolvedClock; the stream's other missing references are
    // DanglingReference.
    if (s.clock_id && !cx.clocks.contains(*s.clock_id)) {
      cx.report.add(FailureCode::UnresolvedClock, field_path("streams", i, "clock_id")).with_related(*s.clock_id);
    }
    if (s.channel_basis_id && !cx.channel_bases.contains(*s.channel_basis_id)) {
      cx.report.add(FailureCode::DanglingReference, field_path("streams", i, "channel_basis_id"))
          .with_related(*s.channel_basis_id);
    }
    if (s.policy_id && !cx.policies.contains(*s.policy_id)) {
      cx.report.add(FailureCode::DanglingReference, field_path("streams", i, "policy_id"))
          .with_related(*s.policy_id);
    }
  }
}

// The ancestry walk of every element of a collection with parent links
// (clocks, coordinate frames, policies). The walk of element i starts at its
// own identifier and follows parents through the first element holding each
// identifier; an identifier met twice is a cycle, a chain longer than
// `max_ancestry_depth` (an unresolved parent counts as one more link) is too
// deep. Parents are resolved once per element and visits are marked with the
// walk number, so each walk costs at most max_ancestry_depth + 1 steps.
template <class Record>
void check_ancestry(Context& cx, const std::vector<Record>& records, const IdIndex<Record>& index,
                    std::string_view name, FailureCode cycle_code, bool cycle_names_object) {
  // Two markers just below kNone tell a record without a parent apart from one whose parent
  // identifier is held by no record.
  constexpr std::size_t kNone = IdIndex<Record>::kNone;
  constexpr std::size_t kNoParent = kNone - 1;
  constexpr std::size_t kUnresolved = kNone - 2;
  const std::size_t n = records.size();
  if (n == 0) return;
  // Parents are resolved once here, so the walks below only follow positions.
  std::vector<std::size_t> parent(n);
  for (std::size_t e = 0; e < n; ++e) {
    if (!records[e].parent_id) {
      parent[e] = kNoParent;
    } else {
      const std::size_t p = index.first_index(*records[e].parent_id);
      parent[e] = p == kNone ? kUnresolved : p;
    }
  }
  // Storing the walk number means the marks never need clearing between walks, and the initial
  // kNone equals no walk number.
  std::vector<std::size_t> visited_by(n, kNone);
  const std::uint64_t max_depth = cx.limits.max_ancestry_depth;
  for (std::size_t i = 0; i < n; ++i) {
    // A repeated identifier starts from its first holder, so the duplicate repeats that walk but
    // reports under its own position.
    std::size_t current = index.first_index(records[i].id);
    std::uint64_t depth = 0;
    while (true) {
      // Example: clock A at position 0 has parent B at position 1, and B has parent A. Walk 0
      // marks 0, then 1, comes back to 0, and reports an ancestry_cycle at position 0 naming A.
      // Walk 1 reports at position 1 naming B.
      if (visited_by[current] == i) {
        auto& failure = cx.report.add(cycle_code, field_path(name, i, "ancestry_cycle"));
        if (cycle_names_object) failure.with_related(records[current].id);
        break;
      }
      visited_by[current] = i;
      // Depth counts the element itself. With the default bound of 64, a chain of 64 records
      // passes and a chain of 65 fails on the 65th step.
      if (++depth > max_depth) {
        cx.report.add(FailureCode::StructuralLimit, field_path(name, i, "ancestry_depth"));
        break;
      }
      const std::size_t next = parent[current];
      // Reaching a root ends the walk without a failure.
      if (next == kNoParent) break;
      if (next == kUnresolved) {
        // The unresolved identifier is visited (it cannot repeat a resolved
        // one) and counts towards the depth; its absence was reported by
        // the first pass.
        if (++depth > max_depth) cx.report.add(FailureCode::StructuralLimit, field_path(name, i, "ancestry_depth"));
        break;
      }
      current = next;
    }
  }
}

// Rule 7.
void check_clocks(Context& cx) {
  const auto& clocks = cx.d.clocks;
  for (std::size_t i = 0; i < clocks.size(); ++i) {
    const Clock& c = clocks[i];
    // The rate must be positive and the uncertainty non-negative. Either fault gives one failure
    // for the whole clock.
    if (c.rate.sign() <= 0 || c.uncertainty.sign() < 0) {
      cx.report.add(FailureCode::InvalidExactNumber, element_path("clocks", i));
    }
    if (c.parent_id && !cx.clocks.contains(*c.parent_id)) {
      cx.report.add(FailureCode::UnresolvedClock, field_path("clocks", i, "parent_id")).with_related(*c.parent_id);
    }
  }
  // Clock cycles are reported as UnresolvedClock and name the clock at which the walk closed.
  check_ancestry(cx, clocks, cx.clocks, "clocks", FailureCode::UnresolvedClock, true);
}

// Rule 8.
void check_coordinate_frames(Context& cx) {
  const auto& frames = cx.d.coordinate_frames;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const CoordinateFrame& f = frames[i];
    // Only a negative uncertainty fails; the optional transform is not inspected by this rule.
    if (f.uncertainty.sign() < 0) {
      cx.report.add(FailureCode::InvalidExactNumber, field_path("coordinate_frames", i, "uncertainty"));
    }
    if (f.parent_id && !cx.coordinate_frames.contains(*f.parent_id)) {
      cx.report.add(FailureCode::UnresolvedCoordinateFrame, field_path("coordinate_frames", i, "parent_id"))
          .with_related(*f.parent_id);
    }
  }
  // Frame cycles are reported as UnresolvedCoordinateFrame and also name the frame.
  check_ancestry(cx, frames, cx.coordinate_frames, "coordinate_frames", FailureCode::UnresolvedCoordinateFrame,
                 true);
}

// Rule 9.
void check_clock_relations(Context& cx) {
  const auto& relations = cx.d.clock_relations;
  for (std::size_t i = 0; i < relations.size(); ++i) {
    const ClockRelation& r = relations[i];
    // Each end is judged on its own, so a relation from and to the same missing clock gets two
    // failures.
    if (!cx.clocks.contains(r.from_clock_id)) {
      cx.report.add(FailureCode::UnresolvedClock, field_path("clock_relations", i, "from_clock_id"))
          .with_related(r.from_clock_id);
    }
    if (!cx.clocks.contains(r.to_clock_id)) {
      cx.report.add(FailureCode::UnresolvedClock, field_path("clock_relations", i, "to_clock_id"))
          .with_related(r.to_clock_id);
    }
    // The same sign rule as for clocks, applied to the relation's rationals.
    if (rational_sign(r.rate) <= 0 || rational_sign(r.uncertainty) < 0) {
      cx.report.add(FailureCode::InvalidExactNumber, element_path("clock_relations", i));
    }
    // An absent end is open-ended and passes. An end equal to the start also passes, since only a
    // negative comparison fails.
    if (r.validity_end && compare_rationals(*r.validity_end, r.validity_start) < 0) {
      cx.report.add(FailureCode::InvalidExactNumber, field_path("clock_relations", i, "validity"));
    }
  }
}

// Rule 10.
void check_frame_transforms(Context& cx) {
  const auto& transforms = cx.d.frame_transforms;
  for (std::size_t i = 0; i < transforms.size(); ++i) {
    const FrameTransform& t = transforms[i];
    // Both ends are checked, so a transform between two unknown frames gets two failures.
    if (!cx.coordinate_frames.contains(t.from_frame_id)) {
      cx.report.add(FailureCode::UnresolvedCoordinateFrame, field_path("frame_transforms", i, "from_frame_id"))
          .with_related(t.from_frame_id);
    }
    if (!cx.coordinate_frames.contains(t.to_frame_id)) {
      cx.report.add(FailureCode::UnresolvedCoordinateFrame, field_path("frame_transforms", i, "to_frame_id"))
          .with_related(t.to_frame_id);
    }
    // Only the uncertainty's sign is judged; the 16 transform values are not.
    if (rational_sign(t.uncertainty) < 0) {
      cx.report.add(FailureCode::InvalidExactNumber, field_path("frame_transforms", i, "uncertainty"));
    }
  }
}

// Rule 11.
void check_events(Context& cx) {
  const auto& events = cx.d.events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (!cx.clocks.contains(e.clock_id)) {
      cx.report.add(FailureCode::UnresolvedClock, field_path("events", i, "clock_id")).with_related(e.clock_id);
    }
    // Zero-length events pass. An end before the start, or a negative uncertainty, gives one
    // interval failure.
    if (compare_rationals(e.end, e.start) < 0 || rational_sign(e.uncertainty) < 0) {
      cx.report.add(FailureCode::InvalidExactNumber, field_path("events", i, "interval"));
    }
  }
}

// Rule 12.
void check_derived_artifacts(Context& cx) {
  const auto& artifacts = cx.d.derived_artifacts;
  ListMembership<SemanticRef> outputs(cx.d.derivations.size());
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    const DerivedArtifact& a = artifacts[i];
    const std::size_t derivation = cx.derivations.first_index(a.derivation_id);
    if (derivation == IdIndex<Derivation>::kNone) {
      cx.report.add(FailureCode::DanglingReference, field_path("derived_artifacts", i, "derivation_id"))
          .with_related(a.derivation_id);
    } else if (!outputs.contains(derivation, cx.d.derivations[derivation].outputs,
                                 SemanticRef{SemanticKind::DerivedArtifact, a.id})) {
      cx.report.add(FailureCode::DanglingReference, field_path("derived_artifacts", i, "derivation_output"))
          .with_related(a.id);
    }
  }
}

// Rule 13.
void check_channel_bases(Context& cx) {
  const auto& bases = cx.d.channel_bases;
  // One bound limits the channel count, the number of construction rows and the terms of each row.
  const std::uint64_t max_channels = cx.limits.max_basis_channels;
  for (std::size_t i = 0; i < bases.size(); ++i) {
    const ChannelBasis& b = bases[i];
    // Exceeding the bound is reported, and every channel is still checked below.
    if (b.channels.size() > max_channels) {
      cx.report.add(FailureCode::StructuralLimit, field_path("channel_bases", i, "channels"));
    }
    for (std::size_t j = 0; j < b.channels.size(); ++j) {
      const auto& frame = b.channels[j].coordinate_frame_id;
      if (frame && !cx.coordinate_frames.contains(*frame)) {
        cx.report
            .add(FailureCode::UnresolvedCoordinateFrame,
                 PathBuilder("channel_bases").index(i).field("channels").index(j).field("coordinate_frame_id").take())
            .with_related(*frame);
      }
    }
    if (!b.construction) continue;
    const auto& rows = *b.construction;
    // An oversized construction is reported once, and its rows are still checked.
    if (rows.size() > max_channels) {
      cx.report.add(FailureCode::StructuralLimit, field_path("channel_bases", i, "construction"));
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].size() > max_channels) {
        cx.report.add(FailureCode::StructuralLimit,
                      PathBuilder("channel_bases").index(i).field("construction").index(r).take());
      }
      for (std::size_t k = 0; k < rows[r].size(); ++k) {
        const ObjectId& source = rows[r][k].source;
        // Construction sources must name records of the catalog channel collection, not entries of
        // the basis's own channel list.
        if (!cx.channels.contains(source)) {
          cx.report
              .add(FailureCode::DanglingReference,
                   PathBuilder("channel_bases").index(i).field("construction").index(r).index(k).field("source").take())
              .with_related(source);
        }
      }
    }
  }
}

// Sorted sets of restriction texts. A parent's set is built once however
// many children name it, and repeated texts collapse, so checking a child
// costs in proportion to the child's own restrictions, never to the parent's
// list once per child.
class RestrictionSets {
 public:
  // Keeps a reference to the policies, which must outlive this object; each set is built on first
  // use.
  explicit RestrictionSets(const std::vector<Policy>& policies)
      : policies_(policies), built_(policies.size(), false), sets_(policies.size()) {}

  // policy must be a valid position. The returned views point into that policy's restriction
  // strings.
  const std::vector<std::string_view>& of(std::size_t policy) {
    if (!built_[policy]) {
      sorted_unique(policies_[policy].restrictions, sets_[policy]);
      built_[policy] = true;
    }
    return sets_[policy];
  }

  // Example: restrictions b, a, b become the views a, b.
  static void sorted_unique(const std::vector<std::string>& texts, std::vector<std::string_view>& out) {
    out.assign(texts.begin(), texts.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }

 private:
  const std::vector<Policy>& policies_;
  std::vector<bool> built_;
  std::vector<std::vector<std::string_view>> sets_;
};

// Rule 14.
void check_policies(Context& cx) {
  const auto& policies = cx.d.policies;
  RestrictionSets sets(policies);
  // Reused for each child, so its storage is allocated once.
  std::vector<std::string_view> child;
  for (std::size_t i = 0; i < policies.size(); ++i) {
    const Policy& p = policies[i];
    // A root policy has nothing to inherit; its chain is still walked by check_ancestry.
    if (!p.parent_id) continue;
    const std::size_t parent = cx.policies.first_index(*p.parent_id);
    if (parent == IdIndex<Policy>::kNone) {
      cx.report.add(FailureCode::DanglingReference, field_path("policies", i, "parent_id")).with_related(*p.parent_id);
      continue;
    }
    // A parent without restrictions is included in any child, so the sorting is skipped.
    if (policies[parent].restrictions.empty()) continue;
    // Every restriction of the parent must also be one of the child (a child
    // may add restrictions, never drop one). std::includes stops at the
    // first parent text the child lacks.
    RestrictionSets::sorted_unique(p.restrictions, child);
    const auto& kept = sets.of(parent);
    // Both lists are sorted and unique, as std::includes requires. Example: parent {a, b} and
    // child {a, c} lack b, so the child is reported as a relaxation.
    if (!std::includes(child.begin(), child.end(), kept.begin(), kept.end())) {
      cx.report.add(FailureCode::PolicyRelaxation, field_path("policies", i, "restrictions"));
    }
  }
  // Policy cycles are reported as PolicyRelaxation with no related identifier.
  check_ancestry(cx, policies, cx.policies, "policies", FailureCode::PolicyRelaxation, false);
}

// Rule 15.
constexpr std::string_view kDerivationProof = "kova:proof/derivation";
constexpr std::string_view kPolicyAttestationProof = "kova:proof/policy-attestation";

void check_proofs(Context& cx) {
  const auto& proofs = cx.d.proofs;
  for (std::size_t i = 0; i < proofs.size(); ++i) {
    const Proof& p = proofs[i];
    // The subject test and the kind test are independent, so one proof may get both failures.
    if (!cx.resolves(p.subject)) cx.report.add(FailureCode::DanglingReference, field_path("proofs", i, "subject"));
    const std::string& kind = p.kind.text();
    // Only these two proof kinds restrict their subject's kind; every other kind is accepted here.
    const bool misuse = (kind == kDerivationProof && p.subject.kind != SemanticKind::Derivation) ||
                        (kind == kPolicyAttestationProof && p.subject.kind != SemanticKind::Policy);
    if (misuse) cx.report.add(FailureCode::ProofMisuse, element_path("proofs", i));
  }
}

// Rule 16.
void check_derivations(Context& cx) {
  const auto& derivations = cx.d.derivations;
  for (std::size_t i = 0; i < derivations.size(); ++i) {
    const Derivation& v = derivations[i];
    // All inputs and outputs must resolve. all_of stops at the first dangling reference, so a
    // derivation gets at most one failure.
    const auto resolves = [&cx](const SemanticRef& ref) { return cx.resolves(ref); };
    if (!std::all_of(v.inputs.begin(), v.inputs.end(), resolves) ||
        !std::all_of(v.outputs.begin(), v.outputs.end(), resolves)) {
      cx.report.add(FailureCode::DanglingReference, element_path("derivations", i));
    }
  }
}

// Rule 17.
bool fidelity_shape_agrees(const FidelityStatement& f) {
  // Exact takes neither metric nor bound, Bounded needs both, and Transformed needs a metric and
  // may carry a bound.
  switch (f.kind) {
    case FidelityKind::Exact: return !f.metric && !f.bound;
    case FidelityKind::Bounded: return f.metric && f.bound;
    case FidelityKind::Transformed: return f.metric.has_value();
  }
  return false;
}

void check_fidelity(Context& cx) {
  const auto& statements = cx.d.fidelity;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const FidelityStatement& f = statements[i];
    if (!cx.resolves(f.subject)) cx.report.add(FailureCode::DanglingReference, field_path("fidelity", i, "subject"));
    // A subject that does not resolve and a shape that does not agree are reported separately.
    if (!fidelity_shape_agrees(f)) cx.report.add(FailureCode::InvalidShapeOrExtent, element_path("fidelity", i));
  }
}

}  // namespace
}  // namespace validation

// Runs the rules in numeric order against one Context that holds the dataset, the limits and the
// report being filled. No rule stops the run, so the report lists every failure, grouped by rule.
// check_duplicates must come before the others because it builds the identifier indexes they look
// up.
ValidationReport validate_dataset(const Dataset& dataset, const StructuralLimits& limits) {
  using namespace validation;
  ValidationReport report;
  Context cx(dataset, limits, report);
  check_structural_counts(cx);
  check_duplicates(cx);
  check_source_relationships(cx);
  check_recordings(cx);
  check_streams(cx);
  check_atoms(cx);
  check_clocks(cx);
  check_coordinate_frames(cx);
  check_clock_relations(cx);
  check_frame_transforms(cx);
  check_events(cx);
  check_derived_artifacts(cx);
  check_channel_bases(cx);
  check_policies(cx);
  check_proofs(cx);
  check_derivations(cx);
  check_fidelity(cx);
  return report;
}

}  // namespace kova
