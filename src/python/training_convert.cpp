#include "python/training_convert.h"

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/hex.h"
#include "core/limits.h"


namespace kova::py {

namespace {

using namespace kova::training;
constexpr Py_ssize_t kTrainingListBound = static_cast<Py_ssize_t>(kMaxListEntries);

// ---------------------------------------------------------------------------
// Field names, interned once per process. Dictionary keys written as
// literals in Python are interned too, so most lookups end at a pointer
// comparison.

enum Field : std::uint8_t { kKind, kRows, kBytes, kKnob, kValue, kKey, kStrata, kDraws, kFieldCount };

constexpr std::array<std::string_view, kFieldCount> kFieldText = {"kind", "rows",   "bytes", "knob",
                                                                  "value", "key", "strata", "draws"};

PyObject* g_names_slot = nullptr;
PyObject* g_names[kFieldCount] = {};

PyObject* create_names() {
  PyObject* tuple = PyTuple_New(kFieldCount);
  if (tuple == nullptr) return nullptr;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    PyObject* name = PyUnicode_InternFromString(std::string(kFieldText[i]).c_str());
    if (name == nullptr) {
      Py_DECREF(tuple);
      return nullptr;
    }
    g_names[i] = name;  // kept alive by the tuple, which lives for the process
    PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), name);
  }
  return tuple;
}

bool ensure_names() { return create_once(&g_names_slot, create_names) != nullptr; }

// ---------------------------------------------------------------------------
// Text of Python strings.

// The UTF-8 text of a str, or nullopt (with no exception left set) when it
// holds lone surrogates.
std::optional<std::string_view> utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

// Text of a str for a message; lone surrogates are shown as escapes.
std::string display_text(PyObject* text) {
  if (auto view = utf8_view(text)) return std::string(*view);
  PyObject* encoded = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
  if (encoded == nullptr) {
    PyErr_Clear();
    return "?";
  }
  // Release the bytes object even when the copy throws (out of memory).
  struct Release {
    PyObject* object;
    ~Release() { Py_DECREF(object); }
  } release{encoded};
  return std::string(PyBytes_AsString(encoded), static_cast<std::size_t>(PyBytes_Size(encoded)));
}

bool value_error(std::string_view message) {
  raise_value_error(message);
  return false;
}

bool value_error(std::string_view head, std::string_view tail) {
  std::string message;
  message.reserve(head.size() + tail.size());
  message.append(head).append(tail);
  return value_error(message);
}

bool type_error(const char* param, std::string_view message) {
  std::string text = "argument '";
  text.append(param).append("': ").append(message);
  raise_type_error(text);
  return false;
}

// ---------------------------------------------------------------------------
// Strict dictionaries.

// Walks `dict` once: every key must be a str among `allowed`, each at most
// once; the value of allowed[i] is stored (borrowed) in values[i], absent
// keys stay nullptr.
bool read_strict(PyObject* dict, std::initializer_list<Field> allowed, PyObject** values) {
  const std::size_t count = allowed.size();
  for (std::size_t i = 0; i < count; ++i) values[i] = nullptr;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) return value_error("training metadata keys must be strings");
    std::size_t index = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (key == g_names[allowed.begin()[i]]) {
        index = i;
        break;
      }
    }
    if (index == count) {
      const auto text = utf8_view(key);
      for (std::size_t i = 0; text && i < count; ++i) {
        if (*text == kFieldText[allowed.begin()[i]]) {
          index = i;
          break;
        }
      }
      if (index == count) return value_error("unknown training metadata field ", display_text(key));
    }
    // Two keys with the same text (a str subclass with its own hash keeps a
    // dict from merging them) name one field twice; neither is chosen.
    if (values[index] != nullptr) {
      return value_error("duplicate training metadata field ", kFieldText[allowed.begin()[index]]);
    }
    values[index] = value;
  }
  return true;
}

bool require(PyObject* value, Field field) {
  if (value != nullptr) return true;
  return value_error("missing required field ", kFieldText[field]);
}

// A str field: "field <name> must be a string" otherwise. `*text` is empty
// when the string holds lone surrogates (it then matches no name).
bool field_string(PyObject* value, Field field, std::string_view* text) {
  if (!PyUnicode_Check(value)) {
    std::string message = "field ";
    message.append(kFieldText[field]).append(" must be a string");
    return value_error(message);
  }
  *text = utf8_view(value).value_or(std::string_view());
  return true;
}

