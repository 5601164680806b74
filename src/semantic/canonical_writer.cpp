/*
 * Serializes a Dataset as one canonical JSON text and routes that text to a string, a counter, a
 * caller's buffer or a hasher. One Writer template does all the output, so every sink sees the
 * same characters. Object members appear in the byte order of their names. Id-keyed collections
 * are sorted by id, and set-like collections are also deduplicated, so the same value always
 * yields the same text. The identity flag chooses a logical form that drops byte order, memory
 * layout, stored size and observed execution, and semantic_content_id hashes that form.
 * canonical_json_size and write_canonical_json use the full form, so a buffer sized by the first
 * call is filled by the second.
 */
#include "semantic/canonical_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <span>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/canonical_json.h"
#include "core/domains.h"
#include "core/exact.h"
#include "core/hash.h"

namespace kova {

namespace {

// Three-way byte comparison; only the sign of the result is used.
int compare_bytes(const std::string& a, const std::string& b) { return a.compare(b); }

int compare_content(const ContentId& a, const ContentId& b) {
  // Compares the fixed-size digests byte by byte, which orders them as unsigned bytes.
  return std::memcmp(a.bytes.data(), b.bytes.data(), ContentId::kSize);
}

// Absent sorts before present; present values by bytes.
int compare_optional_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Both absent gives 0 - 0 = 0, only a absent gives 0 - 1 = -1, and only b absent gives 1 - 0 =
  // 1.
  if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
  return compare_bytes(*a, *b);
}

int compare_source_keys(const SourceKey& a, const SourceKey& b) {
  // Keys are grouped by namespace first, and within a namespace they are ordered by value.
  if (const int c = compare_bytes(a.namespace_, b.namespace_); c != 0) return c;
  return compare_bytes(a.value, b.value);
}

bool relationship_less(const SourceRelationship& a, const SourceRelationship& b) {
  // Two relationships that match in kind, both ids and position compare as neither less, so
  // for_each_member writes only one of them.
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.first != b.first) return id_less(a.first, b.first);
  if (a.second != b.second) return id_less(a.second, b.second);
  return a.position < b.position;
}

// Absent sorts before present; present bounds by value, and an integer
// before the rational of equal value (they are different exact numbers).
int compare_optional_bound(const std::optional<ExactNumber>& a, const std::optional<ExactNumber>& b) {
  if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
  // An integer n is lifted to the rational n/1, so integers and rationals are compared on one
  // numeric scale.
  const auto value = [](const ExactNumber& n) {
    if (const i128* integer = std::get_if<i128>(&n.value)) return *Rational::make(*integer, 1);
    return std::get<Rational>(n.value);
  };
  if (const int c = compare_rationals(value(*a), value(*b)); c != 0) return c;
  // Reached only when the values are equal. With a = integer 2 and b = rational 2/1 this gives 0 -
  // 1 = -1, so the integer comes first. Two integers, or two rationals, give 0.
  return static_cast<int>(b->is_integer()) - static_cast<int>(a->is_integer());
}

// A total order: entries that agree on subject, kind and metric are ordered
// by their bound, so every set of entries has one written order.
bool fidelity_less(const FidelityStatement& a, const FidelityStatement& b) {
  if (a.subject.kind != b.subject.kind) return a.subject.kind < b.subject.kind;
  if (a.subject.id != b.subject.id) return id_less(a.subject.id, b.subject.id);
  if (a.kind != b.kind) return a.kind < b.kind;
  // The three-way result is turned into less-than; the bound only decides when the metric texts
  // tie.
  if (const int c = compare_optional_text(a.metric, b.metric); c != 0) return c < 0;
  return compare_optional_bound(a.bound, b.bound) < 0;
}

bool capsule_less(const SourceCapsule& a, const SourceCapsule& b) {
  // Source key, then digest, then media type, with an absent media type first. This order is
  // total, so repeated capsules collapse to one.
  if (const int c = compare_source_keys(a.source, b.source); c != 0) return c < 0;
  if (const int c = compare_content(a.content_id, b.content_id); c != 0) return c < 0;
  return compare_optional_text(a.media_type, b.media_type) < 0;
}

// Calls `emit` for every item in the order of `less`, stable for equal
// items. A collection already in order (every parsed canonical document) is
// walked in place; otherwise the walk goes through a sorted vector of
// pointers, never through copies of the records.
template <class T, class Less, class Emit>
void for_each_sorted(const std::vector<T>& items, Less less, Emit emit) {
  // The linear check avoids allocating and sorting when the input is already in order. Each emit
  // receives whether it is the first item, which decides the comma.
  if (std::is_sorted(items.begin(), items.end(), less)) {
    for (std::size_t i = 0; i < items.size(); ++i) emit(items[i], i == 0);
    return;
  }
  std::vector<const T*> refs;
  refs.reserve(items.size());
  for (const T& item : items) refs.push_back(&item);
  // stable_sort keeps equal items, such as records sharing an id, in their input order, so the
  // output does not depend on the sort algorithm.
  std::stable_sort(refs.begin(), refs.end(), [&](const T* a, const T* b) { return less(*a, *b); });
  for (std::size_t i = 0; i < refs.size(); ++i) emit(*refs[i], i == 0);
}

