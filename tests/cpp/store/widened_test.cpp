// Widened row delivery: i24 rows in both byte orders delivered as
// sign-extended int32 from every backing, other rows exactly as stored,
// verification before widening on the path backings, and the batch bounds
// counting the bytes that are materialized.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>

#include "core/hex.h"
#include "store/widened.h"
#include "store_fixtures.h"

namespace kova::store {
namespace {

using namespace kova::store::testing;

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  ::SHA256(bytes.data(), bytes.size(), digest);
  return to_hex(std::span<const std::uint8_t>(digest, sizeof digest));
}

// The signed value of three bytes, least significant first, by arithmetic.
std::int32_t value_of(std::uint8_t least, std::uint8_t middle, std::uint8_t most) {
  std::int64_t v = least + 256 * middle + 65536 * static_cast<std::int64_t>(most);
  return static_cast<std::int32_t>(v >= (1 << 23) ? v - (1 << 24) : v);
}

struct RowSpec {
  std::uint8_t id;
  ElementType element;
  ByteOrder order;
  std::vector<std::uint64_t> shape;
};

// Row 0x20: i24 little [2, 5] with the edge values first; 0x21: i24 big
// [7] (an odd count); 0x22: i16 little [2, 3]; 0x23: f32 big [3]; 0x24: u8
// [5]; 0x25: utf8.
const RowSpec kRows[] = {
    {0x20, ElementType::I24, ByteOrder::Little, {2, 5}}, {0x21, ElementType::I24, ByteOrder::Big, {7}},
    {0x22, ElementType::I16, ByteOrder::Little, {2, 3}}, {0x23, ElementType::F32, ByteOrder::Big, {3}},
    {0x24, ElementType::U8, ByteOrder::NotApplicable, {5}}, {0x25, ElementType::Utf8, ByteOrder::NotApplicable, {1}},
};

Bytes payload_of(const RowSpec& spec) {
  std::uint64_t count = 1;
  for (const std::uint64_t d : spec.shape) count *= d;
  if (spec.element == ElementType::Utf8) return {'h', 'i'};
  Bytes bytes = pattern(static_cast<std::size_t>(count * *element_width(spec.element)), spec.id);
  if (spec.element == ElementType::I24 && spec.order == ByteOrder::Little) {
    // 0x7fffff, 0x800000, -1, 0 first.
    const std::uint8_t edges[] = {0xff, 0xff, 0x7f, 0x00, 0x00, 0x80, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00};
    std::copy(std::begin(edges), std::end(edges), bytes.begin());
  }
  return bytes;
}

std::vector<std::int32_t> expected_values(const RowSpec& spec, const Bytes& payload) {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i + 3 <= payload.size(); i += 3) {
    out.push_back(spec.order == ByteOrder::Little ? value_of(payload[i], payload[i + 1], payload[i + 2])
                                                  : value_of(payload[i + 2], payload[i + 1], payload[i]));
  }
  return out;
}

struct Opened {
  TempDirs dirs;
  std::vector<Bytes> payloads;
  SealedSnapshot sealed;
  std::string path;
  std::vector<TrainingWindowStore> stores;  // bytes, private copy, verified read
};

std::unique_ptr<Opened> open_all(std::span<const RowSpec> specs) {
  auto o = std::make_unique<Opened>();
  Fixture f = legacy_fixture(0, 1, false);
  for (const RowSpec& spec : specs) o->payloads.push_back(payload_of(spec));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    SealingRow row;
    row.logical_id = id(specs[i].id);
    row.group = id(0x11);
    row.label = id(0x22);
    row.split = id(0x33);
    row.element = specs[i].element;
    row.byte_order = specs[i].order;
    row.shape = specs[i].shape;
    if (specs[i].element == ElementType::Utf8) row.shape = {o->payloads[i].size()};
    row.payload = span_of(o->payloads[i]);
    f.request.rows.push_back(std::move(row));
  }
  auto sealed = seal_training_snapshot(f.request);
  EXPECT_TRUE(sealed) << sealed.error().text();
  o->sealed = std::move(*sealed);
  o->path = o->dirs.write("a.bcs2", o->sealed.artifact);
  o->stores.push_back(std::move(*TrainingWindowStore::open_bytes(o->sealed.artifact)));
  o->stores.push_back(std::move(*TrainingWindowStore::open_path(o->path)));
  o->stores.push_back(std::move(*TrainingWindowStore::open_verified_path(o->path, sha256_hex(o->sealed.artifact))));
  return o;
}

