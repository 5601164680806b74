// The timing harness the native benchmarks share: wall-clock seconds of one
// call, the median of repeated runs, the peak resident memory a call adds,
// one plain BLAKE3 pass (the usual reference cost) and a hard stop when a
// benchmarked operation fails.
#pragma once

#include <blake3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kova::bench {

inline double seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A "Key:  N kB" line of /proc/self/status, in KiB (-1 when absent).
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// Peak resident memory added while fn runs, in MiB.
inline double peak_added_mib(const std::function<void()>& fn) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // reset VmHWM to VmRSS
  const long before = status_kib("VmRSS:");
  fn();
  return static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
}

// The plain BLAKE3 hash of `size` bytes, 32 bytes to `out`.
inline void blake3_plain(const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, size);
  blake3_hasher_finalize(&h, out, 32);
}

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench failure: %s\n", what);
    std::exit(1);
  }
}

}  // namespace kova::bench
