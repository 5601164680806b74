#include "python/training_convert.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "store/row_ids_digest.h"
#include "store/sealing_input.h"
#include "inputs/input_json.h"
#include "inputs/input_fields.h"
#include "inputs/input_records.h"
#include "inputs/input_subscription.h"
#include "inputs/input_source.h"

namespace kova::py {

namespace {

using training::InputError;
using training::InputIntRange;
using training::InputKind;
using training::InputRef;
using training::InputResult;
using training::InputScalar;

PyObject* object(InputRef ref) { return const_cast<PyObject*>(static_cast<const PyObject*>(ref)); }

// The UTF-8 text of a str. Returns 1 with the text, 0 when the string has
// no UTF-8 form (lone surrogates; no exception left set), -1 when the
// interpreter failed otherwise (its exception stays set).
int utf8_of(PyObject* text, std::string_view* out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data != nullptr) {
    *out = std::string_view(data, static_cast<std::size_t>(size));
    return 1;
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
  PyErr_Clear();
  return 0;
}

// Interned names of a reader's key table, created once per table (the
// tables are constants, so their address and length name them). Runs under
// the interpreter lock, which guards the cache; the table used last is
// tested first, since readers walk lists of one record kind.
PyObject* const* interned_names(std::span<const std::string_view> names) {
  struct Entry {
    const std::string_view* table;
    std::size_t size;
    std::vector<PyObject*> objects;  // kept for the life of the process
  };
  // Never destroyed: the interned names live as long as the process, and a
  // destructor run at exit would drop the only references to them after the
  // interpreter has finalised.
  static std::vector<Entry>& cache = *new std::vector<Entry>();
  static std::size_t last = 0;
  if (last < cache.size() && cache[last].table == names.data() && cache[last].size == names.size()) {
    return cache[last].objects.data();
  }
  for (std::size_t i = 0; i < cache.size(); ++i) {
    if (cache[i].table == names.data() && cache[i].size == names.size()) {
      last = i;
      return cache[i].objects.data();
    }
  }
  std::vector<PyObject*> objects;
  objects.reserve(names.size());
  for (std::string_view name : names) {
    PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (text == nullptr) {
      for (PyObject* made : objects) Py_DECREF(made);
      return nullptr;
    }
    PyUnicode_InternInPlace(&text);
    objects.push_back(text);
  }
  cache.push_back(Entry{names.data(), names.size(), std::move(objects)});
  last = cache.size() - 1;
  return cache[last].objects.data();
}

// Matches one dictionary's keys against a reader's names (see
// InputSource::match_members); `interned` holds the names' interned forms.
inline bool match_dict(PyObject* map, PyObject* const* interned, std::span<const std::string_view> names, bool strict,
                     InputRef* values, training::InputMatch* match) {
  using Status = training::InputMatch::Status;
  if (Py_TYPE(map) != &PyDict_Type && !PyDict_Check(map)) {
    match->status = Status::NotDict;
    return true;
  }
  for (std::size_t i = 0; i < names.size(); ++i) values[i] = nullptr;
  // Walks exactly as many entries as the dictionary holds: no code runs
  // meanwhile, so the size stays, and the walk needs no final probe.
  const Py_ssize_t size = PyDict_Size(map);
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (Py_ssize_t seen = 0; seen < size && PyDict_Next(map, &position, &key, &value); ++seen) {
    // Keys written as literals are interned: most end at a pointer test.
    std::size_t index = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (key == interned[i]) {
        index = i;
        break;
      }
    }
    if (index == names.size()) {
      if (Py_TYPE(key) != &PyUnicode_Type && !PyUnicode_Check(key)) {
        if (!strict) continue;
        match->status = Status::KeyNotText;
        return true;
      }
      std::string_view text;
      const int status = utf8_of(key, &text);
      if (status < 0) return false;
      if (status == 1) {
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (text == names[i]) {
            index = i;
            break;
          }
        }
      }
      if (index == names.size()) {
        if (!strict) continue;
        match->status = Status::UnknownKey;
        match->key = key;
        return true;
      }
    }
    if (values[index] != nullptr) {
      match->status = Status::Duplicate;
      match->index = index;
      return true;
    }
    values[index] = value;
  }
  match->status = Status::Matched;
  return true;
}

