/*
 * Checks whether a parsed simdjson DOM value, written out in compact canonical form, equals given
 * bytes, and writes strings in that same form. The comparer and append_json_string share one
 * escape table, escape_of, so compared and written strings escape alike. CompactComparer walks the
 * DOM recursively and moves a single cursor through the expected bytes. It stops at the first byte
 * that differs, and equals_compact also requires the cursor to reach the end. has_signed_number
 * scans the raw text for a minus sign that the DOM may have lost.
 */
#include "semantic/json_tree.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace kova::json_tree {

namespace {

namespace dom = simdjson::dom;

// The escape a byte needs inside a JSON string, or nothing for a raw byte.
// Writes up to six characters into `out` and returns their count.
std::size_t escape_of(unsigned char byte, char* out) {
  switch (byte) {
    case '"': out[0] = '\\'; out[1] = '"'; return 2;
    case '\\': out[0] = '\\'; out[1] = '\\'; return 2;
    case '\b': out[0] = '\\'; out[1] = 'b'; return 2;
    case '\t': out[0] = '\\'; out[1] = 't'; return 2;
    case '\n': out[0] = '\\'; out[1] = 'n'; return 2;
    case '\f': out[0] = '\\'; out[1] = 'f'; return 2;
    case '\r': out[0] = '\\'; out[1] = 'r'; return 2;
    default: break;
  }
  if (byte >= 0x20) return 0;
  static constexpr char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  out[1] = 'u';
  out[2] = '0';
  out[3] = '0';
  out[4] = kHex[byte >> 4];
  out[5] = kHex[byte & 0xf];
  return 6;
}

// Compares the compact form of a DOM value, produced piece by piece, with
// the expected bytes.
class CompactComparer {
 public:
  explicit CompactComparer(std::string_view expected) : expected_(expected) {}

  // Depth starts at 1 in equals_compact and each container adds one, so a value nested 65 deep
  // fails. The canonical form has only non-negative decimal integers, so -5 arrives as INT64 and
  // returns false, and every DOUBLE fails.
  bool value(const dom::element& element, std::size_t depth) {
    if (depth > kMaxCompareDepth) return false;
    switch (element.type()) {
      case dom::element_type::OBJECT: return object(element.get_object().value_unsafe(), depth);
      case dom::element_type::ARRAY: return array(element.get_array().value_unsafe(), depth);
      case dom::element_type::STRING: return string(element.get_string().value_unsafe());
      case dom::element_type::INT64: {
        const std::int64_t number = element.get_int64().value_unsafe();
        if (number < 0) return false;
        return unsigned_number(static_cast<std::uint64_t>(number));
      }
      case dom::element_type::UINT64: return unsigned_number(element.get_uint64().value_unsafe());
      case dom::element_type::DOUBLE: return false;
      case dom::element_type::BOOL: return put(element.get_bool().value_unsafe() ? "true" : "false");
      case dom::element_type::NULL_VALUE: return put("null");
    }
    return false;
  }

  // Needed because a matching prefix is not equality: the value 1 matches the start of "12" but
  // leaves pos_ at 1.
  bool at_end() const { return pos_ == expected_.size(); }

 private:
  bool put(char c) {
    if (pos_ >= expected_.size() || expected_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool put(std::string_view text) {
    if (expected_.size() - pos_ < text.size()) return false;
    if (std::memcmp(expected_.data() + pos_, text.data(), text.size()) != 0) return false;
    pos_ += text.size();
    return true;
  }

  bool unsigned_number(std::uint64_t number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    return put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  bool string(std::string_view text) {
    if (!put('"')) return false;
    std::size_t run = 0;  // start of the pending run of raw bytes
    char escape[6];
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::size_t length = escape_of(static_cast<unsigned char>(text[i]), escape);
      if (length == 0) continue;
      // Raw bytes are compared one run at a time, with each escape between runs. Example: a,
      // newline, b compares "a", then \n, sets run to 2, and the final put compares "b".
      if (!put(text.substr(run, i - run))) return false;
      if (!put(std::string_view(escape, length))) return false;
      run = i + 1;
    }
    if (!put(text.substr(run))) return false;
    return put('"');
  }

  bool array(dom::array items, std::size_t depth) {
    if (!put('[')) return false;
    bool first = true;
    for (dom::element item : items) {
      if (!first && !put(',')) return false;
      first = false;
      if (!value(item, depth + 1)) return false;
    }
    return put(']');
  }

  bool object(dom::object members, std::size_t depth) {
    // Members in ascending byte order of their names; a stable sort keeps
    // repeated names in document order so that the last one wins.
    std::vector<std::pair<std::string_view, dom::element>> sorted;
    // Comparing std::string_view orders names by unsigned byte values, which gives the ascending
    // byte order.
    sorted.reserve(members.size());
    for (dom::key_value_pair member : members) sorted.emplace_back(member.key, member.value);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!put('{')) return false;
    bool first = true;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      // Of a run of equal names only the last, the latest in the document, is written. Example:
      // {"b":1,"a":2,"b":3} sorts to a, b:1, b:3; b:1 is skipped and the form is {"a":2,"b":3}.
      if (i + 1 < sorted.size() && sorted[i + 1].first == sorted[i].first) continue;
      if (!first && !put(',')) return false;
      first = false;
      if (!string(sorted[i].first) || !put(':')) return false;
      if (!value(sorted[i].second, depth + 1)) return false;
    }
    return put('}');
  }

  std::string_view expected_;
  std::size_t pos_ = 0;
};

}  // namespace

bool equals_compact(const dom::element& value, std::string_view expected) {
  CompactComparer comparer(expected);
  return comparer.value(value, 1) && comparer.at_end();
}

// Inside a string a backslash skips the next character, so an escaped quote does not end the
// string. Outside strings, valid JSON has a minus sign only at the start of a number. Example:
// {"a-b":-0} passes over the first minus and returns true at the second.
bool has_signed_number(std::string_view json) {
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, never a string end
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-') {
      return true;
    }
  }
  return false;
}

// Escapes exactly as CompactComparer::string compares, and appends each raw run in one call.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  char escape[6];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t length = escape_of(static_cast<unsigned char>(text[i]), escape);
    if (length == 0) continue;
    out.append(text.substr(run, i - run));
    out.append(escape, length);
    run = i + 1;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

}  // namespace kova::json_tree
