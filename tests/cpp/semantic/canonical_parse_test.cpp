// The semantic-v1 reader: round trips through the canonical writer, the
// refusals with their exact texts and paths, the order of its steps, and
// documents that are malformed, deep or oversized.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conformance/semantic_matrix.h"
#include "semantic/canonical_writer.h"
#include "semantic/canonical_parse.h"
#include "core/canonical_json.h"
#include "semantic/canonical_equality.h"
#include "semantic/validate.h"

namespace kova {
namespace {

std::string oid(const char* byte) {
  std::string out;
  for (int i = 0; i < 16; ++i) out += byte;
  return out;
}

ObjectId id(std::uint8_t byte) { return ObjectId::filled(byte); }
ContentId cid(std::uint8_t byte) { return ContentId::filled(byte); }
ConceptId concept_of(const char* text) { return *ConceptId::parse(text); }
Rational rat(i128 n, i128 d) { return *Rational::make(n, d); }
ExactNumber integer(i128 v) { return ExactNumber::integer(v); }
ExactNumber rational(i128 n, i128 d) { return ExactNumber::rational(rat(n, d)); }
SourceKey key(const char* ns, const char* value) { return *SourceKey::make(ns, value); }

FrameMatrix identity_matrix() {
  FrameMatrix m;
  for (std::size_t i = 0; i < kTransformValues; ++i) m[i] = integer(i % 5 == 0 ? 1 : 0);
  return m;
}

// A valid dataset with every record kind and every atom kind, its
// collections already in canonical order, so that reading its canonical
// document gives back exactly this value.
Dataset rich_dataset() {
  Dataset d;
  d.dataset_id = id(0x01);
  d.subjects.push_back(CatalogEntity{id(0x20), concept_of("kova:subject/human"), {key("lab", "s01")}});
  d.patients.push_back(CatalogEntity{id(0x21), concept_of("kova:patient/outpatient"), {}});
  d.channels.push_back(CatalogEntity{id(0x22), concept_of("kova:channel/eeg"), {key("lab", ""), key("montage", "Cz")}});
  std::sort(d.channels[0].source_keys.begin(), d.channels[0].source_keys.end(), source_key_less);
  d.concept_dictionaries.push_back(CatalogEntity{id(0x23), concept_of("kova:dictionary/local"), {}});
  d.source_relationships.push_back(SourceRelationship{SourceRelationshipKind::PatientSubject, id(0x21), id(0x20), 0});
  d.source_relationships.push_back(
      SourceRelationship{SourceRelationshipKind::ChannelBasisMember, id(0x22), id(0x0a), 1});

  d.recordings.push_back(Recording{id(0x02), {key("edf", "run-1")}, {id(0x03)}});
  d.streams.push_back(Stream{id(0x03), id(0x02), concept_of("kova:modality/eeg"), {id(0x10), id(0x12), id(0x11)},
                             id(0x06), id(0x0a), id(0x41)});

  Atom signal;  // 0x10: regular axis with calibration and a dense payload
  signal.id = id(0x10);
  signal.payload = PayloadDescriptor{cid(0x60), ElementType::I16, ByteOrder::Little, {2, 4}, 16,
                                     DenseRowMajor{}, concept_of("kova:encoding/raw"), std::nullopt};
  signal.content = SignalBlock{*RegularTimeAxis::make(integer(0), rational(256, 1), 4),
                               *Calibration::make(rational(1, 10), integer(-3), "uV\t\xc3\xa9")};
  d.atoms.push_back(signal);

  Atom table;  // 0x11: withheld table without payload
  table.id = id(0x11);
  table.presence = Presence::Withheld;
  table.content = Table{{Column{concept_of("kova:column/label"), ElementType::Utf8, true}}};
  d.atoms.push_back(table);

  Atom piecewise;  // 0x12: piecewise axis, absent at source
  piecewise.id = id(0x12);
  piecewise.presence = Presence::AbsentAtSource;
  piecewise.content = SignalBlock{*PiecewiseTimeAxis::make({*RegularTimeAxis::make(integer(0), integer(100), 10),
                                                            *RegularTimeAxis::make(rational(1, 10), integer(200), 5)}),
                                  std::nullopt};
  d.atoms.push_back(piecewise);

  Atom bfp;  // 0x13: block floating point with its scales companion 0x14
  bfp.id = id(0x13);
  bfp.payload = PayloadDescriptor{cid(0x61), ElementType::I8, ByteOrder::NotApplicable, {8}, 8,
                                  BfpLayout{4, 8, cid(0x62)}, std::nullopt, std::nullopt};
  bfp.content = Tensor{{Axis{concept_of("kova:axis/sample"), 8}}};
  d.atoms.push_back(bfp);

  Atom scales;  // 0x14
  scales.id = id(0x14);
  scales.payload = PayloadDescriptor{cid(0x62), ElementType::F32, ByteOrder::Big, {2}, 8,
                                     DenseColumnMajor{}, std::nullopt, std::string("application/octet-stream")};
  scales.content = Tensor{{Axis{concept_of("kova:axis/block"), 2}}};
  d.atoms.push_back(scales);

  Atom blob;  // 0x15
  blob.id = id(0x15);
  blob.presence = Presence::NotApplicable;
  blob.content = BlobRef{"application/pdf", BlobIntegrity{"sha-256", cid(0x63)}};
  d.atoms.push_back(blob);

  Atom encoded;  // 0x16: explicit axis is elsewhere; an encoded block here
  encoded.id = id(0x16);
  encoded.presence = Presence::Redacted;
  encoded.content = EncodedBlock{DecodedSemantics{"signal-block", ElementType::F16, {3, 1000}}};
  d.atoms.push_back(encoded);

  Atom temporal;  // 0x17
  temporal.id = id(0x17);
  temporal.presence = Presence::UnknownAtSource;
  temporal.content = TemporalTable{id(0x06), "annotation",
                                   {Column{concept_of("kova:column/onset"), ElementType::I64, false}}};
  d.atoms.push_back(temporal);

  Atom explicit_axis;  // 0x18
  explicit_axis.id = id(0x18);
  explicit_axis.presence = Presence::Withheld;
  explicit_axis.content = SignalBlock{ExplicitTimeAxis{cid(0x64), 12}, std::nullopt};
  d.atoms.push_back(explicit_axis);

  d.clocks.push_back(Clock{id(0x06), concept_of("kova:clock/device"), std::nullopt, integer(0), integer(256),
                           rational(1, 1000)});
  d.clocks.push_back(Clock{id(0x07), concept_of("kova:clock/host"), id(0x06), rational(-1, 3), integer(1), integer(0)});
  d.coordinate_frames.push_back(
      CoordinateFrame{id(0x08), concept_of("kova:frame/head"), std::nullopt, identity_matrix(), integer(0)});
  d.coordinate_frames.push_back(
      CoordinateFrame{id(0x09), concept_of("kova:frame/cap"), id(0x08), std::nullopt, rational(1, 2)});

  ChannelBasis basis;
  basis.id = id(0x0a);
  basis.reference = ChannelReference::Common;
  basis.channels = {BasisChannel{concept_of("kova:channel/cz"), id(0x08), {key("lab", "Cz")}},
                    BasisChannel{concept_of("kova:channel/fz"), std::nullopt, {}}};
  basis.construction = std::vector<ConstructionRow>{{ConstructionTerm{id(0x22), integer(1)}},
                                                     {ConstructionTerm{id(0x22), rational(-1, 2)}}};
  d.channel_bases.push_back(basis);

  d.clock_relations.push_back(ClockRelation{id(0x30), id(0x07), id(0x06), rat(0, 1), rat(1, 1), rat(0, 1), "ptp",
                                            rat(0, 1), std::nullopt, cid(0x31)});
  d.frame_transforms.push_back(FrameTransform{id(0x32), id(0x09), id(0x08), identity_matrix(), rat(1, 1000), "fit"});
  d.events.push_back(Event{id(0x33), concept_of("kova:event/stimulus"), id(0x06), rat(1, 2), rat(1, 1), rat(0, 1)});
  d.policies.push_back(Policy{id(0x40), std::nullopt, {"no-export"}});
  d.policies.push_back(Policy{id(0x41), id(0x40), {"no-export", "research-only"}});
  d.derivations.push_back(Derivation{id(0x50), concept_of("kova:operation/filter"),
                                     {SemanticRef{SemanticKind::Atom, id(0x10)}},
                                     {SemanticRef{SemanticKind::DerivedArtifact, id(0x51)}}});
  d.derived_artifacts.push_back(DerivedArtifact{id(0x51), cid(0x52), id(0x50)});
  d.proofs.push_back(Proof{id(0x53), concept_of("kova:proof/derivation"), SemanticRef{SemanticKind::Derivation, id(0x50)},
                           cid(0x56)});
  d.fidelity.push_back(FidelityStatement{SemanticRef{SemanticKind::Atom, id(0x10)}, FidelityKind::Bounded,
                                         std::string("rmse"), rational(1, 100)});
  d.fidelity.push_back(
      FidelityStatement{SemanticRef{SemanticKind::Derivation, id(0x50)}, FidelityKind::Exact, std::nullopt, std::nullopt});
  d.source_capsules.push_back(SourceCapsule{key("lab", "raw-1"), cid(0x57), std::string("application/edf")});
  d.observed_execution.push_back(ObservedExecution{"parse", "kova", std::nullopt});
  d.observed_execution.push_back(ObservedExecution{"encode", "kova", std::string("x86-64")});
  return d;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::expected<Dataset, CanonicalParseError> parse(std::string_view text, const StructuralLimits& limits = {}) {
  return parse_canonical_json(bytes_of(text), limits);
}

// The text of a refusal, or "accepted".
std::string outcome(std::string_view text, const StructuralLimits& limits = {}) {
  auto result = parse(text, limits);
  return result ? std::string("accepted") : result.error().text();
}

// `text` with the first occurrence of `from` replaced; fails the test when
// `from` does not occur.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Writes a DOM value back as JSON with whitespace between tokens and the
// members of every object in reverse order.
void write_reordered(const simdjson::dom::element& value, std::string& out) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::OBJECT: {
      std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
      for (auto member : simdjson::dom::object(value)) members.emplace_back(member.key, member.value);
      out += "{\n  ";
      for (std::size_t i = members.size(); i-- > 0;) {
        json::append_string(out, members[i].first);
        out += " : ";
        write_reordered(members[i].second, out);
        if (i != 0) out += " ,\n  ";
      }
      out += "\n}";
      return;
    }
    case element_type::ARRAY: {
      out += "[ ";
      bool first = true;
      for (auto item : simdjson::dom::array(value)) {
        if (!first) out += ",\t";
        first = false;
        write_reordered(item, out);
      }
      out += " ]";
      return;
    }
    default:
      out += simdjson::minify(value);
  }
}

std::string reordered(const std::string& canonical) {
  simdjson::dom::parser parser;
  std::string out;
  write_reordered(parser.parse(canonical).value(), out);
  return out;
}

// Writes a DOM value back compactly with members in document order, leaving
// out the member numbered `skip` (counting every member of every object in
// document order) and adding an unknown member to the object numbered
// `extend`. Counters run down as members and objects are met.
struct Mutation {
  long skip = -1;
  long extend = -1;
};

void write_mutated(const simdjson::dom::element& value, Mutation& m, std::string& out) {
  using simdjson::dom::element_type;
  if (value.type() == element_type::OBJECT) {
    out += '{';
    bool first = true;
    if (m.extend-- == 0) {
      out += R"("unknown_member":0)";
      first = false;
    }
    for (auto member : simdjson::dom::object(value)) {
      if (m.skip-- == 0) continue;
      if (!first) out += ',';
      first = false;
      json::append_string(out, member.key);
      out += ':';
      write_mutated(member.value, m, out);
    }
    out += '}';
  } else if (value.type() == element_type::ARRAY) {
    out += '[';
    bool first = true;
    for (auto item : simdjson::dom::array(value)) {
      if (!first) out += ',';
      first = false;
      write_mutated(item, m, out);
    }
    out += ']';
  } else {
    out += simdjson::minify(value);
  }
}

// ---- round trips -------------------------------------------------------------

TEST(CanonicalParse, RichDatasetIsValid) {
  EXPECT_EQ(validate_dataset(rich_dataset()).text(), "");
}

TEST(CanonicalParse, RoundTripRichDataset) {
  const Dataset d = rich_dataset();
  const std::string json = canonical_json(d);
  auto parsed = parse(json);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, d);
  EXPECT_EQ(canonical_json(*parsed), json);
}

