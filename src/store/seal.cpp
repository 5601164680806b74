#include "store/seal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "bcs/cbor.h"
#include "bcs/frame_hash.h"
#include "bcs/writer.h"
#include "store/closure.h"
#include "store/failure.h"
#include "training/program.h"

namespace kova::store {
namespace {

using training::TrainingProfile;

constexpr std::string_view kRootsIndexBound = "training dataset roots exceed the KOVA BCS2 index resource bound";
constexpr std::string_view kMetadataIndexBound = "training snapshot metadata exceeds the KOVA BCS2 index resource bound";
constexpr std::string_view kMetadataCatalogBound =
    "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound";
constexpr std::string_view kTogether =
    "snapshot-v4 requires semantic_descriptors, sampler, stochastic_nodes, and decision_records together";

constexpr std::uint64_t kContentKeyBytes = 64;

bool add(std::uint64_t& total, std::uint64_t value) { return !__builtin_add_overflow(total, value, &total); }

std::unexpected<Error> fail_text(std::string_view message) { return store_fail(std::string(message)); }

// The snapshot version the optional arguments ask for (step 4 of sealing).
Result<unsigned> choose_version(const SealingArguments& a, bool has_labels) {
  if (!a.semantic_descriptors) {
    if (a.sampler || a.stochastic_nodes || a.decision_records) return fail_text(kTogether);
    if (a.execution_decisions) return fail_text("execution decisions require complete snapshot-v4 replay authority");
    if (a.spec) return 3u;
    if (!a.decision_log_id) return fail_text("legacy snapshot requires decision_log_id");
    if (!a.spec_id) return fail_text("legacy training snapshot sealing requires spec_id or embedded spec");
    return has_labels ? 2u : 1u;
  }
  if (!a.sampler || !a.stochastic_nodes || !a.decision_records) return fail_text(kTogether);
  if (a.stochastic_node_count > kMaxSealingEntries)
    return fail_text("stochastic Node identities exceed the KOVA BCS2 index resource bound");
  if (!a.spec) return fail_text("snapshot-v4 semantic authority requires embedded TrainingSpec");
  return 4u;
}

// One payload as sealing collects it: borrowed bytes, element, identity.
struct Collected {
  ContentId identity;
  std::span<const std::uint8_t> bytes;
  ElementType element;
};

// Payload identities, each computed once: uses of the same bytes object
// with the same element share one hash, and the identity prefix of each
// element is absorbed once.
class IdentityCache {
 public:
  ContentId identity(std::span<const std::uint8_t> bytes, ElementType element) {
    for (std::size_t i = 0; i < std::min(filled_, recent_.size()); ++i) {
      const Collected& c = recent_[i];
      if (c.bytes.data() == bytes.data() && c.bytes.size() == bytes.size() && c.element == element) return c.identity;
    }
    const auto e = static_cast<std::size_t>(element);
    if (!prefixes_[e]) prefixes_[e] = bcs::HashStream::payload_identity(element);
    bcs::HashStream stream = *prefixes_[e];
    bcs::HashStream* streams[] = {&stream};
    bcs::hash_streams(bytes, streams);
    const ContentId id = stream.finalize();
    collected_.push_back({id, bytes, element});
    recent_[filled_++ % recent_.size()] = collected_.back();
    return id;
  }
  std::vector<Collected>& collected() { return collected_; }
  void reserve(std::size_t count) { collected_.reserve(count); }

 private:
  std::vector<Collected> collected_;
  // A few recent payloads: rows that share a payload usually follow each other.
  std::array<Collected, 8> recent_{};
  std::size_t filled_ = 0;  // entries written so far
  std::array<std::optional<bcs::HashStream>, kElementTypeCount> prefixes_{};
};

// Equal identities collapse when their bytes are equal; two different
// payloads under one identity are refused.
Result<std::vector<Collected>> distinct_payloads(std::vector<Collected> all) {
  const auto less = [](const Collected& a, const Collected& b) { return id_less(a.identity, b.identity); };
  if (!std::is_sorted(all.begin(), all.end(), less)) std::sort(all.begin(), all.end(), less);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Collected& c = all[i];
    if (kept != 0 && all[kept - 1].identity == c.identity) {
      const Collected& first = all[kept - 1];
      const bool same = first.element == c.element && first.bytes.size() == c.bytes.size() &&
                        (first.bytes.data() == c.bytes.data() || c.bytes.empty() ||
                         std::memcmp(first.bytes.data(), c.bytes.data(), c.bytes.size()) == 0);
      if (!same) {
        return std::unexpected(from_training(
            training::TrainingError::with(training::TrainingErrorKind::ConflictingDuplicatePayload, c.identity)));
      }
      continue;
    }
    all[kept++] = c;
  }
  all.resize(kept);
  return all;
}

}  // namespace

