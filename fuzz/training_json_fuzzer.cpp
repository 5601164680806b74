// libFuzzer target for the training JSON reader, its parsed canonical check
// and its byte scanners. For any input:
//  - the fast proof (proven_canonical_json) never says true when the parsed
//    check would refuse: a proven text parses, passes
//    check_canonical_encoding and re-renders to itself;
//  - a text that passes the parsed check re-renders (JsonValue::canonical)
//    to exactly itself;
//  - whatever the reader accepts is well-formed JSON for the grammar check;
//  - every refusal has a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "training/json.h"
#include "require.h"

namespace {

using kova::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova::training;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool proven = proven_canonical_json(text);
  const auto document = JsonDocument::parse(text);
  if (!document) {
    require(!proven);
    require(!document.error().text().empty());
    return 0;
  }
  require(is_well_formed_json(text));
  const auto checked = check_canonical_encoding(document->root(), text);
  if (proven) require(checked.has_value());
  if (!checked) {
    require(!checked.error().text().empty());
    return 0;
  }
  const auto rendered = document->root().canonical();
  require(rendered.has_value() && *rendered == text);
  // A proof under a deeper base depth is also a proof at base depth 0.
  if (proven_canonical_json(text, 1)) require(proven);
  return 0;
}