TEST(CanonicalParse, RoundTripEmptyDataset) {
  Dataset d;
  d.dataset_id = id(0xab);
  auto parsed = parse(canonical_json(d));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, d);
}

TEST(CanonicalParse, UnsortedInputRoundTripsToSortedEquivalent) {
  Dataset d = rich_dataset();
  std::swap(d.atoms[0], d.atoms[5]);
  std::swap(d.policies[0], d.policies[1]);
  const std::string json = canonical_json(d);
  auto parsed = parse(json);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, rich_dataset());
}

TEST(CanonicalParse, WhitespaceMemberOrderDuplicatesAndEscapesAreAccepted) {
  const Dataset d = rich_dataset();
  const std::string json = canonical_json(d);
  const std::string variants[] = {
      reordered(json),
      " \n" + json + "\r\n\t ",
      // A repeated member keeps its last value.
      replace_first(json, R"("semantic_version":"1")", R"("semantic_version":"9","subjects":7,"semantic_version":"1")"),
      replace_first(json, "\"kova:modality/eeg\"", "\"\\u006bova:modality\\/eeg\""),
      replace_first(json, R"("presence":"withheld")", R"("presence":"with\u0068eld")"),
  };
  for (const std::string& variant : variants) {
    auto parsed = parse(variant);
    ASSERT_TRUE(parsed) << parsed.error().text() << "\n" << variant.substr(0, 200);
    EXPECT_EQ(*parsed, d);
    EXPECT_EQ(canonical_json(*parsed), json);
    EXPECT_EQ(semantic_content_id(*parsed), semantic_content_id(d));
  }
}

