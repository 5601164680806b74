#include "store/execute.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "bcs/frame_hash.h"
#include "core/domains.h"
#include "core/hash.h"
#include "core/hex.h"
#include "store/failure.h"
#include "store/row_ids_digest.h"
#include "training/canonical_writer.h"
#include "training/replay.h"
#include "training/snapshot.h"

namespace kova::store {

namespace {

using training::CompiledEpoch;
using training::ExecutionPlan;
using training::TrainingRow;
using training::TrainingSnapshot;

// ---- small helpers --------------------------------------------------------------

Result<std::string> finish_sha256(Sha256& sha) {
  KOVA_ASSIGN_OR_RETURN(const Sha256Digest digest, sha.finalize());
  return to_hex(digest);
}

Result<std::string> sha256_hex(std::string_view text) {
  KOVA_ASSIGN_OR_RETURN(const Sha256Digest digest,
                        sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  return to_hex(digest);
}

// The payload identity of `bytes` under the row's element, compared with
// the sealed one. With `sha` the bytes are fed to it in the same pass,
// window by window, so the SHA-256 reads bytes that BLAKE3 has just brought
// into cache.
Result<void> verify_payload(const PayloadLocation& location, std::span<const std::uint8_t> bytes, Sha256* sha) {
  bcs::HashStream identity = bcs::HashStream::payload_identity(location.element);
  const std::uint64_t length = bytes.size();
  std::uint64_t start = 0;
  do {
    const std::uint64_t end = std::min<std::uint64_t>(length, start + bcs::kHashWindow);
    identity.advance(bytes.data(), 0, end, length);
    if (sha != nullptr) sha->update(bytes.data() + start, static_cast<std::size_t>(end - start));
    start = end;
  } while (start < length);
  const ContentId actual = identity.finalize();
  if (actual != location.payload) {
    return store_fail("held training payload mismatch: expected " + location.payload.hex() + ", got " + actual.hex());
  }
  return {};
}

// The end of a payload's extent, or the overflow.
Result<std::uint64_t> extent_end(const PayloadLocation& location) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(location.offset, location.length, &end)) return store_fail("training row extent overflow");
  return end;
}

// ---- authority and plan ----------------------------------------------------------

struct PlanInForce {
  ExecutionPlan plan;
  ContentId plan_id;
  std::uint64_t applied_decision_count = 0;
};

Result<PlanInForce> identify(ExecutionPlan plan, std::uint64_t applied) {
  auto encoded = training::encode_execution_plan(plan);
  // A compiled plan passed these very checks.
  if (!encoded) return internal_fault("compiled execution plan failed its check: " + encoded.error().text());
  return PlanInForce{std::move(plan), encoded->plan_id, applied};
}

// The plan in force at the barrier: the profile's plan for a snapshot that
// cannot replay (which takes no barrier), else the log replayed up to the
// barrier, which a log with records requires.
Result<PlanInForce> plan_in_force(const TrainingSnapshot& snapshot, std::optional<std::uint64_t> barrier) {
  if (!snapshot.spec || !snapshot.program || !snapshot.decision_log) {
    if (barrier) return store_fail("activation_barrier requires a replay-ready snapshot");
    auto plan = training::compile_execution_plan(snapshot.profile);
    if (!plan) return internal_fault("registered profile plan failed to compile: " + plan.error().text());
    return identify(std::move(*plan), 0);
  }
  const training::DecisionLog& log = *snapshot.decision_log;
  if (!log.records.empty() && !barrier)
    return store_fail("activation_barrier is required to replay a non-empty decision log");
  // An empty log applies nothing at any barrier.
  const std::uint64_t at = barrier.value_or(0);
  KOVA_STORE_TRAINING_TRY(ExecutionPlan plan,
                          training::plan_at_barrier(*snapshot.program, *snapshot.spec, log, snapshot.profile, at));
  return identify(std::move(plan), training::applied_record_count(log, at));
}

// ---- epochs -----------------------------------------------------------------------

struct ResolvedEpoch {
  StoreEpoch epoch;
  std::vector<const TrainingRow*> rows;  // schedule order
};

// The epoch, its rows held by the store, its identity.
Result<ResolvedEpoch> resolve_epoch(const TrainingWindowStore& store, const training::EpochTarget& target) {
  const TrainingSnapshot& snapshot = store.snapshot();
  KOVA_STORE_TRAINING_TRY(CompiledEpoch epoch, training::compile_epoch(*snapshot.program, *snapshot.spec, snapshot.rows,
                                                                       snapshot.decision_log_id, target));
  ResolvedEpoch out;
  KOVA_ASSIGN_OR_RETURN(out.rows, held_epoch_rows(store, epoch));
  KOVA_STORE_TRAINING_TRY(out.epoch.epoch_id, training::epoch_content_id(epoch));
  out.epoch.epoch = std::move(epoch);
  return out;
}

// ---- segments ---------------------------------------------------------------------

// What the segment's arguments must be whatever the epoch: skip positions
// ascending, each once, none below the start.
Result<void> check_segment_shape(const EpochSegment& segment) {
  const std::span<const std::uint64_t> skip = segment.skip_positions;
  for (std::size_t i = 0; i < skip.size(); ++i) {
    if (skip[i] < segment.start || (i > 0 && skip[i] <= skip[i - 1]))
      return store_fail("skip_positions must be ascending global positions at or after start, each given once");
  }
  return {};
}

// This rank's rows of the segment in schedule order, and what the receipt
// states of it: nothing when no position of this rank was left out (none
// lies below the start, none was skipped), so equal deliveries have equal
// receipts. The start may be the epoch's end (nothing is left to deliver)
// but not past it; every skip position lies inside the epoch.
struct SegmentRows {
  std::vector<const TrainingRow*> rows;
  std::optional<DeliveredSegment> stated;
};

Result<SegmentRows> select_segment(const ResolvedEpoch& resolved, const EpochSegment& segment) {
  const CompiledEpoch& epoch = resolved.epoch.epoch;
  const std::span<const std::uint64_t> skip = segment.skip_positions;
  if (segment.start > epoch.global_rows) {
    return store_fail("execution start " + std::to_string(segment.start) + " is past the epoch's " +
                      std::to_string(epoch.global_rows) + " global positions");
  }
  const auto outside = std::lower_bound(skip.begin(), skip.end(), epoch.global_rows);
  if (outside != skip.end()) {
    return store_fail("skip position " + std::to_string(*outside) + " is past the epoch's " +
                      std::to_string(epoch.global_rows) + " global positions");
  }
  SegmentRows out;
  DeliveredSegment stated{segment.start, {}};
  bool left_out_before_start = false;
  out.rows.reserve(resolved.rows.size());
  auto next_skip = skip.begin();
  // The rank's rows ascend by global index, as the skip list does.
  for (std::size_t i = 0; i < epoch.rows.size(); ++i) {
    const std::uint64_t position = epoch.rows[i].global_index;
    if (position < segment.start) {
      left_out_before_start = true;
      continue;
    }
    next_skip = std::lower_bound(next_skip, skip.end(), position);
    if (next_skip != skip.end() && *next_skip == position) {
      stated.skipped_positions.push_back(position);
      continue;
    }
    out.rows.push_back(resolved.rows[i]);
  }
  if (left_out_before_start || !stated.skipped_positions.empty()) out.stated = std::move(stated);
  return out;
}

// ---- delivery ----------------------------------------------------------------------

// What every executor feeds per delivered row: the payload SHA-256, the
// row-id SHA-256 and the logical byte count.
//
// The payload SHA-256 is fed in delivery order but, where it can be, while
// the row is verified rather than when it is delivered: verification reads
// every byte already, and a row verified ahead may have left the cache by
// its delivery. verify() feeds the row in the same pass when it is the next
// row in delivery order not yet fed; absorb() feeds a row verified earlier
// out of that order (the rows ahead of the first delivery, which the
// look-ahead verifies before the first row itself). A run that fails
// returns no receipt, so bytes fed before a later row fails are never
// reported.
class Delivery {
 public:
  explicit Delivery(DeliveryObserver* observer) : observer_(observer) {}

