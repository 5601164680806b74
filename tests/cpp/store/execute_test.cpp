// Execution: the plan in force, the executor table, grouping, the four
// executors with their look-ahead and cache budgets, delivery with its
// verification, and receipts that are deterministic and agree across the
// backings where they must.
#include <gtest/gtest.h>

#include <blake3.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "core/hex.h"
#include "store/execute.h"
#include "store_fixtures.h"
#include "training/sampler.h"

namespace kova::store {
namespace {

using namespace kova::store::testing;
using training::PayloadAccessPolicy;
using training::TrainingExecutionDecision;
using training::TrainingProfile;

// Hashes the span with OpenSSL's one-shot SHA-256 into a 32-byte buffer and returns its hex. The
// tests use it to recompute, independently of the code under test, the receipt's physical
// artifact, logical payload, row-id, implementation and trace digests.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  ::SHA256(bytes.data(), bytes.size(), digest);
  return to_hex(std::span<const std::uint8_t>(digest, sizeof digest));
}
// Reinterprets the characters as bytes, without any terminator, so a JSON string or an id list
// hashes exactly as its characters.
std::string sha256_hex(std::string_view text) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// BLAKE3(domain || 0x00 || content) straight from the C library.
std::string blake3_domain_hex(std::string_view domain, std::span<const std::uint8_t> content) {
  // Incremental hashing feeds the domain, a separator and the content in turn, so no concatenated
  // buffer has to be built.
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, domain.data(), domain.size());
  // The single zero byte marks where the domain ends and the content begins, so a different split
  // of the same bytes between domain and content hashes differently.
  const std::uint8_t zero = 0;
  blake3_hasher_update(&h, &zero, 1);
  blake3_hasher_update(&h, content.data(), content.size());
  // 32 bytes is BLAKE3's default output length, and the tests compare the hex result with
  // ContentId::hex() of plan and epoch ids.
  std::uint8_t out[32];
  blake3_hasher_finalize(&h, out, sizeof out);
  return to_hex(std::span<const std::uint8_t>(out, sizeof out));
}
// Text overload for hashing canonical JSON: the characters are hashed as bytes, with no
// terminator.
std::string blake3_domain_hex(std::string_view domain, std::string_view text) {
  return blake3_domain_hex(domain, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Each helper wraps one knob value in a TrainingExecutionDecision, so a Recipe can list decisions
// of mixed knobs in one vector.
TrainingExecutionDecision access(PayloadAccessPolicy p) { return {p}; }
TrainingExecutionDecision prefetch(std::uint32_t rows) {
  // Zero rows select PrefetchDisabled rather than PrefetchRows{0}, so prefetch(0) seals an
  // explicit "no look-ahead" decision.
  if (rows == 0) return {training::PrefetchPolicy{training::PrefetchDisabled{}}};
  return {training::PrefetchPolicy{training::PrefetchRows{rows}}};
}
// Groups of a fixed row count. The last group takes whatever rows remain.
TrainingExecutionDecision fixed_rows(std::uint32_t rows) { return {training::RowGrouping{training::FixedRows{rows}}}; }
// Groups bounded by a running byte sum, as modelled by expected_target_groups below.
TrainingExecutionDecision target_bytes(std::uint64_t bytes) {
  return {training::RowGrouping{training::TargetBytes{bytes}}};
}
// The cache budget in bytes. Streaming look-ahead and materialized artifacts are checked against
// it.
TrainingExecutionDecision budget(std::uint64_t bytes) { return {training::CacheBudget{bytes}}; }

// What one sealed artifact is built from.
struct Recipe {
  // By default, four rows of 64 bytes each, so a default artifact has 256 payload bytes.
  std::vector<std::size_t> row_sizes{64, 64, 64, 64};
  TrainingProfile profile = TrainingProfile::Balanced;
  // Chooses the authorities sealed: 1 gives only spec and decision-log ids; 3 adds an embedded
  // spec, with a log id; 4 adds descriptors, the sampler, one stochastic node and the decision
  // records.
  unsigned version = 4;  // 1, 3 or 4
  // Read only when the version is not 1. Its sampler and that sampler's content id go into the
  // spec.
  training::SamplerStrategy strategy = training::SequentialSampling{};
  // Decisions activated by records at the given barriers (barrier 0 when
  // the list is shorter).
  std::vector<TrainingExecutionDecision> decisions;
  // Parallel to decisions: barriers[i] is the activation barrier of decisions[i].
  std::vector<std::uint64_t> barriers;
};

// The sealed artifact, its file, and a store of each backing over it.
struct Built {
  // Holds the directory that build writes the artifact file into; the path stores open that file.
  TempDirs dirs;
  // The payload spans in the sealing rows point into these vectors, so they must not be resized
  // after build fills them.
  std::vector<Bytes> payloads;  // by row (snapshot order: ascending id)
  SealedSnapshot sealed;
  std::string path;
  // The order matters. Tests index this vector by static_cast<size_t>(StoreBacking), so
  // BytesZeroCopy, PathPrivateValidation and PathVerifiedRead must sit at 0, 1 and 2.
  std::vector<TrainingWindowStore> stores;  // bytes, private copy, verified read

  // Named accessors for the three positions filled by build.
  const TrainingWindowStore& bytes() const { return stores[0]; }
  const TrainingWindowStore& priv() const { return stores[1]; }
  const TrainingWindowStore& verified() const { return stores[2]; }
};

// Row i gets an id whose first byte is 0x10 + i. Tests subtract 0x10 from that byte to find the
// payload, which holds only while the byte does not wrap.
ContentId row_id(std::size_t i) { return id(static_cast<std::uint8_t>(0x10 + i)); }
// The one stochastic node declared by version-4 snapshots, and the node every target() names.
// id(0x78) elsewhere is deliberately not this node.
ContentId node() { return id(0x77); }

// Seals a snapshot from the recipe, writes its artifact to a file, and opens one store of each
// backing over it, in the index order the tests rely on.
std::unique_ptr<Built> build(const Recipe& setup) {
  auto b = std::make_unique<Built>();
  SealingRequest request;
  request.dataset_roots = {id(0xd0)};
  request.profile = setup.profile;
  // All payloads are created before any row takes span_of on them. Taking spans while the vector
  // was still growing could leave them pointing at storage freed by reallocation.
  for (std::size_t i = 0; i < setup.row_sizes.size(); ++i)
    b->payloads.push_back(pattern(setup.row_sizes[i], static_cast<std::uint8_t>(i + 1)));
  for (std::size_t i = 0; i < setup.row_sizes.size(); ++i) {
    SealingRow row;
    row.logical_id = row_id(i);
    // Even rows go to group 0xa0 and odd rows to 0xa1; the stratified test draws its strata from
    // these two groups.
    row.group = id(i % 2 == 0 ? 0xa0 : 0xa1);
    row.label = id(0x22);
    row.split = id(0x33);
    row.element = ElementType::U8;
    row.shape = {setup.row_sizes[i]};
    row.payload = span_of(b->payloads[i]);
    request.rows.push_back(std::move(row));
  }
  // Starts from the fixture authority; the sampler fields are filled in only for versions 3 and 4.
  Authority a = authority();
  // A legacy snapshot carries ids only, with no embedded spec, so epoch runs and barriers are
  // refused on it.
  if (setup.version == 1) {
    request.spec_id = id(0x55);
    request.decision_log_id = id(0x66);
  } else {
    // Builds the sampler from the strategy and records its content id in the spec, so the spec
    // names the very sampler sealed alongside it.
    a.sampler = *training::make_training_sampler(setup.strategy);
    a.spec.sampler = *training::sampler_content_id(a.sampler);
    // The knob names the decision records may adjust; each record's knob comes from knob_name of
    // its decision.
    a.spec.allowed_adaptive_knobs = {"cache-budget", "closure", "payload-access", "prefetch-depth", "row-grouping"};
    request.spec = a.spec;
    if (setup.version == 3) request.decision_log_id = id(0x66);
    if (setup.version == 4) {
      request.semantic_descriptors = descriptors_of(a);
      request.sampler = a.sampler;
      // Only node() is declared, so a target naming any other node fails as undeclared.
      request.stochastic_nodes = std::vector<ContentId>{node()};
      request.execution_decisions = setup.decisions;
      std::vector<training::DecisionRecord> records;
      // One record per decision. Its barrier comes from barriers, or 0 when that list is shorter;
      // its sequence is the decision's index; and it is marked durable before activation.
      for (std::size_t i = 0; i < setup.decisions.size(); ++i) {
        training::DecisionRecord r;
        r.activation_barrier = i < setup.barriers.size() ? setup.barriers[i] : 0;
        r.decision = *training::decision_content_id(setup.decisions[i]);
        r.knob = std::string(training::knob_name(setup.decisions[i].knob()));
        r.durable_before_activation = true;
        r.sequence = i;
        records.push_back(r);
      }
      request.decision_records = records;
    }
  }
  auto sealed = seal_training_snapshot(request);
  EXPECT_TRUE(sealed) << sealed.error().text();
  b->sealed = std::move(*sealed);
  // The artifact is written to a file so the two path openers have something to open.
  b->path = b->dirs.write("a.bcs2", b->sealed.artifact);
  // Pushed in the order bytes, private path copy, verified read, matching the StoreBacking indices
  // used by the tests.
  b->stores.push_back(std::move(*TrainingWindowStore::open_bytes(b->sealed.artifact)));
  b->stores.push_back(std::move(*TrainingWindowStore::open_path(b->path)));
  // The verified opener is given the SHA-256 of the whole artifact, the same value later expected
  // as the receipt's physical digest.
  auto verified = TrainingWindowStore::open_verified_path(b->path, sha256_hex(b->sealed.artifact));
  EXPECT_TRUE(verified) << verified.error().text();
  b->stores.push_back(std::move(*verified));
  return b;
}

// Every delivery as the observer saw it.
struct Recorder : DeliveryObserver {
  // One delivery as the observer received it, including a copy of the delivered bytes to compare
  // with the sealed payloads after the run.
  struct Seen {
    std::size_t position, group;
    ContentId row;
    Bytes bytes;
    // rows_ahead is the look-ahead depth at this delivery; held_bytes is the cache the executor
    // held at this delivery.
    std::uint64_t rows_ahead, held_bytes;
  };
  std::vector<Seen> seen;
  // Appends one entry per callback, so the vector's order is the delivery order.
  void delivered(const DeliveryEvent& e) override {
    seen.push_back({e.position, e.group, e.row->logical_id, Bytes(e.bytes.begin(), e.bytes.end()), e.rows_ahead,
                    e.held_bytes});
  }
  // Row ids in delivery order, for comparison with a schedule or model.
  std::vector<ContentId> order() const {
    std::vector<ContentId> out;
    for (const Seen& s : seen) out.push_back(s.row);
    return out;
  }
  // The group index of each delivery, in order; a run of fixed_rows(3) over 8 rows should give
  // 0,0,0,1,1,1,2,2.
  std::vector<std::size_t> groups() const {
    std::vector<std::size_t> out;
    for (const Seen& s : seen) out.push_back(s.group);
    return out;
  }
};

// Defaults to epoch 0, rank 0 of a world of 1, and always names the declared node().
training::EpochTarget target(std::uint64_t epoch = 0, std::uint32_t rank = 0, std::uint32_t world = 1) {
  return {epoch, node(), rank, world};
}

// The receipt's SHA-256 values recomputed from what was delivered.
void expect_digests_of(const ObservedReceipt& r, const std::vector<ContentId>& rows, const Built& b) {
  // Rebuilds the receipt's digests from the given row order: the payload digest over the
  // concatenated payloads, and the row-id digest over each id's hex followed by a NUL.
  Bytes payloads;
  std::string ids;
  std::uint64_t bytes = 0;
  for (const ContentId& row : rows) {
    // Recovers the payload index from the row id's first byte, as assigned by row_id. Repeated
    // rows are counted once per appearance.
    const std::size_t i = row.bytes[0] - 0x10u;
    payloads.insert(payloads.end(), b.payloads[i].begin(), b.payloads[i].end());
    bytes += b.payloads[i].size();
    ids += row.hex();
    // A NUL follows every id, the last included; three rows hash as three hex strings, each
    // terminated.
    ids.push_back('\0');
  }
  EXPECT_EQ(r.logical_payload_sha256, sha256_hex(span_of(payloads)));
  EXPECT_EQ(r.row_ids_sha256, sha256_hex(ids));
  EXPECT_EQ(r.logical_bytes, bytes);
  EXPECT_EQ(r.row_count, rows.size());
}

// ---- the executor table --------------------------------------------------------

struct TableRow {
  // One pair of access policy and backing. A null physical means the pair is refused, and the last
  // field then holds the refusal text instead of the executor name.
  PayloadAccessPolicy access;
  StoreBacking backing;
  const char* physical;  // or nullptr
  const char* implementation_or_message;
};

// The refusal names the openers whose backings run a prefer-mmap plan.
constexpr const char* kPreferMmapRefusal =
    "canonical acceptance execution requires preferred mmap backing: open the artifact with open_path or "
    "open_verified_path";

// Twelve entries, one for each of the 4 policies × 3 backings. PreferMmap falls back to
// file-stream under verified read, and Stream runs on both path backings.
const TableRow kTable[] = {
    {PayloadAccessPolicy::PreferMmap, StoreBacking::BytesZeroCopy, nullptr, kPreferMmapRefusal},
    {PayloadAccessPolicy::PreferMmap, StoreBacking::PathPrivateValidation, "mmap-direct", "bounded-mmap-lookahead-v1"},
    {PayloadAccessPolicy::PreferMmap, StoreBacking::PathVerifiedRead, "file-stream",
     "bounded-preferred-mmap-fallback-v1"},
    {PayloadAccessPolicy::RequireMmap, StoreBacking::BytesZeroCopy, nullptr,
     "canonical training plan requires mmap backing"},
    {PayloadAccessPolicy::RequireMmap, StoreBacking::PathPrivateValidation, "mmap-direct", "bounded-mmap-lookahead-v1"},
    {PayloadAccessPolicy::RequireMmap, StoreBacking::PathVerifiedRead, nullptr,
     "canonical training plan requires immutable mmap backing; verified-read backing is disk-optimized"},
    {PayloadAccessPolicy::Materialize, StoreBacking::BytesZeroCopy, "materialized-bytes",
     "bounded-materialized-groups-v1"},
    {PayloadAccessPolicy::Materialize, StoreBacking::PathPrivateValidation, nullptr,
     "canonical training plan requires materialized bytes backing"},
    {PayloadAccessPolicy::Materialize, StoreBacking::PathVerifiedRead, nullptr,
     "canonical training plan requires materialized bytes backing"},
    {PayloadAccessPolicy::Stream, StoreBacking::BytesZeroCopy, nullptr,
     "canonical training plan requires file-stream backing"},
    {PayloadAccessPolicy::Stream, StoreBacking::PathPrivateValidation, "file-stream",
     "bounded-file-stream-lookahead-v1"},
    {PayloadAccessPolicy::Stream, StoreBacking::PathVerifiedRead, "file-stream", "bounded-file-stream-lookahead-v1"},
};

// A lazily verified store never hashes the whole file, so no plan runs on it:
// its receipt would have no physical digest to record.
TEST(ExecutorTable, ALazilyVerifiedStoreRunsNoPlan) {
  // Every policy is refused on a lazily verified backing with the same text and kind, whatever the
  // policy.
  for (const PayloadAccessPolicy policy : {PayloadAccessPolicy::PreferMmap, PayloadAccessPolicy::RequireMmap,
                                           PayloadAccessPolicy::Materialize, PayloadAccessPolicy::Stream}) {
    // select_executor is checked by itself, with no store or artifact behind it.
    const auto selected = select_executor(StoreBacking::PathLazyVerified, policy);
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().text(),
              "training plan execution requires the artifact's physical SHA-256, which a path-lazy-verified store "
              "does not hash: open the artifact with open_path or open_verified_path");
    EXPECT_EQ(selected.error().kind, FailureKind::Invalid);
  }
}

// For each policy, seals one artifact whose log chooses that policy. It then checks every
// backing's table entry against select_executor, a plan run and an epoch run, which must all
// agree.
TEST(ExecutorTable, EveryPairRunsOrGivesItsMessage) {
  for (const PayloadAccessPolicy policy : {PayloadAccessPolicy::PreferMmap, PayloadAccessPolicy::RequireMmap,
                                           PayloadAccessPolicy::Materialize, PayloadAccessPolicy::Stream}) {
    Recipe setup;
    setup.decisions = {access(policy)};
    const auto b = build(setup);
    for (const TableRow& row : kTable) {
      if (row.access != policy) continue;
      // Indexing by the enum value assumes Built's order; the assertion below checks that
      // assumption.
      const TrainingWindowStore& store = b->stores[static_cast<std::size_t>(row.backing)];
      ASSERT_EQ(store.backing(), row.backing);
      SCOPED_TRACE(std::string(training::payload_access_name(policy)) + " on " + std::string(backing_name(row.backing)));
      const auto selected = select_executor(row.backing, policy);
      // Barrier 0 activates the one decision, which was sealed at barrier 0 because the recipe
      // gives no barriers.
      const auto plan = execute_training_plan(store, 0);
      const auto epoch = execute_training_epoch(store, target(), 0);
      // For a refused pair, the selection, the plan run and the epoch run all fail with the same
      // table message.
      if (row.physical == nullptr) {
        ASSERT_FALSE(selected);
        EXPECT_EQ(selected.error().text(), row.implementation_or_message);
        EXPECT_EQ(selected.error().kind, FailureKind::Invalid);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().text(), row.implementation_or_message);
        ASSERT_FALSE(epoch);
        EXPECT_EQ(epoch.error().text(), row.implementation_or_message);
        continue;
      }
      ASSERT_TRUE(selected);
      EXPECT_EQ(physical_access_name(selected->access), row.physical);
      EXPECT_EQ(executor_implementation_name(selected->implementation), row.implementation_or_message);
      ASSERT_TRUE(plan) << plan.error().text();
      ASSERT_TRUE(epoch) << epoch.error().text();
      // The executor reported by both receipts is the one select_executor chose. The row count 4
      // is the default recipe's.
      EXPECT_EQ(plan->implementation.executor, *selected);
      EXPECT_EQ(epoch->implementation.executor, *selected);
      EXPECT_EQ(plan->row_count, 4u);
    }
  }
}