// Which of two names a plain key is: an exact str equal to one of them
// (most keys are the interned literal itself), else -1.
inline int plain_key_index(PyObject* key, PyObject* const* interned, std::span<const std::string_view, 2> names) {
  if (key == interned[0]) return 0;
  if (key == interned[1]) return 1;
  if (Py_TYPE(key) != &PyUnicode_Type) return -1;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return -1;
  }
  const std::string_view text(data, static_cast<std::size_t>(size));
  if (text == names[0]) return 0;
  if (text == names[1]) return 1;
  return -1;
}

// Interpreter objects seen as training input values. Nothing here runs
// Python code: dictionaries are walked with PyDict_Next, list items are read
// directly and no key is hashed or compared through Python, so the values
// cannot change while a reader walks them. Payload `bytes` whose buffers a
// reader keeps are held by `owners_`.
class PythonSource final : public training::InputSource {
 public:
  explicit PythonSource(PayloadOwners* owners = nullptr) : owners_(owners) {}

  bool scalar(InputRef ref, InputScalar* out) override {
    PyObject* value = object(ref);
    PyTypeObject* type = Py_TYPE(value);
    // Exact types first: no call into the interpreter to classify them.
    if (type == &PyUnicode_Type || (type != &PyLong_Type && PyUnicode_Check(value))) {
      out->kind = InputKind::Str;
      const int status = utf8_of(value, &out->text);
      if (status < 0) return false;
      out->text_valid = status == 1;
      return true;
    }
    if (value == Py_True || value == Py_False) {
      out->kind = InputKind::Bool;
      out->number = value == Py_True ? 1 : 0;
      return true;
    }
    if (type == &PyLong_Type || PyLong_Check(value)) {
      out->kind = InputKind::Int;
      const unsigned long long number = PyLong_AsUnsignedLongLong(value);
      if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
        // Negative or above 2**64 - 1. A negative value of 64 bits is told
        // apart for the readers that take one.
        const long long negative = PyLong_AsLongLong(value);
        if (negative == -1 && PyErr_Occurred()) {
          if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
          PyErr_Clear();
          out->range = InputIntRange::TooLarge;
          return true;
        }
        out->range = negative < 0 ? InputIntRange::Negative : InputIntRange::TooLarge;
        out->number = static_cast<std::uint64_t>(negative);
        return true;
      }
      out->number = number;
      return true;
    }
    if (PyFloat_Check(value)) {
      out->kind = InputKind::Float;
      return true;
    }
    if (type == &PyDict_Type || PyDict_Check(value)) {
      out->kind = InputKind::Dict;
      out->size = static_cast<std::size_t>(PyDict_Size(value));
      return true;
    }
    if (type == &PyList_Type || PyList_Check(value)) {
      out->kind = InputKind::List;
      out->size = static_cast<std::size_t>(PyList_Size(value));
      return true;
    }
    if (PyBytes_Check(value)) {
      out->kind = InputKind::Bytes;
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(value, &data, &size) != 0) return false;
      out->bytes = std::span(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
      if (owners_ != nullptr) owners_->hold(value);
      return true;
    }
    out->kind = value == Py_None ? InputKind::None : InputKind::Other;
    return true;
  }

  InputRef item(InputRef list, std::size_t index) override {
    // Borrowed: no Python code runs while a reader walks the list.
    return PyList_GetItem(object(list), static_cast<Py_ssize_t>(index));
  }

  bool match_members(InputRef dict, std::span<const std::string_view> names, bool strict, InputRef* values,
                     training::InputMatch* match) override {
    PyObject* const* interned = interned_names(names);
    if (interned == nullptr) return false;
    return match_dict(object(dict), interned, names, strict, values, match);
  }

  bool match_list_members(InputRef list, std::size_t first, std::size_t count, std::span<const std::string_view> names,
                          bool strict, InputRef* values, std::size_t* matched, training::InputMatch* match) override {
    PyObject* const* interned = interned_names(names);
    if (interned == nullptr) return false;
    *matched = 0;
    for (std::size_t i = 0; i < count; ++i) {
      PyObject* dict = PyList_GetItem(object(list), static_cast<Py_ssize_t>(first + i));
      if (!match_dict(dict, interned, names, strict, values + i * names.size(), match)) return false;
      if (match->status != training::InputMatch::Status::Matched) return true;
      *matched = i + 1;
    }
    return true;
  }

  std::size_t plain_text_number_members(InputRef list, std::size_t first, std::size_t count,
                                        std::span<const std::string_view, 2> names,
                                        training::InputTextNumber* out) override {
    PyObject* const* interned = interned_names(names);
    if (interned == nullptr) {
      // The general calls meet the same failure and report it.
      PyErr_Clear();
      return 0;
    }
    // Three passes over the items, each touching the objects whose memory
    // the pass before asked for, so that the fetches of many items overlap
    // instead of one item waiting for each of its objects in turn.
    constexpr std::size_t kMax = 128;
    count = std::min(count, kMax);
    PyObject* fields[kMax][2];
    for (std::size_t i = 0; i < count; ++i) {
      PyObject* dict = PyList_GetItem(object(list), static_cast<Py_ssize_t>(first + i));
      fields[i][0] = dict;
      __builtin_prefetch(dict);
    }
    std::size_t plain = count;
    for (std::size_t i = 0; i < plain; ++i) {
      PyObject* dict = fields[i][0];
      if (Py_TYPE(dict) != &PyDict_Type || PyDict_Size(dict) != 2) {
        plain = i;
        break;
      }
      PyObject* found[2] = {nullptr, nullptr};
      Py_ssize_t position = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      for (int entry = 0; entry < 2; ++entry) {
        int index = -1;
        if (PyDict_Next(dict, &position, &key, &value)) index = plain_key_index(key, interned, names);
        if (index < 0 || found[index] != nullptr) {
          found[0] = nullptr;
          break;
        }
        found[index] = value;
      }
      if (found[0] == nullptr) {
        plain = i;
        break;
      }
      fields[i][0] = found[0];
      fields[i][1] = found[1];
      // A short text's characters follow its header.
      __builtin_prefetch(found[0]);
      __builtin_prefetch(reinterpret_cast<const char*>(found[0]) + 64);
      __builtin_prefetch(reinterpret_cast<const char*>(found[0]) + 112);
      __builtin_prefetch(found[1]);
    }
    for (std::size_t i = 0; i < plain; ++i) {
      PyObject* const text = fields[i][0];
      PyObject* const number = fields[i][1];
      if (Py_TYPE(text) != &PyUnicode_Type || Py_TYPE(number) != &PyLong_Type) return i;
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(text, &size);
      if (data == nullptr) {
        PyErr_Clear();
        return i;
      }
      const unsigned long long value = PyLong_AsUnsignedLongLong(number);
      if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return i;
      }
      out[i].text = std::string_view(data, static_cast<std::size_t>(size));
      out[i].number = value;
    }
    return plain;
  }

  bool scalars(std::span<const InputRef> refs, InputScalar* out) override {
    for (std::size_t i = 0; i < refs.size(); ++i) {
      if (refs[i] != nullptr && !scalar(refs[i], &out[i])) return false;
    }
    return true;
  }

  bool dict_entries(InputRef dict, std::vector<std::pair<InputRef, InputRef>>* out) override {
    // Walks exactly as many entries as the dictionary holds: no code runs
    // meanwhile, so its size stays.
    PyObject* map = object(dict);
    const Py_ssize_t size = PyDict_Size(map);
    if (size < 0) return false;
    out->reserve(out->size() + static_cast<std::size_t>(size));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t seen = 0; seen < size && PyDict_Next(map, &position, &key, &value); ++seen)
      out->emplace_back(key, value);
    return true;
  }

  std::string type_name(InputRef value) override { return py::type_name(object(value)); }

  std::string display_text(InputRef ref) override {
    std::string_view text;
    if (utf8_of(object(ref), &text) == 1) return std::string(text);
    PyErr_Clear();
    PyObject* encoded = PyUnicode_AsEncodedString(object(ref), "utf-8", "backslashreplace");
    if (encoded == nullptr) {
      PyErr_Clear();
      return "?";
    }
    std::string shown(PyBytes_AsString(encoded), static_cast<std::size_t>(PyBytes_Size(encoded)));
    Py_DECREF(encoded);
    return shown;
  }

 private:
  PayloadOwners* owners_;
};

