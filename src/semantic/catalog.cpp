/*
 * Checks source keys and maps source relationship kinds to and from their names. SourceKey::make
 * accepts a pair only when is_valid finds a non-empty namespace and no control character in either
 * text, which is checked by a byte-by-byte scan. source_key_less orders keys by namespace, then
 * value. The relationship functions all read one table whose rows follow the enum's declared
 * order, so a kind's numeric value is its row.
 */
#include "semantic/catalog.h"

#include <array>

namespace kova {

namespace {

// True when the UTF-8 text holds a C0 control, DEL or a C1 control
// (U+0080 to U+009F, encoded as 0xC2 0x80 to 0xC2 0x9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // Only 0xC2 can lead a C1 control, so only that lead byte is paired with the byte after it; a
    // 0xC2 at the very end has no follower and is not flagged.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

struct RelationshipInfo {
  std::string_view name;
  std::string_view first;
  std::string_view second;
};

// The rows must stay in SourceRelationshipKind order, because the lookups below use the enum value
// as the row index.
constexpr std::array<RelationshipInfo, kSourceRelationshipKindCount> kRelationships{{
    {"patient-subject", "patient_id", "subject_id"},
    {"session-subject", "session_id", "subject_id"},
    {"session-patient", "session_id", "patient_id"},
    {"acquisition-session", "acquisition_id", "session_id"},
    {"acquisition-device", "acquisition_id", "device_id"},
    {"device-sensor", "device_id", "sensor_id"},
    {"sensor-channel", "sensor_id", "channel_id"},
    {"acquisition-recording", "acquisition_id", "recording_id"},
    {"channel-basis-member", "channel_id", "basis_id"},
}};

}  // namespace

bool SourceKey::is_valid(std::string_view ns, std::string_view value) {
  // Only the namespace must be non-empty; an empty value passes.
  return !ns.empty() && !has_control_character(ns) && !has_control_character(value);
}

Result<SourceKey> SourceKey::make(std::string ns, std::string value) {
  if (!is_valid(ns, value)) return fail(std::string(kSourceKeyMessage));
  return SourceKey{std::move(ns), std::move(value)};
}

bool source_key_less(const SourceKey& a, const SourceKey& b) {
  // std::string compares as unsigned bytes through char_traits<char>::compare.
  const int by_namespace = a.namespace_.compare(b.namespace_);
  if (by_namespace != 0) return by_namespace < 0;
  return a.value.compare(b.value) < 0;
}

std::string_view relationship_kind_name(SourceRelationshipKind kind) {
  return kRelationships[static_cast<std::size_t>(kind)].name;
}

std::optional<SourceRelationshipKind> relationship_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRelationships.size(); ++i) {
    if (kRelationships[i].name == name) return static_cast<SourceRelationshipKind>(i);
  }
  // Any name not in the table, the empty name included, yields no kind.
  return std::nullopt;
}

std::pair<std::string_view, std::string_view> relationship_field_names(SourceRelationshipKind kind) {
  const auto& info = kRelationships[static_cast<std::size_t>(kind)];
  return {info.first, info.second};
}

}  // namespace kova
