// Atom well-formedness: each case edits a well-formed base atom and states
// whether the result is still well-formed.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "semantic/atom_check.h"

namespace kova {
namespace {

// Builds one well-formed atom per content kind (tensor, table, temporal table, signal block,
// encoded block and blob reference), then a parameterized suite applies a single edit per case and
// compares atom_is_well_formed with the expected verdict. The builders derive the dense payload's
// shape and logical byte count from the content so that each base passes. with_layout then swaps
// in a composite layout. Every dense payload carries content id 0x50, which kSelf repeats so
// layout cases can point a side buffer back at the payload itself. Two further tests cover a very
// wide column list and caller-supplied rank and byte bounds.
Column column(const char* semantic) { return Column{*ConceptId::parse(semantic), ElementType::F32, false}; }
Axis axis(const char* semantic, std::uint64_t extent) { return Axis{*ConceptId::parse(semantic), extent}; }

// Every dense payload gets the same content id 0x50, little-endian order and row-major layout.
// Callers pass logical_bytes already computed, so a case can make it disagree with the shape.
PayloadDescriptor dense(ElementType element, std::vector<std::uint64_t> shape, std::uint64_t logical_bytes) {
  PayloadDescriptor payload;
  payload.content_id = ContentId::filled(0x50);
  payload.element = element;
  payload.byte_order = ByteOrder::Little;
  payload.shape = std::move(shape);
  payload.logical_bytes = logical_bytes;
  payload.layout = DenseRowMajor{};
  return payload;
}

// The element count is the product of the extents, so {4, 10} gives 40. Logical bytes are that
// count times the element width, falling back to one when element_width gives nothing, as the Utf8
// cases rely on.
Atom tensor_atom(std::vector<std::uint64_t> shape, ElementType element = ElementType::I16) {
  Atom atom;
  atom.id = ObjectId::filled(0x04);
  Tensor tensor;
  std::uint64_t count = 1;
  for (auto extent : shape) {
    tensor.axes.push_back(axis("kova:axis/sample", extent));
    count *= extent;
  }
  atom.content = tensor;
  atom.payload = dense(element, shape, count * element_width(element).value_or(1));
  return atom;
}

// Only AtomKind::Table is singled out, and any other kind builds a TemporalTable. `columns`
// indexes the four-name array, so it must stay at most four. Bytes are the shape product times
// four for F32; for example, {100, 3} gives 1200.
Atom table_atom(AtomKind kind, std::size_t columns, std::vector<std::uint64_t> shape) {
  std::vector<Column> cols;
  const char* names[] = {"kova:column/a", "kova:column/b", "kova:column/c", "kova:column/d"};
  for (std::size_t i = 0; i < columns; ++i) cols.push_back(column(names[i]));
  Atom atom;
  atom.id = ObjectId::filled(0x05);
  if (kind == AtomKind::Table) {
    atom.content = Table{cols};
  } else {
    atom.content = TemporalTable{ObjectId::filled(0x06), "kova:record/event", cols};
  }
  std::uint64_t count = 1;
  for (auto d : shape) count *= d;
  atom.payload = dense(ElementType::F32, shape, count * 4);
  return atom;
}

// A table of `columns` distinct columns; with `repeat` set, the last column
// repeats the semantic of column `repeat_of`.
Atom wide_table_atom(std::size_t columns, std::optional<std::size_t> repeat_of = std::nullopt) {
  std::vector<Column> cols;
  for (std::size_t i = 0; i < columns; ++i) {
    const std::string name = "kova:column/c" + std::to_string(i);
    cols.push_back(Column{*ConceptId::parse(name), ElementType::F32, false});
  }
  // The overwritten column is always the last. With 100 columns, repeat_of 98 makes neighbours 98
  // and 99 collide, while repeat_of 0 puts the duplicate at the far ends of the list.
  if (repeat_of) cols.back().semantic = cols[*repeat_of].semantic;
  Atom atom;
  atom.id = ObjectId::filled(0x05);
  atom.content = Table{cols};
  // The shape is two rows by `columns`, so 100 columns gives {2, 100} and 2 × 100 × 4 = 800 bytes.
  atom.payload = dense(ElementType::F32, {2, columns}, 2 * columns * 4);
  return atom;
}

// The regular axis starts at zero with rate 256 and `samples` samples. The cases expect the
// payload's last dimension to equal that count, so 500 with {8, 500} passes and {500, 8} fails.
Atom signal_atom(std::uint64_t samples, std::vector<std::uint64_t> shape) {
  Atom atom;
  atom.id = ObjectId::filled(0x07);
  // The piecewise overflow case sums ~0 and 1 samples, which wraps to 0. It pairs that sum with a
  // {0} payload, so a wrapping sum would match the payload.
  atom.content = SignalBlock{RegularTimeAxis{ExactNumber::integer(0), ExactNumber::integer(256), samples}, std::nullopt};
  std::uint64_t count = 1;
  for (auto d : shape) count *= d;
  atom.payload = dense(ElementType::F32, shape, count * 4);
  return atom;
}

Atom blob_atom(std::string media_type) {
  Atom atom;
  atom.id = ObjectId::filled(0x08);
  // Blob atoms are Withheld with no payload, so only the media type and integrity fields are under
  // test.
  atom.presence = Presence::Withheld;
  atom.content = BlobRef{std::move(media_type), BlobIntegrity{"kova:integrity/blake3-256", ContentId::filled(9)}};
  return atom;
}

Atom encoded_atom(std::vector<std::uint64_t> decoded_shape) {
  Atom atom;
  atom.id = ObjectId::filled(0x09);
  // Encoded atoms are Redacted and carry no payload. The cases expect the decoded shape to be
  // non-empty, to contain no zero, to have rank at most 32 and to have a product that fits 64
  // bits: 2^32 × (2^32 − 1) = 2^64 − 2^32 passes, while 2^32 × 2^32 = 2^64 does not.
  atom.presence = Presence::Redacted;
  atom.content = EncodedBlock{DecodedSemantics{"tensor", ElementType::I16, std::move(decoded_shape)}};
  return atom;
}

// Requires the atom to have a payload. Element type, shape and bytes stay those of the dense base,
// so a layout's limits are judged against that shape.
Atom with_layout(Atom atom, Layout layout) {
  atom.payload->layout = std::move(layout);
  return atom;
}

// One parameter row: name labels the test instance, build yields a fresh atom for each run, and
// well_formed is the expected verdict.
struct Case {
  std::string name;
  std::function<Atom()> build;
  bool well_formed;
};

// Lets GoogleTest print a failing parameter by its case name instead of as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AtomCheck : public ::testing::TestWithParam<Case> {};

TEST_P(AtomCheck, Decides) {
  EXPECT_EQ(atom_is_well_formed(GetParam().build()), GetParam().well_formed) << GetParam().name;
}

// kOther and kThird differ from each other and from the payload id. kSelf equals the 0x50 that
// every dense payload uses, so a layout pointing a side buffer at kSelf refers back to its own
// payload and is expected to be refused.
const ContentId kOther = ContentId::filled(0x60);
const ContentId kThird = ContentId::filled(0x61);
const ContentId kSelf = ContentId::filled(0x50);

// Worked numbers for the cases. I24 over 4×10 is 40 elements × 3 = 120 bytes, so 119 and 121 fail.
// 2^62 F64 elements need 2^65 bytes, which wraps to 0 in 64 bits, and the case sets logical_bytes
// to 0 so that only an overflow check refuses it. 2^60 U8 bytes sits at the default bound, and one
// more byte exceeds it. Piecewise segments of 10 and 20 give the 30 that matches {2, 30}. COO on
// 4×4 allows up to 16 nonzeros, and CSR on 4×5 allows up to 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, AtomCheck,
    ::testing::Values(
        // Presence and payload.
        Case{"present_with_payload", [] { return tensor_atom({4}); }, true},
        Case{"present_without_payload", [] { auto a = tensor_atom({4}); a.payload.reset(); return a; }, false},
        Case{"withheld_with_payload", [] { auto a = tensor_atom({4}); a.presence = Presence::Withheld; return a; }, false},
        Case{"withheld_without_payload",
             [] { auto a = tensor_atom({4}); a.presence = Presence::Withheld; a.payload.reset(); return a; }, true},
        // Dense sizes.
        Case{"i24_4x10_120", [] { return tensor_atom({4, 10}, ElementType::I24); }, true},
        Case{"i24_4x10_119", [] { auto a = tensor_atom({4, 10}, ElementType::I24); a.payload->logical_bytes = 119; return a; }, false},
        Case{"i24_4x10_121", [] { auto a = tensor_atom({4, 10}, ElementType::I24); a.payload->logical_bytes = 121; return a; }, false},
        Case{"bool_width_1", [] { return tensor_atom({3, 5}, ElementType::Bool); }, true},
        Case{"bytes_width_1", [] { return tensor_atom({7}, ElementType::Bytes); }, true},
        Case{"utf8_dense", [] { return tensor_atom({7}, ElementType::Utf8); }, false},
        Case{"utf8_dense_zero_bytes", [] { auto a = tensor_atom({7}, ElementType::Utf8); a.payload->logical_bytes = 0; return a; }, false},
        Case{"column_major_dense", [] { return with_layout(tensor_atom({2, 3}), DenseColumnMajor{}); }, true},
        Case{"width_times_count_overflows",
             [] { auto a = tensor_atom({1}, ElementType::F64); a.payload->shape = {1ull << 62}; a.content = Tensor{{axis("kova:axis/sample", 1ull << 62)}}; a.payload->logical_bytes = 0; return a; }, false},
        // Bounds.
        Case{"logical_bytes_at_bound",
             [] { auto a = tensor_atom({1ull << 60}, ElementType::U8); return a; }, true},
        Case{"logical_bytes_over_bound",
             [] { auto a = tensor_atom({(1ull << 60) + 1}, ElementType::U8); return a; }, false},
        Case{"rank_32", [] { return tensor_atom(std::vector<std::uint64_t>(32, 1)); }, true},
        Case{"rank_33", [] { return tensor_atom(std::vector<std::uint64_t>(33, 1)); }, false},
        // Tensor content.
        Case{"tensor_zero_extent", [] { auto a = tensor_atom({4}); std::get<Tensor>(a.content).axes[0].extent = 0; a.payload->shape = {0}; a.payload->logical_bytes = 0; return a; }, false},
        Case{"tensor_no_axes", [] { auto a = tensor_atom({4}); a.presence = Presence::Withheld; a.payload.reset(); std::get<Tensor>(a.content).axes.clear(); return a; }, false},
        Case{"tensor_rank_differs", [] { auto a = tensor_atom({4}); a.payload->shape = {4, 1}; return a; }, false},
        Case{"tensor_extent_differs", [] { auto a = tensor_atom({4, 2}); a.payload->shape = {2, 4}; return a; }, false},
        // Tables.
        Case{"table_3_cols_100x3", [] { return table_atom(AtomKind::Table, 3, {100, 3}); }, true},
        Case{"table_3_cols_100x4", [] { return table_atom(AtomKind::Table, 3, {100, 4}); }, false},
        Case{"table_rank_1", [] { return table_atom(AtomKind::Table, 3, {3}); }, false},
        Case{"temporal_table_2_cols", [] { return table_atom(AtomKind::TemporalTable, 2, {10, 2}); }, true},
        Case{"table_no_columns", [] { return table_atom(AtomKind::Table, 0, {10, 0}); }, false},
        Case{"table_duplicate_column",
             [] { auto a = table_atom(AtomKind::TemporalTable, 2, {10, 2}); auto& c = std::get<TemporalTable>(a.content).columns; c[1].semantic = c[0].semantic; return a; }, false},
        Case{"wide_table_distinct", [] { return wide_table_atom(100); }, true},
        Case{"wide_table_repeats_first", [] { return wide_table_atom(100, 0); }, false},
        Case{"wide_table_repeats_neighbour", [] { return wide_table_atom(100, 98); }, false},
        // Signal blocks.
        Case{"signal_last_dim_matches", [] { return signal_atom(500, {8, 500}); }, true},
        Case{"signal_last_dim_differs", [] { return signal_atom(500, {500, 8}); }, false},
        Case{"signal_rank_0", [] { return signal_atom(1, {}); }, false},
        Case{"signal_piecewise",
             [] { auto a = signal_atom(1, {2, 30}); std::get<SignalBlock>(a.content).time_axis = PiecewiseTimeAxis{{{ExactNumber::integer(0), ExactNumber::integer(1), 10}, {ExactNumber::integer(10), ExactNumber::integer(2), 20}}}; return a; }, true},
        Case{"signal_piecewise_count_overflows",
             [] { auto a = signal_atom(1, {0}); std::get<SignalBlock>(a.content).time_axis = PiecewiseTimeAxis{{{ExactNumber::integer(0), ExactNumber::integer(1), ~0ull}, {ExactNumber::integer(0), ExactNumber::integer(1), 1}}}; return a; }, false},
        Case{"signal_explicit", [] { auto a = signal_atom(1, {12}); std::get<SignalBlock>(a.content).time_axis = ExplicitTimeAxis{kOther, 12}; return a; }, true},
        Case{"signal_without_payload", [] { auto a = signal_atom(1, {1}); a.payload.reset(); a.presence = Presence::UnknownAtSource; return a; }, true},
        // Encoded blocks.
        Case{"encoded_ok", [] { return encoded_atom({2, 3}); }, true},
        Case{"encoded_empty_shape", [] { return encoded_atom({}); }, false},
        Case{"encoded_zero_dim", [] { return encoded_atom({2, 0}); }, false},
        Case{"encoded_rank_33", [] { return encoded_atom(std::vector<std::uint64_t>(33, 1)); }, false},
        Case{"encoded_product_overflows", [] { return encoded_atom({1ull << 32, 1ull << 32}); }, false},
        Case{"encoded_product_at_max", [] { return encoded_atom({1ull << 32, (1ull << 32) - 1}); }, true},
        // Blob references.
        Case{"blob_octet_stream", [] { return blob_atom("application/octet-stream"); }, true},
        Case{"blob_subtype_with_slash", [] { return blob_atom("a/b/c"); }, true},
        Case{"blob_no_slash", [] { return blob_atom("application"); }, false},
        Case{"blob_empty_type", [] { return blob_atom("/json"); }, false},
        Case{"blob_empty_subtype", [] { return blob_atom("application/"); }, false},
        Case{"blob_space", [] { return blob_atom("text/plain; charset=utf-8"); }, false},
        Case{"blob_del", [] { return blob_atom("text/pl\x7f" "ain"); }, false},
        Case{"blob_tab", [] { return blob_atom("text/\tplain"); }, false},
        // Composite layouts.
        Case{"ragged_ok", [] { return with_layout(tensor_atom({4}), RaggedLayout{3, kOther}); }, true},
        Case{"ragged_zero_rows", [] { return with_layout(tensor_atom({4}), RaggedLayout{0, kOther}); }, false},
        Case{"ragged_offsets_self", [] { return with_layout(tensor_atom({4}), RaggedLayout{3, kSelf}); }, false},
        Case{"coo_ok", [] { return with_layout(tensor_atom({4, 4}), SparseCooLayout{16, kOther}); }, true},
        Case{"coo_too_many_nonzero", [] { return with_layout(tensor_atom({4, 4}), SparseCooLayout{17, kOther}); }, false},
        Case{"coo_indices_self", [] { return with_layout(tensor_atom({4, 4}), SparseCooLayout{1, kSelf}); }, false},
        Case{"csr_ok", [] { return with_layout(tensor_atom({4, 5}), SparseCsrLayout{20, kOther, kThird}); }, true},
        Case{"csr_rank_3", [] { return with_layout(tensor_atom({2, 2, 2}), SparseCsrLayout{1, kOther, kThird}); }, false},
        Case{"csr_indptr_is_indices", [] { return with_layout(tensor_atom({4, 5}), SparseCsrLayout{1, kOther, kOther}); }, false},
        Case{"csr_indptr_self", [] { return with_layout(tensor_atom({4, 5}), SparseCsrLayout{1, kSelf, kThird}); }, false},
        Case{"csr_indices_self", [] { return with_layout(tensor_atom({4, 5}), SparseCsrLayout{1, kOther, kSelf}); }, false},
        Case{"csr_too_many_nonzero", [] { return with_layout(tensor_atom({4, 5}), SparseCsrLayout{21, kOther, kThird}); }, false},
        Case{"bfp_bits_1", [] { return with_layout(tensor_atom({10}), BfpLayout{4, 1, kOther}); }, true},
        Case{"bfp_bits_32", [] { return with_layout(tensor_atom({10}), BfpLayout{4, 32, kOther}); }, true},
        Case{"bfp_bits_0", [] { return with_layout(tensor_atom({10}), BfpLayout{4, 0, kOther}); }, false},
        Case{"bfp_bits_33", [] { return with_layout(tensor_atom({10}), BfpLayout{4, 33, kOther}); }, false},
        Case{"bfp_block_0", [] { return with_layout(tensor_atom({10}), BfpLayout{0, 8, kOther}); }, false},
        Case{"bfp_scales_self", [] { return with_layout(tensor_atom({10}), BfpLayout{4, 8, kSelf}); }, false}),
    [](const auto& info) { return info.param.name; });

// A column list read from a document can be very long; the duplicate check
// must not be quadratic in it (this many columns took minutes that way).
TEST(AtomCheckLimits, VeryWideTableIsCheckedInOneSort) {
  // The duplicate sits at column 123456 and at the last column, which are not adjacent in declared
  // order.
  EXPECT_TRUE(atom_is_well_formed(wide_table_atom(200'000)));
  EXPECT_FALSE(atom_is_well_formed(wide_table_atom(200'000, 123'456)));
}

// The extra arguments act as a rank bound, then a byte bound. A 2×2×2 I16 tensor has rank 3 and 8
// × 2 = 16 bytes, so (3, 16) passes and lowering either value to 2 or 15 fails.
TEST(AtomCheckLimits, CustomBoundsApply) {
  const Atom atom = tensor_atom({2, 2, 2});
  EXPECT_TRUE(atom_is_well_formed(atom, 3, 16));
  EXPECT_FALSE(atom_is_well_formed(atom, 2, 16));
  EXPECT_FALSE(atom_is_well_formed(atom, 3, 15));
  // The rank bound also applies to an encoded block's decoded shape, even though that atom has no
  // payload.
  EXPECT_FALSE(atom_is_well_formed(encoded_atom({1, 1, 1}), 2));
}

}  // namespace
}  // namespace kova
