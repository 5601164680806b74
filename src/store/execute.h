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
//   execute_training_epoch one rank's rows of one epoch in schedule order
//
// Checks, first failing check first (every message is kind Invalid unless
// said otherwise):
//
//   1. Epoch entry points: an embedded TrainingSpec ("snapshot lacks
//      embedded TrainingSpec authority"), an executable program ("snapshot
//      lacks executable TrainingProgram authority") and an embedded decision
//      log ("snapshot lacks embedded decision-log replay authority").
//      compile_store_epoch stops its preconditions here: the schedule does
//      not depend on the physical plan, so it takes no activation barrier.
//   2. execute_training_plan on a snapshot without its spec, program or log
//      runs the profile's plan without overrides (0 applied decisions); an
//      activation barrier given to it fails with "activation_barrier
//      requires a replay-ready snapshot".
//   3. A decision log with records needs a barrier: "activation_barrier is
//      required to replay a non-empty decision log". The plan is the
//      profile's plan with the decisions replayed up to the barrier (its
//      failures are training errors); the applied count is the number of
//      leading records whose barrier is at most the given one.
//   4. Epochs: the schedule is compiled from the same program, spec and log
//      (training errors), and every scheduled row must be held: "compiled
//      epoch references a row outside the validated snapshot".
//   5. "canonical execution requires at least one training row".
//   6. The executor of the backing and the plan's payload access
//      (select_executor, with its refusals).
//   7. The row groups (group_rows: "training row group byte count
//      overflow").
//   8. The executor runs; its messages are listed with execute_* below.
//
// No row is read before steps 1 to 7 pass. A failure returns no receipt
// and leaves nothing behind (buffers are released, the file mutex is
// unlocked).
//
// Verification: every delivered row's payload identity is compared with
// the sealed one exactly once per run, on the bytes that are delivered. In
// memory (the caller's bytes, the private read-only mapping) and in the
// read-ahead queue (rows already copied out of the file) those bytes cannot
// change between the look-ahead and the delivery, so a row verified when it
// is first touched is not hashed again when it is delivered; the receipt
// still describes verified bytes only, and is the same as if every touch
// verified again. The first row under a look-ahead is verified after the
// rows ahead of it, at its own delivery. The payload SHA-256 is fed in
// delivery order in the same pass that verifies a row (the rows a first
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
//   prefer-mmap   refused (a)             mmap-direct, mmap-la     file-stream, fallback
//   require-mmap  refused (b)             mmap-direct, mmap-la     refused (c)
//   materialize   materialized, groups    refused (d)              refused (d)
//   stream        refused (e)             file-stream, stream-la   file-stream, stream-la
//
//   (a) "canonical acceptance execution requires preferred mmap backing:
//        open the artifact with open_path or open_verified_path" (the
//        refusal, then the openers whose backings run the plan)
//   (b) "canonical training plan requires mmap backing"
//   (c) "canonical training plan requires immutable mmap backing;
//        verified-read backing is disk-optimized"
//   (d) "canonical training plan requires materialized bytes backing"
//   (e) "canonical training plan requires file-stream backing"
Result<Executor> select_executor(StoreBacking backing, training::PayloadAccessPolicy access);

// ---------------------------------------------------------------------------
// Row grouping

// The sizes (row counts) of the consecutive groups of rows with payload
// lengths `lengths`, in delivery order. fixed-rows n: groups of n rows, the
// last one shorter. target-bytes t: greedy; a group takes rows while the
// sum of their lengths stays at or below t, and always at least one row
// (a row longer than t is a group of its own); a sum that overflows is
// "training row group byte count overflow". A grouping outside its range
// (fixed-rows 0) is an internal fault: plans are checked before they run.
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
  bool operator==(const ObservedTrace&) const = default;
};
// Training canonical JSON of the trace with its 16 keys, "schema" being
// "org.glenhaven.kova.training.observed-execution-v1".
std::string observed_trace_json(const ObservedTrace& trace);

// The receipt both execute entry points return. Digests are lower-case hex
// text of SHA-256; identities are ContentIds (their text is .hex()). The
// binding's dictionary has exactly the keys of the members marked [key],
// with the same names; optional members are None when empty.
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
// without the other is refused with "rank and world_size must be given
// together" (kind Invalid) rather than completed with a default, which
// would silently compile another rank's share (a world size alone) or a
// rank outside its world (a rank alone). Their values are checked by the
// epoch compilation.
Result<training::EpochTarget> epoch_target(std::uint64_t epoch, const ContentId& stochastic_node,
                                           std::optional<std::uint32_t> rank, std::optional<std::uint32_t> world_size);

// Checks 1 and 4 (no barrier, no plan): the epoch of the store's rows
// under the embedded program and spec, with the snapshot's decision log
// identity.
Result<StoreEpoch> compile_store_epoch(const TrainingWindowStore& store, const training::EpochTarget& target);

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

// Runs the plan over all rows in snapshot order. Executor failures, first
// failing first, as they are met row by row:
//   "materialized training artifact exceeds canonical cache budget"
//     (materialized-bytes, before any row is read);
//   "training row extent overflow", "training row is outside held artifact"
//     (in memory);
//   "seek training row: {error}", "read training row: {error}" (kind Io,
//     file-stream; reads are positioned, so a seek never fails);
//   "streaming training lookahead exceeds canonical cache budget"
//     (a row that does not fit into an empty queue);
//   "held training payload mismatch: expected {sealed}, got {actual}";
//   "logical training byte count overflow".
// The file-stream executors hold the store's file mutex for the whole run
// (a std::mutex is never left poisoned, so "training artifact file lock is
// poisoned" cannot occur). Broken queue or cache accounting is a Fault:
// "streaming execution queue underflow", "streaming cache accounting
// underflow".
Result<ObservedReceipt> execute_training_plan(const TrainingWindowStore& store,
                                              std::optional<std::uint64_t> activation_barrier,
                                              DeliveryObserver* observer = nullptr);

// Compiles the epoch and the plan in force from the same embedded program
// and decision log and runs the plan over this rank's rows in schedule
// order. The same executor failures as execute_training_plan.
Result<ObservedReceipt> execute_training_epoch(const TrainingWindowStore& store, const training::EpochTarget& target,
                                               std::optional<std::uint64_t> activation_barrier,
                                               DeliveryObserver* observer = nullptr);

}  // namespace kova::store