  // Verifies the row at delivery position `position`.
  Result<void> verify(std::size_t position, const PayloadLocation& location, std::span<const std::uint8_t> bytes) {
    if (position != absorbed_) return verify_payload(location, bytes, nullptr);
    KOVA_TRY(verify_payload(location, bytes, &payload_));
    ++absorbed_;
    return {};
  }
  // Feeds the verified row at `position` if it is the next one to feed.
  void absorb(std::size_t position, std::span<const std::uint8_t> bytes) {
    if (position != absorbed_) return;
    payload_.update(bytes);
    ++absorbed_;
  }
  // Rows [0, absorbed()) are fed to the payload SHA-256.
  std::size_t absorbed() const { return absorbed_; }

  Result<void> deliver(DeliveryEvent event) {
    absorb(event.position, event.bytes);
    if (event.position >= absorbed_) return internal_fault("training row delivered out of order");
    row_ids_.add(event.row->logical_id);
    KOVA_ASSIGN_OR_RETURN(logical_bytes_, add_logical_bytes(logical_bytes_, event.bytes.size()));
    ++row_count_;
    if (observer_ != nullptr) observer_->delivered(event);
    return {};
  }

  std::uint64_t logical_bytes() const { return logical_bytes_; }
  std::uint64_t row_count() const { return row_count_; }
  Sha256& payload_sha() { return payload_; }
  RowIdsDigest& row_ids() { return row_ids_; }

