// Record readers of the semantic-v1 reader: every record kind is read member
// by member, each value through its reading rule and the record's own
// constructor, and every refusal names the JSON path of the offending value.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/element.h"
#include "core/exact.h"
#include "core/ids.h"
#include "semantic/canonical_parse_internal.h"

namespace kova::canonical_parse {

namespace {

// Refusal messages used only by the readers in this file. Each becomes the message of a document
// refusal at the offending value's path, so changing a string changes the text that callers see
// through CanonicalParseError::text().
constexpr std::string_view kExpectedString = "expected string";
constexpr std::string_view kExpectedUnsigned = "expected unsigned integer";
constexpr std::string_view kExpectedBoolean = "expected boolean";
constexpr std::string_view kUnknownLayout = "unknown layout";
constexpr std::string_view kUnknownDenseLayout = "unknown dense layout";
constexpr std::string_view kBlockLenRange = "block_len exceeds u32";
constexpr std::string_view kMantissaBitsRange = "mantissa_bits exceeds u8";

// The record type a reader produces.
template <class Reader>
using ReadType = typename std::invoke_result_t<Reader, const dom::element&, const JsonPath&>::value_type;

// ---- generic reading rules -------------------------------------------------

template <class Reader>
auto read_member(const dom::object& object, const JsonPath& path, std::string_view name, Reader&& reader)
    -> Read<ReadType<Reader>> {
  // A missing member is refused here, at the object's own path, before the reader runs, so every
  // reader only ever sees a present value. A JSON null is handed to the reader like any other
  // value; only read_optional treats null as not given.
  KOVA_ASSIGN_OR_RETURN(const dom::element value, require_member(object, path, name));
  // The member path is a temporary that points at `path` and lives only until the reader returns.
  // That is how the rule that a path must not outlive its parent is kept, so no reader may store
  // the JsonPath it receives.
  return reader(value, path.member(name));
}

// An absent member or a JSON null is "not given"; any other value is read.
template <class Reader>
auto read_optional(const dom::object& object, const JsonPath& path, std::string_view name, Reader&& reader)
    -> Read<std::optional<ReadType<Reader>>> {
  // find_member applies the repeated-member rule stated in the internal header, where the last
  // occurrence counts. So a null followed by a real value for the same name is read as given.
  const std::optional<dom::element> value = find_member(object, name);
  // Absent and null both produce the same empty optional, and nothing downstream can tell them
  // apart. A present value of the wrong type, such as a number where an id is expected, is still
  // refused by the reader rather than treated as not given.
  if (!value || value->is_null()) return std::optional<ReadType<Reader>>();
  // The optional is engaged only after the reader succeeded; a refusal from the reader propagates
  // unchanged, with the member's path.
  KOVA_ASSIGN_OR_RETURN(auto result, reader(*value, path.member(name)));
  return std::optional<ReadType<Reader>>(std::move(result));
}

// A JSON array whose elements are read in order, each at its index path.
template <class Reader>
auto read_list(const dom::element& value, const JsonPath& path, Reader&& reader) -> Read<std::vector<ReadType<Reader>>> {
  // A value that is not an array is refused at `path` itself, not at any element path.
  KOVA_ASSIGN_OR_RETURN(const dom::array items, expect_array(value, path));
  // No reservation from the declared length: elements are built one by one,
  // so memory follows what was read rather than what a document claims.
  std::vector<ReadType<Reader>> out;
  std::size_t index = 0;
  // Elements are visited in document order, and the counter gives each one its index path. For
  // example, the second shape entry of the fourth atom's payload is reported at
  // "$.atoms[3].payload.shape[1]". An empty array yields an empty vector.
  for (const dom::element item : items) {
    // The first element that fails stops the loop and its refusal is returned; the elements
    // already read are discarded with `out`.
    KOVA_ASSIGN_OR_RETURN(auto element, reader(item, path.index(index)));
    out.push_back(std::move(element));
    ++index;
  }
  return out;
}

// A top-level collection: as read_list, with room reserved for the declared
// number of records up front, so that large collections are not copied while
// they grow. The reservation never exceeds one record per
// kMinRecordTextBytes bytes of text, however many elements the array claims.
constexpr std::size_t kMinRecordTextBytes = 32;

// Builds a reader with the same two-argument shape as the record readers, so read_member can call
// it. The lambda holds its own copy of the record reader and of the byte budget, so one returned
// object can be kept and used for several members, as read_dataset_records does with its catalog
// reader.
template <class Reader>
auto collection_of(Reader reader, std::size_t text_bytes) {
  return [reader, text_bytes](const dom::element& value, const JsonPath& path) -> Read<std::vector<ReadType<Reader>>> {
    KOVA_ASSIGN_OR_RETURN(const dom::array items, expect_array(value, path));
    std::vector<ReadType<Reader>> out;
    // The reservation is the smaller of the array's element count and the byte budget. For a
    // 1000-byte text the budget is 1000 / 32 = 31 slots, whatever size the array reports, while a
    // 5-element array in the same text reserves 5. Below 32 bytes of text nothing is reserved, and
    // past the reservation the vector simply grows as elements are pushed.
    out.reserve(std::min(items.size(), text_bytes / kMinRecordTextBytes));
    std::size_t index = 0;
    for (const dom::element item : items) {
      // Same per-element rule as read_list: the index path names the failing record, and the first
      // refusal ends the collection.
      KOVA_ASSIGN_OR_RETURN(auto element, reader(item, path.index(index)));
      out.push_back(std::move(element));
      ++index;
    }
    return out;
  };
}

// Adapts read_list to the reader shape so that a list can be passed wherever a reader is expected,
// including nested inside another list_of. The construction matrix of a channel basis uses this
// form: list_of(list_of(read_construction_term)).
template <class Reader>
auto list_of(Reader reader) {
  return [reader](const dom::element& value, const JsonPath& path) { return read_list(value, path, reader); };
}

// The view points into string storage owned by the parsed simdjson document, so it is valid only
// while that document lives. Readers here use views only to look up names at once; anything stored
// in a record goes through read_text, which copies. Any non-string value, including null and
// numbers, is refused with "expected string".
Read<std::string_view> read_text_view(const dom::element& value, const JsonPath& path) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return refuse(path, kExpectedString);
  return text;
}

// Owned copy of the text, for record fields that must outlive the parsed document.
Read<std::string> read_text(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const std::string_view text, read_text_view(value, path));
  return std::string(text);
}

