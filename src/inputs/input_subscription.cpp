/*
 * Turns caller-supplied plain values into SubscriptionEvent records for a continual promotion.
 * read_subscription_events_input checks the list length against kMaxPromotionEvents, then passes
 * each item to read_subscription_event_input. That function pulls six required members by name and
 * converts each one with the input field helpers. The correction member goes through
 * read_correction, which treats None as an absent correction. Each KOVA step passes the first
 * failure back to the caller.
 */
#include "inputs/input_subscription.h"

#include "inputs/input_fields.h"

namespace kova::training {

using input::content_key;
using input::uint_field;

// Shared wording for every count that breaks the continual generation bound; the caller supplies
// what was counted, e.g. "micro-snapshot count".
std::string continual_generation_bound_message(std::string_view what) {
  return "training acceptance " + std::string(what) + " exceeds the continual generation bound";
}

namespace {

InputResult<std::optional<SubscriptionCorrection>> read_correction(InputSource& source, InputRef value) {
  KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, input::scalar_of(source, value));
  // None is accepted before any dictionary check, so a None correction never produces the "must be
  // a dictionary or None" error.
  if (scalar.kind == InputKind::None) return std::optional<SubscriptionCorrection>{};
  static constexpr std::string_view kNames[] = {"prior_generation", "prior_snapshot_id"};
  InputRef v[2];
  // v is filled in kNames order, so v[0] is prior_generation and v[1] prior_snapshot_id; the two
  // arrays must keep the same length and order.
  KOVA_TRY(input::read_required_members(source, value, kNames, v, "correction must be a dictionary or None"));
  SubscriptionCorrection out;
  KOVA_ASSIGN_OR_RETURN(out.prior_generation, uint_field(source, v[0], kNames[0]));
  KOVA_ASSIGN_OR_RETURN(out.prior_snapshot_id, content_key(source, v[1]));
  return std::optional<SubscriptionCorrection>{out};
}

}  // namespace

InputResult<SubscriptionEvent> read_subscription_event_input(InputSource& source, InputRef event) {
  static constexpr std::string_view kNames[] = {"correction", "generation", "logical_id",
                                                "sequence",   "snapshot_id", "watermark"};
  // v[i] belongs to kNames[i]; the reads below go from index 0 to 5, so an event with several bad
  // values reports the first one in this order.
  InputRef v[6];
  KOVA_TRY(input::read_required_members(source, event, kNames, v, "each micro-snapshot event must be a dictionary"));
  SubscriptionEvent out;
  KOVA_ASSIGN_OR_RETURN(out.correction, read_correction(source, v[0]));
  KOVA_ASSIGN_OR_RETURN(out.generation, uint_field(source, v[1], kNames[1]));
  KOVA_ASSIGN_OR_RETURN(out.logical_id, content_key(source, v[2]));
  KOVA_ASSIGN_OR_RETURN(out.sequence, uint_field(source, v[3], kNames[3]));
  KOVA_ASSIGN_OR_RETURN(out.snapshot_id, content_key(source, v[4]));
  KOVA_ASSIGN_OR_RETURN(out.watermark, uint_field(source, v[5], kNames[5]));
  return out;
}

InputResult<std::vector<SubscriptionEvent>> read_subscription_events_input(InputSource& source, InputRef list) {
  // Built once and used twice: it is passed to argument_list and also used for the size check
  // below.
  const std::string bound = continual_generation_bound_message("micro-snapshot count");
  KOVA_ASSIGN_OR_RETURN(const std::size_t size, input::argument_list(source, list, bound));
  // A list of exactly kMaxPromotionEvents items passes; one more fails with the bound message
  // before read_list_items reads anything.
  if (size > kMaxPromotionEvents) return input_invalid(bound);
  return input::read_list_items(source, list, size, read_subscription_event_input);
}

}  // namespace kova::training
