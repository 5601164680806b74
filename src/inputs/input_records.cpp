/*
 * Reads the training records a caller passes as plain values through an InputSource and turns each
 * into its typed form, stopping at the first rule that fails. Each record reader matches a
 * dictionary's keys against a fixed table of names, requires its fields, reads them with the
 * shared field helpers, then checks values against known names. Execution decisions dispatch on
 * the parsed knob to one value reader per knob, and samplers dispatch on their kind. Stratified
 * strata go through the source's fast plain form, falling back to block-wise general calls from
 * the first item that is not plain. Every list is measured against its bound before any item is
 * read.
 */
#include "inputs/input_records.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <type_traits>

#include "core/hex.h"
#include "core/limits.h"
#include "inputs/input_fields.h"

namespace kova::training {

namespace {

using input::content_key;
using input::Keys;
using input::read_members;
using input::require;
using input::scalar_of;
using input::text_field;
using input::uint_field;

// Reserves the combined size first, so a message built from two parts allocates once.
std::string concat(std::string_view a, std::string_view b) {
  std::string text;
  text.reserve(a.size() + b.size());
  text.append(a).append(b);
  return text;
}

// The text of a string value for a message (also when it has no UTF-8 form).
std::string shown(InputSource& source, InputRef value, std::string_view text, bool valid) {
  // When `valid` is false, `text` is not used; the source shows the string with escapes instead.
  return valid ? std::string(text) : source.display_text(value);
}

// ---------------------------------------------------------------------------
// Execution decision values.

constexpr std::string_view kStratumCountBound =
    "training acceptance sampler stratum count exceeds the KOVA BCS2 index resource bound";
// Kept with the stratum bound so both BCS2 index messages share one wording.
constexpr std::string_view kDecisionCountBound =
    "training acceptance execution decision count exceeds the KOVA BCS2 index resource bound";

constexpr std::string_view kKind = "kind";
constexpr std::string_view kRows = "rows";
constexpr std::string_view kBytes = "bytes";

// The kind decides which other key may appear. For example, {"kind": "fixed-rows", "rows": 5}
// gives FixedRows{5}, and the same dictionary with "bytes" added is refused as an unknown field
// bytes.
InputResult<RowGrouping> read_row_grouping(InputSource& source, InputRef value) {
  static constexpr std::string_view kNames[] = {kKind, kRows, kBytes};
  InputRef v[3];
  KOVA_TRY(read_members(source, value, kNames, v, Keys::Strict, "row-grouping value must be a dictionary"));
  KOVA_TRY(require(v[0], kKind));
  bool valid = true;
  KOVA_ASSIGN_OR_RETURN(const std::string_view kind, text_field(source, v[0], kKind, &valid));
  // A kind without a UTF-8 form (`valid` false) matches neither name and falls through to the
  // unknown-kind message.
  if (valid && kind == "fixed-rows") {
    if (v[2] != nullptr) return input_invalid("unknown training metadata field bytes");
    KOVA_TRY(require(v[1], kRows));
    // The kU32Max bound keeps the value within uint32_t before the cast.
    KOVA_ASSIGN_OR_RETURN(const std::uint64_t rows, uint_field(source, v[1], kRows, input::kU32Max));
    return FixedRows{static_cast<std::uint32_t>(rows)};
  }
  if (valid && kind == "target-bytes") {
    if (v[1] != nullptr) return input_invalid("unknown training metadata field rows");
    KOVA_TRY(require(v[2], kBytes));
    KOVA_ASSIGN_OR_RETURN(const std::uint64_t bytes, uint_field(source, v[2], kBytes));
    return TargetBytes{bytes};
  }
  return input_invalid(concat("unknown row-grouping kind ", shown(source, v[0], kind, valid)));
}

// "disabled" allows no rows key; "rows" requires one, bounded to 32 bits like fixed-rows.
InputResult<PrefetchPolicy> read_prefetch(InputSource& source, InputRef value) {
  static constexpr std::string_view kNames[] = {kKind, kRows};
  InputRef v[2];
  KOVA_TRY(read_members(source, value, kNames, v, Keys::Strict, "prefetch value must be a dictionary"));
  KOVA_TRY(require(v[0], kKind));
  bool valid = true;
  KOVA_ASSIGN_OR_RETURN(const std::string_view kind, text_field(source, v[0], kKind, &valid));
  if (valid && kind == "disabled") {
    if (v[1] != nullptr) return input_invalid("unknown training metadata field rows");
    return PrefetchDisabled{};
  }
  if (valid && kind == "rows") {
    KOVA_TRY(require(v[1], kRows));
    KOVA_ASSIGN_OR_RETURN(const std::uint64_t rows, uint_field(source, v[1], kRows, input::kU32Max));
    return PrefetchRows{static_cast<std::uint32_t>(rows)};
  }
  return input_invalid(concat("unknown prefetch kind ", shown(source, v[0], kind, valid)));
}

// A dictionary with exactly the one key bytes, any unsigned 64-bit value.
InputResult<CacheBudget> read_cache_budget(InputSource& source, InputRef value) {
  static constexpr std::string_view kNames[] = {kBytes};
  InputRef v[1];
  KOVA_TRY(read_members(source, value, kNames, v, Keys::Strict, "cache-budget value must be a dictionary"));
  KOVA_TRY(require(v[0], kBytes));
  KOVA_ASSIGN_OR_RETURN(const std::uint64_t bytes, uint_field(source, v[0], kBytes));
  return CacheBudget{bytes};
}

// A string-valued knob: "<knob> value must be a string", "unknown <knob>
// value <value>".
template <class Policy>
InputResult<Policy> read_named_value(InputSource& source, InputRef value, std::string_view knob,
                                     std::optional<Policy> (*parse)(std::string_view)) {
  // A non-string is refused before parsing. A string without a UTF-8 form never reaches `parse`
  // and is reported as unknown, shown with escapes.
  KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, scalar_of(source, value));
  if (scalar.kind != InputKind::Str) return input_invalid(concat(knob, " value must be a string"));
  const auto policy = scalar.text_valid ? parse(scalar.text) : std::nullopt;
  if (!policy) {
    return input_invalid(concat(concat("unknown ", knob), concat(" value ", shown(source, value, scalar.text,
                                                                                   scalar.text_valid))));
  }
  return *policy;
}

// ---------------------------------------------------------------------------
// Spec fields in table order (the order required keys are looked up).

constexpr std::array<std::string_view, 15> kSpecFields = {
    "augmentation", "authorized_purpose", "cohort", "feature", "fitted_state", "grouping", "label", "policy",
    "preprocessing", "sampler", "seed", "split", "view", "window", "allowed_adaptive_knobs"};

// The order matters: index 0 is the stratum's value and index 1 its draws, in both the fast and
// the general reads.
constexpr std::string_view kStratumNames[] = {"value", "draws"};
// Bounds the stack arrays of one block: 128 plain items, or 256 value references and scalars.
constexpr std::size_t kStratumBlock = 128;

// The strata [first, first + count) (count at most kStratumBlock) through
// the general calls: one call matches the block's dictionaries, one reads
// their values, then the rules run in item order (a value refused in an
// earlier stratum is reported before a later stratum's malformed
// dictionary).
InputResult<void> read_strata_block(InputSource& source, InputRef list, std::size_t first, std::size_t count,
                                    std::vector<SamplerStratum>& strata) {
  // Two references per item: the value at 2i and the draws at 2i + 1.
  InputRef values[kStratumBlock * 2];
  // Scalars are constructed only for the items a block reads.
  alignas(InputScalar) std::byte storage[sizeof(InputScalar) * kStratumBlock * 2];
  // Because InputScalar is trivially destructible, the scalars built in `storage` need no
  // destructor calls when the block returns.
  static_assert(std::is_trivially_destructible_v<InputScalar>);
  std::size_t matched = 0;
  InputMatch match;
  // Stops at the first item that is not a dictionary or does not match; `matched` counts the items
  // before it.
  if (!source.match_list_members(list, first, count, kStratumNames, true, values, &matched, &match)) {
    return input_source_failed();
  }
  // Required fields of the matched items, in item order, before their
  // values are read.
  std::size_t complete = matched;
  // An item missing either field ends the run of complete items. Items after it are neither read
  // nor checked.
  for (std::size_t i = 0; i < matched; ++i) {
    if (values[2 * i] == nullptr || values[2 * i + 1] == nullptr) {
      complete = i;
      break;
    }
  }
  InputScalar* const scalars = reinterpret_cast<InputScalar*>(storage);
  // Only the scalars of complete items are constructed; `scalars` leaves absent entries as
  // constructed.
  for (std::size_t i = 0; i < 2 * complete; ++i) new (&scalars[i]) InputScalar();
  if (!source.scalars(std::span(values, 2 * complete), scalars)) return input_source_failed();
  for (std::size_t i = 0; i < complete; ++i) {
    const InputScalar& value = scalars[2 * i];
    const InputScalar& draws = scalars[2 * i + 1];
    SamplerStratum& stratum = strata[first + i];
    // The value must be lowercase hex that decodes into the content key's bytes. Any other kind, a
    // string without a UTF-8 form, or bad hex is the invalid content key message.
    if (value.kind != InputKind::Str || !value.text_valid || !decode_lower_hex(value.text, stratum.value.bytes))
        [[unlikely]] {
      return input_invalid(std::string(input::kInvalidContentKey));
    }
    // A draws value that is not a fitting unsigned integer is passed to uint_field only so that it
    // reports its message for that field.
    if (draws.kind != InputKind::Int || draws.range != InputIntRange::Fits) [[unlikely]] {
      KOVA_TRY(uint_field(source, values[2 * i + 1], kStratumNames[1]));
    }
    stratum.draws = draws.number;
  }
  // The first incomplete item reports its missing field, value before draws, after every earlier
  // complete item has passed.
  if (complete < matched) {
    KOVA_TRY(require(values[2 * complete], kStratumNames[0]));
    KOVA_TRY(require(values[2 * complete + 1], kStratumNames[1]));
  }
  // The item that failed the block match is read again alone to get its message. If that strict
  // read accepts it, the block and single-item reads disagree, and this is reported as a fault.
  if (matched < count) {
    const InputRef item = source.item(list, first + matched);
    InputRef unused[2];
    // Reads the failing item again for its message.
    KOVA_TRY(read_members(source, item, kStratumNames, unused, Keys::Strict,
                          "each sampler stratum must be a dictionary"));
    return std::unexpected(InputError{InputError::Kind::Fault, "a stratum refused in a block was accepted alone"});
  }
  return {};
}

// The strata of a stratified sampler, in item order. Plain strata (the
// source's fast form) need only the content key rule here; from the first
// stratum that is not plain, a block goes through the general calls, which
// apply every rule of a stratum in the same order.
InputResult<void> read_strata(InputSource& source, InputRef list, std::vector<SamplerStratum>& strata) {
  // One buffer of plain items, reused by every block.
  InputTextNumber plain[kStratumBlock];
  std::size_t at = 0;
  while (at < strata.size()) {
    const std::size_t count = std::min(kStratumBlock, strata.size() - at);
    // The min keeps `read` within the block even if the source reports more items than asked for.
    const std::size_t read =
        std::min(count, source.plain_text_number_members(list, at, count, std::span(kStratumNames), plain));
    for (std::size_t i = 0; i < read; ++i) {
      SamplerStratum& stratum = strata[at + i];
      if (!decode_lower_hex(plain[i].text, stratum.value.bytes)) [[unlikely]] {
        return input_invalid(std::string(input::kInvalidContentKey));
      }
      stratum.draws = plain[i].number;
    }
    at += read;
    // Example with 300 strata: the fast form reads 128, then 50 of the next block, so `at` is 178.
    // A general block then reads min(128, 122) = 122 items, bringing `at` to 300.
    if (read < count) {
      const std::size_t general = std::min(kStratumBlock, strata.size() - at);
      KOVA_TRY(read_strata_block(source, list, at, general, strata));
      at += general;
    }
  }
  return {};
}

}  // namespace

