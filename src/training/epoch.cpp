#include "training/epoch.h"

#include "core/canonical_json.h"

#include <blake3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "core/hash.h"
#include "training/json.h"
#include "training/snapshot.h"

namespace kova::training {
namespace {

constexpr std::size_t kDigestBytes = 32;

void put_u64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_id(std::uint8_t* at, const ContentId& id) { std::memcpy(at, id.bytes.data(), kDigestBytes); }

std::uint64_t load_u64_le(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

std::uint64_t load_u64_be(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | at[i];
  return value;
}

TrainingError invalid_epoch() { return TrainingError(TrainingErrorKind::InvalidCompiledEpoch); }
TrainingError invalid_sampler() { return TrainingError(TrainingErrorKind::InvalidSampler); }

// A binary record hashed under a fixed domain whose leading fields stay the
// same for a whole compilation. The domain, its 0x00 separator and the
// fixed fields are written once; each record overwrites only its tail and is
// hashed with one update over the whole buffer.
class RecordHasher {
 public:
  RecordHasher(std::string_view domain, std::size_t record_bytes)
      : record_at_(domain.size() + 1), size_(domain.size() + 1 + record_bytes) {
    std::memcpy(buffer_.data(), domain.data(), domain.size());
    buffer_[domain.size()] = 0;
  }
  RecordHasher(const RecordHasher&) = delete;
  RecordHasher& operator=(const RecordHasher&) = delete;

  std::uint8_t* record() { return buffer_.data() + record_at_; }
  void digest(std::uint8_t* out) const {
    static_assert(kDigestBytes == BLAKE3_OUT_LEN);
    blake3_digest(std::span(buffer_.data(), size_), out);
  }

 private:
  // Large enough for the longest domain of this file and the seed record.
  std::array<std::uint8_t, 256> buffer_{};
  std::size_t record_at_;
  std::size_t size_;
};
static_assert(domain::kOrder.size() + 1 + kOrderRecordBytes <= 256);
static_assert(domain::kStochasticSeed.size() + 1 + kStochasticSeedRecordBytes <= 256);

// One element of an order to sort: its order key as four big-endian words
// (so that comparing words compares the digest bytes as unsigned bytes) and
// the row it stands for (a snapshot row index, or an index inside a group
// while the group is sorted). Equal keys fall back to that index, which
// keeps snapshot row order and group order. Two entries with equal keys
// carry the same logical identity (their records differ otherwise), so
// among the final entries a tie never changes the order of identities and
// appended order needs no separate tie-breaker.
struct OrderEntry {
  std::uint64_t key[4];
  std::uint32_t row;
  std::uint32_t occurrence;  // in the final order, where the entries know it
};

bool entry_before(const OrderEntry& a, const OrderEntry& b) {
  if (a.key[0] != b.key[0]) return a.key[0] < b.key[0];
  if (a.key[1] != b.key[1]) return a.key[1] < b.key[1];
  if (a.key[2] != b.key[2]) return a.key[2] < b.key[2];
  if (a.key[3] != b.key[3]) return a.key[3] < b.key[3];
  return a.row < b.row;
}

void sort_entries(std::span<OrderEntry> entries) { std::sort(entries.begin(), entries.end(), entry_before); }

class OrderKeys {
 public:
  OrderKeys(std::uint64_t seed, std::uint64_t epoch, const ContentId& sampler_id)
      : hasher_(domain::kOrder, kOrderRecordBytes) {
    std::uint8_t* r = hasher_.record();
    put_u64(r, seed);
    put_u64(r + 8, epoch);
    put_id(r + 16, sampler_id);
  }
  void digest(const ContentId& logical_id, std::uint64_t salt, std::uint8_t* out) {
    std::uint8_t* r = hasher_.record();
    put_id(r + 48, logical_id);
    put_u64(r + 80, salt);
    hasher_.digest(out);
  }
  OrderEntry entry(const ContentId& logical_id, std::uint64_t salt, std::uint32_t row) {
    std::uint8_t digest_bytes[kDigestBytes];
    digest(logical_id, salt, digest_bytes);
    OrderEntry entry;
    for (int w = 0; w < 4; ++w) entry.key[w] = load_u64_be(digest_bytes + 8 * w);
    entry.row = row;
    entry.occurrence = 0;
    return entry;
  }

 private:
  RecordHasher hasher_;
};

class SeedKeys {
 public:
  SeedKeys(std::uint64_t seed, std::uint64_t epoch, const ContentId& sampler_id, const ContentId& augmentation_id,
           const ContentId& stochastic_node)
      : hasher_(domain::kStochasticSeed, kStochasticSeedRecordBytes) {
    std::uint8_t* r = hasher_.record();
    put_u64(r, seed);
    put_u64(r + 8, epoch);
    put_id(r + 16, sampler_id);
    put_id(r + 48, augmentation_id);
    put_id(r + 80, stochastic_node);
  }
  std::uint64_t seed(const ContentId& logical_id, std::uint64_t occurrence) {
    std::uint8_t* r = hasher_.record();
    put_id(r + 112, logical_id);
    put_u64(r + 144, occurrence);
    std::uint8_t digest_bytes[kDigestBytes];
    hasher_.digest(digest_bytes);
    return load_u64_le(digest_bytes);
  }

 private:
  RecordHasher hasher_;
};

// Rows read in place: a snapshot's TrainingRow or plain attribute records,
// both with the members `logical_id`, `group`, `label` and `split`.
template <class Row>
struct RowsView {
  std::span<const Row> rows;
  std::size_t size() const { return rows.size(); }
  const ContentId& logical_id(std::size_t i) const { return rows[i].logical_id; }
  const ContentId& stratum_value(std::size_t i, StratumKey key) const {
    switch (key) {
      case StratumKey::Group:
        return rows[i].group;
      case StratumKey::Label:
        return rows[i].label;
      case StratumKey::Split:
        break;
    }
    return rows[i].split;
  }
};

// Rows with equal logical identities share one occurrence counter. A
// snapshot's rows are strictly increasing by identity, so every row is its
// own class and no table is built; other inputs are classified by sorting.
struct IdentityClasses {
  bool distinct = true;
  std::vector<std::uint32_t> of;  // class of each row; empty when distinct
  std::uint32_t count = 0;
  std::uint32_t class_of(std::uint32_t row) const { return distinct ? row : of[row]; }
};

template <class Rows>
IdentityClasses identity_classes(const Rows& rows) {
  const auto n = static_cast<std::uint32_t>(rows.size());
  IdentityClasses classes;
  classes.count = n;
  bool increasing = true;
  for (std::uint32_t i = 1; i < n && increasing; ++i) increasing = rows.logical_id(i - 1) < rows.logical_id(i);
  if (increasing) return classes;

  std::vector<std::uint32_t> by_id(n);
  std::iota(by_id.begin(), by_id.end(), 0u);
  std::sort(by_id.begin(), by_id.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto order = rows.logical_id(a) <=> rows.logical_id(b);
    return order != 0 ? order < 0 : a < b;
  });
  bool repeated = false;
  for (std::uint32_t i = 1; i < n && !repeated; ++i)
    repeated = rows.logical_id(by_id[i - 1]) == rows.logical_id(by_id[i]);
  if (!repeated) return classes;

  classes.distinct = false;
  classes.of.resize(n);
  std::uint32_t next = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i > 0 && rows.logical_id(by_id[i - 1]) != rows.logical_id(by_id[i])) ++next;
    classes.of[by_id[i]] = next;
  }
  classes.count = next + 1;
  return classes;
}

