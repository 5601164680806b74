// verify_training_decision_replay, verify_training_source_equivalence and
// seal_training_continual_promotion: each converts its arguments step by
// step, between the native steps of store/acceptance.h, so that the first
// failing check decides the message, and returns the receipt or record with
// its canonical bytes. Lists are bounded by their C-level length before any
// item is looked at; no Python code runs while they are walked.
#include <string>
#include <string_view>
#include <vector>

#include "python/registry.h"
#include "python/result_values.h"
#include "python/training_convert.h"
#include "store/acceptance.h"

namespace kova::py {
namespace {

// ---- verify_training_decision_replay -----------------------------------------

constexpr Param kReplayParams[] = {{"snapshot", true}, {"spec", true}, {"decision_log", true}, {"records", true}};

// Each input is converted and checked just before the native step that needs it. A bad snapshot is
// therefore reported before a bad spec, a bad spec before a bad log, and a bad log before bad
// records; any failure returns null with the exception set.
PyObject* verify_training_decision_replay(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"verify_training_decision_replay", kReplayParams, 0};
  PyObject* values[4];
  // parse_arguments fills values in kReplayParams order: snapshot, spec, decision_log, records.
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;

  std::span<const std::uint8_t> artifact;
  if (!convert_bytes(values[0], "snapshot", &artifact)) return nullptr;
  // The caller's bytes outlive the call; the store reads them in place.
  auto snapshot = store::TrainingWindowStore::open_bytes(artifact);
  if (!snapshot) return raise_failure(snapshot.error());

  training::TrainingSpec spec;
  if (!convert_training_spec(values[1], "spec", &spec)) return nullptr;

  std::span<const std::uint8_t> log_bytes;
  if (!convert_bytes(values[2], "decision_log", &log_bytes)) return nullptr;
  // The log is handed over as text, a char view of the same bytes.
  auto log = store::decode_acceptance_decision_log(
      std::string_view(reinterpret_cast<const char*>(log_bytes.data()), log_bytes.size()));
  if (!log) return raise_failure(log.error());

  std::vector<training::DecisionRecord> records;
  // The count name labels the record-count bound in its message; the promotion's nested replays
  // pass a different one.
  if (!convert_decision_records(values[3], "records", "decision replay record count", &records)) return nullptr;

