// Sealing a training snapshot into a Training Window Store artifact: the
// BCS2 bundle whose root document is the canonical snapshot JSON and whose
// frames are the distinct payloads of its rows and label associations.
//
// The binding converts Python values into a SealingRequest (native records
// plus payload spans it keeps alive for the call) and calls, in this order:
//   1. check_sealing_list_bounds with the three list lengths, before it
//      converts a single element;
//   2. the conversion of dataset roots, rows and label associations;
//   3. check_sealing_request_shape on the converted request (metadata sums,
//      index count, version choice), before it converts the spec, the
//      descriptors, the sampler, the nodes, the decisions or the records;
//   4. the conversion of the remaining arguments;
//   5. seal_training_snapshot, which runs the checks of 3 again and then
//      does every remaining step.
// Every failure is a kova::Error of kind Invalid (ValueError), except
// internal faults (kind Fault). Payload bytes are read in place from the
// spans: the BCS2 writer is the first and only copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/wire.h"
#include "bcs/writer.h"
#include "core/element.h"
#include "core/ids.h"
#include "core/result.h"
#include "training/decision.h"
#include "training/decision_log.h"
#include "training/plan.h"
#include "training/sampler.h"
#include "training/semantic_document.h"
#include "training/snapshot.h"
#include "training/spec.h"