// Rows of a group or of the final order lie far apart in the row list: their
// identities are fetched this many rows ahead of use.
constexpr std::uint32_t kFetchAhead = 16;

// The global order: snapshot row order for `sequential`, else the sorted
// entries of `shuffle` or `stratified`.
struct GlobalOrder {
  bool in_row_order = false;
  bool occurrences_in_entries = false;
  std::uint64_t rows_in_row_order = 0;
  std::vector<OrderEntry> entries;

  std::uint64_t size() const { return in_row_order ? rows_in_row_order : entries.size(); }
  std::uint32_t row_at(std::uint64_t g) const { return in_row_order ? static_cast<std::uint32_t>(g) : entries[g].row; }
};

template <class Rows>
GlobalOrder shuffle_order(const Rows& rows, OrderKeys& keys) {
  GlobalOrder order;
  const auto n = static_cast<std::uint32_t>(rows.size());
  order.entries.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) order.entries.push_back(keys.entry(rows.logical_id(i), 0, i));
  sort_entries(order.entries);
  return order;
}

template <class Rows>
TrainingResult<GlobalOrder> stratified_order(const Rows& rows, const StratifiedSampling& sampling,
                                             const IdentityClasses& classes, std::vector<std::uint32_t>& counters,
                                             OrderKeys& keys) {
  const auto& strata = sampling.strata;
  const auto n = static_cast<std::uint32_t>(rows.size());

  // The sampler check bounds the draws; recheck before reserving for them.
  std::uint64_t total_draws = 0;
  for (const SamplerStratum& stratum : strata) {
    if (stratum.draws == 0 || stratum.draws > kMaxSamplerDraws - total_draws) return training_fail(invalid_sampler());
    total_draws += stratum.draws;
  }
  if (strata.empty()) return training_fail(invalid_sampler());

  // Group the rows by stratum, keeping row order inside each group. Every
  // row's value must be declared and every stratum must have rows.
  auto stratum_index = [&](std::uint32_t row) -> std::size_t {
    const ContentId& value = rows.stratum_value(row, sampling.key);
    const auto found = std::lower_bound(strata.begin(), strata.end(), value,
                                        [](const SamplerStratum& s, const ContentId& v) { return s.value < v; });
    if (found == strata.end() || found->value != value) return strata.size();
    return static_cast<std::size_t>(found - strata.begin());
  };
  std::vector<std::uint32_t> group_start(strata.size() + 1, 0);
  for (std::uint32_t row = 0; row < n; ++row) {
    const std::size_t s = stratum_index(row);
    if (s == strata.size()) return training_fail(invalid_sampler());
    ++group_start[s + 1];
  }
  std::uint32_t widest = 0;
  for (std::size_t s = 0; s < strata.size(); ++s) {
    if (group_start[s + 1] == 0) return training_fail(invalid_sampler());
    widest = std::max(widest, group_start[s + 1]);
    group_start[s + 1] += group_start[s];
  }
  std::vector<std::uint32_t> grouped(n);
  {
    std::vector<std::uint32_t> cursor(group_start.begin(), group_start.end() - 1);
    for (std::uint32_t row = 0; row < n; ++row) grouped[cursor[stratum_index(row)]++] = row;
  }

  // Inside each group of several rows: ascending order key, salted with the
  // first byte of the stratum value (ties keep row order). Then `draws`
  // entries cycle through the sorted group; each entry's key is salted with
  // its draw occurrence (earlier entries of the same identity); all entries
  // are sorted together.
  GlobalOrder order;
  order.entries.reserve(total_draws);
  order.occurrences_in_entries = classes.distinct;
  std::vector<OrderEntry> sorted;  // the sorted group; `row` is the index in `group`
  std::vector<std::uint32_t> position;  // sorted position of the group's k-th row
  sorted.reserve(widest);
  position.resize(widest);
  if (!classes.distinct) counters.assign(classes.count, 0);
  for (std::size_t s = 0; s < strata.size(); ++s) {
    const std::span<const std::uint32_t> group(grouped.data() + group_start[s], group_start[s + 1] - group_start[s]);
    const auto width = static_cast<std::uint32_t>(group.size());
    const std::uint64_t draws = strata[s].draws;
    const std::uint64_t salt = strata[s].value.bytes[0];
    sorted.clear();
    if (width > 1) {
      for (std::uint32_t k = 0; k < width; ++k) {
        if (k + kFetchAhead < width) __builtin_prefetch(&rows.logical_id(group[k + kFetchAhead]));
        sorted.push_back(keys.entry(rows.logical_id(group[k]), salt, k));
      }
      sort_entries(sorted);
    } else {
      sorted.push_back(OrderEntry{{}, 0, 0});
    }
    for (std::uint32_t i = 0; i < width; ++i) position[sorted[i].row] = i;

    if (classes.distinct) {
      // Distinct identities: the row at sorted position j is drawn at draws
      // j, j + w, j + 2w, ..., so its draw occurrences are 0, 1, ... c - 1.
      // Its entries are made together, in row order (memory order), and the
      // rank of each among them by key is its occurrence in the final
      // order, where only they share its identity.
      const std::uint64_t cycles = draws / width;
      const std::uint64_t remainder = draws % width;
      for (std::uint32_t k = 0; k < width; ++k) {
        if (k + kFetchAhead < width) __builtin_prefetch(&rows.logical_id(group[k + kFetchAhead]));
        const std::uint64_t count = cycles + (position[k] < remainder ? 1 : 0);
        if (count == 0) continue;
        const std::uint32_t row = group[k];
        const ContentId& id = rows.logical_id(row);
        const std::size_t first = order.entries.size();
        for (std::uint64_t d = 0; d < count; ++d) order.entries.push_back(keys.entry(id, d, row));
        const std::span<OrderEntry> own(order.entries.data() + first, count);
        if (count > 1) sort_entries(own);
        for (std::uint32_t m = 0; m < count; ++m) own[m].occurrence = m;
      }
    } else {
      // Repeated identities share counters, in appended order.
      std::uint32_t at = 0;
      for (std::uint64_t i = 0; i < draws; ++i) {
        const std::uint32_t row = group[sorted[at].row];
        const std::uint32_t draw_occurrence = counters[classes.class_of(row)]++;
        order.entries.push_back(keys.entry(rows.logical_id(row), draw_occurrence, row));
        if (++at == width) at = 0;
      }
    }
  }
  sort_entries(order.entries);
  return order;
}

