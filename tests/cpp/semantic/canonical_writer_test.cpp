// Byte tests of the canonical writer: every expected document below is
// written out by hand.
#include <gtest/gtest.h>

#include <blake3.h>
#include <simdjson.h>

#include <algorithm>
#include <string>

#include "core/domains.h"
#include "core/hash.h"
#include "semantic/canonical_writer.h"

namespace kova {
namespace {

// 32 or 64 hexadecimal characters of one repeated byte.
std::string oid(const char* byte) {
  // Appends the two-character byte text sixteen times, so oid("ab") is the 32-character hex form
  // of ObjectId::filled(0xab); every expected document below spells its identifiers this way.
  std::string out;
  for (int i = 0; i < 16; ++i) out += byte;
  return out;
}
// Two copies of oid make the 64 hex characters of a ContentId filled with the same byte, e.g.
// cid("05") for the tensor fixture's ContentId::filled(0x05).
std::string cid(const char* byte) { return oid(byte) + oid(byte); }

// Both helpers dereference the parse or make result without checking it, so each call below passes
// a concept text or ratio that the test expects to be accepted.
ConceptId concept_of(const char* text) { return *ConceptId::parse(text); }
Rational rat(i128 n, i128 d) { return *Rational::make(n, d); }

// The empty document is split at the dataset id and at the slot of observed_execution. Member
// names are in byte order, so "observed_execution" falls between "frame_transforms" and
// "patients"; the canonical rendering writes it there and the identity rendering leaves it out,
// which is the only difference between the two expected strings.
const std::string kEmptyHead =
    R"({"acquisitions":[],"atoms":[],"channel_bases":[],"channels":[],"clock_relations":[],"clocks":[],)"
    R"("concept_dictionaries":[],"coordinate_frames":[],"dataset_id":")";
const std::string kEmptyMiddle =
    R"(","derivations":[],"derived_artifacts":[],"devices":[],"events":[],"fidelity":[],"frame_transforms":[],)";
const std::string kEmptyTail =
    R"("patients":[],"policies":[],"proofs":[],"recordings":[],"semantic_version":"1","sensors":[],)"
    R"("sessions":[],"source_capsules":[],"source_relationships":[],"streams":[],"subjects":[]})";

TEST(CanonicalWriter, EmptyDataset) {
  Dataset dataset;
  dataset.dataset_id = ObjectId::filled(0xab);
  // An empty dataset still writes every collection as an empty array rather than omitting it.
  EXPECT_EQ(canonical_json(dataset), kEmptyHead + oid("ab") + kEmptyMiddle + R"("observed_execution":[],)" + kEmptyTail);
  EXPECT_EQ(identity_json(dataset), kEmptyHead + oid("ab") + kEmptyMiddle + kEmptyTail);
}

// The single-tensor dataset with one clock.
Dataset tensor_fixture() {
  // Records point at one another by id: recording 0x02 lists stream 0x03, the stream names
  // recording 0x02, atom 0x04 and clock 0x06, and the atom's payload bytes have content id 0x05.
  Dataset d;
  d.dataset_id = ObjectId::filled(0x01);
  d.recordings.push_back(Recording{ObjectId::filled(0x02), {}, {ObjectId::filled(0x03)}});
  d.streams.push_back(Stream{ObjectId::filled(0x03), ObjectId::filled(0x02), concept_of("kova:modality/eeg"),
                             {ObjectId::filled(0x04)}, ObjectId::filled(0x06), std::nullopt, std::nullopt});
  Atom atom;
  atom.id = ObjectId::filled(0x04);
  // One sample axis of extent 4 with i16 elements gives 4 × 2 = 8 logical bytes, matching the 8
  // and the shape {4} in the payload descriptor.
  atom.content = Tensor{{Axis{concept_of("kova:axis/sample"), 4}}};
  atom.payload = PayloadDescriptor{ContentId::filled(0x05), ElementType::I16, ByteOrder::Little, {4}, 8,
                                   DenseRowMajor{}, concept_of("kova:encoding/raw"), std::nullopt};
  d.atoms.push_back(atom);
  // The clock's offset, rate and uncertainty are written as $rational pairs of decimal strings;
  // the rate stays ["256","1"] and is not turned into an $integer.
  d.clocks.push_back(Clock{ObjectId::filled(0x06), concept_of("kova:clock/device"), std::nullopt,
                           ExactNumber::rational(rat(-1, 3)), ExactNumber::rational(rat(256, 1)),
                           ExactNumber::rational(rat(1, 1000000))});
  return d;
}

