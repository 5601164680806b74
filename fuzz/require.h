// The one way a fuzz target reports a broken invariant: abort, so libFuzzer
// keeps the input that broke it.
#pragma once

#include <cstdlib>

namespace kova::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace kova::fuzz
