// Source equivalence: dataset-root and logical-window sets and the receipt
// as canonical bytes written by hand, identities recomputed with the BLAKE3
// C API and PyPI blake3, every refusal as a table, and bounds refused before
// work.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "training/equivalence.h"
#include "training/snapshot.h"
#include "identity_oracle.h"

namespace kova::training {
namespace {

using oracle::blake3_domain_hash;
// Returns 64 hex digits that repeat the two-digit pattern, so h("ab") is the hex text of id(0xab);
// expected JSON is built from this rather than from ContentId::hex.
std::string h(const char* two) { return oracle::repeated_hex(two); }
// Every byte of the identity is set to the one value, so tests can tell identities apart by a
// single byte, as in id(0x81) against id(0x82).
ContentId id(std::uint8_t byte) { return ContentId::filled(byte); }

// Distinct identities from a counter, for long lists.
ContentId counted(std::uint64_t n) {
  // Only the last eight bytes are written below, so identities from this helper differ only there.
  ContentId out;
  // Writes n big-endian into bytes 24 to 31: for n = 0x0102, bytes[31] = 0x02 and bytes[30] =
  // 0x01. Distinct n below 2^64 therefore give distinct identities.
  for (int i = 0; i < 8; ++i) out.bytes[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// --- Dataset-root sets ----------------------------------------------------------------

TEST(DatasetRootSet, CanonicalBytesAndIdentityWhateverTheInputOrder) {
  // The expected text is a JSON array of hex strings in ascending order, 01 before ff, with no
  // spaces, whichever input order produced it.
  const std::string expected = R"([")" + h("01") + R"(",")" + h("ff") + R"("])";
  // Both input orders must give the same bytes and identity, so both functions sort the roots
  // before writing them.
  for (const std::vector<ContentId>& roots : {std::vector{id(0x01), id(0xff)}, std::vector{id(0xff), id(0x01)}}) {
    auto bytes = dataset_root_set_canonical_json(roots);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, expected);
    auto identity = dataset_root_set_content_id(roots);
    ASSERT_TRUE(identity);
    // PyPI blake3 over "org.glenhaven.kova.training.dataset-root-set-v1"
    // 0x00 and the bytes above.
    EXPECT_EQ(identity->hex(), "a4cd561068d3b1d933c2bf7b8647b61d43ad0d23947d6bee6e3acd2a3341caa8");
    // The oracle hashes the domain, a 0x00 byte and the expected bytes with the BLAKE3 C API
    // directly, so the identity is checked against a hash that does not use the library's own
    // hasher.
    EXPECT_EQ(*identity, blake3_domain_hash("org.glenhaven.kova.training.dataset-root-set-v1", expected));
  }
}

// A duplicate is refused by name: the error text carries the repeated root's hex, not a generic
// message.
TEST(DatasetRootSet, RootGivenTwiceIsNamed) {
  // The two copies of 07 are not next to each other in the input, so the check cannot rely on the
  // order the roots are given in.
  const std::vector<ContentId> roots = {id(0x07), id(0x02), id(0x07)};
  auto identity = dataset_root_set_content_id(roots);
  ASSERT_FALSE(identity);
  // The identity and the canonical JSON give the same text, so both paths run the same duplicate
  // check.
  EXPECT_EQ(identity.error().text(), "duplicate dataset root " + h("07"));
  EXPECT_EQ(dataset_root_set_canonical_json(roots).error().text(), "duplicate dataset root " + h("07"));
}

// Each root takes 64 hex digits, two quotes and a comma or closing bracket (67 bytes), plus the
// opening bracket: 67 × 250406 + 1 = 16777203, below 16777216. At 250407 roots the total is
// 16777270, which is over the bound.
TEST(DatasetRootSet, BoundIsTheCanonicalBound) {
  // 67 bytes a root plus one: 250406 roots take 16777203 bytes and pass,
  // one more passes the 16 MiB bound and is refused before sorting.
  std::vector<ContentId> roots;
  // Room for the extra root pushed at the end.
  roots.reserve(250407);
  // Pushed in descending order, 250406 down to 1, so the passing case sorts the whole list in
  // reverse.
  for (std::uint64_t i = 250406; i > 0; --i) roots.push_back(counted(i));
  auto bytes = dataset_root_set_canonical_json(roots);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 16777203u);
  EXPECT_TRUE(dataset_root_set_content_id(roots));
  // counted(1) is already present, so the list is both too long and duplicated. The refusal text
  // shows which check runs first.
  roots.push_back(counted(1));  // also a duplicate: the bound answers first
  auto refused = dataset_root_set_content_id(roots);
  ASSERT_FALSE(refused);
  // The size refusal uses the general program-mismatch text, not a message that names the bound.
  EXPECT_EQ(refused.error().text(), "training program does not match its semantic authority");
}

// --- Snapshots and stores ------------------------------------------------------------

TrainingRow plain_row() {
  // Four one-byte u8 elements in shape {4}, so logical_bytes is 4. Its payload 0x81 is the frame
  // that window_frames stores as four bytes.
  TrainingRow row;
  row.byte_order = ByteOrder::NotApplicable;
  row.element = ElementType::U8;
  row.group = id(0xa1);
  row.label = id(0xa2);
  row.split = id(0xa3);
  row.logical_bytes = 4;
  row.shape = {4};
  row.logical_id = id(0x11);
  row.payload = id(0x81);
  return row;
}

// f32 with shape {2} gives 8 logical bytes. The encoding says the row is stored as 3 u8 bytes
// under payload 0x92, with capabilities 1. window_frames has no frame for the logical payload
// 0x82, only for the stored form.
TrainingRow encoded_row() {
  TrainingRow row = plain_row();
  row.byte_order = ByteOrder::Little;
  row.element = ElementType::F32;
  row.logical_bytes = 8;
  row.shape = {2};
  row.logical_id = id(0x12);
  row.payload = id(0x82);
  row.encoding = TrainingRowEncoding{1, 3, ElementType::U8, id(0x92)};
  return row;
}

// One present association for row 0x11 with a two-byte u8 payload 0x83, and one withheld
// association for row 0x12 with no payload, which kWindowsJson writes as null.
std::vector<TrainingLabelPayloadAssociation> labels() {
  TrainingLabelPayloadAssociation present;
  present.concept_name = "eeg.sleep";
  present.logical_id = id(0x11);
  present.presence = LabelPresence::Present;
  present.payload = TrainingAssociatedPayload{ByteOrder::NotApplicable, ElementType::U8, 2, id(0x83), {2}};
  TrainingLabelPayloadAssociation withheld;
  withheld.concept_name = "a.b";
  withheld.logical_id = id(0x12);
  withheld.presence = LabelPresence::Withheld;
  // The canonical bytes list the row-0x11 association first, although "a.b" sorts before
  // "eeg.sleep". The order follows the row, not the concept name.
  return {withheld, present};  // given out of order: building sorts
}

// Rows are given encoded first, but kWindowsJson lists the plain row (0x11) first. The spec,
// profile and decision log become the first three array elements, and the roots do not appear in
// the window bytes at all.
SnapshotSealingInput window_input(std::vector<ContentId> roots) {
  SnapshotSealingInput input;
  input.dataset_roots = std::move(roots);
  input.rows = {encoded_row(), plain_row()};
  input.label_payloads = labels();
  input.profile = TrainingProfile::Balanced;
  input.spec_id = id(0x61);
  input.decision_log_id = id(0x62);
  return input;
}

// A failed build is reported with its error text, and a default snapshot is returned so the test
// keeps running; later assertions on that snapshot then fail.
TrainingSnapshot build(SnapshotSealingInput input) {
  auto snapshot = build_snapshot_for_sealing(std::move(input));
  EXPECT_TRUE(snapshot) << snapshot.error().text();
  return snapshot ? *snapshot : TrainingSnapshot{};
}

// Payload frames by identity, as an opened store hands them out.
class FrameMap : public StoredPayloads {
 public:
  // Frames keyed by payload identity. reads counts every call, hits and misses alike, so tests can
  // see how many payloads verification fetched.
  std::map<ContentId, std::vector<std::uint8_t>> frames;
  int reads = 0;
  TrainingResult<std::span<const std::uint8_t>> stored_bytes(const ContentId& payload) override {
    ++reads;
    const auto found = frames.find(payload);
    // An unknown identity becomes a MissingPayloadFrame error that names it, with text "missing
    // payload frame <hex>".
    if (found == frames.end()) return training_fail(TrainingError::with(TrainingErrorKind::MissingPayloadFrame, payload));
    // The span points into the map's vector and stays valid only while that entry is neither
    // replaced nor erased.
    return std::span<const std::uint8_t>(found->second);
  }
};

// One frame for the plain row's payload (4 bytes), one for the encoded row's stored form, and one
// for the label payload (2 bytes).
FrameMap window_frames() {
  FrameMap frames;
  frames.frames[id(0x81)] = {1, 2, 3, 4};
  // Three bytes, matching stored_bytes 3 in encoded_row.
  frames.frames[id(0x92)] = {9, 9, 9};  // the stored form of the encoded row
  frames.frames[id(0x83)] = {5, 6};
  return frames;
}

// --- Logical-window sets ---------------------------------------------------------------

const std::string kWindowsJson =
    R"([")" + h("61") + R"(","balanced",")" + h("62") + R"(",[{"byte_order":"not-applicable","element":"u8","group":")" +
    h("a1") + R"(","label":")" + h("a2") + R"(","logical_bytes":4,"logical_id":")" + h("11") + R"(","payload":")" +
    h("81") + R"(","shape":[4],"split":")" + h("a3") +
    R"("},{"byte_order":"little","element":"f32","encoding":{"capabilities":1,"stored_bytes":3,"stored_element":"u8","stored_payload":")" +
    h("92") + R"("},"group":")" + h("a1") + R"(","label":")" + h("a2") + R"(","logical_bytes":8,"logical_id":")" +
    h("12") + R"(","payload":")" + h("82") + R"(","shape":[2],"split":")" + h("a3") +
    R"("}],[{"concept":"eeg.sleep","logical_id":")" + h("11") +
    R"(","payload":{"byte_order":"not-applicable","element":"u8","logical_bytes":2,"payload":")" + h("83") +
    R"(","shape":[2]},"presence":"present"},{"concept":"a.b","logical_id":")" + h("12") +
    R"(","payload":null,"presence":"withheld"}]])";
