// TrainingWindowStore.compile_epoch, execute_training_plan and
// execute_training_epoch: argument conversion, one call into the native
// execution (store/execute.h), and the compiled epoch or the observed
// receipt as a dictionary. Integers are Python ints within their width;
// bool and objects that only convert through __index__ are refused, so no
// Python code runs while the arguments are read.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/result_values.h"
#include "python/store_object.h"
#include "python/training_convert.h"
#include "store/execute.h"
#include "training/plan.h"

namespace kova::py {
namespace {

// Upper bounds handed to convert_uint as its max; kU32Max also picks the "2**32" wording of the
// range error, and any other max is reported as "2**64".
constexpr std::uint64_t kU32Max = 0xffffffffULL;
constexpr std::uint64_t kU64Max = ~0ULL;

// An int (a subclass counts, bool does not) in [0, max]; TypeError
// "argument '<param>': ..." otherwise.
bool convert_uint(PyObject* obj, const char* param, std::uint64_t max, std::uint64_t* out) {
  // The wording is chosen by exact comparison with kU32Max, so a bound other than the two
  // constants here would still be described as below 2**64.
  const char* const range = max == kU32Max ? "2**32" : "2**64";
  // bool is tested first because it is an int subclass and PyLong_Check alone would accept it;
  // PyLong_Check takes other int subclasses, and nothing that only has __index__ is tried, so no
  // Python code runs.
  if (PyBool_Check(obj) || !PyLong_Check(obj)) {
    return raise_type_error(std::string("argument '") + param + "': must be int, not " + type_name(obj)) != nullptr;
  }
  // For an int, a negative value or one above 2**64-1 makes this raise OverflowError and return
  // the all-ones value.
  const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
  // The all-ones result is also the valid value 2**64-1, so only PyErr_Occurred tells the cases
  // apart: 2**64-1 with kU64Max is stored, while with kU32Max it falls through to the range error.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Any error other than overflow propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    // Overflow is cleared so the TypeError below replaces it: -1 or 2**64 both end as "must be a
    // non-negative integer below 2**64".
    PyErr_Clear();
  } else if (value <= max) {
    *out = value;
    return true;
  }
  // Reached on overflow and on a value that fits 64 bits but exceeds max, e.g. 2**32 for rank.
  return raise_type_error(std::string("argument '") + param + "': must be a non-negative integer below " + range) !=
         nullptr;
}

// An optional u32 parameter: absent or None is nothing.
bool convert_optional_u32(PyObject* obj, const char* param, std::optional<std::uint32_t>* out) {
  // Absent and None both reset the optional, so the native side sees no value rather than zero.
  if (is_absent(obj)) {
    out->reset();
    return true;
  }
  std::uint64_t value = 0;
  if (!convert_uint(obj, param, kU32Max, &value)) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

// The activation barrier as a full 64-bit value, absent or None meaning no barrier; errors always
// name "activation_barrier".
bool convert_barrier(PyObject* obj, std::optional<std::uint64_t>* out) {
  if (is_absent(obj)) {
    out->reset();
    return true;
  }
  std::uint64_t value = 0;
  if (!convert_uint(obj, "activation_barrier", kU64Max, &value)) return false;
  *out = value;
  return true;
}

// The global position an epoch run starts at: absent or None is 0.
bool convert_start(PyObject* obj, std::uint64_t* out) {
  *out = 0;
  // out is zeroed first, so the absent case leaves 0, and the short-circuit skips conversion
  // entirely.
  return is_absent(obj) || convert_uint(obj, "start", kU64Max, out);
}

// skip_positions: absent, None, or a list or tuple of ints (a subclass
// counts, and is read as the list or tuple it is). Its length is read once
// and bounded before any element is looked at; elements are read as the
// ints they are, so no Python code runs and the container cannot change
// while it is read. Their order and range are the native execution's to
// check.
bool convert_skip_positions(PyObject* obj, std::vector<std::uint64_t>* out) {
  // Absent leaves out untouched, so callers must pass an empty vector to get no skips.
  if (is_absent(obj)) return true;
  const bool list = PyList_Check(obj);
  if (!list && !PyTuple_Check(obj)) {
    return raise_type_error("argument 'skip_positions': must be a list or tuple of int, not " + type_name(obj)) !=
           nullptr;
  }
  // The size is read once and is the loop's only bound; elements are fetched by index, never by
  // iteration.
  const Py_ssize_t size = list ? PyList_Size(obj) : PyTuple_Size(obj);
  if (size < 0) return false;
  // The count check runs before reserve, so an oversized list fails before any allocation for it.
  if (auto bounded = store::check_skip_count(static_cast<std::size_t>(size)); !bounded) {
    return raise_failure(bounded.error()) != nullptr;
  }
  out->reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // The index is below the size read once, so a null item only comes from a lookup error.
    PyObject* item = list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i);  // borrowed
    std::uint64_t position = 0;
    // The first bad element fails the whole argument, leaving out partly filled; errors name
    // "skip_positions" without the element's index.
    if (item == nullptr || !convert_uint(item, "skip_positions", kU64Max, &position)) return false;
    out->push_back(position);
  }
  return true;
}

