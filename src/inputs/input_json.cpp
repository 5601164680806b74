#include "inputs/input_json.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "training/canonical_limits.h"
#include "training/canonical_writer.h"
#include "inputs/input_fields.h"

namespace kova::training {
namespace {

InputError invalid_of(const TrainingError& error) { return InputError{InputError::Kind::Invalid, error.text()}; }

class InputJsonWriter {
 public:
  InputJsonWriter(InputSource& source, std::string& out) : source_(source), out_(out), writer_(out) {
    // Never reallocated: a level's lists stay in place while deeper levels
    // are added.
    scratch_.reserve(kMaxJsonDepth + 1);
  }

  // Writes `value`, which sits at `depth` (the root at 0).
  InputResult<void> value(InputRef value, std::size_t depth) {
    if (depth > kMaxJsonDepth) return fail(TrainingError::program_mismatch());
    KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, input::scalar_of(source_, value));
    switch (scalar.kind) {
      case InputKind::None:
        writer_.null();
        break;
      case InputKind::Bool:
        writer_.boolean(scalar.number != 0);
        break;
      case InputKind::Int:
        if (scalar.range == InputIntRange::Fits) {
          writer_.u64(scalar.number);
        } else if (scalar.range == InputIntRange::Negative) {
          writer_.i64(static_cast<std::int64_t>(scalar.number));
        } else {
          return fail(TrainingError::program_mismatch());
        }
        break;
      case InputKind::Float:
        return fail(TrainingError::program_mismatch());
      case InputKind::Str:
        if (!scalar.text_valid) return input_wrong_type("strings must be valid UTF-8 text");
        KOVA_TRY(room(scalar.text.size() + 2));
        writer_.string(scalar.text);
        break;
      case InputKind::List:
        KOVA_TRY(list(value, scalar.size, depth));
        break;
      case InputKind::Dict:
        KOVA_TRY(dict(value, scalar.size, depth));
        break;
      default:
        return input_wrong_type("must be dict, list, str, int, bool or None, not " + source_.type_name(value));
    }
    return room(0);
  }

  InputResult<std::string> finish() {
    if (auto done = writer_.finish(); !done) return std::unexpected(invalid_of(done.error()));
    return std::move(out_);
  }

 private:
  static std::unexpected<InputError> fail(const TrainingError& error) { return std::unexpected(invalid_of(error)); }

  // Refuses before writing when the text so far and `more` bytes still to
  // come pass the 16 MiB bound.
  InputResult<void> room(std::size_t more) const {
    if (more > kMaxCanonicalJsonBytes || out_.size() > kMaxCanonicalJsonBytes - more)
      return fail(TrainingError::program_mismatch());
    return {};
  }

  // The fewest bytes of `count` entries of `per_entry` bytes each, with
  // their separators and brackets.
  static std::size_t shortest(std::size_t count, std::size_t per_entry) {
    if (count == 0) return 2;
    const std::size_t cap = kMaxCanonicalJsonBytes + 1;  // anything above the bound is refused alike
    return count > cap / (per_entry + 1) ? cap : count * (per_entry + 1) + 1;
  }

  InputResult<void> list(InputRef list, std::size_t size, std::size_t depth) {
    KOVA_TRY(room(shortest(size, 1)));
    writer_.begin_array();
    for (std::size_t i = 0; i < size; ++i) KOVA_TRY(value(source_.item(list, i), depth + 1));
    writer_.end_array();
    return {};
  }

  InputResult<void> dict(InputRef dict, std::size_t size, std::size_t depth) {
    // "": and a one-byte value.
    KOVA_TRY(room(shortest(size, 4)));
    // The entries of one level are kept in that level's scratch lists,
    // reused by every dictionary at that depth.
    if (scratch_.size() <= depth) scratch_.resize(depth + 1);
    Scratch& scratch = scratch_[depth];
    scratch.entries.clear();
    if (!source_.dict_entries(dict, &scratch.entries)) return input_source_failed();
    std::vector<Member>& members = scratch.members;
    members.clear();
    for (const auto& [key, member] : scratch.entries) {
      KOVA_ASSIGN_OR_RETURN(const InputScalar k, input::scalar_of(source_, key));
      if (k.kind != InputKind::Str) return input_wrong_type("dictionary keys must be str, not " + source_.type_name(key));
      if (!k.text_valid) return input_wrong_type("strings must be valid UTF-8 text");
      members.push_back({k.text, member});
    }
    // Keys in byte order (string_view compares bytes as unsigned).
    const auto key_less = [](const Member& a, const Member& b) { return a.key < b.key; };
    if (!std::is_sorted(members.begin(), members.end(), key_less))
      std::stable_sort(members.begin(), members.end(), key_less);
    writer_.begin_object();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i != 0 && members[i].key == members[i - 1].key) return fail(duplicate_object_key_error(members[i].key));
      KOVA_TRY(room(members[i].key.size() + 3));
      writer_.key(members[i].key);
      KOVA_TRY(value(members[i].value, depth + 1));
    }
    writer_.end_object();
    return {};
  }

  struct Member {
    std::string_view key;
    InputRef value;
  };
  struct Scratch {
    std::vector<std::pair<InputRef, InputRef>> entries;
    std::vector<Member> members;
  };

  InputSource& source_;
  std::string& out_;
  CanonicalWriter writer_;
  std::vector<Scratch> scratch_;  // by depth, added as deeper levels are met
};

}  // namespace

InputResult<std::string> canonical_json_of_input(InputSource& source, InputRef value) {
  std::string out;
  InputJsonWriter writer(source, out);
  KOVA_TRY(writer.value(value, 0));
  return writer.finish();
}

}  // namespace kova::training