// Maps a reader's failure to the Python exception; false always.
bool raise_input_error(const InputError& error, const char* param) {
  switch (error.kind) {
    case InputError::Kind::SourceFailed:
      if (!PyErr_Occurred()) raise_fault("training input source failed without an exception");
      return false;
    case InputError::Kind::WrongType: {
      std::string text = "argument '";
      text.append(param).append("': ").append(error.message);
      raise_type_error(text);
      return false;
    }
    case InputError::Kind::Invalid:
    case InputError::Kind::Fault:
      raise_failure(error);
      return false;
  }
  raise_failure(error);
  return false;
}

template <class T, class U>
bool deliver(InputResult<T>&& result, const char* param, U* out) {
  if (!result) return raise_input_error(result.error(), param);
  *out = std::move(*result);
  return true;
}

}  // namespace

PayloadOwners::~PayloadOwners() {
  for (PyObject* held : objects_) Py_DECREF(held);
}

void PayloadOwners::hold(PyObject* held) {
  // Room first (growing geometrically), so a throw comes before the
  // reference is taken.
  if (objects_.size() == objects_.capacity()) objects_.reserve(std::max<std::size_t>(16, 2 * objects_.capacity()));
  Py_INCREF(held);
  objects_.push_back(held);
}

bool convert_content_key(PyObject* obj, ContentId* out) {
  PythonSource source;
  return deliver(training::input::content_key(source, obj), "", out);
}

