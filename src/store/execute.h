// Plan and epoch execution over an open Training Window Store, with observed
// receipts.
//
// A store runs the physical plan of its snapshot's training profile (with the
// decisions of its decision log replayed up to an activation barrier) over
// its rows, delivers and verifies every row, and reports what happened: an
// implementation descriptor, an observed trace and a receipt. Execution
// measures CPU-side payload access only; it never claims read-ahead by the
// operating system, GPU transfer or device caches. A backing that cannot
// honour the plan's payload access is refused, never silently substituted.
//
// Entry points (each takes the store by const reference and native values;
// the binding converts its arguments, calls one of them and turns the
// record into a dictionary):
//
//   compile_store_epoch    the compiled epoch of one rank (no delivery)
//   execute_training_plan  every row in snapshot order
//   execute_training_epoch one rank's rows of one epoch in schedule order,
//                          or the part of them at or after a global
//                          position, less positions already delivered
//
// What a run promises:
//
//   - Nothing is read before everything that can be decided without the
//     payloads is decided, in this order: the authority an epoch needs
//     (require_replay_authority), the epoch segment's own shape, the plan in
//     force at the barrier, the compiled schedule and the rows it names
//     (held_epoch_rows), the segment against the schedule, a non-empty row
//     list, the executor of the backing (select_executor) and the row
//     groups (group_rows). The first failing check decides the message.
//   - Every delivered row is verified against its sealed payload identity on
//     the bytes that are delivered, so a receipt describes verified bytes
//     only. A row that fails ends the run at that row.
//   - A failure returns no receipt and leaves nothing behind (buffers are
//     released, the file mutex is unlocked).
//   - Two runs with the same arguments on the same store give equal receipts,
//     every key included; a segment's receipt states its segment, so it is
//     never equal to a whole share's.
//
// Verification is done once per row and run: in memory (the caller's bytes,
// the private read-only mapping) and in the read-ahead queue (rows already
// copied out of the file) bytes cannot change between the look-ahead and
// the delivery, so a row verified when it is first touched is not hashed
// again when it is delivered. The first row under a look-ahead is verified
// after the rows ahead of it, at its own delivery. The payload SHA-256 is fed
// in delivery order in the same pass that verifies a row (the rows a first
// look-ahead verified before the first row are fed right after it), so each
// row's bytes are read from memory or the file once per run and hashed
// while they are in cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/limits.h"
#include "core/result.h"
#include "store/store.h"
#include "training/decision.h"
#include "training/epoch.h"
#include "training/plan.h"

