// Small helpers to build semantic datasets in tests, and one valid dataset
// that touches every collection, so a test can break exactly one rule by
// changing one field.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "semantic/dataset.h"

namespace kova::test {

// Builds semantic datasets for tests. The one-line helpers wrap identifier, concept, number and
// key construction, tensor() assembles a present tensor atom from an element type and a shape, and
// base_dataset() fills every collection with records whose object identifiers come from oid()
// applied to the bytes in ids. Records refer to one another only by those identifiers, so the ids
// constants are what tie the collections together. A test takes the returned Dataset and edits one
// field to break a single rule. Parse failures are reported through gtest expectations, and the
// helpers still return a value.
inline ObjectId oid(std::uint8_t byte) { return ObjectId::filled(byte); }
inline ContentId cid(std::uint8_t byte) { return ContentId::filled(byte); }

// EXPECT rather than ASSERT because gtest's ASSERT macros return from the enclosing function and
// only work in void functions; a rejected text marks the test failed, logs the text, and a default
// ConceptId is returned so the dataset can still be built.
inline ConceptId concept_of(std::string_view text) {
  auto c = ConceptId::parse(text);
  EXPECT_TRUE(c.has_value()) << text;
  return c.value_or(ConceptId{});
}

// Same pattern as concept_of, but the failure message does not show n or d; a rejected pair yields
// a default Rational.
inline Rational rat(i128 n, i128 d) {
  auto r = Rational::make(n, d);
  EXPECT_TRUE(r.has_value());
  return r.value_or(Rational{});
}
inline ExactNumber int_num(i128 v) { return ExactNumber::integer(v); }
// Goes through rat, so a rejected fraction both fails the test and wraps the default Rational.
inline ExactNumber rat_num(i128 n, i128 d) { return ExactNumber::rational(rat(n, d)); }

// Both strings are taken by value and moved, so passing literals or temporaries costs one
// construction each.
inline SourceKey key(std::string ns, std::string value) { return SourceKey{std::move(ns), std::move(value)}; }

// Every entry is an exact integer, not a float, so the matrix compares and serialises exactly.
inline FrameMatrix identity_matrix() {
  FrameMatrix m;
  // i % 5 == 0 selects entries 0, 5, 10 and 15, the diagonal when the matrix holds 16 entries as a
  // row-major 4x4, as the transforms in the fixture document do; every other entry is 0.
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = int_num(i % 5 == 0 ? 1 : 0);
  return m;
}

// A present tensor atom: axes = shape, logical bytes = element width x
// element count (wrapping; tests of huge shapes set their own).
inline Atom tensor(std::uint8_t id, ContentId payload_id, ElementType element, std::vector<std::uint64_t> shape,
                   Layout layout = DenseRowMajor{}) {
  // Element types with no fixed width fall back to 1, so logical_bytes then equals the element
  // count.
  const std::uint64_t width = element_width(element).value_or(1);
  Atom a;
  a.id = oid(id);
  PayloadDescriptor p;
  p.content_id = payload_id;
  p.element = element;
  // Byte order is always little here, whatever the element type; tests needing another order
  // change it afterwards.
  p.byte_order = ByteOrder::Little;
  p.shape = shape;
  // Starts at 1, so an empty shape gives a count of 1, one element's worth of bytes and no axes.
  std::uint64_t count = 1;
  Tensor t;
  for (const auto dim : shape) {
    count *= dim;
    // Every axis gets the same sample concept, one axis per dimension, with the dimension as its
    // extent.
    t.axes.push_back(Axis{concept_of("kova:axis/sample"), dim});
  }
  // Example: I16 with shape {2, 3} gives width 2 and count 6, so 12 logical bytes; the unsigned
  // product wraps on overflow.
  p.logical_bytes = width * count;
  p.layout = std::move(layout);
  a.payload = std::move(p);
  a.content = std::move(t);
  return a;
}

// Identifier bytes of the base dataset.
namespace ids {
// Every constant across these lines is a different byte, so each record gets its own identifier;
// the high nibble groups related records, such as 0x2x for clocks and 0x3x for frames.
inline constexpr std::uint8_t kDataset = 0x01, kRecording = 0x10, kStream = 0x11, kAtom = 0x12, kTableAtom = 0x13;
inline constexpr std::uint8_t kClock = 0x20, kChildClock = 0x21, kClockRelation = 0x22;
inline constexpr std::uint8_t kFrame = 0x30, kChildFrame = 0x31, kFrameTransform = 0x32;
inline constexpr std::uint8_t kSubject = 0x40, kPatient = 0x41, kSession = 0x42, kAcquisition = 0x43,
                              kDevice = 0x44, kSensor = 0x45, kChannel = 0x46, kDictionary = 0x47;
inline constexpr std::uint8_t kBasis = 0x50, kEvent = 0x60, kPolicy = 0x70, kChildPolicy = 0x71;
inline constexpr std::uint8_t kProof = 0x80, kDerivation = 0x90, kArtifact = 0x91;
}  // namespace ids

// A valid dataset with one element (or two, for parent chains) in every
// collection: recording 0x10 lists stream 0x11, which holds tensor atom 0x12
// and temporal table 0x13 on clock 0x20; clock 0x21 and frame 0x31 and policy
// 0x71 have parents; one relationship of each kind; basis 0x50 with one
// channel built from channel 0x46; proof 0x80 attests policy 0x70;
// derivation 0x90 produced artifact 0x91; three fidelity statements.
inline Dataset base_dataset() {
  using namespace ids;
  Dataset d;
  // The dataset's own id uses byte 0x01, which the third fidelity statement names as its subject.
  d.dataset_id = oid(kDataset);

  // The subject is the only record here that carries a source key.
  d.subjects.push_back({oid(kSubject), concept_of("kova:subject/human"), {key("bids.subject", "sub-01")}});
  d.patients.push_back({oid(kPatient), concept_of("kova:patient/clinical"), {}});
  d.sessions.push_back({oid(kSession), concept_of("kova:session/recording"), {}});
  d.acquisitions.push_back({oid(kAcquisition), concept_of("kova:acquisition/eeg"), {}});
  d.devices.push_back({oid(kDevice), concept_of("kova:device/amplifier"), {}});
  d.sensors.push_back({oid(kSensor), concept_of("kova:sensor/electrode"), {}});
  d.channels.push_back({oid(kChannel), concept_of("eeg:channel/fp1"), {}});
  d.concept_dictionaries.push_back({oid(kDictionary), concept_of("kova:dictionary/semantic-v1"), {}});

  using K = SourceRelationshipKind;
  // Nine entries, each a different kind; targets are plain ids, so records such as recording 0x10
  // and basis 0x50 can be pushed later in this function.
  d.source_relationships = {
      {K::PatientSubject, oid(kPatient), oid(kSubject), 0},
      {K::SessionSubject, oid(kSession), oid(kSubject), 0},
      {K::SessionPatient, oid(kSession), oid(kPatient), 0},
      {K::AcquisitionSession, oid(kAcquisition), oid(kSession), 0},
      {K::AcquisitionDevice, oid(kAcquisition), oid(kDevice), 0},
      {K::DeviceSensor, oid(kDevice), oid(kSensor), 0},
      {K::SensorChannel, oid(kSensor), oid(kChannel), 0},
      {K::AcquisitionRecording, oid(kAcquisition), oid(kRecording), 0},
      {K::ChannelBasisMember, oid(kChannel), oid(kBasis), 0},
  };

  // The recording lists the stream and the stream names the recording back, so both directions of
  // the link agree.
  d.recordings.push_back({oid(kRecording), {key("edf.file", "run-1.edf")}, {oid(kStream)}});
  Stream s;
  s.id = oid(kStream);
  s.recording_id = oid(kRecording);
  s.modality = concept_of("kova:modality/eeg");
  // Order is tensor first, then table, matching the order in which the two atoms are pushed below.
  s.atoms = {oid(kAtom), oid(kTableAtom)};
  s.clock_id = oid(kClock);
  s.channel_basis_id = oid(kBasis);
  s.policy_id = oid(kPolicy);
  d.streams.push_back(std::move(s));

  // Example: I16 over {2, 3} gives 12 logical bytes with the default dense row-major layout.
  d.atoms.push_back(tensor(kAtom, cid(0xa0), ElementType::I16, {2, 3}));
  {
    Atom table;
    table.id = oid(kTableAtom);
    PayloadDescriptor p;
    p.content_id = cid(0xa1);
    p.element = ElementType::I64;
    p.shape = {4, 2};
    // Set by hand rather than computed: 4 x 2 I64 elements at 8 bytes each is 64.
    p.logical_bytes = 64;
    table.payload = std::move(p);
    // The table runs on root clock 0x20, and its two non-nullable I64 columns match the second
    // dimension of shape {4, 2}.
    table.content = TemporalTable{oid(kClock),
                                  "kova:record/event",
                                  {{concept_of("kova:column/value"), ElementType::I64, false},
                                   {concept_of("kova:column/time"), ElementType::I64, false}}};
    d.atoms.push_back(std::move(table));
  }

  // The root clock has no parent, offset 0, rate 1 and zero uncertainty.
  d.clocks.push_back({oid(kClock), concept_of("kova:clock/reference"), std::nullopt, int_num(0), int_num(1), int_num(0)});
  // The child clock names 0x20 as its parent, so the chain is two deep.
  d.clocks.push_back(
      {oid(kChildClock), concept_of("kova:clock/device"), oid(kClock), rat_num(-1, 3), int_num(256), rat_num(1, 1000)});
  // The relation runs from the child clock to the root, the same direction as the parent link.
  d.clock_relations.push_back({oid(kClockRelation), oid(kChildClock), oid(kClock), rat(0, 1), rat(1, 1), rat(0, 1),
                               "kova:clock-relation/measured", rat(0, 1), rat(10, 1), cid(0xb0)});
  // The root frame has neither a parent nor a transform, while its child below has both.
  d.coordinate_frames.push_back({oid(kFrame), concept_of("kova:frame/head"), std::nullopt, std::nullopt, int_num(0)});
  d.coordinate_frames.push_back(
      {oid(kChildFrame), concept_of("kova:frame/sensor"), oid(kFrame), identity_matrix(), rat_num(1, 10)});
  // The transform runs from the child frame to the root frame, matching the child's parent link.
  d.frame_transforms.push_back(
      {oid(kFrameTransform), oid(kChildFrame), oid(kFrame), identity_matrix(), rat(1, 100), "kova:frame-transform/measured"});

  {
    ChannelBasis b;
    b.id = oid(kBasis);
    b.reference = ChannelReference::Common;
    b.channels.push_back({concept_of("eeg:channel/fp1"), oid(kChildFrame), {key("edf.signal", "Fp1-Ref")}});
    // One construction row with one term, channel 0x46 at coefficient 1, for the basis's single
    // channel.
    b.construction = std::vector<ConstructionRow>{{{oid(kChannel), int_num(1)}}};
    d.channel_bases.push_back(std::move(b));
  }
  // The event lies on the root clock, and its start 1/2 comes before its end 3/4.
  d.events.push_back({oid(kEvent), concept_of("kova:event/stimulus"), oid(kClock), rat(1, 2), rat(3, 4), rat(0, 1)});

  d.policies.push_back({oid(kPolicy), std::nullopt, {"research-only", "no-export"}});
  // The child repeats both parent restrictions in another order and adds "on-site".
  d.policies.push_back({oid(kChildPolicy), oid(kPolicy), {"no-export", "research-only", "on-site"}});
  // The proof's subject is parent policy 0x70, with its payload at content byte 0xc0.
  d.proofs.push_back({oid(kProof), concept_of("kova:proof/policy-attestation"), {SemanticKind::Policy, oid(kPolicy)},
                      cid(0xc0)});
  // The derivation and the artifact name each other: the derivation lists 0x91 as its output, and
  // the artifact below names 0x90.
  d.derivations.push_back({oid(kDerivation),
                           concept_of("kova:operation/filter"),
                           {{SemanticKind::Atom, oid(kAtom)}},
                           {{SemanticKind::DerivedArtifact, oid(kArtifact)}}});
  d.derived_artifacts.push_back({oid(kArtifact), cid(0xc1), oid(kDerivation)});
  // Three statements with three different kinds; only the Bounded one carries both a metric and a
  // bound.
  d.fidelity.push_back({{SemanticKind::Atom, oid(kAtom)}, FidelityKind::Exact, std::nullopt, std::nullopt});
  d.fidelity.push_back({{SemanticKind::DerivedArtifact, oid(kArtifact)}, FidelityKind::Bounded, "kova:metric/rmse",
                        rat_num(1, 2)});
  d.fidelity.push_back({{SemanticKind::Dataset, oid(kDataset)}, FidelityKind::Transformed, "kova:metric/resampled",
                        std::nullopt});
  d.source_capsules.push_back({key("nwb.object", "acquisition/eeg"), cid(0xd0), "application/x-hdf5"});
  d.observed_execution.push_back({"kova:operation/validate", "kova-tests", std::nullopt});
  return d;
}

}  // namespace kova::test