 private:
  DeliveryObserver* observer_;
  Sha256 payload_;
  RowIdsDigest row_ids_;
  std::size_t absorbed_ = 0;
  std::uint64_t logical_bytes_ = 0;
  std::uint64_t row_count_ = 0;
};

struct Observed {
  std::uint64_t cache_peak_bytes = 0;
  std::uint64_t prefetch_rows_observed = 0;
};

std::uint32_t prefetch_rows(const training::PrefetchPolicy& prefetch) {
  const auto* rows = std::get_if<training::PrefetchRows>(&prefetch);
  return rows == nullptr ? 0 : rows->rows;
}

// The group of each delivery position, walked alongside the delivery.
class GroupCursor {
 public:
  explicit GroupCursor(std::span<const std::size_t> sizes) : sizes_(sizes) {}
  // The group of the next position.
  std::size_t next() {
    while (group_ < sizes_.size() && used_ == sizes_[group_]) {
      ++group_;
      used_ = 0;
    }
    ++used_;
    return group_;
  }

 private:
  std::span<const std::size_t> sizes_;
  std::size_t group_ = 0;
  std::size_t used_ = 0;
};

// "bounded-mmap-lookahead-v1" and "bounded-materialized-groups-v1": rows in
// the bytes held in memory. With prefetch p, the rows ahead of each
// delivery are resolved, verified and their first byte read, then the row
// itself is delivered (verified first unless the look-ahead of an earlier
// delivery verified it). A row is verified once, when it is first touched,
// since held bytes cannot change: the look-ahead covers rows [1, ahead_end),
// and only the first row, and every row without prefetch, is verified at
// its own delivery.
Result<Observed> run_in_memory(const TrainingWindowStore& store, std::span<const TrainingRow* const> rows,
                               std::span<const std::size_t> groups, std::uint32_t prefetch, Delivery& delivery) {
  const std::span<const std::uint8_t> held = store.held_bytes();
  if (held.empty()) return internal_fault("an in-memory executor ran on a store without held bytes");
  const auto resolve = [&](std::size_t position) { return held_row_bytes(held, store.row_location(*rows[position])); };
  Observed observed;
  GroupCursor cursor(groups);
  const std::size_t n = rows.size();
  std::size_t ahead_end = 1;  // rows [1, ahead_end) are verified by a look-ahead
  volatile std::uint8_t touched = 0;
  for (std::size_t position = 0; position < n; ++position) {
    const std::size_t group = cursor.next();
    const std::size_t ahead = std::min<std::size_t>(prefetch, n - 1 - position);
    for (std::size_t j = std::max(ahead_end, position + 1); j <= position + ahead; ++j) {
      const PayloadLocation location = store.row_location(*rows[j]);
      KOVA_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> bytes, held_row_bytes(held, location));
      KOVA_TRY(delivery.verify(j, location, bytes));
      if (!bytes.empty()) touched = bytes[0];
      ahead_end = j + 1;
    }
    observed.prefetch_rows_observed = std::max<std::uint64_t>(observed.prefetch_rows_observed, ahead);
    const PayloadLocation location = store.row_location(*rows[position]);
    KOVA_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> bytes, held_row_bytes(held, location));
    if (position == 0 || position >= ahead_end) {
      KOVA_TRY(delivery.verify(position, location, bytes));
      // The first row's look-ahead was verified before it: feed it now, in
      // order, so later look-aheads feed the SHA-256 as they verify.
      for (std::size_t j = position + 1; j < ahead_end; ++j) {
        KOVA_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> verified, resolve(j));
        delivery.absorb(j, verified);
      }
    }
    KOVA_TRY(delivery.deliver({position, group, rows[position], bytes, ahead, 0}));
  }
  (void)touched;
  return observed;
}

