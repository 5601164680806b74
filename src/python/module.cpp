// Module entry: multi-phase initialisation with one execution slot that adds
// the classes, then the functions, in their published order.
#include <initializer_list>

#include "python/registry.h"

namespace kova::py {
namespace {

// The getter's result is treated as borrowed; exec_module adds its own reference through
// add_borrowed.
struct TypeEntry {
  const char* name;
  PyObject* (*type)();
};

const std::initializer_list<TypeEntry> kTypes = {
    {"Dataset", dataset_type},
    {"TrainingWindowStore", training_window_store_type},
};

// This order is the order in which the functions are inserted into the module namespace.
PyMethodDef* const kFunctions[] = {
    &fn_compile_training_execution_plan,
    &fn_training_sampler_content_id,
    &fn_training_execution_decision_content_id,
    &fn_training_semantic_content_id,
    &fn_seal_training_continual_promotion,
    &fn_seal_training_decision_log,
    &fn_seal_training_snapshot,
    &fn_verify_training_decision_replay,
    &fn_verify_training_source_equivalence,
    &fn_implementation_revision,
    &fn_payload_content_id,
    &fn_version,
    &fn_training_snapshot_catalog_bytes,
    &fn_training_canonical_json,
    &fn_row_ids_sha256,
    &fn_domain_hash,
    &fn_limits,
    &fn_name_tables,
};

// PyModule_AddObject steals the reference only when it succeeds, so the extra reference taken here
// is given back on failure and the caller's reference is never consumed.
int add_borrowed(PyObject* module, const char* name, PyObject* value) {
  Py_INCREF(value);
  if (PyModule_AddObject(module, name, value) != 0) {
    Py_DECREF(value);
    return -1;
  }
  return 0;
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "expected module, got %s", type_name(module).c_str());
    return -1;
  }
  for (const TypeEntry& entry : kTypes) {
    PyObject* type = entry.type();
    if (type == nullptr || add_borrowed(module, entry.name, type) != 0) return -1;
  }
  // This single name object becomes every function's __module__ and is released on each exit path.
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  for (PyMethodDef* def : kFunctions) {
    PyObject* function = PyCFunction_NewEx(def, module, module_name);
    // Same stealing rule as add_borrowed: a function the module did not accept is released here,
    // and Py_XDECREF also covers a failed PyCFunction_NewEx.
    if (function == nullptr || PyModule_AddObject(module, def->ml_name, function) != 0) {
      Py_XDECREF(function);
      Py_DECREF(module_name);
      return -1;
    }
  }
  Py_DECREF(module_name);
  PyObject* fault = fault_exception_type();
  if (fault == nullptr || add_borrowed(module, "InternalFault", fault) != 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// With m_size 0 and no m_methods, everything the module exposes comes from the Py_mod_exec slot.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "kova",   // m_name
    "",       // m_doc
    0,        // m_size: no per-module state
    nullptr,  // m_methods: functions are added by the execution step
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kova::py

// Multi-phase initialisation returns the definition rather than a module; the interpreter then
// creates the module and runs exec_module. Default visibility keeps the entry symbol exported even
// when other symbols are hidden.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kova(void) {
  return PyModuleDef_Init(&kova::py::kModule);
}
