// Row access: lookups by logical id and concept, label payloads, batches and
// their bounds, and source equivalence over open stores.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "core/hex.h"
#include "store_fixtures.h"

namespace kova::store {
namespace {

using namespace kova::store::testing;

// Hashes the whole artifact with SHA-256 and renders the digest through to_hex. open_all passes
// the result as the expected digest of the verified-read backing, so it covers exactly the bytes
// written to the file.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  ::SHA256(bytes.data(), bytes.size(), digest);
  return to_hex(std::span<const std::uint8_t>(digest, sizeof digest));
}

// Members are destroyed in reverse order, so the stores go before dirs removes the directory and
// its file. fixture owns the payload buffers that the request's spans point into, and moving its
// vectors keeps those buffers where they are.
struct Opened {
  TempDirs dirs;
  Fixture fixture;
  SealedSnapshot sealed;
  std::string path;
  std::vector<TrainingWindowStore> stores;  // bytes, private copy, verified read
};

// Seals one artifact from legacy_fixture and opens it three ways, in a fixed order the tests index
// into, so stores[2] is always the verified-read backing. The defaults match legacy_fixture's own:
// three rows of 64 bytes.
std::unique_ptr<Opened> open_all(std::size_t rows = 3, std::size_t row_bytes = 64) {
  auto o = std::make_unique<Opened>();
  o->fixture = legacy_fixture(rows, row_bytes);
  auto sealed = seal_training_snapshot(o->fixture.request);
  // EXPECT is used rather than ASSERT because gtest's ASSERT macros need a function returning
  // void, and this helper returns a value.
  EXPECT_TRUE(sealed) << sealed.error().text();
  o->sealed = std::move(*sealed);
  o->path = o->dirs.write("a.bcs2", o->sealed.artifact);
  o->stores.push_back(std::move(*TrainingWindowStore::open_bytes(o->sealed.artifact)));
  o->stores.push_back(std::move(*TrainingWindowStore::open_path(o->path)));
  // The verified backing is given the SHA-256 of the same bytes that write placed in the file, so
  // the digest matches the file as written.
  o->stores.push_back(std::move(*TrainingWindowStore::open_verified_path(o->path, sha256_hex(o->sealed.artifact))));
  return o;
}

TEST(Rows, LookupsAndTheirMisses) {
  const auto o = open_all();
  for (const TrainingWindowStore& store : o->stores) {
    SCOPED_TRACE(backing_name(store.backing()));
    // Three rows were sealed, with logical ids 0x10, 0x11 and 0x12, and each is looked up here by
    // its hex text.
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string text = id(static_cast<std::uint8_t>(0x10 + i)).hex();
      const auto row = store.find_row(text);
      ASSERT_TRUE(row);
      EXPECT_EQ((*row)->logical_id.hex(), text);
      Bytes out((*row)->logical_bytes);
      ASSERT_TRUE(store.read_payload(store.row_location(**row), out));
      // Row 2 was sealed over row 1's payload object, so index 2 expects payloads[1]; rows 0 and 1
      // expect their own.
      EXPECT_EQ(out, o->fixture.payloads[i == 2 ? 1 : i]);
    }
    // Unknown ids, including text that is no identity, are NotFound with
    // the text as given.
    for (const std::string& text : {id(0x13).hex(), std::string("A") + id(0x10).hex().substr(1), std::string("row")}) {
      // The three texts are id 0x13, one past the three sealed rows; the hex of 0x10 with its
      // first character replaced by 'A'; and a plain word. Each must come back exactly as passed.
      const auto miss = store.find_row(text);
      ASSERT_FALSE(miss);
      EXPECT_EQ(miss.error().kind, FailureKind::NotFound);
      EXPECT_EQ(miss.error().text(), text);
    }
    // The overload taking a ContentId reports a miss as a null pointer rather than as a failure.
    EXPECT_EQ(store.find_row(id(0x13)), nullptr);
  }
}