TEST(CanonicalParse, RoundTripSemanticMatrixFixture) {
  const Dataset fixture = semantic_matrix_fixture();
  const std::string json = canonical_json(fixture);
  auto parsed = parse(json);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, fixture);
  EXPECT_EQ(canonical_json(*parsed), json);

  // The same through the slow path of the equality check: every object's
  // members in reverse order, whitespace everywhere.
  auto reparsed = parse(reordered(json));
  ASSERT_TRUE(reparsed) << reparsed.error().text();
  EXPECT_EQ(*reparsed, fixture);
}

// Leaving out any one member of any object of a canonical document, or adding
// an unknown member to any object, is refused: required members by name (or
// by the tagged form they belong to), optional ones by the equality check.
TEST(CanonicalParse, EveryMissingOrExtraMemberIsRefused) {
  for (const Dataset& dataset : {rich_dataset(), semantic_matrix_fixture()}) {
    const std::string json = canonical_json(dataset);
    simdjson::dom::parser parser;
    const simdjson::dom::element root = parser.parse(json).value();
    for (long k = 0;; ++k) {
      Mutation skip{k, -1};
      std::string without;
      write_mutated(root, skip, without);
      if (skip.skip >= 0) break;  // fewer than k + 1 members
      ASSERT_NE(outcome(without), "accepted") << "member " << k;
    }
    for (long k = 0;; ++k) {
      Mutation extend{-1, k};
      std::string with;
      write_mutated(root, extend, with);
      if (extend.extend >= 0) break;
      ASSERT_NE(outcome(with), "accepted") << "object " << k;
    }
  }
}

