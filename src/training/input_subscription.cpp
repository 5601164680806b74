/*
 * Turns an InputSource list of micro-snapshot events into SubscriptionEvent values. Each event is
 * a strict dictionary in which all six named fields must be present. Its correction is either None
 * or a strict dictionary holding a prior generation and a prior snapshot id. The list is bounded
 * twice, first by the generic list limit and then by kMaxPromotionEvents, with the same message
 * for both.
 */
#include "training/input_subscription.h"

#include "training/input_fields.h"

namespace kova::training {

using input::content_key;
using input::Keys;
using input::read_members;
using input::require;
using input::uint_field;

// Shared wording for continual-generation limits; what names the counted thing, for example
// "micro-snapshot count".
std::string continual_generation_bound_message(std::string_view what) {
  return "training acceptance " + std::string(what) + " exceeds the continual generation bound";
}

namespace {

InputResult<std::optional<SubscriptionCorrection>> read_correction(InputSource& source, InputRef value) {
  KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, input::scalar_of(source, value));
  // None means no correction, which is a success, unlike a failed read.
  if (scalar.kind == InputKind::None) return std::optional<SubscriptionCorrection>{};
  static constexpr std::string_view kNames[] = {"prior_generation", "prior_snapshot_id"};
  InputRef v[2];
  KOVA_TRY(read_members(source, value, kNames, v, Keys::Strict, "correction must be a dictionary or None"));
  // Both correction members are mandatory; an empty dictionary fails on prior_generation first.
  for (std::size_t i = 0; i < 2; ++i) KOVA_TRY(require(v[i], kNames[i]));
  SubscriptionCorrection out;
  KOVA_ASSIGN_OR_RETURN(out.prior_generation, uint_field(source, v[0], kNames[0]));
  KOVA_ASSIGN_OR_RETURN(out.prior_snapshot_id, content_key(source, v[1]));
  return std::optional<SubscriptionCorrection>{out};
}

}  // namespace

InputResult<SubscriptionEvent> read_subscription_event_input(InputSource& source, InputRef event) {
  static constexpr std::string_view kNames[] = {"correction", "generation", "logical_id",
                                                "sequence",   "snapshot_id", "watermark"};
  InputRef v[6];
  KOVA_TRY(read_members(source, event, kNames, v, Keys::Strict, "each micro-snapshot event must be a dictionary"));
  // Every field must be present, correction included, so an event without a correction carries an
  // explicit None.
  for (std::size_t i = 0; i < 6; ++i) KOVA_TRY(require(v[i], kNames[i]));
  SubscriptionEvent out;
  // Slots follow the order of kNames, so v[2] is logical_id and v[4] is snapshot_id.
  KOVA_ASSIGN_OR_RETURN(out.correction, read_correction(source, v[0]));
  KOVA_ASSIGN_OR_RETURN(out.generation, uint_field(source, v[1], kNames[1]));
  KOVA_ASSIGN_OR_RETURN(out.logical_id, content_key(source, v[2]));
  KOVA_ASSIGN_OR_RETURN(out.sequence, uint_field(source, v[3], kNames[3]));
  KOVA_ASSIGN_OR_RETURN(out.snapshot_id, content_key(source, v[4]));
  KOVA_ASSIGN_OR_RETURN(out.watermark, uint_field(source, v[5], kNames[5]));
  return out;
}

InputResult<std::vector<SubscriptionEvent>> read_subscription_events_input(InputSource& source, InputRef list) {
  const std::string bound = continual_generation_bound_message("micro-snapshot count");
  KOVA_ASSIGN_OR_RETURN(const std::size_t size, input::argument_list(source, list, bound));
  // A list larger than either bound fails before any event is read.
  if (size > kMaxPromotionEvents) return input_invalid(bound);
  std::vector<SubscriptionEvent> events;
  events.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    KOVA_ASSIGN_OR_RETURN(SubscriptionEvent event, read_subscription_event_input(source, source.item(list, i)));
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace kova::training