// A str of 64 lower-case hexadecimal digits: TypeError for another type,
// ValueError "invalid 64-digit lowercase content key" for another text.
bool convert_node(PyObject* obj, ContentId* out) {
  // convert_str runs first so a non-str gets its TypeError naming stochastic_node_id before
  // convert_content_key judges the text.
  std::string_view text;
  if (!convert_str(obj, "stochastic_node_id", &text)) return false;
  return convert_content_key(obj, out);
}

// Epoch index and node, then rank and world size (both or neither, which
// the native epoch_target decides). Conversion failures come first, in
// parameter order.
bool convert_target(PyObject* epoch, PyObject* node, PyObject* rank, PyObject* world_size,
                    training::EpochTarget* out) {
  // The locals are written only by successful conversions; out is assigned only after epoch_target
  // accepts all four.
  std::uint64_t epoch_index = 0;
  ContentId stochastic_node;
  std::optional<std::uint32_t> rank_value;
  std::optional<std::uint32_t> world_value;
  // The short-circuit chain keeps parameter order, so with epoch_index=True and a bad node only
  // the epoch_index error is raised.
  if (!convert_uint(epoch, "epoch_index", kU64Max, &epoch_index) || !convert_node(node, &stochastic_node) ||
      !convert_optional_u32(rank, "rank", &rank_value) || !convert_optional_u32(world_size, "world_size", &world_value)) {
    return false;
  }
  // Pairing of rank and world size is left to epoch_target; its error is raised only after every
  // conversion has succeeded.
  auto target = store::epoch_target(epoch_index, stochastic_node, rank_value, world_value);
  if (!target) return raise_failure(target.error()) != nullptr;
  *out = *target;
  return true;
}

// The rows of a compiled epoch: one dict per row under keys made once per
// call.
PyObject* epoch_rows(const training::CompiledEpoch& epoch) {
  // The name order here must match the order of values built for each row below, since keys[k] is
  // paired with values[k].
  static constexpr std::array<const char*, 4> kNames = {"global_index", "logical_id", "occurrence",
                                                        "stochastic_seed"};
  // Zero-initialised so the Release guard can XDECREF all four slots even when interning stops
  // partway.
  std::array<PyObject*, 4> keys{};
  // The guard drops this function's key references on every return; each dict keeps its own
  // references.
  struct Release {
    std::array<PyObject*, 4>& keys;
    ~Release() {
      for (PyObject* key : keys) Py_XDECREF(key);
    }
  } release{keys};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Keys are made once per call and shared by every row's dict.
    keys[i] = PyUnicode_InternFromString(kNames[i]);
    if (keys[i] == nullptr) return nullptr;
  }
  // The list starts with empty slots that are filled in row order below.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(epoch.rows.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < epoch.rows.size(); ++i) {
    const training::CompiledEpochRow& row = epoch.rows[i];
    PyObject* item = PyDict_New();
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // Owned by the list from here on, so a failure below releases it.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
    // All four values are built before any is checked, so one failure still leaves the others to
    // release.
    const std::array<PyObject*, 4> values = {
        PyLong_FromUnsignedLongLong(row.global_index),
        identity_str(row.logical_id),
        PyLong_FromUnsignedLongLong(row.occurrence),
        PyLong_FromUnsignedLongLong(row.stochastic_seed),
    };
    bool ok = true;
    for (std::size_t k = 0; k < values.size(); ++k) {
      // After the first failure, later SetItem calls are skipped but every value is still
      // released; PyDict_SetItem takes its own reference, so this XDECREF does not free what the
      // dict holds.
      ok = ok && values[k] != nullptr && PyDict_SetItem(item, keys[k], values[k]) == 0;
      Py_XDECREF(values[k]);
    }
    // Dropping the list also drops every dict already placed in it, including this partly filled
    // one.
    if (!ok) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

// Maps a compiled epoch to a dict: epoch_id comes from the store's result, every other key from
// the CompiledEpoch, with rows built by epoch_rows.
PyObject* epoch_dict(const store::StoreEpoch& compiled) {
  const training::CompiledEpoch& epoch = compiled.epoch;
  return make_dict({
      {"epoch", PyLong_FromUnsignedLongLong(epoch.epoch)},
      {"decision_log_id", identity_str(epoch.decision_log_id)},
      {"epoch_id", identity_str(compiled.epoch_id)},
      {"global_rows", PyLong_FromUnsignedLongLong(epoch.global_rows)},
      {"global_schedule_id", identity_str(epoch.global_schedule_id)},
      {"rank", PyLong_FromUnsignedLong(epoch.rank)},
      {"rows", epoch_rows(epoch)},
      {"stochastic_node_id", identity_str(epoch.stochastic_node_id)},
      {"world_size", PyLong_FromUnsignedLong(epoch.world_size)},
  });
}

