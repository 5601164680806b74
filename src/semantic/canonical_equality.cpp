#include "semantic/canonical_equality.h"

#include "core/canonical_compare.h"

namespace kova::canonical_parse {

bool document_equals_canonical(const simdjson::dom::element& document, std::string_view canonical) {
  // The canonical writer never writes a sign outside strings, so a negative
  // integer, written with its sign, compares unequal as it must.
  return json::equals_canonical(document, canonical, json::MemberOrder::Sorted,
                                          kMaxCompareDepth - 1);
}

std::size_t find_sign_outside_strings(std::string_view json, std::size_t from) {
  bool in_string = false;
  for (std::size_t i = from; i < json.size(); ++i) {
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
      return i;
    }
  }
  return std::string_view::npos;
}

bool has_signed_number(std::string_view json) { return find_sign_outside_strings(json, 0) != std::string_view::npos; }

}  // namespace kova::canonical_parse