// "bounded-file-stream-lookahead-v1" and "bounded-preferred-mmap-fallback-v1":
// rows read through the store's descriptor into a first-in-first-out queue
// of p + 1 rows (1 without prefetch) bounded by the cache budget, verified
// as they enter it, delivered from its front. The file mutex is held for
// the whole run.
Result<Observed> run_file_stream(const TrainingWindowStore& store, std::span<const TrainingRow* const> rows,
                                 std::span<const std::size_t> groups, std::uint32_t prefetch,
                                 std::uint64_t cache_budget, Delivery& delivery) {
  KOVA_ASSIGN_OR_RETURN(const TrainingWindowStore::StreamHold hold, store.hold_stream());
  struct Queued {
    std::size_t position;
    PayloadLocation location;
    std::unique_ptr<std::uint8_t[]> bytes;
  };
  std::deque<Queued> queue;
  // One released buffer kept for the next row of the same length (rows are
  // often uniform), so steady streaming allocates nothing.
  std::unique_ptr<std::uint8_t[]> spare;
  std::uint64_t spare_length = 0;

  const std::size_t capacity = static_cast<std::size_t>(prefetch) + 1;
  const std::size_t n = rows.size();
  std::size_t next = 0;
  std::uint64_t held = 0;
  std::size_t deepest = 0;
  Observed observed;
  GroupCursor cursor(groups);
  for (std::size_t position = 0; position < n; ++position) {
    const std::size_t group = cursor.next();
    while (queue.size() < capacity && next < n) {
      const PayloadLocation location = store.row_location(*rows[next]);
      KOVA_TRY(extent_end(location));
      std::uint64_t after = 0;
      if (__builtin_add_overflow(held, location.length, &after) || after > cache_budget) break;
      std::unique_ptr<std::uint8_t[]> buffer;
      if (spare && spare_length == location.length) {
        buffer = std::move(spare);
      } else {
        spare.reset();
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(location.length));
      }
      const std::span<std::uint8_t> out(buffer.get(), static_cast<std::size_t>(location.length));
      if (auto read = hold.reader().read_exact_at(location.offset, out); !read)
        return std::unexpected(io_error("read training row", read.error()));
      KOVA_TRY(delivery.verify(next, location, out));
      queue.push_back({next, location, std::move(buffer)});
      held = after;
      ++next;
    }
    if (queue.empty()) {
      if (next < n) return store_fail("streaming training lookahead exceeds canonical cache budget");
      return internal_fault("streaming execution queue underflow");
    }
    deepest = std::max(deepest, queue.size());
    observed.cache_peak_bytes = std::max(observed.cache_peak_bytes, held);
    Queued front = std::move(queue.front());
    queue.pop_front();
    if (front.position != position) return internal_fault("streaming execution queue underflow");
    const std::span<const std::uint8_t> bytes(front.bytes.get(), static_cast<std::size_t>(front.location.length));
    KOVA_TRY(delivery.deliver({position, group, rows[position], bytes, queue.size(), held}));
    if (held < front.location.length) return internal_fault("streaming cache accounting underflow");
    held -= front.location.length;
    spare = std::move(front.bytes);
    spare_length = front.location.length;
  }
  observed.prefetch_rows_observed = deepest == 0 ? 0 : deepest - 1;
  return observed;
}

// ---- one run -----------------------------------------------------------------------

struct RunContext {
  std::optional<std::uint64_t> activation_barrier;
  PlanInForce plan;
  const StoreEpoch* epoch = nullptr;        // null for a plan run
  std::optional<DeliveredSegment> segment;  // set for a segment of an epoch
};

Result<void> require_rows(std::span<const TrainingRow* const> rows) {
  if (rows.empty()) return store_fail("canonical execution requires at least one training row");
  return {};
}

