// Reader of the micro-snapshot events a caller supplies for a continual
// promotion, as plain values: one strict dictionary per event, its
// correction None or a strict dictionary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "training/continual.h"
#include "inputs/input_source.h"

namespace kova::training {

// "training acceptance <what> exceeds the continual generation bound": the
// bound of 4096 on the events, snapshots, decision logs and replays of one
// promotion.
std::string continual_generation_bound_message(std::string_view what);

// {"correction", "generation", "logical_id", "sequence", "snapshot_id",
// "watermark"}: "each micro-snapshot event must be a dictionary" for another
// value; the correction None or {"prior_generation", "prior_snapshot_id"}
// ("correction must be a dictionary or None"). Keys are checked while the
// dictionary is walked, then every required key in that order, then the
// values in that order.
InputResult<SubscriptionEvent> read_subscription_event_input(InputSource& source, InputRef event);

// A list of events, at most 4096 ("training acceptance micro-snapshot count
// exceeds the continual generation bound"), measured before any event is
// looked at.
InputResult<std::vector<SubscriptionEvent>> read_subscription_events_input(InputSource& source, InputRef list);

}  // namespace kova::training