TEST(CanonicalWriter, TensorFixtureBothRenderings) {
  // The expected text is assembled from shared pieces so that the two renderings differ only in
  // the payload object and in observed_execution.
  const std::string head = R"({"acquisitions":[],"atoms":[{"axes":[{"extent":4,"semantic":"kova:axis/sample"}],"id":")" +
                           oid("04") + R"(","kind":"tensor","payload":)";
  // Physical payload form, written by canonical_json: it carries byte_order, the layout as a
  // string and logical_bytes; media_type is null because the descriptor's last field is nullopt.
  const std::string physical = R"({"byte_order":"little","content_id":")" + cid("05") +
                               R"(","element":"i16","encoding":"kova:encoding/raw","layout":"dense-row-major",)"
                               R"("logical_bytes":8,"media_type":null,"shape":[4]})";
  // Logical payload form, written by identity_json: no byte order, layout or byte count, and
  // composite is null for a dense layout.
  const std::string logical = R"({"composite":null,"content_id":")" + cid("05") +
                              R"(","element":"i16","encoding":"kova:encoding/raw","media_type":null,"shape":[4]})";
  const std::string middle =
      R"(,"presence":"present"}],"channel_bases":[],"channels":[],"clock_relations":[],"clocks":[{"id":")" + oid("06") +
      R"(","kind":"kova:clock/device","offset":{"$rational":["-1","3"]},"parent_id":null,)"
      R"("rate":{"$rational":["256","1"]},"uncertainty":{"$rational":["1","1000000"]}}],)"
      R"("concept_dictionaries":[],"coordinate_frames":[],"dataset_id":")" +
      oid("01") + kEmptyMiddle;
  const std::string tail =
      R"("patients":[],"policies":[],"proofs":[],"recordings":[{"id":")" + oid("02") +
      R"(","source_keys":[],"streams":[")" + oid("03") +
      R"("]}],"semantic_version":"1","sensors":[],"sessions":[],"source_capsules":[],"source_relationships":[],)"
      R"("streams":[{"atoms":[")" + oid("04") + R"("],"channel_basis_id":null,"clock_id":")" + oid("06") +
      R"(","id":")" + oid("03") + R"(","modality":"kova:modality/eeg","policy_id":null,"recording_id":")" + oid("02") +
      R"("}],"subjects":[]})";
  const Dataset d = tensor_fixture();
  EXPECT_EQ(canonical_json(d), head + physical + middle + R"("observed_execution":[],)" + tail);
  EXPECT_EQ(identity_json(d), head + logical + middle + tail);
}

// Recomputes the content id independently with BLAKE3 over the domain text, one NUL byte and then
// the identity rendering, so the id depends only on identity_json and not on the canonical form.
TEST(CanonicalWriter, ContentIdHashesIdentityRenderingUnderSemanticDomain) {
  const Dataset d = tensor_fixture();
  const std::string identity = identity_json(d);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // The NUL is appended as a char because a string literal ending in "\0" would lose it when
  // converted to std::string.
  const std::string prefix = std::string("org.glenhaven.kova.semantic-v1") + '\0';
  blake3_hasher_update(&hasher, prefix.data(), prefix.size());
  blake3_hasher_update(&hasher, identity.data(), identity.size());
  ContentId expected;
  blake3_hasher_finalize(&hasher, expected.bytes.data(), expected.bytes.size());
  EXPECT_EQ(semantic_content_id(d), expected);
}

