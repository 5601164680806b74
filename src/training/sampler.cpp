#include "training/sampler.h"

#include <array>
#include <charconv>
#include <cstring>

#include "core/canonical_json.h"
#include "core/hash.h"
#include "core/hex.h"
#include "core/names.h"
#include "training/record_names.h"

namespace kova::training {

namespace {


// Byte bound of a sampler's canonical encoding.
constexpr std::size_t kMaxSamplerBytes = kMaxCanonicalJsonBytes;

TrainingError invalid_sampler() { return TrainingError(TrainingErrorKind::InvalidSampler); }

using json::decimal_digits;

// Pieces of the canonical form, for its exact length.
constexpr std::string_view kPrefix = R"({"schema":"","sealed":true,"strategy":)";
constexpr std::string_view kStratumHead = R"({"draws":)";
constexpr std::string_view kStratumValue = R"(,"value":")";
constexpr std::string_view kStratumTail = R"("})";

// The exact encoded length of a checked sampler, computed before anything is
// written so that an oversized encoding is refused without building it.
std::size_t encoded_size(const TrainingSampler& sampler) {
  std::size_t size = kPrefix.size() + kSamplerSchema.size() + 1;  // prefix ... }
  if (const auto* stratified = std::get_if<StratifiedSampling>(&sampler.strategy)) {
    // {"key":"<key>","kind":"stratified","strata":[ ... ]}
    size += std::string_view(R"({"key":"",)").size() + stratum_key_name(stratified->key).size() +
            std::string_view(R"("kind":"stratified","strata":[]})").size();
    const std::size_t fixed = kStratumHead.size() + kStratumValue.size() + 64 + kStratumTail.size();
    for (const SamplerStratum& stratum : stratified->strata) size += fixed + decimal_digits(stratum.draws) + 1;
    if (!stratified->strata.empty()) size -= 1;  // no comma after the last stratum
  } else {
    // {"kind":"<kind>"}
    size += std::string_view(R"({"kind":""})").size() + sampler_kind_name(sampler.strategy).size();
  }
  return size;
}

// The rules of one stratum of a stratified sampler, given the stratum
// before it (none for the first): non-zero draws, a value above the one
// before, and a running draw total (`total`) of at most the bound.
// Overflow and the bound end in the same refusal; stopping at the bound
// also rules out overflow.
[[gnu::always_inline]] inline bool stratum_fits(const SamplerStratum* previous, const SamplerStratum& stratum,
                                                std::uint64_t& total) {
  if (stratum.draws == 0 || stratum.draws > kMaxSamplerDraws) return false;
  if (previous != nullptr && !id_less(previous->value, stratum.value)) return false;
  total += stratum.draws;
  return total <= kMaxSamplerDraws;
}

}  // namespace

std::string_view stratum_key_name(StratumKey key) { return kStratumKeyNames[static_cast<std::size_t>(key)]; }

std::optional<StratumKey> parse_stratum_key(std::string_view name) {
  return find_name<StratumKey>(kStratumKeyNames, name);
}

std::string_view sampler_kind_name(const SamplerStrategy& strategy) {
  return kSamplerKindNames[strategy.index()];
}

TrainingResult<TrainingSampler> make_training_sampler(SamplerStrategy strategy) {
  TrainingSampler sampler{std::string(kSamplerSchema), true, std::move(strategy)};
  KOVA_TRY(check_sampler(sampler));
  return sampler;
}

TrainingResult<void> check_sampler(const TrainingSampler& sampler) {
  if (sampler.schema != kSamplerSchema || !sampler.sealed) return training_fail(invalid_sampler());
  const auto* stratified = std::get_if<StratifiedSampling>(&sampler.strategy);
  if (stratified == nullptr) return {};
  const auto& strata = stratified->strata;
  if (strata.empty()) return training_fail(invalid_sampler());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < strata.size(); ++i) {
    if (!stratum_fits(i > 0 ? &strata[i - 1] : nullptr, strata[i], total)) return training_fail(invalid_sampler());
  }
  return {};
}

