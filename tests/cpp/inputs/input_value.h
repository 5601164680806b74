// A tiny in-memory value and the training input source over it, so that the
// readers of training input records are tested without an interpreter.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "inputs/input_source.h"

namespace kova::training::testing {

// Models any input value: kind chooses which fields matter, and type is the name that type_name
// reports. A default Value is None with type "NoneType".
struct Value {
  InputKind kind = InputKind::None;
  std::string text;  // Str
  // Cleared to model text that cannot be taken as a valid string: match_members never matches such
  // a key, the plain path refuses it, and display_text returns a fixed escape in its place.
  bool text_valid = true;
  // Shared by Int and Bool; boolean stores 1 or 0, and negative stores the cast bits of the signed
  // number.
  std::uint64_t number = 0;  // Int, Bool
  // Anything but Fits marks an integer outside the unsigned range; negative sets Negative, and the
  // plain path takes only Fits.
  InputIntRange range = InputIntRange::Fits;
  std::vector<std::uint8_t> bytes;  // Bytes
  std::vector<Value> items;         // List
  std::vector<std::pair<Value, Value>> members;  // Dict, in insertion order
  // When nonzero, scalar reports this as the size instead of the real count, so a bound can be
  // tested without building millions of items.
  std::size_t claimed_size = 0;     // List, Dict: a size reported without items (bound tests)
  std::string type = "NoneType";

  // Replaces the value of the first Str key equal to key, or appends a new member at the end; a
  // new key therefore lands after the existing ones, as correction().set("note", ...) does.
  // Returns *this so calls chain.
  Value& set(std::string key, Value value) {
    for (auto& member : members) {
      if (member.first.kind == InputKind::Str && member.first.text == key) {
        member.second = std::move(value);
        return *this;
      }
    }
    members.emplace_back(str(std::move(key)), std::move(value));
    return *this;
  }
  // Removes every Str member with that key; an absent key leaves members unchanged, and the return
  // of *this lets erase("generation").erase("watermark") chain.
  Value& erase(const std::string& key) {
    std::erase_if(members, [&](const auto& m) { return m.first.kind == InputKind::Str && m.first.text == key; });
    return *this;
  }