// Any name that parse_training_profile does not recognise gets the same message.
InputResult<TrainingProfile> read_training_profile_input(std::string_view name) {
  const auto profile = parse_training_profile(name);
  if (!profile) return input_invalid("unknown training profile");
  return *profile;
}

// Both keys are required before the knob is parsed. A knob without a UTF-8 form is reported as
// unknown, shown with escapes.
InputResult<TrainingExecutionDecision> read_execution_decision_input(InputSource& source, InputRef decision) {
  static constexpr std::string_view kNames[] = {"knob", "value"};
  InputRef v[2];
  KOVA_TRY(read_members(source, decision, kNames, v, Keys::Strict, "each execution decision must be a dictionary"));
  KOVA_TRY(require(v[0], kNames[0]));
  KOVA_TRY(require(v[1], kNames[1]));
  bool valid = true;
  KOVA_ASSIGN_OR_RETURN(const std::string_view knob_text, text_field(source, v[0], kNames[0], &valid));
  const auto knob = valid ? parse_knob(knob_text) : std::nullopt;
  if (!knob) return input_invalid(concat("unknown execution decision knob ", shown(source, v[0], knob_text, valid)));
  TrainingExecutionDecision out;
  switch (*knob) {
    case ExecutionKnob::RowGrouping: {
      KOVA_ASSIGN_OR_RETURN(out.value, read_row_grouping(source, v[1]));
      return out;
    }
    case ExecutionKnob::PrefetchDepth: {
      KOVA_ASSIGN_OR_RETURN(out.value, read_prefetch(source, v[1]));
      return out;
    }
    case ExecutionKnob::PayloadAccess: {
      KOVA_ASSIGN_OR_RETURN(out.value, read_named_value(source, v[1], "payload-access", parse_payload_access));
      return out;
    }
    case ExecutionKnob::CacheBudget: {
      KOVA_ASSIGN_OR_RETURN(out.value, read_cache_budget(source, v[1]));
      return out;
    }
    case ExecutionKnob::Closure: {
      KOVA_ASSIGN_OR_RETURN(out.value, read_named_value(source, v[1], "closure", parse_closure));
      return out;
    }
  }
  // Reached only for a parsed knob that none of the cases handles.
  return input_invalid(concat("unknown execution decision knob ", knob_text));
}