// Absent optional identifiers are written as null, never left out; the
// stream's atoms keep their stream order.
TEST(CanonicalWriter, StreamWithoutOptionalIdsWritesNulls) {
  // The stream has no clock, channel basis or policy; each absent id is written as null. Atoms
  // 0x12 then 0x11 stay in that order, which would not happen if stream atoms were sorted like a
  // set.
  Dataset d;
  d.streams.push_back(Stream{ObjectId::filled(0x03), ObjectId::filled(0x02), concept_of("kova:modality/eeg"),
                             {ObjectId::filled(0x12), ObjectId::filled(0x11)}, std::nullopt, std::nullopt,
                             std::nullopt});
  const std::string expected = R"("streams":[{"atoms":[")" + oid("12") + R"(",")" + oid("11") +
                               R"("],"channel_basis_id":null,"clock_id":null,"id":")" + oid("03") +
                               R"(","modality":"kova:modality/eeg","policy_id":null,"recording_id":")" + oid("02") +
                               R"("}],)";
  EXPECT_NE(canonical_json(d).find(expected), std::string::npos) << canonical_json(d);
}

TEST(CanonicalWriter, ExactNumberForms) {
  Dataset d;
  // Covers number normalization: 6/-4 is reduced by 2 to 3/-2 and the sign is moved to the
  // numerator, giving ["-3","2"]; 0/-7 becomes ["0","1"]; integer(-5) is written as
  // {"$integer":"-5"}.
  d.clocks.push_back(Clock{ObjectId::filled(0x06), concept_of("kova:clock/device"), ObjectId::filled(0x07),
                           ExactNumber::integer(-5), ExactNumber::rational(rat(6, -4)),
                           ExactNumber::rational(rat(0, -7))});
  // The second clock covers the i128 extremes: both are written in full decimal, and
  // kI128Max/(kI128Min+1) is kI128Max/-kI128Max, which reduces to ["-1","1"].
  d.clocks.push_back(Clock{ObjectId::filled(0x07), concept_of("kova:clock/device"), std::nullopt,
                           ExactNumber::integer(kI128Min), ExactNumber::integer(kI128Max),
                           ExactNumber::rational(rat(kI128Max, kI128Min + 1))});
  const std::string json = canonical_json(d);
  const std::string expected =
      R"("clocks":[{"id":")" + oid("06") + R"(","kind":"kova:clock/device","offset":{"$integer":"-5"},"parent_id":")" +
      oid("07") + R"(","rate":{"$rational":["-3","2"]},"uncertainty":{"$rational":["0","1"]}},{"id":")" + oid("07") +
      R"(","kind":"kova:clock/device","offset":{"$integer":"-170141183460469231731687303715884105728"},)"
      R"("parent_id":null,"rate":{"$integer":"170141183460469231731687303715884105727"},)"
      R"("uncertainty":{"$rational":["-1","1"]}}])";
  // Clocks appear in id order, 0x06 before 0x07, and the parent id of the first clock is written
  // as a hex string.
  EXPECT_NE(json.find(expected), std::string::npos) << json;
}

TEST(CanonicalWriter, StringEscaping) {
  Dataset d;
  d.policies.push_back(Policy{ObjectId::filled(0x10), std::nullopt,
                              {std::string("q\"b\\s/\b\t\n\f\r") + std::string(1, '\0') + "\x01\x1f\x7f" + "caf\xc3\xa9",
                               "tab\there"}});
  const std::string json = canonical_json(d);
  const std::string expected = R"("policies":[{"id":")" + oid("10") +
                               R"(","parent_id":null,"restrictions":["q\"b\\s/\b\t\n\f\r\u0000\u0001\u001f)" +
                               "\x7f" + "caf\xc3\xa9" + R"(","tab\there"]}])";
  EXPECT_NE(json.find(expected), std::string::npos) << json;
}

