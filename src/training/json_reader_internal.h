// The reader's simdjson side, for .cpp files under src/training only: the
// element behind a JsonValue, and parsing with the reader's error code.
// Public headers never include this.
#pragma once

#include <simdjson.h>

#include <cstring>
#include <type_traits>

#include "training/json_reader.h"

namespace kova::training {

struct JsonDocument::Storage {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
};

struct JsonAccess {
  static_assert(std::is_trivially_copyable_v<simdjson::dom::element>);
  static_assert(sizeof(simdjson::dom::element) == sizeof(JsonValue::handle_));
  static_assert(alignof(simdjson::dom::element) <= 8);

  static simdjson::dom::element element(const JsonValue& value) {
    simdjson::dom::element e;
    std::memcpy(static_cast<void*>(&e), value.handle_, sizeof e);
    return e;
  }
  static JsonValue value(const simdjson::dom::element& e) {
    JsonValue v;
    std::memcpy(v.handle_, static_cast<const void*>(&e), sizeof e);
    return v;
  }
  // JsonDocument::parse, also reporting simdjson's error code (SUCCESS on
  // success).
  static TrainingResult<JsonDocument> parse(std::string_view bytes, simdjson::error_code& code);
};

}  // namespace kova::training
