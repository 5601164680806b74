/*
 * Tests parsing and ordering of fixed-size hexadecimal identifiers and the syntax of concept
 * identifiers. ObjectId parses from 32 and ContentId from 64 lower-case hex characters, and the
 * tables pin the exact error message of each refusal, with the length rule applied before the
 * character rule. The ordering tests hold id_less and operator< to memcmp over the raw bytes, so
 * identifier order is unsigned byte order, which for lower-case hex also matches text order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/ids.h"

namespace kova {
namespace {

// One parse case: the input text and the exact message expected; an empty message means the text
// must be accepted and print back unchanged through hex().
struct IdCase {
  std::string text;
  std::string error;  // empty: accepted
};

class ObjectIdParse : public ::testing::TestWithParam<IdCase> {};

TEST_P(ObjectIdParse, AcceptsOrRefusesWithExactMessage) {
  const auto& c = GetParam();
  const auto id = ObjectId::parse(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ(id->hex(), c.text);
  } else {
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message, c.error);
  }
}

// "ZZZ" is both too short and not hex yet gets the length message, showing length is checked
// first; the last case is 30 characters plus the two bytes of é, so it passes the length check and
// fails on the non-hex bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ObjectIdParse,
    ::testing::Values(IdCase{"0123456789abcdef0123456789abcdef", ""},
                      IdCase{"", "expected 32 lower-case hexadecimal characters"},
                      // Length is checked before any character.
                      IdCase{"ZZZ", "expected 32 lower-case hexadecimal characters"},
                      IdCase{"0123456789abcdef0123456789abcdef0", "expected 32 lower-case hexadecimal characters"},
                      IdCase{"0123456789ABCDEF0123456789abcdef", "identifiers must use lower-case hexadecimal"},
                      IdCase{"0123456789abcdef0123456789abcdeg", "identifiers must use lower-case hexadecimal"},
                      IdCase{"0123456789abcdef0123456789abcd\xc3\xa9", "identifiers must use lower-case hexadecimal"}));

// Position 10 upper-cased passes the length check and fails on case, while 63 upper-case letters
// get the length message, and 32 characters, an ObjectId's length, are refused as a ContentId.
TEST(ContentId, LengthBeforeCharacters) {
  const std::string good(64, 'a');
  EXPECT_TRUE(ContentId::parse(good).has_value());
  std::string upper = good;
  upper[10] = 'A';
  EXPECT_EQ(ContentId::parse(upper).error().message, "identifiers must use lower-case hexadecimal");
  EXPECT_EQ(ContentId::parse(std::string(63, 'A')).error().message,
            "expected 64 lower-case hexadecimal characters");
  EXPECT_EQ(ContentId::parse(std::string(32, 'a')).error().message,
            "expected 64 lower-case hexadecimal characters");
}

TEST(ObjectId, OrderingIsBytewiseAndMatchesText) {
  // Here the first byte decides: 0x00 against 0x01, so a sorts first despite its larger second
  // byte, and the hex strings agree because the digits precede the letters in ASCII.
  const auto a = *ObjectId::parse("00ff0000000000000000000000000000");
  const auto b = *ObjectId::parse("0100000000000000000000000000000a");
  EXPECT_LT(a, b);
  EXPECT_LT(a.hex(), b.hex());
  // filled(0x04) sets each of the 16 bytes to 0x04, so the text is "04" repeated sixteen times.
  EXPECT_EQ(ObjectId::filled(0x04).hex(), std::string(32, '0').replace(0, 32, "04040404040404040404040404040404"));
}

class ConceptIdParse : public ::testing::TestWithParam<std::pair<std::string, bool>> {};

// As the table shows, a concept identifier is one colon between two non-empty parts; the part
// before starts with a lower-case letter and may hold digits, hyphens and dots, while the part
// after may also mix case and use underscores and slashes; upper case, an underscore or a leading
// digit before the colon, a second colon, a space or a non-ASCII byte is refused.
TEST_P(ConceptIdParse, Syntax) {
  const auto& [text, ok] = GetParam();
  const auto id = ConceptId::parse(text);
  EXPECT_EQ(id.has_value(), ok) << text;
  if (ok) {
    EXPECT_EQ(id->text(), text);
  } else {
    EXPECT_EQ(id.error().message, "concept identifier is not canonical");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConceptIdParse,
    ::testing::Values(std::pair<std::string, bool>{"kova:modality/eeg", true},
                      std::pair<std::string, bool>{"a1-b.c:Mixed_Case-9./x_Y", true},
                      std::pair<std::string, bool>{"x:y", true},
                      std::pair<std::string, bool>{"Kova:modality/eeg", false},
                      std::pair<std::string, bool>{"kova:", false},
                      std::pair<std::string, bool>{":modality", false},
                      std::pair<std::string, bool>{"kova:a:b", false},
                      std::pair<std::string, bool>{"kova:a b", false},
                      std::pair<std::string, bool>{"1kova:a", false},
                      std::pair<std::string, bool>{"ko_va:a", false},
                      std::pair<std::string, bool>{"kova:caf\xc3\xa9", false},
                      std::pair<std::string, bool>{"kova", false},
                      std::pair<std::string, bool>{"", false}));

// Identifiers that differ in a high bit, in a later word, or only in the
// last byte; the order must be that of the unsigned bytes.
template <class Id>
void expect_byte_wise_order() {
  std::vector<Id> ids;
  // The 5 first bytes, 3 positions and 3 values give 45 identifiers, each compared with every
  // other and with itself, where both results must be false; positions 7 and 8 sit on either side
  // of an eight-byte boundary.
  for (const std::uint8_t first : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
    for (const std::size_t pos : {std::size_t{7}, std::size_t{8}, Id::kSize - 1}) {
      for (const std::uint8_t value : {0x00, 0x80, 0xff}) {
        Id id = Id::filled(0);
        id.bytes[0] = first;
        id.bytes[pos] = value;
        ids.push_back(id);
      }
    }
  }
  for (const auto& a : ids) {
    for (const auto& b : ids) {
      // memcmp compares the bytes as unsigned values, so 0x80 and 0xff rank above 0x7f in the
      // expected order.
      const bool bytewise = std::memcmp(a.bytes.data(), b.bytes.data(), Id::kSize) < 0;
      EXPECT_EQ(id_less(a, b), bytewise) << a.hex() << " " << b.hex();
      EXPECT_EQ(a < b, bytewise) << a.hex() << " " << b.hex();
    }
  }
}

TEST(IdentifierOrder, IsByteWise) {
  expect_byte_wise_order<ObjectId>();
  expect_byte_wise_order<ContentId>();
  const ObjectId a = ObjectId::filled(3);
  ObjectId b = a;
  EXPECT_TRUE(id_equal(a, b));
  // Changing only the last of the 16 bytes must break equality, so the whole identifier is
  // compared.
  b.bytes[15] = 4;
  EXPECT_FALSE(id_equal(a, b));
}

}  // namespace
}  // namespace kova
