/*
 * Tests the training epoch compiler, which turns a program, its spec, a list of row attributes and
 * a target (epoch, stochastic node, rank, world size) into one rank's share of a global schedule.
 * Helpers build a spec and program that match each other from one descriptor per semantic role and
 * a sampler strategy. A second model, written with the BLAKE3 C interface, rebuilds the order, the
 * schedule identity and the per-row seeds, so that random cases can be compared rank by rank.
 * Other tests pin record layouts and canonical JSON to fixed digests and check that ranks join
 * back into the world-size-one schedule. They also list refusals in the order the rules fire,
 * damage compiled epochs to check their invariants, and probe the 16 MiB bound on the canonical
 * form.
 */
#include <blake3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/hash.h"
#include "training/epoch.h"
#include "training/snapshot.h"

namespace kova::training {
namespace {

// These are the exact error texts. Expectations compare whole error strings, so any change of
// wording in the library fails these tests.
constexpr const char* kInvalidEpoch = "invalid compiled training epoch";
constexpr const char* kInvalidSampler = "invalid executable training sampler";
constexpr const char* kMismatch = "training program does not match its semantic authority";

// Shorthand used for the fixed node, log, group, label, split and stratum values throughout the
// tests.
ContentId filled(std::uint8_t byte) { return ContentId::filled(byte); }

// A content identity derived from a number, for rows and strata.
ContentId id_of(std::uint64_t n, std::string_view domain = "kova.test.epoch") {
  // Little-endian bytes of n. For example, n = 0x0102 gives 02 01 00 00 00 00 00 00. The domain
  // lets the same small number serve separate pools such as "group", "label", "split" and "node".
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return content_id(domain, std::span<const std::uint8_t>(bytes, 8));
}

// Builds one descriptor per role, in kSemanticRoles order. Each document embeds the role's integer
// as its definition, so the documents differ from role to role; a role numbered 2 gives
// {"definition":2,"schema":"<its domain>"}.
std::vector<TrainingSemanticDescriptor> descriptors_in_order() {
  std::vector<TrainingSemanticDescriptor> out;
  for (TrainingSemanticRole role : kSemanticRoles) {
    const std::string document = R"({"definition":)" + std::to_string(static_cast<int>(role)) + R"(,"schema":")" +
                                 std::string(semantic_role_domain(role)) + R"("})";
    out.push_back(*descriptor_from_document(role, document));
  }
  return out;
}

// A program and the spec it executes, for a given sampler strategy.
struct Authority {
  // The spec whose identities the program was built against. Tests copy an Authority and then
  // change either half to make the pair disagree.
  TrainingSpec spec;
  TrainingProgram program;
};

// Makes a sampler from the strategy, fills every semantic identity of the spec from the
// descriptors, then builds the program over the given stochastic nodes. The default node list
// holds filled(0x0a), the same value as kNode, so compile's default target node is declared.
Authority authority(SamplerStrategy strategy, std::uint64_t seed = 7, std::vector<ContentId> nodes = {filled(0x0a)}) {
  // Static, so the descriptors are built once and shared by every authority in the run.
  static const std::vector<TrainingSemanticDescriptor> descriptors = descriptors_in_order();
  auto sampler = make_training_sampler(std::move(strategy));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(sampler) << sampler.error().text();
  Authority a;
  a.spec.authorized_purpose = "sleep staging research";
  a.spec.seed = seed;
  a.spec.sampler = *sampler_content_id(*sampler);
  // The array is indexed by the numeric value of each descriptor's role. Its order must therefore
  // follow TrainingSemanticRole's numbering, or identities land in the wrong spec fields.
  ContentId* fields[] = {&a.spec.augmentation, &a.spec.cohort, &a.spec.feature, &a.spec.fitted_state,
                         &a.spec.grouping,     &a.spec.label,  &a.spec.policy,  &a.spec.preprocessing,
                         &a.spec.split,        &a.spec.view,   &a.spec.window};
  for (const auto& d : descriptors) *fields[static_cast<std::size_t>(d.role)] = *descriptor_content_id(d);
  auto program = make_training_program(a.spec, descriptors, *sampler, std::move(nodes), {});
  EXPECT_TRUE(program) << program.error().text();
  a.program = *program;
  return a;
}

// Sorts strata by value, so callers can list them in any order. The model appends draws in this
// stored order before the final keyed sort.
StratifiedSampling stratified(StratumKey key, std::vector<SamplerStratum> strata) {
  std::sort(strata.begin(), strata.end(), [](const auto& a, const auto& b) { return a.value < b.value; });
  return StratifiedSampling{key, std::move(strata)};
}

// The default group, label and split (0xa0, 0xb0, 0xc0) are the values that single-stratum tests
// declare, for example Split with filled(0xc0).
EpochRowAttributes row(const ContentId& logical_id, const ContentId& group = filled(0xa0),
                       const ContentId& label = filled(0xb0), const ContentId& split = filled(0xc0)) {
  return EpochRowAttributes{logical_id, group, label, split};
}

// Rows whose logical ids are filled(1), filled(2), ... (strictly increasing).
std::vector<EpochRowAttributes> filled_rows(int count) {
  std::vector<EpochRowAttributes> rows;
  // The count must stay below 256: the cast to uint8_t would wrap, and identities would repeat.
  for (int i = 1; i <= count; ++i) rows.push_back(row(filled(static_cast<std::uint8_t>(i))));
  return rows;
}

// The decision log that compile names by default. Only the schedule identity depends on it.
const ContentId kLog = filled(0xdd);
const ContentId kNode = filled(0x0a);

// Thin wrapper that passes attribute rows to compile_epoch, with the target fields in
// EpochTarget's order: epoch, node, rank, world size.
TrainingResult<CompiledEpoch> compile(const Authority& a, const std::vector<EpochRowAttributes>& rows,
                                      std::uint64_t epoch, std::uint32_t rank, std::uint32_t world_size,
                                      const ContentId& node = kNode, const ContentId& log = kLog) {
  return compile_epoch(a.program, a.spec, rows, log, EpochTarget{epoch, node, rank, world_size});
}