// Both branches return a new reference, None when the value is absent.
PyObject* optional_u32(const std::optional<std::uint32_t>& value) {
  return value ? PyLong_FromUnsignedLong(*value) : Py_NewRef(Py_None);
}

// Same fill pattern as epoch_rows: the list owns each item once set, so dropping it on a later
// failure frees earlier items.
PyObject* int_list(std::span<const std::uint64_t> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// The receipt's keys; a segment's receipt has "start" and
// "skipped_positions" besides.
PyObject* receipt_dict(const store::ObservedReceipt& receipt) {
  // Base receipt keys common to plan and epoch runs; optional fields use optional_u64,
  // optional_u32 or optional_identity, and the profile is given as its name.
  PyObject* dict = make_dict({
      {"activation_barrier", optional_u64(receipt.activation_barrier)},
      {"applied_decision_count", PyLong_FromUnsignedLongLong(receipt.applied_decision_count)},
      {"decision_log_id", identity_str(receipt.decision_log_id)},
      {"epoch_id", optional_identity(receipt.epoch_id)},
      {"global_schedule_id", optional_identity(receipt.global_schedule_id)},
      {"implementation_id", to_str(receipt.implementation_id)},
      {"logical_bytes", PyLong_FromUnsignedLongLong(receipt.logical_bytes)},
      {"logical_payload_sha256", to_str(receipt.logical_payload_sha256)},
      {"observed_trace_id", to_str(receipt.observed_trace_id)},
      {"observed_trace_json", to_str(receipt.observed_trace_json)},
      {"physical_artifact_sha256", to_str(receipt.physical_artifact_sha256)},
      {"plan_id", identity_str(receipt.plan_id)},
      {"profile", to_str(training::profile_name(receipt.profile))},
      {"rank", optional_u32(receipt.rank)},
      {"row_count", PyLong_FromUnsignedLongLong(receipt.row_count)},
      {"row_ids_sha256", to_str(receipt.row_ids_sha256)},
      {"snapshot_id", identity_str(receipt.snapshot_id)},
      {"stochastic_node_id", optional_identity(receipt.stochastic_node_id)},
      {"world_size", optional_u32(receipt.world_size)},
  });
  // Without a segment, or if building the base dict failed, the result is returned as it is, so
  // only segment receipts gain the two extra keys.
  if (dict == nullptr || !receipt.segment) return dict;
  // The short-circuit means skipped_positions is not built when adding start fails; either failure
  // drops the whole dict.
  if (!set_item(dict, "start", PyLong_FromUnsignedLongLong(receipt.segment->start)) ||
      !set_item(dict, "skipped_positions", int_list(receipt.segment->skipped_positions))) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

// Each table's order is the positional order and the index into values that the methods below
// read, and matches the signatures in the docstrings.
constexpr Param kCompileEpochParams[] = {
    {"epoch_index", true}, {"stochastic_node_id", true}, {"rank", false}, {"world_size", false}};
constexpr Param kPlanParams[] = {{"activation_barrier", false}};
constexpr Param kEpochParams[] = {{"epoch_index", true},
                                  {"stochastic_node_id", true},
                                  {"activation_barrier", false},
                                  {"rank", false},
                                  {"world_size", false},
                                  {"start", false},
                                  {"skip_positions", false}};

}  // namespace

PyObject* store_compile_epoch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The count 4 must equal the table's length and the size of values.
  static constexpr Signature sig{"compile_epoch", kCompileEpochParams, 4};
  PyObject* values[4];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  training::EpochTarget target;
  // Conversion and target errors are already raised when this returns false.
  if (!convert_target(values[0], values[1], values[2], values[3], &target)) return nullptr;
  auto compiled = store::compile_store_epoch(store_native(self), target);
  // A native compilation failure is raised as a Python exception; no dict is built.
  if (!compiled) return raise_failure(compiled.error());
  return epoch_dict(*compiled);
}

PyObject* store_execute_training_plan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"execute_training_plan", kPlanParams, 1};
  PyObject* values[1];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::optional<std::uint64_t> barrier;
  // Whether a barrier is required is decided natively, so None passes conversion here.
  if (!convert_barrier(values[0], &barrier)) return nullptr;
  // The barrier goes through as an optional; the native run replays the decision log up to it.
  auto receipt = store::execute_training_plan(store_native(self), barrier);
  if (!receipt) return raise_failure(receipt.error());
  return receipt_dict(*receipt);
}

