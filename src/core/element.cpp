/*
 * Maps element types, byte orders and layout kinds to and from their wire names through three
 * constant tables. Each table is indexed by the enum's numeric value, so enum order and table
 * order must match entry for entry. Name lookups go through find_name, and code lookups are
 * checked against the element count.
 */
#include "core/element.h"

#include <array>
#include <string>

#include "core/names.h"

namespace kova {

namespace {

struct ElementInfo {
  std::string_view name;
  std::uint64_t width;  // 0: no fixed width
};

// Entry 13 is utf8 with width 0, so element_width reports nothing for it. Bytes counts one byte
// per element.
constexpr std::array<ElementInfo, kElementTypeCount> kElements{{
    {"i8", 1}, {"i16", 2}, {"i24", 3}, {"i32", 4}, {"i64", 8},
    {"u8", 1}, {"u16", 2}, {"u32", 4}, {"u64", 8},
    {"f16", 2}, {"f32", 4}, {"f64", 8},
    {"bool", 1}, {"utf8", 0}, {"bytes", 1},
}};

constexpr std::array<std::string_view, 3> kByteOrders{"little", "big", "not-applicable"};

constexpr std::array<std::string_view, 6> kLayouts{
    "dense-row-major", "dense-column-major", "ragged", "sparse-coo", "sparse-csr", "bfp"};

}  // namespace

std::string_view element_name(ElementType element) {
  // The table is indexed without a range check, so the argument must be a declared enumerator.
  return kElements[static_cast<std::size_t>(element)].name;
}

std::optional<std::uint64_t> element_width(ElementType element) {
  const std::uint64_t width = kElements[static_cast<std::size_t>(element)].width;
  if (width == 0) return std::nullopt;
  return width;
}

std::optional<ElementType> element_from_name(std::string_view name) {
  return find_name<ElementType>(kElements, &ElementInfo::name, name);
}

Result<ElementType> parse_fixed_width_element(std::string_view name) {
  const auto element = element_from_name(name);
  // element_from_name accepts utf8, so it is refused here explicitly. "utf8" and an unknown name
  // both yield the same message.
  if (!element || *element == ElementType::Utf8) return fail(std::string(kUnsupportedElement));
  return *element;
}

std::optional<ElementType> element_from_code(std::uint8_t code) {
  // Enum values run contiguously from 0 to 14, so a code maps by cast. A code of 15 or more gives
  // nothing.
  if (code >= kElementTypeCount) return std::nullopt;
  return static_cast<ElementType>(code);
}

std::string_view byte_order_name(ByteOrder order) { return kByteOrders[static_cast<std::size_t>(order)]; }

std::optional<ByteOrder> byte_order_from_name(std::string_view name) {
  return find_name<ByteOrder>(kByteOrders, name);
}

Result<ByteOrder> parse_byte_order(std::string_view name) {
  const auto order = byte_order_from_name(name);
  if (!order) return fail(std::string(kUnknownByteOrder));
  return *order;
}

std::string_view layout_name(LayoutKind kind) { return kLayouts[static_cast<std::size_t>(kind)]; }

std::optional<LayoutKind> layout_kind_from_name(std::string_view name) {
  return find_name<LayoutKind>(kLayouts, name);
}

}  // namespace kova