// Calls `emit` once for every distinct member of a set, in the order of
// `less`, which must be total: members that neither orders before the other
// are one member. The canonical form of a set lists each member once, however
// often the value holds it, so one set has one document and one identity.
template <class T, class Less, class Emit>
void for_each_member(const std::vector<T>& items, Less less, Emit emit) {
  const T* previous = nullptr;
  for_each_sorted(items, less, [&](const T& item, bool) {
    // Items arrive sorted, so a duplicate can only follow the last item written. !less(previous,
    // item) means the item is not greater, which under a total order means equal. For input A, A,
    // B this writes A and B.
    if (previous != nullptr && !less(*previous, item)) return;
    // The first flag comes from whether anything has been written yet. The flag from
    // for_each_sorted is ignored because skipped items do not count.
    emit(item, previous == nullptr);
    previous = &item;
  });
}

template <class T>
bool by_id(const T& a, const T& b) {
  // Shared ordering for every id-keyed collection, so records are written in id_less order of
  // their id field.
  return id_less(a.id, b.id);
}

// Member order of a source relationship object by kind: the slots are 0 the
// first identifier, 1 the second, 2 "kind", 3 "position" (channel-basis
// members only), sorted by member name.
struct RelationshipLayout {
  // Slot codes in the order they are written; only the first count entries are used.
  std::array<std::uint8_t, 4> slots{};
  std::uint8_t count = 0;
};

const std::array<RelationshipLayout, kSourceRelationshipKindCount>& relationship_layouts() {
  // Built once on first use as a function-local static. Each slot code travels with its member
  // name through the sort, so the slots come out in name order.
  static const auto layouts = [] {
    std::array<RelationshipLayout, kSourceRelationshipKindCount> result{};
    for (int k = 0; k < kSourceRelationshipKindCount; ++k) {
      const auto kind = static_cast<SourceRelationshipKind>(k);
      const auto [first, second] = relationship_field_names(kind);
      std::array<std::pair<std::string_view, std::uint8_t>, 4> names{
          {{first, 0}, {second, 1}, {"kind", 2}, {"position", 3}}};
      // Only ChannelBasisMember writes position. Other kinds write three members even though
      // relationship_less still compares position.
      const std::size_t count = kind == SourceRelationshipKind::ChannelBasisMember ? 4 : 3;
      // Sorts by name and then by slot code. For example, if the second name sorts before "kind"
      // and the first sorts after it, the slots become 1, 2, 0.
      std::sort(names.begin(), names.begin() + count);
      result[k].count = static_cast<std::uint8_t>(count);
      for (std::size_t i = 0; i < count; ++i) result[k].slots[i] = names[i].second;
    }
    return result;
  }();
  return layouts;
}

template <class Sink>
class Writer {
 public:
  // identity true selects the logical form used for content identity; false selects the full
  // canonical form.
  Writer(Sink& sink, bool identity) : out_(sink), identity_(identity) {}

  void document(const Dataset& d);

 private:
  // Appends text unescaped; callers use it only for literals and for names from the *_name
  // functions.
  void raw(std::string_view text) { out_.append(text.data(), text.size()); }
  // Literals: the length is a constant, so the copy is inlined.
  template <std::size_t N>
  void raw(const char (&text)[N]) {
    // N - 1 drops the terminating NUL of the literal array.
    out_.append(text, N - 1);
  }
  void put(char c) { out_.push(c); }
  void comma_unless(bool first) {
    // Every element except the first is preceded by a separator, so an empty list is written as []
    // with no commas.
    if (!first) out_.push(',');
  }

  // Arbitrary text goes through json::write_string for quoting and escaping.
  void string(std::string_view text) { json::write_string(out_, text); }

  template <std::size_t N>
  void hex_string(const std::array<std::uint8_t, N>& bytes) {
    if constexpr (json::kCountingSink<Sink>) {
      // A hex string of N bytes is 2N digits plus two quotation marks. For N = 32 this skips 66
      // characters without formatting any digits.
      out_.skip(2 * N + 2);
    } else {
      json::write_hex_string(out_, bytes);
    }
  }

  void object_id(const ObjectId& id) { hex_string(id.bytes); }
  void content_id(const ContentId& id) { hex_string(id.bytes); }
  void optional_object_id(const std::optional<ObjectId>& id) {
    // An absent id is written as null; the member is still present, so each object always has the
    // same set of members.
    if (id) {
      object_id(*id);
    } else {
      raw("null");
    }
  }
  void optional_string(const std::optional<std::string>& text) {
    if (text) {
      string(*text);
    } else {
      raw("null");
    }
  }
  // A concept is written as the JSON string of its text form.
  void concept_text(const ConceptId& concept_id) { string(concept_id.text()); }

  void u64(std::uint64_t value) { json::write_u64(out_, value); }

  // Shape lists keep their order, because the position of each extent matters.
  void u64_list(const std::vector<std::uint64_t>& values) {
    put('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      comma_unless(i == 0);
      u64(values[i]);
    }
    put(']');
  }