// ---------------------------------------------------------------------------
// A second model of the schedule, written from the rules directly: whole
// records assembled byte by byte and hashed with the BLAKE3 C interface,
// stable sorts on digests, ordered maps for groups and counters, and a seed
// for every global position before the rank's share is picked out.

using Bytes = std::vector<std::uint8_t>;

// Eight bytes, least significant first. For example, 7 becomes 07 00 00 00 00 00 00 00.
void append_le(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Appends the identity's raw bytes; finalize below writes 32 of them.
void append_id(Bytes& out, const ContentId& id) { out.insert(out.end(), id.bytes.begin(), id.bytes.end()); }

// BLAKE3 over the domain, one zero byte, then the content. The zero byte separates the domain from
// the record that follows it.
ContentId model_hash(std::string_view domain, const Bytes& content) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, domain.data(), domain.size());
  const std::uint8_t zero = 0;
  blake3_hasher_update(&h, &zero, 1);
  blake3_hasher_update(&h, content.data(), content.size());
  ContentId out;
  blake3_hasher_finalize(&h, out.bytes.data(), 32);
  return out;
}

struct ModelResult {
  std::string error;  // empty on success
  CompiledEpoch epoch;
};

// Applies the rules in this order: rank and empty rows, then the declared node, then strata
// coverage, then divisibility. Random cases always pair a program with its own spec, so authority
// rules never arise in this comparison.
ModelResult model_compile(const Authority& a, const std::vector<EpochRowAttributes>& rows, std::uint64_t epoch,
                          const ContentId& node, std::uint32_t rank, std::uint32_t world_size, const ContentId& log) {
  ModelResult result;
  // A world size of zero also lands here, because every unsigned rank is at least zero.
  if (rank >= world_size || rows.empty()) return {kInvalidEpoch, {}};
  if (std::find(a.program.stochastic_nodes.begin(), a.program.stochastic_nodes.end(), node) ==
      a.program.stochastic_nodes.end())
    return {"undeclared stochastic training node " + node.hex(), {}};
  const ContentId sampler = a.spec.sampler;
  // Order record of 88 bytes: seed (8), epoch (8), sampler (32), identity (32), salt (8). The
  // offsets 0, 8, 16, 48 and 80 are the ones the layout test reads back.
  auto key_of = [&](const ContentId& id, std::uint64_t salt) {
    Bytes record;
    append_le(record, a.spec.seed);
    append_le(record, epoch);
    append_id(record, sampler);
    append_id(record, id);
    append_le(record, salt);
    return model_hash("org.glenhaven.kova.training.order-v1", record);
  };
  // A stable sort, so entries with equal keys keep their input order. Repeated identities under
  // the same salt produce equal keys.
  auto sort_by_key = [](std::vector<std::pair<ContentId, ContentId>>& keyed) {  // (key, identity)
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  };

  std::vector<ContentId> order;
  const auto& strategy = a.program.sampler.strategy;
  if (std::holds_alternative<SequentialSampling>(strategy)) {
    for (const auto& r : rows) order.push_back(r.logical_id);
  } else if (std::holds_alternative<ShuffleSampling>(strategy)) {
    std::vector<std::pair<ContentId, ContentId>> keyed;
    // Shuffle salts every key with 0. A repeated identity therefore gets one key, and its copies
    // stay adjacent in input order.
    for (const auto& r : rows) keyed.emplace_back(key_of(r.logical_id, 0), r.logical_id);
    sort_by_key(keyed);
    for (const auto& [k, id] : keyed) order.push_back(id);
  } else {
    const auto& s = std::get<StratifiedSampling>(strategy);
    // An ordered map. It is only used to look up a stratum's rows and to check that every row
    // value is declared.
    std::map<ContentId, std::vector<ContentId>> groups;
    for (const auto& r : rows) {
      const ContentId& v = s.key == StratumKey::Group ? r.group : s.key == StratumKey::Label ? r.label : r.split;
      groups[v].push_back(r.logical_id);
    }
    // Every attribute value present in the rows must appear among the strata; otherwise the
    // sampler is refused.
    for (const auto& [v, members] : groups) {
      bool declared = false;
      for (const auto& stratum : s.strata) declared = declared || stratum.value == v;
      if (!declared) return {kInvalidSampler, {}};
    }
    std::vector<ContentId> appended;
    // Each declared stratum must own at least one row. The same refusal is given if none does.
    for (const auto& stratum : s.strata) {
      auto found = groups.find(stratum.value);
      if (found == groups.end()) return {kInvalidSampler, {}};
      std::vector<std::pair<ContentId, ContentId>> keyed;
      // The salt is the first byte of the stratum value, so two strata whose values share a first
      // byte share a salt.
      for (const auto& id : found->second) keyed.emplace_back(key_of(id, stratum.value.bytes[0]), id);
      if (keyed.size() > 1) sort_by_key(keyed);
      // Draws cycle through the keyed rows. Five draws over three rows take positions 0, 1, 2, 0,
      // 1; four draws over two rows take 0, 1, 0, 1.
      for (std::uint64_t i = 0; i < stratum.draws; ++i) appended.push_back(keyed[i % keyed.size()].second);
    }
    std::map<ContentId, std::uint64_t> drawn;
    std::vector<std::pair<ContentId, ContentId>> keyed;
    // Each appended entry is keyed by how often its identity has been drawn so far. An identity
    // drawn three times gets salts 0, 1 and 2, so its copies are scattered rather than kept
    // adjacent.
    for (const auto& id : appended) keyed.emplace_back(key_of(id, drawn[id]++), id);
    sort_by_key(keyed);
    for (const auto& [k, id] : keyed) order.push_back(id);
  }

  const std::uint64_t n = order.size();
  // Divisibility is checked on the global count. For stratified sampling that count is the sum of
  // draws, not the number of rows.
  if (n % world_size != 0) {
    return {"global training epoch with " + std::to_string(n) + " rows cannot be divided across " +
                std::to_string(world_size) + " ranks without changing selected examples",
            {}};
  }
  // Schedule record: epoch, log, program identity, spec identity, count, then each identity in
  // order. Node, rank and world size are absent, so all ranks and all nodes share one schedule
  // identity.
  Bytes schedule;
  append_le(schedule, epoch);
  append_id(schedule, log);
  append_id(schedule, *program_content_id(a.program));
  append_id(schedule, *spec_content_id(a.spec));
  append_le(schedule, n);
  for (const auto& id : order) append_id(schedule, id);

  CompiledEpoch& out = result.epoch;
  out.decision_log_id = log;
  out.epoch = epoch;
  out.global_rows = n;
  out.global_schedule_id = model_hash("org.glenhaven.kova.training.schedule-v1", schedule);
  out.rank = rank;
  out.stochastic_node_id = node;
  out.world_size = world_size;
  std::map<ContentId, std::uint64_t> seen;
  // Occurrences are counted over the whole global order before the rank's share is taken. A rank's
  // occurrence values therefore count copies held by other ranks.
  for (std::uint64_t g = 0; g < n; ++g) {
    const std::uint64_t occurrence = seen[order[g]]++;
    // Seed record of 152 bytes: seed, epoch, sampler, augmentation, node, identity, occurrence.
    // The layout test reads the augmentation, node, identity and occurrence at offsets 48, 80, 112
    // and 144.
    Bytes record;
    append_le(record, a.spec.seed);
    append_le(record, epoch);
    append_id(record, sampler);
    append_id(record, a.spec.augmentation);
    append_id(record, node);
    append_id(record, order[g]);
    append_le(record, occurrence);
    const ContentId digest = model_hash("org.glenhaven.kova.training.stochastic-seed-v1", record);
    std::uint64_t seed = 0;
    // The seed is the first eight digest bytes read little-endian, with byte 7 most significant.
    for (int i = 7; i >= 0; --i) seed = (seed << 8) | digest.bytes[i];
    // Rank r keeps the global indices congruent to r modulo the world size. Rank 1 of 3 over six
    // entries keeps indices 1 and 4.
    if (g % world_size == rank) out.rows.push_back({g, order[g], occurrence, seed});
  }
  return result;
}

