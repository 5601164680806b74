#include "core/hash.h"

#include <openssl/evp.h>


#include "core/domains.h"
#include "core/element.h"

namespace kova {

DomainHasher::DomainHasher(std::string_view domain) {
  blake3_hasher_init(&state_);
  blake3_hasher_update(&state_, domain.data(), domain.size());
  const std::uint8_t zero = 0;
  blake3_hasher_update(&state_, &zero, 1);
}

DomainHasher& DomainHasher::update(const void* data, std::size_t size) {
  blake3_hasher_update(&state_, data, size);
  return *this;
}

ContentId DomainHasher::finalize() const {
  ContentId id;
  blake3_hasher_finalize(&state_, id.bytes.data(), id.bytes.size());
  return id;
}

ContentId content_id(std::string_view domain, std::span<const std::uint8_t> content) {
  return DomainHasher(domain).update(content).finalize();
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