bool convert_training_profile(PyObject* obj, const char* param, training::TrainingProfile* out) {
  std::string_view name;
  if (!convert_str(obj, param, &name)) return false;
  return deliver(training::read_training_profile_input(name), param, out);
}

bool convert_execution_decision(PyObject* obj, const char* param, training::TrainingExecutionDecision* out) {
  PythonSource source;
  return deliver(training::read_execution_decision_input(source, obj), param, out);
}

bool convert_execution_decisions(PyObject* obj, const char* param,
                                 std::vector<training::TrainingExecutionDecision>* out) {
  PythonSource source;
  return deliver(training::read_execution_decisions_input(source, obj), param, out);
}

bool convert_sampler(PyObject* obj, const char* param, training::TrainingSampler* out) {
  PythonSource source;
  return deliver(training::read_sampler_input(source, obj), param, out);
}

bool convert_stochastic_nodes(PyObject* obj, const char* param, std::vector<ContentId>* out) {
  PythonSource source;
  return deliver(training::read_stochastic_nodes_input(source, obj), param, out);
}

bool convert_dataset_roots(PyObject* obj, const char* param, std::vector<ContentId>* out) {
  PythonSource source;
  return deliver(training::read_dataset_roots_input(source, obj), param, out);
}

bool convert_rows(PyObject* obj, const char* param, std::vector<store::SealingRow>* out, PayloadOwners* owners) {
  PythonSource source(owners);
  return deliver(store::read_sealing_rows_input(source, obj), param, out);
}

bool convert_label_associations(PyObject* obj, const char* param, std::vector<store::SealingLabel>* out,
                                PayloadOwners* owners) {
  PythonSource source(owners);
  return deliver(store::read_sealing_labels_input(source, obj), param, out);
}

bool convert_training_spec(PyObject* obj, const char* param, training::TrainingSpec* out) {
  PythonSource source;
  return deliver(training::read_training_spec_input(source, obj), param, out);
}

bool convert_semantic_descriptors(PyObject* obj, const char* param,
                                  std::vector<store::SealingSemanticDescriptor>* out, PayloadOwners* owners) {
  PythonSource source(owners);
  return deliver(store::read_semantic_descriptors_input(source, obj), param, out);
}

bool convert_decision_records(PyObject* obj, const char* param, std::string_view count_name,
                              std::vector<training::DecisionRecord>* out) {
  PythonSource source;
  return deliver(training::read_decision_records_input(source, obj, count_name), param, out);
}

bool convert_subscription_events(PyObject* obj, const char* param, std::vector<training::SubscriptionEvent>* out) {
  PythonSource source;
  return deliver(training::read_subscription_events_input(source, obj), param, out);
}

