// Single-tensor datasets: the order of the argument checks and the records built.
#include <gtest/gtest.h>

#include <string>

#include "semantic/canonical_writer.h"
#include "semantic/tensor_dataset.h"
#include "semantic/validate.h"

namespace kova {
namespace {

// Thirty-two 'a' characters pass the 32-character lower-case hexadecimal identifier check, so only
// the edited field of a case can fail it.
const std::string kId(32, 'a');
// Sixty-four 'b' characters pass the 64-character check that the content identifier must meet.
const std::string kContent(64, 'b');
// Six elements; at four bytes per f32 element this gives the 24 logical bytes that good_text
// declares.
const std::vector<std::uint64_t> kShape{2, 3};

// Builds a spec that parses without error: every identifier field gets kId and the content field
// gets kContent. Each case below starts from it, so only its own edits can fail.
TensorDatasetText good_text() {
  return TensorDatasetText{kId, kId, kId, kId, kContent, "kova:modality/eeg", "f32", "little", "dense-row-major",
                           kShape, 24};
}

// One case: name becomes the test name, edit breaks one or two fields, and message is the error
// text the parser must give.
struct Case {
  const char* name;
  void (*edit)(TensorDatasetText&);
  const char* message;
};

class TensorSpecChecks : public ::testing::TestWithParam<Case> {};

// Most edits break two fields, and the expected message belongs to the earlier check. Each case
// therefore fixes the order of one pair of checks: dataset before element, atom before content,
// content before element, element before byte order, byte order before layout, and layout before
// modality.
TEST_P(TensorSpecChecks, FirstFailureWins) {
  TensorDatasetText text = good_text();
  GetParam().edit(text);
  const auto spec = parse_tensor_dataset_spec(text);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TensorSpecChecks,
    ::testing::Values(
        Case{"dataset_short", [](TensorDatasetText& t) { t.dataset_id = "abc"; t.element = "zz"; },
             "expected 32 lower-case hexadecimal characters"},
        Case{"atom_upper", [](TensorDatasetText& t) { static const std::string s(32, 'A'); t.atom_id = s; t.content_id = ""; },
             "identifiers must use lower-case hexadecimal"},
        Case{"content_short", [](TensorDatasetText& t) { t.content_id = kId; t.element = "zz"; },
             "expected 64 lower-case hexadecimal characters"},
        Case{"element_utf8", [](TensorDatasetText& t) { t.element = "utf8"; t.byte_order = "middle"; },
             "unsupported fixed-width element type"},
        Case{"byte_order", [](TensorDatasetText& t) { t.byte_order = "middle"; t.layout = "ragged"; }, "unknown byte order"},
        Case{"layout_ragged", [](TensorDatasetText& t) { t.layout = "ragged"; t.modality = "EEG"; },
             "Python tensor construction currently supports dense layouts"},
        Case{"layout_unknown", [](TensorDatasetText& t) { t.layout = "dense"; },
             "Python tensor construction currently supports dense layouts"},
        Case{"modality", [](TensorDatasetText& t) { t.modality = "Kova:modality/eeg"; }, "concept identifier is not canonical"}),
    [](const auto& info) { return std::string(info.param.name); });

// Non-default layout and byte order show that the parsed values reach the payload rather than
// defaults. The shape {2, 3} becomes two axes, and axis 1 keeps extent 3 with the sample axis
// concept.
TEST(TensorDataset, BuildsOneRecordingStreamAndAtom) {
  auto text = good_text();
  text.layout = "dense-column-major";
  text.byte_order = "big";
  const auto spec = parse_tensor_dataset_spec(text);
  ASSERT_TRUE(spec);
  const Dataset d = tensor_dataset(*spec);
  ASSERT_EQ(d.recordings.size(), 1u);
  ASSERT_EQ(d.streams.size(), 1u);
  ASSERT_EQ(d.atoms.size(), 1u);
  EXPECT_TRUE(d.clocks.empty());
  const Atom& atom = d.atoms[0];
  ASSERT_EQ(atom.kind(), AtomKind::Tensor);
  const auto& axes = std::get<Tensor>(atom.content).axes;
  ASSERT_EQ(axes.size(), 2u);
  EXPECT_EQ(axes[1].extent, 3u);
  EXPECT_EQ(axes[1].semantic.text(), "kova:axis/sample");
  ASSERT_TRUE(atom.payload);
  EXPECT_EQ(atom.payload->logical_bytes, 24u);
  EXPECT_EQ(atom.payload->byte_order, ByteOrder::Big);
  EXPECT_EQ(layout_kind(atom.payload->layout), LayoutKind::DenseColumnMajor);
  EXPECT_EQ(atom.payload->encoding->text(), "kova:encoding/raw");
  EXPECT_FALSE(atom.payload->media_type);
}

// Rationals render as a pair of strings, numerator then denominator, so -1/3 appears as
// ["-1","3"]. The payload keys appear in the fixed order shown. Validation returns an empty
// report.
TEST(TensorDataset, CanonicalFixtureRendersTheFixedDocument) {
  const Dataset d = canonical_fixture_dataset();
  const std::string json = canonical_json(d);
  EXPECT_NE(json.find(R"("clock_id":"06060606060606060606060606060606")"), std::string::npos);
  EXPECT_NE(json.find(R"("offset":{"$rational":["-1","3"]})"), std::string::npos);
  EXPECT_NE(json.find(R"("logical_bytes":8,"media_type":null,"shape":[4]})"), std::string::npos);
  EXPECT_EQ(d.atoms[0].id, ObjectId::filled(kCanonicalFixtureAtomByte));
  EXPECT_TRUE(validate_dataset(d).empty()) << validate_dataset(d).text();
}

// Parsing accepts the 20, so agreement between logical size and shape is enforced only by
// validation. Validation flags the atom as E005, and restoring 24 makes the report empty.
TEST(TensorDataset, WrongLogicalSizeFailsValidationAtTheAtom) {
  auto text = good_text();
  text.logical_bytes = 20;  // f32 [2, 3] needs 24
  const Dataset d = tensor_dataset(*parse_tensor_dataset_spec(text));
  EXPECT_EQ(validate_dataset(d).text(), "KOVA-E005 at atoms[0]");
  text.logical_bytes = 24;
  EXPECT_TRUE(validate_dataset(tensor_dataset(*parse_tensor_dataset_spec(text))).empty());
}

// A shape cut short after the rank bound reports what the full shape
// reports, including the metadata bound the omitted entries would break.
TEST(TensorDataset, ShortenedShapeReportsLikeTheFullShape) {
  // One hundred extents of 1 with a u8 element make one element of one byte, so logical_bytes 1
  // fits. The head keeps 33 entries, and the 67 passed below is the count of dropped entries (100
  // - 33).
  const std::vector<std::uint64_t> full_shape(100, 1);
  const std::vector<std::uint64_t> head(full_shape.begin(), full_shape.begin() + 33);
  auto text = good_text();
  text.element = "u8";
  text.logical_bytes = 1;
  text.shape = full_shape;
  const Dataset full = tensor_dataset(*parse_tensor_dataset_spec(text));
  text.shape = head;
  const Dataset shortened = tensor_dataset(*parse_tensor_dataset_spec(text));
  // The full dataset's estimate must exceed the shortened one's, so the sweep below crosses the
  // range where only the omitted entries would break the metadata bound.
  const std::uint64_t estimate = metadata_estimate(full);
  ASSERT_GT(estimate, metadata_estimate(shortened));
  // A zero atom bound adds an E012 at atoms ahead of any metadata failure, so the comparison also
  // covers the order of the two count failures.
  for (const std::uint64_t atoms_bound : {std::uint64_t{1}, std::uint64_t{0}}) {
    // Sweeps every bound from one below the shortened estimate to one past the full estimate.
    // Passing 67 omitted entries must give the same report text as validating the full 100-entry
    // shape.
    for (std::uint64_t bound = metadata_estimate(shortened) - 1; bound <= estimate + 1; ++bound) {
      StructuralLimits limits;
      limits.max_atoms = atoms_bound;
      limits.max_metadata_bytes = bound;
      ASSERT_EQ(validate_tensor_dataset(shortened, 67, limits).text(), validate_dataset(full, limits).text())
          << bound;
    }
  }
  // With default limits the only failure is the atom's, from its rank.
  EXPECT_EQ(validate_tensor_dataset(shortened, 67).text(), "KOVA-E005 at atoms[0]");
  // Entries beyond any 64-bit estimate saturate and break the default bound.
  EXPECT_EQ(validate_tensor_dataset(shortened, ~std::uint64_t{0}).text(),
            "KOVA-E012 at metadata_bytes; KOVA-E005 at atoms[0]");
  // Zero omitted entries must give exactly what plain validation gives.
  EXPECT_EQ(validate_tensor_dataset(shortened, 0).text(), validate_dataset(shortened).text());
}

}  // namespace
}  // namespace kova