// The group sizes of the rows in delivery order under the plan's grouping.
Result<std::vector<std::size_t>> delivery_groups(const TrainingWindowStore& store,
                                                 std::span<const TrainingRow* const> rows,
                                                 const training::RowGrouping& grouping) {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(rows.size());
  for (const TrainingRow* row : rows) lengths.push_back(store.row_location(*row).length);
  return group_rows(grouping, lengths);
}

// Delivers every row through the executor, feeding `delivery`.
Result<Observed> run_executor(const TrainingWindowStore& store, std::span<const TrainingRow* const> rows,
                              std::span<const std::size_t> groups, const Executor& executor, const ExecutionPlan& plan,
                              Delivery& delivery) {
  const std::uint32_t prefetch = prefetch_rows(plan.prefetch);
  Observed observed;
  switch (executor.access) {
    case PhysicalAccess::MmapDirect: {
      KOVA_ASSIGN_OR_RETURN(observed, run_in_memory(store, rows, groups, prefetch, delivery));
      observed.cache_peak_bytes = 0;
      return observed;
    }
    case PhysicalAccess::MaterializedBytes: {
      const std::uint64_t length = store.held_bytes().size();
      if (length > plan.cache_budget) return store_fail("materialized training artifact exceeds canonical cache budget");
      KOVA_ASSIGN_OR_RETURN(observed, run_in_memory(store, rows, groups, prefetch, delivery));
      observed.cache_peak_bytes = length;
      return observed;
    }
    case PhysicalAccess::FileStream:
      return run_file_stream(store, rows, groups, prefetch, plan.cache_budget, delivery);
  }
  return internal_fault("unknown physical access");
}

// What the run observed, as its trace.
ObservedTrace trace_of(const TrainingWindowStore& store, const ObservedReceipt& receipt, const ExecutionPlan& plan,
                       const Executor& executor, std::uint64_t group_count, const Observed& observed) {
  ObservedTrace trace;
  trace.backing = store.backing();
  trace.cache_budget_bytes = plan.cache_budget;
  trace.cache_peak_bytes = observed.cache_peak_bytes;
  trace.epoch_id = receipt.epoch_id;
  trace.global_schedule_id = receipt.global_schedule_id;
  trace.group_count = group_count;
  trace.logical_bytes = receipt.logical_bytes;
  trace.payload_access = executor.access;
  trace.plan_id = receipt.plan_id;
  trace.prefetch_rows_observed = observed.prefetch_rows_observed;
  trace.profile = plan.profile;
  trace.rank = receipt.rank;
  trace.row_count = receipt.row_count;
  trace.stochastic_node_id = receipt.stochastic_node_id;
  trace.world_size = receipt.world_size;
  trace.segment = receipt.segment;
  return trace;
}

// The receipt of a run that delivered every row: what it delivered, the
// plan and epoch it ran, the implementation descriptor and the trace, each
// with its identity.
Result<ObservedReceipt> receipt_of(const TrainingWindowStore& store, RunContext context, const Executor& executor,
                                   std::uint64_t group_count, const Observed& observed, Delivery& delivery) {
  const ExecutionPlan& plan = context.plan.plan;
  ObservedReceipt receipt;
  receipt.activation_barrier = context.activation_barrier;
  receipt.applied_decision_count = context.plan.applied_decision_count;
  receipt.decision_log_id = store.decision_log_id();
  receipt.plan_id = context.plan.plan_id;
  receipt.profile = plan.profile;
  receipt.snapshot_id = store.snapshot_id();
  receipt.physical_artifact_sha256 = store.physical_artifact_sha256_hex();
  receipt.logical_bytes = delivery.logical_bytes();
  receipt.row_count = delivery.row_count();
  KOVA_ASSIGN_OR_RETURN(receipt.logical_payload_sha256, finish_sha256(delivery.payload_sha()));
  KOVA_ASSIGN_OR_RETURN(receipt.row_ids_sha256, delivery.row_ids().finish());
  if (context.epoch != nullptr) {
    const CompiledEpoch& epoch = context.epoch->epoch;
    receipt.epoch_id = context.epoch->epoch_id;
    receipt.global_schedule_id = epoch.global_schedule_id;
    receipt.rank = epoch.rank;
    receipt.stochastic_node_id = epoch.stochastic_node_id;
    receipt.world_size = epoch.world_size;
  }
  receipt.segment = std::move(context.segment);

  receipt.implementation = ImplementationDescriptor{executor, receipt.plan_id, plan.profile};
  receipt.implementation_json = implementation_descriptor_json(receipt.implementation);
  KOVA_ASSIGN_OR_RETURN(receipt.implementation_id, sha256_hex(receipt.implementation_json));

  receipt.trace = trace_of(store, receipt, plan, executor, group_count, observed);
  receipt.observed_trace_json = observed_trace_json(receipt.trace);
  KOVA_ASSIGN_OR_RETURN(receipt.observed_trace_id, sha256_hex(receipt.observed_trace_json));
  receipt.plan = std::move(context.plan.plan);
  return receipt;
}

