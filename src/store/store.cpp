/*
 * Opens a sealed training artifact as a TrainingWindowStore in one of four backings and serves its
 * rows and label payloads. Each opener builds a verified view: an in-memory decode, a mapped
 * private copy, a whole-file validation of the locked file, or header, catalog and index only. It
 * passes the view to decode_training_bundle and hands the decoded parts to StoreBuilder::make,
 * then sets its backing-specific members. Lookups binary-search the snapshot's sorted rows and
 * associations. read_payload rehashes every byte it hands out against the catalog identity, and
 * file-backed reads of one store share one mutex.
 */
#include "store/store.h"

#include <algorithm>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bcs/decode.h"
#include "bcs/file.h"
#include "bcs/frame_hash.h"
#include "core/hex.h"
#include "store/artifact_file.h"
#include "store/closure.h"
#include "store/failure.h"
#include "training/program.h"

namespace kova::store {

namespace {

using training::TrainingError;
using training::TrainingErrorKind;

// Payload bytes read from a file per call: a whole number of hash windows,
// small enough to be hashed from cache.
constexpr std::size_t kReadPiece = 2 * bcs::kHashWindow;

// Wraps a bare training error kind into the store's Error through from_training.
std::unexpected<Error> training_failure(TrainingErrorKind kind) {
  return std::unexpected(from_training(TrainingError(kind)));
}
std::unexpected<Error> io_failure(std::string message) { return std::unexpected(Error{std::move(message), FailureKind::Io}); }
// The message is the looked-up key itself, with kind NotFound.
std::unexpected<Error> not_found(std::string_view key) {
  return std::unexpected(Error{std::string(key), FailureKind::NotFound});
}

// Anything that is not a row is named "label payload" in read messages.
std::string_view what_name(PayloadWhat what) { return what == PayloadWhat::Row ? "row" : "label payload"; }

std::string digest_hex(const Sha256Digest& digest) { return to_hex(digest); }

// What common decoding needs of a verified view, in memory or from a file.
struct VerifiedView {
  // Everything here refers into the decoded or validated artifact; a view is built only for the
  // decode_training_bundle call it is passed to.
  const bcs::Bcs2HeaderFacts& facts;
  std::span<const std::uint8_t> root_document;
  std::span<const ContentId> external_references;
  std::span<const bcs::Bcs2Frame> frames;
};

// The parts of a store that common decoding yields.
struct Decoded {
  training::TrainingSnapshot snapshot;
  ContentId snapshot_id;
  std::optional<ContentId> program_id;
  std::vector<StoredFrame> frames;
  // Frame indices for each row and each label association, in snapshot order; make moves them into
  // row_frames_ and label_frames_.
  FrameAssignment assignment;
};

// Checks 2 to 4 of common decoding on a verified view.
Result<Decoded> decode_training_bundle(const VerifiedView& view) {
  // Header checks run before the catalog is parsed: root kind, storage contract, a registered
  // profile, then the declared bounds, each with its own error kind.
  if (view.facts.root_kind != bcs::kRootKindBundle) return training_failure(TrainingErrorKind::Bcs2RootNotBundle);
  if (view.facts.storage_contract != bcs::StorageContract::SealedImmutable)
    return training_failure(TrainingErrorKind::SnapshotNotSealed);
  const auto profile = training_profile_of_bcs2(view.facts.profile);
  if (!profile) return training_failure(TrainingErrorKind::UnregisteredProfile);
  // The header's declared bounds are covered by no digest; a sealed
  // training bundle declares exactly the standard ones, so any other value
  // is a damaged or foreign header.
  constexpr bcs::Bcs2Limits kSealed = bcs::Bcs2Limits::standard();
  if (view.facts.catalog_bound != kSealed.catalog_bytes || view.facts.index_bound != kSealed.index_entries ||
      view.facts.frame_bound != kSealed.frame_bytes) {
    return training_failure(TrainingErrorKind::InvalidSealedSnapshot);
  }

  Decoded out;
  // Views the root document without copying it; the bytes stay owned by the artifact behind the
  // view.
  const std::string_view document(reinterpret_cast<const char*>(view.root_document.data()), view.root_document.size());
  KOVA_STORE_TRAINING_TRY(out.snapshot, training::decode_snapshot_catalog(document));
  // The profile inside the catalog must be the one the header's BCS2 profile maps to.
  if (out.snapshot.profile != *profile) return training_failure(TrainingErrorKind::ProfileMismatch);
  // The catalog is exactly its canonical encoding, so its bytes are the
  // identity's input.
  KOVA_STORE_TRAINING_TRY(out.snapshot_id, training::bounded_content_id(out.snapshot.schema, document));
  // The identity recomputed from the catalog bytes must equal the header's root identity, which
  // ties the header to its catalog.
  if (out.snapshot_id != view.facts.root_identity) return training_failure(TrainingErrorKind::ContentIdentityMismatch);
  // Any external reference is refused, and the error carries the first one listed.
  if (!view.external_references.empty()) {
    return std::unexpected(from_training(
        TrainingError::with(TrainingErrorKind::UndeclaredExternalReference, view.external_references.front())));
  }
  // The closure check pairs frames with rows and label payloads and yields their frame indices.
  KOVA_STORE_TRAINING_TRY(out.assignment, check_frame_closure(out.snapshot, view.frames));
  out.frames.reserve(view.frames.size());
  for (const bcs::Bcs2Frame& frame : view.frames) {
    // The closure admitted SemanticPayload frames only: each has an element.
    out.frames.push_back({frame.identity, frame.payload_offset, frame.payload_length, *frame.element});
  }
  // A program identity exists only for snapshots that carry a program.
  if (out.snapshot.program) {
    KOVA_STORE_TRAINING_TRY(out.program_id, training::program_content_id(*out.snapshot.program));
  }
  return out;
}

Result<Decoded> decode_in_memory(std::span<const std::uint8_t> image) {
  // Decodes from offset 0 under the standard limits; BCS2 format errors are converted by
  // from_bcs2.
  auto artifact = bcs::decode_bcs2(image, 0, bcs::Bcs2Limits::standard());
  if (!artifact) return std::unexpected(from_bcs2(artifact.error()));
  return decode_training_bundle({*artifact, artifact->root_document, artifact->external_references, artifact->frames});
}

// The digest argument: exactly 64 characters of 0-9 a-f.
std::optional<Sha256Digest> parse_digest(std::string_view text) {
  // 2 * 32 = 64 characters are required, and decode_lower_hex must accept every one of them.
  Sha256Digest digest{};
  if (text.size() != 2 * digest.size() || !decode_lower_hex(text, digest)) return std::nullopt;
  return digest;
}

}  // namespace

// Opening builds large transient buffers (the streaming validation holds a
// copy of the catalog of up to 16 MiB, decoding sorts its identities), and
// the C library may keep freed heap memory for later use instead of
// returning it, where it stays resident and anonymous for the life of the
// process. A store's anonymous footprint is meant to be its metadata, so
// the freed memory is handed back once the store is built.
void release_transient_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// Fills a store from its parts; the only code that touches its fields.
struct StoreBuilder {
  // Sets only the fields common to every backing. image_, mapping_, file_, source_, file_mutex_
  // and path_ are left for each opener to set after make returns.
  static TrainingWindowStore make(StoreBacking backing, Decoded decoded, const Sha256Digest& sha256) {
    TrainingWindowStore store;
    store.backing_ = backing;
    store.sha256_ = sha256;
    store.snapshot_ = std::move(decoded.snapshot);
    store.snapshot_id_ = decoded.snapshot_id;
    store.program_id_ = decoded.program_id;
    store.frames_ = std::move(decoded.frames);
    store.row_frames_ = std::move(decoded.assignment.row_frames);
    store.label_frames_ = std::move(decoded.assignment.label_frames);
    return store;
  }

