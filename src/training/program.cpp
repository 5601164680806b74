/*
 * Builds, checks, encodes and hashes training programs, and reads them back from training JSON.
 * make_training_program sorts descriptors, nodes and decisions into canonical order and returns
 * the program only after check_program_authority. That check runs check_program (descriptors and
 * nodes, then decisions, then sampler) and then compares the sampler and descriptor identities
 * with the spec. program_canonical_json repeats check_program and bounds the size before and after
 * writing, and program_content_id hashes those bytes. The readers parse a tagged setting in two
 * passes, first the kind alone and then that kind's full key list, and they perform no checks.
 */
#include "training/program.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>

#include "core/hash.h"

namespace kova::training {

namespace {

// Byte bound of a program's canonical encoding.
constexpr std::size_t kMaxProgramBytes = kMaxCanonicalJsonBytes;

TrainingError mismatch() { return TrainingError::program_mismatch(); }
TrainingError invalid_decision() { return TrainingError(TrainingErrorKind::InvalidExecutionDecision); }

// The program checks up to (not including) the decisions.
TrainingResult<void> check_descriptors_and_nodes(const TrainingProgram& program) {
  // A program must be sealed and have exactly kSemanticRoleCount descriptors; with the count
  // fixed, the strictly increasing roles checked next leave no room for a repeated role.
  if (program.schema != kProgramSchema || !program.sealed || program.descriptors.size() != kSemanticRoleCount) {
    return training_fail(mismatch());
  }
  for (std::size_t i = 1; i < program.descriptors.size(); ++i) {
    if (!(program.descriptors[i - 1].role < program.descriptors[i].role)) return training_fail(mismatch());
  }
  for (const TrainingSemanticDescriptor& descriptor : program.descriptors) {
    if (!check_descriptor(descriptor)) return training_fail(mismatch());
  }
  const auto& nodes = program.stochastic_nodes;
  // At least one stochastic node is required, and an empty list fails just as an oversized one
  // does.
  if (nodes.empty() || nodes.size() > kMaxStochasticNodes) return training_fail(mismatch());
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    // Strict comparison refuses duplicates as well as disorder: nodes a, a fail just as b, a do.
    if (!(nodes[i - 1] < nodes[i])) return training_fail(mismatch());
  }
  return {};
}

// Every decision's identity must be computable and strictly greater than
// the previous one.
TrainingResult<void> check_decisions(const std::vector<TrainingExecutionDecision>& decisions) {
  // One scratch buffer is reused for every decision's encoding.
  std::string scratch;
  ContentId previous;
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    auto id = decision_content_id(decisions[i], scratch);
    if (!id) return training_fail(invalid_decision());
    // Two equal decisions hash to the same identity and fail here, which is how the duplicates
    // kept by make_training_program are refused.
    if (i > 0 && !(previous < *id)) return training_fail(invalid_decision());
    previous = *id;
  }
  return {};
}

// Writes without any check, with keys in byte order; callers run check_program first, as
// program_canonical_json does.
void write_program_unchecked(CanonicalWriter& writer, const TrainingProgram& program) {
  writer.begin_object();
  writer.key("descriptors").begin_array();
  for (const TrainingSemanticDescriptor& descriptor : program.descriptors) write_descriptor(writer, descriptor);
  writer.end_array();
  writer.key("execution_decisions").begin_array();
  for (const TrainingExecutionDecision& decision : program.execution_decisions) {
    write_execution_decision(writer, decision);
  }
  writer.end_array();
  writer.key("sampler");
  write_sampler(writer, program.sampler);
  writer.key("schema").string(program.schema);
  writer.key("sealed").boolean(program.sealed);
  writer.key("stochastic_nodes").begin_array();
  for (const ContentId& node : program.stochastic_nodes) writer.content_id(node);
  writer.end_array();
  writer.end_object();
}

}  // namespace

// ---------------------------------------------------------------------------

TrainingResult<void> check_program(const TrainingProgram& program) {
  // The stage order decides which error is reported when several parts are wrong.
  KOVA_TRY(check_descriptors_and_nodes(program));
  KOVA_TRY(check_decisions(program.execution_decisions));
  KOVA_TRY(check_sampler(program.sampler));
  return {};
}