// Sets are written sorted and sequences in their given order. Subjects come out by id, 0x1e before
// 0x2f, and source keys by namespace and then value, so bids/z comes before lab/a and lab/b. The
// recording's streams 0x09 and 0x03 are written as 0x03 and 0x09, while the stream's atoms 0x44
// and 0x11 keep their order.
TEST(CanonicalWriter, CollectionsSortAndSequencesKeepOrder) {
  Dataset d;
  // Subjects inserted in descending order, with unsorted source keys.
  d.subjects.push_back(CatalogEntity{ObjectId::filled(0x2f), concept_of("kova:subject/human"),
                                     {SourceKey{"lab", "b"}, SourceKey{"bids", "z"}, SourceKey{"lab", "a"}}});
  d.subjects.push_back(CatalogEntity{ObjectId::filled(0x1e), concept_of("kova:subject/human"), {}});
  // Texts compare as unsigned bytes: "z" (0x7a) before "\xc3\xa9".
  d.sensors.push_back(CatalogEntity{ObjectId::filled(0x23), concept_of("kova:sensor/electrode"),
                                    {SourceKey{"lab", "\xc3\xa9"}, SourceKey{"lab", "z"}}});
  // A recording lists its streams unsorted; the stream lists atoms unsorted.
  d.recordings.push_back(Recording{ObjectId::filled(0x02), {}, {ObjectId::filled(0x09), ObjectId::filled(0x03)}});
  d.streams.push_back(Stream{ObjectId::filled(0x09), ObjectId::filled(0x02), concept_of("kova:modality/eeg"),
                             {ObjectId::filled(0x44), ObjectId::filled(0x11)}, std::nullopt, std::nullopt,
                             std::nullopt});
  const std::string json = canonical_json(d);
  EXPECT_NE(json.find(R"("subjects":[{"id":")" + oid("1e") + R"(","kind":"kova:subject/human","source_keys":[]},{"id":")" +
                      oid("2f") +
                      R"(","kind":"kova:subject/human","source_keys":[{"namespace":"bids","value":"z"},)"
                      R"({"namespace":"lab","value":"a"},{"namespace":"lab","value":"b"}]}])"),
            std::string::npos)
      << json;
  // The sensor's keys confirm unsigned byte comparison: "z" (0x7a) sorts before the lead byte 0xc3
  // of é, which would sort first if bytes were compared as signed.
  EXPECT_NE(json.find(R"("source_keys":[{"namespace":"lab","value":"z"},{"namespace":"lab","value":")"
                      "\xc3\xa9\"}]"),
            std::string::npos);
  EXPECT_NE(json.find(R"("streams":[")" + oid("03") + R"(",")" + oid("09") + R"("])"), std::string::npos);
  EXPECT_NE(json.find(R"({"atoms":[")" + oid("44") + R"(",")" + oid("11") + R"("])"), std::string::npos);

  // Inserting the records in another order changes nothing.
  Dataset reversed = d;
  // After this reversal subjects[1] is entity 0x2f, the one that holds the unsorted source keys.
  std::reverse(reversed.subjects.begin(), reversed.subjects.end());
  std::reverse(reversed.subjects[1].source_keys.begin(), reversed.subjects[1].source_keys.end());
  std::reverse(reversed.recordings[0].streams.begin(), reversed.recordings[0].streams.end());
  // Reversing subjects, their source keys and the recording's stream list gives an identical
  // document, because the writer sorts each of them.
  EXPECT_EQ(canonical_json(reversed), json);
  // Reversing a sequence does change the document.
  std::reverse(reversed.streams[0].atoms.begin(), reversed.streams[0].atoms.end());
  // Only the stream's atom list was reversed here, and since it is a sequence the document must
  // differ.
  EXPECT_NE(canonical_json(reversed), json);
}

TEST(CanonicalWriter, SourceRelationshipsSortByKindThenIdentifiers) {
  Dataset d;
  using K = SourceRelationshipKind;
  // The struct's two ids fill different member names per kind: for ChannelBasisMember the first id
  // 0x24 is channel_id and the second 0x30 is basis_id.
  d.source_relationships = {
      {K::ChannelBasisMember, ObjectId::filled(0x24), ObjectId::filled(0x30), 1},
      {K::ChannelBasisMember, ObjectId::filled(0x24), ObjectId::filled(0x30), 0},
      {K::AcquisitionSession, ObjectId::filled(0x01), ObjectId::filled(0x20), 0},
      {K::PatientSubject, ObjectId::filled(0xff), ObjectId::filled(0x1e), 0},
      {K::PatientSubject, ObjectId::filled(0x1f), ObjectId::filled(0xee), 0},
  };
  const std::string json = canonical_json(d);
  // Order by kind is not the alphabetical order of the kind names, since patient-subject comes
  // first. Within a kind, patient 0x1f precedes 0xff although its subject 0xee is larger, and the
  // two equal channel-basis pairs are ordered by position 0 then 1.
  const std::string expected =
      R"("source_relationships":[{"kind":"patient-subject","patient_id":")" + oid("1f") + R"(","subject_id":")" +
      oid("ee") + R"("},{"kind":"patient-subject","patient_id":")" + oid("ff") + R"(","subject_id":")" + oid("1e") +
      R"("},{"acquisition_id":")" + oid("01") + R"(","kind":"acquisition-session","session_id":")" + oid("20") +
      R"("},{"basis_id":")" + oid("30") + R"(","channel_id":")" + oid("24") +
      R"(","kind":"channel-basis-member","position":0},{"basis_id":")" + oid("30") + R"(","channel_id":")" +
      oid("24") + R"(","kind":"channel-basis-member","position":1}])";
  EXPECT_NE(json.find(expected), std::string::npos) << json;
}

