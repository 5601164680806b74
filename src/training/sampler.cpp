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
    if (strata[i].draws == 0) return training_fail(invalid_sampler());
    if (i > 0 && !id_less(strata[i - 1].value, strata[i].value)) return training_fail(invalid_sampler());
    // Overflow and the bound end in the same refusal; stopping at the bound
    // also rules out overflow.
    total += strata[i].draws;
    if (strata[i].draws > kMaxSamplerDraws || total > kMaxSamplerDraws) return training_fail(invalid_sampler());
  }
  return {};
}

namespace {

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// Writes the encoding of a checked sampler to `at`, which has room for
// exactly encoded_size(sampler) bytes; returns the end. Stratified samplers
// are the hot path of sampler identities, so the bytes are laid out straight
// into storage of their exact size: keys are literals in byte order, the
// schema is the checked constant and names come from the record tables, none
// needing an escape; identities use the shared hex encoder.
char* write_sized(const TrainingSampler& sampler, char* at) {
  at = put(at, R"({"schema":")");
  at = put(at, kSamplerSchema);
  at = put(at, R"(","sealed":true,"strategy":)");
  if (const auto* stratified = std::get_if<StratifiedSampling>(&sampler.strategy)) {
    at = put(at, R"({"key":")");
    at = put(at, stratum_key_name(stratified->key));
    at = put(at, R"(","kind":"stratified","strata":[)");
    bool first = true;
    for (const SamplerStratum& stratum : stratified->strata) {
      if (!first) *at++ = ',';
      first = false;
      at = put(at, kStratumHead);
      at = std::to_chars(at, at + 20, stratum.draws).ptr;
      at = put(at, kStratumValue);
      at = write_lower_hex(stratum.value.bytes, at);
      at = put(at, kStratumTail);
    }
    at = put(at, "]}");
  } else {
    at = put(at, R"({"kind":")");
    at = put(at, sampler_kind_name(sampler.strategy));
    at = put(at, R"("})");
  }
  *at++ = '}';
  return at;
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

namespace {

// Hashes the encoding of a checked stratified sampler as it is written,
// through a buffer that stays in cache, instead of laying out the whole
// document first: the same bytes, without a second pass over memory.
ContentId hash_stratified(const StratifiedSampling& stratified, std::string& buffer) {
  constexpr std::size_t kBlock = 16384;
  constexpr std::size_t kMaxStratum = 1 + kStratumHead.size() + 20 + kStratumValue.size() + 64 + kStratumTail.size();
  // No fill: every byte hashed is written first.
  buffer.resize_and_overwrite(kBlock, [](char*, std::size_t n) { return n; });
  char* const begin = buffer.data();
  char* const flush_at = begin + kBlock - kMaxStratum;
  char* at = begin;
  DomainHasher hasher(domain::kSampler);
  at = put(at, R"({"schema":")");
  at = put(at, kSamplerSchema);
  at = put(at, R"(","sealed":true,"strategy":{"key":")");
  at = put(at, stratum_key_name(stratified.key));
  at = put(at, R"(","kind":"stratified","strata":[)");
  bool first = true;
  for (const SamplerStratum& stratum : stratified.strata) {
    if (at > flush_at) {
      hasher.update(begin, static_cast<std::size_t>(at - begin));
      at = begin;
    }
    if (!first) *at++ = ',';
    first = false;
    at = put(at, kStratumHead);
    at = std::to_chars(at, at + 20, stratum.draws).ptr;
    at = put(at, kStratumValue);
    at = write_lower_hex(stratum.value.bytes, at);
    at = put(at, kStratumTail);
  }
  at = put(at, "]}}");
  hasher.update(begin, static_cast<std::size_t>(at - begin));
  return hasher.finalize();
}

}  // namespace

TrainingResult<ContentId> sampler_content_id(const TrainingSampler& sampler, std::string& scratch) {
  KOVA_TRY(check_sampler(sampler));
  const std::size_t size = encoded_size(sampler);
  if (size > kMaxSamplerBytes) return training_fail(invalid_sampler());
  // Large encodings are hashed as they are written; small ones are laid
  // out whole first (one exact allocation, no block buffer to set up).
  constexpr std::size_t kStreamFrom = 65536;
  if (const auto* stratified = std::get_if<StratifiedSampling>(&sampler.strategy); stratified && size >= kStreamFrom) {
    return hash_stratified(*stratified, scratch);
  }
  scratch.clear();
  append_sized(sampler, size, scratch);
  return DomainHasher(domain::kSampler).update(std::string_view(scratch)).finalize();
}

TrainingResult<ContentId> sampler_content_id(const TrainingSampler& sampler) {
  std::string scratch;
  return sampler_content_id(sampler, scratch);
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
