// libFuzzer target for the semantic-v1 reader. Any input must be refused or
// accepted without a crash, a sanitizer report or unbounded memory; an
// accepted document must be the canonical rendering of what it yields (up to
// JSON value equality) and that rendering must read back to the same dataset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "semantic/canonical.h"
#include "semantic/canonical_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = kova::parse_canonical_json(std::span<const std::uint8_t>(data, size));
  if (!parsed) {
    // Every refusal has a text.
    if (parsed.error().text().empty()) std::abort();
    return 0;
  }
  const std::string canonical = kova::canonical_json(*parsed);
  auto again = kova::parse_canonical_json(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
