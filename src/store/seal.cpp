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

namespace {

// Steps 1 to 6: the snapshot input without its rows and label associations,
// and the identities of the result that do not depend on the payloads.
struct Authority {
  training::SnapshotSealingInput input;
  SealedSnapshot out;
};

Result<Authority> seal_authority(const SealingRequest& r) {
  // 1 to 4: bounds, metadata sums, index count, version.
  KOVA_TRY(check_sealing_list_bounds(r.dataset_roots.size(), r.rows.size(), r.label_payloads.size()));
  KOVA_ASSIGN_OR_RETURN(const unsigned version, check_sealing_request_shape(r.rows, r.label_payloads, arguments_of(r)));

  Authority a;
  SealedSnapshot& out = a.out;
  training::SnapshotSealingInput& input = a.input;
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
  input.dataset_roots = r.dataset_roots;
  return a;
}

// One payload as a row or a label association names it.
struct PayloadUse {
  std::span<const std::uint8_t> bytes;
  ElementType element;
  ByteOrder byte_order;
};

// Every payload use in walk order: the rows, then the label associations
// that carry a payload.
std::vector<PayloadUse> payload_uses(const SealingRequest& r) {
  std::vector<PayloadUse> uses;
  uses.reserve(r.rows.size() + r.label_payloads.size());
  for (const SealingRow& row : r.rows) uses.push_back({row.payload, row.element, row.byte_order});
  for (const SealingLabel& label : r.label_payloads) {
    if (label.payload) uses.push_back({label.payload->payload, label.payload->element, label.payload->byte_order});
  }
  return uses;
}

// Step 7's records: the rows and label associations of the snapshot input,
// the k-th payload use naming identities[k].
void add_rows_and_labels(const SealingRequest& r, std::span<const ContentId> identities,
                         training::SnapshotSealingInput& input) {
  std::size_t use = 0;
  input.rows.reserve(r.rows.size());
  for (const SealingRow& in : r.rows) {
    training::TrainingRow row;
    row.byte_order = in.byte_order;
    row.element = in.element;
    row.group = in.group;
    row.label = in.label;
    row.logical_bytes = in.payload.size();
    row.logical_id = in.logical_id;
    row.payload = identities[use++];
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
      p.payload = identities[use++];
      p.shape = in.payload->shape;
      a.payload = std::move(p);
    }
    input.label_payloads.push_back(std::move(a));
  }
}

// The frame bound of the bundle writer (the standard limits' frame bytes),
// checked on the payloads before the writer is called: a longer payload is
// the writer's own refusal, BoundsExceeded.
Result<void> check_payload_frames(std::span<const PayloadUse> uses) {
  const std::uint64_t bound = bcs::Bcs2Limits::standard().frame_bytes;
  for (const PayloadUse& use : uses) {
    if (use.bytes.size() > bound) return std::unexpected(from_bcs2(bcs::Bcs2Error::of(bcs::Bcs2ErrorKind::BoundsExceeded)));
  }
  return {};
}

