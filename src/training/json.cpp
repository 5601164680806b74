/*
 * Produces and checks canonical JSON: compact output, object keys in strictly increasing byte
 * order, integers only, and strings with the fewest escapes. Three producers share the put_*
 * primitives: render_tree for Json value trees, render_dom for simdjson-parsed elements, and
 * CanonicalWriter for streamed output, each with depth bounded by kMaxJsonDepth. render_dom writes
 * either into a StringSink or into a CompareSink, so checking that bytes are already canonical
 * needs no second copy. Parsed input comes from JsonDocument and is read through JsonValue
 * accessors and read_fields. proven_canonical_json and is_well_formed_json are single-pass
 * scanners that check text without building a tree.
 */
#include "training/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <new>

#include "core/hash.h"

namespace kova::training {
namespace {

// 1 for bytes that a canonical string writes as they are.
constexpr std::array<std::uint8_t, 256> make_plain_table() {
  std::array<std::uint8_t, 256> t{};
  // Every byte from 0x20 up is plain, including bytes above 0x7F, so UTF-8 passes through
  // unescaped; only the quote and the backslash are taken out again.
  for (int c = 0x20; c < 256; ++c) t[c] = 1;
  t['"'] = 0;
  t['\\'] = 0;
  return t;
}
constexpr auto kPlain = make_plain_table();
constexpr char kHexDigits[] = "0123456789abcdef";

// Output sinks for the renderer: one appends to a string, the other compares
// against expected bytes (so a document can be checked for canonical form
// without building a second copy of it).
struct StringSink {
  // The target string is held by reference, so the sink must not outlive it.
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(const char* p, std::size_t n) { out.append(p, n); }
  bool ok() const { return true; }
};

struct CompareSink {
  std::string_view expected;
  std::size_t at = 0;
  bool equal = true;
  // After the first mismatch, equal stays false and at stops moving, so ok() keeps reporting
  // failure. A put past the end of expected is also a mismatch; output shorter than expected is
  // caught by the caller comparing at with the size.
  void put(char c) {
    if (equal && at < expected.size() && expected[at] == c)
      ++at;
    else
      equal = false;
  }
  void put(const char* p, std::size_t n) {
    // expected.size() - at cannot underflow because at never passes expected.size().
    if (equal && n <= expected.size() - at && std::memcmp(expected.data() + at, p, n) == 0)
      at += n;
    else
      equal = false;
  }
  bool ok() const { return equal; }
};

template <class Sink>
void put_string(Sink& sink, std::string_view text) {
  sink.put('"');
  const char* p = text.data();
  const char* end = p + text.size();
  // Copies a run of plain bytes in one put, then escapes the single byte that stopped the run.
  while (p < end) {
    const char* run = p;
    while (p < end && kPlain[static_cast<std::uint8_t>(*p)]) ++p;
    if (p > run) sink.put(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<std::uint8_t>(*p++);
    switch (c) {
      case '"': sink.put("\\\"", 2); break;
      case '\\': sink.put("\\\\", 2); break;
      case '\b': sink.put("\\b", 2); break;
      case '\f': sink.put("\\f", 2); break;
      case '\n': sink.put("\\n", 2); break;
      case '\r': sink.put("\\r", 2); break;
      case '\t': sink.put("\\t", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
        sink.put(esc, 6);
      }
    }
  }
  sink.put('"');
}

template <class Sink>
void put_u64(Sink& sink, std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64 and the sign plus 19 digits of the smallest
  // int64, so to_chars has room here.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  sink.put(buf, static_cast<std::size_t>(r.ptr - buf));
}

template <class Sink>
void put_i64(Sink& sink, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  sink.put(buf, static_cast<std::size_t>(r.ptr - buf));
}

template <class Sink>
void put_content_id(Sink& sink, const ContentId& id) {
  // 66 bytes are a quote, two lower-case hex digits for each byte of the id, and a closing quote.
  char buf[66];
  buf[0] = '"';
  for (std::size_t i = 0; i < ContentId::kSize; ++i) {
    buf[1 + 2 * i] = kHexDigits[id.bytes[i] >> 4];
    buf[2 + 2 * i] = kHexDigits[id.bytes[i] & 15];
  }
  buf[65] = '"';
  sink.put(buf, sizeof buf);
}

// The key is quoted and escaped in the message, so control bytes in it stay readable.
TrainingError duplicate_key_error(std::string_view key) {
  std::string m = "duplicate object key ";
  StringSink s{m};
  put_string(s, key);
  return TrainingError::serialization(std::move(m));
}

// --- value tree rendering ---------------------------------------------------

TrainingResult<void> render_tree(std::string& out, const Json& value, std::size_t depth) {
  // depth counts the containers above this value; a value deeper than kMaxJsonDepth fails as a
  // program mismatch instead of recursing further.
  if (depth > kMaxJsonDepth) return training_fail(TrainingError::program_mismatch());
  StringSink sink{out};
  const auto& v = value.value();
  // Indices follow the Json variant: null, bool, unsigned, signed, string, array, and any other
  // index is an object.
  switch (v.index()) {
    case 0: out.append("null"); return {};
    case 1: out.append(std::get<bool>(v) ? "true" : "false"); return {};
    case 2: put_u64(sink, std::get<std::uint64_t>(v)); return {};
    case 3: put_i64(sink, std::get<std::int64_t>(v)); return {};
    case 4: put_string(sink, std::get<std::string>(v)); return {};
    case 5: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : std::get<JsonArray>(v)) {
        if (!first) out.push_back(',');
        first = false;
        KOVA_TRY(render_tree(out, item, depth + 1));
      }
      out.push_back(']');
      return {};
    }
    default: {
      const auto& members = std::get<JsonObject>(v);
      std::vector<const JsonMember*> order;
      order.reserve(members.size());
      for (const auto& m : members) order.push_back(&m);
      // Sorting pointers leaves the const tree untouched. After the sort, equal keys are adjacent,
      // so a repeated key is rejected instead of one of them being picked.
      std::sort(order.begin(), order.end(), [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
      out.push_back('{');
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) {
          // On failure, the partial output already appended stays in out.
          if (order[i]->key == order[i - 1]->key) return training_fail(duplicate_key_error(order[i]->key));
          out.push_back(',');
        }
        put_string(sink, order[i]->key);
        out.push_back(':');
        KOVA_TRY(render_tree(out, order[i]->value, depth + 1));
      }
      out.push_back('}');
      return {};
    }
  }
}

// --- parsed document rendering ----------------------------------------------

using simdjson::dom::element;
using simdjson::dom::element_type;

struct DomMember {
  std::string_view key;
  element value;
};

// Renders a parsed value canonically. With `Sorted`, object members are put
// in key order and, as in an ordered map, the last of repeated keys wins.
// Without it, members keep document order and must already be strictly
// increasing (the check of an input that claims to be canonical).
template <bool Sorted, class Sink>
bool render_dom(Sink& sink, element value, std::size_t depth) {
  // Returns false for nesting deeper than kMaxJsonDepth, for any floating-point value, for
  // out-of-order keys in unsorted mode, and once a CompareSink has seen a mismatch.
  if (depth > kMaxJsonDepth) return false;
  switch (value.type()) {
    case element_type::NULL_VALUE: sink.put("null", 4); return sink.ok();
    case element_type::BOOL:
      if (value.get_bool().value_unsafe())
        sink.put("true", 4);
      else
        sink.put("false", 5);
      return sink.ok();
    case element_type::INT64: put_i64(sink, value.get_int64().value_unsafe()); return sink.ok();
    case element_type::UINT64: put_u64(sink, value.get_uint64().value_unsafe()); return sink.ok();
    case element_type::DOUBLE: return false;  // not an integer
    case element_type::STRING: put_string(sink, value.get_string().value_unsafe()); return sink.ok();
    case element_type::ARRAY: {
      sink.put('[');
      bool first = true;
      const simdjson::dom::array items = value.get_array().value_unsafe();
      for (element item : items) {
        if (!first) sink.put(',');
        first = false;
        if (!render_dom<Sorted>(sink, item, depth + 1)) return false;
      }
      sink.put(']');
      return sink.ok();
    }
    case element_type::OBJECT: {
      auto object = value.get_object().value_unsafe();
      sink.put('{');
      if constexpr (Sorted) {
        std::vector<DomMember> members;
        members.reserve(object.size());
        for (auto field : object) members.push_back({field.key, field.value});
        // stable_sort keeps equal keys in document order, so skipping each member whose successor
        // has the same key leaves the last occurrence; {"a":1,"a":2} renders as {"a":2}.
        std::stable_sort(members.begin(), members.end(),
                         [](const DomMember& a, const DomMember& b) { return a.key < b.key; });
        bool first = true;
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;  // last one wins
          if (!first) sink.put(',');
          first = false;
          put_string(sink, members[i].key);
          sink.put(':');
          if (!render_dom<Sorted>(sink, members[i].value, depth + 1)) return false;
        }
      } else {
        bool first = true;
        std::string_view previous;
        for (auto field : object) {
          if (!first) {
            // Equal or decreasing neighbours fail, so a repeated key also makes a supposedly
            // canonical input fail.
            if (!(previous < field.key)) return false;
            sink.put(',');
          }
          first = false;
          previous = field.key;
          put_string(sink, field.key);
          sink.put(':');
          if (!render_dom<Sorted>(sink, field.value, depth + 1)) return false;
        }
      }
      sink.put('}');
      return sink.ok();
    }
  }
  return false;
}