// PyPI blake3 over "org.glenhaven.kova.training.logical-window-set-v1" 0x00
// and the bytes above.
constexpr std::string_view kWindowsId = "0cc2bab410a5fed300ebcc3924f578f399dc2e4782f674e1038253fb04756b7c";

// The expected bytes form an array of spec, profile, decision log, rows and label associations.
// Each object has its keys in alphabetical order, and the encoding object appears only on the
// encoded row.
TEST(LogicalWindowSet, CanonicalBytesAndIdentity) {
  // The roots are given out of order here, and they have no effect on these bytes.
  const TrainingSnapshot snapshot = build(window_input({id(0xd1), id(0xd0)}));
  auto bytes = logical_window_set_canonical_json(snapshot);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, kWindowsJson);
  auto identity = logical_window_set_content_id(snapshot);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->hex(), kWindowsId);
  EXPECT_EQ(*identity, blake3_domain_hash("org.glenhaven.kova.training.logical-window-set-v1", kWindowsJson));
}

// With no label associations, the fifth element of the array is still written, as [].
TEST(LogicalWindowSet, NoLabelAssociationsIsAnEmptyArray) {
  SnapshotSealingInput input = window_input({id(0xd0)});
  input.label_payloads.clear();
  const TrainingSnapshot snapshot = build(std::move(input));
  auto bytes = logical_window_set_canonical_json(snapshot);
  ASSERT_TRUE(bytes) << bytes.error().text();
  // The bytes end with the last row's closing brace, the rows array's bracket, an empty array and
  // the outer bracket.
  EXPECT_TRUE(bytes->ends_with(R"("}],[]])")) << *bytes;
}

