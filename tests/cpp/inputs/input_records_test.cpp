// The readers of training input records, through an in-memory source: each
// record's rules and messages, first failing rule first, bounds before any
// item is read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "inputs/input_fields.h"
#include "inputs/input_records.h"
#include "inputs/input_value.h"

namespace kova::training {
namespace {

using testing::MemorySource;
using testing::Value;
using Kind = InputError::Kind;

// Builds a 64-digit lowercase hex key of zeros whose last two digits are the low byte of `i`, so
// keys for 0 to 255 are distinct and their string order follows `i`; for example `key(250)` ends
// in "fa", and `key(256)` would equal `key(0)`.
std::string key(int i) {
  std::string text(64, '0');
  const char* digits = "0123456789abcdef";
  // The high nibble picks the second-to-last digit and the low nibble the last: for 250 that is 15
  // ('f') and then 10 ('a').
  text[62] = digits[(i >> 4) & 15];
  text[63] = digits[i & 15];
  return text;
}

// One stratum entry, holding its content key under "value" and its draw count under "draws".
Value stratum(int i, std::uint64_t draws) {
  return Value::dict({{"value", Value::str(key(i))}, {"draws", Value::num(draws)}});
}

// A stratified sampler keyed by "label"; its members are built in the order kind, key, strata,
// which is why other tests reach the strata list as `members[2]`.
Value stratified(std::vector<Value> strata) {
  return Value::dict({{"kind", Value::str("stratified")}, {"key", Value::str("label")}, {"strata", Value::list(std::move(strata))}});
}

// A shuffle sampler and a two-stratum sampler must each read into exactly the record that
// `make_training_sampler` builds from the matching checked form.
TEST(SamplerInput, ReadsEveryKindIntoTheCheckedRecord) {
  MemorySource source;
  const Value shuffle = Value::dict({{"kind", Value::str("shuffle")}});
  auto read = read_sampler_input(source, &shuffle);
  ASSERT_TRUE(read.has_value());
  // Dereferencing the built record assumes that the shuffle form is accepted.
  EXPECT_EQ(*read, *make_training_sampler(ShuffleSampling{}));

  const Value sampler = stratified({stratum(1, 3), stratum(2, 5)});
  read = read_sampler_input(source, &sampler);
  ASSERT_TRUE(read.has_value());
  StratifiedSampling expected;
  expected.key = StratumKey::Label;
  // Strata are expected as (draws, content id) pairs, in the order they were given, with keys
  // ascending.
  expected.strata = {{3, *ContentId::parse(key(1))}, {5, *ContentId::parse(key(2))}};
  EXPECT_EQ(*read, *make_training_sampler(expected));
}

// Strata over several blocks, every fifth one read the general way (a
// dictionary of another type): the same record with and without the fast
// form, and a refusal found at the same stratum either way.
TEST(SamplerInput, PlainAndGeneralStrataReadAlike) {
  // 250 strata spread over several blocks; since `key` is unique below 256, the keys stay distinct
  // and ascending, so the record is valid.
  std::vector<Value> strata;
  StratifiedSampling expected;
  expected.key = StratumKey::Label;
  for (int i = 0; i < 250; ++i) {
    strata.push_back(stratum(i, 1 + i % 3));
    // Strata 0, 5, 10 and so on carry another dictionary type, which sends them down the general
    // reading path even when the source offers the plain form.
    if (i % 5 == 0) strata.back().type = "Stratum";
    // Draws cycle through 1, 2 and 3, so none is zero, because zero draws are refused.
    expected.strata.push_back({static_cast<std::uint64_t>(1 + i % 3), *ContentId::parse(key(i))});
  }
  Value faulty = stratified(strata);
  // Stratum 200 is one of the general-path strata; its upper-case key is the fault that must be
  // reported.
  faulty.members[2].second.items[200].set("value", Value::str(std::string(64, 'A')));
  // A second fault later in the list; it must not be the one reported, because stratum 200 fails
  // first in list order.
  faulty.members[2].second.items[240] = Value::str("x");
  // `faulty` was copied from `strata` before this move, so both samplers share the same 250
  // entries apart from the two faults.
  const Value sampler = stratified(std::move(strata));
  // The same record and the same refusal message are expected whether or not the source's fast
  // form of plain records is enabled.
  for (const bool plain : {false, true}) {
    MemorySource source;
    source.plain = plain;
    auto read = read_sampler_input(source, &sampler);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, *make_training_sampler(expected));
    auto refused = read_sampler_input(source, &faulty);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid 64-digit lowercase content key");
  }
}

// A refusal case: `build` makes a fresh value on each call, so each of the two reading modes gets
// its own copy, which a reader can neither share nor change for the other.
struct Case {
  const char* name;
  std::function<Value()> build;
  Kind kind;
  std::string message;
};

// Each case is read with and without the source's fast form of plain
// records: the outcome must not depend on it.
void expect_refusal(const Case& c, const std::function<InputError(MemorySource&, const Value&)>& read) {
  for (const bool plain : {false, true}) {
    MemorySource source;
    source.plain = plain;
    // The value is rebuilt for each mode so the plain run cannot see state left by the general
    // run.
    const Value value = c.build();
    const InputError error = read(source, value);
    EXPECT_EQ(error.kind, c.kind) << c.name << (plain ? " (plain form)" : "");
    EXPECT_EQ(error.message, c.message) << c.name << (plain ? " (plain form)" : "");
  }
}

// Wraps any reader that takes a source and a pointer to the value and returns an expected-like
// result; an accepted input becomes a Fault with the text "accepted", which no case expects, so
// acceptance fails both checks.
template <class F>
std::function<InputError(MemorySource&, const Value&)> refusal_of(F reader) {
  return [reader](MemorySource& source, const Value& value) {
    auto result = reader(source, &value);
    if (result) return InputError{Kind::Fault, "accepted"};
    return result.error();
  };
}

// Each case breaks exactly one rule, and where a value breaks more than one, the message shows
// which rule is checked first.
TEST(SamplerInput, RefusesInRuleOrder) {
  // Used by the case whose strata list has 1000001 entries; since items of a huge list throw when
  // read, a refusal with this message shows the count is checked before any stratum is read.
  const std::string bound = "training acceptance sampler stratum count exceeds the KOVA BCS2 index resource bound";
  // The last three cases get through field reading and are refused only when the executable
  // sampler is built: no strata, keys out of ascending order, and a stratum with zero draws.
  const Case cases[] = {
      {"not a dict", [] { return Value::list({}); }, Kind::WrongType, "must be dict, not list"},
      {"key not text", [] { Value v = Value::dict({{"kind", Value::str("shuffle")}}); v.members.emplace_back(Value::num(1), Value::num(1)); return v; },
       Kind::Invalid, "training metadata keys must be strings"},
      {"extra key for shuffle", [] { return Value::dict({{"kind", Value::str("shuffle")}, {"key", Value::str("group")}}); },
       Kind::Invalid, "unknown training metadata field key"},
      {"unknown key", [] { return Value::dict({{"kind", Value::str("shuffle")}, {"note", Value::str("x")}}); },
       Kind::Invalid, "unknown training metadata field note"},
      {"missing kind", [] { return Value::dict({}); }, Kind::Invalid, "missing required field kind"},
      {"kind not text", [] { return Value::dict({{"kind", Value::num(1)}}); }, Kind::Invalid, "field kind must be a string"},
      {"unknown kind", [] { return Value::dict({{"kind", Value::str("random")}}); }, Kind::Invalid,
       "unknown training sampler kind random"},
      {"missing strata", [] { return Value::dict({{"kind", Value::str("stratified")}, {"key", Value::str("label")}}); },
       Kind::Invalid, "missing required field strata"},
      {"unknown stratum key", [] { Value v = stratified({}); v.set("key", Value::str("subject")); return v; },
       Kind::Invalid, "unknown sampler stratum key subject"},
      {"strata not a list", [] { Value v = stratified({}); v.set("strata", Value::dict({})); return v; }, Kind::Invalid,
       "sampler strata must be a list"},
      {"strata over the bound", [] { Value v = stratified({}); v.set("strata", Value::huge_list(1000001)); return v; },
       Kind::Invalid, bound},
      {"stratum not a dict", [] { return stratified({stratum(1, 1), Value::str("x")}); }, Kind::Invalid,
       "each sampler stratum must be a dictionary"},
      {"stratum missing draws", [] { Value s = stratum(1, 1); s.erase("draws"); return stratified({s}); }, Kind::Invalid,
       "missing required field draws"},
      {"stratum duplicate", [] { Value s = stratum(1, 1); s.members.emplace_back(Value::str("draws"), Value::num(2)); return stratified({s}); },
       Kind::Invalid, "duplicate training metadata field draws"},
      {"value upper-case", [] { Value s = stratum(1, 1); s.set("value", Value::str(std::string(64, 'A'))); return stratified({s}); },
       Kind::Invalid, "invalid 64-digit lowercase content key"},
      {"draws bool", [] { Value s = stratum(1, 1); s.set("draws", Value::boolean(true)); return stratified({s}); },
       Kind::WrongType, "field draws must be an unsigned 64-bit integer, not bool"},
      {"draws too large", [] { Value s = stratum(1, 1); s.set("draws", Value::num(0, InputIntRange::TooLarge)); return stratified({s}); },
       Kind::WrongType, "field draws must be an unsigned 64-bit integer"},
      {"empty strata", [] { return stratified({}); }, Kind::Invalid, "invalid executable training sampler"},
      {"unsorted strata", [] { return stratified({stratum(2, 1), stratum(1, 1)}); }, Kind::Invalid,
       "invalid executable training sampler"},
      {"zero draws", [] { return stratified({stratum(1, 0)}); }, Kind::Invalid, "invalid executable training sampler"},
  };
  // Every case goes through `read_sampler_input`, once per reading mode.
  for (const Case& c : cases) expect_refusal(c, refusal_of(read_sampler_input));
}

// An execution decision dictionary with the knob name under "knob" and its setting under "value".
Value decision(std::string knob, Value value) {
  return Value::dict({{"knob", Value::str(std::move(knob))}, {"value", std::move(value)}});
}

// Each of the five knobs is read into the variant alternative it selects; row grouping and
// prefetch each appear with both of their kinds.
TEST(ExecutionDecisionInput, ReadsEachKnob) {
  MemorySource source;
  const std::pair<Value, TrainingExecutionDecision> cases[] = {
      {decision("row-grouping", Value::dict({{"kind", Value::str("fixed-rows")}, {"rows", Value::num(8)}})), {FixedRows{8}}},
      {decision("row-grouping", Value::dict({{"kind", Value::str("target-bytes")}, {"bytes", Value::num(1 << 20)}})),
       {TargetBytes{1 << 20}}},
      {decision("prefetch-depth", Value::dict({{"kind", Value::str("disabled")}})), {PrefetchDisabled{}}},
      {decision("prefetch-depth", Value::dict({{"kind", Value::str("rows")}, {"rows", Value::num(4)}})), {PrefetchRows{4}}},
      {decision("payload-access", Value::str("stream")), {PayloadAccessPolicy::Stream}},
      {decision("cache-budget", Value::dict({{"bytes", Value::num(7)}})), {CacheBudget{7}}},
      {decision("closure", Value::str("portable")), {ClosurePolicy::Portable}},
  };
  // One source serves every case, since reading a value leaves nothing behind that later reads
  // depend on.
  for (const auto& [value, expected] : cases) {
    auto read = read_execution_decision_input(source, &value);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, expected);
  }
}