namespace kova::store {

// ---------------------------------------------------------------------------
// The executor table

// How payload bytes are reached: "mmap-direct", "materialized-bytes",
// "file-stream".
enum class PhysicalAccess : std::uint8_t { MmapDirect, MaterializedBytes, FileStream };
std::string_view physical_access_name(PhysicalAccess access);

// "bounded-mmap-lookahead-v1", "bounded-materialized-groups-v1",
// "bounded-file-stream-lookahead-v1", "bounded-preferred-mmap-fallback-v1".
enum class ExecutorImplementation : std::uint8_t {
  BoundedMmapLookahead,
  BoundedMaterializedGroups,
  BoundedFileStreamLookahead,
  BoundedPreferredMmapFallback,
};
std::string_view executor_implementation_name(ExecutorImplementation implementation);

struct Executor {
  PhysicalAccess access = PhysicalAccess::MmapDirect;
  ExecutorImplementation implementation = ExecutorImplementation::BoundedMmapLookahead;
  bool operator==(const Executor&) const = default;
};

// The executor of a backing under a payload access policy:
//
//   access        bytes-zero-copy         path-private-validation  path-verified-read
//   prefer-mmap   refused                 mmap-direct, mmap-la     file-stream, fallback
//   require-mmap  refused                 mmap-direct, mmap-la     refused
//   materialize   materialized, groups    refused                  refused
//   stream        refused                 file-stream, stream-la   file-stream, stream-la
//
// A refusal (Invalid) names the backing the plan requires; refusing a
// prefer-mmap plan on bytes also names the openers whose backings run it.
// No pair is ever run on another executor than this table's.
Result<Executor> select_executor(StoreBacking backing, training::PayloadAccessPolicy access);

// ---------------------------------------------------------------------------
// Row grouping

// The sizes (row counts) of the consecutive groups of rows with payload
// lengths `lengths`, in delivery order. fixed-rows n: groups of n rows, the
// last one shorter. target-bytes t: greedy; a group takes rows while the
// sum of their lengths stays at or below t, and always at least one row
// (a row longer than t is a group of its own); a sum that overflows is
// refused. A grouping outside its range (fixed-rows 0) is an internal
// fault: plans are checked before they run.
Result<std::vector<std::size_t>> group_rows(const training::RowGrouping& grouping,
                                            std::span<const std::uint64_t> lengths);

// ---------------------------------------------------------------------------
// Records

// The implementation descriptor: training canonical JSON with the keys
// "executor", "payload_access", "plan_id", "profile" and "schema"
// ("org.glenhaven.kova.training.execution-implementation-v1").
struct ImplementationDescriptor {
  Executor executor;
  ContentId plan_id;
  training::TrainingProfile profile = training::TrainingProfile::Balanced;
  bool operator==(const ImplementationDescriptor&) const = default;
};
std::string implementation_descriptor_json(const ImplementationDescriptor& descriptor);

// What a run of part of a rank's epoch delivered: every position of the
// rank at or after `start` except `skipped_positions` (this rank's positions
// at or after `start` that were left out, ascending). A receipt carries it
// exactly when the run left out a position of the rank's share, so a
// segment's receipt is never mistaken for a whole epoch's.
struct DeliveredSegment {
  std::uint64_t start = 0;
  std::vector<std::uint64_t> skipped_positions;
  bool operator==(const DeliveredSegment&) const = default;
};

// What one run observed. The epoch fields are set together for an epoch run
// and all empty for a plan run (JSON null).
struct ObservedTrace {
  StoreBacking backing = StoreBacking::BytesZeroCopy;
  std::uint64_t cache_budget_bytes = 0;
  // 0 for mmap-direct, the artifact length for materialized-bytes, the most
  // bytes held in the read-ahead queue for file-stream.
  std::uint64_t cache_peak_bytes = 0;
  std::optional<ContentId> epoch_id;
  std::optional<ContentId> global_schedule_id;
  std::uint64_t group_count = 0;
  std::uint64_t logical_bytes = 0;
  PhysicalAccess payload_access = PhysicalAccess::MmapDirect;
  ContentId plan_id;
  // The most rows held or touched ahead of the row being delivered.
  std::uint64_t prefetch_rows_observed = 0;
  training::TrainingProfile profile = training::TrainingProfile::Balanced;
  std::optional<std::uint32_t> rank;
  std::uint64_t row_count = 0;
  std::optional<ContentId> stochastic_node_id;
  std::optional<std::uint32_t> world_size;
  // Set only for a segment of an epoch.
  std::optional<DeliveredSegment> segment;
  bool operator==(const ObservedTrace&) const = default;
};
// Training canonical JSON of the trace, "schema" being
// "org.glenhaven.kova.training.observed-execution-v1": 16 keys, plus
// "skipped_positions" (a list) and "start" for a segment. Without a segment
// the bytes are those of every trace before segments existed.
std::string observed_trace_json(const ObservedTrace& trace);

// The receipt both execute entry points return. Digests are lower-case hex
// text of SHA-256; identities are ContentIds (their text is .hex()). The
// binding's dictionary has exactly the keys of the members marked [key],
// with the same names; optional members are None when empty, except the
// segment, whose two keys are present only for a segment.
struct ObservedReceipt {
  std::optional<std::uint64_t> activation_barrier;  // [key] the barrier given
  std::uint64_t applied_decision_count = 0;         // [key]
  ContentId decision_log_id;                        // [key] the snapshot's
  std::optional<ContentId> epoch_id;                // [key]
  std::optional<ContentId> global_schedule_id;      // [key]
  std::string implementation_id;                    // [key] SHA-256 of implementation_json
  std::uint64_t logical_bytes = 0;                  // [key]
  std::string logical_payload_sha256;               // [key] over the delivered payloads
  std::string observed_trace_id;                    // [key] SHA-256 of observed_trace_json
  std::string observed_trace_json;                  // [key]
  std::string physical_artifact_sha256;             // [key] the store's
  ContentId plan_id;                                // [key]
  training::TrainingProfile profile = training::TrainingProfile::Balanced;  // [key] its name
  std::optional<std::uint32_t> rank;                // [key]
  std::uint64_t row_count = 0;                      // [key]
  std::string row_ids_sha256;                       // [key] over "<64 hex digits>\0" per row
  ContentId snapshot_id;                            // [key] the store's
  std::optional<ContentId> stochastic_node_id;      // [key]
  std::optional<std::uint32_t> world_size;          // [key]
  // [keys "start", "skipped_positions", only when set] as in the trace.
  std::optional<DeliveredSegment> segment;

  // Not dictionary keys: the records behind the two identities, and the
  // plan that ran.
  std::string implementation_json;
  ImplementationDescriptor implementation;
  ObservedTrace trace;
  training::ExecutionPlan plan;