PyObject* store_execute_training_epoch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"execute_training_epoch", kEpochParams, 7};
  PyObject* values[7];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  // Declaration order: epoch index, node, barrier, rank, world size, start,
  // skip positions. The barrier's conversion sits between the node's and
  // the rank's.
  std::uint64_t epoch_index = 0;
  ContentId stochastic_node;
  std::optional<std::uint64_t> barrier;
  std::optional<std::uint32_t> rank;
  std::optional<std::uint32_t> world_size;
  std::uint64_t start = 0;
  std::vector<std::uint64_t> skip_positions;
  // Every argument is converted before epoch_target runs, so rank given without world_size plus a
  // bad skip_positions reports the skip_positions TypeError, not the pairing error.
  if (!convert_uint(values[0], "epoch_index", kU64Max, &epoch_index) || !convert_node(values[1], &stochastic_node) ||
      !convert_barrier(values[2], &barrier) || !convert_optional_u32(values[3], "rank", &rank) ||
      !convert_optional_u32(values[4], "world_size", &world_size) || !convert_start(values[5], &start) ||
      !convert_skip_positions(values[6], &skip_positions)) {
    return nullptr;
  }
  // Built only after all conversions, unlike compile_epoch where convert_target does both steps.
  auto target = store::epoch_target(epoch_index, stochastic_node, rank, world_size);
  if (!target) return raise_failure(target.error());
  // A segment is always passed, even for the defaults start 0 and no skips; whether the receipt
  // carries segment keys is the native run's decision.
  auto receipt = store::execute_training_epoch(store_native(self), *target, barrier,
                                               store::EpochSegment{start, skip_positions});
  if (!receipt) return raise_failure(receipt.error());
  return receipt_dict(*receipt);
}

// The first line with the "--" separator is the form CPython reads as the method's text signature;
// the rest is the help text.
const char kCompileEpochDoc[] =
    "compile_epoch($self, epoch_index, stochastic_node_id, rank=None, world_size=None)\n--\n\n"
    "Compile one exact epoch of this rank before any physical delivery.\n\n"
    "rank and world_size are given together (ValueError \"rank and world_size must be\n"
    "given together\" otherwise); neither means rank 0 of a world of 1.\n\n"
    "The schedule comes from the embedded TrainingSpec, training program and decision\n"
    "log; it does not depend on the physical plan, so no activation barrier is taken.\n"
    "Returns a dict with \"epoch\", \"decision_log_id\", \"epoch_id\", \"global_rows\",\n"
    "\"global_schedule_id\", \"rank\", \"rows\" (dicts with \"global_index\", \"logical_id\",\n"
    "\"occurrence\" and \"stochastic_seed\"), \"stochastic_node_id\" and \"world_size\".";

// Same signature-line form; the defaults shown must agree with kPlanParams.
const char kExecuteTrainingPlanDoc[] =
    "execute_training_plan($self, activation_barrier=None)\n--\n\n"
    "Run the snapshot's canonical physical plan over every row in snapshot order and\n"
    "return the observed receipt.\n\n"
    "The plan is the profile's plan with the decision log replayed up to\n"
    "activation_barrier (required when the log has records). Every delivered payload is\n"
    "verified against its sealed identity, so the receipt describes verified bytes only.\n"
    "A backing that cannot honour the plan's payload access is refused, never substituted.\n"
    "Execution measures CPU-side payload access only.";

// The signature line spans two adjacent string literals that the compiler joins; its parameter
// order must match kEpochParams.
const char kExecuteTrainingEpochDoc[] =
    "execute_training_epoch($self, epoch_index, stochastic_node_id, activation_barrier=None, rank=None, "
    "world_size=None, start=None, skip_positions=None)\n--\n\n"
    "Compile one rank's epoch and the plan in force from the same embedded program and\n"
    "decision log, run the plan over the epoch's rows in schedule order, and return the\n"
    "observed receipt with the epoch's identities. rank and world_size are given together\n"
    "or not at all (rank 0 of a world of 1), as for compile_epoch.\n\n"
    "start (a global position, default 0) and skip_positions (a list or tuple of global\n"
    "positions, ascending, each once and at or after start) deliver only this rank's\n"
    "positions at or after start that are not skipped: the rest of an epoch a stopped\n"
    "run left. Skip positions of other ranks leave nothing out. A start past the\n"
    "epoch's end, or a skip position outside the epoch, is refused before any row is\n"
    "read. The receipt of such a segment has two more keys, \"start\" and\n"
    "\"skipped_positions\" (this rank's positions at or after start that were left out),\n"
    "which its observed trace states too; when no position of this rank was left out\n"
    "(none below start, none skipped) the receipt is exactly the whole share's.";

}  // namespace kova::py