TEST(LogicalWindowSet, UncheckedSnapshotIsRefused) {
  TrainingSnapshot snapshot = build(window_input({id(0xd0)}));
  // The flag is cleared after a successful build, so only the sealed check can refuse this
  // snapshot.
  snapshot.sealed = false;
  EXPECT_EQ(logical_window_set_content_id(snapshot).error().text(), "training snapshot is not sealed");
}

// --- Receipts ------------------------------------------------------------------------

SourceEquivalenceReceipt sample_receipt() {
  // schema and verified keep their defaults, which the expected bytes in the next test show as the
  // v1 schema and true.
  SourceEquivalenceReceipt r;
  r.first_dataset_root_count = 2;
  r.first_dataset_roots_id = id(0xa1);
  r.first_snapshot_id = id(0xb1);
  r.logical_windows_id = id(0xc1);
  r.row_count = 3;
  r.second_dataset_root_count = 1;
  r.second_dataset_roots_id = id(0xa2);
  r.second_snapshot_id = id(0xb2);
  return r;
}

TEST(SourceEquivalenceReceipt, CanonicalBytesAndIdentity) {
  // Keys are alphabetical, schema and verified included. Counts are bare numbers and identities
  // are quoted hex.
  const std::string expected =
      R"({"first_dataset_root_count":2,"first_dataset_roots_id":")" + h("a1") + R"(","first_snapshot_id":")" +
      h("b1") + R"(","logical_windows_id":")" + h("c1") +
      R"(","row_count":3,"schema":"org.glenhaven.kova.training.source-equivalence-receipt-v1","second_dataset_root_count":1,"second_dataset_roots_id":")" +
      h("a2") + R"(","second_snapshot_id":")" + h("b2") + R"(","verified":true})";
  auto bytes = source_equivalence_receipt_canonical_json(sample_receipt());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, expected);
  auto identity = source_equivalence_receipt_content_id(sample_receipt());
  ASSERT_TRUE(identity);
  // PyPI blake3 over "org.glenhaven.kova.training.source-equivalence-receipt-v1"
  // 0x00 and the bytes above.
  EXPECT_EQ(identity->hex(), "9d22126a4d1db370bc5b6f46dfd669e5c97e8380609260916b120c8af6aff9a3");
  EXPECT_EQ(*identity, blake3_domain_hash("org.glenhaven.kova.training.source-equivalence-receipt-v1", expected));
  // Encoding returns the bytes and the identity together, and both must equal what the separate
  // calls produced.
  auto encoded = encode_source_equivalence_receipt(sample_receipt());
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->canonical_json, expected);
  EXPECT_EQ(encoded->receipt_id, *identity);
}