TEST(CanonicalWriter, FidelityAndCapsulesSort) {
  Dataset d;
  const SemanticRef atom_ref{SemanticKind::Atom, ObjectId::filled(0x01)};
  const SemanticRef stream_ref{SemanticKind::Stream, ObjectId::filled(0xff)};
  // Fidelity entries are inserted out of order: the stream entry last and the transformed entry
  // without a metric after the one with metric "b".
  d.fidelity = {
      {atom_ref, FidelityKind::Bounded, std::string("snr"), ExactNumber::integer(3)},
      {atom_ref, FidelityKind::Transformed, std::string("b"), std::nullopt},
      {atom_ref, FidelityKind::Transformed, std::nullopt, std::nullopt},
      {stream_ref, FidelityKind::Exact, std::nullopt, std::nullopt},
  };
  d.source_capsules = {
      {SourceKey{"nwb", "b"}, ContentId::filled(0x01), std::nullopt},
      {SourceKey{"nwb", "a"}, ContentId::filled(0x02), std::string("x/y")},
      {SourceKey{"nwb", "a"}, ContentId::filled(0x02), std::nullopt},
      {SourceKey{"nwb", "a"}, ContentId::filled(0x01), std::string("z/z")},
  };
  const std::string json = canonical_json(d);
  // The stream's exact entry comes first although its id byte 0xff is larger than the atom's 0x01.
  // Among the two transformed atom entries, the one with a null metric sorts before "b".
  const std::string fidelity =
      R"("fidelity":[{"bound":null,"kind":"exact","metric":null,"subject":{"id":")" + oid("ff") +
      R"(","kind":"stream"}},{"bound":{"$integer":"3"},"kind":"bounded","metric":"snr","subject":{"id":")" + oid("01") +
      R"(","kind":"atom"}},{"bound":null,"kind":"transformed","metric":null,"subject":{"id":")" + oid("01") +
      R"(","kind":"atom"}},{"bound":null,"kind":"transformed","metric":"b","subject":{"id":")" + oid("01") +
      R"(","kind":"atom"}}])";
  EXPECT_NE(json.find(fidelity), std::string::npos) << json;
  // Capsules sort by source key, then content id, then media type with null first: (a,01,z/z),
  // (a,02,null), (a,02,x/y), (b,01,null).
  const std::string capsules =
      R"("source_capsules":[{"content_id":")" + cid("01") +
      R"(","media_type":"z/z","source":{"namespace":"nwb","value":"a"}},{"content_id":")" + cid("02") +
      R"(","media_type":null,"source":{"namespace":"nwb","value":"a"}},{"content_id":")" + cid("02") +
      R"(","media_type":"x/y","source":{"namespace":"nwb","value":"a"}},{"content_id":")" + cid("01") +
      R"(","media_type":null,"source":{"namespace":"nwb","value":"b"}}])";
  EXPECT_NE(json.find(capsules), std::string::npos) << json;
}