// Rows longer than one read piece are read and hashed piece by piece; every
// length around the piece and hash-window boundaries reads back exactly,
// and a change in the last byte or a file cut inside the row is caught.
TEST(Rows, LongRowsReadInPiecesAndVerified) {
  // 131072 is 2 × 65536, and 131073 is one byte past it. Each length is sealed as two rows of that
  // many bytes.
  for (const std::size_t length : {std::size_t{65536 - 29}, std::size_t{131072}, std::size_t{131073}, std::size_t{300001}}) {
    SCOPED_TRACE(length);
    auto o = open_all(2, length);
    for (const TrainingWindowStore& store : o->stores) {
      SCOPED_TRACE(backing_name(store.backing()));
      for (std::size_t i = 0; i < 2; ++i) {
        const PayloadLocation location = store.row_location(store.rows()[i]);
        Bytes out(length);
        ASSERT_TRUE(store.read_payload(location, out));
        EXPECT_EQ(out, o->fixture.payloads[i]);
      }
    }
    // Tampering is aimed at the verified-read store. The row chosen is the last one, and its final
    // byte sits at offset + length - 1.
    const TrainingWindowStore& verified = o->stores[2];
    const PayloadLocation last = verified.row_location(verified.rows()[1]);
    const int writer = ::open(o->path.c_str(), O_WRONLY | O_CLOEXEC);
    // The bitwise NOT of the original last byte always differs from it, so the write is a real
    // change whatever the pattern produced.
    const std::uint8_t flipped[1] = {static_cast<std::uint8_t>(~o->fixture.payloads[1].back())};
    ASSERT_EQ(::pwrite(writer, flipped, 1, static_cast<off_t>(last.offset + length - 1)), 1);
    Bytes out(length);
    const auto changed = verified.read_payload(last, out);
    ASSERT_FALSE(changed);
    // Only the prefix up to the expected identity is matched, since the got value is the hash of
    // the altered bytes.
    EXPECT_TRUE(changed.error().text().starts_with("training row payload changed after validation: expected " +
                                                   last.payload.hex() + ", got "))
        << changed.error().text();
    // Cutting the file one byte short of the row's end must come after the flip check, because the
    // cut also removes the flipped byte. The read then fails as Io, not as a changed payload.
    ASSERT_EQ(::ftruncate(writer, static_cast<off_t>(last.offset + length - 1)), 0);
    ::close(writer);
    const auto cut = verified.read_payload(last, out);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, FailureKind::Io);
    EXPECT_EQ(cut.error().text(), "read training row: unexpected end of file");
  }
}

TEST(Rows, LabelPayloadsByConcept) {
  const auto o = open_all();
  const std::string row = id(0x10).hex();
  for (const TrainingWindowStore& store : o->stores) {
    SCOPED_TRACE(backing_name(store.backing()));
    // Only row 0x10 carries labels: kova.stage with a payload, and kova.withheld without one.
    const auto location = store.find_label_location(row, "kova.stage");
    ASSERT_TRUE(location) << location.error().text();
    EXPECT_EQ(location->what, PayloadWhat::LabelPayload);
    EXPECT_EQ(location->element, ElementType::F32);
    EXPECT_EQ(location->byte_order, ByteOrder::Little);
    // A shape of {2} in f32 is 2 × 4 = 8 bytes, the length of the pattern(8, 0x99) the fixture
    // sealed, so the length and the buffer agree.
    EXPECT_EQ(std::vector<std::uint64_t>(location->shape.begin(), location->shape.end()), std::vector<std::uint64_t>{2});
    Bytes out(location->length);
    ASSERT_TRUE(store.read_payload(*location, out));
    EXPECT_EQ(out, o->fixture.label_payload);

    // A withheld label is known but has no payload. Its location is therefore Invalid rather than
    // NotFound, and the message names both the concept and the row.
    const auto withheld = store.find_label_location(row, "kova.withheld");
    ASSERT_FALSE(withheld);
    EXPECT_EQ(withheld.error().text(), "label payload kova.withheld for row " + row + " is withheld");
    EXPECT_EQ(withheld.error().kind, FailureKind::Invalid);

    // On a known row, an unknown concept makes find_label report the concept alone as what is
    // missing.
    const auto no_concept = store.find_label(row, "kova.other");
    ASSERT_FALSE(no_concept);
    EXPECT_EQ(no_concept.error().kind, FailureKind::NotFound);
    EXPECT_EQ(no_concept.error().text(), "kova.other");
    // A row without any label: the concept is what is missing.
    EXPECT_EQ(store.find_label(id(0x11).hex(), "kova.stage").error().text(), "kova.stage");
    // An unknown row reports the row id. This tells it apart from 0x11 above, a known row with no
    // labels, where the concept is named instead.
    const auto no_row = store.find_label(id(0x19).hex(), "kova.stage");
    ASSERT_FALSE(no_row);
    EXPECT_EQ(no_row.error().text(), id(0x19).hex());
  }
}