TEST(SourceEquivalenceReceipt, CheckRefusesEveryBrokenReceipt) {
  // Four copies of the sample, each broken one way: schema one character short, schema with
  // another version suffix, verified false, row_count 0.
  std::vector<SourceEquivalenceReceipt> broken(4, sample_receipt());
  broken[0].schema.pop_back();
  broken[1].schema = "org.glenhaven.kova.training.source-equivalence-receipt-v2";
  broken[2].verified = false;
  broken[3].row_count = 0;
  for (const auto& r : broken) {
    // All three entry points refuse with the same text, so the bytes and the identity both run the
    // check first.
    EXPECT_EQ(check_source_equivalence_receipt(r).error().text(), "invalid source equivalence receipt");
    EXPECT_EQ(source_equivalence_receipt_canonical_json(r).error().text(), "invalid source equivalence receipt");
    EXPECT_EQ(source_equivalence_receipt_content_id(r).error().text(), "invalid source equivalence receipt");
  }
}

// --- Verification -------------------------------------------------------------------

TEST(SourceEquivalence, DifferentRootsAreEquivalent) {
  // The two snapshots share rows, labels, spec, profile and decision log, and differ only in
  // dataset roots: two roots given out of order against one other root.
  const TrainingSnapshot first = build(window_input({id(0xd1), id(0xd0)}));
  const TrainingSnapshot second = build(window_input({id(0xe0)}));
  FrameMap first_frames = window_frames();
  FrameMap second_frames = window_frames();
  // Each side is a snapshot paired with the store that serves its payload frames.
  auto receipt = verify_source_equivalence({first, first_frames}, {second, second_frames});
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->first_snapshot_id, *snapshot_content_id(first));
  EXPECT_EQ(receipt->second_snapshot_id, *snapshot_content_id(second));
  // The snapshots differ only in roots, so their identities differing shows the roots are part of
  // the snapshot identity.
  EXPECT_NE(receipt->first_snapshot_id, receipt->second_snapshot_id);
  // The root-set identity is recomputed over the sorted list, matching the d1, d0 order the first
  // side was built with.
  EXPECT_EQ(receipt->first_dataset_roots_id, *dataset_root_set_content_id(std::vector{id(0xd0), id(0xd1)}));
  EXPECT_EQ(receipt->second_dataset_roots_id, *dataset_root_set_content_id(std::vector{id(0xe0)}));
  EXPECT_EQ(receipt->first_dataset_root_count, 2u);
  EXPECT_EQ(receipt->second_dataset_root_count, 1u);
  // The window identity equals the constant from the standalone window test, and so does not
  // depend on either side's roots.
  EXPECT_EQ(receipt->logical_windows_id.hex(), kWindowsId);
  EXPECT_EQ(receipt->logical_windows_id, *logical_window_set_content_id(second));
  // row_count counts rows (2); the two label associations are not included.
  EXPECT_EQ(receipt->row_count, 2u);
  EXPECT_TRUE(receipt->verified);
  EXPECT_EQ(receipt->schema, "org.glenhaven.kova.training.source-equivalence-receipt-v1");
  // The physical payload of each row was read from both stores: the stored
  // form of the encoded row, the logical payload of the plain one.
  EXPECT_EQ(first_frames.reads, 2);
  EXPECT_EQ(second_frames.reads, 2);

  // Order-sensitive: swapping the stores swaps the fields and the identity.
  auto swapped = verify_source_equivalence({second, second_frames}, {first, first_frames});
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->first_snapshot_id, receipt->second_snapshot_id);
  EXPECT_EQ(swapped->second_dataset_roots_id, receipt->first_dataset_roots_id);
  EXPECT_EQ(swapped->first_dataset_root_count, 1u);
  // The first and second fields trade places, so the receipt bytes, and with them its identity,
  // change.
  EXPECT_NE(*source_equivalence_receipt_content_id(*swapped), *source_equivalence_receipt_content_id(*receipt));
}