TrainingError reader_error(std::string message) { return TrainingError::serialization(std::move(message)); }

TrainingError type_error(std::string_view expected) {
  return reader_error("invalid type: expected " + std::string(expected));
}

}  // namespace

// ---------------------------------------------------------------------------

TrainingResult<std::string> canonical_json(const Json& value) {
  // Renders the tree from depth 0; on failure the partial text goes away with out.
  std::string out;
  KOVA_TRY(render_tree(out, value, 0));
  return out;
}

TrainingResult<void> check_canonical_size(std::string_view bytes) {
  // Oversized text is reported as the same program mismatch as the other canonical-form failures.
  if (bytes.size() > kMaxCanonicalJsonBytes) return training_fail(TrainingError::program_mismatch());
  return {};
}

TrainingResult<ContentId> bounded_content_id(std::string_view domain, std::string_view canonical) {
  // The size check runs before hashing, so an oversized text never gets an identity.
  KOVA_TRY(check_canonical_size(canonical));
  return content_id(domain, canonical);
}

void append_canonical_string(std::string& out, std::string_view text) {
  StringSink sink{out};
  put_string(sink, text);
}

void append_content_id(std::string& out, const ContentId& id) {
  StringSink sink{out};
  put_content_id(sink, id);
}

bool is_content_key(std::string_view text) {
  // Requires exactly 64 lower-case hex digits; upper-case is rejected, so each id has a single
  // accepted spelling.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TrainingResult<ContentId> parse_content_key(std::string_view text) {
  if (!is_content_key(text)) return training_fail(TrainingErrorKind::InvalidContentKey);
  ContentId id;
  for (std::size_t i = 0; i < ContentId::kSize; ++i) {
    // is_content_key has already limited the text to 0-9 and a-f, so the nibble lambda needs no
    // error case; "a5" gives 10 << 4 | 5 = 0xA5.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    id.bytes[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return id;
}

// --- CanonicalWriter ----------------------------------------------------------

CanonicalWriter::CanonicalWriter(std::string& out) : out_(out) { stack_.reserve(8); }

// Only the first error is kept. Writing continues after a fault, so chained calls need no checks,
// and finish reports the error.
void CanonicalWriter::fault(TrainingError error) {
  if (!error_) error_ = std::move(error);
}

// Runs before every value. At the root it counts values, so a second root is a fault. In an array
// it writes the separating comma. In an object the value must follow key(), which set
// expect_value.
void CanonicalWriter::before_value() {
  if (stack_.empty()) {
    if (values_at_root_++ != 0) fault(reader_error("more than one root value written"));
    return;
  }
  Level& top = stack_.back();
  if (top.object) {
    if (!top.expect_value) fault(reader_error("object member written without a key"));
    top.expect_value = false;
  } else {
    if (top.has_member) out_.push_back(',');
    top.has_member = true;
  }
}

CanonicalWriter& CanonicalWriter::begin_object() {
  before_value();
  // The fault is recorded, but the bracket is still written and the level pushed, so the stack
  // stays in step with the output.
  if (stack_.size() >= kMaxJsonDepth) fault(TrainingError::program_mismatch());  // members would be too deep
  out_.push_back('{');
  stack_.push_back(Level{true, false, false, {}});
  return *this;
}

CanonicalWriter& CanonicalWriter::end_object() {
  // An object cannot close while a key still waits for its value; on any fault here nothing is
  // popped or written.
  if (stack_.empty() || !stack_.back().object || stack_.back().expect_value) {
    fault(reader_error("unbalanced object"));
    return *this;
  }
  stack_.pop_back();
  out_.push_back('}');
  return *this;
}

CanonicalWriter& CanonicalWriter::begin_array() {
  before_value();
  if (stack_.size() >= kMaxJsonDepth) fault(TrainingError::program_mismatch());
  out_.push_back('[');
  stack_.push_back(Level{false, false, false, {}});
  return *this;
}

CanonicalWriter& CanonicalWriter::end_array() {
  // Closing an array when no container is open, or when the innermost one is an object, faults
  // without writing.
  if (stack_.empty() || stack_.back().object) {
    fault(reader_error("unbalanced array"));
    return *this;
  }
  stack_.pop_back();
  out_.push_back(']');
  return *this;
}

CanonicalWriter& CanonicalWriter::key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object || stack_.back().expect_value) {
    fault(reader_error("object key written outside an object"));
    return *this;
  }
  Level& top = stack_.back();
  if (top.has_member) {
    // Keys must come in strictly increasing byte order by std::string comparison, so "b" after "b"
    // faults; the key is written anyway.
    if (!(top.last_key < key)) fault(reader_error("object keys are not in strictly increasing byte order"));
    out_.push_back(',');
  }
  top.has_member = true;
  top.expect_value = true;
  // last_key keeps its own copy, so the caller's view need not outlive this call.
  top.last_key.assign(key);
  append_canonical_string(out_, key);
  out_.push_back(':');
  return *this;
}