InputResult<std::vector<TrainingExecutionDecision>> read_execution_decisions_input(InputSource& source,
                                                                                   InputRef list) {
  // The list's size is checked against the decision count bound before any item is read.
  KOVA_ASSIGN_OR_RETURN(const std::size_t size,
                        input::argument_list(source, list, kDecisionCountBound));
  return input::read_list_items(source, list, size, read_execution_decision_input);
}

InputResult<TrainingSampler> read_sampler_input(InputSource& source, InputRef sampler) {
  static constexpr std::string_view kNames[] = {"kind", "key", "strata"};
  InputRef v[3];
  KOVA_TRY(read_members(source, sampler, kNames, v, Keys::Strict));
  KOVA_TRY(require(v[0], kNames[0]));
  bool valid = true;
  KOVA_ASSIGN_OR_RETURN(const std::string_view kind, text_field(source, v[0], kNames[0], &valid));

  SamplerStrategy strategy;
  if (valid && (kind == "sequential" || kind == "shuffle")) {
    // For sequential and shuffle, any key besides kind is refused. The dictionary is read again
    // strictly with kind as the only name, so the walk stops at the first extra key in the
    // dictionary's own order.
    if (v[1] != nullptr || v[2] != nullptr) {
      // Report the first extra key in the dictionary's own order.
      InputRef only[1];
      KOVA_TRY(read_members(source, sampler, std::span(kNames, 1), only, Keys::Strict));
    }
    if (kind == "sequential") {
      strategy = SequentialSampling{};
    } else {
      strategy = ShuffleSampling{};
    }
  } else if (valid && kind == "stratified") {
    KOVA_TRY(require(v[1], kNames[1]));
    KOVA_TRY(require(v[2], kNames[2]));
    bool key_valid = true;
    KOVA_ASSIGN_OR_RETURN(const std::string_view key_text, text_field(source, v[1], kNames[1], &key_valid));
    const auto key = key_valid ? parse_stratum_key(key_text) : std::nullopt;
    if (!key) return input_invalid(concat("unknown sampler stratum key ", shown(source, v[1], key_text, key_valid)));
    // The strata list is measured against its bound before the vector is sized, so `resize` never
    // exceeds it.
    KOVA_ASSIGN_OR_RETURN(const std::size_t size,
                          input::field_list(source, v[2], "sampler strata must be a list", kStratumCountBound));
    StratifiedSampling stratified;
    stratified.key = *key;
    // `read_strata` writes each stratum in place by index, so the vector must already have the
    // full size.
    stratified.strata.resize(size);
    KOVA_TRY(read_strata(source, v[2], stratified.strata));
    strategy = std::move(stratified);
  } else {
    return input_invalid(concat("unknown training sampler kind ", shown(source, v[0], kind, valid)));
  }

  // The assembled strategy still goes through the sampler check; its failure text becomes an
  // invalid-input message.
  auto checked = make_training_sampler(std::move(strategy));
  if (!checked) return input_invalid(checked.error().text());
  return std::move(*checked);
}