// The remedy of the prefer-mmap refusal holds: the artifact the bytes store
// refused runs under both openers it names.
TEST(ExecutorTable, PreferMmapRefusalNamesOpenersThatRunThePlan) {
  // PreferMmap on the bytes store is refused; the loop below shows both path backings run the same
  // artifact.
  Recipe setup;
  setup.decisions = {access(PayloadAccessPolicy::PreferMmap)};
  const auto b = build(setup);
  const auto refused = execute_training_plan(b->bytes(), 0);
  ASSERT_FALSE(refused);
  // Only the part before the remedy is checked here; the full text is pinned by kPreferMmapRefusal
  // in the table test.
  EXPECT_TRUE(refused.error().text().starts_with("canonical acceptance execution requires preferred mmap backing: "));
  for (const StoreBacking backing : {StoreBacking::PathPrivateValidation, StoreBacking::PathVerifiedRead}) {
    const auto ran = execute_training_plan(b->stores[static_cast<std::size_t>(backing)], 0);
    EXPECT_TRUE(ran) << ran.error().text();
  }
}

// ---- epoch targets ----------------------------------------------------------------

TEST(EpochTarget, RankAndWorldSizeTogetherOrNeither) {
  // Leaving out both rank and world size yields rank 0 of a world of 1.
  const auto neither = epoch_target(3, id(0x77), std::nullopt, std::nullopt);
  ASSERT_TRUE(neither);
  EXPECT_EQ(neither->epoch, 3u);
  EXPECT_EQ(neither->stochastic_node, id(0x77));
  EXPECT_EQ(neither->rank, 0u);
  EXPECT_EQ(neither->world_size, 1u);
  const auto both = epoch_target(1, id(0x77), 1, 2);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->rank, 1u);
  EXPECT_EQ(both->world_size, 2u);
  // Out-of-world values pass here; the epoch compilation refuses them.
  const auto outside = epoch_target(0, id(0x77), 5, 2);
  ASSERT_TRUE(outside);
  const auto b4 = build(Recipe{});
  EXPECT_EQ(compile_store_epoch(b4->bytes(), *outside).error().text(), "invalid compiled training epoch");
  // Each pair gives exactly one of the two values. Even {0, none} and {none, 1}, which match the
  // defaults, are refused.
  for (const auto& [rank, world] : {std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>{std::nullopt, 2},
                                    {1, std::nullopt}, {0, std::nullopt}, {std::nullopt, 1}}) {
    const auto half = epoch_target(0, id(0x77), rank, world);
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().text(), "rank and world_size must be given together");
    EXPECT_EQ(half.error().kind, FailureKind::Invalid);
  }
}

