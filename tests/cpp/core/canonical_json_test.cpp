#include <gtest/gtest.h>

#include <string>

#include "core/canonical_json.h"

namespace kova {
namespace {

// The word-at-a-time escape test against the byte table, for every length
// up to three words with each kind of byte at every position: the bytes that
// need an escape, and their neighbours and high bytes that do not (a borrow
// across bytes must neither hide nor invent one).
TEST(CanonicalEscape, WordTestAgreesWithTheByteTable) {
  const unsigned char needs[] = {0x00, 0x01, 0x1f, '"', '\\'};
  const unsigned char plain[] = {0x20, 0x21, 0x23, 0x5b, 0x5d, 0x7f, 0x80, 0x9f, 0xa0, 0xdc, 0xff};
  for (std::size_t size = 0; size <= 24; ++size) {
    for (const unsigned char base : plain) {
      std::string text(size, static_cast<char>(base));
      EXPECT_FALSE(json::any_needs_escape(text)) << size << " x " << int{base};
      for (std::size_t at = 0; at < size; ++at) {
        for (const unsigned char byte : needs) {
          text[at] = static_cast<char>(byte);
          EXPECT_TRUE(json::any_needs_escape(text)) << size << " at " << at << " byte " << int{byte};
        }
        for (const unsigned char byte : plain) {
          text[at] = static_cast<char>(byte);
          EXPECT_FALSE(json::any_needs_escape(text)) << size << " at " << at << " byte " << int{byte};
        }
        text[at] = static_cast<char>(base);
      }
    }
  }
  // Every byte value alone, in the first and the last position of a word.
  for (int byte = 0; byte < 256; ++byte) {
    const bool expected = json::kNeedsEscape[static_cast<std::size_t>(byte)];
    std::string text(9, 'a');
    text[0] = static_cast<char>(byte);
    EXPECT_EQ(json::any_needs_escape(text), expected) << byte;
    text[0] = 'a';
    text[8] = static_cast<char>(byte);
    EXPECT_EQ(json::any_needs_escape(text), expected) << byte;
  }
}

}  // namespace
}  // namespace kova
