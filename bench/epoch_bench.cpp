// compile_epoch against the inherent cost of its work, measured in the same
// process with the same BLAKE3 library. For rank 0 of 8:
//   shuffle of R rows       vs R order-record hashes + R/8 seed-record
//                              hashes + sorting R 32-byte keys with indices
//   stratified, D draws     vs one order-record hash per row of a group of
//   over 10 strata             several rows and per draw, D/8 seed hashes,
//                              sorting every group and the D draws
// Prints medians, ratios and the peak memory each compilation adds. The
// schedule identity (32 bytes per global row hashed once) and the occurrence
// walk are part of the compilation but not of the reference, so they count
// against the ratio.
//
// usage: kova_epoch_bench [rows] [stratified_rows] [runs]
#include <blake3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/hash.h"
#include "training/epoch.h"
#include "bench_timing.h"

using namespace kova;
using namespace kova::bench;
using namespace kova::training;

namespace {

ContentId id_of(std::uint64_t n, std::string_view domain) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return content_id(domain, std::span<const std::uint8_t>(bytes, 8));
}

struct Authority {
  TrainingSpec spec;
  TrainingProgram program;
};

Authority authority(SamplerStrategy strategy, const ContentId& node) {
  std::vector<TrainingSemanticDescriptor> descriptors;
  for (TrainingSemanticRole role : kSemanticRoles) {
    const std::string document = R"({"definition":)" + std::to_string(static_cast<int>(role)) + R"(,"schema":")" +
                                 std::string(semantic_role_domain(role)) + R"("})";
    descriptors.push_back(*descriptor_from_document(role, document));
  }
  auto sampler = make_training_sampler(std::move(strategy));
  require(static_cast<bool>(sampler), "sampler");
  Authority a;
  a.spec.authorized_purpose = "benchmark";
  a.spec.seed = 20240611;
  a.spec.sampler = *sampler_content_id(*sampler);
  ContentId* fields[] = {&a.spec.augmentation, &a.spec.cohort, &a.spec.feature, &a.spec.fitted_state,
                         &a.spec.grouping,     &a.spec.label,  &a.spec.policy,  &a.spec.preprocessing,
                         &a.spec.split,        &a.spec.view,   &a.spec.window};
  for (const auto& d : descriptors) *fields[static_cast<std::size_t>(d.role)] = *descriptor_content_id(d);
  auto program = make_training_program(a.spec, descriptors, *sampler, {node}, {});
  require(static_cast<bool>(program), "program");
  a.program = std::move(*program);
  return a;
}

// ---------------------------------------------------------------------------
// The inherent work, done as directly as the library allows: each record
// written once into a buffer behind its domain and hashed with one update;
// keys as four big-endian words with a 32-bit index, sorted with std::sort.

struct Key {
  std::uint64_t w[4];
  std::uint32_t index;
};

bool key_before(const Key& a, const Key& b) {
  for (int i = 0; i < 4; ++i)
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
  return a.index < b.index;
}

struct PlainRecords {
  std::uint8_t order[128];
  std::size_t order_size;
  std::uint8_t seed[256];
  std::size_t seed_size;
  PlainRecords() {
    const std::string_view od = "org.glenhaven.kova.training.order-v1";
    const std::string_view sd = "org.glenhaven.kova.training.stochastic-seed-v1";
    std::memset(order, 0x11, sizeof order);
    std::memset(seed, 0x22, sizeof seed);
    std::memcpy(order, od.data(), od.size());
    order[od.size()] = 0;
    order_size = od.size() + 1 + kOrderRecordBytes;
    std::memcpy(seed, sd.data(), sd.size());
    seed[sd.size()] = 0;
    seed_size = sd.size() + 1 + kStochasticSeedRecordBytes;
  }
  Key order_key(const ContentId& id, std::uint64_t salt, std::uint32_t index) {
    std::memcpy(order + order_size - 40, id.bytes.data(), 32);
    std::memcpy(order + order_size - 8, &salt, 8);
    std::uint8_t out[32];
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, order, order_size);
    blake3_hasher_finalize(&h, out, 32);
    Key k;
    for (int w = 0; w < 4; ++w) {
      std::uint64_t v = 0;
      for (int b = 0; b < 8; ++b) v = (v << 8) | out[8 * w + b];
      k.w[w] = v;
    }
    k.index = index;
    return k;
  }
  std::uint64_t seed_of(const ContentId& id, std::uint64_t occurrence) {
    std::memcpy(seed + seed_size - 40, id.bytes.data(), 32);
    std::memcpy(seed + seed_size - 8, &occurrence, 8);
    std::uint8_t out[32];
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, seed, seed_size);
    blake3_hasher_finalize(&h, out, 32);
    std::uint64_t v;
    std::memcpy(&v, out, 8);
    return v;
  }
};

