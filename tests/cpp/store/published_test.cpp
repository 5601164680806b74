// The published bounds and name tables: the values the checks use, names
// unique and in the documented order, and each bound the point where its
// check turns from accepting to refusing.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bcs/wire.h"
#include "core/hash_domain.h"
#include "store/published.h"
#include "store_fixtures.h"
#include "training/canonical_limits.h"
#include "training/continual.h"
#include "training/plan.h"
#include "training/semantic_document.h"

namespace kova::store {
namespace {

using namespace kova::store::testing;

// Checks the published limits and name tables against the values and behaviour of the checks they
// describe. The `limit` and `table` helpers look an entry up by name and, when it is absent,
// record a non-fatal failure and return 0 or an empty list, so one missing name does not abort the
// test. The first test pins the order of the limit names and their key numbers, then probes each
// sealing bound at the bound and one past it. The second pins each name table's contents and order
// and checks that the profile and role parsers agree with them.
std::uint64_t limit(std::string_view name) {
  for (const PublishedLimit& l : published_limits())
    if (l.name == name) return l.value;
  ADD_FAILURE() << "no published limit " << name;
  return 0;
}

std::vector<std::string> table(std::string_view name) {
  for (const PublishedNameTable& t : published_name_tables())
    if (t.name == name) return {t.names.begin(), t.names.end()};
  ADD_FAILURE() << "no published name table " << name;
  return {};
}

TEST(Published, LimitsAreTheBoundsTheChecksUse) {
  std::vector<std::string> names;
  for (const PublishedLimit& l : published_limits()) names.emplace_back(l.name);
  // The order is part of what is published, so the comparison is against the whole sequence, not a
  // set.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "catalog_bytes", "index_entries", "frame_bytes", "generations", "snapshot_dataset_roots",
                       "snapshot_rows", "snapshot_label_payloads", "snapshot_stochastic_nodes",
                       "snapshot_shape_entries", "list_entries", "canonical_json_bytes", "canonical_json_depth",
                       "batch_rows", "batch_materialized_bytes", "continual_events", "continual_rows",
                       "hash_domain_bytes", "row_ids"}));
  // The numbers the format and the checks are written against.
  EXPECT_EQ(limit("catalog_bytes"), 16777216u);
  EXPECT_EQ(limit("index_entries"), 1000000u);
  EXPECT_EQ(limit("frame_bytes"), 67108864u);
  EXPECT_EQ(limit("generations"), 4096u);
  EXPECT_EQ(limit("snapshot_shape_entries"), 2097152u);
  EXPECT_EQ(limit("canonical_json_depth"), 64u);
  EXPECT_EQ(limit("batch_rows"), 65536u);
  EXPECT_EQ(limit("batch_materialized_bytes"), 268435456u);
  EXPECT_EQ(limit("continual_events"), 4096u);
  EXPECT_EQ(limit("hash_domain_bytes"), 256u);

  // Each sealing bound is where its check turns.
  const std::string roots = "training dataset roots exceed the KOVA BCS2 index resource bound";
  const std::string index = "training snapshot metadata exceeds the KOVA BCS2 index resource bound";
  // The three arguments are counted separately, and one past each bound must fail. The roots count
  // has its own message, while rows and label payloads share the index message.
  EXPECT_EQ(check_sealing_list_bounds(limit("snapshot_dataset_roots") + 1, 0, 0).error().text(), roots);
  EXPECT_EQ(check_sealing_list_bounds(0, limit("snapshot_rows") + 1, 0).error().text(), index);
  EXPECT_EQ(check_sealing_list_bounds(0, 0, limit("snapshot_label_payloads") + 1).error().text(), index);
  Fixture f = legacy_fixture();
  SealingArguments nodes = arguments_of(f.request);
  // Every optional section flag is switched on so the stochastic node count is actually checked. A
  // count equal to the bound is accepted, and bound plus one is refused.
  nodes.semantic_descriptors = nodes.sampler = nodes.stochastic_nodes = nodes.decision_records = nodes.spec = true;
  nodes.stochastic_node_count = limit("snapshot_stochastic_nodes");
  EXPECT_TRUE(check_sealing_request_shape(f.request.rows, f.request.label_payloads, nodes));
  nodes.stochastic_node_count += 1;
  EXPECT_FALSE(check_sealing_request_shape(f.request.rows, f.request.label_payloads, nodes));
  // The expectations fix the request at exactly the shape bound once this row holds limit minus 3
  // entries, so a single extra entry pushes the total past it.
  f.request.rows[0].shape.assign(limit("snapshot_shape_entries") - 3, 1);
  EXPECT_TRUE(check_sealing_request_shape(f.request.rows, f.request.label_payloads, arguments_of(f.request)));
  f.request.rows[0].shape.push_back(1);
  EXPECT_FALSE(check_sealing_request_shape(f.request.rows, f.request.label_payloads, arguments_of(f.request)));
  // With the 256-byte bound, a 256-character domain is accepted and a 257-character one is
  // refused.
  EXPECT_TRUE(check_hash_domain(std::string(limit("hash_domain_bytes"), 'd')));
  EXPECT_FALSE(check_hash_domain(std::string(limit("hash_domain_bytes") + 1, 'd')));
  // The published figures must equal the constants the training code enforces, so the two cannot
  // drift apart.
  EXPECT_EQ(limit("canonical_json_bytes"), training::kMaxCanonicalJsonBytes);
  EXPECT_EQ(limit("continual_events"), training::kMaxPromotionEvents);
}