// ---- grouping --------------------------------------------------------------------

// Group sizes by an independent walk: a new group starts where the running
// sum would pass the target, never on the group's first row.
std::vector<std::size_t> expected_target_groups(const std::vector<std::uint64_t>& lengths, std::uint64_t t) {
  // Worked example with t = 4096 over 1000, 3000, 200, 4096, 5000, 100, 2500, 1700, 4096:
  // 1000+3000 fit; 200 would pass 4096, so it starts a new group; this gives sizes 2,1,1,1,2,1,1.
  std::vector<std::size_t> sizes;
  std::uint64_t sum = 0;
  for (const std::uint64_t length : lengths) {
    // The first row always opens a group, so a row larger than t still forms a group of its own
    // rather than an empty one.
    if (sizes.empty() || sum + length > t) {
      sizes.push_back(0);
      sum = 0;
    }
    ++sizes.back();
    sum += length;
  }
  return sizes;
}

TEST(Grouping, FixedRowsAndTargetBytes) {
  // Nine rows, some exactly at 4096, to test the "would pass the target" edge.
  const std::vector<std::uint64_t> lengths{1000, 3000, 200, 4096, 5000, 100, 2500, 1700, 4096};
  struct Case {
    training::RowGrouping grouping;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {training::FixedRows{1}, std::vector<std::size_t>(9, 1)},
      {training::FixedRows{4}, {4, 4, 1}},
      {training::FixedRows{9}, {9}},
      {training::FixedRows{65536}, {9}},
      {training::TargetBytes{4096}, expected_target_groups(lengths, 4096)},
      {training::TargetBytes{4096}, {2, 1, 1, 1, 2, 1, 1}},
      {training::TargetBytes{8192}, {3, 1, 3, 2}},
      {training::TargetBytes{1073741824}, {9}},
  };
  for (const Case& c : cases) {
    const auto got = group_rows(c.grouping, lengths);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.sizes);
  }
  // A target below every row: one group per row.
  const std::vector<std::uint64_t> big{5000, 6000, 4097};
  EXPECT_EQ(*group_rows(training::TargetBytes{4096}, big), (std::vector<std::size_t>{1, 1, 1}));
  // Sums that overflow.
  const std::vector<std::uint64_t> huge{UINT64_MAX, 1};
  const auto overflow = group_rows(training::TargetBytes{UINT64_MAX}, huge);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().text(), "training row group byte count overflow");
}

// ---- executors ---------------------------------------------------------------------

// Delivery order, groups and look-ahead of every executor against an
// independent expectation.
TEST(Executors, DeliveryOrderGroupsAndLookahead) {
  // Eight rows of uneven sizes, summing to 17596 bytes, far below the 1 MiB budget used below.
  const std::vector<std::size_t> sizes{1000, 3000, 200, 4096, 5000, 100, 2500, 1700};
  const std::vector<std::uint64_t> lengths(sizes.begin(), sizes.end());
  struct Case {
    PayloadAccessPolicy policy;
    // An index into Built::stores: 0 bytes, 1 private path copy, 2 verified read.
    std::size_t store;
    std::uint32_t prefetch;
    TrainingExecutionDecision grouping;
  };
  // Each case is a pair kTable accepts: PreferMmap on a path backing, Materialize on bytes, Stream
  // on a path backing.
  const Case cases[] = {
      {PayloadAccessPolicy::PreferMmap, 1, 3, target_bytes(4096)},
      {PayloadAccessPolicy::PreferMmap, 2, 3, fixed_rows(3)},
      {PayloadAccessPolicy::Materialize, 0, 0, fixed_rows(5)},
      {PayloadAccessPolicy::Materialize, 0, 16, target_bytes(8192)},
      {PayloadAccessPolicy::Stream, 1, 2, fixed_rows(1)},
      {PayloadAccessPolicy::Stream, 2, 0, target_bytes(4096)},
  };
  for (const Case& c : cases) {
    Recipe setup;
    setup.row_sizes = sizes;
    // Every case sets all four knobs, so the plan in force is fully given by these decisions at
    // barrier 0.
    setup.decisions = {access(c.policy), prefetch(c.prefetch), c.grouping, budget(1 << 20)};
    const auto b = build(setup);
    const TrainingWindowStore& store = b->stores[c.store];
    SCOPED_TRACE(std::string(backing_name(store.backing())) + " prefetch " + std::to_string(c.prefetch));
    Recorder rec;
    const auto receipt = execute_training_plan(store, 0, &rec);
    ASSERT_TRUE(receipt) << receipt.error().text();

    // Snapshot order, every byte as sealed.
    ASSERT_EQ(rec.seen.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(rec.seen[i].position, i);
      EXPECT_EQ(rec.seen[i].row, row_id(i));
      EXPECT_EQ(rec.seen[i].bytes, b->payloads[i]);
    }
    // Groups: positions labelled group by group.
    const auto grouping = std::get<training::RowGrouping>(c.grouping.value);
    std::vector<std::size_t> group_sizes;
    if (const auto* f = std::get_if<training::FixedRows>(&grouping)) {
      // The last group takes the remainder: fixed_rows(3) over 8 rows gives 3,3,2, and
      // fixed_rows(5) gives 5,3.
      for (std::size_t at = 0; at < sizes.size(); at += f->rows) group_sizes.push_back(std::min<std::size_t>(f->rows, sizes.size() - at));
    } else {
      group_sizes = expected_target_groups(lengths, std::get<training::TargetBytes>(grouping).bytes);
    }
    std::vector<std::size_t> labels;
    // Expands sizes into one label per row; sizes 2,1 become 0,0,1.
    for (std::size_t g = 0; g < group_sizes.size(); ++g) labels.insert(labels.end(), group_sizes[g], g);
    EXPECT_EQ(rec.groups(), labels);
    EXPECT_EQ(receipt->trace.group_count, group_sizes.size());
    // Look-ahead: min(p, rows left) in memory; the queue is never limited
    // by the 1 MiB budget here, so it holds min(p, rows left) rows behind
    // the delivered one as well.
    std::uint64_t most = 0;
    // For p = 3 over 8 rows, the expected depths are 3,3,3,3,3,2,1,0. With prefetch 0 every depth
    // is 0.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::uint64_t ahead = std::min<std::uint64_t>(c.prefetch, sizes.size() - 1 - i);
      EXPECT_EQ(rec.seen[i].rows_ahead, ahead) << i;
      most = std::max(most, ahead);
    }
    // The trace records the deepest look-ahead seen over the run, not the configured depth.
    EXPECT_EQ(receipt->trace.prefetch_rows_observed, most);
    expect_digests_of(*receipt, rec.order(), *b);
  }
}