std::uint64_t sink = 0;

// `order_hashes` keys hashed and sorted in groups of `sort_groups`
// boundaries, `seeds` seed hashes.
void inherent(const std::vector<EpochRowAttributes>& rows, std::size_t draws, std::size_t strata, std::size_t seeds) {
  PlainRecords records;
  std::vector<Key> keys;
  if (strata > 0) {
    // One key per row, sorted stratum by stratum.
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      keys.push_back(records.order_key(rows[i].logical_id, 0x5a, static_cast<std::uint32_t>(i)));
    const std::size_t per = rows.size() / strata;
    for (std::size_t s = 0; s < strata; ++s) {
      const auto end = s + 1 == strata ? keys.end() : keys.begin() + static_cast<long>((s + 1) * per);
      std::sort(keys.begin() + static_cast<long>(s * per), end, key_before);
    }
    sink += keys[0].index;
    keys.clear();
  }
  keys.reserve(draws);
  for (std::size_t i = 0; i < draws; ++i)
    keys.push_back(records.order_key(rows[i % rows.size()].logical_id, i / rows.size(), static_cast<std::uint32_t>(i)));
  std::sort(keys.begin(), keys.end(), key_before);
  for (std::size_t i = 0; i < seeds; ++i) sink += records.seed_of(rows[keys[8 * i].index % rows.size()].logical_id, 0);
}

void run_case(const char* name, const Authority& a, const std::vector<EpochRowAttributes>& rows, std::size_t draws,
              std::size_t strata, int runs, const ContentId& node) {
  const EpochTarget target{3, node, 0, 8};
  const ContentId log = ContentId::filled(0xdd);
  std::vector<double> ref, compiled;
  std::size_t rank_rows = 0;
  for (int r = 0; r < runs; ++r) {
    ref.push_back(seconds([&] { inherent(rows, draws, strata, draws / 8); }));
    compiled.push_back(seconds([&] {
      auto epoch = compile_epoch(a.program, a.spec, rows, log, target);
      require(static_cast<bool>(epoch), "compile");
      rank_rows = epoch->rows.size();
    }));
  }
  double peak = peak_added_mib([&] {
    auto epoch = compile_epoch(a.program, a.spec, rows, log, target);
    require(static_cast<bool>(epoch), "compile");
  });
  auto epoch = compile_epoch(a.program, a.spec, rows, log, target);
  const bool has_identity = static_cast<bool>(epoch_content_id(*epoch));
  std::printf("%-34s %9.1f ms  inherent %9.1f ms  ratio %5.2fx  peak +%6.1f MiB  rank rows %zu  identity %s\n", name,
              median(compiled) * 1e3, median(ref) * 1e3, median(compiled) / median(ref), peak, rank_rows,
              has_identity ? "yes" : "refused (canonical form above 16 MiB)");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t stratified_rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 250000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::size_t strata_count = 10;
  const std::size_t draws = 1000000;
  const ContentId node = ContentId::filled(0x0a);

  // Rows in snapshot order (strictly increasing identities), the group value
  // cycling over the ten strata.
  auto make_rows = [&](std::size_t count) {
    std::vector<EpochRowAttributes> rows(count);
    for (std::size_t i = 0; i < count; ++i) {
      rows[i].logical_id = id_of(i, "kova.bench.row");
      rows[i].group = id_of(i % strata_count, "kova.bench.stratum");
    }
    std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.logical_id < y.logical_id; });
    return rows;
  };
  std::vector<SamplerStratum> strata;
  for (std::size_t s = 0; s < strata_count; ++s) strata.push_back({draws / strata_count, id_of(s, "kova.bench.stratum")});
  std::sort(strata.begin(), strata.end(), [](const auto& x, const auto& y) { return x.value < y.value; });

  std::printf("compile_epoch, rank 0 of 8 (median of %d runs)\n", runs);
  {
    const auto rows = make_rows(n);
    run_case(("shuffle, " + std::to_string(n) + " rows").c_str(), authority(ShuffleSampling{}, node), rows, n, 0,
             runs, node);
    const Authority a = authority(StratifiedSampling{StratumKey::Group, strata}, node);
    if (n == draws)
      run_case("stratified, 1M draws over 1M rows", a, rows, draws, strata_count, runs, node);
  }
  {
    const auto rows = make_rows(stratified_rows);
    const Authority a = authority(StratifiedSampling{StratumKey::Group, strata}, node);
    run_case(("stratified, 1M draws over " + std::to_string(stratified_rows) + " rows").c_str(), a, rows, draws,
             strata_count, runs, node);
  }
  std::printf("(sink %llu)\n", static_cast<unsigned long long>(sink & 1));
  return 0;
}
