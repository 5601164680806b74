#include "store/closure.h"

#include <algorithm>

namespace kova::store {
namespace {

using training::TrainingError;
using training::TrainingErrorKind;

bool frame_less(const bcs::Bcs2Frame& frame, const ContentId& id) { return frame.identity < id; }

// The index of the frame holding `id`, or kNoFrame.
std::uint32_t frame_of(std::span<const bcs::Bcs2Frame> frames, const ContentId& id) {
  const auto it = std::lower_bound(frames.begin(), frames.end(), id, frame_less);
  if (it == frames.end() || it->identity != id) return kNoFrame;
  return static_cast<std::uint32_t>(it - frames.begin());
}

bool agrees(const bcs::Bcs2Frame& frame, ElementType element, std::uint64_t logical_bytes) {
  return frame.payload_length == logical_bytes && frame.element == element;
}

}  // namespace

training::TrainingResult<FrameAssignment> check_frame_closure(const training::TrainingSnapshot& s,
                                                              std::span<const bcs::Bcs2Frame> frames) {
  // The named identities, sorted, for the "named by someone" question.
  std::vector<ContentId> named;
  named.reserve(s.rows.size() + s.label_payloads.size());
  for (const auto& row : s.rows) named.push_back(row.payload);
  for (const auto& a : s.label_payloads)
    if (a.payload) named.push_back(a.payload->payload);
  std::sort(named.begin(), named.end());

  for (const bcs::Bcs2Frame& frame : frames) {
    if (frame.frame_kind != bcs::FrameKind::SemanticPayload ||
        !std::binary_search(named.begin(), named.end(), frame.identity)) {
      return training::training_fail(TrainingError::with(TrainingErrorKind::ExtraPayloadFrame, frame.identity));
    }
  }
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].identity == frames[i - 1].identity) {
      return training::training_fail(TrainingError::with(TrainingErrorKind::ConflictingDuplicatePayload, frames[i].identity));
    }
  }

  FrameAssignment out;
  out.row_frames.reserve(s.rows.size());
  for (const auto& row : s.rows) {
    const std::uint32_t f = frame_of(frames, row.payload);
    if (f == kNoFrame) return training::training_fail(TrainingError::with(TrainingErrorKind::MissingPayloadFrame, row.payload));
    out.row_frames.push_back(f);
  }
  out.label_frames.reserve(s.label_payloads.size());
  for (const auto& a : s.label_payloads) {
    if (!a.payload) {
      out.label_frames.push_back(kNoFrame);
      continue;
    }
    const std::uint32_t f = frame_of(frames, a.payload->payload);
    if (f == kNoFrame)
      return training::training_fail(TrainingError::with(TrainingErrorKind::MissingPayloadFrame, a.payload->payload));
    out.label_frames.push_back(f);
  }

  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    const auto& row = s.rows[i];
    if (!agrees(frames[out.row_frames[i]], row.element, row.logical_bytes))
      return training::training_fail(TrainingError::with(TrainingErrorKind::InvalidLogicalExtent, row.logical_id));
  }
  for (std::size_t i = 0; i < s.label_payloads.size(); ++i) {
    const auto& a = s.label_payloads[i];
    if (a.payload && !agrees(frames[out.label_frames[i]], a.payload->element, a.payload->logical_bytes))
      return training::training_fail(TrainingError::with(TrainingErrorKind::InvalidLogicalExtent, a.logical_id));
  }
  return out;
}

}  // namespace kova::store
