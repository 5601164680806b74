// Epoch compilation: the exact list of examples one worker rank delivers in
// one epoch, fixed before any data moves. A pure function of the snapshot's
// rows, its program and spec, its decision log identity, the epoch index, one
// declared stochastic node, the rank and the world size. Every world size
// that divides the epoch sees the same global order, occurrences and seeds;
// a world size that does not divide it is refused rather than dropping or
// repeating examples.
//
// Binary records hashed here (integers 8 bytes little-endian):
//
//   order record (88 bytes, "org.glenhaven.kova.training.order-v1"; the
//   digest is the order key):
//     spec seed | epoch | sampler identity (32) | logical id (32) | salt
//
//   stochastic seed record (152 bytes,
//   "org.glenhaven.kova.training.stochastic-seed-v1"; the seed is the first
//   8 digest bytes read little-endian):
//     spec seed | epoch | sampler identity (32) | augmentation identity (32)
//     | stochastic node (32) | logical id (32) | occurrence
//
//   global schedule bytes ("org.glenhaven.kova.training.schedule-v1"; the
//   digest is the global schedule identity):
//     epoch | decision log id (32) | program identity (32) | spec identity
//     (32) | N | the N logical ids in global order (32 each)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domains.h"
#include "core/ids.h"
#include "training/error.h"
#include "training/program.h"
#include "training/spec.h"

namespace kova::training {

struct TrainingRow;

inline constexpr std::string_view kEpochSchema = domain::kEpoch;
inline constexpr std::size_t kOrderRecordBytes = 88;
inline constexpr std::size_t kStochasticSeedRecordBytes = 152;

// The attributes of a snapshot row that a schedule reads: its identity and
// the three values a stratified sampler may group by.
struct EpochRowAttributes {
  ContentId logical_id;
  ContentId group;
  ContentId label;
  ContentId split;
  bool operator==(const EpochRowAttributes&) const = default;
};

// Which epoch, for which stochastic node, and which share of it.
struct EpochTarget {
  std::uint64_t epoch = 0;
  ContentId stochastic_node;
  std::uint32_t rank = 0;
  std::uint32_t world_size = 0;
};

struct CompiledEpochRow {
  std::uint64_t global_index = 0;  // position in the global epoch order
  ContentId logical_id;
  std::uint64_t occurrence = 0;  // earlier appearances of the same identity in the global order
  std::uint64_t stochastic_seed = 0;
  bool operator==(const CompiledEpochRow&) const = default;
};

struct CompiledEpoch {
  ContentId decision_log_id;
  std::uint64_t epoch = 0;
  std::uint64_t global_rows = 0;  // N, over all ranks
  ContentId global_schedule_id;
  std::uint32_t rank = 0;
  std::vector<CompiledEpochRow> rows;  // this rank's rows, ascending global_index
  std::string schema{kEpochSchema};
  ContentId stochastic_node_id;
  std::uint32_t world_size = 0;
  bool operator==(const CompiledEpoch&) const = default;
};

// The binary records, exposed so that schedules can be recomputed
// independently.
std::array<std::uint8_t, kOrderRecordBytes> order_record(std::uint64_t seed, std::uint64_t epoch,
                                                         const ContentId& sampler_id, const ContentId& logical_id,
                                                         std::uint64_t salt);
ContentId order_key(std::uint64_t seed, std::uint64_t epoch, const ContentId& sampler_id,
                    const ContentId& logical_id, std::uint64_t salt);
std::array<std::uint8_t, kStochasticSeedRecordBytes> stochastic_seed_record(
    std::uint64_t seed, std::uint64_t epoch, const ContentId& sampler_id, const ContentId& augmentation_id,
    const ContentId& stochastic_node, const ContentId& logical_id, std::uint64_t occurrence);
std::uint64_t stochastic_seed(std::uint64_t seed, std::uint64_t epoch, const ContentId& sampler_id,
                              const ContentId& augmentation_id, const ContentId& stochastic_node,
                              const ContentId& logical_id, std::uint64_t occurrence);

// Compiles one rank's share of one epoch from the snapshot's primary rows in
// snapshot row order. In order: the program authority check against `spec`;
// rank below world size and at least one row ("invalid compiled training
// epoch"); the node declared by the program ("undeclared stochastic training
// node <hex>"); the global order of the sampler (strata that do not match
// the rows: "invalid executable training sampler"); N divisible by the world
// size ("global training epoch with N rows cannot be divided across W ranks
// without changing selected examples"); the program and spec identities;
// then one walk of the global order that counts occurrences, hashes the
// schedule and computes the seeds of this rank's rows only.
TrainingResult<CompiledEpoch> compile_epoch(const TrainingProgram& program, const TrainingSpec& spec,
                                            std::span<const EpochRowAttributes> rows,
                                            const ContentId& decision_log_id, const EpochTarget& target);

// The same over a snapshot's primary rows (snapshot row order), with the
// snapshot's embedded program and spec and its decision log identity.
TrainingResult<CompiledEpoch> compile_epoch(const TrainingProgram& program, const TrainingSpec& spec,
                                            std::span<const TrainingRow> rows, const ContentId& decision_log_id,
                                            const EpochTarget& target);

// Schema, then rank and world size, divisibility, row count and each
// global_index; every failure is "invalid compiled training epoch".
TrainingResult<void> check_compiled_epoch(const CompiledEpoch& epoch);

// Check, then canonical bytes. An epoch whose encoding would exceed 16 MiB
// is refused with "invalid compiled training epoch" before it is written
// (about 158 bytes a row: near 106,000 rows of one rank); nothing is cut.
TrainingResult<std::string> epoch_canonical_json(const CompiledEpoch& epoch);
// Canonical bytes hashed under "org.glenhaven.kova.training.epoch-v1".
TrainingResult<ContentId> epoch_content_id(const CompiledEpoch& epoch);

}  // namespace kova::training
