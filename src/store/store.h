// The Training Window Store: a verified, immutable view of a sealed training
// bundle, with one of three backings.
//
//   "bytes-zero-copy"          open_bytes: the caller's bytes, decoded in
//                              place; rows are views into them.
//   "path-private-validation"  open_path: an anonymous private copy of the
//                              file, mapped read-only; rows are verified
//                              copies.
//   "path-verified-read"       open_verified_path: the file itself through a
//                              read-only descriptor whose shared lock is held
//                              for the store's life; only metadata is held
//                              and rows are read and verified on demand.
//   "path-lazy-verified"       open_lazy_path: the file itself through a
//                              platform::ByteSource over a locked read-only
//                              descriptor; the header, catalog and index are
//                              verified when it opens, each payload only when
//                              it is read, against its sealed identity.
//
// The first three openers verify the whole artifact before they return and
// record the SHA-256 of the exact bytes they verified. open_lazy_path hashes
// no payload byte at open and so knows no SHA-256 of the file; what it
// guarantees instead is that no payload byte leaves the store unverified. A failed opener leaves nothing
// behind: no descriptor, lock, mapping or temporary file.
//
// Failure kinds (kova::Error::kind): Io for operating-system failures (their
// texts are "<prefix> <path>: <system text>" or "<prefix>: <system text>",
// and "BCS2 error: BCS2 file I/O error: <system text>" from the streaming
// validation) and for a file that is no regular, non-empty, unchanging
// artifact; NotFound for an unknown logical id or concept (the text is the
// key exactly as given); Fault for internal faults; Invalid for every other
// refusal (content faults, identity mismatches, bounds). A container fault
// reads "BCS2 error: " and the BCS2 error's text form, whichever opener
// met it.
//
// A store is not copyable; it may be moved. Its getters and row lookups are
// const and safe from several threads; reads through a descriptor are
// serialized by the store's file mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/view.h"
#include "core/hash.h"
#include "core/ids.h"
#include "core/result.h"
#include "platform/byte_source.h"
#include "platform/file.h"
#include "platform/mapping.h"
#include "store/seal.h"
#include "training/equivalence.h"
#include "training/snapshot.h"

namespace kova::store {

enum class StoreBacking : std::uint8_t { BytesZeroCopy, PathPrivateValidation, PathVerifiedRead, PathLazyVerified };

// "bytes-zero-copy", "path-private-validation", "path-verified-read",
// "path-lazy-verified".
std::string_view backing_name(StoreBacking backing);

// Most logical ids one batch may name, and the most payload bytes one batch
// may materialize (256 MiB), so that a single call's memory is bounded
// before any row is read.
inline constexpr std::size_t kMaxBatchRows = 65536;
inline constexpr std::uint64_t kMaxBatchMaterializedBytes = 268435456;

// What a payload read names in its messages: "row" or "label payload".
enum class PayloadWhat : std::uint8_t { Row, LabelPayload };

// Where one row or label payload lies in the artifact, and what it is.
struct PayloadLocation {
  std::uint64_t offset = 0;  // inside the artifact
  std::uint64_t length = 0;  // the logical bytes
  ContentId payload;         // the sealed payload identity
  ElementType element = ElementType::U8;
  ByteOrder byte_order = ByteOrder::NotApplicable;
  std::span<const std::uint64_t> shape;  // borrowed from the store
  PayloadWhat what = PayloadWhat::Row;
};

// One payload frame of an open store: what row reads and source
// equivalence need of the verified frame table (its storage digest, kind
// and capability bits were checked when the store opened and are not kept).
struct StoredFrame {
  ContentId identity;
  std::uint64_t offset = 0;  // inside the artifact
  std::uint64_t length = 0;
  ElementType element = ElementType::U8;

  bool operator==(const StoredFrame&) const = default;
};

class TrainingWindowStore {
 public:
  // Decodes `artifact` in place. The caller keeps those bytes alive and
  // unchanged for the store's whole life (the binding retains its bytes
  // object); they are never copied.
  static Result<TrainingWindowStore> open_bytes(std::span<const std::uint8_t> artifact);
  // Copies the file into an anonymous temporary file in $TMPDIR, hashing
  // every byte, maps the copy read-only and decodes it. The source is read
  // under a shared lock, taken without waiting, and released once it is
  // copied; a file that is no regular, non-empty file, or that grows or
  // shrinks while it is copied, is refused (artifact_file.h). The copy is
  // what is verified and what rows are read from, so a later change of the
  // source cannot reach the store.
  static Result<TrainingWindowStore> open_path(const std::string& path);
  // Refuses a digest text that is not 64 lower-case hexadecimal digits
  // before the file is opened. Opens, locks and inspects the file as
  // open_path does and keeps the lock for the store's life; hashes the
  // whole file and refuses another digest than the expected one; validates
  // it through the descriptor; then inspects and hashes it again and
  // refuses a file whose size or digest changed meanwhile (a writer that
  // ignores the lock). Only metadata is kept; rows are read and verified on
  // demand.
  static Result<TrainingWindowStore> open_verified_path(const std::string& path,
                                                        std::string_view expected_artifact_sha256);
  // Refuses an expected snapshot identity that is not a content identity
  // text before the file is opened. Opens, locks and inspects the file as
  // open_verified_path does and keeps the lock for the store's life; then,
  // through a platform::FileByteSource, verifies the header, the catalog (its
  // digest as the header and index record it, its decoding, and its identity
  // as every opener computes it, which must be `expected_snapshot_id`) and
  // the index (structure, bounds, and that it holds exactly the frames the
  // rows and label payloads name), reading no payload byte. Each payload is
  // verified against its sealed identity when read_payload reads it, so a
  // changed payload is refused at the read that meets it and the others are
  // still delivered. The file's SHA-256 is not known
  // (physical_artifact_sha256_known() is false), so execution, whose receipt
  // records it, is refused.
  static Result<TrainingWindowStore> open_lazy_path(const std::string& path, std::string_view expected_snapshot_id);

