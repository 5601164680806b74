/*
 * Checks how training samplers are built, checked, encoded to canonical JSON and given a content
 * identity. make_training_sampler builds a sealed sampler from a strategy. sampler_canonical_json
 * and sampler_content_id check the sampler again before they produce bytes or an identity.
 * Table-driven cases pin the exact bytes and identity for each strategy kind, and another table
 * sends bad stratified strata that must all fail with one message. Standalone tests cover the
 * inclusive draw-total bound, byte-wise ordering of stratum values, schema and sealed checks, the
 * encoded-size bound and stratum key names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "training/sampler.h"

namespace kova::training {
namespace {

// Every byte of the result is `byte`, so filled(0xab) encodes as the hex pair "ab" repeated 32
// times, as the expected bytes below show.
ContentId filled(std::uint8_t byte) { return ContentId::filled(byte); }

// Strata keep the order they are given in. The checks need stratum values to strictly increase, so
// the order in each case is part of what is tested.
StratifiedSampling stratified(StratumKey key, std::vector<SamplerStratum> strata) {
  return StratifiedSampling{key, std::move(strata)};
}

// Digests were computed independently with PyPI blake3 over
// "org.glenhaven.kova.training.sampler-v1" 0x00 <bytes>; the bytes are
// written here by hand.
struct CanonicalCase {
  SamplerStrategy strategy;
  // Keys appear in sorted order at every level, for example "key", "kind", "strata" inside the
  // strategy and "draws", "value" inside a stratum.
  std::string bytes;
  // Compared against ContentId::hex(), so it must be lowercase.
  std::string id;
};

class SamplerCanonical : public ::testing::TestWithParam<CanonicalCase> {};

// The sampler must come back stamped with the v1 schema and sealed. Only then are its bytes and
// identity compared with the case.
TEST_P(SamplerCanonical, BytesAndIdentity) {
  const CanonicalCase& c = GetParam();
  auto sampler = make_training_sampler(c.strategy);
  ASSERT_TRUE(sampler) << sampler.error().text();
  EXPECT_EQ(sampler->schema, "org.glenhaven.kova.training.sampler-v1");
  EXPECT_TRUE(sampler->sealed);
  auto bytes = sampler_canonical_json(*sampler);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, c.bytes);
  auto id = sampler_content_id(*sampler);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->hex(), c.id);
}

// The last case has strata totalling 999999 + 1 = 1000000, the largest total that is accepted. Its
// values are listed in ascending byte order: 0x01 before 0xfe.
INSTANTIATE_TEST_SUITE_P(
    Strategies, SamplerCanonical,
    ::testing::Values(
        CanonicalCase{ShuffleSampling{},
                      R"({"schema":"org.glenhaven.kova.training.sampler-v1","sealed":true,"strategy":{"kind":"shuffle"}})",
                      "47d511f6b88a32d5d9a740132de92ebdb325eea3d5ad35b90c0edbb97b42908c"},
        CanonicalCase{
            SequentialSampling{},
            R"({"schema":"org.glenhaven.kova.training.sampler-v1","sealed":true,"strategy":{"kind":"sequential"}})",
            "3867e05bf947d20ecc087091f2d136cbe7558f9858ab96c97205e2a423bb878c"},
        CanonicalCase{
            stratified(StratumKey::Label, {{3, filled(0xab)}}),
            R"({"schema":"org.glenhaven.kova.training.sampler-v1","sealed":true,"strategy":{"key":"label","kind":"stratified","strata":[{"draws":3,"value":"abababababababababababababababababababababababababababababababab"}]}})",
            "8ca9fbbd8252ac0d2e4a50d9b43fca78576bfb5567c0c4454a9de530346b0ef1"},
        CanonicalCase{
            stratified(StratumKey::Group, {{999999, filled(0x01)}, {1, filled(0xfe)}}),
            R"({"schema":"org.glenhaven.kova.training.sampler-v1","sealed":true,"strategy":{"key":"group","kind":"stratified","strata":[{"draws":999999,"value":"0101010101010101010101010101010101010101010101010101010101010101"},{"draws":1,"value":"fefefefefefefefefefefefefefefefefefefefefefefefefefefefefefefefe"}]}})",
            "88e94035167c04a6fc9c4e69b8b00fb2726a132006ea98ab35d419762ef4e07b"}));

// Invalid stratified strategies: each must fail construction.
struct InvalidCase {
  const char* label;
  std::vector<SamplerStratum> strata;
};

class SamplerInvalid : public ::testing::TestWithParam<InvalidCase> {};

// Every rule gives the same text, so this only tells that some rule refused the sampler, not which
// one.
TEST_P(SamplerInvalid, RefusedWithOneMessage) {
  auto sampler = make_training_sampler(stratified(StratumKey::Split, GetParam().strata));
  ASSERT_FALSE(sampler);
  EXPECT_EQ(sampler.error().text(), "invalid executable training sampler");
}

// All 64 bits set. Adding 2 draws wraps to 1, a nonzero total under the bound, so the sum has to
// be checked for overflow and not just compared with the bound afterwards.
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

INSTANTIATE_TEST_SUITE_P(
    Strata, SamplerInvalid,
    ::testing::Values(InvalidCase{"empty", {}}, InvalidCase{"zeroDraws", {{0, filled(1)}}},
                      InvalidCase{"overBound", {{999999, filled(1)}, {2, filled(2)}}},
                      InvalidCase{"single1000001", {{1000001, filled(1)}}},
                      InvalidCase{"sameValue", {{1, filled(1)}, {1, filled(1)}}},
                      InvalidCase{"decreasing", {{1, filled(2)}, {1, filled(1)}}},
                      // Wraps to 1 in 64 bits: must be refused, not accepted.
                      InvalidCase{"overflow", {{kU64Max, filled(1)}, {2, filled(2)}}}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.label); });

// Both a single stratum and two strata reaching exactly 1000000 are accepted, so the bound is
// inclusive and applies to the sum.
TEST(Sampler, DrawTotalOfExactlyTheBoundIsValid) {
  EXPECT_TRUE(make_training_sampler(stratified(StratumKey::Label, {{1000000, filled(7)}})));
  EXPECT_TRUE(make_training_sampler(stratified(StratumKey::Label, {{999999, filled(1)}, {1, filled(2)}})));
}

TEST(Sampler, ValuesCompareAsBytes) {
  ContentId low = filled(0);
  ContentId high = filled(0);
  high.bytes[31] = 1;  // differs only in the last byte
  // Values must strictly increase: low then high passes, and the reversed order fails.
  EXPECT_TRUE(make_training_sampler(stratified(StratumKey::Label, {{1, low}, {1, high}})));
  EXPECT_FALSE(make_training_sampler(stratified(StratumKey::Label, {{1, high}, {1, low}})));
  // An earlier byte decides over every later one, across word boundaries.
  for (std::size_t at : {0u, 7u, 8u, 15u, 16u, 24u, 31u}) {
    // For each position `at`, the bytes before it are equal (0x42) and the two values differ there
    // by one (0x10 against 0x11). Every later byte favours the other side (0xff against 0x00).
    // Only a byte-by-byte comparison from byte 0 orders them right. Positions 7/8, 15/16 and 24
    // sit at the edges of 8-byte words.
    ContentId smaller = filled(0xff);
    ContentId larger = filled(0x00);
    smaller.bytes[at] = 0x10;
    larger.bytes[at] = 0x11;
    for (std::size_t i = 0; i < at; ++i) smaller.bytes[i] = larger.bytes[i] = 0x42;
    EXPECT_TRUE(make_training_sampler(stratified(StratumKey::Label, {{1, smaller}, {1, larger}}))) << at;
    EXPECT_FALSE(make_training_sampler(stratified(StratumKey::Label, {{1, larger}, {1, smaller}}))) << at;
  }
}

TEST(Sampler, SchemaAndSealedChecked) {
  for (SamplerStrategy strategy : {SamplerStrategy{SequentialSampling{}}, SamplerStrategy{ShuffleSampling{}}}) {
    // Built directly, without make_training_sampler, so the schema and sealed flag can be changed
    // afterwards.
    TrainingSampler sampler{std::string(kSamplerSchema), true, strategy};
    EXPECT_TRUE(check_sampler(sampler));
    sampler.sealed = false;
    EXPECT_EQ(check_sampler(sampler).error().text(), "invalid executable training sampler");
    EXPECT_EQ(sampler_content_id(sampler).error().text(), "invalid executable training sampler");
    sampler.sealed = true;
    sampler.schema = "org.glenhaven.kova.training.sampler-v2";
    EXPECT_FALSE(check_sampler(sampler));
    // A trailing space is enough to refuse it, so the schema has to match exactly. The canonical
    // JSON writer refuses it too.
    sampler.schema = std::string(kSamplerSchema) + " ";
    EXPECT_FALSE(sampler_canonical_json(sampler));
  }
}

TEST(Sampler, EncodingAbove16MiBIsRefusedBeforeWriting) {
  // 200000 strata of one draw each pass the sampler check (200000 draws) but
  // encode to about 17.4 MB, above the 16 MiB bound.
  StratifiedSampling big{StratumKey::Group, {}};
  // The strata are default-constructed. Only their last four bytes are set below, so all values
  // share the first 28 bytes.
  big.strata.resize(200000);
  for (std::size_t i = 0; i < big.strata.size(); ++i) {
    big.strata[i].draws = 1;
    // Writes i big-endian into bytes 28 to 31, so the values rise with i under byte-wise
    // comparison and no two are equal.
    big.strata[i].value.bytes[28] = static_cast<std::uint8_t>(i >> 24);
    big.strata[i].value.bytes[29] = static_cast<std::uint8_t>(i >> 16);
    big.strata[i].value.bytes[30] = static_cast<std::uint8_t>(i >> 8);
    big.strata[i].value.bytes[31] = static_cast<std::uint8_t>(i);
  }
  // 200000 draws is well under the 1000000 bound, so the sampler is built. The refusal comes only
  // when it is encoded.
  auto sampler = make_training_sampler(big);
  ASSERT_TRUE(sampler);
  EXPECT_EQ(sampler_content_id(*sampler).error().text(), "invalid executable training sampler");
  // 100000 strata stay below the bound and encode to exactly the computed size.
  big.strata.resize(100000);
  auto smaller = make_training_sampler(big);
  ASSERT_TRUE(smaller);
  auto bytes = sampler_canonical_json(*smaller);
  ASSERT_TRUE(bytes);
  // Each stratum {"draws":1,"value":"<64 hex>"} is 86 bytes, plus 1 for its comma, so 87. The last
  // stratum has no comma, hence the minus 1. The fixed envelope around the list adds 124 bytes:
  // 124 + 8700000 - 1 = 8700123. At 200000 strata the total is about 17.4 million, above 16 MiB
  // (16777216).
  EXPECT_EQ(bytes->size(), 124u + 100000u * 87u - 1u);
  EXPECT_EQ(bytes->back(), '}');
}

// Names are lowercase and parsing is case-sensitive: "Label" gives an empty result.
TEST(Sampler, KeyNames) {
  EXPECT_EQ(parse_stratum_key("group"), StratumKey::Group);
  EXPECT_EQ(parse_stratum_key("label"), StratumKey::Label);
  EXPECT_EQ(parse_stratum_key("split"), StratumKey::Split);
  EXPECT_FALSE(parse_stratum_key("Label"));
  EXPECT_EQ(stratum_key_name(StratumKey::Split), "split");
}

}  // namespace
}  // namespace kova::training