InputResult<std::vector<ContentId>> read_stochastic_nodes_input(InputSource& source, InputRef list) {
  KOVA_ASSIGN_OR_RETURN(
      const std::size_t size,
      input::argument_list(source, list, "stochastic Node identities exceed the KOVA BCS2 index resource bound"));
  // Each item must be a string content key; other kinds get the given message.
  return input::content_key_list(source, list, size, "stochastic Node IDs must be strings");
}

InputResult<std::vector<ContentId>> read_dataset_roots_input(InputSource& source, InputRef list) {
  KOVA_ASSIGN_OR_RETURN(
      const std::size_t size,
      input::argument_list(source, list, "training dataset roots exceed the KOVA BCS2 index resource bound"));
  KOVA_ASSIGN_OR_RETURN(std::vector<ContentId> roots,
                        input::content_key_list(source, list, size, "dataset roots must be strings"));
  // The first repetition in list order: among the roots equal to an earlier
  // one, the one with the smallest position.
  std::vector<std::uint32_t> order(roots.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return roots[a].bytes < roots[b].bytes; });
  std::size_t first = roots.size();
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (roots[order[i]] == roots[order[i - 1]]) first = std::min<std::size_t>(first, order[i]);
  }
  if (first != roots.size()) return input_invalid(concat("duplicate dataset root ", roots[first].hex()));
  return roots;
}