// ---- refusals ----------------------------------------------------------------

struct Refusal {
  const char* name;
  const char* from;  // replaced in the rich dataset's canonical document
  const char* to;
  const char* display;
};

class CanonicalParseRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(CanonicalParseRefusal, HasExactText) {
  const Refusal& c = GetParam();
  const std::string document = replace_first(canonical_json(rich_dataset()), c.from, c.to);
  EXPECT_EQ(outcome(document), c.display);
}

const std::string kId20 = oid("20");
const std::string kId10 = oid("10");

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalParseRefusal,
    testing::Values(
        Refusal{"VersionNumber", R"("semantic_version":"1")", R"("semantic_version":1)",
                "expected semantic version 1 at $.semantic_version"},
        Refusal{"VersionTwo", R"("semantic_version":"1")", R"("semantic_version":"2")",
                "expected semantic version 1 at $.semantic_version"},
        Refusal{"VersionMissing", R"("semantic_version":"1",)", "", "missing member semantic_version at $"},
        Refusal{"SubjectsMissing", R"("subjects":[{)", R"("subjectz":[{)", "missing member subjects at $"},
        Refusal{"SubjectsObject", R"("subjects":[{"id":"20202020202020202020202020202020","kind":"kova:subject/human","source_keys":[{"namespace":"lab","value":"s01"}]}])",
                R"("subjects":{})", "expected array at $.subjects"},
        Refusal{"UpperCaseId", R"("id":"20202020202020202020202020202020")",
                R"("id":"2020202020202020202020202020202A")",
                "identifiers must use lower-case hexadecimal at $.subjects[0].id"},
        Refusal{"ShortId", R"("id":"20202020202020202020202020202020")", R"("id":"2020202020202020202020202020202")",
                "expected 32 lower-case hexadecimal characters at $.subjects[0].id"},
        Refusal{"IdNotString", R"("id":"20202020202020202020202020202020")", R"("id":20)",
                "expected string at $.subjects[0].id"},
        Refusal{"ShortContentId", R"("provenance":"31313131)", R"("provenance":"3131313)",
                "expected 64 lower-case hexadecimal characters at $.clock_relations[0].provenance"},
        Refusal{"DatasetIdMissing", R"("dataset_id")", R"("dataset_ie")", "missing member dataset_id at $"},
        Refusal{"ExtraTopMember", R"("semantic_version":"1")", R"("semantic_version":"1","zzz":null)",
                "document is not the exact semantic-v1 canonical debug form at $"},
        Refusal{"ExtraNestedMember", R"("presence":"withheld")", R"("presence":"withheld","note":"x")",
                "document is not the exact semantic-v1 canonical debug form at $"},
        Refusal{"MissingOptionalMember", R"("policy_id":"41414141414141414141414141414141",)", "",
                "document is not the exact semantic-v1 canonical debug form at $"},
        // Atom 0x14 renamed 0x1a: nothing refers to it, but the atoms are no
        // longer in identifier order.
        Refusal{"UnsortedCollection", R"("id":"14141414141414141414141414141414")",
                R"("id":"1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a")",
                "document is not the exact semantic-v1 canonical debug form at $"},
        Refusal{"NonNormalRational", R"({"$rational":["1","10"]})", R"({"$rational":["2","20"]})",
                "document is not the exact semantic-v1 canonical debug form at $"},
        Refusal{"PlusSignInteger", R"({"$integer":"-3"})", R"({"$integer":"+3"})",
                "document is not the exact semantic-v1 canonical debug form at $"},
        Refusal{"NegativeZeroCount", R"("position":1)", R"("position":-0)",
                "document is not the exact semantic-v1 canonical debug form at $"},
        Refusal{"FractionCount", R"("logical_bytes":16)", R"("logical_bytes":16.0)",
                "expected unsigned integer at $.atoms[0].payload.logical_bytes"},
        Refusal{"ExponentCount", R"("logical_bytes":16)", R"("logical_bytes":1.6e1)",
                "expected unsigned integer at $.atoms[0].payload.logical_bytes"},
        Refusal{"NegativeCount", R"("logical_bytes":16)", R"("logical_bytes":-16)",
                "expected unsigned integer at $.atoms[0].payload.logical_bytes"},
        Refusal{"StringCount", R"("logical_bytes":16)", R"("logical_bytes":"16")",
                "expected unsigned integer at $.atoms[0].payload.logical_bytes"},
        Refusal{"IntegerForString", R"("modality":"kova:modality/eeg")", R"("modality":5)",
                "expected string at $.streams[0].modality"},
        Refusal{"ConceptNotCanonical", R"("modality":"kova:modality/eeg")", R"("modality":"Kova:eeg")",
                "concept identifier is not canonical at $.streams[0].modality"},
        Refusal{"SourceKeyEmptyNamespace", R"({"namespace":"lab","value":"s01"})", R"({"namespace":"","value":"s01"})",
                "source key namespace or value is invalid at $.subjects[0].source_keys[0]"},
        Refusal{"SourceKeyControl", R"({"namespace":"lab","value":"s01"})", R"({"namespace":"lab","value":"s\n1"})",
                "source key namespace or value is invalid at $.subjects[0].source_keys[0]"},
        Refusal{"SourceKeyValueMissing", R"({"namespace":"lab","value":"s01"})", R"({"namespace":"lab"})",
                "missing member value at $.subjects[0].source_keys[0]"},
        Refusal{"IntegerOutOfRange", R"({"$integer":"-3"})", R"({"$integer":"170141183460469231731687303715884105728"})",
                "integer is outside i128 at $.atoms[0].calibration.offset"},
        Refusal{"IntegerNotDecimal", R"({"$integer":"-3"})", R"({"$integer":"0x3"})",
                "integer is outside i128 at $.atoms[0].calibration.offset"},
        Refusal{"ExactNotObject", R"({"$integer":"-3"})", R"("-3")", "expected object at $.atoms[0].calibration.offset"},
        Refusal{"RationalOnePart", R"({"$rational":["1","10"]})", R"({"$rational":["1"]})",
                "rational must contain numerator and denominator at $.atoms[0].calibration.scale"},
        Refusal{"RationalNumbers", R"({"$rational":["1","10"]})", R"({"$rational":[1,10]})",
                "rational must contain numerator and denominator at $.atoms[0].calibration.scale"},
        Refusal{"RationalNeither", R"({"$rational":["1","10"]})", R"({"$real":["1","10"]})",
                "rational must contain numerator and denominator at $.atoms[0].calibration.scale"},
        Refusal{"RationalNumerator", R"({"$rational":["1","10"]})", R"({"$rational":["1.5","10"]})",
                "invalid i128 numerator at $.atoms[0].calibration.scale"},
        Refusal{"RationalDenominator", R"({"$rational":["1","10"]})", R"({"$rational":["1",""]})",
                "invalid i128 denominator at $.atoms[0].calibration.scale"},
        Refusal{"RationalZeroDenominator", R"({"$rational":["1","10"]})", R"({"$rational":["1","0"]})",
                "rational denominator is zero at $.atoms[0].calibration.scale"},
        Refusal{"RationalDenominatorRange", R"({"$rational":["1","10"]})",
                R"({"$rational":["1","-170141183460469231731687303715884105728"]})",
                "rational denominator is out of range at $.atoms[0].calibration.scale"},
        Refusal{"RationalOnlyFieldGetsInteger", R"("validity_start":{"$rational":["0","1"]})",
                R"("validity_start":{"$integer":"0"})",
                "rational must contain numerator and denominator at $.clock_relations[0].validity_start"},
        Refusal{"CalibrationScaleZero", R"({"$rational":["1","10"]})", R"({"$rational":["0","1"]})",
                "calibration scale must be nonzero at $.atoms[0].calibration"},
        Refusal{"UnknownElement", R"("element":"i16")", R"("element":"i12")",
                "unsupported fixed-width element type at $.atoms[0].payload.element"},
        Refusal{"UnknownByteOrder", R"("byte_order":"little")", R"("byte_order":"middle")",
                "unknown byte order at $.atoms[0].payload.byte_order"},
        Refusal{"UnknownDenseLayout", R"("layout":"dense-row-major")", R"("layout":"dense-diagonal")",
                "unknown dense layout at $.atoms[0].payload.layout"},
        Refusal{"UnknownLayoutObject", R"("layout":"dense-row-major")", R"("layout":{"tiled":{}})",
                "unknown layout at $.atoms[0].payload.layout"},
        Refusal{"UnknownLayoutKind", R"("layout":"dense-row-major")", R"("layout":3)",
                "unknown layout at $.atoms[0].payload.layout"},
        Refusal{"BlockLenRange", R"("block_len":4)", R"("block_len":4294967296)",
                "block_len exceeds u32 at $.atoms[3].payload.layout.bfp.block_len"},
        Refusal{"MantissaBitsRange", R"("mantissa_bits":8)", R"("mantissa_bits":256)",
                "mantissa_bits exceeds u8 at $.atoms[3].payload.layout.bfp.mantissa_bits"},
        Refusal{"RaggedMissingRows", R"({"bfp":{"block_len":4)", R"({"ragged":{"block_len":4)",
                "missing member rows at $.atoms[3].payload.layout.ragged"},
        Refusal{"UnknownTimeAxis", R"("time_axis":{"regular")", R"("time_axis":{"irregular")",
                "unknown time axis at $.atoms[0].time_axis"},
        Refusal{"TimeAxisNotObject", R"("time_axis":{"regular")", R"("time_axis":7,"x":{"regular")",
                "unknown time axis at $.atoms[0].time_axis"},
        Refusal{"RegularRateZero", R"("rate":{"$rational":["256","1"]})", R"("rate":{"$rational":["0","1"]})",
                "sample rate must be positive at $.atoms[0].time_axis.regular"},
        Refusal{"SegmentRateNegative", R"("rate":{"$integer":"200"})", R"("rate":{"$integer":"-200"})",
                "sample rate must be positive at $.atoms[2].time_axis.piecewise[1]"},
        Refusal{"SegmentWithoutSamples", R"("samples":10)", R"("samples":0)",
                "time segment must contain samples at $.atoms[2].time_axis.piecewise[0]"},
        Refusal{"UnknownPresence", R"("presence":"withheld")", R"("presence":"hidden")",
                "unknown presence state at $.atoms[1].presence"},
        Refusal{"UnknownAtomKind", R"("kind":"table")", R"("kind":"matrix")", "unknown atom kind at $.atoms[1].kind"},
        Refusal{"NullableNotBoolean", R"("nullable":true)", R"("nullable":1)",
                "expected boolean at $.atoms[1].columns[0].nullable"},
        Refusal{"PayloadNotObject", R"("payload":null,"presence":"withheld")", R"("payload":[],"presence":"withheld")",
                "expected object at $.atoms[1].payload"},
        Refusal{"ShortTransform", R"("transform":[{"$integer":"1"},)", R"("transform":[)",
                "expected exactly 16 transform values at $.coordinate_frames[0].transform"},
        Refusal{"UnknownRelationshipKind", R"("kind":"patient-subject")", R"("kind":"patient-doctor")",
                "unknown source relationship kind at $.source_relationships[0].kind"},
        Refusal{"RelationshipFieldMissing", R"("kind":"patient-subject","patient_id")",
                R"("kind":"patient-subject","session_id")", "missing member patient_id at $.source_relationships[0]"},
        Refusal{"PositionRange", R"("position":1)", R"("position":4294967296)",
                "position exceeds u32 at $.source_relationships[1].position"},
        Refusal{"UnknownChannelReference", R"("reference":"common")", R"("reference":"average")",
                "unknown reference kind at $.channel_bases[0].reference"},
        Refusal{"UnknownSemanticReference", R"("kind":"derivation"})", R"("kind":"workflow"})",
                "unknown semantic reference kind at $.fidelity[1].subject.kind"},
        Refusal{"UnknownFidelityKind", R"("kind":"bounded")", R"("kind":"approximate")",
                "unknown fidelity kind at $.fidelity[0].kind"},
        Refusal{"ConstructionUnknownReference", R"("reference":"common")", R"("reference":"unknown")",
                "UnknownReference at $.channel_bases[0]"},
        Refusal{"ConstructionEmpty", R"("construction":[[)", R"("construction":[],"x":[[)",
                "EmptyConstruction at $.channel_bases[0]"},
        Refusal{"ConstructionRowCount", R"("construction":[[)", R"("construction":[[{"coefficient":{"$integer":"1"},"source":"22222222222222222222222222222222"}],[)",
                "RowCountMismatch { expected: 2, actual: 3 } at $.channel_bases[0]"},
        Refusal{"ConstructionEmptyRow", R"("construction":[[)", R"("construction":[[],[)",
                "RowCountMismatch { expected: 2, actual: 3 } at $.channel_bases[0]"},
        Refusal{"ConstructionZero", R"({"coefficient":{"$integer":"1"})", R"({"coefficient":{"$integer":"0"})",
                "ZeroCoefficient at $.channel_bases[0]"},
        Refusal{"ConstructionTermNotObject", R"("construction":[[{)", R"("construction":[[7,{)",
                "expected object at $.channel_bases[0].construction[0][0]"},
        Refusal{"BasisNotObject", R"("channel_bases":[{)", R"("channel_bases":[1,{)",
                "expected object at $.channel_bases[0]"},
        Refusal{"ChannelsMissing", R"("channels":[{"concept")", R"("chanels":[{"concept")",
                "missing member channels at $.channel_bases[0]"},
        Refusal{"ConstructionNotArray", R"("construction":[[)", R"("construction":7,"x":[[)",
                "expected array at $.channel_bases[0].construction"},
        Refusal{"ConstructionRowNotArray", R"("construction":[[)", R"("construction":[7,[)",
                "expected array at $.channel_bases[0].construction[0]"},
        Refusal{"UnresolvedClock", R"("clock_id":"06060606060606060606060606060606","id":"03)",
                R"("clock_id":"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f","id":"03)", "KOVA-E006 at streams[0].clock_id"},
        Refusal{"TwoValidationFailures", R"("clock_id":"06060606060606060606060606060606","id":"03)",
                R"("clock_id":"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f","id":"04)",
                "KOVA-E002 at recordings[0].streams; KOVA-E002 at streams[0].recording_membership; "
                "KOVA-E006 at streams[0].clock_id"},
        Refusal{"NotJson", R"("semantic_version":"1")", R"("semantic_version":"1",)",
                "invalid JSON: improper structure (a missing or extra comma, colon, bracket or brace)"},
        Refusal{"InvalidUtf8", "uV\\t", "u\xff\\t", "invalid JSON: the text is not valid UTF-8"},
        Refusal{"LoneSurrogate", "uV\\t", "u\\ud800\\t", "invalid JSON: invalid string (a bad escape or an unpaired surrogate)"},
        Refusal{"HugeInteger", R"("logical_bytes":16)", R"("logical_bytes":18446744073709551616)",
                "invalid JSON: invalid number or a number outside the 64-bit range"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

struct WholeDocument {
  const char* name;
  std::string document;
  const char* display;
};

class CanonicalParseWholeDocument : public testing::TestWithParam<WholeDocument> {};

TEST_P(CanonicalParseWholeDocument, HasExactText) {
  EXPECT_EQ(outcome(GetParam().document), GetParam().display);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalParseWholeDocument,
    testing::Values(WholeDocument{"Array", "[]", "expected object at $"},
                    WholeDocument{"String", "\"x\"", "expected object at $"},
                    WholeDocument{"EmptyObject", "{}", "missing member semantic_version at $"},
                    WholeDocument{"OnlyVersion", R"({"semantic_version":"1"})", "missing member channel_bases at $"},
                    WholeDocument{"BasesBeforeRecords", R"({"semantic_version":"1","channel_bases":{}})",
                                  "expected array at $.channel_bases"},
                    WholeDocument{"BasesFirstThenDatasetId", R"({"semantic_version":"1","channel_bases":[]})",
                                  "missing member dataset_id at $"},
                    WholeDocument{"Empty", "", "invalid JSON: the text holds no JSON value"},
                    WholeDocument{"Whitespace", " \n", "invalid JSON: the text holds no JSON value"},
                    WholeDocument{"OpenBracket", "[",
                                  "invalid JSON: improper structure (a missing or extra comma, colon, bracket or brace)"},
                    WholeDocument{"TrailingText", "{} x",
                                  "invalid JSON: improper structure (a missing or extra comma, colon, bracket or brace)"},
                    WholeDocument{"NulByte", std::string("{\"a\":\"\0\"}", 9),
                                  "invalid JSON: a string holds an unescaped control character"}),
    [](const testing::TestParamInfo<WholeDocument>& info) { return std::string(info.param.name); });

TEST(CanonicalParse, RepeatedMemberKeepsItsLastValue) {
  const std::string json = canonical_json(rich_dataset());
  auto parsed = parse(replace_first(json, R"("method":"ptp")", R"("method":"ptp","method":"ntp")"));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->clock_relations[0].method, "ntp");
  EXPECT_EQ(canonical_json(*parsed), replace_first(json, R"("method":"ptp")", R"("method":"ntp")"));
}