// Byte order, dense row versus column layout and observed_execution change the canonical bytes but
// not identity_json or the content id.
TEST(CanonicalWriter, IdentityIgnoresPhysicalFormAndObservedExecution) {
  const Dataset base = tensor_fixture();
  Dataset big_endian = base;
  // payload is optional and is dereferenced directly; the tensor fixture always sets it.
  big_endian.atoms[0].payload->byte_order = ByteOrder::Big;
  Dataset column_major = base;
  column_major.atoms[0].payload->layout = DenseColumnMajor{};
  Dataset observed = base;
  observed.observed_execution.push_back({"future:operation/validate", "kova-conformance", std::nullopt});
  for (const Dataset* other : {&big_endian, &column_major, &observed}) {
    EXPECT_NE(canonical_json(*other), canonical_json(base));
    EXPECT_EQ(identity_json(*other), identity_json(base));
    EXPECT_EQ(semantic_content_id(*other), semantic_content_id(base));
  }
  EXPECT_NE(canonical_json(observed).find(
                R"("observed_execution":[{"hardware":null,"implementation":"kova-conformance","operation":"future:operation/validate"}])"),
            std::string::npos);

  // A ragged layout is part of identity: its offsets content id appears under "composite" in the
  // identity rendering and under "layout" in the canonical one, so offsets 0x0a and 0x0b give
  // different content ids.
  Dataset ragged_a = base;
  ragged_a.atoms[0].payload->layout = RaggedLayout{3, ContentId::filled(0x0a)};
  Dataset ragged_b = base;
  ragged_b.atoms[0].payload->layout = RaggedLayout{3, ContentId::filled(0x0b)};
  EXPECT_NE(semantic_content_id(ragged_a), semantic_content_id(ragged_b));
  EXPECT_NE(identity_json(ragged_a).find(R"({"composite":{"ragged":{"offsets":")" + cid("0a") + R"(","rows":3}},)"),
            std::string::npos);
  EXPECT_NE(canonical_json(ragged_a).find(R"("layout":{"ragged":{"offsets":")" + cid("0a") + R"(","rows":3}},)"),
            std::string::npos);
}

