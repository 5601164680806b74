// version(), implementation_revision() and payload_content_id().
#include "core/element.h"
#include "core/hash.h"
#include "kova_revision.h"
#include "python/registry.h"

namespace kova::py {
namespace {

PyObject* version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"version", {}, 0};
  if (!parse_arguments(sig, args, nargs, kwnames, nullptr)) return nullptr;
  return to_str(KOVA_VERSION);
}

PyObject* implementation_revision(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"implementation_revision", {}, 0};
  if (!parse_arguments(sig, args, nargs, kwnames, nullptr)) return nullptr;
  static_assert(sizeof(KOVA_REVISION) == 41, "the embedded revision has 40 hexadecimal digits");
  return to_str(KOVA_REVISION);
}

constexpr Param kPayloadParams[] = {{"element", true}, {"payload", true}};

PyObject* payload_content_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"payload_content_id", kPayloadParams, 2};
  PyObject* values[2];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::string_view element_text;
  std::span<const std::uint8_t> payload;
  if (!convert_str(values[0], "element", &element_text)) return nullptr;
  if (!convert_bytes(values[1], "payload", &payload)) return nullptr;
  const auto element = parse_fixed_width_element(element_text);
  if (!element) return raise_failure(element.error());
  return to_str(kova::payload_content_id(*element, payload).hex());
}

}  // namespace

PyMethodDef fn_version = {"version", as_cfunction(guarded<version>), METH_FASTCALL | METH_KEYWORDS,
                          "version()\n--\n\nReturn the package version."};

PyMethodDef fn_implementation_revision = {
    "implementation_revision", as_cfunction(guarded<implementation_revision>), METH_FASTCALL | METH_KEYWORDS,
    "implementation_revision()\n--\n\n"
    "Return the exact Git revision from which this Python extension was built.\n\n"
    "Production builds require a clean Git worktree; explicit development builds\n"
    "return forty zeroes, which cannot impersonate a reviewed revision."};

PyMethodDef fn_payload_content_id = {
    "payload_content_id", as_cfunction(guarded<payload_content_id>), METH_FASTCALL | METH_KEYWORDS,
    "payload_content_id(element, payload)\n--\n\n"
    "Derive logical payload identity under KOVA's normative element domain."};

}  // namespace kova::py