// ---------------------------------------------------------------------------
// Profiles

std::uint32_t bcs2_profile_of(TrainingProfile profile) {
  switch (profile) {
    case TrainingProfile::Speed: return 0x00030003;
    case TrainingProfile::Balanced: return 0x00030001;
    case TrainingProfile::Memory: return 0x00030004;
    case TrainingProfile::Compact: return 0x00030002;
    case TrainingProfile::UltraCompact: return 0x00030005;
    case TrainingProfile::Stream: return 0x00030006;
  }
  return 0;
}

std::optional<TrainingProfile> training_profile_of_bcs2(std::uint32_t profile) {
  for (std::size_t i = 0; i < training::kTrainingProfileCount; ++i) {
    const auto p = static_cast<TrainingProfile>(i);
    if (bcs2_profile_of(p) == profile) return p;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Checks

Result<void> check_sealing_list_bounds(std::size_t dataset_roots, std::size_t rows, std::size_t label_payloads) {
  if (dataset_roots > kMaxSealingEntries) return fail_text(kRootsIndexBound);
  if (rows > kMaxSealingEntries || label_payloads > kMaxSealingEntries) return fail_text(kMetadataIndexBound);
  std::uint64_t estimate = 0;
  std::uint64_t part = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(dataset_roots), kEstimatePerRoot, &part) || !add(estimate, part) ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(rows), kEstimatePerRow, &part) || !add(estimate, part) ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(label_payloads), kEstimatePerLabel, &part) ||
      !add(estimate, part)) {
    return fail_text("training catalog size estimate overflow");
  }
  if (estimate > kMaxCatalogBytes) return fail_text(kMetadataCatalogBound);
  return {};
}

SealingArguments arguments_of(const SealingRequest& r) {
  SealingArguments a;
  a.decision_log_id = r.decision_log_id.has_value();
  a.spec_id = r.spec_id.has_value();
  a.spec = r.spec.has_value();
  a.semantic_descriptors = r.semantic_descriptors.has_value();
  a.sampler = r.sampler.has_value();
  a.stochastic_nodes = r.stochastic_nodes.has_value();
  a.stochastic_node_count = r.stochastic_nodes ? r.stochastic_nodes->size() : 0;
  a.execution_decisions = r.execution_decisions.has_value();
  a.decision_records = r.decision_records.has_value();
  return a;
}

Result<unsigned> check_sealing_request_shape(std::span<const SealingRow> rows, std::span<const SealingLabel> labels,
                                             const SealingArguments& arguments) {
  // The string fields as the caller wrote them: four content keys, the
  // element and byte order names of a row; the presence, logical id and
  // concept of an association, and the names of its payload descriptor.
  std::uint64_t text = 0;
  std::uint64_t shapes = 0;
  bool text_ok = true;
  bool shapes_ok = true;
  for (const SealingRow& row : rows) {
    text_ok = text_ok && add(text, 4 * kContentKeyBytes) && add(text, element_name(row.element).size()) &&
              add(text, byte_order_name(row.byte_order).size());
    shapes_ok = shapes_ok && add(shapes, row.shape.size());
  }
  std::uint64_t indexed = rows.size();
  bool index_ok = true;
  for (const SealingLabel& label : labels) {
    text_ok = text_ok && add(text, training::label_presence_name(label.presence).size()) && add(text, kContentKeyBytes) &&
              add(text, label.concept_name.size());
    if (label.payload) {
      text_ok = text_ok && add(text, element_name(label.payload->element).size()) &&
                add(text, byte_order_name(label.payload->byte_order).size());
      shapes_ok = shapes_ok && add(shapes, label.payload->shape.size());
      index_ok = index_ok && add(indexed, 1);
    }
  }
  if (!text_ok) return fail_text("training metadata size overflow");
  if (!shapes_ok) return fail_text("training shape metadata count overflow");
  if (text > kMaxCatalogBytes || shapes > kMaxShapeEntries) return fail_text(kMetadataCatalogBound);
  if (!index_ok) return fail_text("training snapshot index count overflow");
  if (indexed > kMaxSealingEntries) return fail_text("training snapshot exceeds the KOVA BCS2 index resource bound");
  return choose_version(arguments, !labels.empty());
}

