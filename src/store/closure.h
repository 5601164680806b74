// The frame closure of a sealed snapshot: its payload frames are exactly the
// payloads its rows and label associations name, and each agrees with the
// extent its users declare. Sealing checks it against the payloads it
// collected; opening checks it against the verified frame table.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "bcs/view.h"
#include "training/error.h"
#include "training/snapshot.h"

namespace kova::store {

inline constexpr std::uint32_t kNoFrame = std::numeric_limits<std::uint32_t>::max();

// Which frame holds each row's payload, and each label association's
// (kNoFrame for an association without a payload).
struct FrameAssignment {
  std::vector<std::uint32_t> row_frames;
  std::vector<std::uint32_t> label_frames;
};

// `frames` in ascending identity order. In order: every frame is a
// SemanticPayload frame named by a row or an association ("extra payload
// frame {id}"); no identity holds two different payloads ("conflicting
// duplicate payload {id}"); every named payload has a frame ("missing
// payload frame {id}", rows first); every row's and association's length
// and element agree with its frame ("invalid logical extent for row {id}").
training::TrainingResult<FrameAssignment> check_frame_closure(const training::TrainingSnapshot& snapshot,
                                                              std::span<const bcs::Bcs2Frame> frames);

}  // namespace kova::store