  // Decoding runs before hashing, so a malformed artifact is refused before the full SHA-256. The
  // store keeps only the caller's span as its image, so those bytes must outlive the store.
  static Result<TrainingWindowStore> open_bytes(std::span<const std::uint8_t> artifact) {
    KOVA_ASSIGN_OR_RETURN(Decoded decoded, decode_in_memory(artifact));
    KOVA_ASSIGN_OR_RETURN(const Sha256Digest digest, sha256(artifact));
    TrainingWindowStore store = make(StoreBacking::BytesZeroCopy, std::move(decoded), digest);
    store.image_ = artifact;
    return store;
  }

  // The locked source is copied into an anonymous temporary file while being hashed, so the digest
  // is of the copied bytes. Everything later is validated and served from that private copy.
  static Result<TrainingWindowStore> open_path(const std::string& path) {
    KOVA_ASSIGN_OR_RETURN(OpenedSource source, open_locked_source(path));
    auto created = platform::File::create_anonymous_temporary();
    if (!created) return std::unexpected(io_error("create private validation file", created.error()));
    platform::File copy = std::move(*created);
    KOVA_ASSIGN_OR_RETURN(const Sha256Digest digest,
                          copy_into_private(platform::FileReader(source.file.fd()), source.size, copy));
    const std::uint64_t copied = source.size;
    // The copy is complete: the source and its lock are released now.
    { const platform::File released = std::move(source.file); }

    auto mapping = platform::ReadOnlyMapping::map(copy);
    if (!mapping) return std::unexpected(io_error("map training artifact " + path, mapping.error()));
    // A mapping whose length differs from the size observed at opening means the copy is not the
    // file that was hashed.
    if (mapping->bytes().size() != copied) return io_failure("training artifact changed size during validation");
    KOVA_ASSIGN_OR_RETURN(Decoded decoded, decode_in_memory(mapping->bytes()));
    TrainingWindowStore store = make(StoreBacking::PathPrivateValidation, std::move(decoded), digest);
    store.image_ = mapping->bytes();
    store.mapping_ = std::move(*mapping);
    store.file_ = std::move(copy);
    // The mutex is held by pointer, since a std::mutex cannot be moved and the store must stay
    // movable.
    store.file_mutex_ = std::make_unique<std::mutex>();
    store.path_ = path;
    return store;
  }

