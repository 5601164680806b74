/*
 * Turns training semantic documents into checked bytes, content identities and descriptors. Each
 * role has one row in kRoles: its wire name, its spec key, the schema domain its documents must
 * carry, and the TrainingSpec member that holds its identity. A valid document is a JSON object
 * with exactly two members, `schema` (equal to the role's domain) and `definition`. From bytes,
 * documents take a fast textual proof or the full parse in parse_document; descriptors (role plus
 * an owned Json value) are checked and re-encoded on their own before hashing.
 */
#include "training/semantic_document.h"

#include "training/json_reader_internal.h"

#include "core/domains.h"
#include "core/names.h"
#include "core/hash.h"

namespace kova::training {
namespace {

// spec_semantic_id follows `field`, a member pointer, to read this role's identity out of a spec.
struct RoleInfo {
  std::string_view name;
  std::string_view spec_key;
  std::string_view domain;
  ContentId TrainingSpec::*field;
};

// info indexes this table by the role's value, so rows must stay in the enumeration's declaration
// order.
constexpr std::array<RoleInfo, kSemanticRoleCount> kRoles{{
    {"augmentation", "augmentation", domain::kSemanticAugmentation, &TrainingSpec::augmentation},
    {"cohort", "cohort", domain::kSemanticCohort, &TrainingSpec::cohort},
    {"feature", "feature", domain::kSemanticFeature, &TrainingSpec::feature},
    {"fitted-state", "fitted_state", domain::kSemanticFittedState, &TrainingSpec::fitted_state},
    {"grouping", "grouping", domain::kSemanticGrouping, &TrainingSpec::grouping},
    {"label", "label", domain::kSemanticLabel, &TrainingSpec::label},
    {"policy", "policy", domain::kSemanticPolicy, &TrainingSpec::policy},
    {"preprocessing", "preprocessing", domain::kSemanticPreprocessing, &TrainingSpec::preprocessing},
    {"split", "split", domain::kSemanticSplit, &TrainingSpec::split},
    {"view", "view", domain::kSemanticView, &TrainingSpec::view},
    {"window", "window", domain::kSemanticWindow, &TrainingSpec::window},
}};

// Built at compile time from kRoles, so parsing a role name uses the same table and order as info.
constexpr std::array<std::string_view, kSemanticRoleCount> kRoleNames = [] {
  std::array<std::string_view, kSemanticRoleCount> names{};
  for (std::size_t i = 0; i < kSemanticRoleCount; ++i) names[i] = kRoles[i].name;
  return names;
}();

// There is no range check: `role` must be one of the kSemanticRoleCount declared values.
const RoleInfo& info(TrainingSemanticRole role) { return kRoles[static_cast<std::size_t>(role)]; }

// Shape of a parsed document: exactly two members, `schema` the role's
// schema string and `definition` present.
bool parsed_document_has_shape(const JsonValue& root, TrainingSemanticRole role) {
  auto object = root.object();
  // A size of two plus both flags means exactly `schema` and `definition`. With any other key, or
  // a repeated key such as two `schema` members, one flag stays unset and the shape is refused.
  if (!object || object->size() != 2) return false;
  bool schema = false;
  bool definition = false;
  for (const JsonMemberView& field : *object) {
    if (field.key == "schema") {
      auto text = field.value.string();
      // A document of another role fails here, even if it is well formed, because its schema names
      // that role's domain.
      if (!text || *text != info(role).domain) return false;
      schema = true;
    } else if (field.key == "definition") {
      definition = true;
    }
  }
  return schema && definition;
}

// The checks of a semantic document from bytes, leaving the parsed document.
TrainingResult<JsonDocument> parse_document(TrainingSemanticRole role, std::string_view document) {
  // The size is checked before the reader runs, so an oversized document never reaches it.
  KOVA_TRY(check_canonical_size(document));
  simdjson::error_code code;
  auto parsed = JsonAccess::parse(document, code);
  if (!parsed) {
    // The reader refuses numbers outside its 64-bit range and nesting beyond
    // its own depth limit (far deeper than the canonical bound of 64). Such a
    // number or such nesting in otherwise well-formed JSON is not canonical,
    // so the document fails like any other non-canonical one, whatever the
    // depth; a malformed document keeps the reader's message.
    if ((code == simdjson::NUMBER_ERROR || code == simdjson::DEPTH_ERROR) && is_well_formed_json(document))
      return training_fail(TrainingError::program_mismatch());
    return training_fail(std::move(parsed).error());
  }
  // Shape is checked before encoding, so a wrong shape fails with the mismatch error whatever its
  // encoding.
  if (!parsed_document_has_shape(parsed->root(), role)) return training_fail(TrainingError::program_mismatch());
  KOVA_TRY(check_canonical_encoding(parsed->root(), document));
  return std::move(*parsed);
}

}  // namespace

std::string_view semantic_role_name(TrainingSemanticRole role) { return info(role).name; }
std::string_view semantic_role_spec_key(TrainingSemanticRole role) { return info(role).spec_key; }
std::string_view semantic_role_domain(TrainingSemanticRole role) { return info(role).domain; }

std::optional<TrainingSemanticRole> semantic_role_from_name(std::string_view name) {
  return find_name<TrainingSemanticRole>(kRoleNames, name);
}

const ContentId& spec_semantic_id(const TrainingSpec& spec, TrainingSemanticRole role) {
  // Reads the role's member through the pointer in its kRoles row.
  return spec.*(info(role).field);
}

namespace {

// The fast path: a document of the form {"definition":V,"schema":"<schema>"}
// whose V is proven canonical at depth 1 has the shape of the role and is
// its own canonical encoding, without building a parsed tree.
bool proven_semantic_document(TrainingSemanticRole role, std::string_view document) {
  constexpr std::string_view kHead = R"({"definition":)";
  constexpr std::string_view kSchemaKey = R"(,"schema":")";
  const std::string_view schema = info(role).domain;  // needs no escapes
  const std::size_t tail_size = kSchemaKey.size() + schema.size() + 2;
  // The tail is `,"schema":"` (11 bytes), the schema and `"}` (2 bytes). For a 30-byte schema it
  // is 43 bytes, so with the 14-byte head the document needs at least 57 bytes.
  if (document.size() < kHead.size() + tail_size || !document.starts_with(kHead)) return false;
  const std::string_view tail = document.substr(document.size() - tail_size);
  if (!tail.starts_with(kSchemaKey) || tail.substr(kSchemaKey.size(), schema.size()) != schema ||
      !tail.ends_with("\"}"))
    return false;
  // The definition value sits one level inside the root object, hence depth 1. Only the bytes
  // between head and tail are proved.
  return proven_canonical_json(document.substr(kHead.size(), document.size() - kHead.size() - tail_size), 1);
}

}  // namespace

