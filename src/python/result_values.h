// Building result values: identities as lower-case hexadecimal text and
// dictionaries from new references. Every helper returns a new reference, or
// nullptr with the exception set, and releases what it was handed on
// failure.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "core/ids.h"
#include "python/binding.h"

namespace kova::py {

// 2 * size lower-case hexadecimal digits.
PyObject* identity_str(std::span<const std::uint8_t> bytes);
PyObject* identity_str(const ContentId& id);
// None when absent.
PyObject* optional_identity(const std::optional<ContentId>& id);
PyObject* optional_u64(const std::optional<std::uint64_t>& value);

// Sets `value` (a new reference, stolen) under `key`; false with the
// exception set when `value` is nullptr or the store fails.
bool set_item(PyObject* dict, const char* key, PyObject* value);

// A dict from (key, value) pairs whose values are new references; every
// value is released even when an earlier one failed.
PyObject* make_dict(std::initializer_list<std::pair<const char*, PyObject*>> items);

}  // namespace kova::py
