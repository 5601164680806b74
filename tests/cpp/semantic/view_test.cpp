// The tensor view of a dataset: which atom is shown, the order of the
// refusals, and the description of a viewable tensor.
#include <gtest/gtest.h>

#include <string>

#include "dataset_builder.h"
#include "semantic/tensor_dataset.h"
#include "semantic/validate.h"
#include "semantic/view.h"

namespace kova {
namespace {

using test::oid;

// first_tensor_atom takes the smallest identifier among tensor atoms only, whatever their
// position: after the additions the ids are 0x12, 0x13, 0x02 (a table), 0x05 and 0x07, and the
// answer is 0x05.
TEST(ViewAtom, SmallestTensorIdentifierWhateverTheOrder) {
  Dataset d = test::base_dataset();  // tensor 0x12, temporal table 0x13
  EXPECT_EQ(first_tensor_atom(d), oid(test::ids::kAtom));
  // A non-tensor atom with a smaller identifier is passed over; a smaller
  // tensor listed last still wins.
  Atom table = d.atoms[1];
  // A copy of the temporal table gets the smallest identifier of all, so the result would be 0x02
  // if non-tensor atoms counted.
  table.id = oid(0x02);
  d.atoms.push_back(table);
  d.atoms.push_back(test::tensor(0x05, test::cid(0xa5), ElementType::U8, {3}));
  d.atoms.push_back(test::tensor(0x07, test::cid(0xa7), ElementType::U8, {3}));
  EXPECT_EQ(first_tensor_atom(d), oid(0x05));
}

// With no tensor atom the default ObjectId comes back, and tensor_view on it refuses with
// kViewAtomMissing.
TEST(ViewAtom, ZeroIdentifierWithoutTensors) {
  Dataset d = test::base_dataset();
  d.atoms.erase(d.atoms.begin());  // only the temporal table remains
  EXPECT_EQ(first_tensor_atom(d), ObjectId{});
  EXPECT_EQ(first_tensor_atom(Dataset{}), ObjectId{});
  const auto view = tensor_view(d, first_tensor_atom(d));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), kViewAtomMissing);
}

TEST(ViewAtom, TensorDatasetShowsItsOneAtom) {
  const std::vector<std::uint64_t> shape{2, 3};
  const std::string id(32, 'a'), atom(32, 'c'), content(64, 'b');
  // Shape {2, 3} of f32 holds 6 elements of 4 bytes, so the declared byte length 24 matches; the
  // three leading identifiers share one text.
  const auto spec = parse_tensor_dataset_spec(
      TensorDatasetText{id, id, id, atom, content, "kova:modality/eeg", "f32", "big", "dense-row-major", shape, 24});
  ASSERT_TRUE(spec) << spec.error().text();
  const Dataset d = tensor_dataset(*spec);
  // The view atom of a spec is its atom_id, and it equals the smallest tensor identifier of the
  // dataset built from it.
  EXPECT_EQ(tensor_view_atom(*spec), spec->atom_id);
  EXPECT_EQ(first_tensor_atom(d), tensor_view_atom(*spec));
  const auto view = tensor_view(d, tensor_view_atom(*spec));
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->element, ElementType::F32);
  EXPECT_EQ(view->byte_order, ByteOrder::Big);
  EXPECT_EQ(std::vector<std::uint64_t>(view->shape.begin(), view->shape.end()), shape);
  // The view covers the whole payload: offset 0 and length 24, the 2 × 3 × 4 bytes declared above.
  EXPECT_EQ(view->offset, 0u);
  EXPECT_EQ(view->length, 24u);
}

