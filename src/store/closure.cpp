#include "store/closure.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kova::store {
namespace {

using training::TrainingError;
using training::TrainingErrorKind;

// Identity equality word by word (ContentId's own comparison calls memcmp).
bool same_id(const ContentId& a, const ContentId& b) {
  std::uint64_t x[4];
  std::uint64_t y[4];
  std::memcpy(x, a.bytes.data(), sizeof x);
  std::memcpy(y, b.bytes.data(), sizeof y);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}

// The leading eight bytes of an identity as a number that orders like them.
std::uint64_t leading_word(const ContentId& id) {
  std::uint64_t word;
  std::memcpy(&word, id.bytes.data(), sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  return word;
}

// Frames looked up by identity. The search runs over the frames' leading
// words, a dense array an eighth the size of the identities (a twelfth of
// the frames), so that lookups for many rows stay in cache; the full
// identity decides among frames that share a leading word.
class FrameLookup {
 public:
  explicit FrameLookup(std::span<const bcs::Bcs2Frame> frames) : frames_(frames) {
    leading_.reserve(frames.size());
    for (const bcs::Bcs2Frame& frame : frames) leading_.push_back(leading_word(frame.identity));
  }

  // The index of the first frame holding `id`, or kNoFrame.
  std::uint32_t find(const ContentId& id) const {
    const std::uint64_t word = leading_word(id);
    auto at = static_cast<std::size_t>(std::lower_bound(leading_.begin(), leading_.end(), word) - leading_.begin());
    for (; at < leading_.size() && leading_[at] == word; ++at) {
      if (same_id(frames_[at].identity, id)) return static_cast<std::uint32_t>(at);
      if (!id_less(frames_[at].identity, id)) break;
    }
    return kNoFrame;
  }

 private:
  std::span<const bcs::Bcs2Frame> frames_;
  std::vector<std::uint64_t> leading_;
};

bool agrees(const bcs::Bcs2Frame& frame, ElementType element, std::uint64_t logical_bytes) {
  return frame.payload_length == logical_bytes && frame.element == element;
}

}  // namespace

training::TrainingResult<FrameAssignment> check_frame_closure(const training::TrainingSnapshot& s,
                                                              std::span<const bcs::Bcs2Frame> frames) {
  // Each row and association looks its frame up once; the lookups also mark
  // which frames are named. A frame that repeats an identity is named when
  // its first one is (the duplicate is reported as such below).
  const FrameLookup lookup(frames);
  FrameAssignment out;
  std::vector<bool> named(frames.size(), false);
  out.row_frames.reserve(s.rows.size());
  for (const auto& row : s.rows) {
    const std::uint32_t f = lookup.find(row.payload);
    if (f != kNoFrame) named[f] = true;
    out.row_frames.push_back(f);
  }
  out.label_frames.reserve(s.label_payloads.size());
  for (const auto& a : s.label_payloads) {
    const std::uint32_t f = a.payload ? lookup.find(a.payload->payload) : kNoFrame;
    if (f != kNoFrame) named[f] = true;
    out.label_frames.push_back(f);
  }

  // In order: extra frames, duplicate identities, missing frames, extents.
  std::size_t group = 0;  // the first frame of the current identity
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i != 0 && !same_id(frames[i].identity, frames[group].identity)) group = i;
    if (frames[i].frame_kind != bcs::FrameKind::SemanticPayload || !named[group]) {
      return training::training_fail(TrainingError::with(TrainingErrorKind::ExtraPayloadFrame, frames[i].identity));
    }
  }
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (same_id(frames[i].identity, frames[i - 1].identity)) {
      return training::training_fail(TrainingError::with(TrainingErrorKind::ConflictingDuplicatePayload, frames[i].identity));
    }
  }
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    if (out.row_frames[i] == kNoFrame)
      return training::training_fail(TrainingError::with(TrainingErrorKind::MissingPayloadFrame, s.rows[i].payload));
  }
  for (std::size_t i = 0; i < s.label_payloads.size(); ++i) {
    const auto& a = s.label_payloads[i];
    if (a.payload && out.label_frames[i] == kNoFrame)
      return training::training_fail(TrainingError::with(TrainingErrorKind::MissingPayloadFrame, a.payload->payload));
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