// Unlike the sampler reader, a decision that is not a dictionary counts as Invalid rather than
// WrongType, while integers of the wrong width or type stay WrongType.
TEST(ExecutionDecisionInput, RefusesInRuleOrder) {
  // "grouping rows width" uses 2^32, one more than the largest unsigned 32-bit value, and
  // "grouping other field" shows that a fixed-rows grouping refuses the bytes field that
  // target-bytes uses.
  const Case cases[] = {
      {"not a dict", [] { return Value::num(1); }, Kind::Invalid, "each execution decision must be a dictionary"},
      {"missing value", [] { return Value::dict({{"knob", Value::str("closure")}}); }, Kind::Invalid,
       "missing required field value"},
      {"unknown knob", [] { return decision("speed", Value::str("x")); }, Kind::Invalid,
       "unknown execution decision knob speed"},
      {"knob without UTF-8", [] { Value k = Value::str(""); k.text_valid = false; Value d = decision("x", Value::str("x")); d.members[0].second = k; return d; },
       Kind::Invalid, "unknown execution decision knob \\udc80"},
      {"grouping not a dict", [] { return decision("row-grouping", Value::str("x")); }, Kind::Invalid,
       "row-grouping value must be a dictionary"},
      {"grouping other field", [] { return decision("row-grouping", Value::dict({{"kind", Value::str("fixed-rows")}, {"rows", Value::num(1)}, {"bytes", Value::num(1)}})); },
       Kind::Invalid, "unknown training metadata field bytes"},
      {"grouping kind", [] { return decision("row-grouping", Value::dict({{"kind", Value::str("all")}})); }, Kind::Invalid,
       "unknown row-grouping kind all"},
      {"grouping rows width", [] { return decision("row-grouping", Value::dict({{"kind", Value::str("fixed-rows")}, {"rows", Value::num(1ull << 32)}})); },
       Kind::WrongType, "field rows must be an unsigned 32-bit integer"},
      {"prefetch not a dict", [] { return decision("prefetch-depth", Value::num(1)); }, Kind::Invalid,
       "prefetch value must be a dictionary"},
      {"prefetch kind", [] { return decision("prefetch-depth", Value::dict({{"kind", Value::str("bytes")}})); }, Kind::Invalid,
       "unknown prefetch kind bytes"},
      {"access not text", [] { return decision("payload-access", Value::num(1)); }, Kind::Invalid,
       "payload-access value must be a string"},
      {"access unknown", [] { return decision("payload-access", Value::str("mmap")); }, Kind::Invalid,
       "unknown payload-access value mmap"},
      {"budget not a dict", [] { return decision("cache-budget", Value::num(1)); }, Kind::Invalid,
       "cache-budget value must be a dictionary"},
      {"budget bytes type", [] { return decision("cache-budget", Value::dict({{"bytes", Value::str("1")}})); }, Kind::WrongType,
       "field bytes must be an unsigned 64-bit integer, not str"},
      {"closure not text", [] { return decision("closure", Value::list({})); }, Kind::Invalid, "closure value must be a string"},
      {"closure unknown", [] { return decision("closure", Value::str("open")); }, Kind::Invalid, "unknown closure value open"},
  };
  // Every case goes through `read_execution_decision_input`, once per reading mode.
  for (const Case& c : cases) expect_refusal(c, refusal_of(read_execution_decision_input));
}