Read<std::uint64_t> read_u64(const dom::element& value, const JsonPath& path) {
  // Non-negative integers of either integer representation of the reader;
  // fractions and exponents are doubles and refused here.
  std::uint64_t number = 0;
  // Negative integers such as -1, quoted numbers such as "5", booleans and null all fail the
  // conversion and are refused with the same message at the value's path.
  if (value.get_uint64().get(number) != simdjson::SUCCESS) return refuse(path, kExpectedUnsigned);
  return number;
}

Read<bool> read_bool(const dom::element& value, const JsonPath& path) {
  bool flag = false;
  // Only JSON true and false pass; 0, 1 and the string "true" are refused.
  if (value.get_bool().get(flag) != simdjson::SUCCESS) return refuse(path, kExpectedBoolean);
  return flag;
}

Read<ObjectId> read_object_id(const dom::element& value, const JsonPath& path) {
  // The value must first be a JSON string, so a numeric id is refused with "expected string"
  // before ObjectId::parse sees it. A parse failure keeps the id type's own message, reported at
  // the value's path.
  KOVA_ASSIGN_OR_RETURN(const std::string_view text, read_text_view(value, path));
  Result<ObjectId> id = ObjectId::parse(text);
  if (!id) return refuse(path, id.error().message);
  return *id;
}

Read<ContentId> read_content_id(const dom::element& value, const JsonPath& path) {
  // Same two steps as read_object_id: first a string check, then the content id's own parse, whose
  // message is kept on failure.
  KOVA_ASSIGN_OR_RETURN(const std::string_view text, read_text_view(value, path));
  Result<ContentId> id = ContentId::parse(text);
  if (!id) return refuse(path, id.error().message);
  return *id;
}

Read<ConceptId> read_concept(const dom::element& value, const JsonPath& path) {
  // Same two steps again. The parsed concept is moved out of the result rather than copied.
  KOVA_ASSIGN_OR_RETURN(const std::string_view text, read_text_view(value, path));
  Result<ConceptId> concept_id = ConceptId::parse(text);
  if (!concept_id) return refuse(path, concept_id.error().message);
  return std::move(*concept_id);
}

Read<SourceKey> read_source_key(const dom::element& value, const JsonPath& path) {
  // A source key is an object with two string members. The namespace is read first, so when both
  // members are missing the namespace is the one reported. Whatever SourceKey::make refuses about
  // the pair is reported at the key object's path rather than at either member.
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  KOVA_ASSIGN_OR_RETURN(std::string ns, read_member(object, path, "namespace", read_text));
  KOVA_ASSIGN_OR_RETURN(std::string text, read_member(object, path, "value", read_text));
  Result<SourceKey> key = SourceKey::make(std::move(ns), std::move(text));
  if (!key) return refuse(path, key.error().message);
  return std::move(*key);
}

Read<ElementType> read_element(const dom::element& value, const JsonPath& path) {
  // A non-string gets "expected string", while a string that element_from_name does not map gets
  // kUnsupportedElement. The two cases are told apart in the refusal.
  KOVA_ASSIGN_OR_RETURN(const std::string_view name, read_text_view(value, path));
  const std::optional<ElementType> element = element_from_name(name);
  if (!element) return refuse(path, kUnsupportedElement);
  return *element;
}

// ---- exact numbers ---------------------------------------------------------

// The "$rational" member of an exact-number object: exactly two decimal
// strings, then normalisation.
Read<Rational> read_rational_member(const dom::object& object, const JsonPath& path) {
  // Serves both read_rational and the fallback branch of read_exact. The member must be an array
  // of exactly two elements. An absent member, a non-array, and an array of any other length all
  // give the same kRationalShape refusal at the exact-number object's path, not at the member.
  const std::optional<dom::element> member = find_member(object, "$rational");
  dom::array parts;
  if (!member || member->get_array().get(parts) != simdjson::SUCCESS || parts.size() != 2) {
    return refuse(path, kRationalShape);
  }
  std::string_view texts[2];
  // The size check above limits this loop to two iterations, so texts[index] always stays in
  // range.
  std::size_t index = 0;
  for (const dom::element part : parts) {
    // Numbers in place of decimal strings, as in [1, 2], are also refused as a shape error, not as
    // an invalid numerator.
    if (part.get_string().get(texts[index]) != simdjson::SUCCESS) return refuse(path, kRationalShape);
    ++index;
  }
  // The numerator is parsed before the denominator, so ["x", "y"] reports kInvalidNumerator. Each
  // text must fit parse_i128 before Rational::make is consulted.
  const std::optional<i128> numerator = parse_i128(texts[0]);
  if (!numerator) return refuse(path, kInvalidNumerator);
  const std::optional<i128> denominator = parse_i128(texts[1]);
  if (!denominator) return refuse(path, kInvalidDenominator);
  // Rational::make applies its own rules to the parsed pair. Its message is reported at the
  // exact-number object's path.
  Result<Rational> rational = Rational::make(*numerator, *denominator);
  if (!rational) return refuse(path, rational.error().message);
  return *rational;
}

Read<Rational> read_rational(const dom::element& value, const JsonPath& path) {
  // Fields read through this reader accept only the rational form. For example, {"$integer": "2"}
  // has no "$rational" member and is refused with kRationalShape.
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  return read_rational_member(object, path);
}

// {"$integer": "<decimal>"} or {"$rational": ["<numerator>", "<denominator>"]}.
Read<ExactNumber> read_exact(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  // When "$integer" is present it alone decides the form, and "$rational" is never looked at. Only
  // when "$integer" is absent is the object read as a rational, so an empty object {} is refused
  // with the rational shape message.
  if (const std::optional<dom::element> integer = find_member(object, "$integer")) {
    std::string_view text;
    // A non-string integer such as {"$integer": 5} and a decimal that parse_i128 cannot hold both
    // get kIntegerRange at the exact-number object's path.
    if (integer->get_string().get(text) != simdjson::SUCCESS) return refuse(path, kIntegerRange);
    const std::optional<i128> number = parse_i128(text);
    if (!number) return refuse(path, kIntegerRange);
    return ExactNumber::integer(*number);
  }
  KOVA_ASSIGN_OR_RETURN(const Rational rational, read_rational_member(object, path));
  return ExactNumber::rational(rational);
}