TrainingResult<ContentId> semantic_content_id(TrainingSemanticRole role, std::string_view document) {
  // The size check also covers the fast path, which never calls parse_document.
  KOVA_TRY(check_canonical_size(document));
  // Proven canonical documents skip the parsed check; anything else takes
  // it, which also decides the exact failure.
  if (!proven_semantic_document(role, document)) KOVA_TRY(parse_document(role, document));
  // The identity hashes the document bytes exactly as given, which the checks above have shown to
  // be canonical.
  return content_id(info(role).domain, document);
}

TrainingResult<TrainingSemanticDescriptor> descriptor_from_document(TrainingSemanticRole role,
                                                                    std::string_view document) {
  KOVA_ASSIGN_OR_RETURN(JsonDocument parsed, parse_document(role, document));
  KOVA_ASSIGN_OR_RETURN(Json value, parsed.root().to_json());
  return TrainingSemanticDescriptor{role, std::move(value)};
}

// Applies the same shape rule as parsed_document_has_shape, this time to an owned Json value,
// which may have been built without any byte check.
TrainingResult<void> check_descriptor(const TrainingSemanticDescriptor& descriptor) {
  const auto* object = std::get_if<JsonObject>(&descriptor.value.value());
  if (object == nullptr || object->size() != 2) return training_fail(TrainingError::program_mismatch());
  bool schema = false;
  bool definition = false;
  for (const auto& member : *object) {
    if (member.key == "schema") {
      const auto* text = std::get_if<std::string>(&member.value.value());
      if (text == nullptr || *text != info(descriptor.role).domain) return training_fail(TrainingError::program_mismatch());
      schema = true;
    } else if (member.key == "definition") {
      definition = true;
    }
  }
  if (!schema || !definition) return training_fail(TrainingError::program_mismatch());
  return {};
}

TrainingResult<std::string> descriptor_canonical_json(const TrainingSemanticDescriptor& descriptor) {
  // The value is re-encoded and its size is checked after encoding, because a descriptor can be
  // built in memory without passing the byte checks.
  KOVA_ASSIGN_OR_RETURN(std::string canonical, canonical_json(descriptor.value));
  KOVA_TRY(check_canonical_size(canonical));
  return canonical;
}

TrainingResult<ContentId> descriptor_content_id(const TrainingSemanticDescriptor& descriptor) {
  KOVA_ASSIGN_OR_RETURN(std::string canonical, descriptor_canonical_json(descriptor));
  return content_id(info(descriptor.role).domain, canonical);
}

// Writes the form that read_descriptor reads: the role's wire name under `role` and the document
// under `value`.
void write_descriptor(CanonicalWriter& w, const TrainingSemanticDescriptor& descriptor) {
  w.begin_object();
  w.key("role").string(info(descriptor.role).name);
  w.key("value").value(descriptor.value);
  w.end_object();
}

TrainingResult<TrainingSemanticDescriptor> read_descriptor(const JsonValue& value) {
  static constexpr std::string_view kKeys[] = {"role", "value"};
  // `f` holds the members in kKeys order: f[0] is `role` and f[1] is `value`.
  KOVA_ASSIGN_OR_RETURN(JsonFields f, read_fields(value, kKeys, "a semantic descriptor"));
  KOVA_ASSIGN_OR_RETURN(std::string_view name, f[0].string());
  auto role = semantic_role_from_name(name);
  // Unknown names fail with an error that quotes the name. The value itself is not shape-checked
  // here; that is left to check_descriptor.
  if (!role) return training_fail(TrainingError::serialization("unknown training semantic role " + std::string(name)));
  KOVA_ASSIGN_OR_RETURN(Json document, f[1].to_json());
  return TrainingSemanticDescriptor{*role, std::move(document)};
}

}  // namespace kova::training