// Each list reader names its own count in the bound message, and one list of 1000001 entries is
// refused by all of them without an item being read.
TEST(ListInputs, AreBoundedBeforeAnyItemIsRead) {
  MemorySource source;
  const Value huge = Value::huge_list(1000001);  // reading an item would throw
  EXPECT_EQ(read_execution_decisions_input(source, &huge).error().message,
            "training acceptance execution decision count exceeds the KOVA BCS2 index resource bound");
  EXPECT_EQ(read_stochastic_nodes_input(source, &huge).error().message,
            "stochastic Node identities exceed the KOVA BCS2 index resource bound");
  EXPECT_EQ(read_dataset_roots_input(source, &huge).error().message,
            "training dataset roots exceed the KOVA BCS2 index resource bound");
  // The caller-given label is placed into the message between "training acceptance" and "exceeds".
  EXPECT_EQ(read_decision_records_input(source, &huge, "decision replay record count").error().message,
            "training acceptance decision replay record count exceeds the KOVA BCS2 index resource bound");
  // Exactly 1000000 entries pass the bound, so the reader goes on to read an item and the source's
  // throw comes out, which pins the limit at 1000000 allowed and 1000001 refused.
  const Value at_bound = Value::huge_list(1000000);
  EXPECT_THROW((void)read_stochastic_nodes_input(source, &at_bound), std::logic_error);  // admitted, then read
}