  // Decimal text of a signed 128-bit value between quotation marks.
  void i128_string(i128 value) {
    // The largest 128-bit magnitude has 39 digits; with a sign and two quotation marks that is 42
    // characters, which fits in 44.
    char buffer[44];
    char* end = buffer + sizeof buffer;
    // The text is filled from the end backwards, so digits produced least significant first end up
    // in reading order without a reversal.
    char* p = end;
    *--p = '"';
    // The magnitude is negated in unsigned arithmetic. Negating the most negative i128 in signed
    // arithmetic would overflow, whereas 0 - (u128)value wraps to exactly 2^127.
    u128 magnitude = value < 0 ? u128{0} - static_cast<u128>(value) : static_cast<u128>(value);
    // Magnitudes that fit in 64 bits are divided with 64-bit arithmetic instead of 128-bit
    // arithmetic.
    if (magnitude <= UINT64_MAX) {
      auto small = static_cast<std::uint64_t>(magnitude);
      // The do-while loop writes at least one digit, so zero becomes "0".
      do {
        *--p = static_cast<char>('0' + small % 10);
        small /= 10;
      } while (small != 0);
    } else {
      do {
        *--p = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
      } while (magnitude != 0);
    }
    // For -42 the digits 42 are written first, then '-', then the opening quote, which gives "-42"
    // in quotation marks.
    if (value < 0) *--p = '-';
    *--p = '"';
    out_.append(p, static_cast<std::size_t>(end - p));
  }

  void rational(const Rational& value) {
    // For example, 3/4 is written as {"$rational":["3","4"]}, with both parts as quoted decimal
    // strings.
    raw("{\"$rational\":[");
    i128_string(value.numerator());
    put(',');
    i128_string(value.denominator());
    raw("]}");
  }

  void exact(const ExactNumber& number) {
    // Integers get their own $integer tag, so the integer 2 and the rational 2/1 produce different
    // text, which matches their separate places in compare_optional_bound.
    if (const auto* integer = std::get_if<i128>(&number.value)) {
      raw("{\"$integer\":");
      i128_string(*integer);
      put('}');
    } else {
      rational(std::get<Rational>(number.value));
    }
  }

  void semantic_ref(const SemanticRef& ref) {
    // The members are id then kind, which is byte order; the kind name is written between literal
    // quotation marks without escaping.
    raw("{\"id\":");
    object_id(ref.id);
    raw(",\"kind\":\"");
    raw(semantic_kind_name(ref.kind));
    raw("\"}");
  }

  // References are written in their stored order, not sorted or deduplicated, because inputs and
  // outputs are lists.
  void semantic_refs(const std::vector<SemanticRef>& refs) {
    put('[');
    for (std::size_t i = 0; i < refs.size(); ++i) {
      comma_unless(i == 0);
      semantic_ref(refs[i]);
    }
    put(']');
  }

  void source_key(const SourceKey& key) {
    raw("{\"namespace\":");
    string(key.namespace_);
    raw(",\"value\":");
    string(key.value);
    put('}');
  }

  // Source keys are written as a set: sorted by namespace and value, with duplicates removed.
  void source_keys(const std::vector<SourceKey>& keys) {
    put('[');
    for_each_member(keys, [](const SourceKey& a, const SourceKey& b) { return compare_source_keys(a, b) < 0; },
                    [&](const SourceKey& key, bool first) {
                      comma_unless(first);
                      source_key(key);
                    });
    put(']');
  }

  void catalog(std::string_view member, const std::vector<CatalogEntity>& entities) {
    // member carries the separator, the quoted name and the colon, so callers control whether a
    // comma comes first.
    raw(member);
    put('[');
    // Catalog entities are sorted by id but not deduplicated, so two entities with one id are both
    // written.
    for_each_sorted(entities, by_id<CatalogEntity>, [&](const CatalogEntity& entity, bool first) {
      comma_unless(first);
      raw("{\"id\":");
      object_id(entity.id);
      raw(",\"kind\":");
      concept_text(entity.kind);
      raw(",\"source_keys\":");
      source_keys(entity.source_keys);
      put('}');
    });
    put(']');
  }

  template <class T, class Emit>
  void id_collection(std::string_view member, const std::vector<T>& items, Emit emit) {
    raw(member);
    put('[');
    for_each_sorted(items, by_id<T>, [&](const T& item, bool first) {
      comma_unless(first);
      emit(item);
    });
    put(']');
  }

  // The relationship is written by walking its kind's slot order, so member order follows names
  // that differ from kind to kind.
  void source_relationship(const SourceRelationship& relationship) {
    const auto [first_name, second_name] = relationship_field_names(relationship.kind);
    // The enum value indexes the layout table, which holds one entry for each of the
    // kSourceRelationshipKindCount kinds.
    const RelationshipLayout& layout = relationship_layouts()[static_cast<std::size_t>(relationship.kind)];
    put('{');
    for (std::uint8_t i = 0; i < layout.count; ++i) {
      comma_unless(i == 0);
      switch (layout.slots[i]) {
        case 0:
          put('"');
          raw(first_name);
          raw("\":");
          object_id(relationship.first);
          break;
        case 1:
          put('"');
          raw(second_name);
          raw("\":");
          object_id(relationship.second);
          break;
        case 2:
          raw("\"kind\":\"");
          raw(relationship_kind_name(relationship.kind));
          put('"');
          break;
        // The default case handles slot 3, the only remaining code, and it is used only for
        // ChannelBasisMember.
        default:
          raw("\"position\":");
          u64(relationship.position);
      }
    }
    put('}');
  }