TEST(CanonicalParse, InvalidJsonHasNoPath) {
  for (const char* text : {"", "[", "{\"semantic_version\":", "nul", "tru", "01", "\"abc"}) {
    const std::string display = outcome(text);
    EXPECT_TRUE(display.starts_with("invalid JSON: ")) << text << " -> " << display;
    EXPECT_EQ(display.find(" at "), std::string::npos) << display;
  }
}

TEST(CanonicalParse, ValidationReportIsTheRefusal) {
  Dataset d = rich_dataset();
  d.streams[0].clock_id = id(0x0f);
  auto parsed = parse(canonical_json(d));
  ASSERT_FALSE(parsed);
  ASSERT_TRUE(parsed.error().is_validation());
  const auto& report = std::get<ValidationReport>(parsed.error().value);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report.failures[0].code, FailureCode::UnresolvedClock);
  EXPECT_EQ(report.failures[0].related_object, id(0x0f));
}

TEST(CanonicalParse, ErrorDisplayForms) {
  EXPECT_EQ(CanonicalParseError::document("missing member recordings", "$").text(), "missing member recordings at $");
  EXPECT_EQ(CanonicalParseError::document("invalid JSON: x", "$", false).text(), "invalid JSON: x");
  ValidationReport report;
  report.add(FailureCode::StructuralLimit, "recordings");
  report.add(FailureCode::DuplicateId, "streams");
  EXPECT_EQ(CanonicalParseError::validation(report).text(), "KOVA-E012 at recordings; KOVA-E001 at streams");
}