TrainingResult<void> check_program_authority(const TrainingProgram& program, const TrainingSpec& spec) {
  KOVA_TRY(check_program(program));
  // Recomputes the sampler identity from the embedded sampler and compares it with the identity
  // the spec names.
  KOVA_ASSIGN_OR_RETURN(const ContentId sampler_id, sampler_content_id(program.sampler));
  if (sampler_id != spec.sampler) return training_fail(mismatch());
  for (const TrainingSemanticRole role : kSemanticRoles) {
    // The binary search relies on check_program having already put the descriptors in strictly
    // increasing role order.
    const auto found = std::lower_bound(
        program.descriptors.begin(), program.descriptors.end(), role,
        [](const TrainingSemanticDescriptor& descriptor, TrainingSemanticRole r) { return descriptor.role < r; });
    if (found == program.descriptors.end() || found->role != role) {
      // A missing role is reported as ProgramOmitsDescriptor rather than as a mismatch.
      return training_fail(TrainingErrorKind::ProgramOmitsDescriptor);
    }
    KOVA_ASSIGN_OR_RETURN(const ContentId descriptor_id, descriptor_content_id(*found));
    // Each descriptor's recomputed identity must equal the one the spec holds for that role.
    if (descriptor_id != spec_semantic_id(spec, role)) return training_fail(mismatch());
  }
  return {};
}

TrainingResult<TrainingProgram> make_training_program(const TrainingSpec& spec,
                                                      std::vector<TrainingSemanticDescriptor> descriptors,
                                                      TrainingSampler sampler, std::vector<ContentId> stochastic_nodes,
                                                      std::vector<TrainingExecutionDecision> execution_decisions) {
  // Stable sorting keeps two descriptors of the same role in input order; both stay, and the
  // program check then refuses the repeat.
  std::stable_sort(descriptors.begin(), descriptors.end(),
                   [](const TrainingSemanticDescriptor& a, const TrainingSemanticDescriptor& b) { return a.role < b.role; });
  // Nodes are sorted by their bytes with duplicates kept, so check_program refuses a repeated node
  // instead of it being merged.
  std::sort(stochastic_nodes.begin(), stochastic_nodes.end());

  // One identity per decision; a decision without one sorts as all zeros.
  std::vector<std::pair<ContentId, std::size_t>> keyed;
  keyed.reserve(execution_decisions.size());
  std::string scratch;
  for (std::size_t i = 0; i < execution_decisions.size(); ++i) {
    auto id = decision_content_id(execution_decisions[i], scratch);
    // A decision whose identity cannot be computed fails again in check_decisions, so the zero key
    // only fixes where it sits before that refusal.
    keyed.emplace_back(id ? *id : ContentId{}, i);
  }
  // The sort is stable, so decisions with equal identities keep their input order and are then
  // refused as duplicates.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TrainingExecutionDecision> sorted_decisions;
  sorted_decisions.reserve(execution_decisions.size());
  // Each index appears once in keyed, so every decision is moved out exactly once.
  for (const auto& [id, index] : keyed) sorted_decisions.push_back(std::move(execution_decisions[index]));

  TrainingProgram program;
  program.descriptors = std::move(descriptors);
  program.execution_decisions = std::move(sorted_decisions);
  program.sampler = std::move(sampler);
  program.schema = std::string(kProgramSchema);
  // Schema and sealed are always set here and never taken from the caller.
  program.sealed = true;
  program.stochastic_nodes = std::move(stochastic_nodes);
  // Any failing part makes the whole call return the error, so no partly checked program is
  // returned.
  KOVA_TRY(check_program_authority(program, spec));
  return program;
}

TrainingResult<std::string> program_canonical_json(const TrainingProgram& program) {
  // Checks come first, so the size bound below is computed only for a well-formed program.
  KOVA_TRY(check_program(program));
  // A lower bound of the encoded size from the list lengths alone (a quoted
  // node is 66 bytes, the shortest decision 38, each with its separator), so
  // that a program far above the bound is refused before it is written.
  const std::size_t lower_bound =
      program.stochastic_nodes.size() * 67 + program.execution_decisions.size() * 39;
  // Example: 300000 nodes alone give a bound of 20100000 bytes, which is above 16 MiB, so the
  // program is refused without writing anything.
  if (lower_bound > kMaxProgramBytes) return training_fail(mismatch());
  std::string bytes;
  CanonicalWriter writer(bytes);
  write_program_unchecked(writer, program);
  KOVA_TRY(writer.finish());
  // The bound above only undercounts, so the real length is checked again after writing.
  if (bytes.size() > kMaxProgramBytes) return training_fail(mismatch());
  return bytes;
}

TrainingResult<ContentId> program_content_id(const TrainingProgram& program) {
  KOVA_ASSIGN_OR_RETURN(const std::string bytes, program_canonical_json(program));
  // Hashes the checked canonical bytes under the program domain; any check failure returns before
  // hashing.
  return DomainHasher(domain::kProgram).update(std::string_view(bytes)).finalize();
}