  void recording(const Recording& recording) {
    raw("{\"id\":");
    object_id(recording.id);
    raw(",\"source_keys\":");
    source_keys(recording.source_keys);
    raw(",\"streams\":[");
    // A recording's stream ids are written as a set, sorted by id_less with duplicates removed.
    for_each_member(recording.streams, [](const ObjectId& a, const ObjectId& b) { return id_less(a, b); },
                    [&](const ObjectId& id, bool first) {
      comma_unless(first);
      object_id(id);
    });
    raw("]}");
  }

  void stream(const Stream& stream) {
    raw("{\"atoms\":[");
    // Atom ids stay in stored order with duplicates kept, because a stream's atom list is ordered.
    for (std::size_t i = 0; i < stream.atoms.size(); ++i) {
      comma_unless(i == 0);
      object_id(stream.atoms[i]);
    }
    raw("],\"channel_basis_id\":");
    optional_object_id(stream.channel_basis_id);
    raw(",\"clock_id\":");
    optional_object_id(stream.clock_id);
    raw(",\"id\":");
    object_id(stream.id);
    raw(",\"modality\":");
    concept_text(stream.modality);
    raw(",\"policy_id\":");
    optional_object_id(stream.policy_id);
    raw(",\"recording_id\":");
    object_id(stream.recording_id);
    put('}');
  }

  void layout_object(const Layout& layout) {
    // Dense layouts are written as a bare name string. Every other layout is an object with one
    // member, named after its kind, that holds its parameters.
    switch (layout_kind(layout)) {
      case LayoutKind::DenseRowMajor:
      case LayoutKind::DenseColumnMajor:
        put('"');
        raw(layout_name(layout));
        put('"');
        return;
      case LayoutKind::Ragged: {
        const auto& ragged = std::get<RaggedLayout>(layout);
        raw("{\"ragged\":{\"offsets\":");
        content_id(ragged.offsets);
        raw(",\"rows\":");
        u64(ragged.rows);
        raw("}}");
        return;
      }
      case LayoutKind::SparseCoo: {
        const auto& coo = std::get<SparseCooLayout>(layout);
        raw("{\"sparse-coo\":{\"indices\":");
        content_id(coo.indices);
        raw(",\"nonzero\":");
        u64(coo.nonzero);
        raw("}}");
        return;
      }
      case LayoutKind::SparseCsr: {
        const auto& csr = std::get<SparseCsrLayout>(layout);
        raw("{\"sparse-csr\":{\"indices\":");
        content_id(csr.indices);
        raw(",\"indptr\":");
        content_id(csr.indptr);
        raw(",\"nonzero\":");
        u64(csr.nonzero);
        raw("}}");
        return;
      }
      case LayoutKind::Bfp: {
        const auto& bfp = std::get<BfpLayout>(layout);
        raw("{\"bfp\":{\"block_len\":");
        u64(bfp.block_len);
        raw(",\"mantissa_bits\":");
        u64(bfp.mantissa_bits);
        raw(",\"scales\":");
        content_id(bfp.scales);
        raw("}}");
        return;
      }
    }
  }

  void payload(const std::optional<PayloadDescriptor>& descriptor) {
    // A missing descriptor is written as null rather than being left out of the atom.
    if (!descriptor) {
      raw("null");
      return;
    }
    const PayloadDescriptor& p = *descriptor;
    // In identity form, two payloads that differ only in byte order, dense memory order or
    // logical_bytes produce the same text, and therefore the same hash.
    if (identity_) {
      // Logical form: the structure of composite layouts, nothing about
      // byte order, dense memory order or stored size.
      raw("{\"composite\":");
      // Both dense kinds become composite null, so row-major and column-major storage of the same
      // content match in identity.
      if (is_dense(p.layout)) {
        raw("null");
      } else {
        layout_object(p.layout);
      }
      raw(",\"content_id\":");
      content_id(p.content_id);
      raw(",\"element\":\"");
      raw(element_name(p.element));
      // Both branches stop right before the encoding value, so the rest of the payload is shared.
      raw("\",\"encoding\":");
    } else {
      raw("{\"byte_order\":\"");
      raw(byte_order_name(p.byte_order));
      raw("\",\"content_id\":");
      content_id(p.content_id);
      raw(",\"element\":\"");
      raw(element_name(p.element));
      raw("\",\"encoding\":");
    }
    if (p.encoding) {
      concept_text(*p.encoding);
    } else {
      raw("null");
    }
    // layout and logical_bytes sort between encoding and media_type, which is why they are written
    // at this point.
    if (!identity_) {
      raw(",\"layout\":");
      layout_object(p.layout);
      raw(",\"logical_bytes\":");
      u64(p.logical_bytes);
    }
    raw(",\"media_type\":");
    optional_string(p.media_type);
    raw(",\"shape\":");
    u64_list(p.shape);
    put('}');
  }

