// TrainingSpec: the scientific authority of a training run. It names the
// eleven semantic documents and the sampler by identity, fixes the root seed
// and the authorized purpose, and lists the execution knobs that may be
// decided at run time. Its identity is the domain hash of its normalized
// canonical JSON under "org.glenhaven.kova.training.spec-v1".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "training/error.h"
#include "training/json.h"

namespace kova::training {

struct TrainingSpec {
  ContentId augmentation;
  std::string authorized_purpose;
  ContentId cohort;
  ContentId feature;
  ContentId fitted_state;
  ContentId grouping;
  ContentId label;
  ContentId policy;
  ContentId preprocessing;
  ContentId sampler;
  std::uint64_t seed = 0;
  ContentId split;
  ContentId view;
  ContentId window;
  std::vector<std::string> allowed_adaptive_knobs;

  bool operator==(const TrainingSpec&) const = default;
};

// The keys of a TrainingSpec object, in canonical (byte) order.
inline constexpr std::string_view kSpecKeys[] = {
    "allowed_adaptive_knobs", "augmentation", "authorized_purpose", "cohort", "feature",
    "fitted_state",           "grouping",     "label",              "policy", "preprocessing",
    "sampler",                "seed",         "split",              "view",   "window"};

inline constexpr std::size_t kMaxKnobBytes = 128;
inline constexpr std::size_t kMaxPurposeBytes = 256;

// 1 to 128 bytes, a letter a-z first, then only a-z 0-9 '-' '.' '_'.
bool is_valid_knob_name(std::string_view knob);
// 1 to 256 bytes of UTF-8, no Unicode white space at either end, no control
// character (U+0000-U+001F, U+007F-U+009F) anywhere.
bool is_valid_authorized_purpose(std::string_view purpose);

// The knob list checked in list order ("invalid adaptive knob <knob>" for
// the first bad one), sorted by bytes, exact duplicates dropped.
TrainingResult<std::vector<std::string>> normalize_knobs(const std::vector<std::string>& knobs);

// A copy with normalized knobs and a checked purpose; the input is unchanged.
TrainingResult<TrainingSpec> normalize_spec(const TrainingSpec& spec);

// Canonical JSON of the normalized spec.
TrainingResult<std::string> spec_canonical_json(const TrainingSpec& spec);
// The spec identity.
TrainingResult<ContentId> spec_content_id(const TrainingSpec& spec);

// Whether `knob` is among the spec's knobs (exact bytes); fails when the
// spec's own knob list is invalid.
TrainingResult<bool> spec_allows_knob(const TrainingSpec& spec, std::string_view knob);

// The normalized knob list of a spec, for repeated allowance questions
// (one normalization, then a binary search per question).
class KnobAllowance {
 public:
  static TrainingResult<KnobAllowance> of(const TrainingSpec& spec);
  bool allows(std::string_view knob) const;
  const std::vector<std::string>& knobs() const { return knobs_; }

 private:
  std::vector<std::string> knobs_;
};

// Writes the spec as given (knobs neither sorted nor checked), for records
// that store a spec exactly as supplied.
void write_spec(CanonicalWriter& writer, const TrainingSpec& spec);

// Reads a spec from training JSON: every key required, a repeated key an
// error, other keys ignored. Failures are serialization errors.
TrainingResult<TrainingSpec> read_spec(const JsonValue& value);

}  // namespace kova::training