// ---------------------------------------------------------------------------
// Writers.

void write_program(CanonicalWriter& writer, const TrainingProgram& program) {
  // Writes the program as given, without running check_program.
  write_program_unchecked(writer, program);
}

// ---------------------------------------------------------------------------
// Readers.

namespace {

// Reads the kind alone first, so an unknown kind is reported before any other key is demanded.
// Kind 0 is sequential, 1 is shuffle, and any other index is read as stratified with its full key
// list.
TrainingResult<SamplerStrategy> read_strategy(const JsonValue& value) {
  KOVA_ASSIGN_OR_RETURN(const JsonFields tag, read_fields(value, {"kind"}, "SamplerStrategy"));
  KOVA_ASSIGN_OR_RETURN(const std::size_t kind, tag[0].name_index(kSamplerKindNames, "unknown training sampler kind"));
  if (kind == 0) return SamplerStrategy{SequentialSampling{}};
  if (kind == 1) return SamplerStrategy{ShuffleSampling{}};
  // Fields are used in the order the keys are listed: fields[0] is key and fields[2] is strata.
  KOVA_ASSIGN_OR_RETURN(const JsonFields fields, read_fields(value, {"key", "kind", "strata"}, "SamplerStrategy"));
  StratifiedSampling stratified;
  KOVA_ASSIGN_OR_RETURN(const std::size_t key, fields[0].name_index(kStratumKeyNames, "unknown sampler stratum key"));
  // The name's index is cast straight to StratumKey, so kStratumKeyNames must follow the enum's
  // order.
  stratified.key = static_cast<StratumKey>(key);
  KOVA_ASSIGN_OR_RETURN(const std::vector<JsonValue> strata, fields[2].array());
  stratified.strata.reserve(strata.size());
  for (const JsonValue& item : strata) {
    KOVA_ASSIGN_OR_RETURN(const JsonFields stratum, read_fields(item, {"draws", "value"}, "SamplerStratum"));
    SamplerStratum entry;
    // Draw counts and stratum values are read as given, with no range or order checked here.
    KOVA_ASSIGN_OR_RETURN(entry.draws, stratum[0].u64());
    KOVA_ASSIGN_OR_RETURN(entry.value, stratum[1].content_id());
    stratified.strata.push_back(entry);
  }
  return SamplerStrategy{std::move(stratified)};
}

}  // namespace

TrainingResult<TrainingSampler> read_sampler(const JsonValue& value) {
  KOVA_ASSIGN_OR_RETURN(const JsonFields fields, read_fields(value, {"schema", "sealed", "strategy"}, "TrainingSampler"));
  TrainingSampler sampler;
  KOVA_ASSIGN_OR_RETURN(const std::string_view schema, fields[0].string());
  sampler.schema = std::string(schema);
  KOVA_ASSIGN_OR_RETURN(sampler.sealed, fields[1].boolean());
  KOVA_ASSIGN_OR_RETURN(sampler.strategy, read_strategy(fields[2]));
  return sampler;
}

