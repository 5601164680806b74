// training_semantic_content_id(role, canonical_json): the identity of one
// semantic document under its role's fixed domain.
#include <string>

#include "python/registry.h"
#include "python/training_convert.h"
#include "training/semantic_document.h"

namespace kova::py {
namespace {

constexpr Param kSemanticParams[] = {{"role", true}, {"canonical_json", true}};

PyObject* training_semantic_content_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"training_semantic_content_id", kSemanticParams, 2};
  PyObject* values[2];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::string_view role_name;
  std::span<const std::uint8_t> document;
  if (!convert_str(values[0], "role", &role_name)) return nullptr;
  if (!convert_bytes(values[1], "canonical_json", &document)) return nullptr;
  const auto role = training::semantic_role_from_name(role_name);
  if (!role) return raise_value_error("unknown training semantic role " + std::string(role_name));
  // The bytes object is immutable and stays referenced by the caller for the
  // whole call, so the document is read in place.
  const auto id = training::semantic_content_id(
      *role, std::string_view(reinterpret_cast<const char*>(document.data()), document.size()));
  if (!id) return raise_failure(id.error());
  return to_str(id->hex());
}

}  // namespace

PyMethodDef fn_training_semantic_content_id = {
    "training_semantic_content_id", as_cfunction(guarded<training_semantic_content_id>), METH_FASTCALL | METH_KEYWORDS,
    "training_semantic_content_id(role, canonical_json)\n--\n\n"
    "Derive one TrainingSpec semantic identity under its fixed role domain.\n\n"
    "canonical_json must be the exact canonical JSON bytes of the document\n"
    "{\"definition\": ..., \"schema\": <the role's schema>}; the result is its\n"
    "content identity as 64 lower-case hexadecimal digits."};

}  // namespace kova::py