// Node IDs and dataset roots each refuse a non-string item with their own message; only dataset
// roots are checked here for repeats.
TEST(ContentKeyLists, RefuseNonStringsAndRepeatedRoots) {
  MemorySource source;
  const Value nodes = Value::list({Value::str(key(1)), Value::num(2)});
  EXPECT_EQ(read_stochastic_nodes_input(source, &nodes).error().message, "stochastic Node IDs must be strings");
  const Value roots = Value::list({Value::str(key(1)), Value::num(2)});
  EXPECT_EQ(read_dataset_roots_input(source, &roots).error().message, "dataset roots must be strings");
  // The first repetition in list order is named, not the smallest root.
  const Value repeated = Value::list({Value::str(key(9)), Value::str(key(3)), Value::str(key(3)), Value::str(key(9))});
  EXPECT_EQ(read_dataset_roots_input(source, &repeated).error().message, "duplicate dataset root " + key(3));
  // Roots in descending order are accepted: the reader requires no sorting.
  const Value fine = Value::list({Value::str(key(9)), Value::str(key(3))});
  ASSERT_TRUE(read_dataset_roots_input(source, &fine).has_value());
  EXPECT_EQ(read_dataset_roots_input(source, &fine)->front(), *ContentId::parse(key(9)));  // list order kept
  const Value not_list = Value::dict({});
  // A non-list is a WrongType failure, and the message names the type found.
  EXPECT_EQ(read_dataset_roots_input(source, &not_list).error(), (InputError{Kind::WrongType, "must be list, not dict"}));
}

