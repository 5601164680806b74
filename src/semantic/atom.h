// Atoms: one block of recorded content with its presence state, its
// optional payload descriptor and the fields of its kind; time axes of
// signal blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/element.h"
#include "core/exact.h"
#include "core/ids.h"
#include "core/result.h"

namespace kova {

// Presence states; the value is the stored code.
enum class Presence : std::uint8_t {
  Present = 0,
  AbsentAtSource = 1,
  UnknownAtSource = 2,
  Withheld = 3,
  Redacted = 4,
  NotApplicable = 5,
};
inline constexpr std::string_view kUnknownPresence = "unknown presence state";
std::string_view presence_name(Presence presence);
std::optional<Presence> presence_from_name(std::string_view name);

// Typed description of a payload: its logical identity, element type, byte
// order, shape, logical size and layout.
struct PayloadDescriptor {
  ContentId content_id;
  ElementType element = ElementType::U8;
  ByteOrder byte_order = ByteOrder::Little;
  std::vector<std::uint64_t> shape;  // its length is the rank
  std::uint64_t logical_bytes = 0;
  Layout layout = DenseRowMajor{};
  std::optional<ConceptId> encoding;
  std::optional<std::string> media_type;
  bool operator==(const PayloadDescriptor&) const = default;
};

// Time axes. Rates are samples per unit of the clock.
inline constexpr std::string_view kRateNotPositive = "sample rate must be positive";
inline constexpr std::string_view kEmptySegment = "time segment must contain samples";
inline constexpr std::string_view kUnknownTimeAxis = "unknown time axis";

struct RegularTimeAxis {
  ExactNumber start;
  ExactNumber rate;
  std::uint64_t samples = 0;
  // Refuses a rate that is not positive.
  static Result<RegularTimeAxis> make(ExactNumber start, ExactNumber rate, std::uint64_t samples);
  bool operator==(const RegularTimeAxis&) const = default;
};

// Consecutive regular segments; written as the list of segments.
struct PiecewiseTimeAxis {
  std::vector<RegularTimeAxis> segments;
  // Refuses a segment with a non-positive rate or without samples.
  static Result<PiecewiseTimeAxis> make(std::vector<RegularTimeAxis> segments);
  bool operator==(const PiecewiseTimeAxis&) const = default;
};

struct ExplicitTimeAxis {
  ContentId timestamps;  // the timestamp payload
  std::uint64_t count = 0;
  bool operator==(const ExplicitTimeAxis&) const = default;
};

enum class TimeAxisKind : std::uint8_t { Regular = 0, Piecewise = 1, Explicit = 2 };
// The variant index equals TimeAxisKind.
using TimeAxis = std::variant<RegularTimeAxis, PiecewiseTimeAxis, ExplicitTimeAxis>;
std::string_view time_axis_name(TimeAxisKind kind);
std::optional<TimeAxisKind> time_axis_kind_from_name(std::string_view name);
inline TimeAxisKind time_axis_kind(const TimeAxis& axis) { return static_cast<TimeAxisKind>(axis.index()); }
// `samples`, the sum of the segments' samples, or `count`; nothing when the
// sum overflows 64 bits.
std::optional<std::uint64_t> time_axis_sample_count(const TimeAxis& axis);

struct Column {
  ConceptId semantic;
  ElementType element = ElementType::U8;
  bool nullable = false;
  bool operator==(const Column&) const = default;
};

struct Axis {
  ConceptId semantic;  // for example "kova:axis/sample"
  std::uint64_t extent = 0;
  bool operator==(const Axis&) const = default;
};

inline constexpr std::string_view kCalibrationScaleZero = "calibration scale must be nonzero";

struct Calibration {
  ExactNumber scale;
  ExactNumber offset;
  std::string unit;
  // Refuses a zero scale.
  static Result<Calibration> make(ExactNumber scale, ExactNumber offset, std::string unit);
  bool operator==(const Calibration&) const = default;
};

// Kind-specific content of an atom.
struct SignalBlock {
  TimeAxis time_axis;
  std::optional<Calibration> calibration;
  bool operator==(const SignalBlock&) const = default;
};

struct TemporalTable {
  ObjectId clock_id;
  std::string record_kind;
  std::vector<Column> columns;
  bool operator==(const TemporalTable&) const = default;
};

struct Table {
  std::vector<Column> columns;
  bool operator==(const Table&) const = default;
};

struct Tensor {
  std::vector<Axis> axes;
  bool operator==(const Tensor&) const = default;
};

struct DecodedSemantics {
  std::string atom_kind;  // the kind of atom the block decodes to
  ElementType element = ElementType::U8;
  std::vector<std::uint64_t> shape;
  bool operator==(const DecodedSemantics&) const = default;
};

struct EncodedBlock {
  DecodedSemantics decoded_semantics;
  bool operator==(const EncodedBlock&) const = default;
};

struct BlobIntegrity {
  std::string algorithm;
  ContentId digest;  // 32 digest bytes; same 64-character text form as a ContentId
  bool operator==(const BlobIntegrity&) const = default;
};

struct BlobRef {
  std::string media_type;
  BlobIntegrity integrity;
  bool operator==(const BlobRef&) const = default;
};

enum class AtomKind : std::uint8_t {
  SignalBlock = 0,
  TemporalTable = 1,
  Table = 2,
  Tensor = 3,
  EncodedBlock = 4,
  BlobRef = 5,
};
inline constexpr std::string_view kUnknownAtomKind = "unknown atom kind";
std::string_view atom_kind_name(AtomKind kind);
std::optional<AtomKind> atom_kind_from_name(std::string_view name);

// The variant index equals AtomKind.
using AtomContent = std::variant<SignalBlock, TemporalTable, Table, Tensor, EncodedBlock, BlobRef>;

struct Atom {
  ObjectId id;
  Presence presence = Presence::Present;
  std::optional<PayloadDescriptor> payload;  // absent when the content is not carried
  AtomContent content;

  AtomKind kind() const { return static_cast<AtomKind>(content.index()); }
  bool operator==(const Atom&) const = default;
};

}  // namespace kova