  void regular_segment(const RegularTimeAxis& axis) {
    // The members rate, samples and start are in byte order, with rate and start as exact numbers.
    raw("{\"rate\":");
    exact(axis.rate);
    raw(",\"samples\":");
    u64(axis.samples);
    raw(",\"start\":");
    exact(axis.start);
    put('}');
  }

  void time_axis(const TimeAxis& axis) {
    // Each axis is wrapped in an object with one member naming its kind.
    switch (time_axis_kind(axis)) {
      case TimeAxisKind::Regular:
        raw("{\"regular\":");
        regular_segment(std::get<RegularTimeAxis>(axis));
        put('}');
        return;
      case TimeAxisKind::Piecewise: {
        const auto& segments = std::get<PiecewiseTimeAxis>(axis).segments;
        raw("{\"piecewise\":[");
        // Segments keep their stored order; they are not sorted.
        for (std::size_t i = 0; i < segments.size(); ++i) {
          comma_unless(i == 0);
          regular_segment(segments[i]);
        }
        raw("]}");
        return;
      }
      case TimeAxisKind::Explicit: {
        const auto& explicit_axis = std::get<ExplicitTimeAxis>(axis);
        raw("{\"explicit\":{\"count\":");
        u64(explicit_axis.count);
        raw(",\"timestamps\":");
        content_id(explicit_axis.timestamps);
        raw("}}");
        return;
      }
    }
  }

  void columns(const std::vector<Column>& columns) {
    put('[');
    // Columns keep their stored order, because a column's position is part of the table.
    for (std::size_t i = 0; i < columns.size(); ++i) {
      comma_unless(i == 0);
      raw("{\"element\":\"");
      raw(element_name(columns[i].element));
      raw("\",\"nullable\":");
      raw(columns[i].nullable ? "true" : "false");
      raw(",\"semantic\":");
      concept_text(columns[i].semantic);
      put('}');
    }
    put(']');
  }

  // "id", "kind", "payload" and "presence" in their places among the
  // members of the atom's kind.
  void atom_common_tail(const Atom& atom) {
    // Each caller writes "id" just before this call, because "id", "kind", "payload" and
    // "presence" follow one another in every kind except BlobRef.
    raw(",\"kind\":\"");
    raw(atom_kind_name(atom.kind()));
    raw("\",\"payload\":");
    payload(atom.payload);
    raw(",\"presence\":\"");
    raw(presence_name(atom.presence));
    put('"');
  }

  void atom(const Atom& atom) {
    // Each case writes the members that sort before "id", then "id", then the shared tail, then
    // the members that sort after "presence". The closing brace follows the switch.
    switch (atom.kind()) {
      case AtomKind::SignalBlock: {
        const auto& block = std::get<SignalBlock>(atom.content);
        // A missing calibration is written as null; when present, offset, scale and unit are
        // written in name order.
        raw("{\"calibration\":");
        if (block.calibration) {
          raw("{\"offset\":");
          exact(block.calibration->offset);
          raw(",\"scale\":");
          exact(block.calibration->scale);
          raw(",\"unit\":");
          string(block.calibration->unit);
          put('}');
        } else {
          raw("null");
        }
        raw(",\"id\":");
        object_id(atom.id);
        atom_common_tail(atom);
        raw(",\"time_axis\":");
        time_axis(block.time_axis);
        break;
      }
      case AtomKind::TemporalTable: {
        const auto& table = std::get<TemporalTable>(atom.content);
        raw("{\"clock_id\":");
        object_id(table.clock_id);
        raw(",\"columns\":");
        columns(table.columns);
        raw(",\"id\":");
        object_id(atom.id);
        atom_common_tail(atom);
        raw(",\"record_kind\":");
        string(table.record_kind);
        break;
      }
      case AtomKind::Table:
        raw("{\"columns\":");
        columns(std::get<Table>(atom.content).columns);
        raw(",\"id\":");
        object_id(atom.id);
        atom_common_tail(atom);
        break;
      case AtomKind::Tensor: {
        const auto& axes = std::get<Tensor>(atom.content).axes;
        raw("{\"axes\":[");
        for (std::size_t i = 0; i < axes.size(); ++i) {
          comma_unless(i == 0);
          raw("{\"extent\":");
          u64(axes[i].extent);
          raw(",\"semantic\":");
          concept_text(axes[i].semantic);
          put('}');
        }
        raw("],\"id\":");
        object_id(atom.id);
        atom_common_tail(atom);
        break;
      }
      case AtomKind::EncodedBlock: {
        const auto& decoded = std::get<EncodedBlock>(atom.content).decoded_semantics;
        raw("{\"decoded_semantics\":{\"atom_kind\":");
        string(decoded.atom_kind);
        raw(",\"element\":\"");
        raw(element_name(decoded.element));
        raw("\",\"shape\":");
        u64_list(decoded.shape);
        raw("},\"id\":");
        object_id(atom.id);
        atom_common_tail(atom);
        break;
      }
      case AtomKind::BlobRef: {
        const auto& blob = std::get<BlobRef>(atom.content);
        // BlobRef writes the tail inline because "integrity" sorts between "id" and "kind", and
        // "media_type" sorts between "kind" and "payload".
        raw("{\"id\":");
        object_id(atom.id);
        raw(",\"integrity\":{\"algorithm\":");
        string(blob.integrity.algorithm);
        raw(",\"digest\":");
        content_id(blob.integrity.digest);
        raw("},\"kind\":\"");
        raw(atom_kind_name(atom.kind()));
        raw("\",\"media_type\":");
        string(blob.media_type);
        raw(",\"payload\":");
        payload(atom.payload);
        raw(",\"presence\":\"");
        raw(presence_name(atom.presence));
        put('"');
        break;
      }
    }
    put('}');
  }

