// Building blocks of the dataset validator: identifier indexes, bounded
// arithmetic, exact comparisons and failure paths. Internal to validation;
// kept in a header so the rule files and their tests share one definition.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/exact.h"
#include "core/ids.h"

namespace kova::validation {

// The identifier set of one collection, with lookup of the first element (in
// index order) that carries an identifier: a compact table of (identifier,
// index) pairs sorted by identifier, so lookups stay in cache instead of
// striding through the records. Collections read from canonical documents
// are already in identifier order and skip the sort.
template <class Record>
class IdIndex {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Indexes `records` and appends the index of every element whose
  // identifier an earlier element already holds, in index order.
  void build(const std::vector<Record>& records, std::vector<std::size_t>* repeated_indexes) {
    records_ = &records;
    entries_.clear();
    entries_.reserve(records.size());
    bool sorted = true;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i > 0 && sorted && !id_less(records[i - 1].id, records[i].id)) sorted = false;
      entries_.push_back(Entry{records[i].id, i});
    }
    if (sorted) return;  // strictly increasing: no repeats either
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      if (id_less(a.id, b.id)) return true;
      if (id_less(b.id, a.id)) return false;
      return a.index < b.index;
    });
    if (repeated_indexes == nullptr) return;
    const std::size_t first_repeat = repeated_indexes->size();
    for (std::size_t k = 1; k < entries_.size(); ++k) {
      if (id_equal(entries_[k - 1].id, entries_[k].id)) repeated_indexes->push_back(entries_[k].index);
    }
    std::sort(repeated_indexes->begin() + static_cast<std::ptrdiff_t>(first_repeat), repeated_indexes->end());
  }

  // Index of the first element with identifier `id`, or kNone.
  std::size_t first_index(const ObjectId& id) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                     [](const Entry& e, const ObjectId& key) { return id_less(e.id, key); });
    return it != entries_.end() && id_equal(it->id, id) ? it->index : kNone;
  }

  bool contains(const ObjectId& id) const { return first_index(id) != kNone; }

  const Record* find_first(const ObjectId& id) const {
    const std::size_t i = first_index(id);
    return i == kNone ? nullptr : &(*records_)[i];
  }

 private:
  struct Entry {
    ObjectId id;
    std::size_t index;
  };
  const std::vector<Record>* records_ = nullptr;
  std::vector<Entry> entries_;
};

// Membership of a value in a list that is usually sorted (recording stream
// sets are written sorted). Long unsorted lists get a sorted copy on first
// use, so repeated queries against one list stay logarithmic; each list finds
// its copy through a slot table, so making copies costs no more than their
// size whatever order the lists are first queried in.
template <class T>
class ListMembership {
 public:
  explicit ListMembership(std::size_t lists) : state_(lists, kUnknown), slot_(lists, kNoSlot) {}

  bool contains(std::size_t list_index, std::span<const T> list, const T& value) {
    if (list.size() <= kLinearLimit) return std::find(list.begin(), list.end(), value) != list.end();
    std::uint8_t& state = state_[list_index];
    if (state == kUnknown) state = std::is_sorted(list.begin(), list.end()) ? kSorted : kUnsorted;
    if (state == kSorted) return std::binary_search(list.begin(), list.end(), value);
    std::size_t& slot = slot_[list_index];
    if (slot == kNoSlot) {
      std::vector<T> copy(list.begin(), list.end());
      std::sort(copy.begin(), copy.end());
      copies_.push_back(std::move(copy));
      slot = copies_.size() - 1;
    }
    const std::vector<T>& values = copies_[slot];
    return std::binary_search(values.begin(), values.end(), value);
  }

 private:
  static constexpr std::size_t kLinearLimit = 16;
  static constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
  static constexpr std::uint8_t kUnknown = 0, kSorted = 1, kUnsorted = 2;
  std::vector<std::uint8_t> state_;
  std::vector<std::size_t> slot_;
  std::vector<std::vector<T>> copies_;
};

// A 64-bit sum that saturates at the largest value once any product or
// addition overflows.
class SaturatingSum {
 public:
  static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

  void add(std::uint64_t value) {
    if (__builtin_add_overflow(total_, value, &total_)) total_ = kMax;
  }
  void add_product(std::uint64_t weight, std::uint64_t count) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(weight, count, &product)) {
      total_ = kMax;
      return;
    }
    add(product);
  }
  bool saturated() const { return total_ == kMax; }
  std::uint64_t value() const { return total_; }

 private:
  std::uint64_t total_ = 0;
};

// Failure paths: "name[i]", "name[i].field", "name[i].field[j].sub".
class PathBuilder {
 public:
  explicit PathBuilder(std::string_view collection) : text_(collection) {}
  PathBuilder& index(std::size_t i) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, i).ptr;
    text_.push_back('[');
    text_.append(buffer, end);
    text_.push_back(']');
    return *this;
  }
  PathBuilder& field(std::string_view name) {
    text_.push_back('.');
    text_.append(name);
    return *this;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

inline std::string element_path(std::string_view collection, std::size_t i) {
  return PathBuilder(collection).index(i).take();
}
inline std::string field_path(std::string_view collection, std::size_t i, std::string_view field) {
  return PathBuilder(collection).index(i).field(field).take();
}

}  // namespace kova::validation