  static Value str(std::string text) {
    Value v;
    v.kind = InputKind::Str;
    v.text = std::move(text);
    v.type = "str";
    return v;
  }
  static Value num(std::uint64_t number, InputIntRange range = InputIntRange::Fits) {
    Value v;
    v.kind = InputKind::Int;
    v.number = number;
    v.range = range;
    v.type = "int";
    return v;
  }
  static Value boolean(bool b) {
    Value v;
    v.kind = InputKind::Bool;
    v.number = b ? 1 : 0;
    v.type = "bool";
    return v;
  }
  static Value blob(std::size_t size, std::uint8_t fill = 0) {
    Value v;
    v.kind = InputKind::Bytes;
    v.bytes.assign(size, fill);
    v.type = "bytes";
    return v;
  }
  static Value list(std::vector<Value> items) {
    Value v;
    v.kind = InputKind::List;
    v.items = std::move(items);
    v.type = "list";
    return v;
  }
  // Empty items with a claimed size: scalar reports the size, while any item() call throws.
  static Value huge_list(std::size_t size) {
    Value v = list({});
    v.claimed_size = size;
    return v;
  }
  // Every key is stored as a Str value, in the order of the initializer list.
  static Value dict(std::initializer_list<std::pair<std::string, Value>> members) {
    Value v;
    v.kind = InputKind::Dict;
    v.type = "dict";
    for (const auto& [key, value] : members) v.members.emplace_back(str(key), value);
    return v;
  }
  // The signed number is cast to its unsigned bits, so -1 becomes 2^64-1, and the range marks it
  // Negative so a reader can tell it apart from a large positive value.
  static Value negative(std::int64_t number) {
    Value v = num(static_cast<std::uint64_t>(number), InputIntRange::Negative);
    return v;
  }
  // A Float with no stored value; type defaults to "float" but can name any other floating type.
  static Value real(std::string type = "float") {
    Value v;
    v.kind = InputKind::Float;
    v.type = std::move(type);
    return v;
  }
  static Value none() { return Value{}; }
  // An Other kind carries only its type name, for values the readers must refuse by type.
  static Value other(std::string type) {
    Value v;
    v.kind = InputKind::Other;
    v.type = std::move(type);
    return v;
  }
};

// Each InputRef handed out is the address of a Value, and every call casts it back, so references
// stay valid only while the Values they came from live.
class MemorySource final : public InputSource {
 public:
  // With `plain` set, list items are also offered through the fast form of
  // two-field records, as the module's source offers them: dictionaries of
  // type "dict" with exactly the two names, a valid string and an int in
  // range. Any other item is left to the general calls.
  bool plain = false;
  // Converts items from first onward and returns how many leading items fit the fast form; it
  // stops at the first that does not, and returns 0 when plain is off. For example, with count 3
  // and an extra key in the second item, it returns 1 and only out[0] is written.
  std::size_t plain_text_number_members(InputRef list, std::size_t first, std::size_t count,
                                        std::span<const std::string_view, 2> names, InputTextNumber* out) override {
    if (!plain) return 0;
    const Value& items = *static_cast<const Value*>(list);
    for (std::size_t i = 0; i < count; ++i) {
      // at() throws std::out_of_range when first + count runs past the items.
      const Value& d = items.items.at(first + i);
      if (d.kind != InputKind::Dict || d.type != "dict" || d.members.size() != 2) return i;
      const Value* fields[2] = {nullptr, nullptr};
      for (const auto& [key, value] : d.members) {
        if (key.kind != InputKind::Str || !key.text_valid) return i;
        // Index 2 stands for a name that is neither of the two; it and a repeated name both end
        // the fast run at this item.
        const std::size_t index = key.text == names[0] ? 0 : key.text == names[1] ? 1 : 2;
        if (index == 2 || fields[index] != nullptr) return i;
        fields[index] = &value;
      }
      // Both pointers are set here, because the dictionary has exactly two members and each one
      // filled a distinct slot.
      if (fields[0]->kind != InputKind::Str || !fields[0]->text_valid || fields[1]->kind != InputKind::Int ||
          fields[1]->range != InputIntRange::Fits) {
        return i;
      }
      out[i] = InputTextNumber{fields[0]->text, fields[1]->number};
    }
    return count;
  }
  // Copies every field whatever the kind and always succeeds. The size is the claimed size if
  // nonzero, otherwise the item count for a List and the member count for any other kind, which is
  // 0 for scalars.
  bool scalar(InputRef ref, InputScalar* out) override {
    const Value& v = *static_cast<const Value*>(ref);
    out->kind = v.kind;
    out->text = v.text;
    out->text_valid = v.text_valid;
    out->number = v.number;
    out->range = v.range;
    out->bytes = v.bytes;
    out->size = v.claimed_size != 0 ? v.claimed_size : v.kind == InputKind::List ? v.items.size() : v.members.size();
    return true;
  }
  // Throws instead of returning past the items, so a reader that touches an item of a huge_list
  // fails the test loudly.
  InputRef item(InputRef list, std::size_t index) override {
    const Value& v = *static_cast<const Value*>(list);
    if (index >= v.items.size()) throw std::logic_error("list item read beyond the items");
    return &v.items[index];
  }
  // Fills values in names order with the matched member values, leaving nullptr for absent names,
  // and always returns true; the outcome is in match->status.
  bool match_members(InputRef dict, std::span<const std::string_view> names, bool strict, InputRef* values,
                     InputMatch* match) override {
    const Value& v = *static_cast<const Value*>(dict);
    // Cleared first, so values read as all absent even when the input is not a dictionary.
    for (std::size_t i = 0; i < names.size(); ++i) values[i] = nullptr;
    if (v.kind != InputKind::Dict) {
      match->status = InputMatch::Status::NotDict;
      return true;
    }
    for (const auto& [key, value] : v.members) {
      // A non-text key is skipped when not strict; when strict, the first one ends the match.
      if (key.kind != InputKind::Str) {
        if (!strict) continue;
        match->status = InputMatch::Status::KeyNotText;
        return true;
      }
      std::size_t index = names.size();
      // A key whose text is invalid never matches any name and so counts as unknown.
      for (std::size_t i = 0; key.text_valid && i < names.size(); ++i) {
        if (names[i] == key.text) index = i;
      }
      // When strict, the first unknown key in member order ends the match and is reported through
      // match->key.
      if (index == names.size()) {
        if (!strict) continue;
        match->status = InputMatch::Status::UnknownKey;
        match->key = &key;
        return true;
      }
      // A second member matching the same name is a duplicate even when not strict; index tells
      // which name.
      if (values[index] != nullptr) {
        match->status = InputMatch::Status::Duplicate;
        match->index = index;
        return true;
      }
      values[index] = &value;
    }
    // Matched still allows nullptr values for missing names, and the caller must check those.
    match->status = InputMatch::Status::Matched;
    return true;
  }
  // Returns key and value addresses in insertion order; a dictionary with a claimed size has no
  // members to give, so it throws.
  bool dict_entries(InputRef dict, std::vector<std::pair<InputRef, InputRef>>* out) override {
    const Value& v = *static_cast<const Value*>(dict);
    if (v.claimed_size != 0) throw std::logic_error("dictionary entries read beyond the members");
    for (const auto& [key, value] : v.members) out->emplace_back(&key, &value);
    return true;
  }
  std::string type_name(InputRef ref) override { return static_cast<const Value*>(ref)->type; }
  // Invalid text yields the fixed escape sequence instead of its content.
  std::string display_text(InputRef ref) override {
    const Value& v = *static_cast<const Value*>(ref);
    return v.text_valid ? v.text : "\\udc80";
  }
};

}  // namespace kova::training::testing