// ---------------------------------------------------------------------------

TEST(EpochRecords, LayoutsAndSeedsMatchAnIndependentBlake3) {
  // Digests computed with the PyPI blake3 package over the records built by
  // hand (struct.pack("<Q", ...) and raw identity bytes).
  const ContentId sampler = filled(0x5a);
  // The arguments are seed 7, epoch 3, sampler, identity filled(0x01) and salt 2. Each field's
  // first byte shows where that field starts.
  const auto order = order_record(7, 3, sampler, filled(0x01), 2);
  EXPECT_EQ(order[0], 7);
  EXPECT_EQ(order[8], 3);
  EXPECT_EQ(order[16], 0x5a);
  EXPECT_EQ(order[48], 0x01);
  EXPECT_EQ(order[80], 2);
  EXPECT_EQ(order_key(7, 3, sampler, filled(0x01), 2).hex(), "4c6fa053c0f08ef52a32408f052401ae3c7ad128e785a3225c363510eebff2fd");
  const auto seed_record = stochastic_seed_record(7, 3, sampler, filled(0xaa), filled(0x0a), filled(0x01), 4);
  EXPECT_EQ(seed_record[48], 0xaa);
  EXPECT_EQ(seed_record[80], 0x0a);
  EXPECT_EQ(seed_record[112], 0x01);
  EXPECT_EQ(seed_record[144], 4);
  // The seed record uses the same seed, epoch and sampler, with augmentation 0xaa, node 0x0a,
  // identity 0x01 and occurrence 4.
  EXPECT_EQ(stochastic_seed(7, 3, sampler, filled(0xaa), filled(0x0a), filled(0x01), 4), 9750959081724999901ull);
}

TEST(EpochCanonicalForm, OneEpochWrittenOutByHand) {
  // Sequential over six rows, rank 1 of 3: the second and fifth rows. The
  // seeds, the schedule identity and the epoch identity were computed with
  // the PyPI blake3 package from the records and bytes written out by hand.
  const Authority a = authority(SequentialSampling{});
  auto epoch = compile(a, filled_rows(6), 3, 1, 3);
  ASSERT_TRUE(epoch) << epoch.error().text();
  // Keys in sorted order, no whitespace, identities as 64 lowercase hex digits, and integers
  // (seeds included) as plain decimals.
  const std::string expected =
      R"({"decision_log_id":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd","epoch":3,"global_rows":6,)"
      R"("global_schedule_id":"dc1d10c816a4af1080d977dad28c46862869e3a500019d8a9a5db617865812c1","rank":1,"rows":[)"
      R"({"global_index":1,"logical_id":"0202020202020202020202020202020202020202020202020202020202020202","occurrence":0,"stochastic_seed":11521828311086035115},)"
      R"({"global_index":4,"logical_id":"0505050505050505050505050505050505050505050505050505050505050505","occurrence":0,"stochastic_seed":10899600210821128574}],)"
      R"("schema":"org.glenhaven.kova.training.epoch-v1",)"
      R"("stochastic_node_id":"0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a","world_size":3})";
  EXPECT_EQ(*epoch_canonical_json(*epoch), expected);
  EXPECT_EQ(epoch_content_id(*epoch)->hex(), "fb49bbfac0c9992277e22748fbc5e0d2115daf28d91e8e6a3aa8f53071b7797a");
}