// A dataset with every record kind, atom kind, layout and time axis.
Dataset every_kind() {
  Dataset d = tensor_fixture();
  const auto id = [](int b) { return ObjectId::filled(static_cast<std::uint8_t>(b)); };
  const auto key = SourceKey{"bids.subject", "sub-01"};
  // Each catalog collection gets one entity, all with the same concept and the same source key.
  for (auto* c : {&d.subjects, &d.patients, &d.sessions, &d.acquisitions, &d.devices, &d.sensors, &d.channels,
                  &d.concept_dictionaries}) {
    c->push_back(CatalogEntity{id(0x20 + static_cast<int>(c - &d.subjects)), concept_of("kova:x/y"), {key}});
  }
  // One source relationship per kind, made by casting each index from 0 to below
  // kSourceRelationshipKindCount, all with ids 0x30 and 0x31 and position 0.
  for (int k = 0; k < kSourceRelationshipKindCount; ++k) {
    d.source_relationships.push_back({static_cast<SourceRelationshipKind>(k), id(0x30), id(0x31), 0});
  }
  d.clock_relations.push_back(ClockRelation{id(0x40), id(0x06), id(0x06), rat(0, 1), rat(1, 1), rat(0, 1), "m",
                                            rat(0, 1), rat(5, 1), ContentId::filled(0x41)});
  // One all-zero FrameMatrix serves both the coordinate frame and the frame transform.
  FrameMatrix m;
  m.fill(ExactNumber::integer(0));
  d.coordinate_frames.push_back(CoordinateFrame{id(0x42), concept_of("kova:frame/head"), std::nullopt, m,
                                                ExactNumber::integer(0)});
  d.frame_transforms.push_back(FrameTransform{id(0x43), id(0x42), id(0x42), m, rat(0, 1), "measured"});
  // The basis holds one channel and one construction row with a single term of coefficient 1 from
  // source 0x24, which the spot check expects to be written as a nested array [[...]].
  d.channel_bases.push_back(ChannelBasis{
      id(0x44), ChannelReference::Common,
      {BasisChannel{concept_of("eeg:channel/fp1"), id(0x42), {key}}},
      std::vector<ConstructionRow>{{ConstructionTerm{id(0x24), ExactNumber::integer(1)}}}});
  d.events.push_back(Event{id(0x45), concept_of("kova:event/stimulus"), id(0x06), rat(0, 1), rat(1, 1), rat(0, 1)});
  d.policies.push_back(Policy{id(0x46), std::nullopt, {"research"}});
  d.proofs.push_back(Proof{id(0x47), concept_of("kova:proof/policy-attestation"), {SemanticKind::Policy, id(0x46)},
                           ContentId::filled(0x48)});
  d.derivations.push_back(Derivation{id(0x49), concept_of("future:operation/derive"), {{SemanticKind::Atom, id(0x04)}},
                                     {{SemanticKind::DerivedArtifact, id(0x4a)}}});
  d.derived_artifacts.push_back(DerivedArtifact{id(0x4a), ContentId::filled(0x4b), id(0x49)});
  d.fidelity.push_back({{SemanticKind::Atom, id(0x04)}, FidelityKind::Bounded, std::string("snr"),
                        ExactNumber::integer(1)});
  d.source_capsules.push_back({SourceKey{"nwb.object", "acquisition/eeg"}, ContentId::filled(0x4c),
                               std::string("application/x-hdf5")});
  d.observed_execution.push_back({"op", "impl", std::string("cpu")});
  // Presence follows the payload: Present with a descriptor and Withheld without, so each atom
  // added below with std::nullopt is written as withheld.
  auto add_atom = [&](int b, AtomContent content, std::optional<PayloadDescriptor> payload) {
    Atom a;
    a.id = id(b);
    a.presence = payload ? Presence::Present : Presence::Withheld;
    a.content = std::move(content);
    a.payload = std::move(payload);
    d.atoms.push_back(std::move(a));
  };
  const Column col{concept_of("kova:column/value"), ElementType::F32, true};
  // A regular segment starting at 0 with rate 256 and 10 samples; the piecewise axis repeats it
  // twice.
  const RegularTimeAxis segment{ExactNumber::integer(0), ExactNumber::integer(256), 10};
  add_atom(0x50, SignalBlock{segment, Calibration{ExactNumber::integer(2), ExactNumber::integer(0), "ucum:uV"}},
           std::nullopt);
  add_atom(0x51, SignalBlock{PiecewiseTimeAxis{{segment, segment}}, std::nullopt}, std::nullopt);
  add_atom(0x52, SignalBlock{ExplicitTimeAxis{ContentId::filled(0x53), 4}, std::nullopt}, std::nullopt);
  add_atom(0x54, TemporalTable{id(0x06), "kova:record/event", {col}}, std::nullopt);
  add_atom(0x55, Table{{col}}, std::nullopt);
  add_atom(0x56, EncodedBlock{DecodedSemantics{"tensor", ElementType::Utf8, {2, 3}}}, std::nullopt);
  add_atom(0x57, BlobRef{"application/octet-stream", BlobIntegrity{"kova:integrity/blake3-256", ContentId::filled(9)}},
           std::nullopt);
  int next = 0x60;
  // Adds atoms 0x60, 0x61 and 0x62, one for each remaining layout. Each is a 2×2 f32 tensor, so 4
  // elements × 4 bytes = 16 logical bytes.
  for (const Layout& layout : {Layout{SparseCooLayout{1, ContentId::filled(1)}},
                               Layout{SparseCsrLayout{1, ContentId::filled(2), ContentId::filled(3)}},
                               Layout{BfpLayout{4, 8, ContentId::filled(4)}}}) {
    add_atom(next++, Tensor{{Axis{concept_of("kova:axis/row"), 2}, Axis{concept_of("kova:axis/column"), 2}}},
             PayloadDescriptor{ContentId::filled(0x70), ElementType::F32, ByteOrder::NotApplicable, {2, 2}, 16, layout,
                               std::nullopt, std::string("a/b")});
  }
  return d;
}

// Walks a parsed value and checks that every object's members are in
// strictly increasing byte order.
void expect_members_sorted(simdjson::dom::element value, int& objects) {
  // Counts every object through the reference so the caller can check how much of the tree was
  // covered, and recurses into array elements as well as members.
  if (value.is_object()) {
    ++objects;
    std::string previous;
    bool first = true;
    for (auto [key, child] : value.get_object()) {
      const std::string name(key);
      if (!first) {
        // std::string ordering compares chars as unsigned bytes. Strict less-than also rejects a
        // member name that appears twice.
        EXPECT_LT(previous, name);
      }
      previous = name;
      first = false;
      expect_members_sorted(child, objects);
    }
  } else if (value.is_array()) {
    for (auto child : value.get_array()) expect_members_sorted(child, objects);
  }
}

