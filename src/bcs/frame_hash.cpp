/*
 * Hash states for one-pass payload hashing: constructors absorb a prefix counted in prefix_,
 * advance feeds payload pieces that end on window boundaries of the whole stream, and hash_streams
 * drives several fresh streams through one payload window by window.
 */
#include "bcs/frame_hash.h"

#include <algorithm>
#include <cstring>

#include "core/domains.h"

namespace kova::bcs {

HashStream::HashStream() { blake3_hasher_init(&state_); }

HashStream::HashStream(std::string_view domain) {
  blake3_hasher_init(&state_);
  absorb(domain);
  absorb(std::string_view("\0", 1));
}

HashStream HashStream::payload_identity(ElementType element) {
  HashStream stream(domain::kPayload);
  stream.absorb(element_name(element));
  stream.absorb(std::string_view("\0", 1));
  return stream;
}

void HashStream::absorb(std::string_view text) {
  blake3_hasher_update(&state_, text.data(), text.size());
  prefix_ += text.size();
}

ContentId HashStream::finalize() const {
  ContentId id;
  blake3_hasher_finalize(&state_, id.bytes.data(), id.bytes.size());
  return id;
}

void HashStream::advance(const std::uint8_t* data, std::uint64_t data_base, std::uint64_t available,
                         std::uint64_t total) {
  std::uint64_t cut = available;
  if (available < total) {
    // Largest payload position p <= available with (prefix + p) a multiple
    // of the window.
    const std::uint64_t boundary = (prefix_ + available) / kHashWindow * kHashWindow;
    // Example with prefix_ 30 and a window of 65536: available 65536 gives boundary 65536 and cut
    // 65506, so the stream's own position reaches exactly one window; available 10 gives boundary
    // 0 and nothing is fed yet.
    if (boundary <= prefix_) return;
    cut = boundary - prefix_;
  }
  // data starts at payload position data_base, hence the fed_ - data_base offset; a cut not past
  // fed_ adds nothing.
  if (cut <= fed_) return;
  blake3_hasher_update(&state_, data + (fed_ - data_base), cut - fed_);
  fed_ = cut;
}

void hash_streams(std::span<const std::uint8_t> payload, std::span<HashStream* const> streams,
                  std::uint8_t* copy_to) {
  const std::uint64_t length = payload.size();
  std::uint64_t window_start = 0;
  do {
    const std::uint64_t window_end = std::min<std::uint64_t>(length, window_start + kHashWindow);
    if (copy_to != nullptr && window_end > window_start) {
      std::memcpy(copy_to + window_start, payload.data() + window_start, window_end - window_start);
    }
    // Each stream trails the window by its prefix and catches up on the next pass; the last window
    // ends at length, where available equals total, so every stream ends fully fed.
    for (HashStream* stream : streams) stream->advance(payload.data(), 0, window_end, length);
    window_start = window_end;
  } while (window_start < length);
}

}  // namespace kova::bcs
