// Fuzzes decode_bcs2 with the limits every caller passes and with small
// ones, checking the view of every accepted image (its payload identities
// recompute) and that an accepted image the canonical writers can express
// is exactly what they write for its content.
#include <cstddef>
#include <cstdint>

#include "bcs/decode.h"
#include "invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova::bcs;
  const std::span<const std::uint8_t> image(data, size);
  for (const std::uint64_t supported : {std::uint64_t{0}, ~std::uint64_t{0}}) {
    const auto r = decode_bcs2(image, supported, Bcs2Limits::standard());
    if (r) fuzz::check_view(*r, image);
    if (r) fuzz::require(r->capabilities == 0 || supported != 0);
    if (r && supported == 0) fuzz::check_rewrites(*r, image);
  }
  const auto small = decode_bcs2(image, ~std::uint64_t{0}, Bcs2Limits{4096, 8, 4096, 2});
  if (small) {
    fuzz::check_view(*small, image);
    fuzz::require(small->generations.size() <= 2);
    // Whatever small limits accept, the standard limits accept too.
    fuzz::require(static_cast<bool>(decode_bcs2(image, ~std::uint64_t{0}, Bcs2Limits::standard())));
  }
  return 0;
}