Read<FrameMatrix> read_matrix(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::array items, expect_array(value, path));
  // The array length must equal kTransformValues exactly. Shorter and longer arrays are both
  // refused at the matrix path before any element is read.
  if (items.size() != kTransformValues) return refuse(path, kTransformLength);
  FrameMatrix matrix;
  std::size_t index = 0;
  for (const dom::element item : items) {
    // The length check keeps index below kTransformValues, so matrix[index] is in range. Each
    // entry may be an exact number in either form and is reported at its own index path.
    KOVA_ASSIGN_OR_RETURN(matrix[index], read_exact(item, path.index(index)));
    ++index;
  }
  return matrix;
}

// ---- references ------------------------------------------------------------

Read<SemanticRef> read_semantic_ref(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  SemanticRef ref;
  // The kind path is built in advance so that an unknown kind name is reported at "...kind". A
  // missing or non-string kind is already refused by read_member at the right place.
  const JsonPath kind_path = path.member("kind");
  KOVA_ASSIGN_OR_RETURN(const std::string_view kind_name, read_member(object, path, "kind", read_text_view));
  const std::optional<SemanticKind> kind = semantic_kind_from_name(kind_name);
  if (!kind) return refuse(kind_path, kUnknownSemanticReferenceKind);
  ref.kind = *kind;
  // The id is read only after the kind is accepted, so a reference with both a bad kind and a bad
  // id reports the kind.
  KOVA_ASSIGN_OR_RETURN(ref.id, read_member(object, path, "id", read_object_id));
  return ref;
}

// ---- catalog and relationships ---------------------------------------------