// An int field of at most `max`; bool is not an integer here. Wrong type or
// width is an argument conversion failure (TypeError).
bool field_uint(PyObject* value, const char* param, Field field, std::uint64_t max, const char* width,
                std::uint64_t* out) {
  auto refuse = [&](std::string_view tail) {
    std::string message = "field ";
    message.append(kFieldText[field]).append(" must be ").append(width).append(tail);
    return type_error(param, message);
  };
  if (!PyLong_Check(value) || PyBool_Check(value)) return refuse(", not " + type_name(value));
  const unsigned long long number = PyLong_AsUnsignedLongLong(value);
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return refuse("");
  }
  if (number > max) return refuse("");
  *out = number;
  return true;
}

constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};
constexpr const char* kU32 = "an unsigned 32-bit integer";
constexpr const char* kU64 = "an unsigned 64-bit integer";

bool field_u32(PyObject* value, const char* param, Field field, std::uint32_t* out) {
  std::uint64_t number = 0;
  if (!field_uint(value, param, field, kU32Max, kU32, &number)) return false;
  *out = static_cast<std::uint32_t>(number);
  return true;
}

bool field_u64(PyObject* value, const char* param, Field field, std::uint64_t* out) {
  return field_uint(value, param, field, kU64Max, kU64, out);
}

// A list measured against the training list bound before iteration.
bool bounded_list(PyObject* obj, const char* param, std::string_view bound_message, Py_ssize_t* size) {
  if (!PyList_Check(obj)) return type_error(param, "must be list, not " + type_name(obj));
  *size = PyList_Size(obj);
  if (*size < 0) return false;
  if (*size > kTrainingListBound) return value_error(bound_message);
  return true;
}

// ---------------------------------------------------------------------------
// Decision values.

bool convert_row_grouping(PyObject* obj, const char* param, RowGrouping* out) {
  if (!PyDict_Check(obj)) return value_error("row-grouping value must be a dictionary");
  PyObject* v[3];  // kind, rows, bytes
  if (!read_strict(obj, {kKind, kRows, kBytes}, v)) return false;
  if (!require(v[0], kKind)) return false;
  std::string_view kind;
  if (!field_string(v[0], kKind, &kind)) return false;
  if (kind == "fixed-rows") {
    if (v[2] != nullptr) return value_error("unknown training metadata field bytes");
    if (!require(v[1], kRows)) return false;
    FixedRows fixed;
    if (!field_u32(v[1], param, kRows, &fixed.rows)) return false;
    *out = fixed;
    return true;
  }
  if (kind == "target-bytes") {
    if (v[1] != nullptr) return value_error("unknown training metadata field rows");
    if (!require(v[2], kBytes)) return false;
    TargetBytes target;
    if (!field_u64(v[2], param, kBytes, &target.bytes)) return false;
    *out = target;
    return true;
  }
  return value_error("unknown row-grouping kind ", display_text(v[0]));
}

bool convert_prefetch(PyObject* obj, const char* param, PrefetchPolicy* out) {
  if (!PyDict_Check(obj)) return value_error("prefetch value must be a dictionary");
  PyObject* v[2];  // kind, rows
  if (!read_strict(obj, {kKind, kRows}, v)) return false;
  if (!require(v[0], kKind)) return false;
  std::string_view kind;
  if (!field_string(v[0], kKind, &kind)) return false;
  if (kind == "disabled") {
    if (v[1] != nullptr) return value_error("unknown training metadata field rows");
    *out = PrefetchDisabled{};
    return true;
  }
  if (kind == "rows") {
    if (!require(v[1], kRows)) return false;
    PrefetchRows rows;
    if (!field_u32(v[1], param, kRows, &rows.rows)) return false;
    *out = rows;
    return true;
  }
  return value_error("unknown prefetch kind ", display_text(v[0]));
}

bool convert_cache_budget(PyObject* obj, const char* param, CacheBudget* out) {
  if (!PyDict_Check(obj)) return value_error("cache-budget value must be a dictionary");
  PyObject* v[1];  // bytes
  if (!read_strict(obj, {kBytes}, v)) return false;
  if (!require(v[0], kBytes)) return false;
  return field_u64(v[0], param, kBytes, &out->bytes);
}

}  // namespace