namespace {

// The length of a list argument as the sealing bounds read it before any
// element is converted. Anything but a list or tuple counts as empty here:
// its conversion refuses it.
std::size_t listed(PyObject* obj) {
  if (is_absent(obj)) return 0;
  Py_ssize_t size = 0;
  if (PyList_Check(obj)) {
    size = PyList_Size(obj);
  } else if (PyTuple_Check(obj)) {
    size = PyTuple_Size(obj);
  }
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

}  // namespace

const Param kSealingParams[kSealArgCount] = {
    {"dataset_roots", true},      {"profile", true},         {"rows", true},
    {"label_payloads", true},     {"decision_log_id", false}, {"spec_id", false},
    {"spec", false},              {"semantic_descriptors", false}, {"sampler", false},
    {"stochastic_nodes", false},  {"execution_decisions", false}, {"decision_records", false},
};

bool convert_sealing_request(PyObject* const* v, store::SealingRequest* request, PayloadOwners* owners) {
  // 1. The list bounds, before a single element is converted.
  if (auto bounded = store::check_sealing_list_bounds(listed(v[kSealDatasetRoots]), listed(v[kSealRows]),
                                                      listed(v[kSealLabelPayloads]));
      !bounded) {
    raise_failure(bounded.error());
    return false;
  }

  // 2. Dataset roots, profile, rows and label associations.
  if (!convert_dataset_roots(v[kSealDatasetRoots], "dataset_roots", &request->dataset_roots)) return false;
  if (!convert_training_profile(v[kSealProfile], "profile", &request->profile)) return false;
  if (!convert_rows(v[kSealRows], "rows", &request->rows, owners)) return false;
  if (!convert_label_associations(v[kSealLabelPayloads], "label_payloads", &request->label_payloads, owners))
    return false;

  // 3. Metadata sums, index count and the version choice, from which
  // optional arguments were given, before any of them is converted.
  store::SealingArguments given;
  given.decision_log_id = !is_absent(v[kSealDecisionLogId]);
  given.spec_id = !is_absent(v[kSealSpecId]);
  given.spec = !is_absent(v[kSealSpec]);
  given.semantic_descriptors = !is_absent(v[kSealSemanticDescriptors]);
  given.sampler = !is_absent(v[kSealSampler]);
  given.stochastic_nodes = !is_absent(v[kSealStochasticNodes]);
  given.stochastic_node_count = listed(v[kSealStochasticNodes]);
  given.execution_decisions = !is_absent(v[kSealExecutionDecisions]);
  given.decision_records = !is_absent(v[kSealDecisionRecords]);
  if (auto shaped = store::check_sealing_request_shape(request->rows, request->label_payloads, given); !shaped) {
    raise_failure(shaped.error());
    return false;
  }

  // 4. The remaining arguments, in declaration order.
  if (given.decision_log_id && !convert_content_key(v[kSealDecisionLogId], &request->decision_log_id.emplace()))
    return false;
  if (given.spec_id && !convert_content_key(v[kSealSpecId], &request->spec_id.emplace())) return false;
  if (given.spec && !convert_training_spec(v[kSealSpec], "spec", &request->spec.emplace())) return false;
  if (given.semantic_descriptors &&
      !convert_semantic_descriptors(v[kSealSemanticDescriptors], "semantic_descriptors",
                                    &request->semantic_descriptors.emplace(), owners)) {
    return false;
  }
  if (given.sampler && !convert_sampler(v[kSealSampler], "sampler", &request->sampler.emplace())) return false;
  if (given.stochastic_nodes &&
      !convert_stochastic_nodes(v[kSealStochasticNodes], "stochastic_nodes", &request->stochastic_nodes.emplace())) {
    return false;
  }
  if (given.execution_decisions &&
      !convert_execution_decisions(v[kSealExecutionDecisions], "execution_decisions",
                                   &request->execution_decisions.emplace())) {
    return false;
  }
  if (given.decision_records &&
      !convert_decision_records(v[kSealDecisionRecords], "decision_records", "decision record count",
                                &request->decision_records.emplace())) {
    return false;
  }
  return true;
}

bool convert_row_ids_digest(PyObject* obj, const char* param, std::string* out) {
  PythonSource source;
  return deliver(store::row_ids_sha256_input(source, obj), param, out);
}

bool convert_training_canonical_json(PyObject* obj, const char* param, std::string* out) {
  PythonSource source;
  return deliver(training::canonical_json_of_input(source, obj), param, out);
}

}  // namespace kova::py