// The checks that need the rows but none of their bytes (rows, executor,
// groups), then the delivery and the receipt.
Result<ObservedReceipt> run(const TrainingWindowStore& store, std::span<const TrainingRow* const> rows,
                            RunContext context, DeliveryObserver* observer) {
  KOVA_TRY(require_rows(rows));
  const ExecutionPlan& plan = context.plan.plan;
  KOVA_ASSIGN_OR_RETURN(const Executor executor, select_executor(store.backing(), plan.payload_access));
  KOVA_ASSIGN_OR_RETURN(const std::vector<std::size_t> groups, delivery_groups(store, rows, plan.row_grouping));
  Delivery delivery(observer);
  KOVA_ASSIGN_OR_RETURN(const Observed observed, run_executor(store, rows, groups, executor, plan, delivery));
  return receipt_of(store, std::move(context), executor, groups.size(), observed, delivery);
}

template <class T>
void optional_u64(training::CanonicalWriter& w, const std::optional<T>& value) {
  if (value)
    w.u64(*value);
  else
    w.null();
}
void optional_id(training::CanonicalWriter& w, const std::optional<ContentId>& value) {
  if (value)
    w.content_id(*value);
  else
    w.null();
}

}  // namespace

// ---- names and table ---------------------------------------------------------------

std::string_view physical_access_name(PhysicalAccess access) {
  switch (access) {
    case PhysicalAccess::MmapDirect: return "mmap-direct";
    case PhysicalAccess::MaterializedBytes: return "materialized-bytes";
    case PhysicalAccess::FileStream: return "file-stream";
  }
  return {};
}

std::string_view executor_implementation_name(ExecutorImplementation implementation) {
  switch (implementation) {
    case ExecutorImplementation::BoundedMmapLookahead: return "bounded-mmap-lookahead-v1";
    case ExecutorImplementation::BoundedMaterializedGroups: return "bounded-materialized-groups-v1";
    case ExecutorImplementation::BoundedFileStreamLookahead: return "bounded-file-stream-lookahead-v1";
    case ExecutorImplementation::BoundedPreferredMmapFallback: return "bounded-preferred-mmap-fallback-v1";
  }
  return {};
}

Result<Executor> select_executor(StoreBacking backing, training::PayloadAccessPolicy access) {
  using P = training::PayloadAccessPolicy;
  using I = ExecutorImplementation;
  const Executor mmap{PhysicalAccess::MmapDirect, I::BoundedMmapLookahead};
  const Executor stream{PhysicalAccess::FileStream, I::BoundedFileStreamLookahead};
  // A receipt records the artifact's physical SHA-256, which a lazily
  // verified store never computes.
  if (backing == StoreBacking::PathLazyVerified) {
    return store_fail(
        "training plan execution requires the artifact's physical SHA-256, which a path-lazy-verified store does not "
        "hash: open the artifact with open_path or open_verified_path");
  }
  switch (access) {
    case P::PreferMmap:
      switch (backing) {
        case StoreBacking::BytesZeroCopy:
          return store_fail(
              "canonical acceptance execution requires preferred mmap backing: open the artifact with open_path or "
              "open_verified_path");
        case StoreBacking::PathPrivateValidation: return mmap;
        case StoreBacking::PathVerifiedRead: return Executor{PhysicalAccess::FileStream, I::BoundedPreferredMmapFallback};
        case StoreBacking::PathLazyVerified: break;
      }
      break;
    case P::RequireMmap:
      switch (backing) {
        case StoreBacking::BytesZeroCopy: return store_fail("canonical training plan requires mmap backing");
        case StoreBacking::PathPrivateValidation: return mmap;
        case StoreBacking::PathVerifiedRead:
          return store_fail(
              "canonical training plan requires immutable mmap backing; verified-read backing is disk-optimized");
        case StoreBacking::PathLazyVerified: break;
      }
      break;
    case P::Materialize:
      if (backing == StoreBacking::BytesZeroCopy)
        return Executor{PhysicalAccess::MaterializedBytes, I::BoundedMaterializedGroups};
      return store_fail("canonical training plan requires materialized bytes backing");
    case P::Stream:
      if (backing == StoreBacking::BytesZeroCopy) return store_fail("canonical training plan requires file-stream backing");
      return stream;
  }
  return internal_fault("unknown payload access or backing");
}

