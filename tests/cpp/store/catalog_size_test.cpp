// The catalog size of a sealing request, measured without sealing: equal to
// the catalog length in the header of the artifact that sealing writes (read
// straight from its bytes), for requests of every shape and at the catalog
// bound; the same failures as sealing in the same order; and no payload read
// unless its identity decides a check (payloads in unreadable memory).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <functional>
#include <string>

#include "bcs/decode.h"
#include "store_fixtures.h"
#include "training/sampler.h"

namespace kova::store {
namespace {

using namespace kova::store::testing;

// The catalog_length field of a BCS2 header: u64 little-endian at offset 64.
std::uint64_t header_catalog_length(const std::vector<std::uint8_t>& artifact) {
  std::uint64_t value = 0;
  for (int b = 7; b >= 0; --b) value = value << 8 | artifact.at(64 + static_cast<std::size_t>(b));
  return value;
}

// The catalog size measured, or the failure text.
std::string measured(const SealingRequest& request) {
  const auto size = training_snapshot_catalog_bytes(request);
  return size ? std::to_string(*size) : "refused: " + size.error().text();
}

// The catalog length of the sealed artifact, or sealing's failure text.
std::string sealed_catalog(const SealingRequest& request) {
  const auto sealed = seal_training_snapshot(request);
  return sealed ? std::to_string(header_catalog_length(sealed->artifact)) : "refused: " + sealed.error().text();
}

ContentId numbered(std::uint8_t fill, std::size_t i) {
  ContentId out = id(fill);
  for (int b = 0; b < 8; ++b) out.bytes[24 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
  return out;
}

// Memory that no access may touch: a payload span over it proves that
// nothing reads the payload.
class Unreadable {
 public:
  explicit Unreadable(std::size_t size) : size_(size) {
    data_ = ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    EXPECT_NE(data_, MAP_FAILED);
  }
  ~Unreadable() { ::munmap(data_, size_); }
  std::span<const std::uint8_t> span(std::size_t offset, std::size_t size) const {
    return {static_cast<const std::uint8_t*>(data_) + offset, size};
  }

 private:
  void* data_;
  std::size_t size_;
};

// Requests of many shapes, each sealed and measured.
TEST(CatalogSize, EqualsTheCatalogLengthOfTheSealedArtifact) {
  const Authority a = authority();
  Authority stratified = authority();
  Authority described = authority();
  std::vector<Bytes> keep;  // payloads of the cases below
  keep.reserve(4096);
  struct Case {
    const char* name;
    std::function<void(Fixture&)> shape;
  };
  const Case cases[] = {
      {"v1", [](Fixture& f) { f.request.label_payloads.clear(); }},
      {"v2", [](Fixture&) {}},
      {"v3", [&](Fixture& f) { make_v3(f, a); }},
      {"v4", [&](Fixture& f) { make_v4(f, a); }},
      {"v4 without decisions",
       [&](Fixture& f) {
         make_v4(f, a);
         f.request.execution_decisions.reset();
         f.request.decision_records = std::vector<training::DecisionRecord>{};
       }},
      {"every profile", [](Fixture& f) { f.request.profile = training::TrainingProfile::UltraCompact; }},
      {"many roots",
       [](Fixture& f) {
         for (std::size_t i = 0; i < 500; ++i) f.request.dataset_roots.push_back(numbered(0xe0, i));
       }},
      {"distinct labels, long concepts, present and absent",
       [&](Fixture& f) {
         f.request.label_payloads.clear();
         for (std::size_t i = 0; i < 300; ++i) {
           SealingRow row = f.request.rows[0];
           row.logical_id = numbered(0x40, i);
           row.label = numbered(0x50, i);
           row.group = numbered(0x51, i % 7);
           keep.push_back(pattern(64, static_cast<std::uint8_t>(i)));
           row.payload = span_of(keep.back());
           f.request.rows.push_back(row);
           SealingLabel label;
           label.logical_id = row.logical_id;
           label.concept_name = "label." + std::string(39, static_cast<char>('a' + i % 26)) + "." +
                                std::to_string(i % 10);
           if (i % 3 == 0) {
             label.presence = training::LabelPresence::Present;
             keep.push_back(pattern(12, static_cast<std::uint8_t>(i)));
             label.payload = SealingLabelPayload{ElementType::I24, ByteOrder::Big, {2, 2}, span_of(keep.back())};
           } else {
             label.presence = static_cast<training::LabelPresence>(1 + i % 5);
           }
           f.request.label_payloads.push_back(std::move(label));
         }
       }},
      {"v4 stratified by label, many strata and nodes",
       [&](Fixture& f) {
         training::StratifiedSampling strata;
         strata.key = training::StratumKey::Label;
         for (std::size_t i = 0; i < 200; ++i) {
           SealingRow row = f.request.rows[0];
           row.logical_id = numbered(0x60, i);
           row.label = numbered(0x61, i);
           f.request.rows.push_back(row);
           strata.strata.push_back({1 + i % 3, row.label});
         }
         stratified.sampler = *training::make_training_sampler(strata);
         stratified.spec.sampler = *training::sampler_content_id(stratified.sampler);
         make_v4(f, stratified);
         std::vector<ContentId> nodes;
         for (std::size_t i = 0; i < 100; ++i) nodes.push_back(numbered(0x70, i));
         f.request.stochastic_nodes = nodes;
       }},
      {"long descriptors",
       [&](Fixture& f) {
         ContentId* fields[] = {&described.spec.augmentation, &described.spec.cohort, &described.spec.feature,
                                &described.spec.fitted_state, &described.spec.grouping, &described.spec.label,
                                &described.spec.policy,       &described.spec.preprocessing, &described.spec.split,
                                &described.spec.view,         &described.spec.window};
         for (std::size_t role = 0; role < training::kSemanticRoleCount; ++role) {
           described.documents[role] = R"({"definition":{"labels":["x","\u0001é"],"n":)" +
                                       std::to_string(role * 1000003) +
                                       R"(},"schema":"org.glenhaven.kova.training.semantic.)" + kRoleNames[role] +
                                       R"(-v1"})";
           const auto identity = training::semantic_content_id(static_cast<training::TrainingSemanticRole>(role),
                                                               described.documents[role]);
           ASSERT_TRUE(identity) << identity.error().text();
           *fields[role] = *identity;
         }
         make_v4(f, described);
       }},
      {"multi-byte rows in both byte orders, shared payloads",
       [&](Fixture& f) {
         // One bytes object per byte order, each shared by the rows of that
         // order: groups of one element and length that mix byte orders.
         keep.push_back(pattern(24, 0x31));
         keep.push_back(pattern(24, 0x32));
         for (std::size_t i = 0; i < 6; ++i) {
           SealingRow row = f.request.rows[0];
           row.logical_id = numbered(0x80, i);
           row.element = i < 3 ? ElementType::F32 : ElementType::I16;
           row.byte_order = i % 2 == 0 ? ByteOrder::Little : ByteOrder::Big;
           row.shape = i < 3 ? std::vector<std::uint64_t>{2, 3} : std::vector<std::uint64_t>{12};
           row.payload = span_of(keep[keep.size() - 2 + i % 2]);
           f.request.rows.push_back(row);
         }
       }},
      {"large numbers in shapes",
       [&](Fixture& f) {
         keep.push_back(Bytes(1 << 16, 3));
         f.request.rows[0].shape = {1, 1, 1 << 8, 1, 1 << 8};
         f.request.rows[0].payload = span_of(keep.back());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = legacy_fixture();
    c.shape(f);
    const auto sealed = seal_training_snapshot(f.request);
    ASSERT_TRUE(sealed) << sealed.error().text();
    const auto size = training_snapshot_catalog_bytes(f.request);
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(*size, header_catalog_length(sealed->artifact));
    // The catalog wraps the root document in 44 bytes (a 5-byte length head
    // from 65,536 document bytes on, 3 below).
    const auto view = bcs::decode_bcs2(sealed->artifact, 0, bcs::Bcs2Limits::standard());
    ASSERT_TRUE(view);
    EXPECT_EQ(*size, view->root_document.size() + (view->root_document.size() < 65536 ? 42 : 44));
  }
}

// Requests of 30,000 rows whose document length is steered byte by byte
// (each extra shape entry of row 0 adds ",1", each concept character one
// byte), around the catalog bound.
SealingRequest steered(const Bytes& payload, std::size_t rows, std::size_t extra_dims, std::size_t concept_extra) {
  SealingRequest r;
  r.dataset_roots = {id(0xd0)};
  r.decision_log_id = id(0x66);
  r.spec_id = id(0x55);
  r.rows.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    SealingRow row;
    row.logical_id = numbered(0x10, i);
    row.group = id(0x11);
    row.label = id(0x22);
    row.split = id(0x33);
    row.shape = {1};
    row.payload = span_of(payload);
    r.rows.push_back(std::move(row));
  }
  r.rows[0].shape.resize(1 + extra_dims, 1);
  SealingLabel label;
  label.logical_id = r.rows[0].logical_id;
  label.concept_name = "a." + std::string(1 + concept_extra, 'b');
  label.presence = training::LabelPresence::Withheld;
  r.label_payloads = {label};
  return r;
}

TEST(CatalogSize, AtTheBoundTheSizeDecidesWhatSealingDoes) {
  const Bytes payload{7};
  constexpr std::size_t kRows = 30000;
  const auto base = training_snapshot_catalog_bytes(steered(payload, kRows, 0, 0));
  ASSERT_TRUE(base) << base.error().text();
  ASSERT_LT(*base, kMaxCatalogBytes);
  for (const std::uint64_t target : {kMaxCatalogBytes - 1, kMaxCatalogBytes, kMaxCatalogBytes + 1,
                                     kMaxCatalogBytes + 44, kMaxCatalogBytes + 1000}) {
    SCOPED_TRACE(target);
    const std::uint64_t delta = target - *base;
    const SealingRequest request = steered(payload, kRows, delta / 2, delta % 2);
    const auto size = training_snapshot_catalog_bytes(request);
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(*size, target);
    const auto sealed = seal_training_snapshot(request);
    if (target <= kMaxCatalogBytes) {
      ASSERT_TRUE(sealed) << sealed.error().text();
      EXPECT_EQ(header_catalog_length(sealed->artifact), target);
    } else {
      ASSERT_FALSE(sealed);
      EXPECT_EQ(sealed.error().text(), "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound");
    }
  }
}

TEST(CatalogSize, RowsThatCannotFitAreMeasuredAllTheSame) {
  // Rows of one size: the catalog grows by the same length per row, so two
  // sealed sizes predict the size of 40,000 rows (far above the bound,
  // where sealing writes nothing), which is measured exactly.
  const Bytes payload{7};
  const auto sealed_size = [&](std::size_t rows) {
    const auto sealed = seal_training_snapshot(steered(payload, rows, 0, 0));
    EXPECT_TRUE(sealed) << sealed.error().text();
    return sealed ? header_catalog_length(sealed->artifact) : 0;
  };
  const std::uint64_t at_300 = sealed_size(300);
  const std::uint64_t per_row = (sealed_size(400) - at_300) / 100;
  for (const std::size_t rows : {37000, 40000, 61000}) {
    const auto size = training_snapshot_catalog_bytes(steered(payload, rows, 0, 0));
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(*size, at_300 + per_row * (rows - 300)) << rows;
    EXPECT_GT(*size, kMaxCatalogBytes);
    EXPECT_EQ(seal_training_snapshot(steered(payload, rows, 0, 0)).error().text(),
              "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound");
  }
  // One row more than the first estimate allows is refused by both.
  const std::string estimate = measured(steered(payload, 65537, 0, 0));
  EXPECT_EQ(estimate, "refused: training snapshot metadata exceeds the KOVA BCS2 catalog resource bound");
  EXPECT_EQ(sealed_catalog(steered(payload, 65537, 0, 0)), estimate);
}

// What one more root, row or label association adds to the catalog at
// least: more than the first estimate counts for it (so the estimate only
// refuses requests whose catalog is above the bound), and so much that a
// catalog within the bound holds far fewer index entries (rows and label
// payloads) or roots than the index bound (so that bound never refuses a
// request whose catalog fits).
TEST(CatalogSize, EveryEntryTakesMoreThanItsEstimateAndFewerFitThanTheIndexBound) {
  const Bytes two{1, 2};
  const auto size_of = [&](std::size_t roots, std::size_t rows, std::size_t labels) {
    SealingRequest r;
    for (std::size_t i = 0; i < roots; ++i) r.dataset_roots.push_back(numbered(0xd0, i));
    for (std::size_t i = 0; i < rows; ++i) {
      SealingRow row;  // the shortest row: i16, big, shape [1]
      row.logical_id = numbered(0x10, i);
      row.element = ElementType::I16;
      row.byte_order = ByteOrder::Big;
      row.shape = {1};
      row.payload = span_of(two);
      r.rows.push_back(row);
    }
    for (std::size_t i = 0; i < labels; ++i) {
      SealingLabel label;  // the shortest association: "a.b", withheld
      label.logical_id = r.rows[0].logical_id;
      label.concept_name = "a." + std::string(1, static_cast<char>('a' + i));
      label.presence = training::LabelPresence::Withheld;
      r.label_payloads.push_back(label);
    }
    r.decision_log_id = id(0x66);
    r.spec_id = id(0x55);
    const auto size = training_snapshot_catalog_bytes(r);
    EXPECT_TRUE(size) << size.error().text();
    return size ? *size : 0;
  };
  const std::uint64_t root = size_of(2, 1, 1) - size_of(1, 1, 1);
  const std::uint64_t row = size_of(1, 2, 1) - size_of(1, 1, 1);
  const std::uint64_t label = size_of(1, 1, 2) - size_of(1, 1, 1);
  EXPECT_EQ(root, 67u);
  EXPECT_EQ(row, 449u);
  EXPECT_EQ(label, 135u);
  EXPECT_GE(root, kEstimatePerRoot);
  EXPECT_GE(row, kEstimatePerRow);
  EXPECT_GE(label, kEstimatePerLabel);
  EXPECT_LT(kMaxCatalogBytes / std::min(row, label), kMaxSealingEntries);
  EXPECT_LT(kMaxCatalogBytes / root, kMaxSealingEntries);
}

// Every refusal of sealing, with its message, in the order sealing checks.
TEST(CatalogSize, RefusesWhatSealingRefusesWithTheSameMessage) {
  const Authority a = authority();
  const Bytes twelve = pattern(12, 5);
  const Bytes other12 = pattern(12, 6);
  struct Case {
    const char* name;
    std::function<void(Fixture&)> shape;
  };
  const Case cases[] = {
      {"roots bound", [](Fixture& f) { f.request.dataset_roots.resize(1000001, id(1)); }},
      {"estimate", [](Fixture& f) { f.request.dataset_roots.resize(262145, id(1)); }},
      {"metadata sum", [](Fixture& f) { f.request.label_payloads[0].concept_name = std::string(kMaxCatalogBytes, 'a'); }},
      {"shape entries", [](Fixture& f) { f.request.rows[0].shape.assign(kMaxShapeEntries, 1); }},
      {"version", [&](Fixture& f) { make_v3(f, a); f.request.sampler = a.sampler; }},
      {"legacy log id", [](Fixture& f) { f.request.decision_log_id.reset(); }},
      {"spec id", [&](Fixture& f) { make_v3(f, a); f.request.spec_id = id(1); }},
      {"v3 log id", [&](Fixture& f) { make_v3(f, a); f.request.decision_log_id.reset(); }},
      {"descriptor count", [&](Fixture& f) { make_v4(f, a); f.request.semantic_descriptors->pop_back(); }},
      {"descriptor role", [&](Fixture& f) { make_v4(f, a); std::swap((*f.request.semantic_descriptors)[0].role, (*f.request.semantic_descriptors)[1].role); }},
      {"log id of records", [&](Fixture& f) { make_v4(f, a); f.request.decision_log_id = id(2); }},
      {"node not declared",
       [&](Fixture& f) { make_v4(f, a); f.request.stochastic_nodes = std::vector<ContentId>{id(0x77), id(0x77)}; }},
      {"duplicate root", [](Fixture& f) { f.request.dataset_roots.push_back(id(0xd0)); }},
      {"duplicate row", [](Fixture& f) { f.request.rows[2].logical_id = f.request.rows[0].logical_id; }},
      {"extent", [](Fixture& f) { f.request.rows[0].shape = {63}; }},
      {"byte order", [](Fixture& f) { f.request.rows[1].byte_order = ByteOrder::Little; }},
      {"concept", [](Fixture& f) { f.request.label_payloads[1].concept_name = "Bad"; }},
      {"unknown row", [](Fixture& f) { f.request.label_payloads[0].logical_id = id(0x99); }},
      {"duplicate label", [](Fixture& f) { f.request.label_payloads[0].concept_name = "kova.stage"; }},
      {"presence", [](Fixture& f) { f.request.label_payloads[1].presence = training::LabelPresence::Redacted; }},
      {"label extent", [](Fixture& f) { f.request.label_payloads[1].payload->shape = {3}; }},
      // One payload in both byte orders: the identity decides, so it is
      // computed, and the message names it.
      {"conflicting byte orders",
       [&](Fixture& f) {
         for (std::size_t i = 0; i < 4; ++i) {
           SealingRow row = f.request.rows[0];
           row.logical_id = numbered(0x90, i);
           row.element = ElementType::F32;
           row.shape = {3};
           row.byte_order = i == 3 ? ByteOrder::Big : ByteOrder::Little;
           row.payload = span_of(i == 0 ? other12 : twelve);
           f.request.rows.push_back(row);
         }
       }},
      {"label payload against a row",
       [&](Fixture& f) {
         SealingRow row = f.request.rows[0];
         row.logical_id = numbered(0x90, 0);
         row.element = ElementType::F32;
         row.shape = {2};
         row.byte_order = ByteOrder::Big;
         row.payload = f.request.label_payloads[1].payload->payload;
         f.request.rows.push_back(row);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = legacy_fixture();
    c.shape(f);
    const std::string sealed = sealed_catalog(f.request);
    ASSERT_TRUE(sealed.starts_with("refused: ")) << sealed;
    EXPECT_EQ(measured(f.request), sealed);
  }
}

TEST(CatalogSize, PayloadsBeyondTheFrameBoundAreTheWritersRefusal) {
  // Natively a payload may bypass the input reader's frame check: the
  // writer's refusal comes after the catalog, as in sealing.
  void* big = ::mmap(nullptr, kMaxPayloadBytes + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  Fixture f = legacy_fixture();
  f.request.rows[0].payload = {static_cast<const std::uint8_t*>(big), kMaxPayloadBytes + 1};
  f.request.rows[0].shape = {kMaxPayloadBytes + 1};
  const std::string sealed = sealed_catalog(f.request);
  EXPECT_EQ(sealed, "refused: BCS2 error: BoundsExceeded") << sealed;
  EXPECT_EQ(measured(f.request), sealed);
  f.request.rows[0].payload = {static_cast<const std::uint8_t*>(big), kMaxPayloadBytes};
  f.request.rows[0].shape = {kMaxPayloadBytes};
  EXPECT_EQ(measured(f.request), sealed_catalog(f.request));
  ::munmap(big, kMaxPayloadBytes + 1);
}

TEST(CatalogSize, PayloadsAreNotReadUnlessTheirIdentityDecides) {
  // Every payload lies in memory that cannot be read: measuring succeeds,
  // so none was hashed, and reports the size of readable twins.
  const Unreadable memory(1 << 20);
  Fixture readable = legacy_fixture();
  Fixture hidden = legacy_fixture();
  for (std::size_t i = 0; i < hidden.request.rows.size(); ++i)
    hidden.request.rows[i].payload = memory.span(4096 * i, readable.request.rows[i].payload.size());
  hidden.request.label_payloads[1].payload->payload = memory.span(65536, 8);
  // Shared and repeated spans, and rows of other elements in one byte order.
  for (std::size_t i = 0; i < 50; ++i) {
    SealingRow row = hidden.request.rows[0];
    row.logical_id = numbered(0x90, i);
    row.element = ElementType::F64;
    row.byte_order = ByteOrder::Big;
    row.shape = {8};
    row.payload = memory.span(131072 + 64 * (i % 5), 64);
    hidden.request.rows.push_back(row);
    row.payload = span_of(readable.payloads[0]);
    readable.request.rows.push_back(row);
  }
  const auto size = training_snapshot_catalog_bytes(hidden.request);
  ASSERT_TRUE(size) << size.error().text();
  const auto sealed = seal_training_snapshot(readable.request);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(*size, header_catalog_length(sealed->artifact));

  // One f64 row in little-endian order: its group of element and length now
  // mixes byte orders, and those payloads are read (they are readable
  // here); the u8 rows' payloads are not, and lie in unreadable memory.
  Fixture mixed = legacy_fixture();
  const Bytes first = pattern(64, 1);
  const Bytes second = pattern(64, 2);
  for (std::size_t i = 0; i < 3; ++i) {
    SealingRow row = mixed.request.rows[0];
    row.logical_id = numbered(0x90, i);
    row.element = ElementType::F64;
    row.byte_order = i == 2 ? ByteOrder::Little : ByteOrder::Big;
    row.shape = {8};
    row.payload = span_of(i == 0 ? first : second);
    mixed.request.rows.push_back(row);
  }
  const std::string expected = sealed_catalog(mixed.request);
  ASSERT_TRUE(expected.starts_with("refused: conflicting duplicate payload ")) << expected;
  for (std::size_t i = 0; i < 3; ++i) mixed.request.rows[i].payload = memory.span(4096 * i, 64);
  EXPECT_EQ(measured(mixed.request), expected);
}

}  // namespace
}  // namespace kova::store