  // Only after every input has converted does the native check replay the records against the
  // snapshot, spec and log, returning the receipt together with its identity and canonical JSON.
  auto verified = store::verify_snapshot_decision_replay(*snapshot, spec, *log, records);
  if (!verified) return raise_failure(verified.error());
  // The receipt goes back as bytes under "receipt", next to its identity "receipt_id";
  // record_count becomes a Python int from the unsigned count.
  return make_dict({
      {"decision_log_id", identity_str(verified->receipt.decision_log_id)},
      {"spec_id", identity_str(verified->receipt.spec_id)},
      {"record_count", PyLong_FromUnsignedLongLong(verified->receipt.record_count)},
      {"receipt_id", identity_str(verified->receipt_id)},
      {"receipt", to_bytes(std::string_view(verified->receipt_json))},
  });
}

// ---- verify_training_source_equivalence --------------------------------------

constexpr Param kEquivalenceParams[] = {{"first", true}, {"second", true}};

PyObject* verify_training_source_equivalence(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  // The 2 here, unlike the 0 of the other signatures, matches the docstring's "(first, second)"
  // without "*", so both artifacts may be given by position.
  static constexpr Signature sig{"verify_training_source_equivalence", kEquivalenceParams, 2};
  PyObject* values[2];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::span<const std::uint8_t> first;
  std::span<const std::uint8_t> second;
  // The second artifact is converted only once the first has converted, so a non-bytes first is
  // the one reported.
  if (!convert_bytes(values[0], "first", &first) || !convert_bytes(values[1], "second", &second)) return nullptr;
  auto verified = store::verify_artifact_source_equivalence(first, second);
  if (!verified) return raise_failure(verified.error());
  // The receipt is read through a reference into `verified`, which lives until the dict below is
  // built.
  const training::SourceEquivalenceReceipt& r = verified->receipt;
  return make_dict({
      {"first_snapshot_id", identity_str(r.first_snapshot_id)},
      {"second_snapshot_id", identity_str(r.second_snapshot_id)},
      {"logical_windows_id", identity_str(r.logical_windows_id)},
      {"first_dataset_roots_id", identity_str(r.first_dataset_roots_id)},
      {"second_dataset_roots_id", identity_str(r.second_dataset_roots_id)},
      {"row_count", PyLong_FromUnsignedLongLong(r.row_count)},
      {"first_dataset_root_count", PyLong_FromUnsignedLongLong(r.first_dataset_root_count)},
      {"second_dataset_root_count", PyLong_FromUnsignedLongLong(r.second_dataset_root_count)},
      {"receipt_id", identity_str(verified->receipt_id)},
      {"receipt", to_bytes(std::string_view(verified->receipt_json))},
  });
}

// ---- seal_training_continual_promotion ---------------------------------------

enum PromotionArg : std::size_t { kSubscriptionId, kEvents, kSpec, kSnapshots, kDecisionLogs, kDecisionReplays };

// Entries must follow PromotionArg's order: the check loop reads kPromotionParams[arg].name by
// enum value, so reordering one without the other names the wrong argument in errors.
constexpr Param kPromotionParams[] = {{"subscription_id", true}, {"events", true},        {"spec", true},
                                      {"snapshots", true},       {"decision_logs", true}, {"decision_replays", true}};

// A list argument (a subclass counts; its C-level length is what is read).
bool require_list(PyObject* obj, const char* param) {
  // PyList_Check accepts subclasses; afterwards only PyList_Size and PyList_GetItem read them, so
  // no overridden method of a subclass runs.
  if (PyList_Check(obj)) return true;
  // The comparison turns the raising helper's result into this function's bool, false with the
  // TypeError set when the helper returns null.
  return raise_type_error(std::string("argument '") + param + "': must be list, not " + type_name(obj)) != nullptr;
}

// Only called on objects already checked to be lists, so the -1 that PyList_Size reports for a
// non-list never reaches the cast.
std::size_t list_size(PyObject* list) { return static_cast<std::size_t>(PyList_Size(list)); }

// Item i of a list whose length was read before; a list shortened since
// (which no code run here can do) is a fault, never a crash.
PyObject* list_item(PyObject* list, std::size_t i) {
  // The length is read again on each access, so an index past the present end raises a fault
  // instead of reading beyond the item array.
  if (i >= list_size(list)) {
    raise_fault("list changed while it was converted");
    return nullptr;
  }
  // A borrowed reference: the list owns the item, and nothing runs between this read and its use.
  return PyList_GetItem(list, static_cast<Py_ssize_t>(i));
}

// Only used after PyBytes_Check has passed; the span borrows the bytes object's buffer, which the
// list item keeps alive for the call.
std::span<const std::uint8_t> bytes_of(PyObject* obj) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(obj, &data, &size);
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

PyObject* seal_training_continual_promotion(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"seal_training_continual_promotion", kPromotionParams, 0};
  PyObject* values[6];
  // parse_arguments fills values in kPromotionParams order, which PromotionArg mirrors, so the
  // enum indexes them.
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::string_view subscription_text;
  // subscription_id is only checked to be a str here; its content key is read in step 4, after
  // every list has been counted and decoded.
  if (!convert_str(values[kSubscriptionId], "subscription_id", &subscription_text)) return nullptr;
  // The four list arguments are checked in parameter order, so a tuple given as snapshots fails
  // with "argument 'snapshots': must be list, not tuple" before any length is read.
  for (const std::size_t arg : {kEvents, kSnapshots, kDecisionLogs, kDecisionReplays}) {
    if (!require_list(values[arg], kPromotionParams[arg].name)) return nullptr;
  }
  PyObject* const snapshots = values[kSnapshots];
  PyObject* const logs = values[kDecisionLogs];
  PyObject* const replays = values[kDecisionReplays];

  // 1. Counts, before any item is looked at.
  auto inputs = store::ContinualPromotionInputs::bounded(list_size(values[kEvents]), list_size(snapshots),
                                                         list_size(logs), list_size(replays));
  // Counts alone can refuse the call: no snapshot is opened while any of the four lengths is out
  // of bounds.
  if (!inputs) return raise_failure(inputs.error());

  // 2. Snapshots, decoded one by one with the aggregate row bound.
  const std::size_t snapshot_count = list_size(snapshots);
  // snapshot_count is read once, while list_item rereads the length at each index.
  for (std::size_t i = 0; i < snapshot_count; ++i) {
    PyObject* item = list_item(snapshots, i);
    if (item == nullptr) return nullptr;
    // A non-bytes item raises ValueError carrying store::kContinualSnapshotNotBytes, unlike the
    // TypeError of a non-list argument above.
    if (!PyBytes_Check(item)) return raise_value_error(store::kContinualSnapshotNotBytes);
    // add_snapshot reads each snapshot's bytes in place and applies the aggregate row bound over
    // the snapshots added so far.
    if (auto added = inputs->add_snapshot(bytes_of(item)); !added) return raise_failure(added.error());
  }

