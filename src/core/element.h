// Element types, byte orders and payload layouts with their wire names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "core/ids.h"
#include "core/result.h"

namespace kova {

enum class ElementType : std::uint8_t {
  I8 = 0, I16 = 1, I24 = 2, I32 = 3, I64 = 4,
  U8 = 5, U16 = 6, U32 = 7, U64 = 8,
  F16 = 9, F32 = 10, F64 = 11,
  Bool = 12, Utf8 = 13, Bytes = 14,
};
inline constexpr int kElementTypeCount = 15;

inline constexpr std::string_view kUnsupportedElement = "unsupported fixed-width element type";
inline constexpr std::string_view kUnknownByteOrder = "unknown byte order";

std::string_view element_name(ElementType element);
// Width of one element in dense storage; nothing for utf8.
std::optional<std::uint64_t> element_width(ElementType element);
// Any of the fifteen names, utf8 included (the canonical parser's view).
std::optional<ElementType> element_from_name(std::string_view name);
// The fixed-width names only: utf8 and unknown names are refused with
// "unsupported fixed-width element type".
Result<ElementType> parse_fixed_width_element(std::string_view name);
std::optional<ElementType> element_from_code(std::uint8_t code);

enum class ByteOrder : std::uint8_t { Little = 0, Big = 1, NotApplicable = 2 };

std::string_view byte_order_name(ByteOrder order);
std::optional<ByteOrder> byte_order_from_name(std::string_view name);
// Refuses unknown names with "unknown byte order".
Result<ByteOrder> parse_byte_order(std::string_view name);

// Payload layouts. Composite layouts name their companion payloads by
// ContentId.
struct DenseRowMajor { bool operator==(const DenseRowMajor&) const = default; };
struct DenseColumnMajor { bool operator==(const DenseColumnMajor&) const = default; };
struct RaggedLayout {
  std::uint64_t rows = 0;
  ContentId offsets;
  bool operator==(const RaggedLayout&) const = default;
};
struct SparseCooLayout {
  std::uint64_t nonzero = 0;
  ContentId indices;
  bool operator==(const SparseCooLayout&) const = default;
};
struct SparseCsrLayout {
  std::uint64_t nonzero = 0;
  ContentId indptr;
  ContentId indices;
  bool operator==(const SparseCsrLayout&) const = default;
};
struct BfpLayout {
  std::uint32_t block_len = 0;
  std::uint8_t mantissa_bits = 0;
  ContentId scales;
  bool operator==(const BfpLayout&) const = default;
};

enum class LayoutKind : std::uint8_t {
  DenseRowMajor = 0, DenseColumnMajor = 1, Ragged = 2, SparseCoo = 3, SparseCsr = 4, Bfp = 5,
};

// The variant index equals the layout code.
using Layout = std::variant<DenseRowMajor, DenseColumnMajor, RaggedLayout, SparseCooLayout, SparseCsrLayout, BfpLayout>;

inline LayoutKind layout_kind(const Layout& layout) { return static_cast<LayoutKind>(layout.index()); }
std::string_view layout_name(LayoutKind kind);
inline std::string_view layout_name(const Layout& layout) { return layout_name(layout_kind(layout)); }
std::optional<LayoutKind> layout_kind_from_name(std::string_view name);
inline bool is_dense(const Layout& layout) { return layout.index() <= 1; }

}  // namespace kova
