// Snapshot catalog decoding against simdjson's DOM parse of the same bytes,
// in the same process, and the largest row count one sealed snapshot can
// hold. Prints:
//   - the largest row count whose catalog (CBOR map around the canonical
//     snapshot JSON) fits the 16 MiB BCS2 catalog bound, with one dataset
//     root, for the smallest possible row and for a typical u8 row;
//   - medians of decode_snapshot_catalog and of a reused simdjson DOM parser
//     over the catalog at that bound, and their ratio.
//
// usage: kova_snapshot_bench [runs]
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bcs/cbor.h"
#include "training/snapshot.h"
#include "bench_timing.h"

using namespace kova;
using namespace kova::bench;
using namespace kova::training;

namespace {

constexpr std::uint64_t kCatalogBound = 16777216;

ContentId numbered(std::uint64_t n, std::uint8_t tag) {
  ContentId id = ContentId::filled(tag);
  for (int i = 0; i < 8; ++i) id.bytes[24 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return id;
}

// The smallest canonical row: big-endian i16, one element.
TrainingRow smallest_row(std::uint64_t n) {
  TrainingRow row;
  row.byte_order = ByteOrder::Big;
  row.element = ElementType::I16;
  row.group = numbered(n % 7, 0x11);
  row.label = numbered(n % 3, 0x22);
  row.logical_bytes = 2;
  row.logical_id = numbered(n, 0xa0);
  row.payload = numbered(n, 0xe0);
  row.shape = {1};
  row.split = numbered(n % 2, 0x33);
  return row;
}

// A typical row: 2,560 u8 samples (10 s at 256 Hz).
TrainingRow typical_row(std::uint64_t n) {
  TrainingRow row = smallest_row(n);
  row.byte_order = ByteOrder::NotApplicable;
  row.element = ElementType::U8;
  row.logical_bytes = 2560;
  row.shape = {2560};
  return row;
}

std::string catalog_json(std::uint64_t rows, TrainingRow (*make)(std::uint64_t)) {
  SnapshotSealingInput in;
  in.dataset_roots = {ContentId::filled(0xd0)};
  in.rows.reserve(rows);
  for (std::uint64_t i = 0; i < rows; ++i) in.rows.push_back(make(i));
  in.spec_id = ContentId::filled(0x55);
  in.decision_log_id = ContentId::filled(0x66);
  auto snapshot = build_snapshot_for_sealing(std::move(in));
  if (!snapshot) {
    std::fprintf(stderr, "build: %s\n", snapshot.error().text().c_str());
    std::exit(1);
  }
  auto json = snapshot_canonical_json(*snapshot);
  return json ? *json : std::string();  // empty: refused (above 16 MiB)
}

bool fits(std::uint64_t rows, TrainingRow (*make)(std::uint64_t)) {
  const std::string json = catalog_json(rows, make);
  if (json.empty()) return false;
  const auto size = bcs::canonical_catalog_size(json.size());
  return size && *size <= kCatalogBound;
}

// Largest row count whose catalog fits. Every row of one kind encodes to
// the same number of bytes, so two small samples give the size as a linear
// function of the count; the answer is then confirmed at N and N + 1.
std::uint64_t ceiling(TrainingRow (*make)(std::uint64_t)) {
  const std::uint64_t one = catalog_json(1, make).size();
  const std::uint64_t per_row = catalog_json(2, make).size() - one;
  std::uint64_t n = (kCatalogBound - one) / per_row + 1;
  while (n > 1 && !fits(n, make)) --n;
  while (fits(n + 1, make)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;

  const std::uint64_t smallest = ceiling(smallest_row);
  const std::uint64_t typical = ceiling(typical_row);
  const std::string bytes = catalog_json(smallest, smallest_row);
  std::printf("largest sealable row count, one root, smallest rows (i16 big [1]): %llu (catalog JSON %zu bytes, %.1f bytes/row)\n",
              static_cast<unsigned long long>(smallest), bytes.size(), double(bytes.size()) / double(smallest));
  std::printf("largest sealable row count, one root, u8 rows of shape [2560]:      %llu\n",
              static_cast<unsigned long long>(typical));
  std::printf("catalog estimate of 256 bytes per row would admit:                 %llu\n",
              static_cast<unsigned long long>((kCatalogBound - 64) / 256));

  // Correctness before timing.
  auto decoded = decode_snapshot_catalog(bytes);
  if (!decoded || decoded->rows.size() != smallest) {
    std::fprintf(stderr, "decode failed: %s\n", decoded ? "row count" : decoded.error().text().c_str());
    return 1;
  }

  simdjson::dom::parser parser;
  simdjson::padded_string padded(bytes);
  std::vector<double> ours, reference, parse_only, check_only, encode_only;
  for (int r = 0; r < runs; ++r) {
    reference.push_back(seconds([&] {
      auto doc = parser.parse(padded);
      if (doc.error()) std::abort();
    }));
    ours.push_back(seconds([&] {
      auto s = decode_snapshot_catalog(bytes);
      if (!s) std::abort();
    }));
    // Where the time goes (context rows, not goals).
    parse_only.push_back(seconds([&] {
      auto doc = JsonDocument::parse(bytes);
      if (!doc) std::abort();
    }));
    check_only.push_back(seconds([&] {
      if (!check_snapshot(*decoded)) std::abort();
    }));
    encode_only.push_back(seconds([&] {
      if (!snapshot_canonical_json(*decoded)) std::abort();
    }));
  }
  const double a = median(ours), b = median(reference);
  std::printf("%-52s %10.2f ms\n", "decode_snapshot_catalog (16 MiB catalog)", a * 1e3);
  std::printf("%-52s %10.2f ms\n", "simdjson DOM parse, reused parser (reference)", b * 1e3);
  std::printf("%-52s %10.2fx (target <= 1.5x)\n", "ratio", a / b);
  std::printf("  context: JsonDocument::parse (fresh parser)       %10.2f ms\n", median(parse_only) * 1e3);
  std::printf("  context: check_snapshot                           %10.2f ms\n", median(check_only) * 1e3);
  std::printf("  context: check + canonical re-encoding            %10.2f ms\n", median(encode_only) * 1e3);
  return 0;
}
