/*
 * Covers building, checking, identifying and reading back training programs. The fixture makes one
 * descriptor per semantic role (role i carrying definition i), a shuffle sampler, and a spec
 * naming their content ids; make_training_program checks its inputs against that spec and puts
 * descriptors, stochastic nodes and decisions into a fixed order, so input order does not change
 * the result. check_program tests schema and sealed flag first, then descriptors, then decisions,
 * then the sampler, while check_program_authority compares a program with a spec.
 * program_canonical_json and program_content_id refuse encodings above a size bound, and
 * read_program parses the bytes back into an equal program.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "training/program.h"

namespace kova::training {
namespace {

// Reported for structural faults (schema, sealed flag, descriptors, nodes, size) and for authority
// failures alike.
constexpr const char* kMismatch = "training program does not match its semantic authority";
// Reported for any bad decision list, whatever the knob rule broken.
constexpr const char* kBadDecision = "invalid or unresolved training execution decision";
// Reported for a sampler fault once everything checked earlier passes.
constexpr const char* kBadSampler = "invalid executable training sampler";

// The document of a role whose definition is the integer `definition`.
std::string document(TrainingSemanticRole role, int definition) {
  // Keys are written in byte order ("definition" before "schema"), so the text is already
  // canonical.
  return R"({"definition":)" + std::to_string(definition) + R"(,"schema":")" +
         std::string(semantic_role_domain(role)) + R"("})";
}

TrainingSemanticDescriptor descriptor(TrainingSemanticRole role, int definition) {
  // descriptor_from_document pairs the role with the parsed document; a failure is reported
  // through the EXPECT below.
  auto d = descriptor_from_document(role, document(role, definition));
  EXPECT_TRUE(d) << d.error().text();
  return *d;
}

// Role i carries definition i.
std::vector<TrainingSemanticDescriptor> descriptors_in_order() {
  std::vector<TrainingSemanticDescriptor> out;
  // Appending in kSemanticRoles order gives each descriptor an index equal to its role value.
  for (TrainingSemanticRole role : kSemanticRoles) out.push_back(descriptor(role, static_cast<int>(role)));
  return out;
}

// The shuffle strategy takes no parameters, so this sampler is the same on every call.
TrainingSampler shuffle() { return *make_training_sampler(ShuffleSampling{}); }

// Fills all 32 bytes with one value, so node(1) sorts before node(2) and renders as 64 repeated
// hex digits.
ContentId node(std::uint8_t byte) { return ContentId::filled(byte); }

// A spec naming exactly the descriptors and sampler above.
TrainingSpec spec_for(const std::vector<TrainingSemanticDescriptor>& descriptors, const TrainingSampler& sampler) {
  TrainingSpec spec;
  // Purpose and seed are arbitrary; the tests below vary only the content ids.
  spec.authorized_purpose = "seizure detection research";
  spec.seed = 7;
  spec.sampler = *sampler_content_id(sampler);
  // Indexed by role value, so this alphabetical list must follow the TrainingSemanticRole
  // numbering, which starts at Augmentation; there is one slot for each of the eleven roles.
  ContentId* fields[] = {&spec.augmentation, &spec.cohort, &spec.feature, &spec.fitted_state,
                         &spec.grouping,     &spec.label,  &spec.policy,  &spec.preprocessing,
                         &spec.split,        &spec.view,   &spec.window};
  // Each spec slot gets the content id of the descriptor with that role.
  for (const auto& d : descriptors) *fields[static_cast<std::size_t>(d.role)] = *descriptor_content_id(d);
  return spec;
}

// Two decisions on different knobs; in identity order this one comes before kPortable.
const TrainingExecutionDecision kPrefetch8{PrefetchPolicy{PrefetchRows{8}}};
const TrainingExecutionDecision kPortable{ClosurePolicy::Portable};

class ProgramTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, and spec is built from descriptors and sampler, so
  // these three lines must stay in this order.
  std::vector<TrainingSemanticDescriptor> descriptors = descriptors_in_order();
  TrainingSampler sampler = shuffle();
  TrainingSpec spec = spec_for(descriptors, sampler);
};

TEST_F(ProgramTest, IdentityMatchesIndependentDigest) {
  // The canonical bytes were written out by hand (descriptors in role order,
  // decisions by identity: prefetch 1d8f.. before closure 6fcc..) and hashed
  // with PyPI blake3 under "org.glenhaven.kova.training.program-v1".
  auto program = make_training_program(spec, descriptors, sampler, {node(2), node(1)}, {kPortable, kPrefetch8});
  ASSERT_TRUE(program) << program.error().text();
  std::string expected = R"({"descriptors":[)";
  for (TrainingSemanticRole role : kSemanticRoles) {
    // Augmentation is the first role, so every entry after it gets a leading comma.
    if (role != TrainingSemanticRole::Augmentation) expected += ',';
    expected += R"({"role":")" + std::string(semantic_role_name(role)) + R"(","value":)" +
                document(role, static_cast<int>(role)) + "}";
  }
  // Nodes appear sorted by bytes, 01… before 02…, though node(2) was given first.
  expected +=
      R"(],"execution_decisions":[{"knob":"prefetch-depth","value":{"kind":"rows","rows":8}},{"knob":"closure","value":"portable"}],)"
      R"("sampler":{"schema":"org.glenhaven.kova.training.sampler-v1","sealed":true,"strategy":{"kind":"shuffle"}},)"
      R"("schema":"org.glenhaven.kova.training.program-v1","sealed":true,"stochastic_nodes":[)"
      R"("0101010101010101010101010101010101010101010101010101010101010101",)"
      R"("0202020202020202020202020202020202020202020202020202020202020202"]})";
  EXPECT_EQ(*program_canonical_json(*program), expected);
  EXPECT_EQ(program_content_id(*program)->hex(), "36f651a4f9250882be8224c8baa7b13cedeae7c9497adadead58a08038bdbdb4");
}

// The reference is built from already ordered inputs; the others give descriptors, nodes and
// decisions in different orders.
TEST_F(ProgramTest, ConstructionIsIndependentOfInputOrder) {
  auto reference = make_training_program(spec, descriptors, sampler, {node(1), node(2), node(3)},
                                         {kPrefetch8, kPortable});
  ASSERT_TRUE(reference) << reference.error().text();
  auto reversed = descriptors;
  std::reverse(reversed.begin(), reversed.end());
  auto rotated = descriptors;
  // Rotating by four moves the first four roles to the end.
  std::rotate(rotated.begin(), rotated.begin() + 4, rotated.end());
  for (const auto& given : {reversed, rotated}) {
    auto program = make_training_program(spec, given, sampler, {node(3), node(1), node(2)}, {kPortable, kPrefetch8});
    ASSERT_TRUE(program) << program.error().text();
    EXPECT_EQ(*program, *reference);
    EXPECT_EQ(*program_content_id(*program), *program_content_id(*reference));
  }
  // After construction each descriptor sits at the index equal to its role value.
  for (std::size_t i = 0; i < reference->descriptors.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(reference->descriptors[i].role), i);
  }
}

struct ConstructionFailure {
  const char* label;
  std::string message;
};

TEST_F(ProgramTest, ConstructionFailures) {
  // Takes the inputs by value and moves them in, so each call starts from its own copy.
  auto fails_with = [&](std::vector<TrainingSemanticDescriptor> d, std::vector<ContentId> nodes,
                        std::vector<TrainingExecutionDecision> decisions, const std::string& message) {
    auto program = make_training_program(spec, std::move(d), sampler, std::move(nodes), std::move(decisions));
    ASSERT_FALSE(program);
    EXPECT_EQ(program.error().text(), message);
  };
  // Two descriptors of one role (the label twice, no window).
  auto duplicate_role = descriptors;
  // Replacing the last descriptor, the window, keeps the count at eleven but repeats the label
  // role.
  duplicate_role.back() = descriptor(TrainingSemanticRole::Label, 5);
  fails_with(duplicate_role, {node(1)}, {}, kMismatch);
  // Ten descriptors, and twelve.
  auto ten = descriptors;
  // Drops the window descriptor.
  ten.pop_back();
  fails_with(ten, {node(1)}, {}, kMismatch);
  auto twelve = descriptors;
  // Adds a second window descriptor.
  twelve.push_back(descriptor(TrainingSemanticRole::Window, 10));
  fails_with(twelve, {node(1)}, {}, kMismatch);
  // No node; a repeated node.
  fails_with(descriptors, {}, {}, kMismatch);
  // Nodes must be distinct.
  fails_with(descriptors, {node(4), node(4)}, {}, kMismatch);
  // A repeated decision; a decision outside its range.
  fails_with(descriptors, {node(1)}, {kPortable, kPortable}, kBadDecision);
  // An out-of-range grouping inside a decision gives the generic decision error, not the plan's
  // range message.
  fails_with(descriptors, {node(1)}, {kPortable, {RowGrouping{FixedRows{0}}}}, kBadDecision);
  // A node list problem is reported before a decision problem.
  fails_with(descriptors, {}, {kPortable, kPortable}, kMismatch);
}

TEST_F(ProgramTest, OneNodeIsEnoughAndDecisionsMayBeEmpty) {
  // An empty decision list is kept empty and still yields an identity.
  auto program = make_training_program(spec, descriptors, sampler, {node(9)}, {});
  ASSERT_TRUE(program) << program.error().text();
  EXPECT_TRUE(program->execution_decisions.empty());
  EXPECT_TRUE(program_content_id(*program));
}

TEST_F(ProgramTest, NodeBound) {
  auto program = *make_training_program(spec, descriptors, sampler, {node(1)}, {});
  // One more node than the check allows.
  program.stochastic_nodes.resize(kMaxStochasticNodes + 1);
  for (std::size_t i = 0; i < program.stochastic_nodes.size(); ++i) {
    auto& bytes = program.stochastic_nodes[i].bytes;
    bytes = {};
    // Writing the index big-endian into the last three bytes gives every node a distinct id in
    // increasing byte order, so the list is sorted and free of repeats up to 2^24 entries.
    bytes[29] = static_cast<std::uint8_t>(i >> 16);
    bytes[30] = static_cast<std::uint8_t>(i >> 8);
    bytes[31] = static_cast<std::uint8_t>(i);
  }
  // One node over the bound is refused; removing it brings the count back within the check.
  EXPECT_EQ(check_program(program).error().text(), kMismatch);
  program.stochastic_nodes.pop_back();
  EXPECT_TRUE(check_program(program));
  // A million nodes are a valid program but encode to 67 MB, above the
  // 16 MiB bound of the program encoding (refused before writing).
  EXPECT_EQ(program_content_id(program).error().text(), kMismatch);
  // Just above the bound once the descriptors are written too (refused
  // after writing), and comfortably below it.
  program.stochastic_nodes.resize(250400);
  EXPECT_EQ(program_canonical_json(program).error().text(), kMismatch);
  program.stochastic_nodes.resize(240000);
  auto bytes = program_canonical_json(program);
  ASSERT_TRUE(bytes);
  // Confirms the per-node estimate and that the result stays within the bound.
  EXPECT_GT(bytes->size(), 240000u * 67u);
  EXPECT_LE(bytes->size(), 16777216u);
}

TEST_F(ProgramTest, LabelMismatchFailsAuthorityOnly) {
  auto other_label = descriptors;
  // A different definition gives the label descriptor a content id that spec.label does not name.
  other_label[static_cast<std::size_t>(TrainingSemanticRole::Label)] = descriptor(TrainingSemanticRole::Label, 99);
  auto program = make_training_program(spec, other_label, sampler, {node(1)}, {});
  ASSERT_FALSE(program);
  EXPECT_EQ(program.error().text(), kMismatch);

  // Built against a spec that names it, the same program still passes the
  // program check and has an identity, but fails authority against `spec`.
  auto own = make_training_program(spec_for(other_label, sampler), other_label, sampler, {node(1)}, {});
  ASSERT_TRUE(own);
  EXPECT_TRUE(check_program(*own));
  EXPECT_TRUE(program_content_id(*own));
  // The program is sound on its own; only comparing it with the original spec fails.
  EXPECT_EQ(check_program_authority(*own, spec).error().text(), kMismatch);
}

TEST_F(ProgramTest, SamplerMustBeTheOneTheSpecNames) {
  auto sequential = *make_training_sampler(SequentialSampling{});
  // The spec names the shuffle sampler's id, so a sequential sampler fails authority.
  auto program = make_training_program(spec, descriptors, sequential, {node(1)}, {});
  ASSERT_FALSE(program);
  EXPECT_EQ(program.error().text(), kMismatch);
}

TEST_F(ProgramTest, CheckOrder) {
  auto program = *make_training_program(spec, descriptors, sampler, {node(1)}, {kPortable});
  // A bad sampler alone.
  auto bad = program;
  // Only the sampler's sealed flag is cleared, so this fault is the first one found.
  bad.sampler.sealed = false;
  EXPECT_EQ(check_program(bad).error().text(), kBadSampler);
  // program_content_id runs the same checks before encoding, so it reports the same error.
  EXPECT_EQ(program_content_id(bad).error().text(), kBadSampler);
  // Decisions are checked before the sampler.
  bad.execution_decisions.push_back(kPortable);
  EXPECT_EQ(check_program(bad).error().text(), kBadDecision);
  // Descriptors before decisions.
  bad.descriptors[0].value = Json::object({{"schema", Json(semantic_role_domain(TrainingSemanticRole::Augmentation))}});
  EXPECT_EQ(check_program(bad).error().text(), kMismatch);
  // Schema and sealed first of all.
  auto unsealed = program;
  // Clearing the program's own sealed flag is caught before any descriptor check.
  unsealed.sealed = false;
  EXPECT_EQ(check_program(unsealed).error().text(), kMismatch);
  auto wrong_schema = program;
  wrong_schema.schema = "org.glenhaven.kova.training.program-v2";
  EXPECT_EQ(check_program(wrong_schema).error().text(), kMismatch);
  // Decisions out of identity order.
  auto unordered = *make_training_program(spec, descriptors, sampler, {node(1)}, {kPortable, kPrefetch8});
  // The check requires decisions already in identity order rather than sorting them itself.
  std::swap(unordered.execution_decisions[0], unordered.execution_decisions[1]);
  EXPECT_EQ(check_program(unordered).error().text(), kBadDecision);
}

TEST_F(ProgramTest, DescriptorForAnotherRoleIsRefused) {
  auto program = *make_training_program(spec, descriptors, sampler, {node(1)}, {});
  // The cohort slot holds a document whose schema names the feature role.
  program.descriptors[1].value = descriptor(TrainingSemanticRole::Feature, 1).value;
  EXPECT_EQ(check_program(program).error().text(), kMismatch);
}

TEST_F(ProgramTest, ReadsBackWhatItWrites) {
  const TrainingSampler stratified =
      *make_training_sampler(StratifiedSampling{StratumKey::Split, {{2, node(5)}, {3, node(6)}}});
  auto program = make_training_program(
      spec_for(descriptors, stratified), descriptors, stratified, {node(1), node(2)},
      {kPortable, kPrefetch8, {RowGrouping{TargetBytes{4096}}}, {CacheBudget{0}}, {PayloadAccessPolicy::Stream},
       {RowGrouping{FixedRows{3}}}, {PrefetchPolicy{PrefetchDisabled{}}}});
  ASSERT_TRUE(program) << program.error().text();
  // Round trip: bytes are parsed and read, and the result must equal the original and keep its
  // identity.
  const std::string bytes = *program_canonical_json(*program);
  auto document = JsonDocument::parse(bytes);
  ASSERT_TRUE(document);
  auto read = read_program(document->root());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, *program);
  EXPECT_EQ(*program_content_id(*read), *program_content_id(*program));
}

TEST(ProgramRead, ReaderRules) {
  // Parses the text, then reads it as one execution decision.
  auto parse_decision = [](std::string_view text) {
    auto document = JsonDocument::parse(text);
    EXPECT_TRUE(document);
    return read_execution_decision(document->root());
  };
  // Unknown keys are ignored.
  auto extra = parse_decision(R"({"knob":"cache-budget","note":1,"value":{"bytes":5,"unit":"B"}})");
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_EQ(*extra, (TrainingExecutionDecision{CacheBudget{5}}));
  // Repeated and missing keys, unknown names, and out-of-width numbers fail
  // as serialization errors.
  for (std::string_view bad : {
           R"({"knob":"closure","knob":"closure","value":"portable"})",
           R"({"knob":"closure"})",
           R"({"knob":"speed","value":"portable"})",
           R"({"knob":"closure","value":"open"})",
           R"({"knob":"row-grouping","value":{"kind":"fixed-rows","rows":4294967296}})",
           R"({"knob":"row-grouping","value":{"kind":"rows","rows":1}})",
       }) {
    auto decision = parse_decision(bad);
    ASSERT_FALSE(decision) << bad;
    EXPECT_TRUE(decision.error().text().starts_with("serialization error: ")) << decision.error().text();
  }
  // The unknown-knob message names the rejected knob.
  EXPECT_EQ(parse_decision(R"({"knob":"turbo","value":1})").error().text(),
            "serialization error: unknown execution decision knob turbo");

  auto sampler_doc = JsonDocument::parse(
      R"({"schema":"org.glenhaven.kova.training.sampler-v1","sealed":true,"strategy":{"kind":"random"}})");
  ASSERT_TRUE(sampler_doc);
  // An unknown strategy kind is named in the message.
  EXPECT_EQ(read_sampler(sampler_doc->root()).error().text(),
            "serialization error: unknown training sampler kind random");
  auto upper = JsonDocument::parse(
      R"({"schema":"org.glenhaven.kova.training.sampler-v1","sealed":true,"strategy":{"key":"label","kind":"stratified","strata":[{"draws":1,"value":"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"}]}})");
  ASSERT_TRUE(upper);
  // Uppercase hex digits are refused as a content key; the text is matched as a substring because
  // the message carries more than the key error.
  auto read = read_sampler(upper->root());
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().text().find("invalid 64-digit lowercase content key"), std::string::npos);
}

}  // namespace
}  // namespace kova::training