// A complete training spec: the twelve role fields, in alphabetical order, get key(1) to key(12),
// so augmentation holds key(1) and window holds key(12), plus a purpose, a seed and one adaptive
// knob.
Value spec_value() {
  Value v = Value::dict({});
  int i = 1;
  // `set` returns the value, which lets the refusal cases chain edits onto a fresh spec.
  for (const char* role : {"augmentation", "cohort", "feature", "fitted_state", "grouping", "label", "policy",
                           "preprocessing", "sampler", "split", "view", "window"}) {
    v.set(role, Value::str(key(i++)));
  }
  v.set("authorized_purpose", Value::str("research"));
  v.set("seed", Value::num(7));
  v.set("allowed_adaptive_knobs", Value::list({Value::str("prefetch-depth")}));
  return v;
}

// Checks the first and last role field, along with the three fields that are not content keys.
TEST(TrainingSpecInput, ReadsEveryField) {
  MemorySource source;
  const Value value = spec_value();
  auto spec = read_training_spec_input(source, &value);
  ASSERT_TRUE(spec.has_value()) << spec.error().message;
  EXPECT_EQ(spec->augmentation, *ContentId::parse(key(1)));
  EXPECT_EQ(spec->window, *ContentId::parse(key(12)));
  EXPECT_EQ(spec->seed, 7u);
  EXPECT_EQ(spec->authorized_purpose, "research");
  EXPECT_EQ(spec->allowed_adaptive_knobs, std::vector<std::string>{"prefetch-depth"});
}