// Feeds 32-byte identities to the schedule hash in large blocks, so that the
// hash runs over many chunks at once.
class ScheduleHasher {
 public:
  explicit ScheduleHasher(std::uint64_t epoch, const ContentId& decision_log_id, const ContentId& program_id,
                          const ContentId& spec_id, std::uint64_t global_rows)
      : hasher_(domain::kSchedule) {
    std::uint8_t header[8 + 3 * kDigestBytes + 8];
    put_u64(header, epoch);
    put_id(header + 8, decision_log_id);
    put_id(header + 40, program_id);
    put_id(header + 72, spec_id);
    put_u64(header + 104, global_rows);
    hasher_.update(header, sizeof header);
    buffer_.resize(kBlockIds * kDigestBytes);
  }
  void add(const ContentId& id) {
    std::memcpy(buffer_.data() + used_ * kDigestBytes, id.bytes.data(), kDigestBytes);
    if (++used_ == kBlockIds) flush();
  }
  ContentId finish() {
    flush();
    return hasher_.finalize();
  }

 private:
  static constexpr std::size_t kBlockIds = 2048;
  void flush() {
    hasher_.update(buffer_.data(), used_ * kDigestBytes);
    used_ = 0;
  }
  DomainHasher hasher_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

template <class Rows>
TrainingResult<CompiledEpoch> compile_rows(const TrainingProgram& program, const TrainingSpec& spec, const Rows& rows,
                                           const ContentId& decision_log_id, const EpochTarget& target) {
  KOVA_TRY(check_program_authority(program, spec));
  // Rows are addressed by 32-bit indices; a snapshot holds far fewer.
  if (target.rank >= target.world_size || rows.size() == 0 ||
      rows.size() > std::numeric_limits<std::uint32_t>::max()) {
    return training_fail(invalid_epoch());
  }
  if (!std::binary_search(program.stochastic_nodes.begin(), program.stochastic_nodes.end(), target.stochastic_node)) {
    return training_fail(TrainingError::with(TrainingErrorKind::UndeclaredStochasticNode, target.stochastic_node));
  }
  KOVA_ASSIGN_OR_RETURN(const ContentId sampler_id, sampler_content_id(program.sampler));

  const IdentityClasses classes = identity_classes(rows);
  OrderKeys keys(spec.seed, target.epoch, sampler_id);
  std::vector<std::uint32_t> counters;  // one per identity class, only where identities can repeat
  GlobalOrder order;
  const bool count_occurrences = !classes.distinct;
  if (std::holds_alternative<SequentialSampling>(program.sampler.strategy)) {
    order.in_row_order = true;
    order.rows_in_row_order = rows.size();
  } else if (std::holds_alternative<ShuffleSampling>(program.sampler.strategy)) {
    order = shuffle_order(rows, keys);
  } else {
    KOVA_ASSIGN_OR_RETURN(order, stratified_order(rows, std::get<StratifiedSampling>(program.sampler.strategy),
                                                  classes, counters, keys));
  }

  const std::uint64_t global_rows = order.size();
  if (global_rows % target.world_size != 0) {
    return training_fail(TrainingError::with(TrainingErrorKind::EpochNotDivisible, global_rows, target.world_size));
  }
  KOVA_ASSIGN_OR_RETURN(const ContentId program_id, program_content_id(program));
  KOVA_ASSIGN_OR_RETURN(const ContentId spec_id, spec_content_id(spec));

  CompiledEpoch compiled;
  compiled.decision_log_id = decision_log_id;
  compiled.epoch = target.epoch;
  compiled.global_rows = global_rows;
  compiled.rank = target.rank;
  compiled.stochastic_node_id = target.stochastic_node;
  compiled.world_size = target.world_size;
  compiled.rows.reserve(global_rows / target.world_size);

  // One walk: occurrences along the final order, the schedule hash over all
  // identities, and seeds for this rank's positions only.
  if (count_occurrences) counters.assign(classes.count, 0);
  ScheduleHasher schedule(target.epoch, decision_log_id, program_id, spec_id, global_rows);
  SeedKeys seeds(spec.seed, target.epoch, sampler_id, spec.augmentation, target.stochastic_node);
  std::uint64_t next_mine = target.rank;
  for (std::uint64_t g = 0; g < global_rows; ++g) {
    if (g + kFetchAhead < global_rows) __builtin_prefetch(&rows.logical_id(order.row_at(g + kFetchAhead)));
    const std::uint32_t row = order.row_at(g);
    const ContentId& id = rows.logical_id(row);
    schedule.add(id);
    std::uint64_t occurrence = 0;
    if (count_occurrences) {
      occurrence = counters[classes.class_of(row)]++;
    } else if (order.occurrences_in_entries) {
      occurrence = order.entries[g].occurrence;
    }
    if (g == next_mine) {
      compiled.rows.push_back(CompiledEpochRow{g, id, occurrence, seeds.seed(id, occurrence)});
      next_mine += target.world_size;
    }
  }
  compiled.global_schedule_id = schedule.finish();
  if (!check_compiled_epoch(compiled)) return training_fail(invalid_epoch());
  return compiled;
}

using json::decimal_digits;

// `"key":` in canonical JSON.
constexpr std::size_t member_prefix(std::string_view key) { return key.size() + 3; }
constexpr std::size_t kQuotedIdBytes = 2 * ContentId::kSize + 2;

// The exact length of the canonical encoding of a checked epoch, computed
// from the numbers alone so that an epoch above the bound is refused before
// any of it is written.
std::size_t canonical_size(const CompiledEpoch& epoch) {
  constexpr std::size_t kRowFixed = 2 + 3 + member_prefix("global_index") + member_prefix("logical_id") +
                                    member_prefix("occurrence") + member_prefix("stochastic_seed") + kQuotedIdBytes;
  constexpr std::size_t kTopFixed = 2 + 8 + member_prefix("decision_log_id") + member_prefix("epoch") +
                                    member_prefix("global_rows") + member_prefix("global_schedule_id") +
                                    member_prefix("rank") + member_prefix("rows") + member_prefix("schema") +
                                    member_prefix("stochastic_node_id") + member_prefix("world_size") +
                                    3 * kQuotedIdBytes + (kEpochSchema.size() + 2) + 2;
  std::size_t size = kTopFixed + decimal_digits(epoch.epoch) + decimal_digits(epoch.global_rows) +
                     decimal_digits(epoch.rank) + decimal_digits(epoch.world_size);
  if (!epoch.rows.empty()) size += epoch.rows.size() - 1;
  for (const CompiledEpochRow& row : epoch.rows) {
    size += kRowFixed + decimal_digits(row.global_index) + decimal_digits(row.occurrence) +
            decimal_digits(row.stochastic_seed);
  }
  return size;
}

}  // namespace

