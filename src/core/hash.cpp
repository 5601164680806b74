#include "core/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "core/domains.h"
#include "core/element.h"
#ifdef KOVA_BLAKE3_ONESHOT
#include "core/blake3_oneshot.h"
#endif

namespace kova {

DomainHasher::DomainHasher(std::string_view domain) {
  blake3_hasher_init(&state_);
  if (domain.size() < kStage) {
    // Domains are short: they open the first stage directly.
    std::memcpy(stage_.data(), domain.data(), domain.size());
    stage_[domain.size()] = 0;
    staged_ = domain.size() + 1;
    if (staged_ == kStage) feed_written_stage();
    return;
  }
  update(domain);
  const std::uint8_t zero = 0;
  update(&zero, 1);
}

DomainHasher::DomainHasher(const DomainHasher& other)
    : state_(other.state_), staged_(other.staged_), fed_(other.fed_) {
  std::memcpy(stage_.data(), other.stage_.data(), staged_);
}

DomainHasher& DomainHasher::operator=(const DomainHasher& other) {
  if (this != &other) {
    state_ = other.state_;
    staged_ = other.staged_;
    fed_ = other.fed_;
    std::memcpy(stage_.data(), other.stage_.data(), staged_);
  }
  return *this;
}

void DomainHasher::feed(const std::uint8_t* data, std::size_t size) {
  fed_ = true;
  blake3_hasher_update(&state_, data, size);
}

DomainHasher& DomainHasher::update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (staged_ != 0 || size < kStage) {
    // Complete the stage first: its bytes precede these in the stream.
    const std::size_t take = std::min(size, kStage - staged_);
    if (take != 0) std::memcpy(stage_.data() + staged_, bytes, take);
    staged_ += take;
    if (staged_ < kStage) return *this;
    feed(stage_.data(), kStage);
    staged_ = 0;
    bytes += take;
    size -= take;
  }
  // The stream is at a stage boundary: whole stages go straight from the
  // caller's memory, in one update so that BLAKE3 takes its widest subtrees.
  const std::size_t direct = size - size % kStage;
  if (direct != 0) feed(bytes, direct);
  staged_ = size - direct;
  if (staged_ != 0) std::memcpy(stage_.data(), bytes + direct, staged_);
  return *this;
}

void DomainHasher::feed_written_stage() {
  // A direct write ended at or past the stage's end: the whole stage goes
  // to BLAKE3 and what lies beyond it starts the next one.
  feed(stage_.data(), kStage);
  staged_ -= kStage;
  if (staged_ != 0) std::memmove(stage_.data(), stage_.data() + kStage, staged_);
}

ContentId DomainHasher::finalize() {
#ifdef KOVA_BLAKE3_ONESHOT
  if (!fed_) {
    // The whole document is in the stage (less than 16 chunks): hashed in
    // one go, with more shared SIMD lanes than the incremental path. The
    // stage stays as it is, so feeding may continue.
    ContentId id;
    kova_blake3_oneshot(stage_.data(), staged_, id.bytes.data());
    return id;
  }
#endif
  if (staged_ != 0) {
    feed(stage_.data(), staged_);
    staged_ = 0;
  }
  ContentId id;
  blake3_hasher_finalize(&state_, id.bytes.data(), id.bytes.size());
  return id;
}

ContentId content_id(std::string_view domain, std::span<const std::uint8_t> content) {
  return DomainHasher(domain).update(content).finalize();
}

void blake3_digest(std::span<const std::uint8_t> bytes, std::uint8_t* out) {
#ifdef KOVA_BLAKE3_ONESHOT
  kova_blake3_oneshot(bytes.data(), bytes.size(), out);
#else
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
#endif
}

DomainHasher payload_hasher(ElementType element) {
  DomainHasher hasher(domain::kPayload);
  hasher.update(element_name(element));
  const std::uint8_t zero = 0;
  hasher.update(&zero, 1);
  return hasher;
}

ContentId payload_content_id(ElementType element, std::span<const std::uint8_t> payload) {
  return payload_hasher(element).update(payload).finalize();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) {
    failure_ = "SHA-256 context could not be created";
  } else if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    failure_ = "SHA-256 could not be initialised";
  }
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = other.ctx_;
    failure_ = other.failure_;
    other.ctx_ = nullptr;
    other.failure_ = "SHA-256 hasher was moved from";
  }
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256& Sha256::update(const void* data, std::size_t size) {
  if (failure_ == nullptr && size != 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) != 1) {
    failure_ = "SHA-256 update failed";
  }
  return *this;
}

Result<Sha256Digest> Sha256::finalize() {
  if (failure_ != nullptr) return internal_fault(failure_);
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &length) != 1 || length != out.size()) {
    failure_ = "SHA-256 finalization failed";
    return internal_fault(failure_);
  }
  // The context is spent; a second finalize() is refused.
  failure_ = "SHA-256 hasher was already finalized";
  return out;
}

Result<Sha256Digest> sha256(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finalize();
}

}  // namespace kova
