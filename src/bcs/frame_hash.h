// One pass over a payload feeding several BLAKE3 states: the payload is
// walked in cache-sized windows and each window is hashed by every state
// while it is still in cache. Each state gets its pieces cut so that its own
// stream position (domain prefix plus payload) advances in whole windows,
// which keeps BLAKE3's wide SIMD subtrees intact despite the prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <blake3.h>

#include "core/element.h"
#include "core/ids.h"

namespace kova::bcs {

class HashStream;

inline constexpr std::size_t kHashWindow = 64 * 1024;

// Feeds all of `payload` to every stream (each stream is fresh: nothing of
// the payload fed yet). If `copy_to` is not null the payload is also copied
// there, window by window, so the copy reads bytes that the hashing reuses
// from cache.
void hash_streams(std::span<const std::uint8_t> payload, std::span<HashStream* const> streams,
                  std::uint8_t* copy_to = nullptr);

class HashStream {
 public:
  // Plain BLAKE3 (no prefix).
  HashStream();
  // Domain hash: the domain, one zero byte, then the payload.
  explicit HashStream(std::string_view domain);
  // Payload identity: "kova.semantic-v1.payload", 0, element name, 0, payload.
  static HashStream payload_identity(ElementType element);

  ContentId finalize() const;

  // Payload bytes fed so far.
  std::uint64_t fed() const { return fed_; }
  // Feeds the payload bytes from fed() up to this stream's last window
  // boundary at or below `available` (or to `total` once all of it is
  // available). `data` holds the payload bytes from position `data_base` up
  // to `available`.
  void advance(const std::uint8_t* data, std::uint64_t data_base, std::uint64_t available, std::uint64_t total);

 private:
  void absorb(std::string_view text);
  blake3_hasher state_;
  std::uint64_t prefix_ = 0;  // bytes fed before the payload
  std::uint64_t fed_ = 0;     // payload bytes fed
};

}  // namespace kova::bcs