// The file-stream queue against a model: before each delivery it fills
// while there is room (p + 1 rows) and the next row fits the budget.
struct QueueModel {
  // The most bytes held at any delivery.
  std::uint64_t peak = 0;
  // The longest queue, counting the row being delivered, so the observed look-ahead is one less.
  std::uint64_t deepest = 0;
  std::vector<std::uint64_t> held_at_delivery;
  // Set when the row at the head does not fit the budget even with an empty queue.
  bool overflow = false;
};
// Simulates the streaming queue independently of the executor: it fills, delivers the head,
// releases that head's bytes, and repeats.
QueueModel model_queue(const std::vector<std::uint64_t>& lengths, std::uint32_t p, std::uint64_t budget) {
  QueueModel m;
  std::size_t head = 0, tail = 0;  // queue = [head, tail)
  std::uint64_t held = 0;
  while (head < lengths.size()) {
    while (tail - head < p + 1u && tail < lengths.size() && held + lengths[tail] <= budget) held += lengths[tail++];
    // Nothing fits, not even the head row, so the run must be refused.
    if (tail == head) {
      m.overflow = true;
      return m;
    }
    m.peak = std::max(m.peak, held);
    m.deepest = std::max<std::uint64_t>(m.deepest, tail - head);
    m.held_at_delivery.push_back(held);
    // Delivery releases the head row's bytes before the next fill.
    held -= lengths[head++];
  }
  return m;
}

TEST(Executors, StreamingCacheBudgetsFitExactlyOrMissByOneByte) {
  // Six equal 1000-byte rows make the budget arithmetic exact.
  const std::vector<std::size_t> sizes{1000, 1000, 1000, 1000, 1000, 1000};
  const std::vector<std::uint64_t> lengths(sizes.begin(), sizes.end());
  struct Case {
    std::uint32_t prefetch;
    std::uint64_t budget;
  };
  // {8,3000}: three rows fit, so 3000, 3000, 3000, 3000, 2000 and 1000 bytes are held at the
  // deliveries, and the look-ahead is 2. {8,2999}: two rows fit. {8,999} and {8,0}: the first row
  // never fits.
  const Case cases[] = {{8, 3000}, {8, 2999}, {8, 1000}, {8, 999}, {0, 1000}, {0, 6000}, {2, 6000}, {8, 0}};
  for (const Case& c : cases) {
    Recipe setup;
    setup.row_sizes = sizes;
    setup.decisions = {access(PayloadAccessPolicy::Stream), prefetch(c.prefetch), budget(c.budget)};
    const auto b = build(setup);
    const QueueModel m = model_queue(lengths, c.prefetch, c.budget);
    // Streaming runs on both path backings, which must match the same model.
    for (const std::size_t s : {1u, 2u}) {
      SCOPED_TRACE("budget " + std::to_string(c.budget) + " prefetch " + std::to_string(c.prefetch) + " store " +
                   std::to_string(s));
      Recorder rec;
      const auto receipt = execute_training_plan(b->stores[s], 0, &rec);
      if (m.overflow) {
        ASSERT_FALSE(receipt);
        EXPECT_EQ(receipt.error().text(), "streaming training lookahead exceeds canonical cache budget");
        // The budget refusal happens before the first delivery, so the observer saw nothing.
        EXPECT_TRUE(rec.seen.empty());
        continue;
      }
      ASSERT_TRUE(receipt) << receipt.error().text();
      EXPECT_EQ(receipt->trace.cache_peak_bytes, m.peak);
      // deepest includes the delivered row, and the trace counts only the rows ahead of it.
      EXPECT_EQ(receipt->trace.prefetch_rows_observed, m.deepest - 1);
      EXPECT_EQ(receipt->trace.cache_budget_bytes, c.budget);
      ASSERT_EQ(rec.seen.size(), sizes.size());
      for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(rec.seen[i].held_bytes, m.held_at_delivery[i]);
    }
  }
}

TEST(Executors, MaterializedCacheBudgetIsTheArtifactLength) {
  // Budgets equal to, one byte below, and one byte above the artifact's length.
  for (const std::int64_t delta : {0, -1, +1}) {
    Recipe setup;
    std::uint64_t want = 4096;
    std::unique_ptr<Built> b;
    // The budget's digits are inside the artifact: seal until the budget
    // (artifact length + delta) and the length agree.
    for (int round = 0; round < 6; ++round) {
      setup.decisions = {access(PayloadAccessPolicy::Materialize), budget(want + delta)};
      b = build(setup);
      if (b->sealed.artifact.size() == want) break;
      want = b->sealed.artifact.size();
    }
    // Confirms the loop converged, so the budget really is length + delta.
    ASSERT_EQ(b->sealed.artifact.size(), want);
    SCOPED_TRACE(delta);
    const auto receipt = execute_training_plan(b->bytes(), 0);
    // One byte short is refused; an equal or larger budget runs, with the peak equal to the whole
    // artifact's length.
    if (delta < 0) {
      ASSERT_FALSE(receipt);
      EXPECT_EQ(receipt.error().text(), "materialized training artifact exceeds canonical cache budget");
      continue;
    }
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_EQ(receipt->trace.cache_peak_bytes, want);
    EXPECT_EQ(receipt->trace.payload_access, PhysicalAccess::MaterializedBytes);
  }
}

TEST(Executors, MmapKeepsNoCacheAndDisabledPrefetchObservesNothing) {
  Recipe setup;
  // No access decision is sealed, so the Balanced profile's prefer-mmap plan applies. The private
  // copy runs mmap-direct, and verified read runs the file-stream fallback.
  setup.decisions = {prefetch(0)};
  const auto b = build(setup);
  const auto mmap = execute_training_plan(b->priv(), 0);
  ASSERT_TRUE(mmap) << mmap.error().text();
  // mmap-direct keeps no cache of its own, so its peak is 0.
  EXPECT_EQ(mmap->trace.cache_peak_bytes, 0u);
  EXPECT_EQ(mmap->trace.prefetch_rows_observed, 0u);
  const auto stream = execute_training_plan(b->verified(), 0);
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(stream->trace.prefetch_rows_observed, 0u);
  // With prefetch disabled, file-stream holds only the row being delivered: one 64-byte row.
  EXPECT_EQ(stream->trace.cache_peak_bytes, 64u);
}

// ---- receipts ----------------------------------------------------------------------

TEST(Receipts, DeterministicAndEqualAcrossBackingsWhereTheyMustBe) {
  Recipe setup;
  // A shuffled epoch with streaming and three rows of look-ahead, on eight rows of distinct sizes.
  setup.strategy = training::ShuffleSampling{};
  setup.row_sizes = {100, 200, 300, 400, 500, 600, 700, 800};
  setup.decisions = {access(PayloadAccessPolicy::Stream), prefetch(3)};
  const auto b = build(setup);
  // Stream runs on both path backings with the same implementation.
  const auto first = execute_training_epoch(b->priv(), target(3, 1, 2), 0);
  const auto again = execute_training_epoch(b->priv(), target(3, 1, 2), 0);
  const auto other = execute_training_epoch(b->verified(), target(3, 1, 2), 0);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(again && other);
  // The same store and target must give an equal receipt each run.
  EXPECT_EQ(*first, *again);
  // Everything but the backing agrees.
  EXPECT_EQ(first->implementation_id, other->implementation_id);
  EXPECT_EQ(first->logical_payload_sha256, other->logical_payload_sha256);
  EXPECT_EQ(first->row_ids_sha256, other->row_ids_sha256);
  EXPECT_EQ(first->physical_artifact_sha256, other->physical_artifact_sha256);
  EXPECT_EQ(first->epoch_id, other->epoch_id);
  // The trace records the backing, so its id differs. Once the backing field is copied over, the
  // rest of the trace is equal.
  EXPECT_NE(first->observed_trace_id, other->observed_trace_id);
  ObservedTrace t = other->trace;
  t.backing = first->trace.backing;
  EXPECT_EQ(t, first->trace);
  EXPECT_EQ(first->physical_artifact_sha256, sha256_hex(span_of(b->sealed.artifact)));
  EXPECT_EQ(first->snapshot_id, b->sealed.snapshot_id);
  EXPECT_EQ(first->decision_log_id, b->sealed.decision_log_id);
  // Both decisions, access and prefetch, were sealed at barrier 0, so both apply.
  EXPECT_EQ(first->applied_decision_count, 2u);
}