CanonicalWriter& CanonicalWriter::null() {
  before_value();
  out_.append("null");
  return *this;
}

CanonicalWriter& CanonicalWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
  return *this;
}

CanonicalWriter& CanonicalWriter::u64(std::uint64_t value) {
  before_value();
  StringSink sink{out_};
  put_u64(sink, value);
  return *this;
}

CanonicalWriter& CanonicalWriter::i64(std::int64_t value) {
  before_value();
  StringSink sink{out_};
  put_i64(sink, value);
  return *this;
}

CanonicalWriter& CanonicalWriter::string(std::string_view value) {
  before_value();
  append_canonical_string(out_, value);
  return *this;
}

CanonicalWriter& CanonicalWriter::content_id(const ContentId& id) {
  before_value();
  append_content_id(out_, id);
  return *this;
}

CanonicalWriter& CanonicalWriter::value(const Json& value) {
  before_value();
  // The tree renders at the writer's current depth, so its nested levels count toward the same
  // kMaxJsonDepth limit.
  auto r = render_tree(out_, value, stack_.size());
  if (!r) fault(std::move(r).error());
  return *this;
}

// Only the depth of canonical is checked here, with inner_depth as the caller's count of
// containers inside it; the bytes are appended as given.
CanonicalWriter& CanonicalWriter::raw(std::string_view canonical, std::size_t inner_depth) {
  before_value();
  if (stack_.size() + inner_depth > kMaxJsonDepth) fault(TrainingError::program_mismatch());
  out_.append(canonical);
  return *this;
}