  void clock(const Clock& clock) {
    // Clock members are in name order, with an absent parent written as null.
    raw("{\"id\":");
    object_id(clock.id);
    raw(",\"kind\":");
    concept_text(clock.kind);
    raw(",\"offset\":");
    exact(clock.offset);
    raw(",\"parent_id\":");
    optional_object_id(clock.parent_id);
    raw(",\"rate\":");
    exact(clock.rate);
    raw(",\"uncertainty\":");
    exact(clock.uncertainty);
    put('}');
  }

  void clock_relation(const ClockRelation& relation) {
    raw("{\"from_clock_id\":");
    object_id(relation.from_clock_id);
    raw(",\"id\":");
    object_id(relation.id);
    raw(",\"method\":");
    string(relation.method);
    raw(",\"offset\":");
    rational(relation.offset);
    raw(",\"provenance\":");
    content_id(relation.provenance);
    raw(",\"rate\":");
    rational(relation.rate);
    raw(",\"to_clock_id\":");
    object_id(relation.to_clock_id);
    raw(",\"uncertainty\":");
    rational(relation.uncertainty);
    raw(",\"validity_end\":");
    // An open-ended validity is written as null, while validity_start is always a rational.
    if (relation.validity_end) {
      rational(*relation.validity_end);
    } else {
      raw("null");
    }
    raw(",\"validity_start\":");
    rational(relation.validity_start);
    put('}');
  }

  void matrix(const FrameMatrix& values) {
    put('[');
    // Matrix entries are written as a flat list in stored order, each as an exact number.
    for (std::size_t i = 0; i < values.size(); ++i) {
      comma_unless(i == 0);
      exact(values[i]);
    }
    put(']');
  }

  void coordinate_frame(const CoordinateFrame& frame) {
    raw("{\"id\":");
    object_id(frame.id);
    raw(",\"kind\":");
    concept_text(frame.kind);
    raw(",\"parent_id\":");
    optional_object_id(frame.parent_id);
    raw(",\"transform\":");
    if (frame.transform) {
      matrix(*frame.transform);
    } else {
      raw("null");
    }
    raw(",\"uncertainty\":");
    exact(frame.uncertainty);
    put('}');
  }

  void frame_transform(const FrameTransform& transform) {
    raw("{\"from_frame_id\":");
    object_id(transform.from_frame_id);
    raw(",\"id\":");
    object_id(transform.id);
    raw(",\"method\":");
    string(transform.method);
    raw(",\"to_frame_id\":");
    object_id(transform.to_frame_id);
    raw(",\"transform\":");
    matrix(transform.transform);
    raw(",\"uncertainty\":");
    rational(transform.uncertainty);
    put('}');
  }

  void channel_basis(const ChannelBasis& basis) {
    raw("{\"channels\":[");
    // Channels keep their stored order; within each channel, the source keys are written as a set.
    for (std::size_t i = 0; i < basis.channels.size(); ++i) {
      const BasisChannel& channel = basis.channels[i];
      comma_unless(i == 0);
      raw("{\"concept\":");
      concept_text(channel.concept_id);
      raw(",\"coordinate_frame_id\":");
      optional_object_id(channel.coordinate_frame_id);
      raw(",\"source_keys\":");
      source_keys(channel.source_keys);
      put('}');
    }
    raw("],\"construction\":");
    // construction is either null or a list of rows, and each row lists its terms as coefficient
    // and source id.
    if (basis.construction) {
      put('[');
      for (std::size_t r = 0; r < basis.construction->size(); ++r) {
        const ConstructionRow& row = (*basis.construction)[r];
        comma_unless(r == 0);
        put('[');
        for (std::size_t t = 0; t < row.size(); ++t) {
          comma_unless(t == 0);
          raw("{\"coefficient\":");
          exact(row[t].coefficient);
          raw(",\"source\":");
          object_id(row[t].source);
          put('}');
        }
        put(']');
      }
      put(']');
    } else {
      raw("null");
    }
    raw(",\"id\":");
    object_id(basis.id);
    raw(",\"reference\":\"");
    raw(channel_reference_name(basis.reference));
    raw("\"}");
  }

