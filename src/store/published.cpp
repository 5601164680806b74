/*
 * Gives callers the bounds and name tables they plan with, each taken from the constant or table
 * the checks themselves use. The limits are a constant array fixed at compile time. The name
 * tables are built on the first call to published_name_tables from the enumerations' naming
 * functions and kept in function-local statics. Both functions return spans over static storage,
 * so the spans stay valid for the rest of the program.
 */
#include "store/published.h"

#include <array>

#include "bcs/wire.h"
#include "core/element.h"
#include "core/hash_domain.h"
#include "core/limits.h"
#include "store/seal.h"
#include "store/store.h"
#include "training/canonical_limits.h"
#include "training/continual.h"
#include "training/record_names.h"
#include "training/semantic_document.h"

namespace kova::store {
namespace {

// The standard limits, so the first four entries equal the bounds the bundle writer is given when
// sealing.
constexpr bcs::Bcs2Limits kBcs2 = bcs::Bcs2Limits::standard();

// The order must match the list in published.h. Several names share one constant: the four
// snapshot lists use kMaxSealingEntries, and list_entries, continual_rows and row_ids use
// kMaxListEntries.
constexpr std::array<PublishedLimit, 18> kLimits{{
    {"catalog_bytes", kBcs2.catalog_bytes},
    {"index_entries", kBcs2.index_entries},
    {"frame_bytes", kBcs2.frame_bytes},
    {"generations", kBcs2.generations},
    {"snapshot_dataset_roots", kMaxSealingEntries},
    {"snapshot_rows", kMaxSealingEntries},
    {"snapshot_label_payloads", kMaxSealingEntries},
    {"snapshot_stochastic_nodes", kMaxSealingEntries},
    {"snapshot_shape_entries", kMaxShapeEntries},
    {"list_entries", kMaxListEntries},
    {"canonical_json_bytes", training::kMaxCanonicalJsonBytes},
    {"canonical_json_depth", training::kMaxJsonDepth},
    {"batch_rows", kMaxBatchRows},
    {"batch_materialized_bytes", kMaxBatchMaterializedBytes},
    {"continual_events", training::kMaxPromotionEvents},
    {"continual_rows", kMaxListEntries},
    {"hash_domain_bytes", kMaxHashDomainBytes},
    {"row_ids", kMaxListEntries},
}};

// A table of names read through a naming function of an enumeration whose
// values are 0 to N - 1.
template <class Enum, std::size_t N>
std::array<std::string_view, N> names_of(std::string_view (*name)(Enum)) {
  std::array<std::string_view, N> out;
  // Index i is cast to Enum, so N must be the enumeration's count.
  for (std::size_t i = 0; i < N; ++i) out[i] = name(static_cast<Enum>(i));
  return out;
}

}  // namespace

std::span<const PublishedLimit> published_limits() { return kLimits; }

std::span<const PublishedNameTable> published_name_tables() {
  static const auto roles = names_of<training::TrainingSemanticRole, training::kSemanticRoleCount>(
      training::semantic_role_name);
  static const auto spec_keys = names_of<training::TrainingSemanticRole, training::kSemanticRoleCount>(
      training::semantic_role_spec_key);
  static const auto elements = names_of<ElementType, kElementTypeCount>(element_name);
  static const auto byte_orders = names_of<ByteOrder, 3>(byte_order_name);
  static const std::array<PublishedNameTable, 9> tables{{
      {"profiles", training::kProfileNames},
      {"semantic_roles", roles},
      {"semantic_role_spec_keys", spec_keys},
      {"sampler_kinds", training::kSamplerKindNames},
      {"stratum_keys", training::kStratumKeyNames},
      {"element_types", elements},
      {"byte_orders", byte_orders},
      {"label_presences", training::kPresenceNames},
      {"execution_knobs", training::kKnobNames},
  }};
  return tables;
}

}  // namespace kova::store