TEST(Receipts, WorldSizesPartitionTheEpoch) {
  Recipe setup;
  setup.strategy = training::ShuffleSampling{};
  setup.row_sizes = {100, 200, 300, 400, 500, 600, 700, 800};
  setup.decisions = {access(PayloadAccessPolicy::Stream)};
  const auto b = build(setup);
  Recorder whole;
  // A world-size-1 run of epoch 5 gives the global order that the ranks' parts must rebuild.
  const auto one = execute_training_epoch(b->verified(), target(5, 0, 1), 0, &whole);
  ASSERT_TRUE(one) << one.error().text();
  // Eight rows divide evenly across the worlds of 2 and 4 below.
  ASSERT_EQ(whole.seen.size(), 8u);
  for (const std::uint32_t world : {2u, 4u}) {
    std::vector<ContentId> merged(8);
    for (std::uint32_t rank = 0; rank < world; ++rank) {
      Recorder part;
      const auto r = execute_training_epoch(b->verified(), target(5, rank, world), 0, &part);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->rank, rank);
      EXPECT_EQ(r->world_size, world);
      // All ranks share the global schedule, plan and implementation. The epoch id differs from
      // the single-rank one because the rank's share differs.
      EXPECT_EQ(r->global_schedule_id, one->global_schedule_id);
      EXPECT_EQ(r->plan_id, one->plan_id);
      EXPECT_EQ(r->implementation_id, one->implementation_id);
      EXPECT_NE(r->epoch_id, one->epoch_id);
      ASSERT_EQ(part.seen.size(), 8u / world);
      // Rank r's i-th row goes to global position r + i·world; in a world of 4, rank 1's rows land
      // at positions 1 and 5. Matching the global order therefore shows the ranks take positions
      // round-robin.
      for (std::size_t i = 0; i < part.seen.size(); ++i) merged[rank + i * world] = part.seen[i].row;
      expect_digests_of(*r, part.order(), *b);
    }
    EXPECT_EQ(merged, whole.order());
  }
}

// The epoch order of a shuffle sampler from BLAKE3 order keys computed here.
TEST(Receipts, ShuffleEpochDeliversInOrderKeyOrder) {
  Recipe setup;
  setup.strategy = training::ShuffleSampling{};
  setup.row_sizes = std::vector<std::size_t>(6, 64);
  setup.decisions = {access(PayloadAccessPolicy::PreferMmap)};
  const auto b = build(setup);
  const auto sampler = *training::make_training_sampler(training::ShuffleSampling{});
  const ContentId sampler_id = *training::sampler_content_id(sampler);
  const std::uint64_t seed = authority().spec.seed, epoch = 11;
  std::vector<std::pair<std::string, ContentId>> keyed;
  for (std::size_t i = 0; i < 6; ++i) {
    // The order-key record, built here by hand: the seed in little-endian at bytes 0–7, the epoch
    // in little-endian at 8–15, the sampler id from 16, and the row id from 48. The remaining
    // bytes stay zero as initialised.
    std::uint8_t record[88] = {};
    for (int k = 0; k < 8; ++k) record[k] = static_cast<std::uint8_t>(seed >> (8 * k));
    for (int k = 0; k < 8; ++k) record[8 + k] = static_cast<std::uint8_t>(epoch >> (8 * k));
    std::copy(sampler_id.bytes.begin(), sampler_id.bytes.end(), record + 16);
    const ContentId row = row_id(i);
    std::copy(row.bytes.begin(), row.bytes.end(), record + 48);
    keyed.emplace_back(blake3_domain_hex("org.glenhaven.kova.training.order-v1", std::span(record)), row_id(i));
  }
  // Hex strings of equal length from the same to_hex sort in the same order as their bytes. Stable
  // sort keeps row order for equal keys.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<ContentId> expected;
  for (const auto& k : keyed) expected.push_back(k.second);
  Recorder rec;
  // The epoch run must deliver the rows in ascending key order.
  const auto r = execute_training_epoch(b->priv(), target(epoch), 0, &rec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rec.order(), expected);
  const auto compiled = compile_store_epoch(b->priv(), target(epoch));
  ASSERT_TRUE(compiled);
  // The receipt's epoch id is the compiled epoch's id, which is BLAKE3 under the epoch domain of
  // the epoch's canonical JSON.
  EXPECT_EQ(*r->epoch_id, compiled->epoch_id);
  EXPECT_EQ(compiled->epoch_id.hex(), blake3_domain_hex("org.glenhaven.kova.training.epoch-v1",
                                                        *training::epoch_canonical_json(compiled->epoch)));
}

// A stratified epoch draws rows more than once and out of key order: every
// scheduled row, repeats included, is found and delivered in schedule order
// on every backing and rank.
TEST(Receipts, StratifiedEpochDeliversRepeatedRowsInScheduleOrder) {
  // Forty 16-byte rows, 20 in each group. The strata values sum to 80, the schedule length
  // asserted below, so rows must repeat.
  Recipe setup;
  setup.row_sizes = std::vector<std::size_t>(40, 16);  // groups a0 (even rows) and a1 (odd rows)
  setup.strategy = training::StratifiedSampling{training::StratumKey::Group, {{50, id(0xa0)}, {30, id(0xa1)}}};
  setup.decisions = {access(PayloadAccessPolicy::Stream), prefetch(3)};
  const auto b = build(setup);
  for (const std::uint32_t world : {1u, 2u}) {
    for (std::uint32_t rank = 0; rank < world; ++rank) {
      const auto compiled = compile_store_epoch(b->priv(), target(3, rank, world));
      ASSERT_TRUE(compiled) << compiled.error().text();
      std::vector<ContentId> scheduled;
      // The compiled schedule, repeats included, is the expected delivery order for this rank.
      for (const training::CompiledEpochRow& row : compiled->epoch.rows) scheduled.push_back(row.logical_id);
      ASSERT_EQ(scheduled.size(), 80u / world);
      for (const std::size_t store : {1u, 2u}) {
        Recorder rec;
        const auto r = execute_training_epoch(b->stores[store], target(3, rank, world), 0, &rec);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(rec.order(), scheduled);
        // Each delivery's bytes must equal the sealed payload of the row it names, repeats
        // included.
        for (const auto& seen : rec.seen) EXPECT_EQ(seen.bytes, b->payloads[seen.row.bytes[0] - 0x10u]);
        expect_digests_of(*r, scheduled, *b);
      }
    }
  }
}

// One receipt written out by hand: a legacy snapshot (no replay authority)
// under the balanced profile, on the verified-read backing.
TEST(Receipts, HandWrittenCanonicalBytes) {
  // A legacy snapshot with three 64-byte rows and no decisions, so the plan is Balanced's
  // defaults.
  Recipe setup;
  setup.version = 1;
  setup.row_sizes = {64, 64, 64};
  const auto b = build(setup);
  // No barrier, because a legacy snapshot refuses one (see PreconditionMessagesInOrder).
  const auto r = execute_training_plan(b->verified(), std::nullopt);
  ASSERT_TRUE(r) << r.error().text();

  // Keys appear in ascending order with no whitespace. Any change to a value, key or order changes
  // the plan id.
  const std::string plan_json =
      R"({"cache_budget":268435456,"closure":"allow-verified-external-references","payload_access":"prefer-mmap",)"
      R"("prefetch":{"kind":"rows","rows":16},"profile":"balanced","row_grouping":{"bytes":16777216,"kind":"target-bytes"},)"
      R"("schema":"org.glenhaven.kova.training.execution-plan-v1"})";
  // The plan id is domain-separated BLAKE3; the implementation and trace ids below are plain
  // SHA-256 of their JSON.
  const std::string plan_id = blake3_domain_hex("org.glenhaven.kova.training.execution-plan-v1", plan_json);
  EXPECT_EQ(r->plan_id.hex(), plan_id);

  // Balanced's prefer-mmap on verified read selects the fallback executor with file-stream access,
  // as in kTable.
  const std::string implementation =
      R"({"executor":"bounded-preferred-mmap-fallback-v1","payload_access":"file-stream","plan_id":")" + plan_id +
      R"(","profile":"balanced","schema":"org.glenhaven.kova.training.execution-implementation-v1"})";
  EXPECT_EQ(r->implementation_json, implementation);
  EXPECT_EQ(r->implementation_id, sha256_hex(implementation));

  // The peak is 192: all three 64-byte rows are held at once, since the 16-row look-ahead exceeds
  // the row count. The look-ahead is 2, behind the first row, and there is one group, since 192
  // bytes is under the 16 MiB target.
  const std::string trace =
      R"({"backing":"path-verified-read","cache_budget_bytes":268435456,"cache_peak_bytes":192,"epoch_id":null,)"
      R"("global_schedule_id":null,"group_count":1,"logical_bytes":192,"payload_access":"file-stream","plan_id":")" +
      plan_id +
      R"(","prefetch_rows_observed":2,"profile":"balanced","rank":null,"row_count":3,)"
      R"("schema":"org.glenhaven.kova.training.observed-execution-v1","stochastic_node_id":null,"world_size":null})";
  // The epoch, schedule, rank, world and node fields are null because this is a plan run, not an
  // epoch run.
  EXPECT_EQ(r->observed_trace_json, trace);
  EXPECT_EQ(r->observed_trace_id, sha256_hex(trace));

  Bytes all;
  for (const Bytes& p : b->payloads) all.insert(all.end(), p.begin(), p.end());
  EXPECT_EQ(r->logical_payload_sha256, sha256_hex(span_of(all)));
  std::string ids;
  for (std::size_t i = 0; i < 3; ++i) ids += row_id(i).hex() + std::string(1, '\0');
  EXPECT_EQ(r->row_ids_sha256, sha256_hex(ids));
  EXPECT_EQ(r->activation_barrier, std::nullopt);
  EXPECT_EQ(r->applied_decision_count, 0u);
  // The legacy snapshot's log id is the one build set, even though no records were sealed.
  EXPECT_EQ(r->decision_log_id, id(0x66));
  EXPECT_FALSE(r->epoch_id || r->global_schedule_id || r->rank || r->world_size || r->stochastic_node_id);
}

