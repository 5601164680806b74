// Validation failures, the report text, and every rule group of dataset
// validation with its exact paths, codes, related objects and evidence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "semantic/failure.h"
#include "semantic/validate.h"
#include "semantic/validate_support.h"
#include "semantic/dataset_builder.h"

namespace kova {
namespace {

using namespace test;
using namespace test::ids;

// ---------------------------------------------------------------------------
// Failure record and report text.

TEST(ValidationFailure, FreshFailureHasTheFixedDefaults) {
  // Only the code and the path are given. Every other field must take the fixed default checked
  // below.
  const ValidationFailure f(FailureCode::UnresolvedClock, std::string_view("streams[0].clock_id"));
  EXPECT_EQ(f.code, FailureCode::UnresolvedClock);
  EXPECT_EQ(f.severity, FailureSeverity::Error);
  EXPECT_EQ(f.retry_class, RetryClass::AfterCorrection);
  EXPECT_EQ(f.origin, (FailureOrigin{NamespaceCode{"kova", "validation"}}));
  EXPECT_FALSE(f.related_object.has_value());
  EXPECT_FALSE(f.affected_scope.has_value());
  EXPECT_TRUE(f.evidence.empty());
  // Borrowed and owned paths give the same failure.
  EXPECT_EQ(f, ValidationFailure(FailureCode::UnresolvedClock, std::string("streams[0].clock_id")));
  // Text is "<diagnostic id> at <path>"; UnresolvedClock maps to E006.
  EXPECT_EQ(f.text(), "KOVA-E006 at streams[0].clock_id");
}

TEST(ValidationFailure, DiagnosticIdsFollowTheCodeValues) {
  // Indexed by enum value: code value i maps to E-number i + 1 padded to three digits, so value 0
  // is E001 and value 12 is E013.
  const char* expected[] = {"KOVA-E001", "KOVA-E002", "KOVA-E003", "KOVA-E004", "KOVA-E005",
                            "KOVA-E006", "KOVA-E007", "KOVA-E008", "KOVA-E009", "KOVA-E010",
                            "KOVA-E011", "KOVA-E012", "KOVA-E013"};
  for (int i = 0; i < kFailureCodeCount; ++i) {
    EXPECT_EQ(diagnostic_id(static_cast<FailureCode>(i)), expected[i]) << i;
  }
  // Two codes checked by name as well, so a reordered enum would break these lines even if the
  // table still matched.
  EXPECT_EQ(diagnostic_id(FailureCode::UnsupportedSemanticExtension), "KOVA-E013");
  EXPECT_EQ(diagnostic_id(FailureCode::PolicyRelaxation), "KOVA-E010");
}

// An empty report renders as the empty string. Failures are joined with "; " in the order they
// were added.
TEST(ValidationReport, DisplaysFailuresInOrderWithoutDeduplication) {
  ValidationReport report;
  EXPECT_EQ(report.text(), "");
  report.add(FailureCode::DanglingReference, "streams[0].recording_id");
  EXPECT_EQ(report.text(), "KOVA-E002 at streams[0].recording_id");

  ValidationReport two;
  two.add(FailureCode::StructuralLimit, "recordings");
  two.add(FailureCode::DuplicateId, "streams");
  EXPECT_EQ(two.text(), "KOVA-E012 at recordings; KOVA-E001 at streams");
  // A repeat of an existing failure is kept, so size counts every add.
  two.add(FailureCode::DuplicateId, "streams");
  EXPECT_EQ(two.size(), 3u);
  EXPECT_EQ(two.text(), "KOVA-E012 at recordings; KOVA-E001 at streams; KOVA-E001 at streams");
}

// ---------------------------------------------------------------------------
// Bounded sums used by the rules.

TEST(ValidationSupport, SaturatingSumSaturatesOnAnyOverflowAndStays) {
  using validation::SaturatingSum;
  // Sums that overflow stick at the 64-bit maximum instead of wrapping.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  SaturatingSum products;
  // 512 × 3 = 1536, well within range.
  products.add_product(512, 3);
  EXPECT_EQ(products.value(), 1536u);
  // 2^62 × 4 = 2^64, one past the maximum, so the product itself overflows before any addition.
  products.add_product(std::uint64_t{1} << 62, 4);  // product overflows
  EXPECT_TRUE(products.saturated());
  // Once saturated, further adds leave the value at the maximum.
  products.add(1);
  EXPECT_EQ(products.value(), kMax);

  SaturatingSum sums;
  // kMax - 1 is still representable, so the sum has not saturated yet.
  sums.add(kMax - 1);
  EXPECT_FALSE(sums.saturated());
  sums.add(2);  // addition overflows
  EXPECT_EQ(sums.value(), kMax);
  // Adding a zero product does not clear saturation.
  sums.add_product(0, 0);
  EXPECT_EQ(sums.value(), kMax);
}

// ---------------------------------------------------------------------------
// The rule table: one mutation of the valid base dataset (and/or its
// limits), and the exact report text it must produce.

struct RuleCase {
  // Used as the test name and by PrintTo.
  const char* name;
  // Takes both the dataset and the limits, so a case can break the data, tighten a bound, or do
  // both.
  std::function<void(Dataset&, StructuralLimits&)> mutate;
  // The full report text, so both which failures appear and their order are pinned.
  std::string expected;
};

// Lets gtest print a case by name alone, instead of dumping the bytes of the std::function.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class ValidationRules : public ::testing::TestWithParam<RuleCase> {};

// Every case starts from a fresh base dataset and default limits, so cases cannot leak into one
// another.
TEST_P(ValidationRules, ReportsExactlyTheExpectedFailures) {
  Dataset d = base_dataset();
  StructuralLimits limits;
  GetParam().mutate(d, limits);
  EXPECT_EQ(validate_dataset(d, limits).text(), GetParam().expected);
}

// No object in the base dataset carries this identifier, so any reference set to it fails to
// resolve.
const ObjectId kUnknown = oid(0xee);

// Returns a reference, so the lambdas edit the dataset's first stream in place.
Stream& stream0(Dataset& d) { return d.streams[0]; }

std::vector<RuleCase> rule_cases() {
  using K = SourceRelationshipKind;
  // Groups appear in rule order. The relationship cases show that the base dataset has at least
  // nine source relationships: index 8 is edited, and a bound of 8 fails.
  return {
      {"BaseDatasetIsValid", [](Dataset&, StructuralLimits&) {}, ""},

      // 1. Structural counts; each bound is inclusive.
      {"RecordingsAtBound", [](Dataset&, StructuralLimits& l) { l.max_recordings = 1; }, ""},
      {"RecordingsOverBound", [](Dataset&, StructuralLimits& l) { l.max_recordings = 0; },
       "KOVA-E012 at recordings"},
      {"StreamsOverBound", [](Dataset&, StructuralLimits& l) { l.max_streams = 0; }, "KOVA-E012 at streams"},
      {"AtomsAtBound", [](Dataset&, StructuralLimits& l) { l.max_atoms = 2; }, ""},
      {"AtomsOverBound", [](Dataset&, StructuralLimits& l) { l.max_atoms = 1; }, "KOVA-E012 at atoms"},
      {"MetadataOverBound", [](Dataset&, StructuralLimits& l) { l.max_metadata_bytes = 0; },
       "KOVA-E012 at metadata_bytes"},
      // Eight catalog entities plus one event.
      {"CatalogAtBound", [](Dataset&, StructuralLimits& l) { l.max_catalog_records = 9; }, ""},
      {"CatalogCountsEvents", [](Dataset&, StructuralLimits& l) { l.max_catalog_records = 8; },
       "KOVA-E012 at catalog_records"},
      {"RelationshipsOverBound", [](Dataset&, StructuralLimits& l) { l.max_source_relationships = 8; },
       "KOVA-E012 at source_relationships"},
      // Two policies, one proof, one derivation, three fidelity entries and
      // one source capsule.
      {"GovernanceAtBound", [](Dataset&, StructuralLimits& l) { l.max_governance_records = 8; }, ""},
      {"GovernanceOverBound", [](Dataset&, StructuralLimits& l) { l.max_governance_records = 7; },
       "KOVA-E012 at governance_records"},
      {"AllCountsInOrder",
       [](Dataset&, StructuralLimits& l) {
         // With every bound at zero, each count fails once. The failures come in the fixed order
         // recordings, streams, atoms, metadata_bytes, catalog_records, source_relationships,
         // governance_records, whatever order the bounds are assigned in.
         l.max_governance_records = l.max_source_relationships = l.max_catalog_records = 0;
         l.max_metadata_bytes = l.max_atoms = l.max_streams = l.max_recordings = 0;
       },
       "KOVA-E012 at recordings; KOVA-E012 at streams; KOVA-E012 at atoms; KOVA-E012 at metadata_bytes; "
       "KOVA-E012 at catalog_records; KOVA-E012 at source_relationships; KOVA-E012 at governance_records"},

      // 2. Duplicate identifiers, one failure per repeat, collection order.
      {"DuplicateRecording", [](Dataset& d, StructuralLimits&) { d.recordings.push_back(d.recordings[0]); },
       "KOVA-E001 at recordings"},
      {"TriplicateRecording",
       [](Dataset& d, StructuralLimits&) {
         // Three recordings with one identifier give two failures: the first occurrence is not
         // reported, and each later repeat is.
         d.recordings.push_back(d.recordings[0]);
         d.recordings.push_back(d.recordings[0]);
       },
       "KOVA-E001 at recordings; KOVA-E001 at recordings"},
      {"DuplicatesInCollectionOrder",
       [](Dataset& d, StructuralLimits&) {
         // Duplicates are pushed here in the reverse of the report order. The report still follows
         // the validator's collection order: clocks, policies, channels, concept_dictionaries,
         // derived_artifacts.
         d.derived_artifacts.push_back(d.derived_artifacts[0]);
         d.concept_dictionaries.push_back(d.concept_dictionaries[0]);
         d.channels.push_back(d.channels[0]);
         d.policies.push_back(d.policies[0]);
         d.clocks.push_back(d.clocks[0]);
       },
       "KOVA-E001 at clocks; KOVA-E001 at policies; KOVA-E001 at channels; KOVA-E001 at concept_dictionaries; "
       "KOVA-E001 at derived_artifacts"},
      {"SameIdInTwoCollectionsIsFine",
       [](Dataset& d, StructuralLimits&) { d.subjects[0].id = oid(kChannel); d.source_relationships.clear(); }, ""},

      // 3. Source relationships: one failure per relationship.
      {"RelationshipFirstUnresolved",
       [](Dataset& d, StructuralLimits&) { d.source_relationships[0].first = kUnknown; },
       "KOVA-E002 at source_relationships[0]"},
      {"RelationshipBothUnresolved",
       [](Dataset& d, StructuralLimits&) {
         // Both ends of relationship 3 fail, yet only one failure is reported for the
         // relationship.
         d.source_relationships[3].first = kUnknown;
         d.source_relationships[3].second = kUnknown;
       },
       "KOVA-E002 at source_relationships[3]"},
      {"RelationshipAgainstWrongCollection",
       [](Dataset& d, StructuralLimits&) { d.source_relationships[7] = {K::AcquisitionRecording, oid(kAcquisition),
                                                                        oid(kStream), 0}; },
       "KOVA-E002 at source_relationships[7]"},
      {"BasisMemberPositionBeyondChannels",
       [](Dataset& d, StructuralLimits&) { d.source_relationships[8].position = 1; },
       "KOVA-E002 at source_relationships[8]"},

      // 4. Recordings.
      {"RecordingListsUnknownStreams",
       [](Dataset& d, StructuralLimits&) { d.recordings[0].streams = {oid(0xe1), oid(kStream), oid(0xe2)}; },
       "KOVA-E002 at recordings[0].streams; KOVA-E002 at recordings[0].streams"},

      // 5. Streams.
      {"StreamRecordingUnresolved", [](Dataset& d, StructuralLimits&) { stream0(d).recording_id = kUnknown; },
       "KOVA-E002 at streams[0].recording_id"},
      {"StreamNotListedByItsRecording", [](Dataset& d, StructuralLimits&) { d.recordings[0].streams.clear(); },
       "KOVA-E002 at streams[0].recording_membership"},
      {"StreamAtomsUnresolved", [](Dataset& d, StructuralLimits&) { stream0(d).atoms = {oid(0xe1), oid(kAtom), oid(0xe2)}; },
       "KOVA-E002 at streams[0].atoms; KOVA-E002 at streams[0].atoms"},
      {"StreamClockUnresolved", [](Dataset& d, StructuralLimits&) { stream0(d).clock_id = kUnknown; },
       "KOVA-E006 at streams[0].clock_id"},
      {"StreamBasisUnresolved", [](Dataset& d, StructuralLimits&) { stream0(d).channel_basis_id = kUnknown; },
       "KOVA-E002 at streams[0].channel_basis_id"},
      {"StreamPolicyUnresolved", [](Dataset& d, StructuralLimits&) { stream0(d).policy_id = kUnknown; },
       "KOVA-E002 at streams[0].policy_id"},
      {"StreamWithoutOptionalReferences",
       [](Dataset& d, StructuralLimits&) {
         // Absent optional references are not failures. Only a reference that is present and does
         // not resolve is reported.
         stream0(d).clock_id.reset();
         stream0(d).channel_basis_id.reset();
         stream0(d).policy_id.reset();
       },
       ""},
      {"StreamChecksInOrder",
       [](Dataset& d, StructuralLimits&) {
         // Renaming the stream breaks both directions of membership. The recording now lists an
         // identifier that no stream has, and is reported first because recording checks run
         // before stream checks. The stream itself is not listed by its recording. After that come
         // atoms, clock (E006, not E002), basis and policy, in that order.
         Stream& s = stream0(d);
         s.policy_id = s.channel_basis_id = s.clock_id = kUnknown;
         s.atoms = {kUnknown};
         s.id = oid(0xe3);  // the recording still lists the old identifier
       },
       "KOVA-E002 at recordings[0].streams; KOVA-E002 at streams[0].recording_membership; "
       "KOVA-E002 at streams[0].atoms; KOVA-E006 at streams[0].clock_id; KOVA-E002 at streams[0].channel_basis_id; "
       "KOVA-E002 at streams[0].policy_id"},

      // 6. Atoms (companion payloads have their own table below).
      {"AtomLogicalBytesDisagree", [](Dataset& d, StructuralLimits&) { d.atoms[0].payload->logical_bytes = 11; },
       "KOVA-E005 at atoms[0]"},
      {"AtomWithheldWithPayload", [](Dataset& d, StructuralLimits&) { d.atoms[0].presence = Presence::Withheld; },
       "KOVA-E005 at atoms[0]"},
      {"AtomWithheldWithoutPayload",
       [](Dataset& d, StructuralLimits&) {
         // A withheld atom passes only without a payload; the case above shows that keeping one
         // gives E005.
         d.atoms[0].presence = Presence::Withheld;
         d.atoms[0].payload.reset();
       },
       ""},
      {"AtomRankOverLimit", [](Dataset&, StructuralLimits& l) { l.max_tensor_rank = 1; }, "KOVA-E005 at atoms[0]; KOVA-E005 at atoms[1]"},
      {"AtomLogicalBytesOverLimit", [](Dataset&, StructuralLimits& l) { l.max_logical_bytes = 12; },
       "KOVA-E005 at atoms[1]"},
      {"TemporalTableClockUnresolved",
       [](Dataset& d, StructuralLimits&) { std::get<TemporalTable>(d.atoms[1].content).clock_id = kUnknown; },
       "KOVA-E006 at atoms[1].clock_id"},
      {"AtomChecksInOrder",
       [](Dataset& d, StructuralLimits&) {
         // atoms[1] is a temporal table. Its size mismatch (E005) is reported before its clock
         // (E006), and both are reported for the same atom.
         d.atoms[1].payload->logical_bytes = 1;
         std::get<TemporalTable>(d.atoms[1].content).clock_id = kUnknown;
       },
       "KOVA-E005 at atoms[1]; KOVA-E006 at atoms[1].clock_id"},

      // 7. Clocks.
      {"ClockRateZero", [](Dataset& d, StructuralLimits&) { d.clocks[0].rate = int_num(0); }, "KOVA-E003 at clocks[0]"},
      {"ClockRateNegative", [](Dataset& d, StructuralLimits&) { d.clocks[1].rate = rat_num(-1, 2); },
       "KOVA-E003 at clocks[1]"},
      {"ClockUncertaintyNegative", [](Dataset& d, StructuralLimits&) { d.clocks[1].uncertainty = int_num(-1); },
       "KOVA-E003 at clocks[1]"},
      {"ClockParentUnresolved", [](Dataset& d, StructuralLimits&) { d.clocks[1].parent_id = kUnknown; },
       "KOVA-E006 at clocks[1].parent_id"},
      {"ClockIsItsOwnParent", [](Dataset& d, StructuralLimits&) { d.clocks[0].parent_id = oid(kClock); },
       "KOVA-E006 at clocks[0].ancestry_cycle; KOVA-E006 at clocks[1].ancestry_cycle"},
      {"ClockPassesBeforeAncestry",
       [](Dataset& d, StructuralLimits&) {
         // Clock 0 now points at clock 1, while clock 1 already points at clock 0, forming a
         // two-clock cycle; clock 1 also gets a zero rate. The per-clock check pass finishes
         // before the ancestry pass, so E003 comes first. Each clock on the cycle then reports it.
         d.clocks[0].parent_id = oid(kChildClock);
         d.clocks[1].rate = int_num(0);
       },
       "KOVA-E003 at clocks[1]; KOVA-E006 at clocks[0].ancestry_cycle; KOVA-E006 at clocks[1].ancestry_cycle"},

      // 8. Coordinate frames.
      {"FrameUncertaintyNegative",
       [](Dataset& d, StructuralLimits&) { d.coordinate_frames[1].uncertainty = rat_num(-1, 10); },
       "KOVA-E003 at coordinate_frames[1].uncertainty"},
      {"FrameParentUnresolved", [](Dataset& d, StructuralLimits&) { d.coordinate_frames[1].parent_id = kUnknown; },
       "KOVA-E007 at coordinate_frames[1].parent_id"},
      {"FrameIsItsOwnParent",
       [](Dataset& d, StructuralLimits&) { d.coordinate_frames[1].parent_id = oid(kChildFrame); },
       "KOVA-E007 at coordinate_frames[1].ancestry_cycle"},

      // 9. Clock relations.
      {"RelationClocksUnresolved",
       [](Dataset& d, StructuralLimits&) {
         // The fields are broken to-then-from here, but the report lists from then to, which
         // follows the check order.
         d.clock_relations[0].to_clock_id = oid(0xe2);
         d.clock_relations[0].from_clock_id = oid(0xe1);
       },
       "KOVA-E006 at clock_relations[0].from_clock_id; KOVA-E006 at clock_relations[0].to_clock_id"},
      {"RelationRateZero", [](Dataset& d, StructuralLimits&) { d.clock_relations[0].rate = rat(0, 1); },
       "KOVA-E003 at clock_relations[0]"},
      {"RelationUncertaintyNegative",
       [](Dataset& d, StructuralLimits&) { d.clock_relations[0].uncertainty = rat(-1, 1000); },
       "KOVA-E003 at clock_relations[0]"},
      {"RelationValidityEndsAtStart",
       [](Dataset& d, StructuralLimits&) { d.clock_relations[0].validity_end = d.clock_relations[0].validity_start; },
       ""},
      {"RelationValidityOpenEnded", [](Dataset& d, StructuralLimits&) { d.clock_relations[0].validity_end.reset(); },
       ""},
      {"RelationValidityEndsBeforeStart",
       [](Dataset& d, StructuralLimits&) {
         // 333/1000 is 1/3000 less than 1/3, and the values are compared exactly as rationals, so
         // this small gap fails. An end equal to the start, or no end at all, passes (cases
         // above).
         d.clock_relations[0].validity_start = rat(1, 3);
         d.clock_relations[0].validity_end = rat(333, 1000);
       },
       "KOVA-E003 at clock_relations[0].validity"},

      // 10. Frame transforms.
      {"TransformFramesUnresolved",
       [](Dataset& d, StructuralLimits&) {
         // Unlike a source relationship, a transform reports each unresolved frame separately.
         d.frame_transforms[0].from_frame_id = kUnknown;
         d.frame_transforms[0].to_frame_id = kUnknown;
       },
       "KOVA-E007 at frame_transforms[0].from_frame_id; KOVA-E007 at frame_transforms[0].to_frame_id"},
      {"TransformUncertaintyNegative",
       [](Dataset& d, StructuralLimits&) { d.frame_transforms[0].uncertainty = rat(-1, 100); },
       "KOVA-E003 at frame_transforms[0].uncertainty"},

      // 11. Events.
      {"EventClockUnresolved", [](Dataset& d, StructuralLimits&) { d.events[0].clock_id = kUnknown; },
       "KOVA-E006 at events[0].clock_id"},
      {"EventEndsAtStart", [](Dataset& d, StructuralLimits&) { d.events[0].end = d.events[0].start; }, ""},
      {"EventEndsBeforeStart", [](Dataset& d, StructuralLimits&) { d.events[0].end = rat(-1, 2); },
       "KOVA-E003 at events[0].interval"},
      {"EventUncertaintyNegative", [](Dataset& d, StructuralLimits&) { d.events[0].uncertainty = rat(-1, 1); },
       "KOVA-E003 at events[0].interval"},
      {"EventIntervalFailsOnce",
       [](Dataset& d, StructuralLimits&) {
         // The end and the uncertainty both feed the single interval path, which appears at most
         // once per event.
         d.events[0].end = rat(0, 1);
         d.events[0].uncertainty = rat(-1, 1);
       },
       "KOVA-E003 at events[0].interval"},

      // 12. Derived artifacts.
      {"ArtifactDerivationUnresolved",
       [](Dataset& d, StructuralLimits&) { d.derived_artifacts[0].derivation_id = kUnknown; },
       "KOVA-E002 at derived_artifacts[0].derivation_id"},
      {"ArtifactNotAnOutputOfItsDerivation",
       [](Dataset& d, StructuralLimits&) { d.derivations[0].outputs = {{SemanticKind::Atom, oid(kAtom)}}; },
       "KOVA-E002 at derived_artifacts[0].derivation_output"},

      // 13. Channel bases.
      {"BasisChannelFrameUnresolved",
       [](Dataset& d, StructuralLimits&) { d.channel_bases[0].channels[0].coordinate_frame_id = kUnknown; },
       "KOVA-E007 at channel_bases[0].channels[0].coordinate_frame_id"},
      {"BasisConstructionSourceUnresolved",
       [](Dataset& d, StructuralLimits&) {
         (*d.channel_bases[0].construction)[0].push_back({kUnknown, int_num(2)});
       },
       "KOVA-E002 at channel_bases[0].construction[0][1].source"},
      {"BasisWithoutConstruction", [](Dataset& d, StructuralLimits&) { d.channel_bases[0].construction.reset(); }, ""},
      {"BasisBoundsAtLimit", [](Dataset&, StructuralLimits& l) { l.max_basis_channels = 1; }, ""},
      {"BasisBoundsOverLimit", [](Dataset&, StructuralLimits& l) { l.max_basis_channels = 0; },
       "KOVA-E012 at channel_bases[0].channels; KOVA-E012 at channel_bases[0].construction; "
       "KOVA-E012 at channel_bases[0].construction[0]"},

      // 14. Policies.
      {"PolicyParentUnresolved", [](Dataset& d, StructuralLimits&) { d.policies[1].parent_id = kUnknown; },
       "KOVA-E002 at policies[1].parent_id"},
      {"ChildPolicyDropsARestriction",
       [](Dataset& d, StructuralLimits&) { d.policies[1].restrictions = {"research-only"}; },
       "KOVA-E010 at policies[1].restrictions"},
      // Restrictions compare as sets of texts: repeats on either side
      // neither add nor satisfy anything.
      {"RepeatedParentRestrictionsKeptOnce",
       [](Dataset& d, StructuralLimits&) {
         // Restrictions compare as sets, so the child covers the parent with one copy of each
         // text.
         d.policies[0].restrictions = {"no-export", "no-export", "research-only", "no-export"};
         d.policies[1].restrictions = {"research-only", "no-export"};
       },
       ""},
      {"RepeatedChildRestrictionsDoNotCoverAMissingOne",
       [](Dataset& d, StructuralLimits&) {
         // Three copies of no-export still leave research-only uncovered.
         d.policies[0].restrictions = {"no-export", "no-export", "research-only"};
         d.policies[1].restrictions = {"no-export", "no-export", "no-export"};
       },
       "KOVA-E010 at policies[1].restrictions"},
      {"ManyChildrenOfOneParentEachChecked",
       [](Dataset& d, StructuralLimits&) {
         // Appends three copies of policy 1 at indices 2, 3 and 4. Only the copy at index 3 (k ==
         // 1) replaces its restrictions, and only it is flagged. The others keep policy 1's
         // passing restrictions.
         for (int k = 0; k < 3; ++k) {
           Policy child = d.policies[1];
           // A distinct last identifier byte keeps the copies from also failing as duplicate
           // policies.
           child.id.bytes[15] = static_cast<std::uint8_t>(0x80 + k);
           if (k == 1) child.restrictions = {"on-site", "no-export"};
           d.policies.push_back(child);
         }
       },
       "KOVA-E010 at policies[3].restrictions"},
      {"ParentWithoutRestrictions",
       [](Dataset& d, StructuralLimits&) {
         // A parent with no restrictions is covered by a child with none.
         d.policies[0].restrictions.clear();
         d.policies[1].restrictions.clear();
       },
       ""},
      {"PolicyIsItsOwnParent", [](Dataset& d, StructuralLimits&) { d.policies[0].parent_id = oid(kPolicy); },
       "KOVA-E010 at policies[0].ancestry_cycle; KOVA-E010 at policies[1].ancestry_cycle"},

      // 15. Proofs.
      {"ProofSubjectUnresolved",
       [](Dataset& d, StructuralLimits&) { d.proofs[0].subject = {SemanticKind::Policy, kUnknown}; },
       "KOVA-E002 at proofs[0].subject"},
      {"ProofSubjectOfWrongKindDoesNotResolve",
       [](Dataset& d, StructuralLimits&) { d.proofs[0].kind = concept_of("kova:proof/integrity");
                                           // The subject holds the atom's identifier but claims
                                           // the Stream kind. A subject resolves only in the
                                           // collection of its stated kind, so this is E002.
                                           d.proofs[0].subject = {SemanticKind::Stream, oid(kAtom)}; },
       "KOVA-E002 at proofs[0].subject"},
      {"PolicyAttestationAboutADerivation",
       [](Dataset& d, StructuralLimits&) { d.proofs[0].subject = {SemanticKind::Derivation, oid(kDerivation)}; },
       "KOVA-E009 at proofs[0]"},
      {"DerivationProofAboutAPolicy",
       [](Dataset& d, StructuralLimits&) { d.proofs[0].kind = concept_of("kova:proof/derivation"); },
       "KOVA-E009 at proofs[0]"},
      {"DerivationProofAboutADerivation",
       [](Dataset& d, StructuralLimits&) {
         // A derivation-kind proof passes only with a derivation subject. With the base proof's
         // kind, a derivation subject gives E009 instead (cases above).
         d.proofs[0].kind = concept_of("kova:proof/derivation");
         d.proofs[0].subject = {SemanticKind::Derivation, oid(kDerivation)};
       },
       ""},
      {"OtherProofAboutTheDataset",
       [](Dataset& d, StructuralLimits&) {
         // An integrity proof whose subject is the dataset itself resolves and passes.
         d.proofs[0].kind = concept_of("kova:proof/integrity");
         d.proofs[0].subject = {SemanticKind::Dataset, oid(kDataset)};
       },
       ""},
      {"ProofUnresolvedAndMisused",
       [](Dataset& d, StructuralLimits&) { d.proofs[0].subject = {SemanticKind::Atom, kUnknown}; },
       "KOVA-E002 at proofs[0].subject; KOVA-E009 at proofs[0]"},

      // 16. Derivations: one failure per derivation.
      {"DerivationInputAndOutputUnresolved",
       [](Dataset& d, StructuralLimits&) {
         // One unresolved input and one unresolved output together give a single failure for the
         // derivation.
         d.derivations[0].inputs.push_back({SemanticKind::Event, kUnknown});
         d.derivations[0].outputs.push_back({SemanticKind::ClockRelation, kUnknown});
       },
       "KOVA-E002 at derivations[0]"},
      {"DerivationOverEveryKind",
       [](Dataset& d, StructuralLimits&) {
         // Each entry names an existing object of the stated kind, one for each kind listed, and
         // all of them resolve, including the Dataset kind against the dataset identifier.
         d.derivations[0].inputs = {{SemanticKind::Recording, oid(kRecording)}, {SemanticKind::Stream, oid(kStream)},
                                    {SemanticKind::Clock, oid(kChildClock)}, {SemanticKind::CoordinateFrame, oid(kFrame)},
                                    {SemanticKind::ChannelBasis, oid(kBasis)}, {SemanticKind::Proof, oid(kProof)},
                                    {SemanticKind::Subject, oid(kSubject)}, {SemanticKind::Patient, oid(kPatient)},
                                    {SemanticKind::Session, oid(kSession)}, {SemanticKind::Acquisition, oid(kAcquisition)},
                                    {SemanticKind::Device, oid(kDevice)}, {SemanticKind::Sensor, oid(kSensor)},
                                    {SemanticKind::Channel, oid(kChannel)},
                                    {SemanticKind::ClockRelation, oid(kClockRelation)},
                                    {SemanticKind::FrameTransform, oid(kFrameTransform)},
                                    {SemanticKind::Event, oid(kEvent)},
                                    {SemanticKind::ConceptDictionary, oid(kDictionary)},
                                    {SemanticKind::Dataset, oid(kDataset)}};
       },
       ""},

      // 17. Fidelity entries.
      {"FidelitySubjectUnresolved",
       [](Dataset& d, StructuralLimits&) { d.fidelity[0].subject = {SemanticKind::Atom, kUnknown}; },
       "KOVA-E002 at fidelity[0].subject"},
      {"ExactFidelityWithBound", [](Dataset& d, StructuralLimits&) { d.fidelity[0].bound = int_num(1); },
       "KOVA-E004 at fidelity[0]"},
      {"ExactFidelityWithMetric", [](Dataset& d, StructuralLimits&) { d.fidelity[0].metric = "kova:metric/rmse"; },
       "KOVA-E004 at fidelity[0]"},
      {"BoundedFidelityWithoutBound", [](Dataset& d, StructuralLimits&) { d.fidelity[1].bound.reset(); },
       "KOVA-E004 at fidelity[1]"},
      {"TransformedFidelityWithoutMetric", [](Dataset& d, StructuralLimits&) { d.fidelity[2].metric.reset(); },
       "KOVA-E004 at fidelity[2]"},
      {"TransformedFidelityWithBound", [](Dataset& d, StructuralLimits&) { d.fidelity[2].bound = int_num(0); }, ""},
      {"FidelityBothChecks",
       [](Dataset& d, StructuralLimits&) {
         // The subject check runs before the kind rule, and both report. A bounded entry also
         // needs its metric, so dropping it gives E004.
         d.fidelity[1].subject = {SemanticKind::Proof, kUnknown};
         d.fidelity[1].metric.reset();
       },
       "KOVA-E002 at fidelity[1].subject; KOVA-E004 at fidelity[1]"},

      // Several groups at once: failures come in rule order, not in the
      // order the faults were introduced.
      {"FailuresInRuleOrder",
       [](Dataset& d, StructuralLimits& l) {
         // The faults are introduced in roughly the reverse of rule order. The expected text
         // follows rule order: counts, duplicates, relationships, streams, atoms, clocks, events,
         // policies, proofs, fidelity.
         d.fidelity[0].metric = "kova:metric/rmse";
         d.proofs[0].subject = {SemanticKind::Derivation, oid(kDerivation)};
         d.policies[1].restrictions = {};
         d.events[0].clock_id = kUnknown;
         d.clocks[0].rate = int_num(0);
         d.atoms[0].payload->logical_bytes = 0;
         stream0(d).clock_id = kUnknown;
         d.source_relationships[2].second = kUnknown;
         d.channels.push_back(d.channels[0]);
         // Two atoms against a bound of zero produce the first failure.
         l.max_atoms = 0;
       },
       "KOVA-E012 at atoms; KOVA-E001 at channels; KOVA-E002 at source_relationships[2]; "
       "KOVA-E006 at streams[0].clock_id; KOVA-E005 at atoms[0]; KOVA-E003 at clocks[0]; "
       "KOVA-E006 at events[0].clock_id; KOVA-E010 at policies[1].restrictions; KOVA-E009 at proofs[0]; "
       "KOVA-E004 at fidelity[0]"},
  };
}

// Test names are the case names, so a failing row is identified by name.
INSTANTIATE_TEST_SUITE_P(Table, ValidationRules, ::testing::ValuesIn(rule_cases()),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(Validation, EmptyDatasetIsValid) {
  // A default Dataset has nothing to reference or count past any bound, and yields an empty
  // report.
  Dataset d;
  EXPECT_TRUE(validate_dataset(d).empty());
}

TEST(Validation, CollectionsInAnyOrderValidateAlike) {
  Dataset d = base_dataset();
  // Reversing puts parents after their children and changes the atom order. The report stays
  // empty, so no rule depends on position within a collection.
  std::reverse(d.clocks.begin(), d.clocks.end());
  std::reverse(d.atoms.begin(), d.atoms.end());
  std::reverse(d.policies.begin(), d.policies.end());
  std::reverse(d.coordinate_frames.begin(), d.coordinate_frames.end());
  EXPECT_EQ(validate_dataset(d).text(), "");
  // After the reversal, clocks[1] is the former first clock. Pushing a copy yields one duplicate
  // failure.
  d.clocks.push_back(d.clocks[1]);
  EXPECT_EQ(validate_dataset(d).text(), "KOVA-E001 at clocks");
}

// ---------------------------------------------------------------------------
// Related objects and evidence.

TEST(Validation, FailuresNameTheRelatedObject) {
  Dataset d = base_dataset();
  d.recordings.push_back(d.recordings[0]);
  // The copy is the second recording with that identifier. Only the first is used for membership,
  // so clearing the copy's streams adds no membership failure.
  d.recordings.back().streams.clear();
  stream0(d).clock_id = oid(0xe1);
  d.atoms[0].payload->logical_bytes = 0;
  // Policy 0 names itself as parent. Policy 1's chain reaches that loop, so both report a cycle.
  d.policies[0].parent_id = oid(kPolicy);
  // Clock 1 already points at clock 0, so this closes a two-clock cycle.
  d.clocks[0].parent_id = oid(kChildClock);
  d.source_relationships[0].first = oid(0xe2);
  // With no outputs, the derived artifact is no longer an output of its derivation.
  d.derivations[0].outputs.clear();
  const ValidationReport report = validate_dataset(d);
  ASSERT_EQ(report.text(),
            "KOVA-E001 at recordings; KOVA-E002 at source_relationships[0]; KOVA-E006 at streams[0].clock_id; "
            "KOVA-E005 at atoms[0]; KOVA-E006 at clocks[0].ancestry_cycle; KOVA-E006 at clocks[1].ancestry_cycle; "
            "KOVA-E002 at derived_artifacts[0].derivation_output; KOVA-E010 at policies[0].ancestry_cycle; "
            "KOVA-E010 at policies[1].ancestry_cycle");
  const auto& f = report.failures;
  // A duplicate names the repeated identifier.
  EXPECT_EQ(f[0].related_object, oid(kRecording));
  EXPECT_FALSE(f[1].related_object.has_value());
  // An unresolved clock names the identifier that failed to resolve, not the stream that holds it.
  EXPECT_EQ(f[2].related_object, oid(0xe1));
  EXPECT_EQ(f[3].related_object, oid(kAtom));
  // The walk from clock 0 meets clock 0 again; from clock 1 it meets clock 1.
  EXPECT_EQ(f[4].related_object, oid(kClock));
  EXPECT_EQ(f[5].related_object, oid(kChildClock));
  EXPECT_EQ(f[6].related_object, oid(kArtifact));
  // The policy cycle carries no related object, unlike the clock cycles above.
  EXPECT_FALSE(f[7].related_object.has_value());
  // None of these failures carries evidence. All of them keep the default severity and retry
  // class.
  for (const auto& failure : f) {
    EXPECT_TRUE(failure.evidence.empty());
    EXPECT_EQ(failure.severity, FailureSeverity::Error);
    EXPECT_EQ(failure.retry_class, RetryClass::AfterCorrection);
  }
}

TEST(Validation, DuplicateFailuresFollowIndexOrder) {
  // Repeats are reported in index order as each one is met. They are neither grouped by identifier
  // nor sorted, so the related objects come out b, a, a.
  Dataset d = base_dataset();
  // Unsorted collection: [b, a, b, a, a].
  d.sensors = {{oid(0x0b), concept_of("kova:sensor/x"), {}}, {oid(0x0a), concept_of("kova:sensor/x"), {}},
               {oid(0x0b), concept_of("kova:sensor/x"), {}}, {oid(0x0a), concept_of("kova:sensor/x"), {}},
               {oid(0x0a), concept_of("kova:sensor/x"), {}}};
  d.source_relationships.resize(5);  // drop those that name the old sensor
  const ValidationReport report = validate_dataset(d);
  ASSERT_EQ(report.text(), "KOVA-E001 at sensors; KOVA-E001 at sensors; KOVA-E001 at sensors");
  EXPECT_EQ(report.failures[0].related_object, oid(0x0b));
  EXPECT_EQ(report.failures[1].related_object, oid(0x0a));
  EXPECT_EQ(report.failures[2].related_object, oid(0x0a));
}

// Both recordings carry the same identifier, and only the second still lists the stream. The
// membership failure shows that only the first recording with that identifier is consulted.
TEST(Validation, StreamMembershipUsesTheFirstRecordingWithTheIdentifier) {
  Dataset d = base_dataset();
  Recording second = d.recordings[0];
  d.recordings[0].streams.clear();
  d.recordings.push_back(second);
  EXPECT_EQ(validate_dataset(d).text(), "KOVA-E001 at recordings; KOVA-E002 at streams[0].recording_membership");
}

TEST(Validation, LongUnsortedMembershipListsResolve) {
  Dataset d = base_dataset();
  // A recording listing many streams out of order, each stream naming it.
  for (int i = 0; i < 40; ++i) {
    // Each copy keeps stream 0's recording and references, so only membership differs between
    // copies.
    Stream s = d.streams[0];
    // Starting from a zero-filled identifier and setting the first and last bytes gives forty
    // distinct identifiers. Their last bytes run 200 down to 161, so they are listed in descending
    // order.
    s.id = ObjectId::filled(0);
    s.id.bytes[0] = 0xf0;
    s.id.bytes[15] = static_cast<std::uint8_t>(200 - i);
    d.streams.push_back(s);
    d.recordings[0].streams.push_back(s.id);
  }
  // All forty copies resolve, so membership lookup does not depend on list order.
  EXPECT_EQ(validate_dataset(d).text(), "");
  // The base recording lists one stream, so list position 20 holds the copy made at i = 19. That
  // copy is streams[20], which the failure names.
  d.recordings[0].streams.erase(d.recordings[0].streams.begin() + 20);
  EXPECT_EQ(validate_dataset(d).text(), "KOVA-E002 at streams[20].recording_membership");
}

// ---------------------------------------------------------------------------
// Ancestry walks.

Clock chained_clock(std::size_t i) {
  // The identifier is 0xc0 in the first byte and the index in the last. Clock i names clock i - 1
  // as parent, and clock 0 has none. Rate 1 passes the per-clock checks, so only ancestry can
  // fail.
  Clock c;
  c.id.bytes[0] = 0xc0;
  c.id.bytes[15] = static_cast<std::uint8_t>(i);
  c.kind = concept_of("kova:clock/device");
  if (i > 0) {
    ObjectId parent;
    parent.bytes[0] = 0xc0;
    parent.bytes[15] = static_cast<std::uint8_t>(i - 1);
    c.parent_id = parent;
  }
  c.rate = int_num(1);
  return c;
}

// Clock i has i parent links up to the root at index 0.
Dataset clock_chain(std::size_t length) {
  Dataset d;
  for (std::size_t i = 0; i < length; ++i) d.clocks.push_back(chained_clock(i));
  return d;
}

// A clock fails when its chain, counting itself, has more clocks than the limit. With limit 3,
// clock 2 (clocks 2, 1, 0) passes and clock 3 (four clocks) fails. By the same count the default
// allows 64, so in a 65-clock chain only clock 64 fails.
TEST(Validation, AncestryChainOf64Passes65Fails) {
  EXPECT_EQ(validate_dataset(clock_chain(64)).text(), "");
  const ValidationReport report = validate_dataset(clock_chain(65));
  ASSERT_EQ(report.text(), "KOVA-E012 at clocks[64].ancestry_depth");
  // A depth failure names no related object.
  EXPECT_FALSE(report.failures[0].related_object.has_value());
  // A shorter limit applies to every clock whose chain exceeds it.
  StructuralLimits limits;
  limits.max_ancestry_depth = 3;
  EXPECT_EQ(validate_dataset(clock_chain(5), limits).text(),
            "KOVA-E012 at clocks[3].ancestry_depth; KOVA-E012 at clocks[4].ancestry_depth");
}

TEST(Validation, AnUnresolvedParentCountsAsALinkOfTheChain) {
  Dataset d = clock_chain(64);
  d.clocks[0].parent_id = oid(0xee);
  // Clock 0's unresolved parent adds one link to every chain. Clock 63 now counts 65 clocks and
  // fails depth; clock 62 counts 64 and passes.
  EXPECT_EQ(validate_dataset(d).text(), "KOVA-E006 at clocks[0].parent_id; KOVA-E012 at clocks[63].ancestry_depth");
}

TEST(Validation, CycleBehindADeepChainIsACycleNotADepth) {
  Dataset d = clock_chain(10);
  // Clocks 0 to 5 lie on the cycle, and clocks 6 to 9 lead into it. All ten report a cycle rather
  // than a depth failure.
  d.clocks[0].parent_id = d.clocks[5].id;  // 5 -> 4 -> ... -> 0 -> 5
  const ValidationReport report = validate_dataset(d);
  ASSERT_EQ(report.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(report.failures[i].text(), "KOVA-E006 at clocks[" + std::to_string(i) + "].ancestry_cycle");
  }
  // Clocks 6..9 reach the cycle at clock 5, which is the identifier met twice.
  EXPECT_EQ(report.failures[9].related_object, d.clocks[5].id);
  // Clock 2's walk runs 2, 1, 0, 5, 4, 3, 2, so clock 2 is the first identifier met twice.
  EXPECT_EQ(report.failures[2].related_object, d.clocks[2].id);
}

// ---------------------------------------------------------------------------
// Companion payloads of composite layouts.

struct CompanionCase {
  // Used as the test name and by PrintTo.
  const char* name;
  // Builds a fresh dataset on each run, so cases cannot share state.
  std::function<Dataset()> build;
  std::string expected;
};
// Prints a case by its name only.
void PrintTo(const CompanionCase& c, std::ostream* os) { *os << c.name; }

// A companion is found by content identifier: any atom whose content identifier matches carries
// it. kValues is the main atom's content identifier; kCompanion and kSecond name companions.
const ContentId kValues = cid(0x71);
const ContentId kCompanion = cid(0x72);
const ContentId kSecond = cid(0x73);

// A dataset holding only atoms, so only the atom and companion rules, along with the counts, can
// report.
Dataset atoms_only(std::vector<Atom> atoms) {
  Dataset d;
  d.atoms = std::move(atoms);
  return d;
}

// Atom 0x01 is ragged over five f32 values with the given row count. Atom 0x02 carries the
// offsets. The cases below show that the offsets fit only as a one-dimensional integer tensor of
// length rows + 1 with a byte order: for 3 rows, U32 {4} fits.
Dataset ragged(std::uint64_t rows, ElementType element, std::vector<std::uint64_t> companion_shape,
               ByteOrder order = ByteOrder::Little) {
  Atom values = tensor(0x01, kValues, ElementType::F32, {5}, RaggedLayout{rows, kCompanion});
  Atom offsets = tensor(0x02, kCompanion, element, companion_shape);
  offsets.payload->byte_order = order;
  return atoms_only({values, offsets});
}

// For block length b over n values, the scales must be a float tensor of length ceil(n / b): {10}
// with b = 4 needs 3. The fitting cases pass with logical_bytes 1, so the atom check does not
// require shape × element width here (40 for {10} f32).
Dataset bfp(std::vector<std::uint64_t> shape, std::uint32_t block_len, ElementType element,
            std::vector<std::uint64_t> companion_shape) {
  Atom values = tensor(0x01, kValues, ElementType::F32, shape, BfpLayout{block_len, 8, kCompanion});
  values.payload->logical_bytes = 1;
  return atoms_only({values, tensor(0x02, kCompanion, element, companion_shape)});
}

// The indptr companion must have length rows + 1: 4 for the three rows of {3, 4}. The indices
// companion must have length equal to the layout's first field, 2. Shapes {3} or {1} fail.
Dataset csr(std::vector<std::uint64_t> indptr_shape, std::vector<std::uint64_t> indices_shape) {
  Atom values = tensor(0x01, kValues, ElementType::F32, {3, 4}, SparseCsrLayout{2, kCompanion, kSecond});
  return atoms_only({values, tensor(0x02, kCompanion, ElementType::U32, indptr_shape),
                     tensor(0x03, kSecond, ElementType::I16, indices_shape)});
}

// The fitting shape {2, 2} matches both the values' rank and the layout's count of 2, and needs an
// integer element.
Dataset coo(std::vector<std::uint64_t> indices_shape, ElementType element = ElementType::I64) {
  Atom values = tensor(0x01, kValues, ElementType::F32, {3, 4}, SparseCooLayout{2, kCompanion});
  return atoms_only({values, tensor(0x02, kCompanion, element, indices_shape)});
}

std::vector<CompanionCase> companion_cases() {
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  // A carrier that is present but does not fit gives E005 at this path. A missing carrier gives
  // E002 at the same path instead.
  const std::string mismatch = "KOVA-E005 at atoms[0].payload.companion";
  return {
      {"RaggedOffsetsFit", [] { return ragged(3, ElementType::U32, {4}); }, ""},
      {"RaggedOffsetsTooShort", [] { return ragged(3, ElementType::U32, {3}); }, mismatch},
      {"RaggedOffsetsNotInteger", [] { return ragged(3, ElementType::F32, {4}); }, mismatch},
      {"RaggedOffsetsRank2", [] { return ragged(3, ElementType::U32, {4, 1}); }, mismatch},
      {"RaggedOffsetsBigEndianFit", [] { return ragged(3, ElementType::I24, {4}, ByteOrder::Big); }, ""},
      {"RaggedOffsetsWithoutByteOrder",
       [] { return ragged(3, ElementType::U8, {4}, ByteOrder::NotApplicable); }, mismatch},
      {"RaggedRowsPlusOneOverflows", [] { return ragged(kU64Max, ElementType::U64, {4}); }, mismatch},
      {"RaggedOffsetsMissing",
       [] {
         // Removing the only carrier leaves nothing to resolve, so the failure is E002 rather than
         // a mismatch.
         Dataset d = ragged(3, ElementType::U32, {4});
         d.atoms.pop_back();
         return d;
       },
       "KOVA-E002 at atoms[0].payload.companion"},
      {"RaggedOffsetsWithheld",
       [] {
         // A withheld carrier without a payload counts as absent, again E002.
         Dataset d = ragged(3, ElementType::U32, {4});
         d.atoms[1].presence = Presence::Withheld;
         d.atoms[1].payload.reset();
         return d;
       },
       "KOVA-E002 at atoms[0].payload.companion"},
      {"RaggedOffsetsCarriedByANonTensor",
       [] {
         Dataset d = ragged(3, ElementType::U32, {4});
         // The decoded description names the tensor kind, U32 and length 4, which would fit. The
         // atom is still not a Tensor, so it cannot serve as the carrier.
         d.atoms[1].content = EncodedBlock{{"kova:atom/tensor", ElementType::U32, {4}}};
         return d;
       },
       mismatch},
      {"EveryCarrierMustFit",
       [] {
         Dataset d = ragged(3, ElementType::U32, {4});
         // A second carrier of the same content with length 5 makes the requirement fail. One
         // mismatch is reported for the requiring atom.
         d.atoms.push_back(tensor(0x03, kCompanion, ElementType::U32, {5}));
         return d;
       },
       mismatch},
      // One companion named by several atoms: each atom's requirement is
      // judged on its own, however the verdicts are shared.
      {"SharedCompanionJudgedPerRequirement",
       [] {
         // The companion is U32 of length 4. atoms[0] and atoms[3] need 3 + 1 = 4 and pass.
         // atoms[2] needs 5 and fails. atoms[4], a COO atom with count 4, fails against a
         // one-dimensional carrier.
         Dataset d = ragged(3, ElementType::U32, {4});
         d.atoms.push_back(tensor(0x03, kValues, ElementType::F32, {5}, RaggedLayout{4, kCompanion}));
         d.atoms.push_back(tensor(0x04, kValues, ElementType::F32, {5}, RaggedLayout{3, kCompanion}));
         d.atoms.push_back(tensor(0x05, kValues, ElementType::F32, {2, 2}, SparseCooLayout{4, kCompanion}));
         return d;
       },
       "KOVA-E005 at atoms[2].payload.companion; KOVA-E005 at atoms[4].payload.companion"},
      {"SharedCompanionIntegerAndFloatRoles",
       [] {
         // Float scales of length 3 serve the block floating point atom and
         // fail the ragged atom that needs integer offsets of length 3.
         Dataset d = bfp({10}, 4, ElementType::F32, {3});
         // This ragged atom has 2 rows and needs 3 integer offsets. The length fits but the
         // element is float, so atoms[2] fails while the block floating point atom, atoms[0],
         // passes with the same carrier.
         d.atoms.push_back(tensor(0x03, kValues, ElementType::F32, {5}, RaggedLayout{2, kCompanion}));
         return d;
       },
       "KOVA-E005 at atoms[2].payload.companion"},
      {"CooIndicesFit", [] { return coo({2, 2}); }, ""},
      {"CooIndicesWrongRankColumn", [] { return coo({2, 3}); }, mismatch},
      {"CooIndicesFloat", [] { return coo({2, 2}, ElementType::F64); }, mismatch},
      {"CsrCompanionsFit", [] { return csr({4}, {2}); }, ""},
      {"CsrIndptrWrong", [] { return csr({3}, {2}); }, mismatch},
      {"CsrBothWrong", [] { return csr({3}, {3}); }, mismatch + "; " + mismatch},
      {"CsrIndicesMissing",
       [] {
         // Only the indices carrier goes. The indptr requirement still passes, and the indices
         // requirement reports E002.
         Dataset d = csr({4}, {2});
         d.atoms.pop_back();
         return d;
       },
       "KOVA-E002 at atoms[0].payload.companion"},
      {"BfpScalesFit", [] { return bfp({10}, 4, ElementType::F16, {3}); }, ""},
      {"BfpScalesF64Fit", [] { return bfp({2, 5}, 4, ElementType::F64, {3}); }, ""},
      {"BfpExactBlocks", [] { return bfp({8}, 4, ElementType::F32, {2}); }, ""},
      {"BfpScalesTooFew", [] { return bfp({10}, 4, ElementType::F32, {2}); }, mismatch},
      {"BfpScalesInteger", [] { return bfp({10}, 4, ElementType::I32, {3}); }, mismatch},
      {"BfpZeroBlockLength",
       [] { return bfp({10}, 0, ElementType::F32, {3}); }, "KOVA-E005 at atoms[0]; " + mismatch},
      {"BfpElementCountOverflows",
       [] { return bfp({std::uint64_t{1} << 32, std::uint64_t{1} << 32}, 4, ElementType::F32, {3}); }, mismatch},
      // ceil((2^64 - 1) / 4) = 2^62 exists, but computing it as count +
      // block_len - 1 overflows, which fails the requirement. The carrier is
      // itself block floating point so that its length is well-formed (its
      // own scales are not carried).
      {"BfpRoundingUpOverflows",
       [] {
         // For the values atom, kU64Max + 3 overflows, so its requirement fails at atoms[0] even
         // though the carrier's 2^62 entries equal the true quotient.
         Dataset d = bfp({kU64Max}, 4, ElementType::F32, {std::uint64_t{1} << 62});
         // Block length 1 over 2^62 values needs 2^62 scales. Content 0x74 has no carrier, which
         // gives the trailing E002 at atoms[1].
         d.atoms[1].payload->layout = BfpLayout{1, 8, cid(0x74)};
         d.atoms[1].payload->logical_bytes = 1;
         return d;
       },
       mismatch + "; KOVA-E002 at atoms[1].payload.companion"},
  };
}

class CompanionPayloads : public ::testing::TestWithParam<CompanionCase> {};

TEST_P(CompanionPayloads, ReportExactly) {
  // Each built dataset is validated with default limits.
  EXPECT_EQ(validate_dataset(GetParam().build()).text(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CompanionPayloads, ::testing::ValuesIn(companion_cases()),
                         [](const ::testing::TestParamInfo<CompanionCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Validation, CompanionFailuresCarryEvidenceOrTheAtom) {
  Dataset missing = csr({4}, {2});
  // Index 1 holds the indptr carrier (kCompanion); the indices carrier stays.
  missing.atoms.erase(missing.atoms.begin() + 1);  // indptr carrier gone
  const ValidationReport dangling = validate_dataset(missing);
  ASSERT_EQ(dangling.text(), "KOVA-E002 at atoms[0].payload.companion");
  // A dangling companion reports the missing content identifier as evidence, and no related
  // object.
  EXPECT_EQ(dangling.failures[0].evidence, std::vector<ContentId>{kCompanion});
  EXPECT_FALSE(dangling.failures[0].related_object.has_value());

  const ValidationReport wrong = validate_dataset(csr({4}, {1}));
  ASSERT_EQ(wrong.text(), "KOVA-E005 at atoms[0].payload.companion");
  // A mismatch names the requiring atom, 0x01, rather than the carrier, and carries no evidence.
  EXPECT_EQ(wrong.failures[0].related_object, oid(0x01));
  EXPECT_TRUE(wrong.failures[0].evidence.empty());
}

// ---------------------------------------------------------------------------
// The metadata estimate.

TEST(MetadataEstimate, SumsTheFixedWeightsAndTexts) {
  Dataset d;
  // 48 per source key; texts: kind (18) + "bids.subject" (12) + "sub-01" (6).
  d.subjects.push_back({oid(1), concept_of("kova:subject/human"), {key("bids.subject", "sub-01")}});
  // 48 per key, 16 per listed stream; texts "a" + "bc".
  d.recordings.push_back({oid(2), {key("a", "bc")}, {oid(3), oid(4)}});
  // 16 per listed atom; text: modality (17).
  d.streams.push_back({oid(3), oid(2), concept_of("kova:modality/eeg"), {oid(5), oid(6), oid(7)}, {}, {}, {}});
  // Tensor with a rank-2 payload: 8 x 2 + 32 x 2; texts: 2 x "kova:axis/sample" (16).
  d.atoms.push_back(tensor(5, cid(1), ElementType::U8, {2, 3}));
  // Piecewise signal block without payload: 48 x 3 segments.
  {
    // Withheld and without a payload, this atom adds only the per-segment weight. Its regular
    // segments carry no text.
    Atom a;
    a.id = oid(6);
    a.presence = Presence::Withheld;
    RegularTimeAxis seg{int_num(0), int_num(1), 1};
    a.content = SignalBlock{PiecewiseTimeAxis{{seg, seg, seg}}, std::nullopt};
    d.atoms.push_back(std::move(a));
  }
  // Encoded block with payload rank 1 and decoded rank 3: 8 + 8 x 3;
  // texts: atom kind "x" (1), encoding "kova:encoding/raw" (17).
  {
    Atom a;
    a.id = oid(7);
    PayloadDescriptor p;
    p.shape = {4};
    p.logical_bytes = 4;
    p.encoding = concept_of("kova:encoding/raw");
    a.payload = std::move(p);
    a.content = EncodedBlock{{"x", ElementType::I16, {1, 2, 3}}};
    d.atoms.push_back(std::move(a));
  }
  // 512 for the frame with a transform only; texts: 2 x "kova:frame/head" (15).
  d.coordinate_frames.push_back({oid(8), concept_of("kova:frame/head"), std::nullopt, identity_matrix(), int_num(0)});
  // This frame has no transform, so it adds only its kind text.
  d.coordinate_frames.push_back({oid(9), concept_of("kova:frame/head"), std::nullopt, std::nullopt, int_num(0)});
  // 512 per frame transform; text: method "m" (1).
  d.frame_transforms.push_back({oid(10), oid(8), oid(9), identity_matrix(), rat(0, 1), "m"});
  // Basis: 80 per channel, 48 per channel key, 24 per row, 48 per term;
  // texts: "eeg:channel/fp1" (15), "ns" + "v" (3).
  {
    // One channel with one source key, and one construction row of two terms: 80 + 48 + 24 + 48 ×
    // 2 = 248.
    ChannelBasis b;
    b.id = oid(11);
    b.channels.push_back({concept_of("eeg:channel/fp1"), std::nullopt, {key("ns", "v")}});
    b.construction = std::vector<ConstructionRow>{{{oid(1), int_num(1)}, {oid(2), int_num(-1)}}};
    d.channel_bases.push_back(std::move(b));
  }
  // 24 per restriction; texts "abc" + "de".
  d.policies.push_back({oid(12), std::nullopt, {"abc", "de"}});
  // 32 per input and output; text: operation "kova:op/x" (9).
  d.derivations.push_back({oid(13), concept_of("kova:op/x"), {{SemanticKind::Atom, oid(5)}},
                           {{SemanticKind::Atom, oid(6)}, {SemanticKind::Atom, oid(7)}}});

  // Sums to 1848: 48, 80, 48, 80, 144, 32, 512, 512, 248, 48 and 96.
  const std::uint64_t weights = 48 + (48 + 16 * 2) + 16 * 3 + (8 * 2 + 32 * 2) + 48 * 3 + (8 + 8 * 3) + 512 + 512 +
                                (80 + 48 + 24 + 48 * 2) + 24 * 2 + 32 * 3;
  // Each text counts by its length in bytes; the total is 169. With the weights the estimate is
  // 2017.
  const std::uint64_t texts = (18 + 12 + 6) + (1 + 2) + 17 + 16 * 2 + (1 + 17) + 15 * 2 + 1 + (15 + 3) + (3 + 2) + 9;
  EXPECT_EQ(metadata_estimate(d), weights + texts);

  // Rule 4 is inclusive at the bound.
  StructuralLimits limits;
  // At 2017 no metadata failure appears; at 2016 it does, so the estimate may equal the bound.
  limits.max_metadata_bytes = weights + texts;
  const auto report = validate_dataset(d, limits);
  EXPECT_EQ(report.text().find("metadata_bytes"), std::string::npos) << report.text();
  limits.max_metadata_bytes = weights + texts - 1;
  EXPECT_NE(validate_dataset(d, limits).text().find("KOVA-E012 at metadata_bytes"), std::string::npos);
}

TEST(MetadataEstimate, GrowsWithEveryVariableText) {
  // Each growth appends one character to a different text and must raise the estimate by exactly
  // 1. This includes texts reached through optionals and through a variant's alternative.
  Dataset d = base_dataset();
  const std::uint64_t base = metadata_estimate(d);
  const std::vector<std::function<void(Dataset&)>> growths = {
      [](Dataset& x) { x.recordings[0].source_keys[0].value += "x"; },
      [](Dataset& x) { x.clock_relations[0].method += "x"; },
      [](Dataset& x) { x.frame_transforms[0].method += "x"; },
      [](Dataset& x) { x.policies[0].restrictions[0] += "x"; },
      [](Dataset& x) { *x.fidelity[1].metric += "x"; },
      [](Dataset& x) { *x.source_capsules[0].media_type += "x"; },
      [](Dataset& x) { x.source_capsules[0].source.value += "x"; },
      [](Dataset& x) { x.observed_execution[0].implementation += "x"; },
      [](Dataset& x) { std::get<TemporalTable>(x.atoms[1].content).record_kind += "x"; },
      [](Dataset& x) { x.channel_bases[0].channels[0].source_keys[0].namespace_ += "x"; },
  };
  for (std::size_t i = 0; i < growths.size(); ++i) {
    // Each growth runs on a fresh base, so the increments never add up across iterations.
    Dataset grown = base_dataset();
    growths[i](grown);
    EXPECT_EQ(metadata_estimate(grown), base + 1) << i;
  }
}

}  // namespace
}  // namespace kova