TEST(WidenedRows, I24IsSignExtendedAndEveryOtherElementIsAsStored) {
  const auto o = open_all(kRows);
  for (const TrainingWindowStore& store : o->stores) {
    SCOPED_TRACE(backing_name(store.backing()));
    WidenedRows rows(store);
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
      const RowSpec& spec = kRows[i];
      SCOPED_TRACE(static_cast<int>(spec.id));
      const auto located = rows.locate(id(spec.id).hex());
      ASSERT_TRUE(located) << located.error().text();
      const WidenedPayload& p = *located;
      EXPECT_EQ(std::vector<std::uint64_t>(p.stored.shape.begin(), p.stored.shape.end()),
                spec.element == ElementType::Utf8 ? std::vector<std::uint64_t>{2} : spec.shape);
      EXPECT_EQ(p.stored.length, o->payloads[i].size());
      Bytes out(p.length, 0xAA);
      ASSERT_TRUE(rows.read(p, out));
      if (spec.element == ElementType::I24) {
        EXPECT_TRUE(p.widened);
        EXPECT_EQ(p.element, ElementType::I32);
        EXPECT_EQ(p.byte_order, ByteOrder::Little);  // x86-64
        EXPECT_EQ(p.length, o->payloads[i].size() / 3 * 4);
        EXPECT_FALSE(rows.in_place(p));
        EXPECT_EQ(rows.materialized_bytes(p), p.length);
        std::vector<std::int32_t> values(out.size() / 4);
        std::memcpy(values.data(), out.data(), out.size());
        EXPECT_EQ(values, expected_values(spec, o->payloads[i]));
        if (spec.order == ByteOrder::Little) {
          EXPECT_EQ(std::vector<std::int32_t>(values.begin(), values.begin() + 4),
                    (std::vector<std::int32_t>{8388607, -8388608, -1, 0}));
        }
      } else {
        EXPECT_FALSE(p.widened);
        EXPECT_EQ(p.element, spec.element);
        EXPECT_EQ(p.byte_order, spec.order);
        EXPECT_EQ(p.length, p.stored.length);
        EXPECT_EQ(rows.in_place(p), !store.materializes_rows());
        EXPECT_EQ(out, o->payloads[i]);
      }
    }
    const auto miss = rows.locate(id(0x99).hex());
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().kind, FailureKind::NotFound);
    EXPECT_EQ(miss.error().text(), id(0x99).hex());
  }
}

// A byte changed in the file under a verified-read store: the row fails
// verification before it is widened, with the plain read's message; a file
// cut inside the row is the plain read's I/O failure.
TEST(WidenedRows, AChangedOrCutFileIsRefusedBeforeWidening) {
  auto o = open_all(kRows);
  const TrainingWindowStore& store = o->stores[2];
  WidenedRows rows(store);
  const auto p = rows.locate(id(0x21).hex());
  ASSERT_TRUE(p);
  const int writer = ::open(o->path.c_str(), O_WRONLY | O_CLOEXEC);
  const std::uint8_t flipped[1] = {static_cast<std::uint8_t>(~o->payloads[1][4])};
  ASSERT_EQ(::pwrite(writer, flipped, 1, static_cast<off_t>(p->stored.offset + 4)), 1);
  Bytes out(p->length, 0xAA);
  const auto changed = rows.read(*p, out);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, FailureKind::Invalid);
  EXPECT_TRUE(changed.error().text().starts_with("training row payload changed after validation: expected " +
                                                 p->stored.payload.hex() + ", got "))
      << changed.error().text();
  EXPECT_EQ(out, Bytes(p->length, 0xAA)) << "nothing was widened from bytes that did not verify";
  // Other rows still read.
  const auto other = rows.locate(id(0x20).hex());
  Bytes other_out(other->length);
  EXPECT_TRUE(rows.read(*other, other_out));

  ASSERT_EQ(::ftruncate(writer, static_cast<off_t>(p->stored.offset + 1)), 0);
  ::close(writer);
  const auto cut = rows.read(*p, out);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, FailureKind::Io);
  EXPECT_EQ(cut.error().text(), "read training row: unexpected end of file");
}

// The byte bound counts delivered bytes: 4,096 i24 rows of 49,152 stored
// bytes widen to exactly 256 MiB and pass; one more is refused, although
// the stored bytes (192 MiB) are far below the bound. On the in-place
// backing a stored-form row counts nothing, a widened one counts in full.
TEST(WidenedRows, BatchBoundsCountMaterializedBytes) {
  const RowSpec specs[] = {{0x30, ElementType::I24, ByteOrder::Big, {16384}},
                           {0x31, ElementType::U8, ByteOrder::NotApplicable, {65536}}};
  const auto o = open_all(specs);
  const std::string i24 = id(0x30).hex();
  const std::string u8 = id(0x31).hex();
  for (const TrainingWindowStore& store : o->stores) {
    SCOPED_TRACE(backing_name(store.backing()));
    const WidenedRows rows(store);
    std::vector<std::string_view> ids(4096, i24);
    const auto full = rows.locate_batch(ids);
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->size(), 4096u);
    EXPECT_TRUE(store.resolve_batch(ids)) << "the stored bytes are within the plain bound";
    ids.push_back(i24);
    EXPECT_TRUE(store.resolve_batch(ids));
    const auto over = rows.locate_batch(ids);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, FailureKind::Invalid);
    EXPECT_EQ(over.error().text(), "training batch exceeds the KOVA native materialization bound");

    // Stored-form rows: 4,097 rows of 64 KiB are over the bound where they
    // are copied, and free where they are views.
    const std::vector<std::string_view> views(4097, u8);
    const auto stored_form = rows.locate_batch(views);
    EXPECT_EQ(static_cast<bool>(stored_form), !store.materializes_rows());
    EXPECT_EQ(static_cast<bool>(store.resolve_batch(views)), !store.materializes_rows());

    // Count bound before any lookup, then the first unknown id.
    const std::vector<std::string_view> too_many(kMaxBatchRows + 1, "unknown");
    EXPECT_EQ(rows.locate_batch(too_many).error().text(), "training batch exceeds the KOVA native batch row bound");
    const std::vector<std::string_view> unknown = {i24, "nope", "later"};
    const auto missing = rows.locate_batch(unknown);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FailureKind::NotFound);
    EXPECT_EQ(missing.error().text(), "nope");
    const auto ordered = rows.locate_batch(std::vector<std::string_view>{u8, i24, u8});
    ASSERT_TRUE(ordered);
    EXPECT_EQ((*ordered)[1].stored.payload, store.rows()[0].payload);
    EXPECT_TRUE((*ordered)[1].widened);
    EXPECT_FALSE((*ordered)[2].widened);
  }
}

}  // namespace
}  // namespace kova::store
