// The executable training sampler: the rule that picks the rows of every
// epoch (sequential, seeded shuffle, or a fixed number of seeded draws per
// stratum). A TrainingSpec names it by its identity, the domain hash of its
// canonical JSON under "org.glenhaven.kova.training.sampler-v1".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domains.h"
#include "core/ids.h"
#include "core/limits.h"
#include "training/canonical_writer.h"
#include "training/error.h"

namespace kova::training {

class JsonValue;

// The row attribute a stratified sampler groups by, in declaration order.
enum class StratumKey : std::uint8_t { Group, Label, Split };
// "group", "label", "split".
std::string_view stratum_key_name(StratumKey key);
std::optional<StratumKey> parse_stratum_key(std::string_view name);

struct SamplerStratum {
  std::uint64_t draws = 0;  // rows this stratum contributes to every epoch
  ContentId value;          // the stratum key value that its rows carry
  bool operator==(const SamplerStratum&) const = default;
};

// Every row once per epoch, in snapshot row order.
struct SequentialSampling {
  bool operator==(const SequentialSampling&) const = default;
};
// Every row once per epoch, in a seeded order.
struct ShuffleSampling {
  bool operator==(const ShuffleSampling&) const = default;
};
// A fixed number of draws per stratum, in a seeded order.
struct StratifiedSampling {
  StratumKey key = StratumKey::Group;
  std::vector<SamplerStratum> strata;
  bool operator==(const StratifiedSampling&) const = default;
};
using SamplerStrategy = std::variant<SequentialSampling, ShuffleSampling, StratifiedSampling>;

// "sequential", "shuffle", "stratified".
std::string_view sampler_kind_name(const SamplerStrategy& strategy);

inline constexpr std::string_view kSamplerSchema = domain::kSampler;
// Upper bound of the total draws of a stratified sampler per epoch.
inline constexpr std::uint64_t kMaxSamplerDraws = kMaxListEntries;

struct TrainingSampler {
  std::string schema{kSamplerSchema};
  bool sealed = true;
  SamplerStrategy strategy;
  bool operator==(const TrainingSampler&) const = default;
};

// Fills in the schema and `sealed`, then checks. The typed parser that the
// sampler identity function and snapshot sealing share.
TrainingResult<TrainingSampler> make_training_sampler(SamplerStrategy strategy);

// Schema and `sealed` first; for stratified samplers a non-empty list,
// non-zero draws, strictly increasing values and a draw total of at most
// 1000000 without overflow. Every failure is "invalid executable training
// sampler".
TrainingResult<void> check_sampler(const TrainingSampler& sampler);

// Writes an already checked sampler as one value.
void write_sampler(CanonicalWriter& writer, const TrainingSampler& sampler);
// Appends the canonical bytes of an already checked sampler.
void append_sampler_canonical_json(const TrainingSampler& sampler, std::string& out);

// Checks the sampler and returns its canonical bytes (at most 16 MiB, else
// "invalid executable training sampler").
TrainingResult<std::string> sampler_canonical_json(const TrainingSampler& sampler);

// Checks, encodes and hashes under "org.glenhaven.kova.training.sampler-v1"
// (the encoding goes straight to the hash, it is not kept).
TrainingResult<ContentId> sampler_content_id(const TrainingSampler& sampler);

}  // namespace kova::training
