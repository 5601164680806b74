// Domain-separated content identities over BLAKE3, and SHA-256 for physical
// digests. A content identity is BLAKE3(domain || 0x00 || content).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <blake3.h>

#include "core/ids.h"
#include "core/result.h"

namespace kova {

enum class ElementType : std::uint8_t;

// Incremental domain hash. Copying a hasher clones its state, so a prepared
// prefix (for example the payload element prefix) can be reused.
//
// BLAKE3 hashes a run of chunks on its wide (SIMD) path only when the run is
// given in one update at a stream position aligned to the run's size. The
// domain prefix and small updates would leave every later update off that
// alignment, so input is staged: the hasher receives whole stage-sized
// blocks at stage-aligned positions (large updates straight from the
// caller's memory once the stage is empty), and the rest at finalize(). A
// one-shot document of up to a stage reaches BLAKE3 in a single update.
class DomainHasher {
 public:
  explicit DomainHasher(std::string_view domain);
  DomainHasher(const DomainHasher& other);
  DomainHasher& operator=(const DomainHasher& other);
  DomainHasher& update(const void* data, std::size_t size);
  DomainHasher& update(std::span<const std::uint8_t> bytes) { return update(bytes.data(), bytes.size()); }
  DomainHasher& update(std::span<const std::byte> bytes) { return update(bytes.data(), bytes.size()); }
  DomainHasher& update(std::string_view text) { return update(text.data(), text.size()); }
  // Writing straight into the stage, for encoders that lay out a document
  // piece by piece (no buffer of their own, no copy):
  //
  //   std::uint8_t* at = hasher.write_begin();
  //   ... write at most kWriteRoom bytes from `at` on ...
  //   hasher.write_end(at);
  //
  // The bytes follow everything fed before, as with update().
  static constexpr std::size_t kWriteRoom = 256;
  std::uint8_t* write_begin() { return stage_.data() + staged_; }
  void write_end(const std::uint8_t* end) {
    staged_ = static_cast<std::size_t>(end - stage_.data());
    if (staged_ >= kStage) feed_written_stage();
  }
  // The identity of everything fed so far. Feeding may continue after it
  // (the rest then reaches BLAKE3 off the stage alignment: correct, slower).
  // A document shorter than a stage is hashed whole, in one go.
  ContentId finalize();

 private:
  // 16 chunks: the widest SIMD degree BLAKE3 uses (AVX-512).
  static constexpr std::size_t kStage = 16 * 1024;
  void feed(const std::uint8_t* data, std::size_t size);
  void feed_written_stage();

  blake3_hasher state_;  // fed whole stages until finalize()
  std::size_t staged_ = 0;  // below kStage between calls
  bool fed_ = false;  // state_ has taken bytes: the document is not all staged
  // Only the first staged_ bytes are meaningful; the room past a whole
  // stage takes what a direct write puts beyond it.
  std::array<std::uint8_t, kStage + kWriteRoom> stage_;
};

ContentId content_id(std::string_view domain, std::span<const std::uint8_t> content);
inline ContentId content_id(std::string_view domain, std::string_view content) {
  return content_id(domain, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

// Plain BLAKE3 (no domain) of bytes given whole: 32 bytes to `out`. Short
// inputs take the one-shot path where the build has it.
void blake3_digest(std::span<const std::uint8_t> bytes, std::uint8_t* out);

// The hasher after "kova.semantic-v1.payload" 0x00 <element name> 0x00:
// feed payload bytes, then finalize. Clone it to hash many payloads.
DomainHasher payload_hasher(ElementType element);
ContentId payload_content_id(ElementType element, std::span<const std::uint8_t> payload);

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) through OpenSSL EVP. OpenSSL can refuse (no memory
// for its context, a failing provider); the first refusal is kept and
// finalize() reports it as an internal fault, so hashing loops need no
// checks of their own. A moved-from hasher refuses every step.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept : ctx_(other.ctx_), failure_(other.failure_) {
    other.ctx_ = nullptr;
    other.failure_ = "SHA-256 hasher was moved from";
  }
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(const void* data, std::size_t size);
  Sha256& update(std::span<const std::uint8_t> bytes) { return update(bytes.data(), bytes.size()); }
  // The digest of everything fed, or the fault of the first refused step.
  // Call it once.
  Result<Sha256Digest> finalize();

 private:
  void* ctx_;
  const char* failure_ = nullptr;  // the first refused step, if any
};

Result<Sha256Digest> sha256(std::span<const std::uint8_t> bytes);

}  // namespace kova
