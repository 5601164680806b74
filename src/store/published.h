// The bounds and name tables that callers plan with, each read from the
// constant or the table that the rule itself uses, so that a caller who asks
// for them holds no second copy that could drift from the rule.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kova::store {

struct PublishedLimit {
  std::string_view name;
  std::uint64_t value;
};

// In this order:
//   catalog_bytes            BCS2 catalog bound; training_snapshot_catalog_bytes
//                            must not exceed it for sealing to pass
//   index_entries            BCS2 index bound: the rows plus the label
//                            associations that carry a payload, of one snapshot
//   frame_bytes              largest payload of one row or label association
//   generations              BCS2 generation bound
//   snapshot_dataset_roots, snapshot_rows, snapshot_label_payloads,
//   snapshot_stochastic_nodes
//                            list bounds of one sealing request
//   snapshot_shape_entries   shape entries of all rows and label payloads of
//                            one snapshot together
//   list_entries             bound of every other list argument
//   canonical_json_bytes, canonical_json_depth
//                            bounds of training canonical JSON
//   batch_rows               logical ids of one batch_numpy call
//   batch_materialized_bytes payload bytes one batch_numpy call may
//                            materialize on a path-backed store
//   continual_events         events (and snapshots, logs, replays) of one
//                            continual promotion
//   continual_rows           rows of all snapshots of one continual promotion
//   hash_domain_bytes        longest domain of a caller's domain hash
std::span<const PublishedLimit> published_limits();

struct PublishedNameTable {
  std::string_view name;
  std::span<const std::string_view> names;
};

// In this order, each in its enumeration's order:
//   profiles                 registered training profiles
//   semantic_roles           semantic descriptor roles, in training spec order
//   semantic_role_spec_keys  the training spec key of each role
//   sampler_kinds, stratum_keys
//   element_types, byte_orders, label_presences
//   execution_knobs
std::span<const PublishedNameTable> published_name_tables();

}  // namespace kova::store
