/*
 * Name lookups for the wire enumerations and the profile registry, which maps each registered
 * profile to a bit set of the root kinds it admits.
 */
#include "bcs/wire.h"

namespace kova::bcs {

std::string_view frame_kind_name(FrameKind kind) {
  switch (kind) {
    case FrameKind::EmbeddedBcs2: return "EmbeddedBcs2";
    case FrameKind::RawBlob: return "RawBlob";
    case FrameKind::SemanticPayload: return "SemanticPayload";
  }
  // Reached only for a value outside the enumerators, such as a byte cast to FrameKind without
  // checking.
  return "FrameKind?";
}

std::string_view storage_contract_name(StorageContract contract) {
  switch (contract) {
    case StorageContract::SealedImmutable: return "SealedImmutable";
    case StorageContract::SealedGenerational: return "SealedGenerational";
    case StorageContract::UnsealedWorkspace: return "UnsealedWorkspace";
    case StorageContract::RewriteCompact: return "RewriteCompact";
  }
  return "StorageContract?";
}

std::string_view privacy_mode_name(PrivacyMode mode) {
  switch (mode) {
    case PrivacyMode::Plaintext: return "Plaintext";
    case PrivacyMode::EncryptedOpaque: return "EncryptedOpaque";
    case PrivacyMode::EncryptedDiscoverable: return "EncryptedDiscoverable";
  }
  return "PrivacyMode?";
}

namespace {

// Root kinds admitted by a profile, as a bit set over kinds 1 to 6 (bit k).
constexpr std::uint32_t kinds(std::initializer_list<int> list) {
  std::uint32_t mask = 0;
  // Example: kinds({1, 2, 6}) sets bits 1, 2 and 6, giving 0x46.
  for (int k : list) mask |= 1u << k;
  return mask;
}

std::uint32_t admitted_kinds(std::uint32_t profile) {
  if (profile == kProfileGeneral) return kinds({1, 2, 6});
  if (profile == kProfileSemantic) return kinds({1, 2, 3, 6});
  if (profile >= kProfileTrainingFirst && profile <= kProfileTrainingLast) return kinds({1, 6});
  if (profile == 0x00040001) return kinds({3, 6});
  if (profile == 0x00050001) return kinds({1, 6});
  if (profile == 0x00050002) return kinds({5, 6});
  // Any other profile admits no kind, which is what makes is_registered_profile false for it.
  return 0;
}

}  // namespace

bool is_registered_profile(std::uint32_t profile) { return admitted_kinds(profile) != 0; }

bool profile_admits_root(std::uint32_t profile, std::uint8_t root_kind) {
  // The range check keeps the shift below 32 bits and rejects kind 0 before the mask is consulted.
  if (root_kind < kRootKindMin || root_kind > kRootKindMax) return false;
  return (admitted_kinds(profile) >> root_kind) & 1u;
}

}  // namespace kova::bcs