  void event(const Event& event) {
    raw("{\"clock_id\":");
    object_id(event.clock_id);
    raw(",\"end\":");
    rational(event.end);
    raw(",\"id\":");
    object_id(event.id);
    raw(",\"kind\":");
    concept_text(event.kind);
    raw(",\"start\":");
    rational(event.start);
    raw(",\"uncertainty\":");
    rational(event.uncertainty);
    put('}');
  }

  void policy(const Policy& policy) {
    raw("{\"id\":");
    object_id(policy.id);
    raw(",\"parent_id\":");
    optional_object_id(policy.parent_id);
    raw(",\"restrictions\":[");
    // Restrictions are written as a list in stored order, with duplicates kept.
    for (std::size_t i = 0; i < policy.restrictions.size(); ++i) {
      comma_unless(i == 0);
      string(policy.restrictions[i]);
    }
    raw("]}");
  }

  void proof(const Proof& proof) {
    raw("{\"id\":");
    object_id(proof.id);
    raw(",\"kind\":");
    concept_text(proof.kind);
    raw(",\"payload\":");
    content_id(proof.payload);
    raw(",\"subject\":");
    semantic_ref(proof.subject);
    put('}');
  }

  void derivation(const Derivation& derivation) {
    raw("{\"id\":");
    object_id(derivation.id);
    raw(",\"inputs\":");
    // Inputs and outputs keep their stored order, because they are lists and not sets.
    semantic_refs(derivation.inputs);
    raw(",\"operation\":");
    concept_text(derivation.operation);
    raw(",\"outputs\":");
    semantic_refs(derivation.outputs);
    put('}');
  }

  void derived_artifact(const DerivedArtifact& artifact) {
    raw("{\"content_id\":");
    content_id(artifact.content_id);
    raw(",\"derivation_id\":");
    object_id(artifact.derivation_id);
    raw(",\"id\":");
    object_id(artifact.id);
    put('}');
  }

  void fidelity(const FidelityStatement& statement) {
    raw("{\"bound\":");
    // An absent bound is written as null, which matches its place as least in
    // compare_optional_bound.
    if (statement.bound) {
      exact(*statement.bound);
    } else {
      raw("null");
    }
    raw(",\"kind\":\"");
    raw(fidelity_kind_name(statement.kind));
    raw("\",\"metric\":");
    optional_string(statement.metric);
    raw(",\"subject\":");
    semantic_ref(statement.subject);
    put('}');
  }

  void source_capsule(const SourceCapsule& capsule) {
    raw("{\"content_id\":");
    content_id(capsule.content_id);
    raw(",\"media_type\":");
    optional_string(capsule.media_type);
    raw(",\"source\":");
    source_key(capsule.source);
    put('}');
  }

  void observed(const ObservedExecution& entry) {
    raw("{\"hardware\":");
    optional_string(entry.hardware);
    raw(",\"implementation\":");
    string(entry.implementation);
    raw(",\"operation\":");
    string(entry.operation);
    put('}');
  }

  // Held by reference, so the sink must outlive the Writer.
  Sink& out_;
  const bool identity_;
};

template <class Sink>
void Writer<Sink>::document(const Dataset& d) {
  // The first member opens the document, and every later member string starts with a comma. The
  // calls follow the byte order of member names, so reordering them changes every identity.
  catalog("{\"acquisitions\":", d.acquisitions);
  id_collection(",\"atoms\":", d.atoms, [&](const Atom& a) { atom(a); });
  id_collection(",\"channel_bases\":", d.channel_bases, [&](const ChannelBasis& b) { channel_basis(b); });
  catalog(",\"channels\":", d.channels);
  id_collection(",\"clock_relations\":", d.clock_relations, [&](const ClockRelation& r) { clock_relation(r); });
  id_collection(",\"clocks\":", d.clocks, [&](const Clock& c) { clock(c); });
  catalog(",\"concept_dictionaries\":", d.concept_dictionaries);
  id_collection(",\"coordinate_frames\":", d.coordinate_frames, [&](const CoordinateFrame& f) { coordinate_frame(f); });
  raw(",\"dataset_id\":");
  object_id(d.dataset_id);
  id_collection(",\"derivations\":", d.derivations, [&](const Derivation& x) { derivation(x); });
  id_collection(",\"derived_artifacts\":", d.derived_artifacts, [&](const DerivedArtifact& a) { derived_artifact(a); });
  catalog(",\"devices\":", d.devices);
  id_collection(",\"events\":", d.events, [&](const Event& e) { event(e); });
  raw(",\"fidelity\":[");
  // Fidelity statements are written as a set under fidelity_less, so repeated statements appear
  // once.
  for_each_member(d.fidelity, fidelity_less, [&](const FidelityStatement& s, bool first) {
    comma_unless(first);
    fidelity(s);
  });
  put(']');
  id_collection(",\"frame_transforms\":", d.frame_transforms, [&](const FrameTransform& t) { frame_transform(t); });
  // Observed execution exists only in the full form, so it never affects the semantic content id.
  if (!identity_) {
    raw(",\"observed_execution\":[");
    for (std::size_t i = 0; i < d.observed_execution.size(); ++i) {
      comma_unless(i == 0);
      observed(d.observed_execution[i]);
    }
    put(']');
  }
  catalog(",\"patients\":", d.patients);
  id_collection(",\"policies\":", d.policies, [&](const Policy& p) { policy(p); });
  id_collection(",\"proofs\":", d.proofs, [&](const Proof& p) { proof(p); });
  id_collection(",\"recordings\":", d.recordings, [&](const Recording& r) { recording(r); });
  // The version is a fixed member with the constant value "1".
  raw(",\"semantic_version\":\"1\"");
  catalog(",\"sensors\":", d.sensors);
  catalog(",\"sessions\":", d.sessions);
  raw(",\"source_capsules\":[");
  // Capsules are deduplicated under capsule_less, so the same source, digest and media type are
  // written once.
  for_each_member(d.source_capsules, capsule_less, [&](const SourceCapsule& c, bool first) {
    comma_unless(first);
    source_capsule(c);
  });
  raw("],\"source_relationships\":[");
  // Relationships are deduplicated under relationship_less, so an identical relationship is
  // written once.
  for_each_member(d.source_relationships, relationship_less, [&](const SourceRelationship& r, bool first) {
    comma_unless(first);
    source_relationship(r);
  });
  put(']');
  id_collection(",\"streams\":", d.streams, [&](const Stream& s) { stream(s); });
  catalog(",\"subjects\":", d.subjects);
  put('}');
}