TEST(EpochCanonicalForm, ShuffleAndStratifiedIdentitiesMatchAnIndependentModel) {
  // Identities of whole compiled epochs from a Python model of the rules
  // (PyPI blake3, json.dumps with sorted keys), given the sampler, program and
  // spec identities of these authorities.
  const Authority shuffle = authority(ShuffleSampling{});
  // Shuffle over eight rows at epoch 5, rank 0 of 2, with seed 7.
  auto shuffled = compile(shuffle, filled_rows(8), 5, 0, 2);
  ASSERT_TRUE(shuffled) << shuffled.error().text();
  EXPECT_EQ(shuffled->global_schedule_id.hex(), "e6f41de8e22561c7e8a3dfeacfc5dde6f23fcf3e3288c633817b6c0dbeb1138b");
  EXPECT_EQ(epoch_content_id(*shuffled)->hex(), "16c918a442019a9cd79e5994541f75483470bbbcae398bf81fd0233412ecb535");

  // Labels 0x31 0x72 0x31 0x31 0x72: 5 draws over three rows, 4 over two.
  const Authority strata =
      authority(stratified(StratumKey::Label, {{5, filled(0x31)}, {4, filled(0x72)}}), 11);
  auto rows = filled_rows(5);
  for (int i : {0, 2, 3}) rows[i].label = filled(0x31);
  for (int i : {1, 4}) rows[i].label = filled(0x72);
  // Nine draws over three ranks: rank 2 holds global indices 2, 5 and 8.
  auto drawn = compile(strata, rows, 2, 2, 3);
  ASSERT_TRUE(drawn) << drawn.error().text();
  EXPECT_EQ(drawn->global_schedule_id.hex(), "c591ffc1d99597a8a7ad01fe5de7c11772cd26c9346f9076bf874f9a7a1ca877");
  ASSERT_EQ(drawn->rows.size(), 3u);
  // The entry at index 5 is the fifth row, whose identity is filled(0x04). Its occurrence of 1
  // means its second appearance in the global order.
  EXPECT_EQ(drawn->rows[1], (CompiledEpochRow{5, filled(0x04), 1, 595099815572770925ull}));
  EXPECT_EQ(epoch_content_id(*drawn)->hex(), "b983dde0ef602796bf9acdb89b1812a7ad626da57521935b6cf493e6c4109989");
}

// ---------------------------------------------------------------------------
// Random inputs against the second model.

struct RandomCase {
  Authority authority;
  std::vector<EpochRowAttributes> rows;
  std::uint64_t epoch;
  ContentId node;
  std::uint32_t world_size;
};

// Builds 1 to 40 rows whose group, label and split are drawn from a pool of 1 to 5 values. It then
// picks a strategy, a declared node, an epoch and a world size.
RandomCase random_case(std::mt19937_64& rng, int strategy, bool repeated_ids) {
  // Uniform over 0..n-1, so n must be at least 1.
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  RandomCase c;
  const int n = 1 + static_cast<int>(pick(40));
  // Attribute values from a small pool so that strata hold several rows;
  // their first bytes (the stratum salt) vary with the pool.
  const std::uint64_t pool = 1 + pick(5);
  for (int i = 0; i < n; ++i) {
    // With repeated ids, roughly a third of the rows after the first reuse an earlier row's
    // identity.
    ContentId id = repeated_ids && i > 0 && pick(3) == 0 ? c.rows[pick(c.rows.size())].logical_id : id_of(rng());
    c.rows.push_back(row(id, id_of(pick(pool), "group"), id_of(pick(pool), "label"), id_of(pick(pool), "split")));
  }
  // Unique-id cases are sorted by identity. Cases with repeated ids keep the order in which they
  // were generated.
  if (!repeated_ids)
    std::sort(c.rows.begin(), c.rows.end(), [](const auto& a, const auto& b) { return a.logical_id < b.logical_id; });
  // All three nodes are declared in the program below, so the node rule never refuses a random
  // case.
  std::vector<ContentId> nodes = {id_of(1, "node"), id_of(2, "node"), id_of(3, "node")};
  c.node = nodes[pick(3)];
  SamplerStrategy s;
  if (strategy == 0) {
    s = SequentialSampling{};
  } else if (strategy == 1) {
    s = ShuffleSampling{};
  } else {
    // Keys 0, 1 and 2 cover Group, Label and, for any other value, Split, matching the comparisons
    // that pick the attribute.
    const auto key = static_cast<StratumKey>(pick(3));
    std::vector<ContentId> values;
    for (const auto& r : c.rows) values.push_back(key == StratumKey::Group ? r.group : key == StratumKey::Label ? r.label : r.split);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::vector<SamplerStratum> strata;
    // Each distinct value present becomes a stratum with 1 to 12 draws, so draws often exceed rows
    // and cycle.
    for (const auto& v : values) strata.push_back({1 + pick(12), v});
    // Now and then a stratum without rows, or a row value left undeclared.
    if (pick(12) == 0) strata.push_back({1 + pick(3), id_of(99, "label")});
    // Removing a stratum leaves some row value undeclared. It is only done when another stratum
    // remains, so the sum of draws stays positive.
    if (pick(12) == 0 && strata.size() > 1) strata.erase(strata.begin() + static_cast<long>(pick(strata.size())));
    s = stratified(key, std::move(strata));
  }
  c.authority = authority(std::move(s), rng(), nodes);
  // A quarter of epochs use the full 64-bit range; the rest are 0 to 4.
  c.epoch = pick(4) == 0 ? rng() : pick(5);
  // Mostly a world size that divides the epoch, sometimes any.
  std::uint64_t n_global = c.rows.size();
  // For stratified sampling the global count is the sum of draws, matching the model's order
  // length.
  if (const auto* s = std::get_if<StratifiedSampling>(&c.authority.program.sampler.strategy)) {
    n_global = 0;
    for (const auto& stratum : s->strata) n_global += stratum.draws;
  }
  std::vector<std::uint32_t> divisors;
  // The divisor 1 always qualifies, so the list is never empty.
  for (std::uint32_t w = 1; w <= 8; ++w)
    if (n_global % w == 0) divisors.push_back(w);
  // A quarter of the time the world size is any value from 1 to 6, so that divisibility refusals
  // are exercised too.
  c.world_size = pick(4) == 0 ? 1 + static_cast<std::uint32_t>(pick(6)) : divisors[pick(divisors.size())];
  return c;
}

// Returns how many ranks compiled (the rest were refused like the model).
int expect_same_as_model(const RandomCase& c) {
  int compiled_ranks = 0;
  for (std::uint32_t rank = 0; rank < c.world_size; ++rank) {
    const ModelResult model = model_compile(c.authority, c.rows, c.epoch, c.node, rank, c.world_size, kLog);
    auto compiled = compile(c.authority, c.rows, c.epoch, rank, c.world_size, c.node);
    if (!model.error.empty()) {
      EXPECT_FALSE(compiled) << model.error;
      if (!compiled) {
        EXPECT_EQ(compiled.error().text(), model.error);
      }
      continue;
    }
    EXPECT_TRUE(compiled) << compiled.error().text();
    if (compiled) {
      EXPECT_EQ(*compiled, model.epoch);
    }
    ++compiled_ranks;
  }
  return compiled_ranks;
}