TrainingResult<void> CanonicalWriter::finish() const {
  // A recorded fault is reported ahead of incompleteness. Success needs every container closed and
  // exactly one root value.
  if (error_) return training_fail(*error_);
  if (!stack_.empty() || values_at_root_ != 1) return training_fail(reader_error("incomplete JSON value"));
  return {};
}

// --- reader -------------------------------------------------------------------

JsonDocument::JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

TrainingResult<JsonDocument> JsonDocument::parse(std::string_view bytes) {
  simdjson::error_code code;
  return parse(bytes, code);
}

TrainingResult<JsonDocument> JsonDocument::parse(std::string_view bytes, simdjson::error_code& code) {
  JsonDocument doc;
  // The parser lives on the heap, so the root element, which refers into parser storage, stays
  // valid when the document is moved.
  doc.parser_ = std::make_unique<simdjson::dom::parser>();
  // The final true lets simdjson copy the input into a padded buffer when it needs one, so bytes
  // carry no padding requirement.
  auto result = doc.parser_->parse(bytes.data(), bytes.size(), true);
  // code is handed back even on success, where it holds the no-error value.
  code = result.error();
  // Running out of memory says nothing about the document: report it as the
  // allocation failure it is, not as a malformed input.
  if (code == simdjson::MEMALLOC) throw std::bad_alloc();
  if (code) return training_fail(reader_error(simdjson::error_message(code)));
  doc.root_ = result.value_unsafe();
  return doc;
}

namespace {

// Checks JSON grammar by position only, without building values; string() expects at to sit on the
// opening quote.
struct GrammarScanner {
  std::string_view s;
  std::size_t at = 0;