  TrainingWindowStore(TrainingWindowStore&&) noexcept;
  TrainingWindowStore& operator=(TrainingWindowStore&&) noexcept;
  TrainingWindowStore(const TrainingWindowStore&) = delete;
  TrainingWindowStore& operator=(const TrainingWindowStore&) = delete;
  ~TrainingWindowStore();

  // ---- getters --------------------------------------------------------------

  const training::TrainingSnapshot& snapshot() const { return snapshot_; }
  const ContentId& snapshot_id() const { return snapshot_id_; }
  const ContentId& spec_id() const { return snapshot_.spec_id; }
  // preprocessing_graph_id, fitted_state_id, view_id: from the embedded
  // spec; nothing for a legacy snapshot.
  std::optional<SpecSemanticIds> spec_semantic_ids() const;
  const std::optional<training::TrainingSpec>& training_spec() const { return snapshot_.spec; }
  const std::vector<ContentId>& dataset_roots() const { return snapshot_.dataset_roots; }
  const ContentId& decision_log_id() const { return snapshot_.decision_log_id; }
  // Zero bytes when physical_artifact_sha256_known() is false.
  const Sha256Digest& physical_artifact_sha256() const { return sha256_; }
  // False only for "path-lazy-verified", which never hashes the whole file.
  bool physical_artifact_sha256_known() const { return backing_ != StoreBacking::PathLazyVerified; }
  std::string physical_artifact_sha256_hex() const;
  // kReplayReady when the snapshot embeds its program and its decision log.
  std::string_view decision_log_replay_state() const;
  const std::optional<ContentId>& training_program_id() const { return program_id_; }
  // The program's nodes (ascending), or nullptr without a program.
  const std::vector<ContentId>* stochastic_node_ids() const;
  // The program's sampler, or nullptr without a program.
  const training::TrainingSampler* training_sampler() const;
  // The program's eleven semantic descriptors in role order, or nullptr
  // without a program. They were checked against the spec's identities when
  // the catalog was verified, so their canonical bytes are the documents the
  // spec names.
  const std::vector<training::TrainingSemanticDescriptor>* semantic_descriptors() const;
  training::TrainingProfile profile() const { return snapshot_.profile; }
  std::size_t row_count() const { return snapshot_.rows.size(); }
  StoreBacking backing() const { return backing_; }
  // False only for "bytes-zero-copy".
  bool materializes_rows() const { return backing_ != StoreBacking::BytesZeroCopy; }
  // Rows in snapshot order (ascending logical id); row_ids are their
  // logical_id fields.
  const std::vector<training::TrainingRow>& rows() const { return snapshot_.rows; }
  // The verified frame table (ascending payload identity).
  const std::vector<StoredFrame>& frames() const { return frames_; }

  // ---- rows -----------------------------------------------------------------

  // Binary search by logical id. `logical_id` is the caller's text; text
  // that is not a held logical id (including text that is no identity at
  // all) is NotFound with that text.
  Result<const training::TrainingRow*> find_row(std::string_view logical_id) const;
  const training::TrainingRow* find_row(const ContentId& logical_id) const;
  // The row's label association of `concept_name`: NotFound with the
  // logical id for an unknown row, NotFound with the concept for a known
  // row without it.
  Result<const training::TrainingLabelPayloadAssociation*> find_label(std::string_view logical_id,
                                                                      std::string_view concept_name) const;

  // Where a held row's payload lies.
  PayloadLocation row_location(const training::TrainingRow& row) const;
  // Where a label's payload lies. An association that is not "present" with
  // a payload has none: Invalid, naming the concept, the row and the
  // presence.
  Result<PayloadLocation> label_location(const training::TrainingLabelPayloadAssociation& label) const;
  // find_label, then label_location.
  Result<PayloadLocation> find_label_location(std::string_view logical_id, std::string_view concept_name) const;

