/*
 * Turns identities into lower-case hexadecimal str objects and builds dicts from new references.
 * set_item and make_dict take ownership of each value they are given, so callers can pass freshly
 * made results inline, even failed ones, without checking them first.
 */
#include "python/result_values.h"

#include <string>

#include "core/hex.h"

namespace kova::py {

PyObject* identity_str(std::span<const std::uint8_t> bytes) {
  // Identities and digests are 32 bytes: their text fits on the stack.
  char small[2 * ContentId::kSize];
  // An identity of up to ContentId::kSize bytes is written into the stack buffer, so a 32-byte
  // digest needs no allocation and becomes 64 characters; anything longer falls back to a heap
  // string of 2 * size characters.
  if (bytes.size() <= ContentId::kSize) {
    write_lower_hex(bytes, small);
    return to_str(std::string_view(small, 2 * bytes.size()));
  }
  std::string text(2 * bytes.size(), '\0');
  write_lower_hex(bytes, text.data());
  return to_str(text);
}

PyObject* identity_str(const ContentId& id) { return identity_str(std::span<const std::uint8_t>(id.bytes)); }

PyObject* optional_identity(const std::optional<ContentId>& id) {
  return id ? identity_str(*id) : Py_NewRef(Py_None);
}

PyObject* optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? PyLong_FromUnsignedLongLong(*value) : Py_NewRef(Py_None);
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // A nullptr value means its maker already failed and left the exception set, so there is nothing
  // to store or release.
  if (value == nullptr) return false;
  const int status = PyDict_SetItemString(dict, key, value);
  // PyDict_SetItemString takes its own reference, so this call's reference is dropped whether or
  // not the store succeeded.
  Py_DECREF(value);
  return status == 0;
}

PyObject* make_dict(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  PyObject* dict = PyDict_New();
  bool ok = dict != nullptr;
  for (const auto& [key, value] : items) {
    if (ok) {
      ok = set_item(dict, key, value);
    } else {
      // After a failure the remaining values are still new references made before make_dict ran,
      // so each one is released instead of leaked.
      Py_XDECREF(value);
    }
  }
  if (!ok) {
    Py_XDECREF(dict);
    return nullptr;
  }
  return dict;
}

}  // namespace kova::py