  // The digest text is parsed before the file is opened. The file is then hashed, compared with
  // the expected digest, validated and decoded. Its size and hash are checked again afterwards, so
  // a file changed during validation is refused. No image is held: reads go through the locked
  // descriptor.
  static Result<TrainingWindowStore> open_verified_path(const std::string& path, std::string_view expected_text) {
    const auto expected = parse_digest(expected_text);
    if (!expected) return store_fail("expected_artifact_sha256 must be a lowercase 64-digit SHA-256");
    KOVA_ASSIGN_OR_RETURN(OpenedSource source, open_locked_source(path));

    // One buffer serves both whole-file hashes.
    std::vector<std::uint8_t> buffer(kArtifactPieceBytes);
    const platform::FileReader reader(source.file.fd());
    KOVA_ASSIGN_OR_RETURN(const Sha256Digest first, hash_whole_file(reader, buffer));
    if (first != *expected) {
      return store_fail("training artifact SHA-256 mismatch: expected " + std::string(expected_text) + ", got " +
                        digest_hex(first));
    }

    auto validated = bcs::validate_bcs2_file(source.file.fd(), 0, bcs::Bcs2Limits::standard());
    if (!validated) {
      const bcs::Bcs2FileError& e = validated.error();
      // I/O failures become Io errors, and format failures are converted by from_bcs2.
      if (e.is_io()) return io_failure("BCS2 error: " + e.text());
      return std::unexpected(from_bcs2(e.format()));
    }
    const bcs::Bcs2FileArtifact& view = *validated;
    KOVA_ASSIGN_OR_RETURN(Decoded decoded,
                          decode_training_bundle({view, view.root_document, view.external_references, view.frames}));

    KOVA_ASSIGN_OR_RETURN(const platform::FileStatus status, inspect_source(source.file, path));
    if (status.size != source.size) return io_failure("training artifact changed size during validation");
    KOVA_ASSIGN_OR_RETURN(const Sha256Digest second, hash_whole_file(reader, buffer));
    if (second != first) {
      return io_failure("training artifact changed during validation: expected " + digest_hex(first) + ", got " +
                        digest_hex(second));
    }

    TrainingWindowStore store = make(StoreBacking::PathVerifiedRead, std::move(decoded), first);
    store.file_ = std::move(source.file);
    store.file_mutex_ = std::make_unique<std::mutex>();
    store.path_ = path;
    return store;
  }

