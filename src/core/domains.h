// The registry of hash domains. Every content identity of the system is the
// BLAKE3 hash of one of these ASCII strings, one 0x00 byte and the content.
// A domain never changes for a given record version.
#pragma once

#include <array>
#include <string_view>

namespace kova::domain {

// Every string here is the first part of the hashed stream, so changing one changes every identity
// hashed under it. Each is printable ASCII well under 256 bytes, so it also passes
// check_hash_domain.
inline constexpr std::string_view kSemantic = "org.glenhaven.kova.semantic-v1";
// payload_hasher opens with this domain and then hashes the element name and a second zero byte
// before the payload bytes. That puts the element type into every payload identity, so the same
// bytes as u8 and as i8 get different ids.
inline constexpr std::string_view kPayload = "kova.semantic-v1.payload";

// The four bcs2 strings are distinct, so identical bytes hashed under raw-storage, raw-content,
// storage and generation never share an identity.
inline constexpr std::string_view kBcs2RawStorage = "org.glenhaven.kova.bcs2.raw-storage";
inline constexpr std::string_view kBcs2RawContent = "org.glenhaven.kova.bcs2.raw-content";
inline constexpr std::string_view kBcs2Storage = "org.glenhaven.kova.bcs2.storage";
inline constexpr std::string_view kBcs2Generation = "org.glenhaven.kova.bcs2.generation-v1";

// A training record type gets its own domain, so two record types with identical encodings still
// hash apart.
inline constexpr std::string_view kTrainingSpec = "org.glenhaven.kova.training.spec-v1";
inline constexpr std::string_view kSemanticAugmentation = "org.glenhaven.kova.training.semantic.augmentation-v1";
inline constexpr std::string_view kSemanticCohort = "org.glenhaven.kova.training.semantic.cohort-v1";
inline constexpr std::string_view kSemanticFeature = "org.glenhaven.kova.training.semantic.feature-v1";
inline constexpr std::string_view kSemanticFittedState = "org.glenhaven.kova.training.semantic.fitted-state-v1";
inline constexpr std::string_view kSemanticGrouping = "org.glenhaven.kova.training.semantic.grouping-v1";
inline constexpr std::string_view kSemanticLabel = "org.glenhaven.kova.training.semantic.label-v1";
inline constexpr std::string_view kSemanticPolicy = "org.glenhaven.kova.training.semantic.policy-v1";
inline constexpr std::string_view kSemanticPreprocessing = "org.glenhaven.kova.training.semantic.preprocessing-v1";
inline constexpr std::string_view kSemanticSplit = "org.glenhaven.kova.training.semantic.split-v1";
inline constexpr std::string_view kSemanticView = "org.glenhaven.kova.training.semantic.view-v1";
inline constexpr std::string_view kSemanticWindow = "org.glenhaven.kova.training.semantic.window-v1";

// Each snapshot format version has its own string. A new format version therefore takes a new
// constant rather than reusing an older one, which keeps the identities of older records stable.
inline constexpr std::string_view kSnapshotV1 = "org.glenhaven.kova.training.snapshot-v1";
inline constexpr std::string_view kSnapshotV2 = "org.glenhaven.kova.training.snapshot-v2";
inline constexpr std::string_view kSnapshotV3 = "org.glenhaven.kova.training.snapshot-v3";
inline constexpr std::string_view kSnapshotV4 = "org.glenhaven.kova.training.snapshot-v4";
inline constexpr std::string_view kSampler = "org.glenhaven.kova.training.sampler-v1";
inline constexpr std::string_view kProgram = "org.glenhaven.kova.training.program-v1";
inline constexpr std::string_view kEpoch = "org.glenhaven.kova.training.epoch-v1";
inline constexpr std::string_view kSchedule = "org.glenhaven.kova.training.schedule-v1";
inline constexpr std::string_view kStochasticSeed = "org.glenhaven.kova.training.stochastic-seed-v1";
inline constexpr std::string_view kExecutionDecision = "org.glenhaven.kova.training.execution-decision-v1";
inline constexpr std::string_view kExecutionPlan = "org.glenhaven.kova.training.execution-plan-v1";
inline constexpr std::string_view kDecisionLog = "org.glenhaven.kova.training.decision-log-v1";
inline constexpr std::string_view kDecisionReplayReceipt = "org.glenhaven.kova.training.decision-replay-receipt-v1";
inline constexpr std::string_view kDatasetRootSet = "org.glenhaven.kova.training.dataset-root-set-v1";
inline constexpr std::string_view kLogicalWindowSet = "org.glenhaven.kova.training.logical-window-set-v1";
inline constexpr std::string_view kSourceEquivalenceReceipt = "org.glenhaven.kova.training.source-equivalence-receipt-v1";
inline constexpr std::string_view kOrder = "org.glenhaven.kova.training.order-v1";
inline constexpr std::string_view kSubscription = "org.glenhaven.kova.training.subscription-v1";
inline constexpr std::string_view kContinualPromotion = "org.glenhaven.kova.training.continual-promotion-v1";

// Reserved: no operation hashes under these and no record may use them.
inline constexpr std::string_view kReservedInterchange = "org.glenhaven.kova.semantic-v1.interchange";
// A new domain must differ from these reserved strings as well as from the live ones above.
inline constexpr std::string_view kReservedArtifact = "org.glenhaven.kova.training.artifact-v1";

// Not hash domains: `schema` values of execution evidence identified by
// plain SHA-256 digests of their JSON bytes.
inline constexpr std::string_view kExecutionImplementationSchema = "org.glenhaven.kova.training.execution-implementation-v1";
// These strings appear inside JSON evidence as schema values. They are never a hash prefix: that
// evidence is digested with the Sha256 class, which adds no domain or zero byte.
inline constexpr std::string_view kObservedExecutionSchema = "org.glenhaven.kova.training.observed-execution-v1";

}  // namespace kova::domain