class EpochModel : public ::testing::TestWithParam<int> {};

TEST_P(EpochModel, CompileEqualsTheSecondModel) {
  // A fixed seed per strategy, so a failing round can be reproduced exactly.
  std::mt19937_64 rng(0x5eed0000u + static_cast<unsigned>(GetParam()));
  int compiled_ranks = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    compiled_ranks += expect_same_as_model(random_case(rng, GetParam(), false));
  }
  // The inputs mostly compile, so the comparison is of schedules, not refusals.
  EXPECT_GT(compiled_ranks, 60);
}

// Same comparison with identities repeated across rows, which exercises the shared occurrence
// counters and equal shuffle keys.
TEST_P(EpochModel, RepeatedLogicalIdsCountAsOneIdentity) {
  // A snapshot never repeats an identity, but plain attribute rows may: they
  // share occurrence counters by identity, exactly as the rules say.
  std::mt19937_64 rng(0xd0b1e000u + static_cast<unsigned>(GetParam()));
  int compiled_ranks = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    compiled_ranks += expect_same_as_model(random_case(rng, GetParam(), true));
  }
  EXPECT_GT(compiled_ranks, 40);
}

// The parameter 0, 1 or 2 selects sequential, shuffle or stratified sampling in random_case and
// names the instance.
INSTANTIATE_TEST_SUITE_P(Strategies, EpochModel, ::testing::Values(0, 1, 2), [](const auto& info) {
  return std::string(info.param == 0 ? "Sequential" : info.param == 1 ? "Shuffle" : "Stratified");
});

// ---------------------------------------------------------------------------
// World sizes.

class WorldSizeInvariance : public ::testing::TestWithParam<int> {};

TEST_P(WorldSizeInvariance, RanksTogetherAreWorldSizeOne) {
  // 6,000 rows; the stratified sampler draws 6,000 over four uneven groups,
  // so some rows repeat and others are left out.
  std::vector<EpochRowAttributes> rows;
  // Groups 0, 1 and 2 hold 1,500 rows each. Rows with i % 4 == 3 split into groups 3 and 7, with
  // 750 each.
  for (std::uint64_t i = 0; i < 6000; ++i) rows.push_back(row(id_of(i), id_of(i % 4 == 3 ? i % 8 : i % 4, "group")));
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.logical_id < b.logical_id; });
  SamplerStrategy strategy = SequentialSampling{};
  if (GetParam() == 1) strategy = ShuffleSampling{};
  if (GetParam() == 2) {
    // The draws sum to 6,000. Group 0 draws 2,500 from 1,500 rows and must repeat rows; group 1
    // draws 1,000 from 1,500 and leaves some out.
    strategy = stratified(StratumKey::Group, {{2500, id_of(0, "group")},
                                              {1000, id_of(1, "group")},
                                              {1700, id_of(2, "group")},
                                              {500, id_of(3, "group")},
                                              {300, id_of(7, "group")}});
  }
  const Authority a = authority(strategy, 42);
  auto whole = compile(a, rows, 9, 0, 1);
  ASSERT_TRUE(whole) << whole.error().text();
  ASSERT_EQ(whole->global_rows, 6000u);
  if (GetParam() == 2) {
    std::uint64_t repeated = 0;
    for (const auto& r : whole->rows) repeated += r.occurrence > 0;
    EXPECT_GT(repeated, 0u);
  }
  // Each of 2, 3 and 6 divides 6,000, so every rank compiles an equal share.
  for (std::uint32_t world_size : {2u, 3u, 6u}) {
    std::vector<CompiledEpochRow> joined(6000);
    for (std::uint32_t rank = 0; rank < world_size; ++rank) {
      auto part = compile(a, rows, 9, rank, world_size);
      ASSERT_TRUE(part) << part.error().text();
      EXPECT_EQ(part->global_schedule_id, whole->global_schedule_id);
      EXPECT_EQ(part->rows.size(), 6000u / world_size);
      // Entries are placed by global index. The comparison then needs every index to be filled,
      // with the same identity, occurrence and seed as in the world-size-one epoch.
      for (const auto& r : part->rows) joined[r.global_index] = r;
    }
    EXPECT_EQ(joined, whole->rows) << "world size " << world_size;
  }
}

INSTANTIATE_TEST_SUITE_P(Strategies, WorldSizeInvariance, ::testing::Values(0, 1, 2), [](const auto& info) {
  return std::string(info.param == 0 ? "Sequential" : info.param == 1 ? "Shuffle" : "Stratified");
});

// ---------------------------------------------------------------------------
// Behaviour named by the rules.

TEST(EpochCompile, SequentialRankTakesEveryWorldSizethRow) {
  // Rank 1 of 3 over six sequential rows holds indices 1 and 4, that is, the second and fifth
  // rows.
  auto epoch = compile(authority(SequentialSampling{}), filled_rows(6), 0, 1, 3);
  ASSERT_TRUE(epoch) << epoch.error().text();
  ASSERT_EQ(epoch->rows.size(), 2u);
  EXPECT_EQ(epoch->rows[0].global_index, 1u);
  EXPECT_EQ(epoch->rows[0].logical_id, filled(2));
  EXPECT_EQ(epoch->rows[1].global_index, 4u);
  EXPECT_EQ(epoch->rows[1].logical_id, filled(5));
  EXPECT_EQ(epoch->rows[1].occurrence, 0u);
}

std::vector<ContentId> order_of(const CompiledEpoch& epoch) {
  std::vector<ContentId> ids;
  for (const auto& r : epoch.rows) ids.push_back(r.logical_id);
  return ids;
}

