/*
 * Parses and prints the three identifier kinds. ObjectId and ContentId share one template parser
 * that checks the text length before decoding lower-case hexadecimal into the fixed byte array,
 * and both turn back into text through to_hex. ConceptId text is checked as a prefix, a colon and
 * a local part, then kept exactly as given.
 */
#include "core/ids.h"

#include "core/hex.h"

namespace kova {

std::string hex_length_message(std::size_t digits) {
  return "expected " + std::to_string(digits) + " lower-case hexadecimal characters";
}

// The length is tested before decoding so a wrong length gets the message naming the digit count
// (32 for ObjectId, 64 for ContentId); decode_lower_hex then fails only on a character outside 0-9
// a-f.
template <class Id>
static Result<Id> parse_hex_id(std::string_view text) {
  if (text.size() != Id::kSize * 2) return fail(hex_length_message(Id::kSize * 2));
  Id id;
  if (!decode_lower_hex(text, id.bytes)) return fail(std::string(kLowerHexMessage));
  return id;
}

Result<ObjectId> ObjectId::parse(std::string_view text) { return parse_hex_id<ObjectId>(text); }
Result<ContentId> ContentId::parse(std::string_view text) { return parse_hex_id<ContentId>(text); }

ObjectId ObjectId::filled(std::uint8_t value) {
  ObjectId id;
  id.bytes.fill(value);
  return id;
}

ContentId ContentId::filled(std::uint8_t value) {
  ContentId id;
  id.bytes.fill(value);
  return id;
}

std::string ObjectId::hex() const { return to_hex(bytes); }
std::string ContentId::hex() const { return to_hex(bytes); }

static bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
static bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// find takes the first colon, so in "kova:modality/eeg" the prefix is "kova" and the local part
// "modality/eeg"; a second colon lands in the local part and is refused there. An empty prefix or
// local part is refused, which also keeps prefix[0] in range.
bool ConceptId::is_valid(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  const std::string_view prefix = text.substr(0, colon);
  const std::string_view local = text.substr(colon + 1);
  if (!is_lower(prefix[0])) return false;
  for (char c : prefix.substr(1)) {
    if (!(is_lower(c) || is_digit(c) || c == '-' || c == '.')) return false;
  }
  for (char c : local) {
    if (!(is_lower(c) || is_upper(c) || is_digit(c) || c == '-' || c == '.' || c == '/' || c == '_')) {
      return false;
    }
  }
  return true;
}

Result<ConceptId> ConceptId::parse(std::string_view text) {
  if (!is_valid(text)) return fail(std::string(kConceptMessage));
  return ConceptId(std::string(text));
}

}  // namespace kova
