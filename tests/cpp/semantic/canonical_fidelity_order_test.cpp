// Fidelity entries have one canonical order: subject, kind and metric first,
// then the bound (absent first, then by value, an integer before the
// rational of equal value). Entries that agree in everything but the bound
// are written in one order whatever order they were inserted in, and the
// reader accepts only that order.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conformance/semantic_matrix.h"
#include "semantic/canonical_writer.h"
#include "semantic/canonical_parse.h"
#include "semantic/validate.h"

namespace kova {
namespace {

std::string oid(const char* byte) {
  std::string out;
  for (int i = 0; i < 16; ++i) out += byte;
  return out;
}

ExactNumber integer(i128 v) { return ExactNumber::integer(v); }
ExactNumber rational(i128 n, i128 d) { return ExactNumber::rational(*Rational::make(n, d)); }

FidelityStatement entry(FidelityKind kind, std::optional<ExactNumber> bound) {
  return FidelityStatement{SemanticRef{SemanticKind::Atom, ObjectId::filled(0x0e)}, kind,
                           std::string("kova:metric/max-abs-error"), bound};
}

std::string fidelity_member(const Dataset& d) {
  const std::string json = canonical_json(d);
  const std::size_t from = json.find(R"("fidelity":[)");
  const std::size_t to = json.find(R"(],"frame_transforms")", from);
  return json.substr(from, to + 1 - from);
}

std::string outcome(std::string_view text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto result = parse_canonical_json(bytes);
  return result ? std::string("accepted") : result.error().text();
}

// Every insertion order of the entries gives the same bytes.
void expect_one_order(const std::vector<FidelityStatement>& entries, const std::string& expected) {
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  do {
    Dataset d;
    for (const std::size_t i : order) d.fidelity.push_back(entries[i]);
    EXPECT_EQ(fidelity_member(d), expected);
  } while (std::next_permutation(order.begin(), order.end()));
}

std::string written(std::string_view kind, std::string_view bound) {
  return R"({"bound":)" + std::string(bound) + R"(,"kind":")" + std::string(kind) +
         R"(","metric":"kova:metric/max-abs-error","subject":{"id":")" + oid("0e") + R"(","kind":"atom"}})";
}

TEST(CanonicalFidelityOrder, BoundBreaksTheTieByValue) {
  expect_one_order({entry(FidelityKind::Bounded, integer(3)), entry(FidelityKind::Bounded, rational(1, 2)),
                    entry(FidelityKind::Bounded, integer(-7))},
                   R"("fidelity":[)" + written("bounded", R"({"$integer":"-7"})") + "," +
                       written("bounded", R"({"$rational":["1","2"]})") + "," +
                       written("bounded", R"({"$integer":"3"})") + "]");
}

TEST(CanonicalFidelityOrder, AbsentBoundFirstAndIntegerBeforeEqualRational) {
  expect_one_order({entry(FidelityKind::Transformed, rational(2, 1)), entry(FidelityKind::Transformed, integer(2)),
                    entry(FidelityKind::Transformed, std::nullopt)},
                   R"("fidelity":[)" + written("transformed", "null") + "," +
                       written("transformed", R"({"$integer":"2"})") + "," +
                       written("transformed", R"({"$rational":["2","1"]})") + "]");
}

TEST(CanonicalFidelityOrder, BoundsBeyondSixtyFourBitsCompareExactly) {
  const i128 big = static_cast<i128>(1) << 100;
  expect_one_order({entry(FidelityKind::Bounded, rational(big + 1, big)), entry(FidelityKind::Bounded, integer(1)),
                    entry(FidelityKind::Bounded, rational(big, big - 1))},
                   R"("fidelity":[)" + written("bounded", R"({"$integer":"1"})") + "," +
                       written("bounded", R"({"$rational":[")" + i128_to_string(big + 1) + R"(",")" +
                                              i128_to_string(big) + R"("]})") +
                       "," +
                       written("bounded", R"({"$rational":[")" + i128_to_string(big) + R"(",")" +
                                              i128_to_string(big - 1) + R"("]})") +
                       "]");
}

// The conformance fixture holds a bounded entry for atom 0x0e with bound
// 1/2; a second one with bound 3 ties with it on everything else.
TEST(CanonicalFidelityOrder, ReaderAcceptsOnlyTheCanonicalOrder) {
  Dataset d = semantic_matrix_fixture();
  d.fidelity.push_back(entry(FidelityKind::Bounded, integer(3)));
  ASSERT_EQ(validate_dataset(d).text(), "");
  const std::string canonical = canonical_json(d);
  EXPECT_EQ(outcome(canonical), "accepted");

  const std::string half = written("bounded", R"({"$rational":["1","2"]})");
  const std::string three = written("bounded", R"({"$integer":"3"})");
  const std::string in_order = half + "," + three;
  const std::size_t at = canonical.find(in_order);
  ASSERT_NE(at, std::string::npos) << fidelity_member(d);
  std::string swapped = canonical;
  swapped.replace(at, in_order.size(), three + "," + half);
  EXPECT_EQ(outcome(swapped), "document is not the exact semantic-v1 canonical debug form at $");

  // Inserted in the other order, the dataset has the same document and identity.
  Dataset reversed = semantic_matrix_fixture();
  reversed.fidelity.insert(reversed.fidelity.begin() + 1, entry(FidelityKind::Bounded, integer(3)));
  EXPECT_TRUE(canonical_json(reversed) == canonical);
  EXPECT_EQ(semantic_content_id(reversed), semantic_content_id(d));
}

}  // namespace
}  // namespace kova
