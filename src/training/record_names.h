// The wire names of the enumerations that training records read and write,
// each table indexed by its enumeration's value, and the reader messages
// that name a refused value.
#pragma once

#include <array>
#include <string_view>

#include "core/names.h"

namespace kova::training {

// Label payload presence, in declaration order (the shared table of core).
using kova::kPresenceNames;
inline constexpr std::string_view kInvalidPresenceWhat = "invalid label payload presence";

// Training profiles, indexed by TrainingProfile.
inline constexpr std::array<std::string_view, 6> kProfileNames{"speed",   "balanced",      "memory",
                                                               "compact", "ultra-compact", "stream"};
inline constexpr std::string_view kUnknownProfileWhat = "unknown training profile";

// Sampler strategies, indexed by the SamplerStrategy alternative.
inline constexpr std::array<std::string_view, 3> kSamplerKindNames{"sequential", "shuffle", "stratified"};
// Stratum keys, indexed by StratumKey.
inline constexpr std::array<std::string_view, 3> kStratumKeyNames{"group", "label", "split"};

// Execution knobs, indexed by ExecutionKnob.
inline constexpr std::array<std::string_view, 5> kKnobNames{"row-grouping", "prefetch-depth", "payload-access",
                                                            "cache-budget", "closure"};
// Row grouping and prefetch kinds, indexed by their variant alternatives.
inline constexpr std::array<std::string_view, 2> kRowGroupingKindNames{"fixed-rows", "target-bytes"};
inline constexpr std::array<std::string_view, 2> kPrefetchKindNames{"disabled", "rows"};
// Payload access and closure policies, indexed by their enumerations.
inline constexpr std::array<std::string_view, 4> kPayloadAccessNames{"prefer-mmap", "require-mmap", "materialize",
                                                                     "stream"};
inline constexpr std::array<std::string_view, 2> kClosureNames{"portable", "allow-verified-external-references"};

}  // namespace kova::training
