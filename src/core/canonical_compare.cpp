/*
 * Writes a parsed simdjson value as compact canonical JSON into a sink, either appending to a
 * string or comparing against expected bytes as it goes. Renderer walks the tree recursively and
 * counts depth. Objects whose names already strictly increase are written in place; other objects
 * are sorted unless AsWritten forbids it. Every step returns false on a fraction or exponent
 * number, on too much depth, or, for CompareSink, on the first mismatch, and that false ends the
 * walk.
 */
#include "core/canonical_compare.h"

#include <simdjson.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/canonical_json.h"

namespace kova::json {

namespace {

namespace dom = simdjson::dom;

// A StringSink cannot fail, so only the comparing sink ends the walk early, as soon as one byte
// differs.
bool sink_ok(const StringSink&) { return true; }
bool sink_ok(const CompareSink& sink) { return sink.equal(); }

template <class Sink>
class Renderer {
 public:
  Renderer(Sink& sink, MemberOrder order, std::size_t max_depth) : sink_(sink), order_(order), max_depth_(max_depth) {}

  bool value(const dom::element& element, std::size_t depth) {
    // Depth counts levels below the top value. With max_depth 0, a top-level scalar renders, but
    // any array item or member is at depth 1 and fails.
    if (depth > max_depth_) return false;
    switch (element.type()) {
      case dom::element_type::OBJECT: return object(element.get_object().value_unsafe(), depth);
      case dom::element_type::ARRAY: return array(element.get_array().value_unsafe(), depth);
      case dom::element_type::STRING: write_string(sink_, element.get_string().value_unsafe()); break;
      case dom::element_type::INT64: write_i64(sink_, element.get_int64().value_unsafe()); break;
      case dom::element_type::UINT64: write_u64(sink_, element.get_uint64().value_unsafe()); break;
      case dom::element_type::DOUBLE: return false;  // not an integer
      case dom::element_type::BOOL:
        if (element.get_bool().value_unsafe())
          sink_.append("true", 4);
        else
          sink_.append("false", 5);
        break;
      case dom::element_type::NULL_VALUE: sink_.append("null", 4); break;
    }
    return sink_ok(sink_);
  }

 private:
  bool array(dom::array items, std::size_t depth) {
    sink_.push('[');
    bool first = true;
    for (dom::element item : items) {
      if (!first) sink_.push(',');
      first = false;
      if (!value(item, depth + 1)) return false;
    }
    sink_.push(']');
    return sink_ok(sink_);
  }

  bool member(std::string_view key, const dom::element& element, bool first, std::size_t depth) {
    if (!first) sink_.push(',');
    write_string(sink_, key);
    sink_.push(':');
    return value(element, depth + 1);
  }

  // Members whose names strictly increase in document order: written as
  // they stand in either order.
  static bool strictly_increasing(dom::object members) {
    bool first = true;
    std::string_view previous;
    for (dom::key_value_pair m : members) {
      // Equal names also fail this test, so any repeated name always goes through the sorting path
      // below.
      if (!first && !(previous < m.key)) return false;
      first = false;
      previous = m.key;
    }
    return true;
  }

  bool object(dom::object members, std::size_t depth) {
    sink_.push('{');
    if (strictly_increasing(members)) {
      bool first = true;
      for (dom::key_value_pair m : members) {
        if (!member(m.key, m.value, first, depth)) return false;
        first = false;
      }
    } else {
      // Input with unsorted or repeated names is not canonical, so rendering fails instead of
      // reordering it.
      if (order_ == MemberOrder::AsWritten) return false;
      // A stable sort keeps repeated names in document order so that the
      // last one wins.
      std::vector<std::pair<std::string_view, dom::element>> sorted;
      sorted.reserve(members.size());
      for (dom::key_value_pair m : members) sorted.emplace_back(m.key, m.value);
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      bool first = true;
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Of a run of equal names, only the last is written. For example, a:1, b:2, a:3
        // stable-sorts to a:1, a:3, b:2 and is written as a:3, b:2.
        if (i + 1 < sorted.size() && sorted[i + 1].first == sorted[i].first) continue;
        if (!member(sorted[i].first, sorted[i].second, first, depth)) return false;
        first = false;
      }
    }
    sink_.push('}');
    return sink_ok(sink_);
  }

  Sink& sink_;
  MemberOrder order_;
  std::size_t max_depth_;
};

}  // namespace

bool equals_canonical(const dom::element& value, std::string_view expected, MemberOrder order,
                      std::size_t max_depth) {
  CompareSink sink(expected);
  // at_end also requires that no expected bytes remain, because equal alone would accept a
  // rendering that is only a prefix of expected.
  return Renderer<CompareSink>(sink, order, max_depth).value(value, 0) && sink.at_end();
}

bool render_canonical(const dom::element& value, std::string& out, MemberOrder order, std::size_t max_depth) {
  StringSink sink(out);
  return Renderer<StringSink>(sink, order, max_depth).value(value, 0);
}

}  // namespace kova::json
