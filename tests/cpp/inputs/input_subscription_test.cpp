// The reader of micro-snapshot events through an in-memory source: the
// record read field by field, its messages first failing rule first, and
// the list bounded before any event is read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "inputs/input_subscription.h"
#include "inputs/input_value.h"

namespace kova::training {
namespace {

using testing::MemorySource;
using testing::Value;
using Kind = InputError::Kind;

// Builds a key of 64 copies of one character; the first test expects key('1') to read back as
// ContentId::filled(0x11), so each pair of equal digits becomes one filled byte.
std::string key(char digit) { return std::string(64, digit); }

// Builds an event dictionary with all six required fields, keys inserted in alphabetical order;
// the default correction is Value{}, a None, which the reader turns into an empty optional.
Value event(Value correction = Value{}) {
  return Value::dict({{"correction", std::move(correction)},
                      {"generation", Value::num(1)},
                      {"logical_id", Value::str(key('1'))},
                      {"sequence", Value::num(2)},
                      {"snapshot_id", Value::str(key('2'))},
                      {"watermark", Value::num(3)}});
}

// Builds a correction with prior generation 0 and prior snapshot key('4'), which the first test
// expects to read as ContentId::filled(0x44).
Value correction() {
  return Value::dict({{"prior_generation", Value::num(0)}, {"prior_snapshot_id", Value::str(key('4'))}});
}

TEST(SubscriptionEventInput, ReadsEventsWithAndWithoutCorrection) {
  MemorySource source;
  // The first event's correction is None and the second's is a dictionary, so one list checks both
  // branches of the correction field.
  const Value list = Value::list({event(), event(correction())});
  auto events = read_subscription_events_input(source, &list);
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->size(), 2u);
  const SubscriptionEvent& plain = (*events)[0];
  EXPECT_FALSE(plain.correction.has_value());
  EXPECT_EQ(plain.generation, 1u);
  EXPECT_EQ(plain.logical_id, ContentId::filled(0x11));
  EXPECT_EQ(plain.sequence, 2u);
  EXPECT_EQ(plain.snapshot_id, ContentId::filled(0x22));
  EXPECT_EQ(plain.watermark, 3u);
  ASSERT_TRUE((*events)[1].correction.has_value());
  EXPECT_EQ(*(*events)[1].correction, (SubscriptionCorrection{0, ContentId::filled(0x44)}));
}

// Each case breaks rules so that exactly one message can win, which pins down the order in which
// the reader checks them.
TEST(SubscriptionEventInput, RefusesInRuleOrder) {
  struct Case {
    const char* name;
    std::function<Value()> make;
    Kind kind;
    std::string message;
  };
  const std::string bound = "training acceptance micro-snapshot count exceeds the continual generation bound";
  // huge_list reports a size but holds no items, and MemorySource::item throws when asked for one,
  // so a clean refusal here shows the count is checked before any event is read; the dict holding
  // only "note" lacks all six fields yet must report the unknown key; with generation and
  // watermark both erased, the message must name generation.
  const Case cases[] = {
      {"not a list", [] { return Value::dict({}); }, Kind::WrongType, "must be list, not dict"},
      {"over the bound, before any event", [] { return Value::huge_list(4097); }, Kind::Invalid, bound},
      {"far over the bound", [] { return Value::huge_list(1000001); }, Kind::Invalid, bound},
      {"event not a dict", [] { return Value::list({Value::str("x")}); }, Kind::Invalid,
       "each micro-snapshot event must be a dictionary"},
      {"unknown key before missing ones", [] { return Value::list({Value::dict({{"note", Value::num(1)}})}); },
       Kind::Invalid, "unknown training metadata field note"},
      {"missing in table order", [] { Value e = event(); e.erase("generation").erase("watermark"); return Value::list({e}); },
       Kind::Invalid, "missing required field generation"},
      {"correction not a dict", [] { return Value::list({event(Value::list({}))}); }, Kind::Invalid,
       "correction must be a dictionary or None"},
      {"correction key", [] { Value c = correction(); c.set("note", Value::num(1)); return Value::list({event(c)}); },
       Kind::Invalid, "unknown training metadata field note"},
      {"correction missing", [] { Value c = correction(); c.erase("prior_generation"); return Value::list({event(c)}); },
       Kind::Invalid, "missing required field prior_generation"},
      {"generation bool", [] { Value e = event(); e.set("generation", Value::boolean(true)); return Value::list({e}); },
       Kind::WrongType, "field generation must be an unsigned 64-bit integer, not bool"},
      {"logical id text", [] { Value e = event(); e.set("logical_id", Value::str(key('A'))); return Value::list({e}); },
       Kind::Invalid, "invalid 64-digit lowercase content key"},
  };
  // A fresh source and value per case, so no case can see another's state.
  for (const Case& c : cases) {
    MemorySource source;
    // The value must outlive the read, because the reader receives only its address.
    const Value value = c.make();
    auto events = read_subscription_events_input(source, &value);
    ASSERT_FALSE(events) << c.name;
    EXPECT_EQ(events.error().kind, c.kind) << c.name;
    EXPECT_EQ(events.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace kova::training