Result<void> check_semantic_descriptor_sizes(std::span<const SealingSemanticDescriptor> descriptors) {
  if (descriptors.size() != training::kSemanticRoleCount)
    return fail_text("snapshot-v4 semantic authority requires exactly one descriptor per role");
  std::uint64_t total = 0;
  for (const SealingSemanticDescriptor& d : descriptors) {
    if (d.canonical_json.size() > kMaxCatalogBytes)
      return fail_text("semantic descriptor exceeds the KOVA catalog resource bound");
    if (!add(total, d.canonical_json.size())) return fail_text("semantic descriptor byte count overflow");
    if (total > kMaxCatalogBytes) return fail_text("semantic descriptor closure exceeds the KOVA catalog resource bound");
  }
  return {};
}

// ---------------------------------------------------------------------------
// Sealing

Result<SealedSnapshot> seal_training_snapshot(const SealingRequest& request) {
  bcs::Bcs2VectorSink sink;
  auto sealed = seal_training_snapshot(request, sink);
  if (sealed) sealed->artifact = std::move(sink.image);
  return sealed;
}

Result<SealedSnapshot> seal_training_snapshot(const SealingRequest& r, bcs::Bcs2ImageSink& sink) {
  // 1 to 4: bounds, metadata sums, index count, version.
  KOVA_TRY(check_sealing_list_bounds(r.dataset_roots.size(), r.rows.size(), r.label_payloads.size()));
  KOVA_ASSIGN_OR_RETURN(const unsigned version, check_sealing_request_shape(r.rows, r.label_payloads, arguments_of(r)));

  SealedSnapshot out;
  training::SnapshotSealingInput input;
  input.profile = r.profile;

  // 5. The embedded spec and its identity.
  if (r.spec) {
    KOVA_STORE_TRAINING_TRY(const ContentId spec_id, training::spec_content_id(*r.spec));
    if (r.spec_id && *r.spec_id != spec_id) return fail_text("training spec_id does not match embedded TrainingSpec");
    if (version == 3 && !r.decision_log_id) return fail_text("snapshot-v3 requires decision_log_id");
    input.spec = *r.spec;
    input.spec_id = spec_id;
    out.spec_semantic_ids = SpecSemanticIds{r.spec->preprocessing, r.spec->fitted_state, r.spec->view};
  } else {
    input.spec_id = *r.spec_id;  // the version choice required it
  }
  if (r.decision_log_id) input.decision_log_id = *r.decision_log_id;

  // 6. The program and its decision log.
  if (version == 4) {
    KOVA_TRY(check_semantic_descriptor_sizes(*r.semantic_descriptors));
    std::vector<training::TrainingSemanticDescriptor> descriptors;
    descriptors.reserve(r.semantic_descriptors->size());
    for (const SealingSemanticDescriptor& d : *r.semantic_descriptors) {
      const std::string_view document(reinterpret_cast<const char*>(d.canonical_json.data()), d.canonical_json.size());
      KOVA_STORE_TRAINING_TRY(training::TrainingSemanticDescriptor descriptor,
                              training::descriptor_from_document(d.role, document));
      descriptors.push_back(std::move(descriptor));
    }
    KOVA_STORE_TRAINING_TRY(
        training::TrainingProgram program,
        training::make_training_program(*r.spec, std::move(descriptors), *r.sampler, *r.stochastic_nodes,
                                        r.execution_decisions.value_or(std::vector<training::TrainingExecutionDecision>{})));
    KOVA_STORE_TRAINING_TRY(training::SealedDecisionLog log, training::seal_decision_log(*r.spec, *r.decision_records));
    if (r.decision_log_id && *r.decision_log_id != log.decision_log_id)
      return fail_text("decision_log_id does not match embedded decision records");
    KOVA_STORE_TRAINING_TRY(out.training_program_id, training::program_content_id(program));
    out.stochastic_node_ids = program.stochastic_nodes;
    input.decision_log_id = log.decision_log_id;
    input.program = std::move(program);
    input.decision_log = std::move(log.log);
  }

  // 7. Payloads keyed by identity; rows and associations named by them.
  IdentityCache identities;
  identities.reserve(r.rows.size() + r.label_payloads.size());
  input.dataset_roots = r.dataset_roots;
  input.rows.reserve(r.rows.size());
  for (const SealingRow& in : r.rows) {
    training::TrainingRow row;
    row.byte_order = in.byte_order;
    row.element = in.element;
    row.group = in.group;
    row.label = in.label;
    row.logical_bytes = in.payload.size();
    row.logical_id = in.logical_id;
    row.payload = identities.identity(in.payload, in.element);
    row.shape = in.shape;
    row.split = in.split;
    input.rows.push_back(std::move(row));
  }
  input.label_payloads.reserve(r.label_payloads.size());
  for (const SealingLabel& in : r.label_payloads) {
    training::TrainingLabelPayloadAssociation a;
    a.concept_name = in.concept_name;
    a.logical_id = in.logical_id;
    a.presence = in.presence;
    if (in.payload) {
      training::TrainingAssociatedPayload p;
      p.byte_order = in.payload->byte_order;
      p.element = in.payload->element;
      p.logical_bytes = in.payload->payload.size();
      p.payload = identities.identity(in.payload->payload, in.payload->element);
      p.shape = in.payload->shape;
      a.payload = std::move(p);
    }
    input.label_payloads.push_back(std::move(a));
  }
  KOVA_ASSIGN_OR_RETURN(const std::vector<Collected> payloads, distinct_payloads(std::move(identities.collected())));

  // 8. The snapshot record and its identity.
  // A record whose canonical JSON, or the catalog holding it, outgrows the
  // catalog bound passed the first estimate and the metadata sums, and is
  // refused with that bound's message here, before anything is written.
  KOVA_STORE_TRAINING_TRY(training::SnapshotForSealing record,
                          training::build_and_encode_snapshot_for_sealing(std::move(input)));
  if (!record.fits) return fail_text(kMetadataCatalogBound);
  const training::TrainingSnapshot& snapshot = record.snapshot;
  const training::EncodedSnapshot& encoded = record.encoded;
  const auto catalog_size = bcs::canonical_catalog_size(encoded.canonical_json.size());
  if (!catalog_size || *catalog_size > kMaxCatalogBytes) return fail_text(kMetadataCatalogBound);

  // 9. Frame closure against the record.
  std::vector<bcs::Bcs2Frame> frames;
  frames.reserve(payloads.size());
  for (const Collected& c : payloads) {
    bcs::Bcs2Frame f;
    f.identity = c.identity;
    f.payload_length = c.bytes.size();
    f.frame_kind = bcs::FrameKind::SemanticPayload;
    f.element = c.element;
    frames.push_back(f);
  }
  KOVA_STORE_TRAINING_TRY(const FrameAssignment closure, check_frame_closure(snapshot, frames));
  (void)closure;

  // 10. The bundle. The writer copies the borrowed payloads into the image
  // and takes their identities as computed above.
  std::vector<bcs::Bcs2PayloadDescriptor> descriptors;
  descriptors.reserve(payloads.size());
  for (const Collected& c : payloads) descriptors.push_back({c.bytes, c.element, 0, c.identity});
  const std::span<const std::uint8_t> document(reinterpret_cast<const std::uint8_t*>(encoded.canonical_json.data()),
                                               encoded.canonical_json.size());
  auto artifact = bcs::seal_bcs2_bundle(encoded.snapshot_id, document, bcs2_profile_of(snapshot.profile), descriptors,
                                        bcs::Bcs2Limits::standard(), sink);
  if (!artifact) return std::unexpected(from_bcs2(artifact.error()));

  // 11. The result; the artifact is in the sink.
  out.snapshot_id = encoded.snapshot_id;
  out.spec_id = snapshot.spec_id;
  out.decision_log_id = snapshot.decision_log_id;
  out.decision_log_replay_state = snapshot.program && snapshot.decision_log ? kReplayReady : kIdentityBound;
  return out;
}

}  // namespace kova::store