// Order and schedule identity depend on the epoch and the seed, but not on the node. The node only
// changes each row's stochastic seed.
TEST(EpochCompile, ShuffleDependsOnEpochAndSeedNotOnNode) {
  const ContentId other_node = filled(0x0b);
  const Authority a = authority(ShuffleSampling{}, 7, {kNode, other_node});
  const Authority reseeded = authority(ShuffleSampling{}, 8, {kNode, other_node});
  const auto rows = filled_rows(32);
  auto base = compile(a, rows, 1, 0, 1);
  auto next_epoch = compile(a, rows, 2, 0, 1);
  auto new_seed = compile(reseeded, rows, 1, 0, 1);
  auto by_node = compile(a, rows, 1, 0, 1, other_node);
  ASSERT_TRUE(base && next_epoch && new_seed && by_node);
  EXPECT_NE(order_of(*base), order_of(*next_epoch));
  EXPECT_NE(order_of(*base), order_of(*new_seed));
  EXPECT_EQ(order_of(*base), order_of(*by_node));
  EXPECT_EQ(base->global_schedule_id, by_node->global_schedule_id);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_NE(base->rows[i].stochastic_seed, by_node->rows[i].stochastic_seed);
  auto sorted = order_of(*base);
  std::sort(sorted.begin(), sorted.end());
  // Sorting the shuffled identities restores the ascending input, so the shuffle is a permutation
  // that neither drops nor repeats rows.
  EXPECT_EQ(sorted, order_of(*compile(authority(SequentialSampling{}), rows, 1, 0, 1)));
}