// Payload identities for measuring a catalog, which decide every check the
// snapshot's building makes exactly as the real identities do, while
// hashing only the payloads that must be told apart.
//
// Building compares payload identities in one rule only: the uses of one
// identity must agree on (byte order, element, logical bytes). An identity
// is the hash of the element and the bytes, so uses that differ in element
// or length never share one, and uses of one element and one length that
// share one can differ only in byte order. In a group of uses of one
// element and length that all name one byte order the rule holds whichever
// of them share an identity; only in a group that mixes byte orders does it
// matter, and there the real identities are computed. Every other use gets
// a stand-in of its own: 24 zero bytes, then its position. A real identity
// that begins like a stand-in (a 2^-192 chance) makes every use take its
// real identity instead. The catalog holds every identity as 64 hexadecimal
// digits, so its length does not depend on the identities' values.
std::vector<ContentId> measuring_identities(std::span<const PayloadUse> uses, IdentityCache& cache) {
  std::vector<std::uint32_t> order(uses.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto group_less = [&](std::uint32_t a, std::uint32_t b) {
    if (uses[a].element != uses[b].element) return uses[a].element < uses[b].element;
    return uses[a].bytes.size() < uses[b].bytes.size();
  };
  std::sort(order.begin(), order.end(), group_less);

  std::vector<ContentId> ids(uses.size());
  std::vector<bool> real(uses.size(), false);
  bool stand_ins_clash = false;
  constexpr std::size_t kStandInPrefix = ContentId::kSize - 8;
  for (std::size_t head = 0; head < order.size();) {
    std::size_t end = head + 1;
    bool mixed = false;
    for (; end < order.size() && !group_less(order[head], order[end]); ++end)
      mixed = mixed || uses[order[end]].byte_order != uses[order[head]].byte_order;
    for (std::size_t k = head; mixed && k < end; ++k) {
      const PayloadUse& use = uses[order[k]];
      ids[order[k]] = cache.identity(use.bytes, use.element);
      real[order[k]] = true;
      const auto& b = ids[order[k]].bytes;
      stand_ins_clash = stand_ins_clash || std::all_of(b.begin(), b.begin() + kStandInPrefix,
                                                       [](std::uint8_t x) { return x == 0; });
    }
    head = end;
  }
  for (std::size_t i = 0; i < uses.size(); ++i) {
    if (real[i]) continue;
    if (stand_ins_clash) {
      ids[i] = cache.identity(uses[i].bytes, uses[i].element);
      continue;
    }
    ContentId& id = ids[i];
    id.bytes.fill(0);
    for (std::size_t b = 0; b < 8; ++b)
      id.bytes[kStandInPrefix + b] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(i) >> (56 - 8 * b));
  }
  return ids;
}

}  // namespace

Result<SealedSnapshot> seal_training_snapshot(const SealingRequest& request) {
  bcs::Bcs2VectorSink sink;
  auto sealed = seal_training_snapshot(request, sink);
  if (sealed) sealed->artifact = std::move(sink.image);
  return sealed;
}

Result<SealedSnapshot> seal_training_snapshot(const SealingRequest& r, bcs::Bcs2ImageSink& sink) {
  // 1 to 6.
  KOVA_ASSIGN_OR_RETURN(Authority authority, seal_authority(r));
  SealedSnapshot& out = authority.out;
  training::SnapshotSealingInput& input = authority.input;

  // 7. Payloads keyed by identity; rows and associations named by them.
  const std::vector<PayloadUse> uses = payload_uses(r);
  IdentityCache identities;
  identities.reserve(uses.size());
  std::vector<ContentId> ids;
  ids.reserve(uses.size());
  for (const PayloadUse& use : uses) ids.push_back(identities.identity(use.bytes, use.element));
  add_rows_and_labels(r, ids, input);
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
  KOVA_TRY(check_payload_frames(uses));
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
  return std::move(out);
}

Result<std::uint64_t> training_snapshot_catalog_bytes(const SealingRequest& r) {
  // 1 to 6 as sealing runs them.
  KOVA_ASSIGN_OR_RETURN(Authority authority, seal_authority(r));

  // 7 and 8: the record built from identities that decide its checks as
  // the real ones do, measured with the writer that writes the catalog.
  const std::vector<PayloadUse> uses = payload_uses(r);
  IdentityCache identities;
  const std::vector<ContentId> ids = measuring_identities(uses, identities);
  add_rows_and_labels(r, ids, authority.input);
  KOVA_STORE_TRAINING_TRY(const training::TrainingSnapshot snapshot,
                          training::build_snapshot_for_sealing(std::move(authority.input)));
  KOVA_STORE_TRAINING_TRY(const std::uint64_t document, training::sealing_canonical_json_size(snapshot));
  const auto catalog_size = bcs::canonical_catalog_size(document);
  // Sealing refuses a catalog above the bound; its size is the answer here.
  if (!catalog_size) return fail_text(kMetadataCatalogBound);
  if (*catalog_size > kMaxCatalogBytes) return *catalog_size;

  // 9 and 10: the frame closure holds by construction (every payload is
  // named by the use it came from, with that use's element and length);
  // the bundle writer's only other refusal left is the frame bound.
  KOVA_TRY(check_payload_frames(uses));
  return *catalog_size;
}

}  // namespace kova::store