namespace {

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// The longest encoding of one stratum, its leading comma included.
constexpr std::size_t kMaxStratumBytes =
    1 + kStratumHead.size() + 20 + kStratumValue.size() + 2 * ContentId::kSize + kStratumTail.size();

// Writes one stratum, after a comma unless it is the first.
[[gnu::always_inline]] inline char* put_stratum(char* at, const SamplerStratum& stratum, bool first) {
  *at = ',';
  at += first ? 0 : 1;
  at = put(at, kStratumHead);
  // Most strata draw a handful of rows: one digit without the general loop.
  if (stratum.draws < 10) {
    *at++ = static_cast<char>('0' + stratum.draws);
  } else {
    at = std::to_chars(at, at + 20, stratum.draws).ptr;
  }
  at = put(at, kStratumValue);
  at = write_lower_hex(stratum.value.bytes, at);
  return put(at, kStratumTail);
}

// The encoding up to the strategy, and the head of a stratified strategy up
// to its first stratum.
char* put_head(char* at) {
  at = put(at, R"({"schema":")");
  at = put(at, kSamplerSchema);
  return put(at, R"(","sealed":true,"strategy":)");
}
char* put_stratified_head(char* at, const StratifiedSampling& stratified) {
  at = put(at, R"({"key":")");
  at = put(at, stratum_key_name(stratified.key));
  return put(at, R"(","kind":"stratified","strata":[)");
}
char* put_plain_strategy(char* at, const SamplerStrategy& strategy) {
  at = put(at, R"({"kind":")");
  at = put(at, sampler_kind_name(strategy));
  return put(at, R"("})");
}

// Writes the encoding of a checked sampler to `at`, which has room for
// exactly encoded_size(sampler) bytes; returns the end. Stratified samplers
// are the hot path of sampler identities, so the bytes are laid out straight
// into storage of their exact size: keys are literals in byte order, the
// schema is the checked constant and names come from the record tables, none
// needing an escape; identities use the shared hex encoder.
char* write_sized(const TrainingSampler& sampler, char* at) {
  at = put_head(at);
  if (const auto* stratified = std::get_if<StratifiedSampling>(&sampler.strategy)) {
    at = put_stratified_head(at, *stratified);
    bool first = true;
    for (const SamplerStratum& stratum : stratified->strata) {
      at = put_stratum(at, stratum, first);
      first = false;
    }
    at = put(at, "]}");
  } else {
    at = put_plain_strategy(at, sampler.strategy);
  }
  *at++ = '}';
  return at;
}

// Whether the encoding stays within its byte bound. Every stratum takes at
// most kMaxStratumBytes, so only lists long enough to pass the bound at
// that width are measured exactly.
bool encoding_within_bound(const TrainingSampler& sampler) {
  constexpr std::size_t kHeadBytes = 160;  // everything but the strata, at most
  const auto* stratified = std::get_if<StratifiedSampling>(&sampler.strategy);
  if (stratified == nullptr || stratified->strata.size() <= (kMaxSamplerBytes - kHeadBytes) / kMaxStratumBytes) {
    return true;
  }
  return encoded_size(sampler) <= kMaxSamplerBytes;
}

// Appends exactly `size` bytes (the precomputed encoded size) in one pass.
void append_sized(const TrainingSampler& sampler, std::size_t size, std::string& out) {
  const std::size_t old_size = out.size();
  out.resize_and_overwrite(old_size + size, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write_sized(sampler, data + old_size) - data);
  });
}

// Nesting below the root of a sampler ({"strategy":{"strata":[{"draws":..}]}}).
constexpr std::size_t kSamplerInnerDepth = 4;

}  // namespace

void write_sampler(CanonicalWriter& w, const TrainingSampler& sampler) {
  std::string bytes;
  append_sized(sampler, encoded_size(sampler), bytes);
  w.raw(bytes, kSamplerInnerDepth);
}

void append_sampler_canonical_json(const TrainingSampler& sampler, std::string& out) {
  append_sized(sampler, encoded_size(sampler), out);
}

TrainingResult<ContentId> sampler_content_id(const TrainingSampler& sampler) {
  // The size bound is checked before any byte is hashed. Then one pass:
  // each stratum is checked and written straight into the hasher's stage,
  // so the document is never laid out whole.
  static_assert(kMaxStratumBytes + 4 <= DomainHasher::kWriteRoom);
  if (sampler.schema != kSamplerSchema || !sampler.sealed) return training_fail(invalid_sampler());
  if (!encoding_within_bound(sampler)) return training_fail(invalid_sampler());
  DomainHasher hasher(domain::kSampler);
  auto* at = reinterpret_cast<char*>(hasher.write_begin());
  const char* begin = at;
  at = put_head(at);
  if (const auto* stratified = std::get_if<StratifiedSampling>(&sampler.strategy)) {
    const std::vector<SamplerStratum>& strata = stratified->strata;
    if (strata.empty()) return training_fail(invalid_sampler());
    at = put_stratified_head(at, *stratified);
    std::uint64_t total = 0;
    const SamplerStratum* previous = nullptr;
    for (const SamplerStratum& stratum : strata) {
      if (!stratum_fits(previous, stratum, total)) return training_fail(invalid_sampler());
      if (at - begin > static_cast<std::ptrdiff_t>(DomainHasher::kWriteRoom - kMaxStratumBytes)) {
        hasher.write_end(reinterpret_cast<std::uint8_t*>(at));
        at = reinterpret_cast<char*>(hasher.write_begin());
        begin = at;
      }
      at = put_stratum(at, stratum, previous == nullptr);
      previous = &stratum;
    }
    if (at - begin > static_cast<std::ptrdiff_t>(DomainHasher::kWriteRoom - 4)) {
      hasher.write_end(reinterpret_cast<std::uint8_t*>(at));
      at = reinterpret_cast<char*>(hasher.write_begin());
    }
    at = put(at, "]}");
  } else {
    at = put_plain_strategy(at, sampler.strategy);
  }
  *at++ = '}';
  hasher.write_end(reinterpret_cast<std::uint8_t*>(at));
  return hasher.finalize();
}

TrainingResult<std::string> sampler_canonical_json(const TrainingSampler& sampler) {
  KOVA_TRY(check_sampler(sampler));
  const std::size_t size = encoded_size(sampler);
  if (size > kMaxSamplerBytes) return training_fail(invalid_sampler());
  std::string bytes;
  append_sized(sampler, size, bytes);
  return bytes;
}

}  // namespace kova::training