TEST(CanonicalWriter, EveryKindIsValidJsonWithMembersInByteOrder) {
  const Dataset d = every_kind();
  // Both renderings must parse, have members in byte order at every depth and contain no space or
  // newline byte.
  for (const std::string& json : {canonical_json(d), identity_json(d)}) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(json).get(root), simdjson::SUCCESS) << json;
    int objects = 0;
    expect_members_sorted(root, objects);
    // More than 100 objects shows that the walk reached deep into the nested records rather than
    // stopping at the top level.
    EXPECT_GT(objects, 100);
    EXPECT_EQ(json.find_first_of(" \n"), std::string::npos);
  }
  // Spot checks of forms not covered above.
  const std::string json = canonical_json(d);
  EXPECT_NE(json.find(R"({"piecewise":[{"rate":{"$integer":"256"},"samples":10,"start":{"$integer":"0"}},)"),
            std::string::npos);
  EXPECT_NE(json.find(R"("time_axis":{"explicit":{"count":4,"timestamps":")" + cid("53") + "\"}}"), std::string::npos);
  EXPECT_NE(json.find(R"("calibration":{"offset":{"$integer":"0"},"scale":{"$integer":"2"},"unit":"ucum:uV"})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("layout":{"bfp":{"block_len":4,"mantissa_bits":8,"scales":")" + cid("04") + "\"}}"),
            std::string::npos);
  EXPECT_NE(json.find(R"("layout":{"sparse-csr":{"indices":")" + cid("03") + R"(","indptr":")" + cid("02") +
                      R"(","nonzero":1}})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("construction":[[{"coefficient":{"$integer":"1"},"source":")" + oid("24") + "\"}]]"),
            std::string::npos);
  EXPECT_NE(json.find(R"("decoded_semantics":{"atom_kind":"tensor","element":"utf8","shape":[2,3]})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("presence":"withheld")"), std::string::npos);
}

}  // namespace
}  // namespace kova

namespace kova {
namespace {

// The empty, tensor and every-kind datasets are checked against the string renderings: the size
// query, the buffer writer and the streamed content id must all agree with them.
TEST(CanonicalWriter, SizedAndHashedRenderingsMatchTheString) {
  for (const Dataset& d : {Dataset{}, tensor_fixture(), every_kind()}) {
    const std::string json = canonical_json(d);
    ASSERT_EQ(canonical_json_size(d), json.size());
    std::string out(json.size(), '\0');
    // The buffer must be exactly canonical_json_size bytes; the writer fills it in place.
    ASSERT_TRUE(write_canonical_json(d, out));
    EXPECT_EQ(out, json);
    // Storage of the wrong size is refused, never overrun.
    std::string shorter(json.size() - 1, '\0');
    EXPECT_FALSE(write_canonical_json(d, shorter));
    std::string longer(json.size() + 1, '\0');
    EXPECT_FALSE(write_canonical_json(d, longer));
    // The streamed semantic_content_id must equal content_id computed directly over the identity
    // string under the semantic domain.
    EXPECT_EQ(semantic_content_id(d), content_id(domain::kSemantic, identity_json(d)));
  }
}

TEST(CanonicalWriter, HashedRenderingCrossesBlockBoundaries) {
  // Long texts exercise appends larger than the hashing block and blocks
  // that fill up in the middle of a value.
  Dataset d = every_kind();
  // Each text ends in a newline, which is written escaped as two bytes, so every appended text
  // grows by one byte in the rendering. The lengths fall on both sides of 32768.
  for (std::size_t length : {100u, 32767u, 32768u, 70000u, 200000u}) {
    // All texts go into the existing policy's restrictions, so the other records stay unchanged.
    d.policies[0].restrictions.push_back(std::string(length, 'x') + "\n");
  }
  EXPECT_EQ(semantic_content_id(d), content_id(domain::kSemantic, identity_json(d)));
}

}  // namespace
}  // namespace kova