// ---- channel-basis bounds, before any record is built ------------------------

std::string basis_document(std::string_view basis_members) {
  // Everything else about the document is wrong (no dataset_id, no other
  // collections): the bounds are checked before any of it is read.
  return std::string(R"({"semantic_version":"1","channel_bases":[{"id":"0a",)") + std::string(basis_members) + "}]}";
}

std::string repeated(std::string_view item, std::size_t count) {
  std::string out;
  out.reserve(count * (item.size() + 1));
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out.push_back(',');
    out.append(item);
  }
  return out;
}

TEST(CanonicalParse, MillionAndOneChannelsAreRefusedBeforeRecords) {
  const std::string document = basis_document(R"("channels":[)" + repeated("0", 1'000'001) + "]");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(document), "KOVA-E012 at channel_bases[0].channels");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 5.0);  // generous: the point is that no record is built
  // A million channels pass the bound; the document then fails where the
  // records begin.
  EXPECT_EQ(outcome(basis_document(R"("channels":[)" + repeated("0", 1'000'000) + "]")),
            "missing member dataset_id at $");
}

TEST(CanonicalParse, ConstructionBoundsUseRunningTotal) {
  StructuralLimits limits;
  limits.max_basis_channels = 3;
  limits.max_metadata_bytes = 24 * 2 + 48 * 3;  // two rows holding three terms in all
  const auto doc = [](std::string construction) {
    return basis_document(R"("channels":[],"construction":)" + construction);
  };
  EXPECT_EQ(outcome(doc("[[0],[0,0]]"), limits), "missing member dataset_id at $");
  EXPECT_EQ(outcome(doc("[[],[],[],[]]"), limits), "KOVA-E012 at channel_bases[0].construction");
  EXPECT_EQ(outcome(doc("[[0,0,0,0]]"), limits), "KOVA-E012 at channel_bases[0].construction[0]");
  EXPECT_EQ(outcome(doc("[[0],[0,0],[]]"), limits), "KOVA-E012 at channel_bases[0].construction[1]");
  EXPECT_EQ(outcome(doc("[[0],[0,0,0]]"), limits), "KOVA-E012 at channel_bases[0].construction[1]");
  EXPECT_EQ(outcome(doc("null"), limits), "missing member dataset_id at $");
  EXPECT_EQ(outcome(doc("7"), limits), "expected array at $.channel_bases[0].construction");
  EXPECT_EQ(outcome(doc("[[0],5]"), limits), "expected array at $.channel_bases[0].construction[1]");
  // The running total spans all bases of the document: 24 + 3 * 48 bytes for
  // the first, then the rows of the second exceed the bound.
  const std::string two = R"({"semantic_version":"1","channel_bases":[{"channels":[],"construction":[[0,0,0]]},)"
                          R"({"channels":[],"construction":[[0],[0]]}]})";
  EXPECT_EQ(outcome(two, limits), "KOVA-E012 at channel_bases[1].construction");
  const std::string three = R"({"semantic_version":"1","channel_bases":[{"channels":[],"construction":[[0,0]]},)"
                            R"({"channels":[],"construction":[[0],[0]]}]})";
  EXPECT_EQ(outcome(three, limits), "KOVA-E012 at channel_bases[1].construction[0]");
}