TEST(Rows, LabelPayloadChangedUnderAVerifiedReadStoreNamesTheLabel) {
  auto o = open_all();
  // Index 2 is the verified-read backing opened by open_all.
  const TrainingWindowStore& store = o->stores[2];
  const auto location = store.find_label_location(id(0x10).hex(), "kova.stage");
  ASSERT_TRUE(location);
  const int writer = ::open(o->path.c_str(), O_WRONLY | O_CLOEXEC);
  // The label's first byte is pattern(8, 0x99)[0] = (0x99 × 17) mod 256 = 41, so writing 0x7f at
  // the payload's offset changes it.
  const std::uint8_t zero[1] = {0x7f};
  ASSERT_EQ(::pwrite(writer, zero, 1, static_cast<off_t>(location->offset)), 1);
  ::close(writer);
  Bytes out(location->length);
  const auto read = store.read_payload(*location, out);
  ASSERT_FALSE(read);
  // Only the prefix up to the expected identity is fixed; the got part depends on the altered
  // bytes.
  EXPECT_TRUE(read.error().text().starts_with("training label payload payload changed after validation: expected " +
                                              location->payload.hex() + ", got "))
      << read.error().text();
  // A file cut inside the label's payload is a read failure that names it.
  ASSERT_EQ(::truncate(o->path.c_str(), static_cast<off_t>(location->offset + 1)), 0);
  // Truncating to offset + 1 leaves one of the label's eight payload bytes, so the full-length
  // read runs out. This comes after the change check because it removes the bytes that check
  // rehashed.
  const auto cut = store.read_payload(*location, out);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, FailureKind::Io);
  EXPECT_EQ(cut.error().text(), "read training label payload: unexpected end of file");
}

// The byte bound of a batch, on the lengths it materializes: exactly the
// bound passes, a byte more or a sum that overflows does not.
TEST(Rows, BatchByteBound) {
  // Each case lists the lengths of one batch's rows. check_batch_bytes is static and needs no
  // store.
  struct Case {
    std::vector<std::uint64_t> lengths;
    const char* message;  // nullptr: within the bound
  };
  // Traced: {bound - 1, 1} sums to exactly the bound and passes, while {bound, 1} is one over.
  // UINT64_MAX + 1 wraps to 0 in 64-bit arithmetic and must be caught as overflow. UINT64_MAX - 1
  // + 1 = UINT64_MAX does not wrap, so it fails only as too large.
  const std::vector<Case> cases = {
      {{}, nullptr},
      {{kMaxBatchMaterializedBytes}, nullptr},
      {{kMaxBatchMaterializedBytes - 1, 1}, nullptr},
      {{kMaxBatchMaterializedBytes, 1}, "training batch exceeds the KOVA native materialization bound"},
      {{UINT64_MAX, 1}, "training batch materialized-byte count overflow"},
      {{UINT64_MAX - 1, 1}, "training batch exceeds the KOVA native materialization bound"},
  };
  for (const Case& c : cases) {
    const auto got = TrainingWindowStore::check_batch_bytes(c.lengths);
    if (c.message == nullptr) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.message);
      EXPECT_EQ(got.error().kind, FailureKind::Invalid);
    }
  }
}