// ---- the plan in force -----------------------------------------------------------

TEST(PlanInForce, DecisionsApplyUpToTheBarrier) {
  // Access at barrier 0, prefetch 2 at barrier 10, and prefetch disabled at barrier 20.
  Recipe setup;
  setup.decisions = {access(PayloadAccessPolicy::Stream), prefetch(2), prefetch(0)};
  setup.barriers = {0, 10, 20};
  const auto b = build(setup);
  struct Case {
    std::uint64_t barrier;
    std::uint64_t applied;
    std::uint64_t observed;
  };
  // Balanced prefetches 16 rows: 3 behind the first of 4.
  for (const Case c : {Case{0, 1, 3}, Case{9, 1, 3}, Case{10, 2, 2}, Case{19, 2, 2}, Case{20, 3, 0},
                       Case{UINT64_MAX, 3, 0}}) {
    SCOPED_TRACE(c.barrier);
    const auto r = execute_training_plan(b->verified(), c.barrier);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->applied_decision_count, c.applied);
    EXPECT_EQ(r->activation_barrier, c.barrier);
    EXPECT_EQ(r->trace.prefetch_rows_observed, c.observed);
    // The receipt's plan id is recomputed from the plan it reports.
    EXPECT_EQ(r->plan_id, *training::plan_content_id(r->plan));
  }
}

TEST(PlanInForce, EmptyLogRunsWithOrWithoutABarrier) {
  Recipe setup;
  // The Stream profile with an empty log, so a barrier is optional and changes nothing that is
  // executed.
  setup.profile = TrainingProfile::Stream;
  const auto b = build(setup);
  const auto without = execute_training_plan(b->priv(), std::nullopt);
  const auto with = execute_training_plan(b->priv(), 7);
  ASSERT_TRUE(without && with);
  EXPECT_EQ(without->applied_decision_count, 0u);
  // The barrier is echoed in the receipt, yet the plan id and trace JSON below match the run
  // without it.
  EXPECT_EQ(with->activation_barrier, 7u);
  EXPECT_EQ(without->plan_id, with->plan_id);
  EXPECT_EQ(without->observed_trace_json, with->observed_trace_json);
  // With no decisions, the plan in force is the profile's compiled plan.
  EXPECT_EQ(without->plan, *training::compile_execution_plan(TrainingProfile::Stream));
}

// ---- segments ----------------------------------------------------------------------

// What a segment of one rank's epoch must deliver, from the compiled epoch:
// the rank's rows at or after `start` whose position is not skipped, the
// rank's positions it skips, and whether any position of the rank was left
// out at all.
struct SegmentModel {
  std::vector<ContentId> rows;
  std::vector<std::uint64_t> skipped;
  bool left_out = false;
};
// Walks only this rank's compiled rows, so skip positions that belong to other ranks never reach
// m.skipped and never set left_out.
SegmentModel model_segment(const training::CompiledEpoch& epoch, std::uint64_t start,
                           const std::vector<std::uint64_t>& skip) {
  SegmentModel m;
  for (const training::CompiledEpochRow& row : epoch.rows) {
    const bool skipped = std::find(skip.begin(), skip.end(), row.global_index) != skip.end();
    // Positions below start are left out without being listed as skipped; only skips at or after
    // start are reported.
    if (row.global_index < start) {
      m.left_out = true;
    } else if (skipped) {
      m.left_out = true;
      m.skipped.push_back(row.global_index);
    } else {
      m.rows.push_back(row.logical_id);
    }
  }
  return m;
}

// `"schema":…,"skipped_positions":[…],"start":…,` as a segment's trace must
// hold them, between "schema" and "stochastic_node_id".
std::string segment_fragment(std::uint64_t start, const std::vector<std::uint64_t>& skipped) {
  // For start 5 and skipped {7,11}, this yields the schema entry, then "skipped_positions":[7,11],
  // then "start":5, and ends at the "stochastic_node_id" key.
  std::string out = R"("schema":"org.glenhaven.kova.training.observed-execution-v1","skipped_positions":[)";
  for (std::size_t i = 0; i < skipped.size(); ++i) out += (i > 0 ? "," : "") + std::to_string(skipped[i]);
  return out + "],\"start\":" + std::to_string(start) + ",\"stochastic_node_id\":";
}

// Twelve rows of distinct sizes under a shuffle, PreferMmap and prefetch 2. Distinct sizes make
// the logical byte counts depend on which rows were delivered.
std::unique_ptr<Built> twelve_shuffled_rows() {
  Recipe setup;
  setup.strategy = training::ShuffleSampling{};
  setup.row_sizes = {100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200, 210};
  setup.decisions = {access(PayloadAccessPolicy::PreferMmap), prefetch(2)};
  return build(setup);
}

// Every rank of every world size, from several starts with and without
// skipped positions (this rank's and others'), on the mmap and the
// file-stream executors: the rows delivered are exactly the model's, in
// schedule order, and the receipt's digests and counts are theirs.
TEST(Segments, DeliverTheRanksPositionsFromStartLessTheSkipped) {
  const auto b = twelve_shuffled_rows();
  struct Case {
    std::uint64_t start;
    std::vector<std::uint64_t> skip;
  };
  // Each case is a start with its skips. Start 11 with world 3 leaves some ranks nothing, which
  // exercises the empty refusal.
  const std::vector<Case> cases = {
      {0, {}}, {0, {3}}, {1, {}}, {5, {}}, {5, {6, 7, 11}}, {11, {}}, {0, {0, 2, 4, 6, 8, 10}}, {4, {4, 5, 9}},
  };
  for (const std::uint32_t world : {1u, 2u, 3u}) {
    for (std::uint32_t rank = 0; rank < world; ++rank) {
      for (const Case& c : cases) {
        for (const std::size_t which : {1u, 2u}) {
          const TrainingWindowStore& store = b->stores[which];
          SCOPED_TRACE("world " + std::to_string(world) + " rank " + std::to_string(rank) + " start " +
                       std::to_string(c.start) + " skips " + std::to_string(c.skip.size()) + " store " +
                       std::to_string(which));
          // The compiled epoch gives the model this rank's global positions for epoch 2.
          const auto compiled = compile_store_epoch(store, target(2, rank, world));
          ASSERT_TRUE(compiled) << compiled.error().text();
          const SegmentModel m = model_segment(compiled->epoch, c.start, c.skip);
          Recorder rec;
          const auto r = execute_training_epoch(store, target(2, rank, world), 0, EpochSegment{c.start, c.skip}, &rec);
          // An empty segment is refused before any delivery.
          if (m.rows.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "canonical execution requires at least one training row");
            EXPECT_TRUE(rec.seen.empty());
            continue;
          }
          ASSERT_TRUE(r) << r.error().text();
          EXPECT_EQ(rec.order(), m.rows);
          for (const auto& seen : rec.seen) EXPECT_EQ(seen.bytes, b->payloads[seen.row.bytes[0] - 0x10u]);
          expect_digests_of(*r, m.rows, *b);
          EXPECT_EQ(r->trace.row_count, m.rows.size());
          EXPECT_EQ(r->epoch_id, compiled->epoch_id);
          const auto whole = execute_training_epoch(store, target(2, rank, world), 0);
          ASSERT_TRUE(whole);
          // A segment that drops nothing of this rank yields the whole share's receipt, with no
          // segment recorded.
          if (!m.left_out) {
            // Nothing of this rank was left out: the whole share's receipt, byte for byte.
            EXPECT_EQ(*r, *whole);
            EXPECT_FALSE(r->segment);
            continue;
          }
          ASSERT_TRUE(r->segment);
          EXPECT_EQ(*r->segment, (DeliveredSegment{c.start, m.skipped}));
          EXPECT_EQ(r->trace.segment, r->segment);
          // The trace JSON must carry the start and this rank's skipped positions, in key order
          // between schema and stochastic node.
          EXPECT_NE(r->observed_trace_json.find(segment_fragment(c.start, m.skipped)), std::string::npos)
              << r->observed_trace_json;
          EXPECT_EQ(r->observed_trace_id, sha256_hex(r->observed_trace_json));
          // The segment changes the trace and its id, but the implementation id stays the same.
          EXPECT_NE(r->observed_trace_id, whole->observed_trace_id);
          EXPECT_EQ(r->implementation_id, whole->implementation_id);
        }
      }
    }
  }
}