// A generous estimate of the document size from the record counts, so that
// the output is usually written into one allocation.
std::size_t estimate_size(const Dataset& d) {
  // The per-record constants only size the reservation. An underestimate just lets the string
  // grow, and an overestimate only costs memory.
  std::size_t total = 1024;
  auto catalog = [&](const std::vector<CatalogEntity>& entities) {
    for (const auto& e : entities) total += 96 + e.kind.text().size() + 64 * e.source_keys.size();
  };
  catalog(d.subjects);
  catalog(d.patients);
  catalog(d.sessions);
  catalog(d.acquisitions);
  catalog(d.devices);
  catalog(d.sensors);
  catalog(d.channels);
  catalog(d.concept_dictionaries);
  total += 140 * d.source_relationships.size();
  for (const auto& r : d.recordings) total += 80 + 35 * r.streams.size() + 64 * r.source_keys.size();
  for (const auto& s : d.streams) total += 240 + s.modality.text().size() + 35 * s.atoms.size();
  for (const auto& a : d.atoms) {
    total += 520;
    // Each shape extent adds up to 12 characters for its digits and comma.
    if (a.payload) total += 12 * a.payload->shape.size();
  }
  total += 260 * d.clocks.size() + 620 * d.clock_relations.size() + 720 * d.coordinate_frames.size() +
           760 * d.frame_transforms.size() + 320 * d.events.size() + 200 * d.proofs.size() +
           180 * d.derived_artifacts.size() + 220 * d.fidelity.size() + 220 * d.source_capsules.size() +
           120 * d.observed_execution.size();
  for (const auto& b : d.channel_bases) {
    total += 120 + 140 * b.channels.size();
    if (b.construction) {
      for (const auto& row : *b.construction) total += 4 + 90 * row.size();
    }
  }
  for (const auto& p : d.policies) {
    total += 100;
    for (const auto& r : p.restrictions) total += 3 + r.size();
  }
  for (const auto& x : d.derivations) total += 140 + 70 * (x.inputs.size() + x.outputs.size());
  return total;
}

std::string render(const Dataset& dataset, bool identity) {
  std::string out;
  // The reservation is made before writing, so a typical document needs a single allocation.
  out.reserve(estimate_size(dataset));
  json::StringSink sink(out);
  // The temporary Writer writes the whole document into sink, which appends to out.
  Writer<json::StringSink>(sink, identity).document(dataset);
  return out;
}

}  // namespace

// Full form, including byte order, layout, logical size and observed execution.
std::string canonical_json(const Dataset& dataset) { return render(dataset, false); }

// Logical form; this is the same text that semantic_content_id hashes.
std::string identity_json(const Dataset& dataset) { return render(dataset, true); }

std::size_t canonical_json_size(const Dataset& dataset) {
  json::CountingSink sink;
  // Runs the full-form writer over a counting sink, so the count equals the length of
  // canonical_json's result without building it.
  Writer<json::CountingSink>(sink, false).document(dataset);
  return sink.count();
}

bool write_canonical_json(const Dataset& dataset, std::span<char> out) {
  json::SpanSink sink(out);
  // Uses the same full-form writer as canonical_json_size, so a span of that length receives
  // exactly the canonical text.
  Writer<json::SpanSink>(sink, false).document(dataset);
  return sink.filled_exactly();
}

ContentId semantic_content_id(const Dataset& dataset) {
  // The hasher is tagged with the semantic domain, so this digest is separated from hashes in
  // other domains.
  DomainHasher hasher(domain::kSemantic);
  {
    json::HashSink sink(hasher);
    // The inner scope destroys the sink before finalize is called on the hasher.
    Writer<json::HashSink>(sink, true).document(dataset);
  }
  return hasher.finalize();
}

}  // namespace kova
