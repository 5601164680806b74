// libFuzzer target for the semantic identity of document bytes (the native
// function behind training_semantic_content_id). The first input byte picks
// the role, the rest is the document. For any input:
//  - semantic_content_id (which may take the proven fast path) and the
//    parsed reader descriptor_from_document agree: both accept, or both
//    refuse with the same message; every refusal has a text;
//  - an accepted document's identity is the hash of its exact bytes under
//    the role's domain; its descriptor has the document shape, re-encodes to
//    exactly the input bytes and recomputes the same identity;
//  - an accepted document is refused under every other role (the schema
//    names one role).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/hash.h"
#include "training/semantic_document.h"
#include "require.h"

namespace {

using kova::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova::training;
  if (size == 0) return 0;
  const auto role = static_cast<TrainingSemanticRole>(data[0] % kSemanticRoleCount);
  const std::string_view document(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto id = semantic_content_id(role, document);
  const auto descriptor = descriptor_from_document(role, document);
  require(id.has_value() == descriptor.has_value());
  if (!id) {
    require(!id.error().text().empty());
    require(id.error().text() == descriptor.error().text());
    return 0;
  }
  require(*id == kova::content_id(semantic_role_domain(role), document));
  require(descriptor->role == role);
  require(check_descriptor(*descriptor).has_value());
  const auto canonical = descriptor_canonical_json(*descriptor);
  require(canonical.has_value() && *canonical == document);
  const auto recomputed = descriptor_content_id(*descriptor);
  require(recomputed.has_value() && *recomputed == *id);
  for (const TrainingSemanticRole other : kSemanticRoles)
    if (other != role) require(!semantic_content_id(other, document).has_value());
  return 0;
}