  // A batch of `count` ids within kMaxBatchRows. The binding checks it
  // before it takes a single element of the caller's sequence.
  static Result<void> check_batch_count(std::size_t count);
  // A batch whose materialized payload lengths sum, without overflow, to at
  // most kMaxBatchMaterializedBytes.
  static Result<void> check_batch_bytes(std::span<const std::uint64_t> materialized);
  // Every id's location, in order: the count is checked before any id is
  // looked at, every id must be held (NotFound, the first unknown id), and
  // on a path backing, which copies every row, the lengths must pass
  // check_batch_bytes. Nothing is read.
  Result<std::vector<PayloadLocation>> resolve_batch(std::span<const std::string_view> logical_ids) const;

  // The payload bytes in place, valid while the store lives: the caller's
  // bytes for "bytes-zero-copy" (location.offset is the offset in the
  // caller's object), the private mapping for "path-private-validation".
  // "path-verified-read" holds no payload bytes: Fault. Only the
  // "bytes-zero-copy" view may outlive the store (its bytes are the
  // caller's), so only it may be handed to NumPy; the path backings hand
  // out copies made by read_payload.
  Result<std::span<const std::uint8_t>> payload_in_place(const PayloadLocation& location) const;
  // A verified copy of the payload into `out` (exactly location.length
  // bytes): from the held bytes, or read from the source file under the
  // file mutex (a read failure is Io). Its payload identity is computed
  // over the copy itself and compared with the sealed one, so the bytes
  // handed out are the bytes that verified; a difference (a writer that
  // ignored the lock) is refused, naming both identities. Works for every
  // backing.
  Result<void> read_payload(const PayloadLocation& location, std::span<std::uint8_t> out) const;

  // ---- execution ------------------------------------------------------------

  // The artifact bytes held in memory: the caller's bytes for
  // "bytes-zero-copy", the private mapping for "path-private-validation",
  // nothing for "path-verified-read".
  std::span<const std::uint8_t> held_bytes() const { return image_; }

  // The descriptor a file-stream execution reads through (the private copy
  // for "path-private-validation", the locked source for
  // "path-verified-read") with the store's file mutex held until the
  // handle is destroyed, so row reads of other threads wait for the whole
  // run. "bytes-zero-copy" has no descriptor, and "path-lazy-verified"
  // (whose execution is refused before) streams none: Fault.
  class StreamHold {
   public:
    const platform::FileReader& reader() const { return reader_; }

   private:
    friend class TrainingWindowStore;
    StreamHold(std::unique_lock<std::mutex> hold, platform::FileReader reader)
        : hold_(std::move(hold)), reader_(std::move(reader)) {}
    std::unique_lock<std::mutex> hold_;
    platform::FileReader reader_;
  };
  Result<StreamHold> hold_stream() const;


 private:
  TrainingWindowStore();
  friend struct StoreBuilder;
  // Whether the location lies inside the bytes held in memory.
  bool held(const PayloadLocation& location) const;

  StoreBacking backing_ = StoreBacking::BytesZeroCopy;
  std::span<const std::uint8_t> image_;            // bytes and private backings
  std::optional<platform::File> file_;             // private copy, or locked source
  std::optional<platform::ReadOnlyMapping> mapping_;
  std::unique_ptr<std::mutex> file_mutex_;         // reads through file_ (every path backing)
  std::unique_ptr<platform::ByteSource> source_;   // path-lazy-verified: reads of file_
  std::string path_;
  Sha256Digest sha256_{};
  training::TrainingSnapshot snapshot_;
  ContentId snapshot_id_;
  std::optional<ContentId> program_id_;
  std::vector<StoredFrame> frames_;
  std::vector<std::uint32_t> row_frames_;    // frame index of each row
  std::vector<std::uint32_t> label_frames_;  // frame index of each label with a payload, else UINT32_MAX
};

// The payload frames of an open store as source equivalence reads them: in
// place from memory, or read from the source file and verified against
// their identity. A read failure is kept (with its kind) and reported to
// equivalence as a training failure with the same text.
class StorePayloads final : public training::StoredPayloads {
 public:
  explicit StorePayloads(const TrainingWindowStore& store) : store_(store) {}
  training::TrainingResult<std::span<const std::uint8_t>> stored_bytes(const ContentId& payload) override;
  // The first failure met, as the store reports it.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  const TrainingWindowStore& store_;
  std::vector<std::uint8_t> scratch_;
  std::optional<Error> failure_;
};

// Source equivalence of two open stores (verify_source_equivalence over
// their snapshots and stored frames). A failure to read stored bytes keeps
// its own kind (Io for the path-verified-read file).
Result<training::SourceEquivalenceReceipt> verify_store_source_equivalence(const TrainingWindowStore& first,
                                                                           const TrainingWindowStore& second);

}  // namespace kova::store