  // Header, catalog and index through the locked descriptor; no payload.
  static Result<TrainingWindowStore> open_lazy_path(const std::string& path, std::string_view expected_text) {
    // The expected value is a snapshot identity, not a file digest, because this backing never
    // hashes the whole file.
    const auto expected = ContentId::parse(expected_text);
    if (!expected) return store_fail("expected_snapshot_id must be a lowercase 64-digit content identity");
    KOVA_ASSIGN_OR_RETURN(OpenedSource source, open_locked_source(path));
    // Heap-allocated so its address stays fixed when the store moves; read_payload reads through
    // it for this backing.
    auto reads = std::make_unique<platform::FileByteSource>(source.file.fd(), path);

    auto structure = bcs::read_bcs2_structure(*reads, 0, bcs::Bcs2Limits::standard());
    if (!structure) {
      const bcs::Bcs2FileError& e = structure.error();
      if (e.is_io()) return io_failure("BCS2 error: " + e.text());
      return std::unexpected(from_bcs2(e.format()));
    }
    const bcs::Bcs2FileArtifact& view = *structure;
    // The length the structure reader saw must equal the size observed when the file was opened.
    if (view.file_length != source.size) return io_failure("training artifact changed size during validation");
    KOVA_ASSIGN_OR_RETURN(Decoded decoded,
                          decode_training_bundle({view, view.root_document, view.external_references, view.frames}));
    if (decoded.snapshot_id != *expected) {
      return store_fail("training snapshot identity mismatch: expected " + expected->hex() + ", got " +
                        decoded.snapshot_id.hex());
    }

    // No whole-file hash is computed for this backing, so the digest stays value-initialized.
    TrainingWindowStore store = make(StoreBacking::PathLazyVerified, std::move(decoded), Sha256Digest{});
    store.file_ = std::move(source.file);
    store.source_ = std::move(reads);
    store.file_mutex_ = std::make_unique<std::mutex>();
    store.path_ = path;
    return store;
  }
};

// ---------------------------------------------------------------------------

std::string_view backing_name(StoreBacking backing) {
  // The final return covers values outside the four listed backings and gives an empty name.
  switch (backing) {
    case StoreBacking::BytesZeroCopy: return "bytes-zero-copy";
    case StoreBacking::PathPrivateValidation: return "path-private-validation";
    case StoreBacking::PathVerifiedRead: return "path-verified-read";
    case StoreBacking::PathLazyVerified: return "path-lazy-verified";
  }
  return {};
}

TrainingWindowStore::TrainingWindowStore() = default;
TrainingWindowStore::TrainingWindowStore(TrainingWindowStore&&) noexcept = default;
TrainingWindowStore& TrainingWindowStore::operator=(TrainingWindowStore&&) noexcept = default;
TrainingWindowStore::~TrainingWindowStore() = default;

// Each opener gives its transient memory back once the builder's buffers
// are gone, whether it succeeded or not.
Result<TrainingWindowStore> TrainingWindowStore::open_bytes(std::span<const std::uint8_t> artifact) {
  auto store = StoreBuilder::open_bytes(artifact);
  release_transient_memory();
  return store;
}
Result<TrainingWindowStore> TrainingWindowStore::open_path(const std::string& path) {
  auto store = StoreBuilder::open_path(path);
  release_transient_memory();
  return store;
}
Result<TrainingWindowStore> TrainingWindowStore::open_verified_path(const std::string& path,
                                                                   std::string_view expected_artifact_sha256) {
  auto store = StoreBuilder::open_verified_path(path, expected_artifact_sha256);
  release_transient_memory();
  return store;
}
Result<TrainingWindowStore> TrainingWindowStore::open_lazy_path(const std::string& path,
                                                               std::string_view expected_snapshot_id) {
  auto store = StoreBuilder::open_lazy_path(path, expected_snapshot_id);
  release_transient_memory();
  return store;
}

// ---- getters ------------------------------------------------------------------

std::optional<SpecSemanticIds> TrainingWindowStore::spec_semantic_ids() const {
  // Without an embedded spec there are no spec semantic identities.
  if (!snapshot_.spec) return std::nullopt;
  return SpecSemanticIds{snapshot_.spec->preprocessing, snapshot_.spec->fitted_state, snapshot_.spec->view};
}

std::string TrainingWindowStore::physical_artifact_sha256_hex() const { return digest_hex(sha256_); }

std::string_view TrainingWindowStore::decision_log_replay_state() const {
  // Replay-ready needs both a program and a decision log; either one missing gives identity-bound.
  return snapshot_.program && snapshot_.decision_log ? kReplayReady : kIdentityBound;
}

// The program getters return a pointer into the snapshot, or null when the snapshot has no
// program.
const std::vector<ContentId>* TrainingWindowStore::stochastic_node_ids() const {
  return snapshot_.program ? &snapshot_.program->stochastic_nodes : nullptr;
}

const training::TrainingSampler* TrainingWindowStore::training_sampler() const {
  return snapshot_.program ? &snapshot_.program->sampler : nullptr;
}

const std::vector<training::TrainingSemanticDescriptor>* TrainingWindowStore::semantic_descriptors() const {
  return snapshot_.program ? &snapshot_.program->descriptors : nullptr;
}

// ---- rows ---------------------------------------------------------------------

const training::TrainingRow* TrainingWindowStore::find_row(const ContentId& logical_id) const {
  // Requires rows sorted by logical id. The returned pointer lies inside snapshot_.rows, which
  // row_location depends on.
  const auto& rows = snapshot_.rows;
  const auto it = std::lower_bound(rows.begin(), rows.end(), logical_id,
                                   [](const training::TrainingRow& r, const ContentId& id) { return r.logical_id < id; });
  if (it == rows.end() || it->logical_id != logical_id) return nullptr;
  return &*it;
}

// Text that does not parse as an identity and an identity with no row both give NotFound with the
// given text.
Result<const training::TrainingRow*> TrainingWindowStore::find_row(std::string_view logical_id) const {
  const auto id = ContentId::parse(logical_id);
  if (!id) return not_found(logical_id);
  const training::TrainingRow* row = find_row(*id);
  if (row == nullptr) return not_found(logical_id);
  return row;
}

Result<const training::TrainingLabelPayloadAssociation*> TrainingWindowStore::find_label(
    std::string_view logical_id, std::string_view concept_name) const {
  // The row is found first, so an unknown row reports its logical id rather than the concept.
  KOVA_ASSIGN_OR_RETURN(const training::TrainingRow* row, find_row(logical_id));
  // Associations are sorted by (logical id, concept bytes).
  const auto& labels = snapshot_.label_payloads;
  // The key compares logical ids first and concept bytes only on a tie, matching the sort order of
  // the associations.
  const auto it = std::lower_bound(labels.begin(), labels.end(), std::pair(row->logical_id, concept_name),
                                   [](const training::TrainingLabelPayloadAssociation& a, const auto& key) {
                                     if (a.logical_id != key.first) return a.logical_id < key.first;
                                     return std::string_view(a.concept_name) < key.second;
                                   });
  if (it == labels.end() || it->logical_id != row->logical_id || it->concept_name != concept_name)
    return not_found(concept_name);
  return &*it;
}

PayloadLocation TrainingWindowStore::row_location(const training::TrainingRow& row) const {
  // The frame index comes from the row's position in snapshot_.rows, so `row` must be an element
  // of this store's rows, as find_row returns.
  const auto index = static_cast<std::size_t>(&row - snapshot_.rows.data());
  const StoredFrame& frame = frames_[row_frames_[index]];
  return PayloadLocation{frame.offset, frame.length, row.payload, row.element, row.byte_order, row.shape,
                         PayloadWhat::Row};
}

Result<PayloadLocation> TrainingWindowStore::label_location(const training::TrainingLabelPayloadAssociation& label) const {
  // A label whose presence is not present, or that carries no payload, is refused with a message
  // naming its presence.
  if (label.presence != training::LabelPresence::Present || !label.payload) {
    return store_fail("label payload " + label.concept_name + " for row " + label.logical_id.hex() + " is " +
                      std::string(training::label_presence_name(label.presence)));
  }
  const auto index = static_cast<std::size_t>(&label - snapshot_.label_payloads.data());
  const StoredFrame& frame = frames_[label_frames_[index]];
  const training::TrainingAssociatedPayload& p = *label.payload;
  return PayloadLocation{frame.offset, frame.length, p.payload, p.element, p.byte_order, p.shape,
                         PayloadWhat::LabelPayload};
}

Result<PayloadLocation> TrainingWindowStore::find_label_location(std::string_view logical_id,
                                                                 std::string_view concept_name) const {
  KOVA_ASSIGN_OR_RETURN(const training::TrainingLabelPayloadAssociation* label, find_label(logical_id, concept_name));
  return label_location(*label);
}

bool TrainingWindowStore::held(const PayloadLocation& location) const {
  // Compares offset first so the subtraction cannot wrap. For example, with offset 10, length 5
  // and an image of 12 bytes, 10 <= 12 holds but 5 <= 2 fails.
  return location.offset <= image_.size() && location.length <= image_.size() - location.offset;
}

Result<void> TrainingWindowStore::check_batch_count(std::size_t count) {
  if (count > kMaxBatchRows) return store_fail("training batch exceeds the KOVA native batch row bound");
  return {};
}

Result<std::vector<PayloadLocation>> TrainingWindowStore::resolve_batch(
    std::span<const std::string_view> logical_ids) const {
  // The count is bounded before any lookup, and the first unknown id fails the whole batch.
  KOVA_TRY(check_batch_count(logical_ids.size()));
  std::vector<PayloadLocation> out;
  out.reserve(logical_ids.size());
  for (const std::string_view id : logical_ids) {
    KOVA_ASSIGN_OR_RETURN(const training::TrainingRow* row, find_row(id));
    out.push_back(row_location(*row));
  }
  // The byte bound applies only to stores for which materializes_rows() holds.
  if (materializes_rows()) {
    std::vector<std::uint64_t> lengths;
    lengths.reserve(out.size());
    for (const PayloadLocation& location : out) lengths.push_back(location.length);
    KOVA_TRY(check_batch_bytes(lengths));
  }
  return out;
}

Result<void> TrainingWindowStore::check_batch_bytes(std::span<const std::uint64_t> materialized) {
  std::uint64_t total = 0;
  for (const std::uint64_t length : materialized) {
    // An overflowing sum is refused before it can wrap below the materialization bound.
    if (__builtin_add_overflow(total, length, &total)) return store_fail("training batch materialized-byte count overflow");
  }
  if (total > kMaxBatchMaterializedBytes) return store_fail("training batch exceeds the KOVA native materialization bound");
  return {};
}

Result<std::span<const std::uint8_t>> TrainingWindowStore::payload_in_place(const PayloadLocation& location) const {
  // Only backings that hold an image can hand out bytes in place. Unlike read_payload, this path
  // does not rehash the bytes.
  if (image_.empty()) return internal_fault("a " + std::string(backing_name(backing_)) + " store holds no payload bytes in memory");
  if (!held(location)) return internal_fault("payload location lies outside the held artifact");
  // The frame table was verified against this image: the extent lies inside.
  return image_.subspan(static_cast<std::size_t>(location.offset), static_cast<std::size_t>(location.length));
}

Result<void> TrainingWindowStore::read_payload(const PayloadLocation& location, std::span<std::uint8_t> out) const {
  // The buffer must be exactly the payload length. It is written even when the identity later
  // mismatches, so on failure its contents must be discarded.
  if (out.size() != location.length) return internal_fault("payload buffer does not match the payload length");
  if (!image_.empty() && !held(location)) return internal_fault("payload location lies outside the held artifact");
  // The identity is computed over the copy itself, so the bytes that
  // verify are exactly the bytes handed out. Each piece is hashed right
  // after it is copied or read, while it is still in cache. DomainHasher
  // feeds BLAKE3 at stage-aligned positions whatever the domain prefix, so
  // short rows too are hashed on BLAKE3's wide path (one go below 16 KiB).
  DomainHasher identity = payload_hasher(location.element);
  // For a length of 2.5 hash windows, the image branch copies and hashes two full windows and then
  // a half. The file branches read kReadPiece (two windows) and then the remaining half window.
  if (!image_.empty()) {
    const std::uint8_t* from = image_.data() + location.offset;
    for (std::size_t done = 0; done < out.size();) {
      const std::size_t piece = std::min(bcs::kHashWindow, out.size() - done);
      std::memcpy(out.data() + done, from + done, piece);
      identity.update(out.data() + done, piece);
      done += piece;
    }
  } else if (source_) {
    // One read sequence at a time per store: the lazy source and the descriptor are shared by
    // every reader of this store.
    const std::lock_guard<std::mutex> hold(*file_mutex_);
    for (std::size_t done = 0; done < out.size();) {
      const std::size_t piece = std::min(kReadPiece, out.size() - done);
      const auto read = source_->read_at(location.offset + done, out.subspan(done, piece));
      if (!read) return std::unexpected(io_error("read training " + std::string(what_name(location.what)), read.error()));
      identity.update(out.data() + done, piece);
      done += piece;
    }
  } else {
    const std::lock_guard<std::mutex> hold(*file_mutex_);
    const platform::FileReader reader = file_->reader();
    for (std::size_t done = 0; done < out.size();) {
      const std::size_t piece = std::min(kReadPiece, out.size() - done);
      const auto read = reader.read_exact_at(location.offset + done, out.subspan(done, piece));
      if (!read) return std::unexpected(io_error("read training " + std::string(what_name(location.what)), read.error()));
      identity.update(out.data() + done, piece);
      done += piece;
    }
  }
  const ContentId actual = identity.finalize();
  // A mismatch means the bytes read now differ from the bytes whose identity was recorded at
  // validation.
  if (actual != location.payload) {
    return store_fail("training " + std::string(what_name(location.what)) + " payload changed after validation: expected " +
                      location.payload.hex() + ", got " + actual.hex());
  }
  return {};
}

Result<TrainingWindowStore::StreamHold> TrainingWindowStore::hold_stream() const {
  // A bytes store has no descriptor, and a lazy store is refused because its payloads were never
  // validated at opening.
  if (!file_ || !file_mutex_) return internal_fault("a bytes-zero-copy store has no descriptor to stream from");
  if (source_) return internal_fault("a path-lazy-verified store streams no unverified bytes to execution");
  // The lock travels inside the StreamHold, so read_payload on this store blocks until the hold is
  // released.
  return StreamHold(std::unique_lock<std::mutex>(*file_mutex_), file_->reader());
}

// ---- source equivalence ---------------------------------------------------------

training::TrainingResult<std::span<const std::uint8_t>> StorePayloads::stored_bytes(const ContentId& payload) {
  // Binary-searches the frames by identity, so they must be sorted under id_less. A store failure
  // is kept in failure_ and surfaced as a serialization error, which stops the equivalence check.
  const auto& frames = store_.frames();
  const auto it = std::lower_bound(frames.begin(), frames.end(), payload,
                                   [](const StoredFrame& f, const ContentId& id) { return id_less(f.identity, id); });
  if (it == frames.end() || it->identity != payload)
    return training::training_fail(TrainingError::with(TrainingErrorKind::MissingPayloadFrame, payload));
  // Only offset, length, identity and element matter for reading and hashing; the other fields are
  // filler.
  PayloadLocation location{it->offset, it->length, it->identity, it->element, ByteOrder::NotApplicable, {},
                           PayloadWhat::Row};
  if (!store_.held_bytes().empty()) {
    auto bytes = store_.payload_in_place(location);
    if (bytes) return *bytes;
    failure_ = bytes.error();
  } else {
    // scratch_ is reused, so a span returned by one call is only valid until the next call.
    scratch_.resize(static_cast<std::size_t>(location.length));
    auto read = store_.read_payload(location, scratch_);
    if (read) return std::span<const std::uint8_t>(scratch_);
    failure_ = read.error();
  }
  return training::training_fail(TrainingError::serialization(failure_->text()));
}

Result<training::SourceEquivalenceReceipt> verify_store_source_equivalence(const TrainingWindowStore& first,
                                                                           const TrainingWindowStore& second) {
  StorePayloads a(first);
  StorePayloads b(second);
  auto receipt = training::verify_source_equivalence({first.snapshot(), a}, {second.snapshot(), b});
  // Store failures are returned before the receipt's own error, so an I/O or hash failure is not
  // hidden behind the serialization error it caused.
  if (a.failure()) return std::unexpected(*a.failure());
  if (b.failure()) return std::unexpected(*b.failure());
  if (!receipt) return std::unexpected(from_training(receipt.error()));
  return *receipt;
}

}  // namespace kova::store