// ---------------------------------------------------------------------------

bool convert_content_key(PyObject* obj, ContentId* out) {
  constexpr std::string_view kMessage = "invalid 64-digit lowercase content key";
  if (!PyUnicode_Check(obj)) return value_error(kMessage);
  const auto text = utf8_view(obj);
  if (!text || text->size() != 2 * ContentId::kSize || !decode_lower_hex(*text, out->bytes)) {
    return value_error(kMessage);
  }
  return true;
}

bool convert_training_profile(PyObject* obj, const char* param, TrainingProfile* out) {
  std::string_view name;
  if (!convert_str(obj, param, &name)) return false;
  const auto profile = parse_training_profile(name);
  if (!profile) return value_error("unknown training profile");
  *out = *profile;
  return true;
}

bool convert_execution_decision(PyObject* obj, const char* param, TrainingExecutionDecision* out) {
  if (!ensure_names()) return false;
  if (!PyDict_Check(obj)) return value_error("each execution decision must be a dictionary");
  PyObject* v[2];  // knob, value
  if (!read_strict(obj, {kKnob, kValue}, v)) return false;
  if (!require(v[0], kKnob) || !require(v[1], kValue)) return false;
  std::string_view knob_text;
  if (!field_string(v[0], kKnob, &knob_text)) return false;
  const auto knob = parse_knob(knob_text);
  if (!knob) return value_error("unknown execution decision knob ", display_text(v[0]));
  PyObject* value = v[1];
  switch (*knob) {
    case ExecutionKnob::RowGrouping: {
      RowGrouping grouping;
      if (!convert_row_grouping(value, param, &grouping)) return false;
      out->value = grouping;
      return true;
    }
    case ExecutionKnob::PrefetchDepth: {
      PrefetchPolicy prefetch;
      if (!convert_prefetch(value, param, &prefetch)) return false;
      out->value = prefetch;
      return true;
    }
    case ExecutionKnob::PayloadAccess: {
      if (!PyUnicode_Check(value)) return value_error("payload-access value must be a string");
      const auto policy = parse_payload_access(utf8_view(value).value_or(std::string_view()));
      if (!policy) return value_error("unknown payload-access value ", display_text(value));
      out->value = *policy;
      return true;
    }
    case ExecutionKnob::CacheBudget: {
      CacheBudget budget;
      if (!convert_cache_budget(value, param, &budget)) return false;
      out->value = budget;
      return true;
    }
    case ExecutionKnob::Closure: {
      if (!PyUnicode_Check(value)) return value_error("closure value must be a string");
      const auto policy = parse_closure(utf8_view(value).value_or(std::string_view()));
      if (!policy) return value_error("unknown closure value ", display_text(value));
      out->value = *policy;
      return true;
    }
  }
  return value_error("unknown execution decision knob ", display_text(v[0]));
}

bool convert_execution_decisions(PyObject* obj, const char* param, std::vector<TrainingExecutionDecision>* out) {
  Py_ssize_t size = 0;
  if (!bounded_list(obj, param,
                    "training acceptance execution decision count exceeds the KOVA BCS2 index resource bound",
                    &size)) {
    return false;
  }
  std::vector<TrainingExecutionDecision> decisions;
  decisions.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GetItem(obj, i);  // borrowed; conversion runs no Python code
    if (item == nullptr) return false;
    TrainingExecutionDecision decision;
    if (!convert_execution_decision(item, param, &decision)) return false;
    decisions.push_back(std::move(decision));
  }
  *out = std::move(decisions);
  return true;
}