  bool eof() const { return at >= s.size(); }
  char peek() const { return s[at]; }
  void skip_space() {
    while (!eof() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
  }
  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a word cut short by the end simply fails to match.
    if (s.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  bool digits() {
    const std::size_t from = at;
    while (!eof() && s[at] >= '0' && s[at] <= '9') ++at;
    return at > from;
  }
  bool number() {
    // Follows the JSON number grammar: an optional minus, then either a lone 0 or digits, then an
    // optional fraction and exponent, each needing at least one digit. In 01 the scan stops after
    // the 0, and the 1 then fails as a stray byte.
    if (!eof() && s[at] == '-') ++at;
    if (eof()) return false;
    if (s[at] == '0') {
      ++at;
    } else if (!digits()) {
      return false;
    }
    if (!eof() && s[at] == '.') {
      ++at;
      if (!digits()) return false;
    }
    if (!eof() && (s[at] == 'e' || s[at] == 'E')) {
      ++at;
      if (!eof() && (s[at] == '+' || s[at] == '-')) ++at;
      if (!digits()) return false;
    }
    return true;
  }
  bool hex4(unsigned& out) {
    // Checks that four bytes remain before reading them, so at never passes the end; both hex
    // cases are accepted here.
    if (s.size() - at < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s[at++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  bool string() {
    ++at;  // opening quote
    while (!eof()) {
      const auto c = static_cast<unsigned char>(s[at++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (eof()) return false;
      const char e = s[at++];
      if (e == 'u') {
        unsigned unit;
        if (!hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          unsigned low;
          if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    // Reaching the end without a closing quote fails.
    return false;
  }
};

}  // namespace

namespace {

// Bytes a canonical string may hold as they are: not '"', not '\\', not
// below U+0020 (UTF-8 validity is checked separately for the whole text).
inline bool plain_run_8(const char* p) {
  // Tests eight bytes at once. (v - kOnes) & ~v & kHigh is non-zero exactly when some byte of v is
  // zero, so XOR with a repeated quote or backslash turns a matching byte into zero. The control
  // test subtracts 0x20 from each byte instead. A set result only sends the scanner to its byte
  // loop, which makes the final decision.
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t quote = has_zero(x ^ (kOnes * '"'));
  const std::uint64_t backslash = has_zero(x ^ (kOnes * '\\'));
  const std::uint64_t control = (x - kOnes * 0x20) & ~x & kHigh;  // some byte < 0x20
  return (quote | backslash | control) == 0;
}

inline bool lower_hex(char c, unsigned& v) {
  if (c >= '0' && c <= '9') {
    v = static_cast<unsigned>(c - '0');
    return true;
  }
  if (c >= 'a' && c <= 'f') {
    v = static_cast<unsigned>(c - 'a' + 10);
    return true;
  }
  return false;
}

class CanonicalScanner {
 public:
  explicit CanonicalScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool run(std::size_t base_depth) {
    struct Level {
      bool object;
      const char* key = nullptr;  // raw bytes of the previous key (no escapes)
      std::size_t key_size = 0;
    };
    // run refuses to open a container once base_depth + depth reaches kMaxJsonDepth, so depth
    // never exceeds kMaxJsonDepth and every index stays inside this array.
    Level stack[kMaxJsonDepth + 1];
    std::size_t depth = 0;  // open containers
    for (;;) {
      // A value starts here, at depth base_depth + depth.
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        const bool object = c == '{';
        // An empty container closes at once and counts as a complete value, with no stack level
        // and no depth check.
        if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
        } else {
          if (base_depth + depth >= kMaxJsonDepth) return false;  // its members would be too deep
          stack[depth++] = Level{object};
          // A non-empty object must begin with a key, which is read before the loop comes back for
          // the member's value.
          if (object && !member_key(stack[depth - 1])) return false;
          continue;
        }
      } else if (c == '"') {
        bool escaped;
        if (!string(escaped)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (!integer()) {
        return false;
      }
      // After a complete value.
      for (;;) {
        // At depth 0 the root is complete and nothing may follow; canonical text has no whitespace
        // anywhere.
        if (depth == 0) return p_ == end_;
        if (p_ == end_) return false;
        Level& top = stack[depth - 1];
        if (*p_ == (top.object ? '}' : ']')) {
          ++p_;
          --depth;
          continue;
        }
        if (*p_ != ',') return false;
        ++p_;
        if (top.object && !member_key(top)) return false;
        break;
      }
    }
  }

 private:
  template <class Level>
  bool member_key(Level& level) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = p_ + 1;
    bool escaped;
    if (!string(escaped) || escaped) return false;  // escaped keys: leave to the full check
    // size excludes both quotes, since p_ now sits just past the closing quote.
    const std::size_t size = static_cast<std::size_t>(p_ - 1 - start);
    if (level.key != nullptr) {
      // Byte order as in std::string comparison: a key that is a prefix of a longer one sorts
      // first. "ab" after "a" passes, while "a" after "ab" fails, and so does a repeat.
      const int cmp = std::memcmp(level.key, start, std::min(level.key_size, size));
      if (cmp > 0 || (cmp == 0 && level.key_size >= size)) return false;  // not strictly increasing
    }
    // The previous key is kept as a pointer into the scanned text.
    level.key = start;
    level.key_size = size;
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool string(bool& escaped) {
    escaped = false;
    ++p_;  // opening quote
    for (;;) {
      while (end_ - p_ >= 8 && plain_run_8(p_)) p_ += 8;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      escaped = true;
      if (p_ == end_) return false;
      const char e = *p_++;
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
      if (e != 'u' || end_ - p_ < 4 || p_[0] != '0' || p_[1] != '0') return false;
      unsigned hi, lo;
      if (!lower_hex(p_[2], hi) || !lower_hex(p_[3], lo)) return false;
      const unsigned unit = hi << 4 | lo;
      // Only the controls without a short escape are written as \u00xx.
      if (unit >= 0x20 || unit == '\b' || unit == '\f' || unit == '\n' || unit == '\r' || unit == '\t') return false;
      p_ += 4;
    }
  }

  bool integer() {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const std::size_t n = static_cast<std::size_t>(p_ - digits);
    if (n == 0) return false;
    // Rejects 007 and -0 so each integer has one spelling; a bare minus has n of 0 and fails
    // above.
    if (digits[0] == '0' && (n > 1 || negative)) return false;  // leading zero or -0
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;  // not an integer
    // The range check compares digit strings of equal length. The bound is a magnitude of 2^63 for
    // negatives and 2^64-1 otherwise, so -9223372036854775809 and 18446744073709551616 fail.
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    if (n > limit.size()) return false;
    if (n == limit.size() && std::string_view(digits, n) > limit) return false;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool proven_canonical_json(std::string_view text, std::size_t base_depth) {
  // base_depth is the number of containers the text will sit inside. The UTF-8 check covers the
  // whole text, so the scanner only tests individual bytes.
  if (base_depth > kMaxJsonDepth) return false;
  if (!simdjson::validate_utf8(text.data(), text.size())) return false;
  return CanonicalScanner(text).run(base_depth);
}

// Unlike proven_canonical_json, this accepts whitespace, floating-point numbers and any key order.
// It has no depth limit, since open containers are kept in a growable vector instead of a
// recursion.
bool is_well_formed_json(std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return false;
  GrammarScanner g{text};
  std::vector<char> open;  // '{' or '['
  g.skip_space();
  for (;;) {
    // A value is expected here.
    if (g.eof()) return false;
    const char c = g.peek();
    if (c == '{' || c == '[') {
      ++g.at;
      g.skip_space();
      if (!g.eof() && g.peek() == (c == '{' ? '}' : ']')) {
        ++g.at;
      } else {
        open.push_back(c);
        if (c == '{') {
          // The first member's key and colon are consumed here, so the next turn of the loop reads
          // the member's value.
          if (g.eof() || g.peek() != '"' || !g.string()) return false;
          g.skip_space();
          if (g.eof() || g.peek() != ':') return false;
          ++g.at;
          g.skip_space();
        }
        continue;
      }
    } else if (c == '"') {
      if (!g.string()) return false;
    } else if (c == 't') {
      if (!g.literal("true")) return false;
    } else if (c == 'f') {
      if (!g.literal("false")) return false;
    } else if (c == 'n') {
      if (!g.literal("null")) return false;
    } else if (!g.number()) {
      return false;
    }
    // After a complete value: close containers or move to the next element.
    for (;;) {
      g.skip_space();
      // Once every container is closed, only trailing whitespace may remain; "[1] 2" fails.
      if (open.empty()) return g.eof();
      if (g.eof()) return false;
      const char d = g.peek();
      if (d == (open.back() == '{' ? '}' : ']')) {
        ++g.at;
        open.pop_back();
        continue;
      }
      if (d != ',') return false;
      ++g.at;
      g.skip_space();
      if (open.back() == '{') {
        if (g.eof() || g.peek() != '"' || !g.string()) return false;
        g.skip_space();
        if (g.eof() || g.peek() != ':') return false;
        ++g.at;
        g.skip_space();
      }
      break;
    }
  }
}

JsonValue JsonDocument::root() const { return JsonValue(root_); }

JsonKind JsonValue::kind() const {
  switch (element_.type()) {
    case element_type::NULL_VALUE: return JsonKind::Null;
    case element_type::BOOL: return JsonKind::Bool;
    // simdjson types integers that fit int64 as INT64, so the sign decides: only negative values
    // are Signed.
    case element_type::INT64: return element_.get_int64().value_unsafe() < 0 ? JsonKind::Signed : JsonKind::Unsigned;
    case element_type::UINT64: return JsonKind::Unsigned;
    case element_type::DOUBLE: return JsonKind::Float;
    case element_type::STRING: return JsonKind::String;
    case element_type::ARRAY: return JsonKind::Array;
    case element_type::OBJECT: return JsonKind::Object;
  }
  return JsonKind::Null;
}

TrainingResult<bool> JsonValue::boolean() const {
  if (element_.type() != element_type::BOOL) return training_fail(type_error("a boolean"));
  return element_.get_bool().value_unsafe();
}

TrainingResult<std::uint64_t> JsonValue::u64() const {
  // Either simdjson integer type is accepted if the value is non-negative: 5 stored as INT64 reads
  // as 5, while -1 fails.
  if (element_.type() == element_type::UINT64) return element_.get_uint64().value_unsafe();
  if (element_.type() == element_type::INT64) {
    const std::int64_t v = element_.get_int64().value_unsafe();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return training_fail(type_error("an unsigned 64-bit integer"));
}

TrainingResult<std::int64_t> JsonValue::i64() const {
  // Values above the int64 maximum are stored as UINT64 and fail here.
  if (element_.type() == element_type::INT64) return element_.get_int64().value_unsafe();
  return training_fail(type_error("a signed 64-bit integer"));
}

TrainingResult<std::uint32_t> JsonValue::u32() const {
  auto v = u64();
  // Any u64 failure is reported again with the 32-bit wording, and 4294967296 also fails.
  if (!v || *v > 0xffffffffu) return training_fail(type_error("an unsigned 32-bit integer"));
  return static_cast<std::uint32_t>(*v);
}

TrainingResult<std::string_view> JsonValue::string() const {
  if (element_.type() != element_type::STRING) return training_fail(type_error("a string"));
  return element_.get_string().value_unsafe();
}

TrainingResult<ContentId> JsonValue::content_id() const {
  // Non-strings and malformed keys get the same message.
  if (element_.type() != element_type::STRING) return training_fail(reader_error(std::string(kInvalidContentKeyMessage)));
  auto id = parse_content_key(element_.get_string().value_unsafe());
  if (!id) return training_fail(reader_error(std::string(kInvalidContentKeyMessage)));
  return *id;
}

TrainingResult<ElementType> JsonValue::element() const {
  KOVA_ASSIGN_OR_RETURN(std::string_view name, string());
  auto e = element_from_name(name);
  if (!e) return training_fail(reader_error(TrainingError::with(TrainingErrorKind::UnknownElementType, name).message()));
  return *e;
}

TrainingResult<ByteOrder> JsonValue::byte_order() const {
  KOVA_ASSIGN_OR_RETURN(std::string_view name, string());
  auto o = byte_order_from_name(name);
  if (!o) return training_fail(reader_error(TrainingError::with(TrainingErrorKind::InvalidByteOrder, name).message()));
  return *o;
}

// Returns the position of the string in names. An unknown name fails with what, a space and the
// name.
TrainingResult<std::size_t> JsonValue::name_index(std::span<const std::string_view> names,
                                                  std::string_view what) const {
  KOVA_ASSIGN_OR_RETURN(std::string_view name, string());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  std::string message(what);
  message.push_back(' ');
  message.append(name);
  return training_fail(reader_error(std::move(message)));
}

TrainingResult<std::vector<JsonValue>> JsonValue::array() const {
  if (element_.type() != element_type::ARRAY) return training_fail(type_error("an array"));
  auto a = element_.get_array().value_unsafe();
  std::vector<JsonValue> out;
  out.reserve(a.size());
  for (simdjson::dom::element item : a) out.emplace_back(item);
  return out;
}

TrainingResult<std::size_t> JsonValue::array_size() const {
  if (element_.type() != element_type::ARRAY) return training_fail(type_error("an array"));
  // simdjson saturates the stored count at 0xFFFFFF; count exactly then.
  auto a = element_.get_array().value_unsafe();
  std::size_t n = a.size();
  // Only the saturated value needs the walk; smaller stored counts are exact.
  if (n == 0xFFFFFF) {
    n = 0;
    for ([[maybe_unused]] simdjson::dom::element item : a) ++n;
  }
  return n;
}

TrainingResult<simdjson::dom::object> JsonValue::object() const {
  if (element_.type() != element_type::OBJECT) return training_fail(type_error("an object"));
  return element_.get_object().value_unsafe();
}

// Sorted mode collapses repeated keys to their last value, so a parsed document with duplicates
// still has a canonical text.
TrainingResult<std::string> JsonValue::canonical() const {
  std::string out;
  StringSink sink{out};
  if (!render_dom<true>(sink, element_, 0)) return training_fail(TrainingError::program_mismatch());
  return out;
}

TrainingResult<void> check_canonical_encoding(const JsonValue& value, std::string_view bytes) {
  CompareSink sink{bytes};
  // Unsorted mode compares against the given bytes while it renders. at must also reach the end,
  // so canonical text followed by extra bytes fails.
  if (!render_dom<false>(sink, value.raw_element(), 0) || sink.at != bytes.size())
    return training_fail(TrainingError::program_mismatch());
  return {};
}

namespace {
// Mirrors render_dom<true>: floats and excessive depth fail, and objects get the same
// last-one-wins sort, so the tree renders to the same canonical text.
TrainingResult<Json> dom_to_json(element value, std::size_t depth) {
  if (depth > kMaxJsonDepth) return training_fail(TrainingError::program_mismatch());
  switch (value.type()) {
    case element_type::NULL_VALUE: return Json(nullptr);
    case element_type::BOOL: return Json(value.get_bool().value_unsafe());
    case element_type::INT64: return Json(value.get_int64().value_unsafe());
    case element_type::UINT64: return Json(value.get_uint64().value_unsafe());
    case element_type::DOUBLE: return training_fail(TrainingError::program_mismatch());
    case element_type::STRING: return Json(std::string(value.get_string().value_unsafe()));
    case element_type::ARRAY: {
      JsonArray out;
      auto a = value.get_array().value_unsafe();
      for (element item : a) {
        KOVA_ASSIGN_OR_RETURN(Json j, dom_to_json(item, depth + 1));
        out.push_back(std::move(j));
      }
      return Json(std::move(out));
    }
    case element_type::OBJECT: {
      // Ordered-map semantics: sorted keys, the last of repeated keys wins.
      JsonObject out;
      const simdjson::dom::object fields = value.get_object().value_unsafe();
      for (auto field : fields) {
        KOVA_ASSIGN_OR_RETURN(Json j, dom_to_json(field.value, depth + 1));
        out.push_back(JsonMember{std::string(field.key), std::move(j)});
      }
      std::stable_sort(out.begin(), out.end(), [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
      JsonObject unique;
      unique.reserve(out.size());
      for (std::size_t i = 0; i < out.size(); ++i)
        if (i + 1 == out.size() || out[i + 1].key != out[i].key) unique.push_back(std::move(out[i]));
      return Json(std::move(unique));
    }
  }
  return training_fail(TrainingError::program_mismatch());
}
}  // namespace

TrainingResult<Json> JsonValue::to_json() const { return dom_to_json(element_, 0); }

// Matching is a linear search over keys for each member. Each listed key must appear exactly once,
// and the result follows the order of keys, not the document's order.
TrainingResult<JsonFields> read_fields(const JsonValue& value, std::span<const std::string_view> keys,
                                       std::string_view record, UnknownKeys unknown) {
  if (value.raw_element().type() != element_type::OBJECT)
    return training_fail(reader_error("invalid type: expected " + std::string(record)));
  std::vector<std::optional<JsonValue>> found(keys.size());
  // Bind the object first: iterating the temporary result directly would
  // leave the loop over a destroyed value.
  const simdjson::dom::object fields = value.raw_element().get_object().value_unsafe();
  for (auto field : fields) {
    std::size_t i = 0;
    while (i < keys.size() && keys[i] != field.key) ++i;
    if (i == keys.size()) {
      // Unlisted keys either fail or are skipped. A repeated listed key always fails, while a
      // repeated unlisted key passes when skipping.
      if (unknown == UnknownKeys::Reject)
        return training_fail(reader_error("unknown field `" + std::string(field.key) + "`"));
      continue;
    }
    if (found[i]) return training_fail(reader_error("duplicate field `" + std::string(keys[i]) + "`"));
    found[i].emplace(field.value);
  }
  std::vector<JsonValue> values;
  values.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!found[i]) return training_fail(reader_error("missing field `" + std::string(keys[i]) + "`"));
    values.push_back(*found[i]);
  }
  return JsonFields(std::move(values));
}

// Matches like read_fields, but a key named in optional_keys may be absent and comes back as an
// empty optional. The result is indexed like keys, and optional_keys entries that are not in keys
// have no effect.
TrainingResult<std::vector<std::optional<JsonValue>>> read_fields_with_optional(
    const JsonValue& value, std::span<const std::string_view> keys, std::span<const std::string_view> optional_keys,
    std::string_view record, UnknownKeys unknown) {
  if (value.raw_element().type() != element_type::OBJECT)
    return training_fail(reader_error("invalid type: expected " + std::string(record)));
  std::vector<std::optional<JsonValue>> found(keys.size());
  const simdjson::dom::object fields = value.raw_element().get_object().value_unsafe();
  for (auto field : fields) {
    std::size_t i = 0;
    while (i < keys.size() && keys[i] != field.key) ++i;
    if (i == keys.size()) {
      if (unknown == UnknownKeys::Reject)
        return training_fail(reader_error("unknown field `" + std::string(field.key) + "`"));
      continue;
    }
    if (found[i]) return training_fail(reader_error("duplicate field `" + std::string(keys[i]) + "`"));
    found[i].emplace(field.value);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (found[i] || std::find(optional_keys.begin(), optional_keys.end(), keys[i]) != optional_keys.end()) continue;
    return training_fail(reader_error("missing field `" + std::string(keys[i]) + "`"));
  }
  return found;
}

}  // namespace kova::training