// ---- grouping ----------------------------------------------------------------------

Result<std::vector<std::size_t>> group_rows(const training::RowGrouping& grouping,
                                            std::span<const std::uint64_t> lengths) {
  std::vector<std::size_t> sizes;
  if (const auto* fixed = std::get_if<training::FixedRows>(&grouping)) {
    if (fixed->rows == 0) return internal_fault("fixed-rows grouping of 0 rows");
    const std::size_t n = fixed->rows;
    sizes.reserve(lengths.size() / n + 1);
    for (std::size_t at = 0; at < lengths.size(); at += n) sizes.push_back(std::min(n, lengths.size() - at));
    return sizes;
  }
  const std::uint64_t target = std::get<training::TargetBytes>(grouping).bytes;
  std::size_t count = 0;
  std::uint64_t sum = 0;
  for (const std::uint64_t length : lengths) {
    std::uint64_t with = 0;
    if (__builtin_add_overflow(sum, length, &with)) return store_fail("training row group byte count overflow");
    if (count > 0 && with > target) {
      sizes.push_back(count);
      count = 0;
      with = length;
    }
    sum = with;
    ++count;
  }
  if (count > 0) sizes.push_back(count);
  return sizes;
}

// ---- records -----------------------------------------------------------------------

std::string implementation_descriptor_json(const ImplementationDescriptor& descriptor) {
  std::string out;
  training::CanonicalWriter w(out);
  w.begin_object();
  w.key("executor").string(executor_implementation_name(descriptor.executor.implementation));
  w.key("payload_access").string(physical_access_name(descriptor.executor.access));
  w.key("plan_id").content_id(descriptor.plan_id);
  w.key("profile").string(training::profile_name(descriptor.profile));
  w.key("schema").string(domain::kExecutionImplementationSchema);
  w.end_object();
  return out;
}

std::string observed_trace_json(const ObservedTrace& trace) {
  std::string out;
  training::CanonicalWriter w(out);
  w.begin_object();
  w.key("backing").string(backing_name(trace.backing));
  w.key("cache_budget_bytes").u64(trace.cache_budget_bytes);
  w.key("cache_peak_bytes").u64(trace.cache_peak_bytes);
  w.key("epoch_id");
  optional_id(w, trace.epoch_id);
  w.key("global_schedule_id");
  optional_id(w, trace.global_schedule_id);
  w.key("group_count").u64(trace.group_count);
  w.key("logical_bytes").u64(trace.logical_bytes);
  w.key("payload_access").string(physical_access_name(trace.payload_access));
  w.key("plan_id").content_id(trace.plan_id);
  w.key("prefetch_rows_observed").u64(trace.prefetch_rows_observed);
  w.key("profile").string(training::profile_name(trace.profile));
  w.key("rank");
  optional_u64(w, trace.rank);
  w.key("row_count").u64(trace.row_count);
  w.key("schema").string(domain::kObservedExecutionSchema);
  if (trace.segment) {
    w.key("skipped_positions").begin_array();
    for (const std::uint64_t position : trace.segment->skipped_positions) w.u64(position);
    w.end_array();
    w.key("start").u64(trace.segment->start);
  }
  w.key("stochastic_node_id");
  optional_id(w, trace.stochastic_node_id);
  w.key("world_size");
  optional_u64(w, trace.world_size);
  w.end_object();
  return out;
}

// ---- entry points ------------------------------------------------------------------