std::array<std::uint8_t, kOrderRecordBytes> order_record(std::uint64_t seed, std::uint64_t epoch,
                                                         const ContentId& sampler_id, const ContentId& logical_id,
                                                         std::uint64_t salt) {
  std::array<std::uint8_t, kOrderRecordBytes> record{};
  put_u64(record.data(), seed);
  put_u64(record.data() + 8, epoch);
  put_id(record.data() + 16, sampler_id);
  put_id(record.data() + 48, logical_id);
  put_u64(record.data() + 80, salt);
  return record;
}

ContentId order_key(std::uint64_t seed, std::uint64_t epoch, const ContentId& sampler_id, const ContentId& logical_id,
                    std::uint64_t salt) {
  const auto record = order_record(seed, epoch, sampler_id, logical_id, salt);
  return content_id(domain::kOrder, record);
}

std::array<std::uint8_t, kStochasticSeedRecordBytes> stochastic_seed_record(
    std::uint64_t seed, std::uint64_t epoch, const ContentId& sampler_id, const ContentId& augmentation_id,
    const ContentId& stochastic_node, const ContentId& logical_id, std::uint64_t occurrence) {
  std::array<std::uint8_t, kStochasticSeedRecordBytes> record{};
  put_u64(record.data(), seed);
  put_u64(record.data() + 8, epoch);
  put_id(record.data() + 16, sampler_id);
  put_id(record.data() + 48, augmentation_id);
  put_id(record.data() + 80, stochastic_node);
  put_id(record.data() + 112, logical_id);
  put_u64(record.data() + 144, occurrence);
  return record;
}