TEST(TensorView, CanonicalFixtureDescribesItsPayload) {
  const Dataset d = canonical_fixture_dataset();
  ASSERT_TRUE(validate_dataset(d).empty());
  const auto view = tensor_view(d, ObjectId::filled(kCanonicalFixtureAtomByte));
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->element, ElementType::I16);
  EXPECT_EQ(view->byte_order, ByteOrder::Little);
  // The shape is borrowed from the atom's payload descriptor, not copied.
  EXPECT_EQ(view->shape.data(), d.atoms[0].payload->shape.data());
  // One dimension of 4 I16 elements at 2 bytes each gives the length 8 checked below.
  ASSERT_EQ(view->shape.size(), 1u);
  EXPECT_EQ(view->shape[0], 4u);
  EXPECT_EQ(view->offset, 0u);
  EXPECT_EQ(view->length, 8u);
}

// One case of the refusal suite: name becomes the test's suffix, edit breaks the base dataset, and
// message is the exact refusal text.
struct Refusal {
  const char* name;
  void (*edit)(Dataset&);  // edits atom 0x12 of the base dataset
  std::string_view message;
};

// Atom 0 of the base dataset is the tensor 0x12 that the refusal cases edit.
Atom& view_atom(Dataset& d) { return d.atoms[0]; }

class TensorViewRefusals : public ::testing::TestWithParam<Refusal> {};

// Each edit must give exactly its own message with the Invalid kind; where an edit breaks two
// rules, the expected message shows which check runs first.
TEST_P(TensorViewRefusals, FirstFailureWins) {
  Dataset d = test::base_dataset();
  GetParam().edit(d);
  const auto view = tensor_view(d, oid(test::ids::kAtom));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), GetParam().message);
  EXPECT_EQ(failure_kind_of(view.error()), FailureKind::Invalid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TensorViewRefusals,
    ::testing::Values(
        Refusal{"missing", [](Dataset& d) { view_atom(d).id = oid(0x99); }, kViewAtomMissing},
        Refusal{"not_tensor",
                [](Dataset& d) {
                  // The temporal table takes the view atom's identifier; no payload either.
                  d.atoms[1].id = oid(test::ids::kAtom);
                  // Dropping the payload and the original tensor leaves one atom with the view
                  // identifier, a table, so the refusal concerns its kind rather than a missing
                  // atom.
                  d.atoms[1].payload.reset();
                  d.atoms.erase(d.atoms.begin());
                },
                kViewAtomNotTensor},
        Refusal{"payload_absent",
                [](Dataset& d) {
                  // A withheld atom with no payload is refused as absent.
                  view_atom(d).presence = Presence::Withheld;
                  view_atom(d).payload.reset();
                },
                kViewPayloadAbsent},
        Refusal{"column_major_i24",
                [](Dataset& d) {
                  // Both column-major and I24, yet the row-major message is expected: layout is
                  // checked before the element type.
                  view_atom(d).payload->layout = DenseColumnMajor{};
                  view_atom(d).payload->element = ElementType::I24;
                },
                kViewNeedsRowMajor},
        Refusal{"ragged", [](Dataset& d) { view_atom(d).payload->layout = RaggedLayout{2, test::cid(0xee)}; },
                kViewNeedsRowMajor},
        Refusal{"i24", [](Dataset& d) { view_atom(d).payload->element = ElementType::I24; }, kViewElementHasNoDtype},
        Refusal{"utf8", [](Dataset& d) { view_atom(d).payload->element = ElementType::Utf8; },
                kViewElementHasNoDtype}),
    [](const auto& info) { return std::string(info.param.name); });

// Every element code below kElementTypeCount must decode, and of those only I24 and Utf8 lack a
// direct array element.
TEST(TensorView, DirectArrayElementsAreThoseOfOneTwoFourOrEightBytes) {
  for (int code = 0; code < kElementTypeCount; ++code) {
    const auto element = element_from_code(static_cast<std::uint8_t>(code));
    ASSERT_TRUE(element);
    const bool expected = *element != ElementType::I24 && *element != ElementType::Utf8;
    EXPECT_EQ(has_direct_array_element(*element), expected) << element_name(*element);
  }
}

}  // namespace
}  // namespace kova