Read<CatalogEntity> read_catalog_entity(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  CatalogEntity entity;
  // All three members are required. An empty source_keys array is accepted and gives an empty
  // list.
  KOVA_ASSIGN_OR_RETURN(entity.id, read_member(object, path, "id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(entity.kind, read_member(object, path, "kind", read_concept));
  KOVA_ASSIGN_OR_RETURN(entity.source_keys, read_member(object, path, "source_keys", list_of(read_source_key)));
  return entity;
}

Read<SourceRelationship> read_source_relationship(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  SourceRelationship relationship;
  // The kind must be read first, because the JSON names of the two id members depend on it.
  // relationship_field_names maps the kind to those names.
  KOVA_ASSIGN_OR_RETURN(const std::string_view kind_name, read_member(object, path, "kind", read_text_view));
  const std::optional<SourceRelationshipKind> kind = relationship_kind_from_name(kind_name);
  if (!kind) return refuse(path.member("kind"), kUnknownRelationshipKind);
  relationship.kind = *kind;
  const auto [first_name, second_name] = relationship_field_names(*kind);
  KOVA_ASSIGN_OR_RETURN(relationship.first, read_member(object, path, first_name, read_object_id));
  KOVA_ASSIGN_OR_RETURN(relationship.second, read_member(object, path, second_name, read_object_id));
  // Only ChannelBasisMember relationships read a position. For every other kind, a "position"
  // member is not looked at and relationship.position is not set here.
  if (*kind == SourceRelationshipKind::ChannelBasisMember) {
    KOVA_ASSIGN_OR_RETURN(const std::uint64_t position, read_member(object, path, "position", read_u64));
    // The value is read as 64 bits and narrowed only after the range check. For example,
    // 4294967295 is kept, while 4294967296 is refused with kPositionRange at the position path.
    if (position > std::numeric_limits<std::uint32_t>::max()) return refuse(path.member("position"), kPositionRange);
    relationship.position = static_cast<std::uint32_t>(position);
  }
  return relationship;
}

// ---- recordings and streams ------------------------------------------------

Read<Recording> read_recording(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  Recording recording;
  KOVA_ASSIGN_OR_RETURN(recording.id, read_member(object, path, "id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(recording.source_keys, read_member(object, path, "source_keys", list_of(read_source_key)));
  // Streams here are only ids. No cross-reference against the top-level "streams" collection is
  // made while reading.
  KOVA_ASSIGN_OR_RETURN(recording.streams, read_member(object, path, "streams", list_of(read_object_id)));
  return recording;
}

Read<Stream> read_stream(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  Stream stream;
  KOVA_ASSIGN_OR_RETURN(stream.id, read_member(object, path, "id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(stream.recording_id, read_member(object, path, "recording_id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(stream.modality, read_member(object, path, "modality", read_concept));
  KOVA_ASSIGN_OR_RETURN(stream.atoms, read_member(object, path, "atoms", list_of(read_object_id)));
  // The three trailing ids are optional, and an absent member and a null give the same empty
  // value.
  KOVA_ASSIGN_OR_RETURN(stream.clock_id, read_optional(object, path, "clock_id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(stream.channel_basis_id, read_optional(object, path, "channel_basis_id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(stream.policy_id, read_optional(object, path, "policy_id", read_object_id));
  return stream;
}

// ---- payloads and layouts --------------------------------------------------

Read<ByteOrder> read_byte_order(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const std::string_view name, read_text_view(value, path));
  // A non-string is refused with "expected string"; a string that byte_order_from_name does not
  // map is refused with kUnknownByteOrder.
  const std::optional<ByteOrder> order = byte_order_from_name(name);
  if (!order) return refuse(path, kUnknownByteOrder);
  return *order;
}

Read<Layout> read_ragged(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  RaggedLayout layout;
  // Both members are required: a row count and a content id for the offsets. Their values are not
  // compared with anything here.
  KOVA_ASSIGN_OR_RETURN(layout.rows, read_member(object, path, "rows", read_u64));
  KOVA_ASSIGN_OR_RETURN(layout.offsets, read_member(object, path, "offsets", read_content_id));
  return Layout(layout);
}

Read<Layout> read_sparse_coo(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  SparseCooLayout layout;
  // Both members are required: the nonzero count and the content id of the indices.
  KOVA_ASSIGN_OR_RETURN(layout.nonzero, read_member(object, path, "nonzero", read_u64));
  KOVA_ASSIGN_OR_RETURN(layout.indices, read_member(object, path, "indices", read_content_id));
  return Layout(layout);
}

Read<Layout> read_sparse_csr(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  SparseCsrLayout layout;
  // All three members are required: the nonzero count and the content ids of the row pointers and
  // the indices.
  KOVA_ASSIGN_OR_RETURN(layout.nonzero, read_member(object, path, "nonzero", read_u64));
  KOVA_ASSIGN_OR_RETURN(layout.indptr, read_member(object, path, "indptr", read_content_id));
  KOVA_ASSIGN_OR_RETURN(layout.indices, read_member(object, path, "indices", read_content_id));
  return Layout(layout);
}

Read<Layout> read_bfp(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  BfpLayout layout;
  KOVA_ASSIGN_OR_RETURN(const std::uint64_t block_len, read_member(object, path, "block_len", read_u64));
  // For example, 4294967295 is kept and 4294967296 is refused at the block_len path. The narrowing
  // cast follows only a passed check.
  if (block_len > std::numeric_limits<std::uint32_t>::max()) return refuse(path.member("block_len"), kBlockLenRange);
  layout.block_len = static_cast<std::uint32_t>(block_len);
  KOVA_ASSIGN_OR_RETURN(const std::uint64_t bits, read_member(object, path, "mantissa_bits", read_u64));
  // For example, 255 is kept and 256 is refused at the mantissa_bits path. No lower bound is
  // applied here, so 0 passes.
  if (bits > std::numeric_limits<std::uint8_t>::max()) return refuse(path.member("mantissa_bits"), kMantissaBitsRange);
  layout.mantissa_bits = static_cast<std::uint8_t>(bits);
  KOVA_ASSIGN_OR_RETURN(layout.scales, read_member(object, path, "scales", read_content_id));
  return Layout(layout);
}

// "dense-row-major" / "dense-column-major", or a single-member object naming
// a composite layout and holding its parameters.
Read<Layout> read_layout(const dom::element& value, const JsonPath& path) {
  std::string_view name;
  // A string selects one of the two dense layouts by exact name. Any other string, such as
  // "dense", is refused with kUnknownDenseLayout rather than kUnknownLayout.
  if (value.get_string().get(name) == simdjson::SUCCESS) {
    if (name == "dense-row-major") return Layout(DenseRowMajor{});
    if (name == "dense-column-major") return Layout(DenseColumnMajor{});
    return refuse(path, kUnknownDenseLayout);
  }
  dom::object object;
  // Numbers, arrays, booleans and null are neither a dense name nor a composite object.
  if (value.get_object().get(object) != simdjson::SUCCESS) return refuse(path, kUnknownLayout);
  using Reader = Read<Layout> (*)(const dom::element&, const JsonPath&);
  // Composite names are tried in this order and the first present one wins. Other members are not
  // inspected, so an object holding both "bfp" and "ragged" is read as ragged. A composite's
  // parameter refusals name paths such as "...layout.bfp.block_len".
  static constexpr std::pair<std::string_view, Reader> kComposites[] = {
      {"ragged", read_ragged}, {"sparse-coo", read_sparse_coo}, {"sparse-csr", read_sparse_csr}, {"bfp", read_bfp}};
  for (const auto& [variant, reader] : kComposites) {
    if (const std::optional<dom::element> parameters = find_member(object, variant)) {
      return reader(*parameters, path.member(variant));
    }
  }
  // An object that names none of the four composites, including {}, is refused.
  return refuse(path, kUnknownLayout);
}

Read<PayloadDescriptor> read_payload(const dom::element& value, const JsonPath& path) {
  // Members are read in the order content_id, element, byte_order, shape, logical_bytes, layout,
  // and the first failure in that order is the one reported. shape may be an empty array. encoding
  // and media_type are optional.
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  PayloadDescriptor payload;
  KOVA_ASSIGN_OR_RETURN(payload.content_id, read_member(object, path, "content_id", read_content_id));
  KOVA_ASSIGN_OR_RETURN(payload.element, read_member(object, path, "element", read_element));
  KOVA_ASSIGN_OR_RETURN(payload.byte_order, read_member(object, path, "byte_order", read_byte_order));
  KOVA_ASSIGN_OR_RETURN(payload.shape, read_member(object, path, "shape", list_of(read_u64)));
  KOVA_ASSIGN_OR_RETURN(payload.logical_bytes, read_member(object, path, "logical_bytes", read_u64));
  KOVA_ASSIGN_OR_RETURN(payload.layout, read_member(object, path, "layout", read_layout));
  KOVA_ASSIGN_OR_RETURN(payload.encoding, read_optional(object, path, "encoding", read_concept));
  KOVA_ASSIGN_OR_RETURN(payload.media_type, read_optional(object, path, "media_type", read_text));
  return payload;
}

// ---- time axes and atom kinds ----------------------------------------------

// The members of one regular axis or segment; the rate is checked by the
// axis constructor.
Read<RegularTimeAxis> read_regular(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  // start and rate accept either exact form. Whatever RegularTimeAxis::make refuses, including its
  // rate rule, is reported at the axis object's path.
  KOVA_ASSIGN_OR_RETURN(ExactNumber start, read_member(object, path, "start", read_exact));
  KOVA_ASSIGN_OR_RETURN(ExactNumber rate, read_member(object, path, "rate", read_exact));
  KOVA_ASSIGN_OR_RETURN(const std::uint64_t samples, read_member(object, path, "samples", read_u64));
  Result<RegularTimeAxis> axis = RegularTimeAxis::make(std::move(start), std::move(rate), samples);
  if (!axis) return refuse(path, axis.error().message);
  return std::move(*axis);
}

Read<RegularTimeAxis> read_segment(const dom::element& value, const JsonPath& path) {
  // Segments reuse the regular reader and add one rule: a segment with zero samples is refused at
  // its index path, such as "...time_axis.piecewise[2]". A standalone regular axis is not subject
  // to this zero check.
  KOVA_ASSIGN_OR_RETURN(RegularTimeAxis segment, read_regular(value, path));
  if (segment.samples == 0) return refuse(path, kEmptySegment);
  return segment;
}

Read<TimeAxis> read_explicit(const dom::element& value, const JsonPath& path) {
  // Both members are required: the content id of the timestamps and their count. The count is not
  // compared with anything here.
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  ExplicitTimeAxis axis;
  KOVA_ASSIGN_OR_RETURN(axis.timestamps, read_member(object, path, "timestamps", read_content_id));
  KOVA_ASSIGN_OR_RETURN(axis.count, read_member(object, path, "count", read_u64));
  return TimeAxis(std::move(axis));
}

// {"regular": {...}}, {"piecewise": [...]} or {"explicit": {...}}.
Read<TimeAxis> read_time_axis(const dom::element& value, const JsonPath& path) {
  dom::object object;
  // Only an object can name an axis form; strings and arrays are refused with kUnknownTimeAxis.
  if (value.get_object().get(object) != simdjson::SUCCESS) return refuse(path, kUnknownTimeAxis);
  // The forms are tried in the order regular, piecewise, explicit, and the first present one wins.
  // Any other members are ignored.
  if (const std::optional<dom::element> regular = find_member(object, "regular")) {
    KOVA_ASSIGN_OR_RETURN(RegularTimeAxis axis, read_regular(*regular, path.member("regular")));
    return TimeAxis(std::move(axis));
  }
  if (const std::optional<dom::element> piecewise = find_member(object, "piecewise")) {
    const JsonPath segments_path = path.member("piecewise");
    // Every segment passes its own checks before the whole list reaches PiecewiseTimeAxis::make. A
    // refusal from make names the "piecewise" path, not a single segment. An empty array reaches
    // make unchanged.
    KOVA_ASSIGN_OR_RETURN(std::vector<RegularTimeAxis> segments, read_list(*piecewise, segments_path, read_segment));
    Result<PiecewiseTimeAxis> axis = PiecewiseTimeAxis::make(std::move(segments));
    if (!axis) return refuse(segments_path, axis.error().message);
    return TimeAxis(std::move(*axis));
  }
  if (const std::optional<dom::element> explicit_axis = find_member(object, "explicit")) {
    return read_explicit(*explicit_axis, path.member("explicit"));
  }
  return refuse(path, kUnknownTimeAxis);
}

Read<Calibration> read_calibration(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  // scale, offset and unit are all required. Calibration::make then rules on the combination, and
  // its refusal is reported at the calibration object's path.
  KOVA_ASSIGN_OR_RETURN(ExactNumber scale, read_member(object, path, "scale", read_exact));
  KOVA_ASSIGN_OR_RETURN(ExactNumber offset, read_member(object, path, "offset", read_exact));
  KOVA_ASSIGN_OR_RETURN(std::string unit, read_member(object, path, "unit", read_text));
  Result<Calibration> calibration = Calibration::make(std::move(scale), std::move(offset), std::move(unit));
  if (!calibration) return refuse(path, calibration.error().message);
  return std::move(*calibration);
}

Read<Column> read_column(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  Column column;
  KOVA_ASSIGN_OR_RETURN(column.semantic, read_member(object, path, "semantic", read_concept));
  KOVA_ASSIGN_OR_RETURN(column.element, read_member(object, path, "element", read_element));
  // nullable must be a JSON boolean, so 0 or "false" are refused.
  KOVA_ASSIGN_OR_RETURN(column.nullable, read_member(object, path, "nullable", read_bool));
  return column;
}

Read<Axis> read_axis(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  Axis axis;
  KOVA_ASSIGN_OR_RETURN(axis.semantic, read_member(object, path, "semantic", read_concept));
  KOVA_ASSIGN_OR_RETURN(axis.extent, read_member(object, path, "extent", read_u64));
  return axis;
}

Read<DecodedSemantics> read_decoded_semantics(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  DecodedSemantics decoded;
  // atom_kind is kept as free text and is not mapped through atom_kind_from_name here.
  KOVA_ASSIGN_OR_RETURN(decoded.atom_kind, read_member(object, path, "atom_kind", read_text));
  KOVA_ASSIGN_OR_RETURN(decoded.element, read_member(object, path, "element", read_element));
  KOVA_ASSIGN_OR_RETURN(decoded.shape, read_member(object, path, "shape", list_of(read_u64)));
  return decoded;
}

Read<BlobIntegrity> read_integrity(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  BlobIntegrity integrity;
  // The algorithm is free text, and the digest is read as a content id.
  KOVA_ASSIGN_OR_RETURN(integrity.algorithm, read_member(object, path, "algorithm", read_text));
  KOVA_ASSIGN_OR_RETURN(integrity.digest, read_member(object, path, "digest", read_content_id));
  return integrity;
}

// The members of the atom's kind, which sit beside the common members.
Read<AtomContent> read_atom_content(AtomKind kind, const dom::object& object, const JsonPath& path) {
  // The kind's members sit in the same object as the atom's common members. Members belonging to
  // other kinds are not looked at, so a signal block carrying "columns" is read without complaint.
  switch (kind) {
    case AtomKind::SignalBlock: {
      SignalBlock block;
      KOVA_ASSIGN_OR_RETURN(block.time_axis, read_member(object, path, "time_axis", read_time_axis));
      KOVA_ASSIGN_OR_RETURN(block.calibration, read_optional(object, path, "calibration", read_calibration));
      return AtomContent(std::move(block));
    }
    case AtomKind::TemporalTable: {
      TemporalTable table;
      KOVA_ASSIGN_OR_RETURN(table.clock_id, read_member(object, path, "clock_id", read_object_id));
      KOVA_ASSIGN_OR_RETURN(table.record_kind, read_member(object, path, "record_kind", read_text));
      KOVA_ASSIGN_OR_RETURN(table.columns, read_member(object, path, "columns", list_of(read_column)));
      return AtomContent(std::move(table));
    }
    case AtomKind::Table: {
      Table table;
      KOVA_ASSIGN_OR_RETURN(table.columns, read_member(object, path, "columns", list_of(read_column)));
      return AtomContent(std::move(table));
    }
    case AtomKind::Tensor: {
      Tensor tensor;
      KOVA_ASSIGN_OR_RETURN(tensor.axes, read_member(object, path, "axes", list_of(read_axis)));
      return AtomContent(std::move(tensor));
    }
    case AtomKind::EncodedBlock: {
      EncodedBlock block;
      KOVA_ASSIGN_OR_RETURN(block.decoded_semantics,
                            read_member(object, path, "decoded_semantics", read_decoded_semantics));
      return AtomContent(std::move(block));
    }
    case AtomKind::BlobRef: {
      BlobRef blob;
      KOVA_ASSIGN_OR_RETURN(blob.media_type, read_member(object, path, "media_type", read_text));
      KOVA_ASSIGN_OR_RETURN(blob.integrity, read_member(object, path, "integrity", read_integrity));
      return AtomContent(std::move(blob));
    }
  }
  // Reached only when the kind holds a value that none of the cases above names.
  return refuse(path.member("kind"), kUnknownAtomKind);
}

Read<Atom> read_atom(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  Atom atom;
  KOVA_ASSIGN_OR_RETURN(atom.id, read_member(object, path, "id", read_object_id));
  // Presence is read as a name and mapped before anything else about the atom except its id. An
  // unknown name is reported at the presence path.
  KOVA_ASSIGN_OR_RETURN(const std::string_view presence_name, read_member(object, path, "presence", read_text_view));
  const std::optional<Presence> presence = presence_from_name(presence_name);
  if (!presence) return refuse(path.member("presence"), kUnknownPresence);
  atom.presence = *presence;
  // The payload is read before the kind, so an atom with both a bad payload and a bad kind reports
  // the payload.
  KOVA_ASSIGN_OR_RETURN(atom.payload, read_optional(object, path, "payload", read_payload));
  KOVA_ASSIGN_OR_RETURN(const std::string_view kind_name, read_member(object, path, "kind", read_text_view));
  const std::optional<AtomKind> kind = atom_kind_from_name(kind_name);
  if (!kind) return refuse(path.member("kind"), kUnknownAtomKind);
  // The content is read from the same object, using the kind that was just mapped.
  KOVA_ASSIGN_OR_RETURN(atom.content, read_atom_content(*kind, object, path));
  return atom;
}

// ---- time and space --------------------------------------------------------

Read<Clock> read_clock(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  Clock clock;
  KOVA_ASSIGN_OR_RETURN(clock.id, read_member(object, path, "id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(clock.kind, read_member(object, path, "kind", read_concept));
  KOVA_ASSIGN_OR_RETURN(clock.parent_id, read_optional(object, path, "parent_id", read_object_id));
  // The offset, rate and uncertainty of a clock accept either exact form. This differs from clock
  // relations, which take rationals only.
  KOVA_ASSIGN_OR_RETURN(clock.offset, read_member(object, path, "offset", read_exact));
  KOVA_ASSIGN_OR_RETURN(clock.rate, read_member(object, path, "rate", read_exact));
  KOVA_ASSIGN_OR_RETURN(clock.uncertainty, read_member(object, path, "uncertainty", read_exact));
  return clock;
}

Read<ClockRelation> read_clock_relation(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  ClockRelation relation;
  KOVA_ASSIGN_OR_RETURN(relation.id, read_member(object, path, "id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(relation.from_clock_id, read_member(object, path, "from_clock_id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(relation.to_clock_id, read_member(object, path, "to_clock_id", read_object_id));
  // Here offset, rate, uncertainty and the validity bounds must all be in the rational form.
  // validity_end may be absent or null, while validity_start is required. No order between the two
  // bounds is checked here.
  KOVA_ASSIGN_OR_RETURN(relation.offset, read_member(object, path, "offset", read_rational));
  KOVA_ASSIGN_OR_RETURN(relation.rate, read_member(object, path, "rate", read_rational));
  KOVA_ASSIGN_OR_RETURN(relation.uncertainty, read_member(object, path, "uncertainty", read_rational));
  KOVA_ASSIGN_OR_RETURN(relation.method, read_member(object, path, "method", read_text));
  KOVA_ASSIGN_OR_RETURN(relation.validity_start, read_member(object, path, "validity_start", read_rational));
  KOVA_ASSIGN_OR_RETURN(relation.validity_end, read_optional(object, path, "validity_end", read_rational));
  KOVA_ASSIGN_OR_RETURN(relation.provenance, read_member(object, path, "provenance", read_content_id));
  return relation;
}

Read<CoordinateFrame> read_coordinate_frame(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  CoordinateFrame frame;
  KOVA_ASSIGN_OR_RETURN(frame.id, read_member(object, path, "id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(frame.kind, read_member(object, path, "kind", read_concept));
  KOVA_ASSIGN_OR_RETURN(frame.parent_id, read_optional(object, path, "parent_id", read_object_id));
  // The transform is optional, but when it is given it must have the full matrix length. The
  // uncertainty accepts either exact form.
  KOVA_ASSIGN_OR_RETURN(frame.transform, read_optional(object, path, "transform", read_matrix));
  KOVA_ASSIGN_OR_RETURN(frame.uncertainty, read_member(object, path, "uncertainty", read_exact));
  return frame;
}

Read<FrameTransform> read_frame_transform(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  FrameTransform transform;
  KOVA_ASSIGN_OR_RETURN(transform.id, read_member(object, path, "id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(transform.from_frame_id, read_member(object, path, "from_frame_id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(transform.to_frame_id, read_member(object, path, "to_frame_id", read_object_id));
  // Unlike a coordinate frame, a frame transform requires its matrix, and its uncertainty must be
  // in the rational form.
  KOVA_ASSIGN_OR_RETURN(transform.transform, read_member(object, path, "transform", read_matrix));
  KOVA_ASSIGN_OR_RETURN(transform.uncertainty, read_member(object, path, "uncertainty", read_rational));
  KOVA_ASSIGN_OR_RETURN(transform.method, read_member(object, path, "method", read_text));
  return transform;
}

Read<BasisChannel> read_basis_channel(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  BasisChannel channel;
  // The JSON member "concept" fills the concept_id field.
  KOVA_ASSIGN_OR_RETURN(channel.concept_id, read_member(object, path, "concept", read_concept));
  KOVA_ASSIGN_OR_RETURN(channel.coordinate_frame_id,
                        read_optional(object, path, "coordinate_frame_id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(channel.source_keys, read_member(object, path, "source_keys", list_of(read_source_key)));
  return channel;
}

Read<ConstructionTerm> read_construction_term(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  ConstructionTerm term;
  KOVA_ASSIGN_OR_RETURN(term.source, read_member(object, path, "source", read_object_id));
  // The coefficient accepts either exact form. The source is an id whose target is not resolved
  // here.
  KOVA_ASSIGN_OR_RETURN(term.coefficient, read_member(object, path, "coefficient", read_exact));
  return term;
}

Read<ChannelBasis> read_channel_basis(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  ChannelBasis basis;
  KOVA_ASSIGN_OR_RETURN(basis.id, read_member(object, path, "id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(const std::string_view reference_name,
                        read_member(object, path, "reference", read_text_view));
  const std::optional<ChannelReference> reference = channel_reference_from_name(reference_name);
  // The reference name must map through channel_reference_from_name. An unknown name is reported
  // at the reference path.
  if (!reference) return refuse(path.member("reference"), kUnknownReferenceKind);
  basis.reference = *reference;
  KOVA_ASSIGN_OR_RETURN(basis.channels, read_member(object, path, "channels", list_of(read_basis_channel)));
  // The construction may be absent or null. When it is given, it is an array of rows, each row an
  // array of terms, and each term is reported at a path such as "...construction[1][0]".
  KOVA_ASSIGN_OR_RETURN(basis.construction,
                        read_optional(object, path, "construction", list_of(list_of(read_construction_term))));
  // check_channel_construction looks at the assembled basis as a whole, so it runs only after
  // every member has been read. Any error it returns becomes a document refusal at the basis path,
  // carrying the error's own text.
  if (const std::optional<ConstructionError> error = check_channel_construction(basis)) {
    return refuse(path, error->text());
  }
  return basis;
}

Read<Event> read_event(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  Event event;
  KOVA_ASSIGN_OR_RETURN(event.id, read_member(object, path, "id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(event.kind, read_member(object, path, "kind", read_concept));
  KOVA_ASSIGN_OR_RETURN(event.clock_id, read_member(object, path, "clock_id", read_object_id));
  // start, end and uncertainty must be in the rational form. Their order is not compared while
  // reading.
  KOVA_ASSIGN_OR_RETURN(event.start, read_member(object, path, "start", read_rational));
  KOVA_ASSIGN_OR_RETURN(event.end, read_member(object, path, "end", read_rational));
  KOVA_ASSIGN_OR_RETURN(event.uncertainty, read_member(object, path, "uncertainty", read_rational));
  return event;
}

// ---- governance and provenance ---------------------------------------------

Read<Policy> read_policy(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  Policy policy;
  KOVA_ASSIGN_OR_RETURN(policy.id, read_member(object, path, "id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(policy.parent_id, read_optional(object, path, "parent_id", read_object_id));
  // Restrictions are a list of strings that may be empty. A non-string entry is refused at its
  // index path.
  KOVA_ASSIGN_OR_RETURN(policy.restrictions, read_member(object, path, "restrictions", list_of(read_text)));
  return policy;
}

Read<Proof> read_proof(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  Proof proof;
  KOVA_ASSIGN_OR_RETURN(proof.id, read_member(object, path, "id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(proof.kind, read_member(object, path, "kind", read_concept));
  // The subject must be a full semantic reference object with a known kind and an id.
  KOVA_ASSIGN_OR_RETURN(proof.subject, read_member(object, path, "subject", read_semantic_ref));
  KOVA_ASSIGN_OR_RETURN(proof.payload, read_member(object, path, "payload", read_content_id));
  return proof;
}

Read<Derivation> read_derivation(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  Derivation derivation;
  KOVA_ASSIGN_OR_RETURN(derivation.id, read_member(object, path, "id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(derivation.operation, read_member(object, path, "operation", read_concept));
  // inputs and outputs are both required lists of references, and either may be empty.
  KOVA_ASSIGN_OR_RETURN(derivation.inputs, read_member(object, path, "inputs", list_of(read_semantic_ref)));
  KOVA_ASSIGN_OR_RETURN(derivation.outputs, read_member(object, path, "outputs", list_of(read_semantic_ref)));
  return derivation;
}

Read<DerivedArtifact> read_derived_artifact(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  DerivedArtifact artifact;
  KOVA_ASSIGN_OR_RETURN(artifact.id, read_member(object, path, "id", read_object_id));
  KOVA_ASSIGN_OR_RETURN(artifact.content_id, read_member(object, path, "content_id", read_content_id));
  KOVA_ASSIGN_OR_RETURN(artifact.derivation_id, read_member(object, path, "derivation_id", read_object_id));
  return artifact;
}

Read<FidelityStatement> read_fidelity(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  FidelityStatement statement;
  KOVA_ASSIGN_OR_RETURN(statement.subject, read_member(object, path, "subject", read_semantic_ref));
  KOVA_ASSIGN_OR_RETURN(const std::string_view kind_name, read_member(object, path, "kind", read_text_view));
  const std::optional<FidelityKind> kind = fidelity_kind_from_name(kind_name);
  // The kind name must map through fidelity_kind_from_name. metric and bound are optional, and
  // bound accepts either exact form.
  if (!kind) return refuse(path.member("kind"), kUnknownFidelityKind);
  statement.kind = *kind;
  KOVA_ASSIGN_OR_RETURN(statement.metric, read_optional(object, path, "metric", read_text));
  KOVA_ASSIGN_OR_RETURN(statement.bound, read_optional(object, path, "bound", read_exact));
  return statement;
}

Read<SourceCapsule> read_source_capsule(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  SourceCapsule capsule;
  // The source is a full source-key object, so its namespace and value rules apply here too.
  KOVA_ASSIGN_OR_RETURN(capsule.source, read_member(object, path, "source", read_source_key));
  KOVA_ASSIGN_OR_RETURN(capsule.content_id, read_member(object, path, "content_id", read_content_id));
  KOVA_ASSIGN_OR_RETURN(capsule.media_type, read_optional(object, path, "media_type", read_text));
  return capsule;
}

Read<ObservedExecution> read_observed_execution(const dom::element& value, const JsonPath& path) {
  KOVA_ASSIGN_OR_RETURN(const dom::object object, expect_object(value, path));
  ObservedExecution entry;
  KOVA_ASSIGN_OR_RETURN(entry.operation, read_member(object, path, "operation", read_text));
  KOVA_ASSIGN_OR_RETURN(entry.implementation, read_member(object, path, "implementation", read_text));
  // operation and implementation are required text, while hardware may be absent or null.
  KOVA_ASSIGN_OR_RETURN(entry.hardware, read_optional(object, path, "hardware", read_text));
  return entry;
}

}  // namespace

// Collection members are read in this fixed order, and the first failure stops reading and is the
// only refusal returned. Every collection is required: an empty array is accepted, and an absent
// member is refused with "missing member <name>" at the root path. Root members not named here are
// not looked at, and the resulting dataset has not been validated.
Read<Dataset> read_dataset_records(const dom::object& root, const JsonPath& root_path, std::size_t text_bytes) {
  Dataset dataset;
  // Short aliases that keep the long list of calls readable. They are references to the arguments,
  // not copies.
  const dom::object& o = root;
  const JsonPath& p = root_path;
  KOVA_ASSIGN_OR_RETURN(dataset.dataset_id, read_member(o, p, "dataset_id", read_object_id));
  // One reader serves all eight catalog collections, because they share the CatalogEntity record
  // shape. Each collection reserves against the full text size on its own, so the byte budget
  // applies per collection and is not shared among them.
  const auto catalog = collection_of(read_catalog_entity, text_bytes);
  KOVA_ASSIGN_OR_RETURN(dataset.subjects, read_member(o, p, "subjects", catalog));
  KOVA_ASSIGN_OR_RETURN(dataset.patients, read_member(o, p, "patients", catalog));
  KOVA_ASSIGN_OR_RETURN(dataset.sessions, read_member(o, p, "sessions", catalog));
  KOVA_ASSIGN_OR_RETURN(dataset.acquisitions, read_member(o, p, "acquisitions", catalog));
  KOVA_ASSIGN_OR_RETURN(dataset.devices, read_member(o, p, "devices", catalog));
  KOVA_ASSIGN_OR_RETURN(dataset.sensors, read_member(o, p, "sensors", catalog));
  KOVA_ASSIGN_OR_RETURN(dataset.channels, read_member(o, p, "channels", catalog));
  KOVA_ASSIGN_OR_RETURN(dataset.concept_dictionaries, read_member(o, p, "concept_dictionaries", catalog));
  KOVA_ASSIGN_OR_RETURN(dataset.source_relationships,
                        read_member(o, p, "source_relationships", collection_of(read_source_relationship, text_bytes)));
  KOVA_ASSIGN_OR_RETURN(dataset.recordings, read_member(o, p, "recordings", collection_of(read_recording, text_bytes)));
  KOVA_ASSIGN_OR_RETURN(dataset.streams, read_member(o, p, "streams", collection_of(read_stream, text_bytes)));
  // Atoms are the deepest records, since payloads, layouts, time axes and kind members all sit
  // below them. A refusal in any of these names the atom's index, such as
  // "$.atoms[4].payload.layout".
  KOVA_ASSIGN_OR_RETURN(dataset.atoms, read_member(o, p, "atoms", collection_of(read_atom, text_bytes)));
  KOVA_ASSIGN_OR_RETURN(dataset.clocks, read_member(o, p, "clocks", collection_of(read_clock, text_bytes)));
  KOVA_ASSIGN_OR_RETURN(dataset.coordinate_frames,
                        read_member(o, p, "coordinate_frames", collection_of(read_coordinate_frame, text_bytes)));
  // Each basis's construction is checked as soon as that basis is read, so a construction error
  // stops reading before clock_relations and any later collection.
  KOVA_ASSIGN_OR_RETURN(dataset.channel_bases, read_member(o, p, "channel_bases", collection_of(read_channel_basis, text_bytes)));
  KOVA_ASSIGN_OR_RETURN(dataset.clock_relations, read_member(o, p, "clock_relations", collection_of(read_clock_relation, text_bytes)));
  KOVA_ASSIGN_OR_RETURN(dataset.frame_transforms,
                        read_member(o, p, "frame_transforms", collection_of(read_frame_transform, text_bytes)));
  KOVA_ASSIGN_OR_RETURN(dataset.events, read_member(o, p, "events", collection_of(read_event, text_bytes)));
  KOVA_ASSIGN_OR_RETURN(dataset.derived_artifacts,
                        read_member(o, p, "derived_artifacts", collection_of(read_derived_artifact, text_bytes)));
  KOVA_ASSIGN_OR_RETURN(dataset.policies, read_member(o, p, "policies", collection_of(read_policy, text_bytes)));
  KOVA_ASSIGN_OR_RETURN(dataset.proofs, read_member(o, p, "proofs", collection_of(read_proof, text_bytes)));
  KOVA_ASSIGN_OR_RETURN(dataset.derivations, read_member(o, p, "derivations", collection_of(read_derivation, text_bytes)));
  KOVA_ASSIGN_OR_RETURN(dataset.fidelity, read_member(o, p, "fidelity", collection_of(read_fidelity, text_bytes)));
  KOVA_ASSIGN_OR_RETURN(dataset.source_capsules, read_member(o, p, "source_capsules", collection_of(read_source_capsule, text_bytes)));
  KOVA_ASSIGN_OR_RETURN(dataset.observed_execution,
                        read_member(o, p, "observed_execution", collection_of(read_observed_execution, text_bytes)));
  return dataset;
}

}  // namespace kova::canonical_parse