std::uint64_t stochastic_seed(std::uint64_t seed, std::uint64_t epoch, const ContentId& sampler_id,
                              const ContentId& augmentation_id, const ContentId& stochastic_node,
                              const ContentId& logical_id, std::uint64_t occurrence) {
  const auto record =
      stochastic_seed_record(seed, epoch, sampler_id, augmentation_id, stochastic_node, logical_id, occurrence);
  return load_u64_le(content_id(domain::kStochasticSeed, record).bytes.data());
}

TrainingResult<CompiledEpoch> compile_epoch(const TrainingProgram& program, const TrainingSpec& spec,
                                            std::span<const EpochRowAttributes> rows,
                                            const ContentId& decision_log_id, const EpochTarget& target) {
  return compile_rows(program, spec, RowsView<EpochRowAttributes>{rows}, decision_log_id, target);
}

TrainingResult<CompiledEpoch> compile_epoch(const TrainingProgram& program, const TrainingSpec& spec,
                                            std::span<const TrainingRow> rows, const ContentId& decision_log_id,
                                            const EpochTarget& target) {
  return compile_rows(program, spec, RowsView<TrainingRow>{rows}, decision_log_id, target);
}

TrainingResult<void> check_compiled_epoch(const CompiledEpoch& epoch) {
  if (epoch.schema != kEpochSchema) return training_fail(invalid_epoch());
  if (epoch.world_size == 0 || epoch.rank >= epoch.world_size) return training_fail(invalid_epoch());
  if (epoch.global_rows == 0 || epoch.global_rows % epoch.world_size != 0) return training_fail(invalid_epoch());
  if (epoch.rows.size() != epoch.global_rows / epoch.world_size) return training_fail(invalid_epoch());
  std::uint64_t expected = epoch.rank;
  for (const CompiledEpochRow& row : epoch.rows) {
    if (row.global_index != expected) return training_fail(invalid_epoch());
    expected += epoch.world_size;
  }
  return {};
}

