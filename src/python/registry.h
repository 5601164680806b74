// Everything the module publishes. Each class or function group lives in its
// own file and exposes its type factory or method definition here.
#pragma once

#include "python/binding.h"

namespace kova::py {

// Classes: each returns the process-wide type object (a borrowed reference),
// creating it on first use, or nullptr with an exception set.
PyObject* dataset_type();
PyObject* training_window_store_type();

// Module functions (one PyMethodDef each).
extern PyMethodDef fn_compile_training_execution_plan;
extern PyMethodDef fn_training_sampler_content_id;
extern PyMethodDef fn_training_execution_decision_content_id;
extern PyMethodDef fn_training_semantic_content_id;
extern PyMethodDef fn_seal_training_continual_promotion;
extern PyMethodDef fn_seal_training_decision_log;
extern PyMethodDef fn_seal_training_snapshot;
extern PyMethodDef fn_verify_training_decision_replay;
extern PyMethodDef fn_verify_training_source_equivalence;
extern PyMethodDef fn_implementation_revision;
extern PyMethodDef fn_payload_content_id;
extern PyMethodDef fn_version;
extern PyMethodDef fn_training_snapshot_catalog_bytes;
extern PyMethodDef fn_training_canonical_json;
extern PyMethodDef fn_row_ids_sha256;
extern PyMethodDef fn_domain_hash;
extern PyMethodDef fn_limits;
extern PyMethodDef fn_name_tables;

}  // namespace kova::py