TEST(SourceEquivalence, OneArtifactGivenTwice) {
  // The snapshot is built once and given on both sides.
  const TrainingSnapshot snapshot = build(window_input({id(0xd0)}));
  FrameMap frames = window_frames();
  FrameMap copy = window_frames();
  // As one object (its frames are not read against themselves) and as two
  // opened copies of the same artifact.
  for (FrameMap* second : {&frames, &copy}) {
    auto receipt = verify_source_equivalence({snapshot, frames}, {snapshot, *second});
    ASSERT_TRUE(receipt) << receipt.error().text();
    // With one artifact on both sides, each first field equals its second field.
    EXPECT_EQ(receipt->first_snapshot_id, receipt->second_snapshot_id);
    EXPECT_EQ(receipt->first_dataset_roots_id, receipt->second_dataset_roots_id);
    EXPECT_TRUE(source_equivalence_receipt_content_id(*receipt));
  }
}

// Labels are cleared because the withheld association points at row 0x12, which none of these
// three rows has.
TEST(SourceEquivalence, SharedPayloadIsComparedOnce) {
  // Three rows over one stored frame: one read per store, however many rows
  // name it.
  SnapshotSealingInput input = window_input({id(0xd0)});
  input.label_payloads.clear();
  input.rows = {plain_row(), plain_row(), plain_row()};
  // The three rows differ only in logical id (0x11, 0x13, 0x14) and all name payload 0x81.
  input.rows[1].logical_id = id(0x13);
  input.rows[2].logical_id = id(0x14);
  const TrainingSnapshot snapshot = build(std::move(input));
  FrameMap first = window_frames();
  FrameMap second = window_frames();
  auto receipt = verify_source_equivalence({snapshot, first}, {snapshot, second});
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->row_count, 3u);
  // One read per store for three rows: payload identities are deduplicated before any frame is
  // fetched.
  EXPECT_EQ(first.reads, 1);
  EXPECT_EQ(second.reads, 1);
}