TrainingResult<std::string> epoch_canonical_json(const CompiledEpoch& epoch) {
  KOVA_TRY(check_compiled_epoch(epoch));
  const std::size_t size = canonical_size(epoch);
  if (size > kMaxCanonicalJsonBytes) return training_fail(invalid_epoch());
  std::string bytes;
  bytes.reserve(size);
  CanonicalWriter writer(bytes);
  writer.begin_object();
  writer.key("decision_log_id").content_id(epoch.decision_log_id);
  writer.key("epoch").u64(epoch.epoch);
  writer.key("global_rows").u64(epoch.global_rows);
  writer.key("global_schedule_id").content_id(epoch.global_schedule_id);
  writer.key("rank").u64(epoch.rank);
  writer.key("rows").begin_array();
  for (const CompiledEpochRow& row : epoch.rows) {
    writer.begin_object();
    writer.key("global_index").u64(row.global_index);
    writer.key("logical_id").content_id(row.logical_id);
    writer.key("occurrence").u64(row.occurrence);
    writer.key("stochastic_seed").u64(row.stochastic_seed);
    writer.end_object();
  }
  writer.end_array();
  writer.key("schema").string(epoch.schema);
  writer.key("stochastic_node_id").content_id(epoch.stochastic_node_id);
  writer.key("world_size").u64(epoch.world_size);
  writer.end_object();
  KOVA_TRY(writer.finish());
  // The size was computed exactly; the bound holds for what was written.
  if (bytes.size() != size) return training_fail(invalid_epoch());
  return bytes;
}

TrainingResult<ContentId> epoch_content_id(const CompiledEpoch& epoch) {
  KOVA_ASSIGN_OR_RETURN(const std::string bytes, epoch_canonical_json(epoch));
  return content_id(domain::kEpoch, bytes);
}

}  // namespace kova::training
