// libFuzzer target for the semantic-v1 reader. Any input must be refused or
// accepted without a crash, a sanitizer report or unbounded memory; an
// accepted document must be the canonical rendering of what it yields (up to
// JSON value equality) and that rendering must read back to the same dataset
// and render to itself again. The rendering written into caller storage is
// the same bytes, and the streamed content identity recomputes from the
// identity rendering held whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/domains.h"
#include "core/hash.h"
#include "semantic/canonical_writer.h"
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
  if (kova::canonical_json(*again) != canonical) std::abort();
  std::string written(kova::canonical_json_size(*parsed), '\0');
  if (written.size() != canonical.size() || !kova::write_canonical_json(*parsed, written) || written != canonical)
    std::abort();
  if (kova::semantic_content_id(*parsed) != kova::content_id(kova::domain::kSemantic, kova::identity_json(*parsed)))
    std::abort();
  return 0;
}
