/*
 * Renders a Json tree as training canonical JSON through CanonicalWriter. write_tree walks the
 * variant recursively, counting depth from the writer's current nesting, so a value embedded in a
 * larger record gets fewer levels below the limit. Objects are emitted with their members sorted
 * by key, and a repeated key fails the writer. canonical_json drives a fresh writer and returns
 * its bytes only if finish reports no recorded failure.
 */
#include "training/json_value.h"

#include <algorithm>

#include "training/canonical_writer.h"

namespace kova::training {

namespace {

// Writes the tree through the writer; stops at the first failure so that it
// is the one reported, and never descends below the deepest allowed level.
bool write_tree(CanonicalWriter& w, const Json& value, std::size_t depth) {
  if (depth > kMaxJsonDepth) {
    w.fail(TrainingError::program_mismatch());
    return false;
  }
  const auto& v = value.value();
  // Indices follow the order of Json::Value's alternatives: null, bool, uint64, int64, string,
  // array, with object falling to default.
  switch (v.index()) {
    case 0: w.null(); return true;
    case 1: w.boolean(std::get<bool>(v)); return true;
    case 2: w.u64(std::get<std::uint64_t>(v)); return true;
    case 3: w.i64(std::get<std::int64_t>(v)); return true;
    case 4: w.string(std::get<std::string>(v)); return true;
    case 5:
      w.begin_array();
      for (const auto& item : std::get<JsonArray>(v))
        if (!write_tree(w, item, depth + 1)) return false;
      w.end_array();
      return true;
    default: {
      const auto& members = std::get<JsonObject>(v);
      std::vector<const JsonMember*> order;
      order.reserve(members.size());
      for (const auto& m : members) order.push_back(&m);
      // Sorting pointers leaves the caller's member vector untouched, and equal keys end up
      // adjacent, which the duplicate test below relies on.
      std::sort(order.begin(), order.end(), [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
      w.begin_object();
      for (std::size_t i = 0; i < order.size(); ++i) {
        // Example: members b, a, b sort to a, b, b and fail on the second b.
        if (i > 0 && order[i]->key == order[i - 1]->key) {
          w.fail(duplicate_object_key_error(order[i]->key));
          return false;
        }
        w.key(order[i]->key);
        if (!write_tree(w, order[i]->value, depth + 1)) return false;
      }
      w.end_object();
      return true;
    }
  }
}

}  // namespace

TrainingError duplicate_object_key_error(std::string_view key) {
  std::string message = "duplicate object key ";
  append_canonical_string(message, key);
  return TrainingError::serialization(std::move(message));
}

CanonicalWriter& CanonicalWriter::value(const Json& value) {
  write_tree(*this, value, depth());
  return *this;
}

TrainingResult<std::string> canonical_json(const Json& value) {
  std::string out;
  CanonicalWriter w(out);
  w.value(value);
  KOVA_TRY(w.finish());
  return out;
}

}  // namespace kova::training