namespace kova::store {

// ---------------------------------------------------------------------------
// Bounds

// Most dataset roots, rows, label associations or stochastic nodes one
// request may list (the BCS2 index bound).
inline constexpr std::size_t kMaxSealingEntries = bcs::Bcs2Limits::standard().index_entries;
// Catalog bytes a snapshot may take (the BCS2 catalog bound), and the most
// shape entries its rows and label payloads may declare together.
inline constexpr std::uint64_t kMaxCatalogBytes = bcs::Bcs2Limits::standard().catalog_bytes;
inline constexpr std::uint64_t kMaxShapeEntries = 2097152;
// First catalog estimate per listed item. Each is at most the fewest
// catalog bytes such an item takes with its separating comma (a root 67, a
// row 449, a label association 135), so the estimate never refuses a
// request whose catalog fits.
inline constexpr std::uint64_t kEstimatePerRoot = 64;
inline constexpr std::uint64_t kEstimatePerRow = 256;
inline constexpr std::uint64_t kEstimatePerLabel = 96;
// Largest payload one frame may hold (the BCS2 frame bound).
inline constexpr std::uint64_t kMaxPayloadBytes = bcs::Bcs2Limits::standard().frame_bytes;

// Counts and the first catalog estimate, before any conversion:
// "training dataset roots exceed the KOVA BCS2 index resource bound",
// "training snapshot metadata exceeds the KOVA BCS2 index resource bound",
// "training catalog size estimate overflow",
// "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound".
Result<void> check_sealing_list_bounds(std::size_t dataset_roots, std::size_t rows, std::size_t label_payloads);

// ---------------------------------------------------------------------------
// Input

// One primary row as the caller gives it. Its logical byte count and
// payload identity are derived from `payload`, never supplied.
struct SealingRow {
  ContentId logical_id;
  ContentId group;
  ContentId label;
  ContentId split;
  ElementType element = ElementType::U8;
  ByteOrder byte_order = ByteOrder::NotApplicable;
  std::vector<std::uint64_t> shape;
  std::span<const std::uint8_t> payload;  // borrowed for the call
};

// The payload of a label association with presence "present".
struct SealingLabelPayload {
  ElementType element = ElementType::U8;
  ByteOrder byte_order = ByteOrder::NotApplicable;
  std::vector<std::uint64_t> shape;
  std::span<const std::uint8_t> payload;  // borrowed for the call
};

struct SealingLabel {
  ContentId logical_id;
  std::string concept_name;
  training::LabelPresence presence = training::LabelPresence::Present;
  std::optional<SealingLabelPayload> payload;  // with "present" only
};

// A semantic descriptor: its role and its canonical document bytes.
struct SealingSemanticDescriptor {
  training::TrainingSemanticRole role = training::TrainingSemanticRole::Augmentation;
  std::span<const std::uint8_t> canonical_json;  // borrowed for the call
};

// Everything seal_training_snapshot takes. An optional argument the caller
// did not give is nullopt (an empty list given is an engaged empty vector).
struct SealingRequest {
  std::vector<ContentId> dataset_roots;
  training::TrainingProfile profile = training::TrainingProfile::Balanced;
  std::vector<SealingRow> rows;
  std::vector<SealingLabel> label_payloads;
  std::optional<ContentId> decision_log_id;
  std::optional<ContentId> spec_id;
  std::optional<training::TrainingSpec> spec;
  std::optional<std::vector<SealingSemanticDescriptor>> semantic_descriptors;
  std::optional<training::TrainingSampler> sampler;
  std::optional<std::vector<ContentId>> stochastic_nodes;
  std::optional<std::vector<training::TrainingExecutionDecision>> execution_decisions;
  std::optional<std::vector<training::DecisionRecord>> decision_records;
};

// Which optional arguments were given: all that the version choice reads.
// From a request: arguments_of(request).
struct SealingArguments {
  bool decision_log_id = false;
  bool spec_id = false;
  bool spec = false;
  bool semantic_descriptors = false;
  bool sampler = false;
  bool stochastic_nodes = false;
  std::size_t stochastic_node_count = 0;
  bool execution_decisions = false;
  bool decision_records = false;
};
SealingArguments arguments_of(const SealingRequest& request);

// ---------------------------------------------------------------------------
// Checks after the rows and label associations are converted

// The metadata sums of the converted rows and label associations (string
// field bytes, shape entries), the index count, then the version choice
// from `arguments`. Returns the snapshot version (1 and 2 are both
// "legacy"; the snapshot builder decides between them by the label
// associations). Messages: "training metadata size overflow", "training
// shape metadata count overflow", "training snapshot metadata exceeds the
// KOVA BCS2 catalog resource bound", "training snapshot index count
// overflow", "training snapshot exceeds the KOVA BCS2 index resource
// bound", then those of the version choice.
Result<unsigned> check_sealing_request_shape(std::span<const SealingRow> rows, std::span<const SealingLabel> labels,
                                             const SealingArguments& arguments);

// The eleven descriptors' sizes: exactly eleven ("snapshot-v4 semantic
// authority requires exactly one descriptor per role"), each within 16 MiB
// ("semantic descriptor exceeds the KOVA catalog resource bound") before it
// is added to the sum ("semantic descriptor byte count overflow"), the sum
// within 16 MiB ("semantic descriptor closure exceeds the KOVA catalog
// resource bound"). The binding may call it while converting; sealing calls
// it again.
Result<void> check_semantic_descriptor_sizes(std::span<const SealingSemanticDescriptor> descriptors);

// ---------------------------------------------------------------------------
// Sealing

// "replay-ready" or "identity-bound".
inline constexpr std::string_view kReplayReady = "replay-ready";
inline constexpr std::string_view kIdentityBound = "identity-bound";

// The identities the spec gives three of its semantic roles.
struct SpecSemanticIds {
  ContentId preprocessing_graph_id;
  ContentId fitted_state_id;
  ContentId view_id;
};

// What sealing returns: the result dictionary's values.
struct SealedSnapshot {
  std::vector<std::uint8_t> artifact;  // the BCS2 bundle
  ContentId snapshot_id;
  ContentId spec_id;
  ContentId decision_log_id;
  std::string_view decision_log_replay_state;        // kReplayReady or kIdentityBound
  std::optional<SpecSemanticIds> spec_semantic_ids;  // when a spec is embedded
  std::optional<ContentId> training_program_id;      // snapshot-v4
  std::optional<std::vector<ContentId>> stochastic_node_ids;  // snapshot-v4, program order
};

// Seals the request. The same request always gives the same bytes. No
// partial artifact is returned on failure and nothing touches the disk.
Result<SealedSnapshot> seal_training_snapshot(const SealingRequest& request);
// The same, writing the artifact once into the region `artifact` reserves
// (the exact artifact size, asked for after every check but the writer's
// decoding of its own output); the result's `artifact` stays empty. On
// failure the reserved region, if any, holds no artifact.
Result<SealedSnapshot> seal_training_snapshot(const SealingRequest& request, bcs::Bcs2ImageSink& artifact);

// The byte length of the catalog that sealing `request` writes (the CBOR
// catalog around the canonical snapshot JSON: the number sealing compares
// with kMaxCatalogBytes), without writing the artifact or the catalog and
// without hashing a payload whose identity cannot change the outcome
// (payload identities are fixed-width in the catalog; only payloads whose
// identity decides a check are hashed, see seal.cpp).
//
// Every check sealing makes runs in sealing's order with sealing's
// message, with one difference: a catalog above kMaxCatalogBytes, which
// sealing refuses with "training snapshot metadata exceeds the KOVA BCS2
// catalog resource bound" once the record is built, is returned here with
// its size. The cheaper refusals of that message that come earlier (the
// first estimate, the metadata sums) stay refusals: each is a lower bound
// of the catalog, so they only refuse requests whose catalog is above the
// bound too. A size at most kMaxCatalogBytes means that sealing passes
// every bound, short of running out of memory: every other bound was
// checked first (shape entries and payload frames among them, which a
// request within the catalog bound can still break), and the index bound
// cannot refuse it (a row takes at least 449 catalog bytes, a label
// association 135, so fewer than 125,000 fit).
Result<std::uint64_t> training_snapshot_catalog_bytes(const SealingRequest& request);

// ---------------------------------------------------------------------------
// Profiles

// The BCS2 profile of a training profile (0x00030001 to 0x00030006), and
// the inverse (nothing for any other profile).
std::uint32_t bcs2_profile_of(training::TrainingProfile profile);
std::optional<training::TrainingProfile> training_profile_of_bcs2(std::uint32_t profile);

}  // namespace kova::store