Result<training::EpochTarget> epoch_target(std::uint64_t epoch, const ContentId& stochastic_node,
                                           std::optional<std::uint32_t> rank, std::optional<std::uint32_t> world_size) {
  if (rank.has_value() != world_size.has_value()) return store_fail("rank and world_size must be given together");
  return training::EpochTarget{epoch, stochastic_node, rank.value_or(0), world_size.value_or(1)};
}

Result<StoreEpoch> compile_store_epoch(const TrainingWindowStore& store, const training::EpochTarget& target) {
  KOVA_TRY(require_replay_authority(store.snapshot()));
  KOVA_ASSIGN_OR_RETURN(ResolvedEpoch resolved, resolve_epoch(store, target));
  return std::move(resolved.epoch);
}

Result<void> check_skip_count(std::size_t count) {
  if (count > kMaxSkipPositions) return store_fail("skip_positions exceeds the KOVA epoch position bound");
  return {};
}

Result<ObservedReceipt> execute_training_plan(const TrainingWindowStore& store,
                                              std::optional<std::uint64_t> activation_barrier,
                                              DeliveryObserver* observer) {
  KOVA_ASSIGN_OR_RETURN(PlanInForce plan, plan_in_force(store.snapshot(), activation_barrier));
  std::vector<const TrainingRow*> rows;
  rows.reserve(store.rows().size());
  for (const TrainingRow& row : store.rows()) rows.push_back(&row);
  return run(store, rows, RunContext{activation_barrier, std::move(plan), nullptr, std::nullopt}, observer);
}

Result<ObservedReceipt> execute_training_epoch(const TrainingWindowStore& store, const training::EpochTarget& target,
                                               std::optional<std::uint64_t> activation_barrier,
                                               DeliveryObserver* observer) {
  return execute_training_epoch(store, target, activation_barrier, EpochSegment{}, observer);
}

Result<ObservedReceipt> execute_training_epoch(const TrainingWindowStore& store, const training::EpochTarget& target,
                                               std::optional<std::uint64_t> activation_barrier,
                                               const EpochSegment& segment, DeliveryObserver* observer) {
  KOVA_TRY(require_replay_authority(store.snapshot()));
  KOVA_TRY(check_segment_shape(segment));
  KOVA_ASSIGN_OR_RETURN(PlanInForce plan, plan_in_force(store.snapshot(), activation_barrier));
  KOVA_ASSIGN_OR_RETURN(const ResolvedEpoch resolved, resolve_epoch(store, target));
  KOVA_ASSIGN_OR_RETURN(SegmentRows selected, select_segment(resolved, segment));
  return run(store, selected.rows,
             RunContext{activation_barrier, std::move(plan), &resolved.epoch, std::move(selected.stated)}, observer);
}

// ---- steps -------------------------------------------------------------------------

Result<void> require_replay_authority(const TrainingSnapshot& snapshot) {
  if (!snapshot.spec) return store_fail("snapshot lacks embedded TrainingSpec authority");
  if (!snapshot.program) return store_fail("snapshot lacks executable TrainingProgram authority");
  if (!snapshot.decision_log) return store_fail("snapshot lacks embedded decision-log replay authority");
  return {};
}

Result<std::vector<const TrainingRow*>> held_epoch_rows(const TrainingWindowStore& store, const CompiledEpoch& epoch) {
  std::vector<const TrainingRow*> rows;
  rows.reserve(epoch.rows.size());
  for (const training::CompiledEpochRow& scheduled : epoch.rows) {
    const TrainingRow* row = store.find_row(scheduled.logical_id);
    if (row == nullptr) return store_fail("compiled epoch references a row outside the validated snapshot");
    rows.push_back(row);
  }
  return rows;
}

Result<std::span<const std::uint8_t>> held_row_bytes(std::span<const std::uint8_t> held,
                                                     const PayloadLocation& location) {
  KOVA_ASSIGN_OR_RETURN(const std::uint64_t end, extent_end(location));
  if (end > held.size()) return store_fail("training row is outside held artifact");
  return held.subspan(static_cast<std::size_t>(location.offset), static_cast<std::size_t>(location.length));
}

Result<std::uint64_t> add_logical_bytes(std::uint64_t total, std::uint64_t length) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(total, length, &sum)) return store_fail("logical training byte count overflow");
  return sum;
}

}  // namespace kova::store
