// training_canonical_json(value) and row_ids_sha256(logical_ids): the
// module's canonical writer and receipt digest for a caller's own values.
#include <string>

#include "python/registry.h"
#include "python/training_convert.h"

namespace kova::py {
namespace {

constexpr Param kValueParams[] = {{"value", true}};

PyObject* training_canonical_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"training_canonical_json", kValueParams, 1};
  PyObject* value;
  // With one parameter, parse_arguments writes directly into this single PyObject* rather than
  // into an array.
  if (!parse_arguments(sig, args, nargs, kwnames, &value)) return nullptr;
  std::string json;
  // A conversion failure arrives as ValueError (float, depth over 64, length over 16 MiB) or
  // TypeError (unsupported type, non-str key, string with no UTF-8 form). In either case the
  // exception is already set here.
  if (!convert_training_canonical_json(value, "value", &json)) return nullptr;
  // The result is returned as bytes, not str, so the caller receives exactly the canonical bytes
  // that the writer produced.
  return to_bytes(json);
}

constexpr Param kRowIdsParams[] = {{"logical_ids", true}};

PyObject* row_ids_sha256(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"row_ids_sha256", kRowIdsParams, 1};
  PyObject* ids;
  if (!parse_arguments(sig, args, nargs, kwnames, &ids)) return nullptr;
  std::string digest;
  // The converter bounds the list at 1,000,000 before reading any element. It then hashes each
  // id's 64 digits followed by one zero byte. For example, two ids feed 2 × (64 + 1) = 130 bytes
  // to SHA-256, and an empty list feeds none.
  if (!convert_row_ids_digest(ids, "logical_ids", &digest)) return nullptr;
  return to_str(digest);
}

}  // namespace

PyMethodDef fn_training_canonical_json = {
    "training_canonical_json", as_cfunction(guarded<training_canonical_json>), METH_FASTCALL | METH_KEYWORDS,
    "training_canonical_json(value)\n--\n\n"
    "The training canonical JSON bytes of a plain value: dicts with str keys, lists,\n"
    "str, int, bool and None. Keys sorted as bytes, no white space, integers of\n"
    "64 bits only, raw UTF-8 with the minimal escapes, at most 64 levels deep and\n"
    "16 MiB long (ValueError otherwise; floats are refused the same way). Other\n"
    "types, non-str keys and strings without a UTF-8 form are TypeError."};

PyMethodDef fn_row_ids_sha256 = {
    "row_ids_sha256", as_cfunction(guarded<row_ids_sha256>), METH_FASTCALL | METH_KEYWORDS,
    "row_ids_sha256(logical_ids)\n--\n\n"
    "The \"row_ids_sha256\" an execution receipt states for rows delivered in this\n"
    "order: SHA-256 over each logical id's 64 lower-case hexadecimal digits\n"
    "followed by one zero byte. logical_ids is a list of at most 1,000,000\n"
    "content keys."};

}  // namespace kova::py