// Five draws over two rows cycle, so one identity appears three times and the other twice. Which
// row gets three depends on key order, so the lists are sorted by size.
TEST(EpochCompile, StratumWithMoreDrawsThanRowsCycles) {
  auto rows = filled_rows(2);
  const Authority a = authority(stratified(StratumKey::Split, {{5, filled(0xc0)}}));
  auto epoch = compile(a, rows, 4, 0, 1);
  ASSERT_TRUE(epoch) << epoch.error().text();
  std::map<ContentId, std::vector<std::uint64_t>> occurrences;
  for (const auto& r : epoch->rows) occurrences[r.logical_id].push_back(r.occurrence);
  ASSERT_EQ(occurrences.size(), 2u);
  std::vector<std::vector<std::uint64_t>> counted;
  for (const auto& [id, list] : occurrences) counted.push_back(list);
  std::sort(counted.begin(), counted.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
  EXPECT_EQ(counted[0], (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(counted[1], (std::vector<std::uint64_t>{0, 1}));
}

// Compiling at world size 1000 requires kMaxSamplerDraws to be divisible by 1000. Rank 7 holds
// global indices 7, 1007, 2007 and so on.
TEST(EpochCompile, OneRowDrawnAMillionTimes) {
  // The widest cycling the sampler admits: every entry has the same
  // identity, so its occurrence is its global index.
  const Authority a = authority(stratified(StratumKey::Group, {{kMaxSamplerDraws, filled(0xa0)}}));
  auto epoch = compile(a, filled_rows(1), 0, 7, 1000);
  ASSERT_TRUE(epoch) << epoch.error().text();
  ASSERT_EQ(epoch->global_rows, kMaxSamplerDraws);
  ASSERT_EQ(epoch->rows.size(), 1000u);
  // The single identity fills every global position, so its occurrence counter equals the global
  // index.
  for (const auto& r : epoch->rows) ASSERT_EQ(r.occurrence, r.global_index);
}

// The log enters only the schedule record, so the rows (and their seeds) are unchanged while the
// schedule identity differs.
TEST(EpochCompile, ScheduleIdentityNamesTheDecisionLog) {
  const Authority a = authority(SequentialSampling{});
  auto one = compile(a, filled_rows(4), 0, 0, 1, kNode, filled(0x01));
  auto two = compile(a, filled_rows(4), 0, 0, 1, kNode, filled(0x02));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->rows, two->rows);
  EXPECT_NE(one->global_schedule_id, two->global_schedule_id);
}

// Compiling from TrainingRow values and from their group, label and split attributes must give
// equal epochs under each stratum key.
TEST(EpochCompile, SnapshotRowsGiveTheSameEpochAsTheirAttributes) {
  std::vector<TrainingRow> snapshot_rows;
  std::vector<EpochRowAttributes> attributes;
  for (std::uint64_t i = 0; i < 40; ++i) {
    TrainingRow r;
    r.logical_id = id_of(i);
    r.group = id_of(i % 3, "group");
    r.label = id_of(i % 2, "label");
    r.split = id_of(i % 5, "split");
    r.shape = {4};
    r.logical_bytes = 4;
    snapshot_rows.push_back(r);
  }
  std::sort(snapshot_rows.begin(), snapshot_rows.end(),
            [](const auto& a, const auto& b) { return a.logical_id < b.logical_id; });
  for (const auto& r : snapshot_rows) attributes.push_back(row(r.logical_id, r.group, r.label, r.split));
  for (StratumKey key : {StratumKey::Group, StratumKey::Label, StratumKey::Split}) {
    std::vector<SamplerStratum> strata;
    // The counts 3, 2 and 5 are the moduli used for group, label and split, so every value present
    // is declared and every stratum holds rows.
    for (std::uint64_t v = 0; v < (key == StratumKey::Group ? 3u : key == StratumKey::Label ? 2u : 5u); ++v)
      strata.push_back({7 + v, id_of(v, key == StratumKey::Group ? "group" : key == StratumKey::Label ? "label" : "split")});
    const Authority a = authority(stratified(key, strata));
    const EpochTarget target{3, kNode, 0, 1};
    auto from_snapshot = compile_epoch(a.program, a.spec, std::span<const TrainingRow>(snapshot_rows), kLog, target);
    auto from_attributes = compile_epoch(a.program, a.spec, std::span<const EpochRowAttributes>(attributes), kLog, target);
    ASSERT_TRUE(from_snapshot && from_attributes);
    EXPECT_EQ(*from_snapshot, *from_attributes);
  }
}

// ---------------------------------------------------------------------------
// Refusals, first failing rule first.

struct Refusal {
  const char* name;
  std::function<TrainingResult<CompiledEpoch>()> run;
  std::string message;
};

TEST(EpochRefusals, MessagesInRuleOrder) {
  // Each refusal below breaks one rule, or two rules where its name says which must win. Their
  // order is the order in which the rules fire.
  const Authority seq = authority(SequentialSampling{});
  Authority wrong_sampler = seq;
  wrong_sampler.spec.sampler = filled(0xee);
  Authority bad_knob = seq;
  // Only the spec changes, so this authority is refused only once the spec identity is computed,
  // which happens after the divisibility rule.
  bad_knob.spec.allowed_adaptive_knobs = {"Bad"};
  Authority zero_draws = authority(stratified(StratumKey::Group, {{1, filled(0xa0)}}));
  // The program is altered after it is built, so its sampler has zero draws while the spec still
  // names the sampler it was built with.
  std::get<StratifiedSampling>(zero_draws.program.sampler.strategy).strata[0].draws = 0;
  const Authority strata = authority(stratified(StratumKey::Group, {{2, filled(0xa0)}, {2, filled(0xa1)}}));
  auto two_groups = filled_rows(4);
  // Three rows fall in group 0xa0 and one in 0xa1, matching both declared strata, which ask for
  // two draws each.
  two_groups[3].group = filled(0xa1);
  auto undeclared = two_groups;
  // The first row moves to group 0xa2, which no stratum declares.
  undeclared[0].group = filled(0xa2);
  const std::vector<EpochRowAttributes> none;
  const std::string indivisible =
      "global training epoch with 6 rows cannot be divided across 4 ranks without changing selected examples";

  const std::vector<Refusal> table = {
      {"program against another sampler", [&] { return compile(wrong_sampler, filled_rows(6), 0, 0, 1); }, kMismatch},
      {"authority before rank", [&] { return compile(wrong_sampler, filled_rows(6), 0, 3, 3); }, kMismatch},
      {"invalid sampler in program", [&] { return compile(zero_draws, filled_rows(6), 0, 0, 1); }, kInvalidSampler},
      {"rank equal to world size", [&] { return compile(seq, filled_rows(6), 0, 3, 3); }, kInvalidEpoch},
      {"world size zero", [&] { return compile(seq, filled_rows(6), 0, 0, 0); }, kInvalidEpoch},
      {"no rows", [&] { return compile(seq, none, 0, 0, 1); }, kInvalidEpoch},
      {"rank before node", [&] { return compile(seq, filled_rows(6), 0, 1, 1, filled(0x09)); }, kInvalidEpoch},
      {"undeclared node", [&] { return compile(seq, filled_rows(6), 0, 0, 1, filled(0x09)); },
       "undeclared stochastic training node " + filled(0x09).hex()},
      {"node before strata", [&] { return compile(strata, undeclared, 0, 0, 1, filled(0x09)); },
       "undeclared stochastic training node " + filled(0x09).hex()},
      {"row value not declared", [&] { return compile(strata, undeclared, 0, 0, 1); }, kInvalidSampler},
      {"stratum without rows", [&] { return compile(strata, filled_rows(4), 0, 0, 1); }, kInvalidSampler},
      {"strata before divisibility", [&] { return compile(strata, filled_rows(4), 0, 0, 3); }, kInvalidSampler},
      {"indivisible", [&] { return compile(seq, filled_rows(6), 0, 0, 4); }, indivisible},
      {"indivisible before spec identity", [&] { return compile(bad_knob, filled_rows(6), 0, 0, 4); }, indivisible},
      {"spec identity", [&] { return compile(bad_knob, filled_rows(6), 0, 0, 3); }, "invalid adaptive knob Bad"},
  };
  // Each case must be refused with exactly its listed message; the case name is printed on
  // failure.
  for (const auto& refusal : table) {
    auto result = refusal.run();
    ASSERT_FALSE(result) << refusal.name;
    EXPECT_EQ(result.error().text(), refusal.message) << refusal.name;
  }
  // The stratified pair compiles once the rows match its strata.
  EXPECT_TRUE(compile(strata, two_groups, 0, 0, 1));
  // Four draws over two ranks give two entries each.
  EXPECT_TRUE(compile(strata, two_groups, 0, 1, 2));
}

TEST(EpochRefusals, HostileBoundsAreRefusedQuickly) {
  const auto started = std::chrono::steady_clock::now();
  const Authority seq = authority(SequentialSampling{});
  const std::uint32_t widest = std::numeric_limits<std::uint32_t>::max();
  // Six rows cannot be split across the widest world. The time check at the end requires this
  // answer without iterating over ranks.
  auto last_rank = compile(seq, filled_rows(6), 0, widest - 1, widest);
  ASSERT_FALSE(last_rank);
  EXPECT_EQ(last_rank.error().text(),
            "global training epoch with 6 rows cannot be divided across 4294967295 ranks without changing selected "
            "examples");
  auto past_last = compile(seq, filled_rows(6), 0, widest, widest);
  ASSERT_FALSE(past_last);
  EXPECT_EQ(past_last.error().text(), kInvalidEpoch);

  // Draws beyond the sampler bound, alone or by overflow of their sum, are
  // refused before anything is reserved for them.
  for (const auto& draws : std::vector<std::vector<std::uint64_t>>{
           {std::uint64_t{1} << 32}, {std::uint64_t{1} << 63, std::uint64_t{1} << 63}, {kMaxSamplerDraws, 1}}) {
    Authority a = authority(stratified(StratumKey::Group, {{1, filled(0xa0)}, {1, filled(0xa1)}}));
    auto& strata = std::get<StratifiedSampling>(a.program.sampler.strategy).strata;
    // Resizing to one element leaves only the 0xa0 stratum, so the 0xa1 row is then also
    // undeclared; either way the expected refusal is the same.
    strata.resize(draws.size());
    for (std::size_t i = 0; i < draws.size(); ++i) strata[i].draws = draws[i];
    auto rows = filled_rows(4);
    rows[3].group = filled(0xa1);
    auto result = compile(a, rows, 0, 0, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), kInvalidSampler);
  }

  // A compiled epoch claiming the widest world and the most rows is refused
  // by its row count, not iterated.
  CompiledEpoch claimed;
  claimed.world_size = widest;
  claimed.rank = widest - 1;
  // The largest multiple of the world size that fits in 64 bits. Divisibility therefore holds, and
  // only the empty rows against that claimed share can refuse.
  claimed.global_rows = std::numeric_limits<std::uint64_t>::max() / widest * widest;
  EXPECT_EQ(check_compiled_epoch(claimed).error().text(), kInvalidEpoch);
  EXPECT_EQ(epoch_content_id(claimed).error().text(), kInvalidEpoch);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(EpochCheck, InvariantsInOrder) {
  // The base epoch is rank 1 of 3 over six rows, with entries at indices 1 and 4.
  auto base = compile(authority(SequentialSampling{}), filled_rows(6), 0, 1, 3);
  ASSERT_TRUE(base);
  ASSERT_TRUE(check_compiled_epoch(*base));
  struct Damage {
    const char* name;
    std::function<void(CompiledEpoch&)> apply;
  };
  const std::vector<Damage> damages = {
      {"schema", [](CompiledEpoch& e) { e.schema = "org.glenhaven.kova.training.epoch-v2"; }},
      {"empty schema", [](CompiledEpoch& e) { e.schema.clear(); }},
      {"world size zero", [](CompiledEpoch& e) { e.world_size = 0; }},
      {"rank at world size", [](CompiledEpoch& e) { e.rank = 3; }},
      {"no global rows", [](CompiledEpoch& e) { e.global_rows = 0; }},
      {"indivisible", [](CompiledEpoch& e) { e.global_rows = 7; }},
      {"row missing", [](CompiledEpoch& e) { e.rows.pop_back(); }},
      {"row extra", [](CompiledEpoch& e) { e.rows.push_back(e.rows.back()); }},
      {"index shifted", [](CompiledEpoch& e) { e.rows[1].global_index = 5; }},
      {"indices swapped", [](CompiledEpoch& e) { std::swap(e.rows[0], e.rows[1]); }},
  };
  // Each damage must be refused both by the check and by the canonical writer.
  for (const auto& damage : damages) {
    CompiledEpoch e = *base;
    damage.apply(e);
    EXPECT_EQ(check_compiled_epoch(e).error().text(), kInvalidEpoch) << damage.name;
    EXPECT_EQ(epoch_canonical_json(e).error().text(), kInvalidEpoch) << damage.name;
  }
}

// ---------------------------------------------------------------------------
// The 16 MiB bound of the epoch identity.

// Canonical length of `epoch`, counted independently of the writer.
std::size_t counted_length(const CompiledEpoch& epoch) {
  auto digits = [](std::uint64_t v) { return std::to_string(v).size(); };
  std::size_t size = std::string(R"({"decision_log_id":"","epoch":,"global_rows":,"global_schedule_id":"","rank":,"rows":[],)"
                                 R"("schema":"org.glenhaven.kova.training.epoch-v1","stochastic_node_id":"","world_size":})")
                         .size() +
                     3 * 64 + digits(epoch.epoch) + digits(epoch.global_rows) + digits(epoch.rank) +
                     digits(epoch.world_size);
  for (const auto& r : epoch.rows) {
    size += std::string(R"({"global_index":,"logical_id":"","occurrence":,"stochastic_seed":})").size() + 64 +
            digits(r.global_index) + digits(r.occurrence) + digits(r.stochastic_seed);
  }
  return size + (epoch.rows.empty() ? 0 : epoch.rows.size() - 1);
}

TEST(EpochBound, CanonicalFormAtSixteenMebibytesIsTheLast) {
  // One rank of world size 1 with seeds chosen so the encoding is exactly
  // 16,777,216 bytes; one more digit is refused, not cut.
  CompiledEpoch epoch;
  epoch.world_size = 1;
  // Every seed starts at 0, a single digit, leaving room below the bound for the padding that
  // follows.
  for (std::uint64_t i = 0; i < 118000; ++i) epoch.rows.push_back({i, id_of(i), 0, 0});
  epoch.global_rows = epoch.rows.size();
  std::size_t length = counted_length(epoch);
  ASSERT_LT(length, kMaxCanonicalJsonBytes);
  std::uint64_t missing = kMaxCanonicalJsonBytes - length;
  for (auto& r : epoch.rows) {
    if (missing == 0) break;
    // A seed of 10^extra has extra + 1 digits, adding extra bytes over 0. The cap of 19 keeps
    // 10^19 within 64 bits.
    const std::uint64_t extra = std::min<std::uint64_t>(missing, 19);  // up to 20 digits
    std::uint64_t seed = 1;
    for (std::uint64_t d = 0; d < extra; ++d) seed *= 10;
    r.stochastic_seed = seed;
    missing -= extra;
  }
  // Across 118,000 rows, 19 bytes each is ample, so the shortfall is always used up exactly.
  ASSERT_EQ(missing, 0u);
  auto at_bound = epoch_canonical_json(epoch);
  ASSERT_TRUE(at_bound) << at_bound.error().text();
  EXPECT_EQ(at_bound->size(), kMaxCanonicalJsonBytes);
  EXPECT_TRUE(epoch_content_id(epoch));
  // Raising epoch 0 to 10 adds one byte, which pushes the canonical form one byte past the bound.
  epoch.epoch = 10;  // one more digit
  EXPECT_EQ(epoch_canonical_json(epoch).error().text(), kInvalidEpoch);
  EXPECT_EQ(epoch_content_id(epoch).error().text(), kInvalidEpoch);
}

TEST(EpochBound, LargeRankCompilesButHasNoIdentity) {
  // 120,000 rows on one rank compile (the compilation has no size bound) but
  // their encoding passes 16 MiB, so the epoch has no identity; split over
  // two ranks each half has one.
  std::vector<EpochRowAttributes> rows;
  // Rows are sorted by identity, as in the other large tests, before sequential compilation.
  for (std::uint64_t i = 0; i < 120000; ++i) rows.push_back(row(id_of(i)));
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.logical_id < b.logical_id; });
  const Authority a = authority(SequentialSampling{});
  auto whole = compile(a, rows, 0, 0, 1);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->rows.size(), 120000u);
  // Compilation succeeds, but the encoding of 120,000 rows exceeds the bound, so no identity is
  // given.
  EXPECT_EQ(epoch_content_id(*whole).error().text(), kInvalidEpoch);
  for (std::uint32_t rank : {0u, 1u}) {
    // Each half holds 60,000 rows, whose encoding fits under the bound.
    auto half = compile(a, rows, 0, rank, 2);
    ASSERT_TRUE(half);
    EXPECT_TRUE(epoch_content_id(*half));
  }
}

}  // namespace
}  // namespace kova::training