// Each case changes the second artifact; none is equivalent, and all say
// so with the one message.
struct RefusalCase {
  // Used as the test-name suffix by the instantiation's name generator.
  const char* name;
  // Changes the second side's sealing input before build; null leaves it unchanged.
  void (*snapshot)(SnapshotSealingInput&);
  // Changes the second side's frames; null leaves them unchanged.
  void (*frames)(FrameMap&);
};

class SourceEquivalenceRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SourceEquivalenceRefusal, NotEquivalent) {
  // The first side is always the unchanged window input, on root d0.
  const TrainingSnapshot first = build(window_input({id(0xd0)}));
  SnapshotSealingInput input = window_input({id(0xd0)});
  // Both sides use root d0, so any refusal comes from the mutation, not from the roots.
  if (GetParam().snapshot) GetParam().snapshot(input);
  const TrainingSnapshot second = build(std::move(input));
  FrameMap first_frames = window_frames();
  FrameMap second_frames = window_frames();
  if (GetParam().frames) GetParam().frames(second_frames);
  auto receipt = verify_source_equivalence({first, first_frames}, {second, second_frames});
  ASSERT_FALSE(receipt);
  // Every difference, in the snapshot or in the frame bytes, gives the one
  // SourceEquivalenceUnavailable text, not a message that names the difference.
  EXPECT_EQ(receipt.error().text(), "training stores do not expose source-equivalent windows");
}

