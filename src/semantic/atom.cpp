/*
 * Converts presence states, time-axis kinds and atom kinds to and from their stored names, builds
 * time axes and calibrations that refuse invalid values, and counts the samples of a time axis.
 * Each name lookup indexes a table by the enum's numeric value, so each table's order must follow
 * its enum declaration; the reverse lookup goes through find_name.
 */
#include "semantic/atom.h"

#include <array>

#include "core/names.h"

namespace kova {

namespace {

// The order matches TimeAxisKind: index 0 is regular, 1 piecewise and 2 explicit, so reordering
// would change the stored names.
constexpr std::array<std::string_view, 3> kTimeAxes{"regular", "piecewise", "explicit"};
// The order matches AtomKind values 0 to 5.
constexpr std::array<std::string_view, 6> kAtomKinds{
    "signal-block", "temporal-table", "table", "tensor", "encoded-block", "blob-ref"};

}  // namespace

std::string_view presence_name(Presence presence) { return kPresenceNames[static_cast<std::size_t>(presence)]; }
std::optional<Presence> presence_from_name(std::string_view name) { return find_name<Presence>(kPresenceNames, name); }

std::string_view time_axis_name(TimeAxisKind kind) { return kTimeAxes[static_cast<std::size_t>(kind)]; }
std::optional<TimeAxisKind> time_axis_kind_from_name(std::string_view name) {
  return find_name<TimeAxisKind>(kTimeAxes, name);
}

std::string_view atom_kind_name(AtomKind kind) { return kAtomKinds[static_cast<std::size_t>(kind)]; }
std::optional<AtomKind> atom_kind_from_name(std::string_view name) { return find_name<AtomKind>(kAtomKinds, name); }

Result<RegularTimeAxis> RegularTimeAxis::make(ExactNumber start, ExactNumber rate, std::uint64_t samples) {
  // Zero and negative rates are both refused; the start may be any exact number, and zero samples
  // are allowed here.
  if (rate.sign() <= 0) return fail(std::string(kRateNotPositive));
  return RegularTimeAxis{std::move(start), std::move(rate), samples};
}

Result<PiecewiseTimeAxis> PiecewiseTimeAxis::make(std::vector<RegularTimeAxis> segments) {
  // Each segment is checked again for its rate and must also hold at least one sample, which
  // RegularTimeAxis::make does not demand.
  for (const auto& segment : segments) {
    if (segment.rate.sign() <= 0) return fail(std::string(kRateNotPositive));
    if (segment.samples == 0) return fail(std::string(kEmptySegment));
  }
  return PiecewiseTimeAxis{std::move(segments)};
}

std::optional<std::uint64_t> time_axis_sample_count(const TimeAxis& axis) {
  switch (time_axis_kind(axis)) {
    case TimeAxisKind::Regular:
      return std::get<RegularTimeAxis>(axis).samples;
    case TimeAxisKind::Piecewise: {
      std::uint64_t total = 0;
      for (const auto& segment : std::get<PiecewiseTimeAxis>(axis).segments) {
        // Two segments of 2^63 samples each would wrap to zero, so the overflow yields nothing
        // rather than a wrong small count.
        if (__builtin_add_overflow(total, segment.samples, &total)) return std::nullopt;
      }
      return total;
    }
    case TimeAxisKind::Explicit:
      return std::get<ExplicitTimeAxis>(axis).count;
  }
  return std::nullopt;
}

Result<Calibration> Calibration::make(ExactNumber scale, ExactNumber offset, std::string unit) {
  // Only a zero scale is refused; a negative scale and any offset pass.
  if (scale.sign() == 0) return fail(std::string(kCalibrationScaleZero));
  return Calibration{std::move(scale), std::move(offset), std::move(unit)};
}

}  // namespace kova