// The cases follow the spec reader's rule order: unknown keys, then missing fields, then each
// field's own type and value checks, then the list bound, then the size of the metadata as a
// whole.
TEST(TrainingSpecInput, RefusesInRuleOrder) {
  const Case cases[] = {
      {"not a dict", [] { return Value::list({}); }, Kind::WrongType, "must be dict, not list"},
      {"extra key", [] { return spec_value().set("note", Value::str("x")); }, Kind::Invalid, "unknown training metadata field note"},
      {"missing first in table order", [] { return spec_value().erase("window").erase("cohort"); }, Kind::Invalid,
       "missing required field cohort"},
      {"role key", [] { return spec_value().set("view", Value::num(1)); }, Kind::Invalid, "invalid 64-digit lowercase content key"},
      {"purpose", [] { return spec_value().set("authorized_purpose", Value::num(1)); }, Kind::Invalid,
       "field authorized_purpose must be a string"},
      {"seed", [] { return spec_value().set("seed", Value::boolean(false)); }, Kind::WrongType,
       "field seed must be an unsigned 64-bit integer, not bool"},
      {"knobs not a list", [] { return spec_value().set("allowed_adaptive_knobs", Value::str("x")); }, Kind::Invalid,
       "allowed_adaptive_knobs must be a list"},
      {"knobs over the bound", [] { return spec_value().set("allowed_adaptive_knobs", Value::huge_list(1000001)); },
       Kind::Invalid, "training spec adaptive knobs exceed the KOVA BCS2 index resource bound"},
      {"knob not text", [] { return spec_value().set("allowed_adaptive_knobs", Value::list({Value::num(1)})); },
       Kind::Invalid, "allowed_adaptive_knobs must contain only strings"},
      {"metadata over 16 MiB",
       [] {
         // A purpose of 2^24 - 3 bytes, plus the other fields, pushes the metadata past the 16 MiB
         // catalog bound; the four-byte knob makes sure of it, while each field alone still passes
         // its own check.
         return spec_value()
             .set("authorized_purpose", Value::str(std::string(16777216 - 3, 'a')))
             .set("allowed_adaptive_knobs", Value::list({Value::str("abcd")}));
       },
       Kind::Invalid, "training spec metadata exceeds the KOVA BCS2 catalog resource bound"},
  };
  // Every case goes through `read_training_spec_input`, once per reading mode.
  for (const Case& c : cases) expect_refusal(c, refusal_of(read_training_spec_input));
}

// A valid decision record, with fields given in key order; that order matches the member order of
// `DecisionRecord` used below.
Value record_value() {
  return Value::dict({{"activation_barrier", Value::num(2)},
                      {"decision", Value::str(key(5))},
                      {"durable_before_activation", Value::boolean(true)},
                      {"knob", Value::str("closure")},
                      {"rank", Value::num(0)},
                      {"sequence", Value::num(0)}});
}

TEST(DecisionRecordInput, ReadsAndRefusesInRuleOrder) {
  MemorySource source;
  const Value value = record_value();
  auto record = read_decision_record_input(source, &value);
  ASSERT_TRUE(record.has_value());
  // The aggregate lists barrier, decision, durable flag, knob, rank and sequence, in that order.
  EXPECT_EQ(*record, (DecisionRecord{2, *ContentId::parse(key(5)), true, "closure", 0, 0}));

  const Case cases[] = {
      {"not a dict", [] { return Value::list({}); }, Kind::Invalid, "each decision record must be a dictionary"},
      {"missing", [] { return record_value().erase("sequence").erase("knob"); }, Kind::Invalid, "missing required field knob"},
      {"barrier", [] { return record_value().set("activation_barrier", Value::num(0, InputIntRange::Negative)); },
       Kind::WrongType, "field activation_barrier must be an unsigned 64-bit integer"},
      {"decision", [] { return record_value().set("decision", Value::str("00")); }, Kind::Invalid,
       "invalid 64-digit lowercase content key"},
      {"durable", [] { return record_value().set("durable_before_activation", Value::num(1)); }, Kind::WrongType,
       "field durable_before_activation must be a bool, not int"},
      {"knob", [] { return record_value().set("knob", Value::boolean(true)); }, Kind::Invalid, "field knob must be a string"},
      {"rank", [] { return record_value().set("rank", Value::num(1ull << 32)); }, Kind::WrongType,
       "field rank must be an unsigned 32-bit integer"},
  };
  for (const Case& c : cases) expect_refusal(c, refusal_of(read_decision_record_input));
}

// Profiles are read from a plain name with no source; all six listed names are accepted, and any
// other name gets the one fixed message.
TEST(ProfileInput, NamesEveryProfile) {
  for (const char* name : {"speed", "balanced", "memory", "compact", "ultra-compact", "stream"}) {
    EXPECT_TRUE(read_training_profile_input(name).has_value()) << name;
  }
  EXPECT_EQ(read_training_profile_input("fast").error().message, "unknown training profile");
}

}  // namespace
}  // namespace kova::training