InputResult<TrainingSpec> read_training_spec_input(InputSource& source, InputRef spec) {
  // `v` is indexed like kSpecFields: required keys are looked up in table order.
  InputRef v[kSpecFields.size()];
  KOVA_TRY(input::read_required_members(source, spec, kSpecFields, v));

  TrainingSpec out;
  // Aligned with kSpecFields by index. The nullptr entries are authorized_purpose (1) and seed
  // (10), handled by name in the loop. The last field, allowed_adaptive_knobs, is outside the loop
  // bound.
  ContentId* const ids[] = {&out.augmentation, nullptr,        &out.cohort, &out.feature,      &out.fitted_state,
                            &out.grouping,     &out.label,     &out.policy, &out.preprocessing, &out.sampler,
                            nullptr,           &out.split,     &out.view,   &out.window};
  // Bytes of metadata text: the purpose plus every knob name, checked against the catalog bound
  // after all knobs are read.
  std::uint64_t metadata = 0;
  for (std::size_t i = 0; i + 1 < kSpecFields.size(); ++i) {
    if (ids[i] != nullptr) {
      KOVA_ASSIGN_OR_RETURN(*ids[i], content_key(source, v[i]));
    } else if (kSpecFields[i] == "seed") {
      KOVA_ASSIGN_OR_RETURN(out.seed, uint_field(source, v[i], kSpecFields[i]));
    } else {
      KOVA_ASSIGN_OR_RETURN(const std::string_view purpose, text_field(source, v[i], kSpecFields[i]));
      out.authorized_purpose.assign(purpose);
      metadata = purpose.size();
    }
  }

  const InputRef knobs = v[kSpecFields.size() - 1];
  KOVA_ASSIGN_OR_RETURN(const InputScalar list, scalar_of(source, knobs));
  if (list.kind != InputKind::List) return input_invalid("allowed_adaptive_knobs must be a list");
  // The knob count is bounded before `reserve`, so an oversized list allocates nothing.
  if (list.size > kMaxListEntries) {
    return input_invalid("training spec adaptive knobs exceed the KOVA BCS2 index resource bound");
  }
  out.allowed_adaptive_knobs.reserve(list.size);
  for (std::size_t i = 0; i < list.size; ++i) {
    const InputRef item = source.item(knobs, i);
    KOVA_ASSIGN_OR_RETURN(const InputScalar knob, scalar_of(source, item));
    if (knob.kind != InputKind::Str) return input_invalid("allowed_adaptive_knobs must contain only strings");
    if (!knob.text_valid) return input_wrong_type("field allowed_adaptive_knobs must be valid UTF-8 text");
    // Wrapping the 64-bit sum is refused rather than allowed to pass the bound check below.
    if (__builtin_add_overflow(metadata, knob.text.size(), &metadata)) {
      return input_invalid("training spec metadata size overflow");
    }
    out.allowed_adaptive_knobs.emplace_back(knob.text);
  }
  // The total is compared only once, after the full sum is known.
  if (metadata > kMaxDocumentBytes) {
    return input_invalid("training spec metadata exceeds the KOVA BCS2 catalog resource bound");
  }
  return out;
}

