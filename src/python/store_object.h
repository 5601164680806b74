// What the TrainingWindowStore type shares with the files that publish
// groups of its methods: the native store behind an object, and the
// methods (with their docstrings) that those files define.
#pragma once

#include "python/binding.h"
#include "store/store.h"

namespace kova::py {

// The native store of a TrainingWindowStore object; `self` must be one.
const store::TrainingWindowStore& store_native(PyObject* self);

// Execution (store_execute.cpp).
PyObject* store_compile_epoch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* store_execute_training_plan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* store_execute_training_epoch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kCompileEpochDoc[];
extern const char kExecuteTrainingPlanDoc[];
extern const char kExecuteTrainingEpochDoc[];

}  // namespace kova::py