// Two rows of 65536 bytes each, so that 4096 of them reach the byte bound exactly further down.
TEST(Rows, BatchBoundsAndOrder) {
  const auto o = open_all(2, 65536);
  const std::string a = id(0x10).hex();
  const std::string b = id(0x11).hex();
  for (const TrainingWindowStore& store : o->stores) {
    SCOPED_TRACE(backing_name(store.backing()));
    const std::vector<std::string_view> ids = {b, a, b};
    // For ids {b, a, b}, results keep request order and allow repeats. Entry 0 is row 1 (b), entry
    // 1 is row 0 (a), and three entries come back.
    const auto batch = store.resolve_batch(ids);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 3u);
    EXPECT_EQ((*batch)[0].payload, store.rows()[1].payload);
    EXPECT_EQ((*batch)[1].payload, store.rows()[0].payload);

    // More than 65,536 ids: refused before any is looked up.
    const std::vector<std::string_view> too_many(kMaxBatchRows + 1, "unknown");
    EXPECT_EQ(store.resolve_batch(too_many).error().text(), "training batch exceeds the KOVA native batch row bound");
    // The static count check accepts kMaxBatchRows itself and refuses one more.
    EXPECT_FALSE(TrainingWindowStore::check_batch_count(kMaxBatchRows + 1));
    EXPECT_TRUE(TrainingWindowStore::check_batch_count(kMaxBatchRows));

    const std::vector<std::string_view> unknown = {a, "nope", "later"};
    // Of the two unknown ids, the first in request order, nope, is the one reported; a resolves
    // before it.
    EXPECT_EQ(store.resolve_batch(unknown).error().text(), "nope");
    EXPECT_EQ(store.resolve_batch(unknown).error().kind, FailureKind::NotFound);

    // 4,096 rows of 64 KiB is exactly 256 MiB; one more is above the bound
    // of the path backings, and the in-place backing materializes nothing.
    std::vector<std::string_view> full(4096, a);
    // 4096 × 65536 = 268435456 bytes, which passes on every backing.
    EXPECT_TRUE(store.resolve_batch(full));
    // b adds another 65536 bytes, which is one row past the bound wherever rows are materialized.
    full.push_back(b);
    const auto over = store.resolve_batch(full);
    if (store.materializes_rows()) {
      ASSERT_FALSE(over);
      EXPECT_EQ(over.error().text(), "training batch exceeds the KOVA native materialization bound");
    } else {
      EXPECT_TRUE(over);
    }
  }
}

TEST(Rows, SourceEquivalenceOverEveryPairOfBackings) {
  const auto o = open_all();
  // Every ordered pair is checked, including each store with itself, nine in all. The receipt
  // takes its first snapshot id from the first argument.
  for (const TrainingWindowStore& first : o->stores) {
    for (const TrainingWindowStore& second : o->stores) {
      const auto receipt = verify_store_source_equivalence(first, second);
      ASSERT_TRUE(receipt) << receipt.error().text();
      EXPECT_EQ(receipt->row_count, 3u);
      EXPECT_EQ(receipt->first_snapshot_id, first.snapshot_id());
    }
  }
  // Other roots, same windows: equivalent. Other bytes: not.
  Fixture other_roots = legacy_fixture();
  // The fixture had two roots, d1 and d0. One different root gives another sealed snapshot over
  // the same rows and labels.
  other_roots.request.dataset_roots = {id(0xde)};
  const auto rerooted = seal_training_snapshot(other_roots.request);
  ASSERT_TRUE(rerooted);
  const auto rerooted_store = TrainingWindowStore::open_bytes(rerooted->artifact);
  ASSERT_TRUE(rerooted_store);
  const auto receipt = verify_store_source_equivalence(o->stores[2], *rerooted_store);
  ASSERT_TRUE(receipt) << receipt.error().text();
  // The receipt counts the second store's roots, so a count of 1 confirms the rerooted store was
  // the one compared.
  EXPECT_EQ(receipt->second_dataset_root_count, 1u);
}

TEST(Rows, SourceEquivalenceReportsAChangedFileAsItsReadFailure) {
  auto o = open_all();
  const TrainingWindowStore& verified = o->stores[2];
  // Truncating at row 0's offset removes row 0's payload, and everything after it, from the file
  // under the verified store.
  const PayloadLocation location = verified.row_location(verified.rows()[0]);
  const int writer = ::open(o->path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::ftruncate(writer, static_cast<off_t>(location.offset)), 0);
  ::close(writer);
  // The failure is passed through with the read's own kind and text, identical to what a direct
  // read_payload gives on the cut file.
  const auto receipt = verify_store_source_equivalence(o->stores[0], verified);
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error().kind, FailureKind::Io);
  EXPECT_EQ(receipt.error().text(), "read training row: unexpected end of file");
}

}  // namespace
}  // namespace kova::store