using Input = SnapshotSealingInput;
// Indexes are into the input before build sorts: rows[0] is the encoded row and rows[1] the plain
// one, label_payloads[0] is the withheld "a.b" and [1] the present one. The last two cases change
// only the second store's frames: the plain payload keeps its length but one byte differs, and the
// stored form is one byte short.
INSTANTIATE_TEST_SUITE_P(
    Conditions, SourceEquivalenceRefusal,
    ::testing::Values(
        RefusalCase{"Spec", [](Input& in) { in.spec_id = id(0x66); }, nullptr},
        RefusalCase{"Profile", [](Input& in) { in.profile = TrainingProfile::Speed; }, nullptr},
        RefusalCase{"DecisionLog", [](Input& in) { in.decision_log_id = id(0x66); }, nullptr},
        RefusalCase{"RowCount",
                    [](Input& in) {
                      // Removes the plain row, whose logical id is 0x11.
                      in.rows.pop_back();
                      // The present association points at row 0x11, which is gone, so all labels
                      // are cleared to keep build succeeding.
                      in.label_payloads.clear();
                    },
                    nullptr},
        RefusalCase{"RowGroup", [](Input& in) { in.rows[1].group = id(0x66); }, nullptr},
        RefusalCase{"RowLabel", [](Input& in) { in.rows[1].label = id(0x66); }, nullptr},
        RefusalCase{"RowSplit", [](Input& in) { in.rows[1].split = id(0x66); }, nullptr},
        RefusalCase{"RowPayload", [](Input& in) { in.rows[1].payload = id(0x66); }, nullptr},
        RefusalCase{"RowElement",
                    [](Input& in) {
                      // i8 is also one byte per element, so the four-byte extent stays as it was
                      // and only the element name differs.
                      in.rows[1].element = ElementType::I8;
                    },
                    nullptr},
        RefusalCase{"RowByteOrder", [](Input& in) { in.rows[0].byte_order = ByteOrder::Big; }, nullptr},
        RefusalCase{"RowShape",
                    [](Input& in) {
                      // {2, 2} still holds four one-byte elements, so logical_bytes 4 still fits.
                      in.rows[1].shape = {2, 2};
                    },
                    nullptr},
        RefusalCase{"RowUtf8LogicalBytes",
                    [](Input& in) {
                      // Both the element and the byte count change, and build is still expected to
                      // accept the row.
                      in.rows[1].element = ElementType::Utf8;
                      in.rows[1].logical_bytes = 5;
                    },
                    nullptr},
        RefusalCase{"RowEncodingDropped",
                    [](Input& in) {
                      // Drops the encoding from the encoded row, so its stored form no longer
                      // appears in the snapshot.
                      in.rows[0].encoding.reset();
                    },
                    nullptr},
        RefusalCase{"RowEncodingCapabilities", [](Input& in) { in.rows[0].encoding->capabilities = 2; }, nullptr},
        RefusalCase{"RowEncodingStoredBytes", [](Input& in) { in.rows[0].encoding->stored_bytes = 4; }, nullptr},
        RefusalCase{"RowEncodingStoredElement",
                    [](Input& in) { in.rows[0].encoding->stored_element = ElementType::I8; }, nullptr},
        RefusalCase{"RowEncodingStoredPayload", [](Input& in) { in.rows[0].encoding->stored_payload = id(0x66); },
                    nullptr},
        RefusalCase{"LabelCount", [](Input& in) { in.label_payloads.pop_back(); }, nullptr},
        RefusalCase{"LabelConcept", [](Input& in) { in.label_payloads[0].concept_name = "a.c"; }, nullptr},
        RefusalCase{"LabelPresence",
                    [](Input& in) { in.label_payloads[0].presence = LabelPresence::Redacted; }, nullptr},
        RefusalCase{"LabelPayload", [](Input& in) { in.label_payloads[1].payload->payload = id(0x66); }, nullptr},
        RefusalCase{"LabelPayloadShape",
                    [](Input& in) {
                      // {1, 2} keeps two elements, so the two-byte payload still fits.
                      in.label_payloads[1].payload->shape = {1, 2};
                    },
                    nullptr},
        RefusalCase{"PlainPayloadBytes", nullptr, [](FrameMap& f) { f.frames[id(0x81)] = {1, 2, 3, 5}; }},
        RefusalCase{"StoredFormBytes", nullptr, [](FrameMap& f) { f.frames[id(0x92)] = {9, 9}; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourceEquivalence, FailuresOfIdentitiesAndReadsPropagate) {
  const TrainingSnapshot first = build(window_input({id(0xd0)}));
  FrameMap frames = window_frames();
  FrameMap missing = window_frames();
  // Only the second store loses the encoded row's stored form.
  missing.frames.erase(id(0x92));
  auto read = verify_source_equivalence({first, frames}, {first, missing});
  ASSERT_FALSE(read);
  // A read failure keeps its own kind and text instead of being turned into the equivalence
  // message.
  EXPECT_EQ(read.error().text(), "missing payload frame " + h("92"));

  // Equal records that fail the snapshot check: the comparisons pass and
  // the identity's failure is the result.
  TrainingSnapshot unsealed = first;
  // Both sides hold the same unsealed snapshot, so every comparison finds them equal.
  unsealed.sealed = false;
  FrameMap other = window_frames();
  // A separate store on the second side, so frames are read from both.
  auto identity = verify_source_equivalence({unsealed, frames}, {unsealed, other});
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().text(), "training snapshot is not sealed");
  // A difference is reported before the identities are computed.
  TrainingSnapshot changed = unsealed;
  // Both sides are unsealed, yet the profile difference is what gets reported.
  changed.profile = TrainingProfile::Memory;
  EXPECT_EQ(verify_source_equivalence({unsealed, frames}, {changed, other}).error().text(),
            "training stores do not expose source-equivalent windows");
}

}  // namespace
}  // namespace kova::training