  // 3. Decision logs, then the replays' record counts.
  const std::size_t log_count = list_size(logs);
  for (std::size_t i = 0; i < log_count; ++i) {
    PyObject* item = list_item(logs, i);
    if (item == nullptr) return nullptr;
    if (!PyBytes_Check(item)) return raise_value_error(store::kContinualLogNotBytes);
    const auto bytes = bytes_of(item);
    // Each log is passed as a char view over the same bytes, in list order.
    auto added = inputs->add_decision_log(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!added) return raise_failure(added.error());
  }
  const std::size_t replay_count = list_size(replays);
  for (std::size_t i = 0; i < replay_count; ++i) {
    PyObject* item = list_item(replays, i);
    if (item == nullptr) return nullptr;
    // Each replay must itself be a list. Only its length is taken in this pass, so every record
    // count is bounded before any record is converted in step 5.
    if (!PyList_Check(item)) return raise_value_error(store::kContinualReplayNotList);
    if (auto added = inputs->add_replay_count(list_size(item)); !added) return raise_failure(added.error());
  }

  // 4. The subscription identity and the events.
  ContentId subscription_id;
  // The str checked at the start is now read as a content key; a malformed key fails here, after
  // all the bounds.
  if (!convert_content_key(values[kSubscriptionId], &subscription_id)) return nullptr;
  std::vector<training::SubscriptionEvent> events;
  if (!convert_subscription_events(values[kEvents], "events", &events)) return nullptr;

  // 5. The spec, then each replay's receipt from its log, in order.
  training::TrainingSpec spec;
  // The spec is converted before the replays because add_replay takes it with each replay's
  // records.
  if (!convert_training_spec(values[kSpec], "spec", &spec)) return nullptr;
  for (std::size_t i = 0; i < replay_count; ++i) {
    // The replays list is walked a second time; step 3 already checked that each item is a list.
    PyObject* item = list_item(replays, i);
    if (item == nullptr) return nullptr;
    std::vector<training::DecisionRecord> records;
    // The nested count name sets this bound's message apart from
    // verify_training_decision_replay's.
    if (!convert_decision_records(item, "decision_replays", "nested decision replay record count", &records)) {
      return nullptr;
    }
    // add_replay builds the replay's receipt from its log, in order, so the i-th replay goes with
    // the i-th decision log added in step 3.
    if (auto added = inputs->add_replay(spec, records); !added) return raise_failure(added.error());
  }

  // 6. Seal.
  auto sealed = inputs->seal(subscription_id, events, spec);
  // Sealing takes the subscription, events and spec; the snapshots, logs and replays are already
  // held by `inputs`.
  if (!sealed) return raise_failure(sealed.error());
  // The closed subscription and the promotion come back as canonical bytes next to their
  // identities; entry_count is the promotion's entry count as a Python int.
  return make_dict({
      {"closed_subscription_id", identity_str(sealed->subscription_id)},
      {"closed_subscription", to_bytes(std::string_view(sealed->subscription_json))},
      {"entry_count", PyLong_FromSize_t(sealed->promotion.entries.size())},
      {"promotion_id", identity_str(sealed->promotion_id)},
      {"promotion", to_bytes(std::string_view(sealed->promotion_json))},
  });
}

// All three functions take vectorcall arguments with keyword names, as their parse_arguments calls
// expect.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// Each entry wraps its function in guarded<...>; the docstrings hold only the text signature
// before "--", which gives the signature for introspection.
PyMethodDef fn_verify_training_decision_replay = {
    "verify_training_decision_replay", as_cfunction(guarded<verify_training_decision_replay>), kFast,
    "verify_training_decision_replay(*, snapshot, spec, decision_log, records)\n--\n\n"};

PyMethodDef fn_verify_training_source_equivalence = {
    "verify_training_source_equivalence", as_cfunction(guarded<verify_training_source_equivalence>), kFast,
    "verify_training_source_equivalence(first, second)\n--\n\n"};

PyMethodDef fn_seal_training_continual_promotion = {
    "seal_training_continual_promotion", as_cfunction(guarded<seal_training_continual_promotion>), kFast,
    "seal_training_continual_promotion(*, subscription_id, events, spec, snapshots, decision_logs, "
    "decision_replays)\n--\n\n"};

}  // namespace kova::py