  bool operator==(const ObservedReceipt&) const = default;
};

// ---------------------------------------------------------------------------
// Entry points

// The compiled epoch with its identity: the dictionary of compile_epoch is
// "epoch" (epoch.epoch), "decision_log_id", "epoch_id", "global_rows",
// "global_schedule_id", "rank", "rows" (each "global_index", "logical_id",
// "occurrence", "stochastic_seed"), "stochastic_node_id" and "world_size".
struct StoreEpoch {
  training::CompiledEpoch epoch;
  ContentId epoch_id;
};
// The epoch an entry point compiles, from its arguments: rank and world size
// are given together or not at all. Neither is rank 0 of a world of 1; one
// without the other is refused (Invalid) rather than completed with a
// default, which would silently compile another rank's share (a world size
// alone) or a rank outside its world (a rank alone). Their values are
// checked by the epoch compilation.
Result<training::EpochTarget> epoch_target(std::uint64_t epoch, const ContentId& stochastic_node,
                                           std::optional<std::uint32_t> rank, std::optional<std::uint32_t> world_size);

// The epoch of the store's rows under the embedded program and spec, with
// the snapshot's decision log identity: the authority and schedule checks
// of a run, without a barrier or a plan (the schedule does not depend on
// the physical plan).
Result<StoreEpoch> compile_store_epoch(const TrainingWindowStore& store, const training::EpochTarget& target);

// Which of a rank's epoch positions an epoch run delivers: those at or after
// the global position `start`, less `skip_positions`. The skip list holds
// global positions of the epoch (any rank's: a resumption state is global,
// and positions of other ranks leave nothing out), ascending, each once and
// each at or after `start`. The list is borrowed for the call.
struct EpochSegment {
  std::uint64_t start = 0;
  std::span<const std::uint64_t> skip_positions;
};
// A skip list can name each position of an epoch once, and an epoch has at
// most this many positions (the bound on a snapshot's rows and on a
// sampler's draws). A longer list is refused by check_skip_count, which the
// binding calls before it converts a single element.
inline constexpr std::uint64_t kMaxSkipPositions = kMaxListEntries;
Result<void> check_skip_count(std::size_t count);

// What a test (or a caller that wants the rows) sees of each delivery, after
// the row is verified and hashed into the receipt. `bytes` is valid only
// during the call.
struct DeliveryEvent {
  std::size_t position = 0;  // in delivery order, from 0
  std::size_t group = 0;     // index of the row's group
  const training::TrainingRow* row = nullptr;
  std::span<const std::uint8_t> bytes;
  std::uint64_t rows_ahead = 0;  // rows touched ahead (memory) or queued behind it (file-stream)
  std::uint64_t held_bytes = 0;  // read-ahead queue bytes including this row (file-stream), else 0
};
class DeliveryObserver {
 public:
  virtual ~DeliveryObserver() = default;
  virtual void delivered(const DeliveryEvent& event) = 0;
};

// Runs the plan over all rows in snapshot order.
Result<ObservedReceipt> execute_training_plan(const TrainingWindowStore& store,
                                              std::optional<std::uint64_t> activation_barrier,
                                              DeliveryObserver* observer = nullptr);

// Compiles the epoch and the plan in force from the same embedded program
// and decision log and runs the plan over this rank's rows in schedule
// order: all of them, or the segment's. A segment whose skip list is not
// ascending, unique and at or after its start is refused before the plan is
// compiled; a start past the epoch's end, or a skip position outside the
// epoch, once the epoch is compiled. A segment that leaves this rank no row
// is refused as an empty run. The receipt states the segment unless it left
// out none of this rank's positions (none lies below the start, none was
// skipped), in which case it is the whole share's receipt byte for byte.
Result<ObservedReceipt> execute_training_epoch(const TrainingWindowStore& store, const training::EpochTarget& target,
                                               std::optional<std::uint64_t> activation_barrier,
                                               DeliveryObserver* observer = nullptr);
Result<ObservedReceipt> execute_training_epoch(const TrainingWindowStore& store, const training::EpochTarget& target,
                                               std::optional<std::uint64_t> activation_barrier,
                                               const EpochSegment& segment, DeliveryObserver* observer = nullptr);

// ---------------------------------------------------------------------------
// Steps of a run, each with its own refusal, exposed so that a refusal no
// verified store can reach is still pinned by a test.

// An epoch run needs the snapshot's embedded spec, program and decision
// log, checked in that order.
Result<void> require_replay_authority(const training::TrainingSnapshot& snapshot);
// The store's row of each row of the compiled epoch, in schedule order; a
// scheduled row the store does not hold is refused.
Result<std::vector<const training::TrainingRow*>> held_epoch_rows(const TrainingWindowStore& store,
                                                                  const training::CompiledEpoch& epoch);
// A payload's bytes inside the bytes held in memory; an extent that
// overflows or leaves them is refused.
Result<std::span<const std::uint8_t>> held_row_bytes(std::span<const std::uint8_t> held,
                                                     const PayloadLocation& location);
// `total` + `length`, the logical bytes of a run, refused on overflow.
Result<std::uint64_t> add_logical_bytes(std::uint64_t total, std::uint64_t length);

}  // namespace kova::store