bool convert_sampler(PyObject* obj, const char* param, TrainingSampler* out) {
  if (!ensure_names()) return false;
  if (!PyDict_Check(obj)) return type_error(param, "must be dict, not " + type_name(obj));
  PyObject* v[3];  // kind, key, strata
  if (!read_strict(obj, {kKind, kKey, kStrata}, v)) return false;
  if (!require(v[0], kKind)) return false;
  std::string_view kind;
  if (!field_string(v[0], kKind, &kind)) return false;

  SamplerStrategy strategy;
  if (kind == "sequential" || kind == "shuffle") {
    if (v[1] != nullptr || v[2] != nullptr) {
      // Report the first extra key in the dictionary's own order.
      PyObject* only[1];
      if (!read_strict(obj, {kKind}, only)) return false;
    }
    if (kind == "sequential") {
      strategy = SequentialSampling{};
    } else {
      strategy = ShuffleSampling{};
    }
  } else if (kind == "stratified") {
    if (!require(v[1], kKey) || !require(v[2], kStrata)) return false;
    std::string_view key_text;
    if (!field_string(v[1], kKey, &key_text)) return false;
    const auto key = parse_stratum_key(key_text);
    if (!key) return value_error("unknown sampler stratum key ", display_text(v[1]));
    PyObject* strata_list = v[2];
    if (!PyList_Check(strata_list)) return value_error("sampler strata must be a list");
    const Py_ssize_t size = PyList_Size(strata_list);
    if (size < 0) return false;
    if (size > kTrainingListBound) {
      return value_error("training acceptance sampler stratum count exceeds the KOVA BCS2 index resource bound");
    }
    StratifiedSampling stratified;
    stratified.key = *key;
    stratified.strata.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = PyList_GetItem(strata_list, i);
      if (item == nullptr) return false;
      if (!PyDict_Check(item)) return value_error("each sampler stratum must be a dictionary");
      PyObject* s[2];  // value, draws
      if (!read_strict(item, {kValue, kDraws}, s)) return false;
      if (!require(s[0], kValue) || !require(s[1], kDraws)) return false;
      SamplerStratum stratum;
      if (!convert_content_key(s[0], &stratum.value)) return false;
      if (!field_u64(s[1], param, kDraws, &stratum.draws)) return false;
      stratified.strata.push_back(stratum);
    }
    strategy = std::move(stratified);
  } else {
    return value_error("unknown training sampler kind ", display_text(v[0]));
  }

  auto sampler = make_training_sampler(std::move(strategy));
  if (!sampler) {
    raise_failure(sampler.error());
    return false;
  }
  *out = std::move(*sampler);
  return true;
}

bool convert_stochastic_nodes(PyObject* obj, const char* param, std::vector<ContentId>* out) {
  Py_ssize_t size = 0;
  if (!bounded_list(obj, param, "stochastic Node identities exceed the KOVA BCS2 index resource bound", &size)) {
    return false;
  }
  std::vector<ContentId> nodes;
  nodes.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GetItem(obj, i);
    if (item == nullptr) return false;
    if (!PyUnicode_Check(item)) return value_error("stochastic Node IDs must be strings");
    ContentId node;
    if (!convert_content_key(item, &node)) return false;
    nodes.push_back(node);
  }
  *out = std::move(nodes);
  return true;
}

}  // namespace kova::py

// Interface for the sealing binding; the readers behind these follow.
namespace kova::py {

PayloadOwners::~PayloadOwners() {
  for (PyObject* object : objects_) Py_DECREF(object);
}

void PayloadOwners::hold(PyObject* object) {
  objects_.reserve(objects_.size() + 1);
  Py_INCREF(object);
  objects_.push_back(object);
}

namespace {
bool not_yet(const char* what) {
  raise_fault(std::string(what) + " conversion is not available yet");
  return false;
}
}  // namespace

bool convert_dataset_roots(PyObject*, const char*, std::vector<ContentId>*) { return not_yet("dataset root"); }
bool convert_rows(PyObject*, const char*, std::vector<store::SealingRow>*, PayloadOwners*) { return not_yet("row"); }
bool convert_label_associations(PyObject*, const char*, std::vector<store::SealingLabel>*, PayloadOwners*) {
  return not_yet("label association");
}
bool convert_training_spec(PyObject*, const char*, training::TrainingSpec*) { return not_yet("training spec"); }
bool convert_semantic_descriptors(PyObject*, const char*, std::vector<store::SealingSemanticDescriptor>*,
                                  PayloadOwners*) {
  return not_yet("semantic descriptor");
}
bool convert_decision_records(PyObject*, const char*, std::string_view, std::vector<training::DecisionRecord>*) {
  return not_yet("decision record");
}

}  // namespace kova::py