// ---- malformed, deep and huge documents --------------------------------------

TEST(CanonicalParse, DeepNestingIsRefusedWithoutCrash) {
  // Nesting past the format's 64 levels is refused while the text is read,
  // with one message at any depth.
  const std::string deep_array = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(outcome(deep_array), "document is not the exact semantic-v1 canonical debug form at $");
  std::string deep_object;
  for (int i = 0; i < 100'000; ++i) deep_object += R"({"a":)";
  deep_object += "0" + std::string(100'000, '}');
  EXPECT_EQ(outcome(deep_object), "document is not the exact semantic-v1 canonical debug form at $");
  const std::string canonical = canonical_json(rich_dataset());
  const std::string nested = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(outcome(replace_first(canonical, R"("semantic_version":"1")", R"("semantic_version":"1","x":)" + nested)),
            "document is not the exact semantic-v1 canonical debug form at $");
  EXPECT_EQ(outcome(replace_first(canonical, R"("subjects":[)", R"("subjects":[)" + nested + ",")),
            "document is not the exact semantic-v1 canonical debug form at $");
}

TEST(CanonicalParse, EveryPrefixOfACanonicalDocumentIsRefused) {
  const std::string canonical = canonical_json(rich_dataset());
  for (std::size_t length = 0; length < canonical.size(); ++length) {
    const std::string display = outcome(std::string_view(canonical).substr(0, length));
    ASSERT_TRUE(display.starts_with("invalid JSON: ")) << length << ": " << display;
  }
}

// The parser accepts a document only when it is exactly the canonical form
// of the dataset it describes: a changed byte is refused, or (a different
// digit in an identifier, a different letter in free text) describes another
// valid dataset whose canonical form is exactly the changed text.
TEST(CanonicalParse, SingleByteCorruptionsAreRefusedOrCanonical) {
  const std::string canonical = canonical_json(rich_dataset());
  std::size_t refused = 0;
  for (std::size_t i = 0; i < canonical.size(); i += 3) {
    for (const char replacement : {'\0', '"', '}', '-', '9', 'A'}) {
      if (canonical[i] == replacement) continue;
      std::string corrupted = canonical;
      corrupted[i] = replacement;
      if (auto parsed = parse(corrupted)) {
        EXPECT_EQ(canonical_json(*parsed), corrupted) << "accepted a non-canonical change at byte " << i;
      } else {
        ++refused;
      }
    }
  }
  // Structural bytes cannot change without breaking the document.
  EXPECT_FALSE(parse(std::string(1, '\0') + canonical.substr(1)));
  EXPECT_FALSE(parse(canonical.substr(0, canonical.size() - 1) + "]"));
  EXPECT_GT(refused, 0u);
}

TEST(CanonicalParse, SignedNumberScanIgnoresStrings) {
  EXPECT_FALSE(canonical_parse::has_signed_number(R"({"a":"-1","b\"-":[1,2],"c":"\\"})"));
  EXPECT_TRUE(canonical_parse::has_signed_number(R"({"a":"\\","b":-0})"));
  EXPECT_TRUE(canonical_parse::has_signed_number(R"([1e-5])"));
}

TEST(CanonicalParse, JsonStringEscapes) {
  std::string out;
  json::append_string(out, std::string("a\"\\\b\t\n\f\r\x01\x1f\x7f/\xc3\xa9", 14));
  EXPECT_EQ(out, "\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xc3\xa9\"");
}

}  // namespace
}  // namespace kova