TrainingResult<TrainingExecutionDecision> read_execution_decision(const JsonValue& value) {
  KOVA_ASSIGN_OR_RETURN(const JsonFields fields, read_fields(value, {"knob", "value"}, "TrainingExecutionDecision"));
  // The index into kKnobNames is cast to ExecutionKnob, so the name table and the enum must share
  // their order.
  KOVA_ASSIGN_OR_RETURN(const std::size_t knob, fields[0].name_index(kKnobNames, "unknown execution decision knob"));
  const JsonValue& setting = fields[1];
  TrainingExecutionDecision decision;
  switch (static_cast<ExecutionKnob>(knob)) {
    case ExecutionKnob::RowGrouping: {
      KOVA_ASSIGN_OR_RETURN(const JsonFields tag, read_fields(setting, {"kind"}, "RowGrouping"));
      KOVA_ASSIGN_OR_RETURN(const std::size_t kind, tag[0].name_index(kRowGroupingKindNames, "unknown row-grouping kind"));
      // Kind 0 is read as FixedRows with a 32-bit row count, and any other kind as TargetBytes
      // with a 64-bit byte count.
      if (kind == 0) {
        KOVA_ASSIGN_OR_RETURN(const JsonFields rows, read_fields(setting, {"kind", "rows"}, "RowGrouping"));
        KOVA_ASSIGN_OR_RETURN(const std::uint32_t count, rows[1].u32());
        decision.value = RowGrouping{FixedRows{count}};
      } else {
        // bytes precedes kind in the sorted key list, so the count is fields[0] here while rows is
        // fields[1] above.
        KOVA_ASSIGN_OR_RETURN(const JsonFields bytes, read_fields(setting, {"bytes", "kind"}, "RowGrouping"));
        KOVA_ASSIGN_OR_RETURN(const std::uint64_t count, bytes[0].u64());
        decision.value = RowGrouping{TargetBytes{count}};
      }
      break;
    }
    case ExecutionKnob::PrefetchDepth: {
      KOVA_ASSIGN_OR_RETURN(const JsonFields tag, read_fields(setting, {"kind"}, "PrefetchPolicy"));
      KOVA_ASSIGN_OR_RETURN(const std::size_t kind, tag[0].name_index(kPrefetchKindNames, "unknown prefetch kind"));
      // A disabled prefetch takes no key beyond kind.
      if (kind == 0) {
        decision.value = PrefetchPolicy{PrefetchDisabled{}};
      } else {
        KOVA_ASSIGN_OR_RETURN(const JsonFields rows, read_fields(setting, {"kind", "rows"}, "PrefetchPolicy"));
        KOVA_ASSIGN_OR_RETURN(const std::uint32_t count, rows[1].u32());
        decision.value = PrefetchPolicy{PrefetchRows{count}};
      }
      break;
    }
    case ExecutionKnob::PayloadAccess: {
      // Payload access and closure are bare names, not objects with a kind key.
      KOVA_ASSIGN_OR_RETURN(const std::size_t policy,
                            setting.name_index(kPayloadAccessNames, "unknown payload-access value"));
      decision.value = static_cast<PayloadAccessPolicy>(policy);
      break;
    }
    case ExecutionKnob::CacheBudget: {
      KOVA_ASSIGN_OR_RETURN(const JsonFields bytes, read_fields(setting, {"bytes"}, "CacheBudget"));
      KOVA_ASSIGN_OR_RETURN(const std::uint64_t count, bytes[0].u64());
      decision.value = CacheBudget{count};
      break;
    }
    case ExecutionKnob::Closure: {
      KOVA_ASSIGN_OR_RETURN(const std::size_t policy, setting.name_index(kClosureNames, "unknown closure value"));
      decision.value = static_cast<ClosurePolicy>(policy);
      break;
    }
  }
  // Values are not range-checked here; compile_execution_plan applies those checks when a decision
  // overrides a plan.
  return decision;
}

TrainingResult<TrainingProgram> read_program(const JsonValue& value) {
  // All six keys are required, and fields[0..5] follow the listed order.
  KOVA_ASSIGN_OR_RETURN(
      const JsonFields fields,
      read_fields(value, {"descriptors", "execution_decisions", "sampler", "schema", "sealed", "stochastic_nodes"},
                  "TrainingProgram"));
  TrainingProgram program;
  KOVA_ASSIGN_OR_RETURN(const std::vector<JsonValue> descriptors, fields[0].array());
  program.descriptors.reserve(descriptors.size());
  for (const JsonValue& item : descriptors) {
    KOVA_ASSIGN_OR_RETURN(TrainingSemanticDescriptor descriptor, read_descriptor(item));
    program.descriptors.push_back(std::move(descriptor));
  }
  KOVA_ASSIGN_OR_RETURN(const std::vector<JsonValue> decisions, fields[1].array());
  program.execution_decisions.reserve(decisions.size());
  for (const JsonValue& item : decisions) {
    KOVA_ASSIGN_OR_RETURN(TrainingExecutionDecision decision, read_execution_decision(item));
    program.execution_decisions.push_back(std::move(decision));
  }
  KOVA_ASSIGN_OR_RETURN(program.sampler, read_sampler(fields[2]));
  KOVA_ASSIGN_OR_RETURN(const std::string_view schema, fields[3].string());
  program.schema = std::string(schema);
  KOVA_ASSIGN_OR_RETURN(program.sealed, fields[4].boolean());
  KOVA_ASSIGN_OR_RETURN(const std::vector<JsonValue> nodes, fields[5].array());
  program.stochastic_nodes.reserve(nodes.size());
  for (const JsonValue& item : nodes) {
    // Each node must read as a content identity; order and count are left to check_program.
    KOVA_ASSIGN_OR_RETURN(const ContentId node, item.content_id());
    program.stochastic_nodes.push_back(node);
  }
  // The result may still fail check_program, because reading alone does not make a program usable.
  return program;
}

}  // namespace kova::training