InputResult<DecisionRecord> read_decision_record_input(InputSource& source, InputRef record) {
  // Fields are read and checked in this table order, so the first failing field in the table is
  // the one reported.
  static constexpr std::string_view kNames[] = {"activation_barrier", "decision", "durable_before_activation",
                                                "knob",               "rank",     "sequence"};
  InputRef v[6];
  KOVA_TRY(input::read_required_members(source, record, kNames, v, "each decision record must be a dictionary"));
  DecisionRecord out;
  KOVA_ASSIGN_OR_RETURN(out.activation_barrier, uint_field(source, v[0], kNames[0]));
  KOVA_ASSIGN_OR_RETURN(out.decision, content_key(source, v[1]));
  KOVA_ASSIGN_OR_RETURN(out.durable_before_activation, input::bool_field(source, v[2], kNames[2]));
  KOVA_ASSIGN_OR_RETURN(const std::string_view knob, text_field(source, v[3], kNames[3]));
  out.knob.assign(knob);
  // Bounded to 32 bits so the cast to `rank` keeps the value.
  KOVA_ASSIGN_OR_RETURN(const std::uint64_t rank, uint_field(source, v[4], kNames[4], input::kU32Max));
  out.rank = static_cast<std::uint32_t>(rank);
  KOVA_ASSIGN_OR_RETURN(out.sequence, uint_field(source, v[5], kNames[5]));
  return out;
}

InputResult<std::vector<DecisionRecord>> read_decision_records_input(InputSource& source, InputRef list,
                                                                     std::string_view count_name) {
  // The list is measured with its own message built only when it is needed.
  KOVA_ASSIGN_OR_RETURN(const std::size_t size, input::argument_list(source, list, {}));
  if (size > kMaxListEntries) return input_invalid(input::index_bound_message(count_name));
  return input::read_list_items(source, list, size, read_decision_record_input);
}

}  // namespace kova::training