// A run stopped on a ragged edge (every position below g, and a few above
// it) and its resumption: the stopped part's receipt (the complement of the
// rest as skipped positions) and the resumed part's (from g, skipping what
// was delivered above it) cover every position of the rank once.
TEST(Segments, AStoppedRunAndItsResumptionCoverTheEpochOnce) {
  const auto b = twelve_shuffled_rows();
  // Worked split: g = 5 and above = 7,8,10 give rest = 5,6,9,11. The stopped run delivers 0–4 plus
  // 7,8,10; the resumed run delivers 5,6,9,11.
  const std::uint64_t g = 5;
  const std::vector<std::uint64_t> above = {7, 8, 10};
  std::vector<std::uint64_t> rest;  // what the stopped run did not deliver
  for (std::uint64_t p = g; p < 12; ++p)
    if (std::find(above.begin(), above.end(), p) == above.end()) rest.push_back(p);
  for (const std::uint32_t world : {1u, 2u}) {
    for (std::uint32_t rank = 0; rank < world; ++rank) {
      Recorder stopped, resumed, whole;
      // The stopped run starts at 0 and skips rest, which leaves exactly what was delivered before
      // the stop.
      const auto first = execute_training_epoch(b->priv(), target(4, rank, world), 0, EpochSegment{0, rest}, &stopped);
      // The resumed run starts at g and skips what the stopped run already delivered above g.
      const auto second = execute_training_epoch(b->priv(), target(4, rank, world), 0, EpochSegment{g, above}, &resumed);
      ASSERT_TRUE(execute_training_epoch(b->priv(), target(4, rank, world), 0, &whole));
      ASSERT_TRUE(first && second);
      // The two row counts together equal the whole share's count, so no position is delivered
      // twice or missed.
      EXPECT_EQ(first->row_count + second->row_count, whole.seen.size());
      std::vector<ContentId> together = stopped.order();
      const std::vector<ContentId> later = resumed.order();
      together.insert(together.end(), later.begin(), later.end());
      std::vector<ContentId> expected = whole.order();
      // Sorted, because the two runs together do not deliver in schedule order.
      std::sort(together.begin(), together.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(together, expected);
      expect_digests_of(*first, stopped.order(), *b);
      expect_digests_of(*second, resumed.order(), *b);
    }
  }
}

TEST(Segments, RefusalsComeBeforeAnyRowIsRead) {
  const auto b = twelve_shuffled_rows();
  Recipe legacy;
  legacy.version = 1;
  const auto b1 = build(legacy);
  // descending, twice and below break the skip shape. outside has 12, the first position past the
  // 12 positions. rest covers every position from 6, leaving nothing to deliver.
  const std::vector<std::uint64_t> descending = {6, 5}, twice = {6, 6}, below = {4, 6}, outside = {3, 12, 40},
                                   rest = {6, 7, 8, 9, 10, 11};
  struct Case {
    const char* what;
    const TrainingWindowStore* store;
    std::optional<std::uint64_t> barrier;
    EpochSegment segment;
    const char* message;
  };
  const char* const shape = "skip_positions must be ascending global positions at or after start, each given once";
  // The order of the checks: authority, then skip shape, then barrier, then start and skip range,
  // then at least one row, and the backing last of all.
  const std::vector<Case> cases = {
      {"authority first", &b1->priv(), 0, {0, descending}, "snapshot lacks embedded TrainingSpec authority"},
      {"descending", &b->priv(), 0, {0, descending}, shape},
      {"twice", &b->priv(), 0, {0, twice}, shape},
      {"below start", &b->priv(), 0, {5, below}, shape},
      {"shape before the barrier", &b->priv(), std::nullopt, {5, below}, shape},
      {"barrier before the start", &b->priv(), std::nullopt, {13, {}},
       "activation_barrier is required to replay a non-empty decision log"},
      {"start past the end", &b->priv(), 0, {13, {}}, "execution start 13 is past the epoch's 12 global positions"},
      {"start far past", &b->priv(), 0, {UINT64_MAX, {}},
       "execution start 18446744073709551615 is past the epoch's 12 global positions"},
      {"skip outside", &b->priv(), 0, {0, outside}, "skip position 12 is past the epoch's 12 global positions"},
      {"start at the end", &b->priv(), 0, {12, {}}, "canonical execution requires at least one training row"},
      {"everything skipped", &b->verified(), 0, {6, rest},
       "canonical execution requires at least one training row"},
      // The segment is checked before the executor table refuses the backing.
      {"start before the backing", &b->bytes(), 0, {13, {}},
       "execution start 13 is past the epoch's 12 global positions"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    // Every case passes an observer, to show that no row was delivered before the refusal.
    const auto r = execute_training_epoch(*c.store, target(), c.barrier, c.segment, &rec);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.message) << c.what;
    EXPECT_EQ(r.error().kind, FailureKind::Invalid) << c.what;
    EXPECT_TRUE(rec.seen.empty()) << c.what;
  }
  // The skip-list bound accepts exactly kMaxSkipPositions and refuses one more.
  EXPECT_TRUE(check_skip_count(kMaxSkipPositions));
  const auto bound = check_skip_count(kMaxSkipPositions + 1);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), "skip_positions exceeds the KOVA epoch position bound");
  EXPECT_EQ(kMaxSkipPositions, kMaxListEntries);
}

// ---- steps no verified store reaches ------------------------------------------------

TEST(Steps, RefusalsOfStepsThatNoVerifiedStoreReaches) {
  const auto b = twelve_shuffled_rows();
  // An epoch run needs all three authorities; a v4 snapshot always has them,
  // so the last refusal is reached through a snapshot record without a log.
  training::TrainingSnapshot without_log = b->priv().snapshot();
  EXPECT_TRUE(require_replay_authority(without_log));
  // without_log is a local copy of the snapshot, so removing its log leaves the store unchanged.
  without_log.decision_log.reset();
  const auto authority = require_replay_authority(without_log);
  ASSERT_FALSE(authority);
  EXPECT_EQ(authority.error().text(), "snapshot lacks embedded decision-log replay authority");

  // A compiled epoch names only held rows; one naming another is refused.
  auto compiled = compile_store_epoch(b->priv(), target());
  ASSERT_TRUE(compiled);
  // Resolves each compiled row to a row the store holds: all 12 rows.
  const auto held = held_epoch_rows(b->priv(), compiled->epoch);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), 12u);
  // id(0xee) is not among the rows, which run from 0x10 to 0x1b.
  compiled->epoch.rows[3].logical_id = id(0xee);
  const auto foreign = held_epoch_rows(b->priv(), compiled->epoch);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "compiled epoch references a row outside the validated snapshot");

  // Extents of the held bytes.
  const Bytes bytes(100, 7);
  struct Extent {
    std::uint64_t offset, length;
    const char* message;  // nullptr: inside
  };
  // [0,100) and [40,100) end exactly at the edge; an empty extent at 100 is inside, and one at 101
  // is not. An offset of UINT64_MAX plus length 2 overflows, which gives its own message.
  for (const Extent e : {Extent{0, 100, nullptr}, Extent{100, 0, nullptr}, Extent{40, 60, nullptr},
                         Extent{40, 61, "training row is outside held artifact"},
                         Extent{101, 0, "training row is outside held artifact"},
                         Extent{UINT64_MAX, 2, "training row extent overflow"}}) {
    PayloadLocation location;
    location.offset = e.offset;
    location.length = e.length;
    const auto got = held_row_bytes(span_of(bytes), location);
    if (e.message == nullptr) {
      ASSERT_TRUE(got);
      // The returned span points into the buffer at the offset rather than holding a copy.
      EXPECT_EQ(got->data(), bytes.data() + e.offset);
      EXPECT_EQ(got->size(), e.length);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), e.message);
    }
  }

  // UINT64_MAX − 5 + 5 is exactly representable; adding 6 would overflow and is refused.
  EXPECT_EQ(add_logical_bytes(UINT64_MAX - 5, 5), UINT64_MAX);
  const auto overflow = add_logical_bytes(UINT64_MAX - 5, 6);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().text(), "logical training byte count overflow");
}

// ---- failures ----------------------------------------------------------------------