TEST(Published, NameTablesAreTheNativeTablesInOrder) {
  std::vector<std::string> names;
  for (const PublishedNameTable& t : published_name_tables()) names.emplace_back(t.name);
  // Like the limits, the table names are compared as an ordered list.
  EXPECT_EQ(names, (std::vector<std::string>{"profiles", "semantic_roles", "semantic_role_spec_keys", "sampler_kinds",
                                             "stratum_keys", "element_types", "byte_orders", "label_presences",
                                             "execution_knobs"}));
  EXPECT_EQ(table("profiles"),
            (std::vector<std::string>{"speed", "balanced", "memory", "compact", "ultra-compact", "stream"}));
  // Each published profile name must parse, with the failing name streamed into the message.
  for (const std::string& profile : table("profiles")) EXPECT_TRUE(training::parse_training_profile(profile)) << profile;
  const std::vector<std::string> roles = {"augmentation", "cohort", "feature", "fitted-state", "grouping", "label",
                                          "policy", "preprocessing", "split", "view", "window"};
  EXPECT_EQ(table("semantic_roles"), roles);
  // The spec-key table is the role table with a single difference: index 3 is spelled with an
  // underscore ("fitted_state") instead of a hyphen.
  std::vector<std::string> keys = roles;
  keys[3] = "fitted_state";
  EXPECT_EQ(table("semantic_role_spec_keys"), keys);
  // The position of each role in the table must equal its enum value, so role 0 is "augmentation"
  // and role 10 is "window".
  for (std::size_t i = 0; i < roles.size(); ++i)
    EXPECT_EQ(training::semantic_role_from_name(roles[i]), static_cast<training::TrainingSemanticRole>(i));
  EXPECT_EQ(table("sampler_kinds"), (std::vector<std::string>{"sequential", "shuffle", "stratified"}));
  EXPECT_EQ(table("stratum_keys"), (std::vector<std::string>{"group", "label", "split"}));
  EXPECT_EQ(table("element_types"), (std::vector<std::string>{"i8", "i16", "i24", "i32", "i64", "u8", "u16", "u32",
                                                               "u64", "f16", "f32", "f64", "bool", "utf8", "bytes"}));
  EXPECT_EQ(table("byte_orders"), (std::vector<std::string>{"little", "big", "not-applicable"}));
  EXPECT_EQ(table("label_presences"),
            (std::vector<std::string>{"present", "absent-at-source", "unknown-at-source", "withheld", "redacted",
                                      "not-applicable"}));
  EXPECT_EQ(table("execution_knobs"),
            (std::vector<std::string>{"row-grouping", "prefetch-depth", "payload-access", "cache-budget", "closure"}));
}

}  // namespace
}  // namespace kova::store