TEST(Failures, PreconditionMessagesInOrder) {
  Recipe legacy;
  legacy.version = 1;
  Recipe v3;
  v3.version = 3;
  Recipe logged;
  // The logged snapshot chooses Materialize, so only the bytes store is accepted by the executor
  // table.
  logged.decisions = {access(PayloadAccessPolicy::Materialize)};
  const auto b1 = build(legacy);
  const auto b3 = build(v3);
  const auto b4 = build(logged);
  // 0x78 differs from node(), so an epoch naming it is undeclared.
  const std::string undeclared = "undeclared stochastic training node " + id(0x78).hex();

  struct Case {
    const char* what;
    std::function<Result<void>()> call;
    const char* message;
  };
  // Reduces any result to Result<void>, keeping only the error, so one table can hold calls with
  // different return types.
  auto as_void = [](const auto& r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The table is in check order: authority, barrier presence, declared node, epoch validity,
  // divisibility, then the backing. With 4 rows, a world of 3 cannot divide the epoch, but a world
  // of 2 can.
  const std::vector<Case> cases = {
      {"epoch on legacy", [&] { return as_void(execute_training_epoch(b1->priv(), target(), 0)); },
       "snapshot lacks embedded TrainingSpec authority"},
      {"compile on legacy", [&] { return as_void(compile_store_epoch(b1->priv(), target())); },
       "snapshot lacks embedded TrainingSpec authority"},
      {"epoch on v3", [&] { return as_void(execute_training_epoch(b3->priv(), target(), std::nullopt)); },
       "snapshot lacks executable TrainingProgram authority"},
      {"compile on v3", [&] { return as_void(compile_store_epoch(b3->bytes(), target())); },
       "snapshot lacks executable TrainingProgram authority"},
      {"plan on legacy with barrier", [&] { return as_void(execute_training_plan(b1->priv(), 0)); },
       "activation_barrier requires a replay-ready snapshot"},
      {"plan on v3 with barrier", [&] { return as_void(execute_training_plan(b3->priv(), 0)); },
       "activation_barrier requires a replay-ready snapshot"},
      {"plan without barrier", [&] { return as_void(execute_training_plan(b4->bytes(), std::nullopt)); },
       "activation_barrier is required to replay a non-empty decision log"},
      // The missing barrier comes before the schedule's own failures.
      {"epoch without barrier",
       [&] { return as_void(execute_training_epoch(b4->bytes(), {0, id(0x78), 0, 1}, std::nullopt)); },
       "activation_barrier is required to replay a non-empty decision log"},
      {"undeclared node", [&] { return as_void(execute_training_epoch(b4->priv(), {0, id(0x78), 0, 1}, 0)); },
       undeclared.c_str()},
      {"rank beyond world", [&] { return as_void(execute_training_epoch(b4->bytes(), target(0, 2, 2), 0)); },
       "invalid compiled training epoch"},
      {"world size 0", [&] { return as_void(compile_store_epoch(b4->bytes(), target(0, 0, 0))); },
       "invalid compiled training epoch"},
      {"indivisible", [&] { return as_void(execute_training_epoch(b4->bytes(), target(0, 0, 3), 0)); },
       "global training epoch with 4 rows cannot be divided across 3 ranks without changing selected examples"},
      // Schedule failures come before the executor table's refusal.
      {"indivisible on refused backing",
       [&] { return as_void(execute_training_epoch(b4->priv(), target(0, 0, 3), 0)); },
       "global training epoch with 4 rows cannot be divided across 3 ranks without changing selected examples"},
      {"refused backing", [&] { return as_void(execute_training_epoch(b4->priv(), target(0, 0, 2), 0)); },
       "canonical training plan requires materialized bytes backing"},
      {"legacy balanced on bytes", [&] { return as_void(execute_training_plan(b1->bytes(), std::nullopt)); },
       kPreferMmapRefusal},
  };
  for (const Case& c : cases) {
    const auto got = c.call();
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(), c.message) << c.what;
    EXPECT_EQ(got.error().kind, FailureKind::Invalid) << c.what;
  }
  // compile_store_epoch needs no barrier even for a log with records.
  const auto compiled = compile_store_epoch(b4->bytes(), target(0, 1, 2));
  ASSERT_TRUE(compiled) << compiled.error().text();
  EXPECT_EQ(compiled->epoch.rows.size(), 2u);
  EXPECT_EQ(compiled->epoch.decision_log_id, b4->sealed.decision_log_id);
}

// Overwrite `bytes` at `offset` of the file, ignoring its lock.
void overwrite(const std::string& path, std::uint64_t offset, const Bytes& bytes) {
  // Opens the file write-only without truncating, writes at the offset, and asserts that the whole
  // buffer was written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(Failures, RewrittenFileUnderVerifiedReadFailsDelivery) {
  for (const PayloadAccessPolicy policy : {PayloadAccessPolicy::PreferMmap, PayloadAccessPolicy::Stream}) {
    Recipe setup;
    setup.row_sizes = {64, 64, 64, 64};
    // prefetch(0) makes deliveries go one row at a time, so exactly the rows before the changed
    // one are delivered.
    setup.decisions = {access(policy), prefetch(0)};
    const auto b = build(setup);
    const TrainingWindowStore& store = b->verified();
    // The sealed location of row 2, found through the verified store itself.
    const PayloadLocation third = store.row_location(*store.find_row(row_id(2)));
    Bytes changed = b->payloads[2];
    // Flipping byte 10 changes the payload, so its content id no longer matches the sealed one.
    changed[10] ^= 0xff;
    overwrite(b->path, third.offset, changed);

    Recorder rec;
    const auto r = execute_training_plan(store, 0, &rec);
    ASSERT_FALSE(r);
    // The message names the sealed payload id and the id of the bytes actually read.
    EXPECT_EQ(r.error().text(), "held training payload mismatch: expected " + third.payload.hex() + ", got " +
                                    payload_content_id(ElementType::U8, span_of(changed)).hex());
    EXPECT_EQ(r.error().kind, FailureKind::Invalid);
    // Rows before it were delivered; no receipt came of them.
    EXPECT_EQ(rec.seen.size(), 2u);
    // The private copy is unaffected.
    const auto unaffected = execute_training_plan(b->priv(), 0);
    EXPECT_TRUE(unaffected) << unaffected.error().text();
    // The store's mutex was released: a row read works (and notices too).
    Bytes out(64);
    // The store still reads after the failed run, and it detects the changed file.
    const auto read = store.read_payload(third, out);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().text().find("payload changed after validation"), std::string::npos);
  }
}

// Bytes held in memory are verified again by every run, the first row under
// a look-ahead included (the look-ahead verifies the rows after it before
// the row itself is delivered). The test changes the caller's bytes under a
// bytes store, which a caller must not do, to see the verification act.
TEST(Failures, ChangedBytesUnderABytesStoreFailDelivery) {
  struct Case {
    std::uint32_t prefetch;
    std::vector<std::size_t> changed;  // rows whose payload byte 10 is flipped
    std::size_t failing;               // the row named by the message
    std::size_t delivered;             // rows delivered before the failure
  };
  // Worked case: with fixed_rows(2) and prefetch 2, changing row 3 lets row 0 through. The
  // look-ahead reaches row 3 before row 1 is delivered, so one row is delivered. With prefetch 3,
  // changing rows 0 and 1 names row 1, because the look-ahead is checked before row 0.
  const Case cases[] = {
      {0, {0}, 0, 0}, {3, {0}, 0, 0}, {3, {0, 1}, 1, 0}, {0, {0, 1}, 0, 0}, {2, {3}, 3, 1}, {0, {3}, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("prefetch " + std::to_string(c.prefetch) + " failing row " + std::to_string(c.failing));
    Recipe setup;
    setup.decisions = {access(PayloadAccessPolicy::Materialize), prefetch(c.prefetch), fixed_rows(2)};
    const auto b = build(setup);
    const TrainingWindowStore& store = b->bytes();
    // A first run passes, so the failure below comes from verification that is repeated on every
    // run.
    ASSERT_TRUE(execute_training_plan(store, 0));
    Bytes failing_bytes;
    for (const std::size_t row : c.changed) {
      const PayloadLocation at = store.row_location(*store.find_row(row_id(row)));
      // The flip goes into sealed.artifact; the test relies on the bytes store seeing it through
      // held_bytes().
      b->sealed.artifact[at.offset + 10] ^= 0xff;
      // The failing row's bytes are taken after the flip, so the expected "got" id is that of the
      // changed payload.
      if (row == c.failing) failing_bytes.assign(store.held_bytes().begin() + static_cast<std::ptrdiff_t>(at.offset),
                                                 store.held_bytes().begin() + static_cast<std::ptrdiff_t>(at.offset + at.length));
    }
    Recorder rec;
    const auto r = execute_training_plan(store, 0, &rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "held training payload mismatch: expected " +
                                    store.find_row(row_id(c.failing))->payload.hex() + ", got " +
                                    payload_content_id(ElementType::U8, span_of(failing_bytes)).hex());
    EXPECT_EQ(rec.seen.size(), c.delivered);
  }
}

TEST(Failures, TruncatedFileUnderVerifiedReadIsAnIoFailure) {
  Recipe setup;
  setup.decisions = {access(PayloadAccessPolicy::Stream)};
  const auto b = build(setup);
  // Truncating to 100 bytes cuts off rows, so the read fails as an Io failure rather than an
  // Invalid one.
  ASSERT_EQ(::truncate(b->path.c_str(), 100), 0);
  const auto r = execute_training_plan(b->verified(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read training row: unexpected end of file");
  EXPECT_EQ(r.error().kind, FailureKind::Io);
  // The private copy does not depend on the source file.
  const auto p = execute_training_plan(b->priv(), 0);
  EXPECT_TRUE(p) << p.error().text();
}

}  // namespace
}  // namespace kova::store
