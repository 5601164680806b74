// Training snapshots: the exact, sealed description of one training window.
// A snapshot names the dataset roots it was cut from, its primary rows (each
// a typed tensor payload named by its content identity), the label payloads
// associated with those rows, the registered profile it is delivered under,
// and the training authority it is bound to. Four versions exist, each
// binding more authority:
//
//   1  "org.glenhaven.kova.training.snapshot-v1"  spec and log named by identity,
//                                                 no label associations
//   2  "org.glenhaven.kova.training.snapshot-v2"  as 1, with label associations
//   3  "org.glenhaven.kova.training.snapshot-v3"  the complete TrainingSpec
//   4  "org.glenhaven.kova.training.snapshot-v4"  the spec, the executable
//                                                 TrainingProgram and the DecisionLog
//
// The schema string is also the identity domain. The canonical JSON of a
// snapshot is the catalog document of the BCS2 bundle that stores it, and
// its identity is the bundle's root identity.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domains.h"
#include "core/element.h"
#include "core/ids.h"
#include "training/decision_log.h"
#include "training/error.h"
#include "training/json.h"
#include "training/plan.h"
#include "training/program.h"
#include "training/spec.h"

namespace kova::training {

// ---------------------------------------------------------------------------
// Names

// "I8", "I16", ..., "Bool", "Utf8", "Bytes": the element names that row
// extent messages use.
std::string_view element_display_name(ElementType element);

// Whether a label exists at the source, in declaration order. Only
// `Present` carries a payload.
enum class LabelPresence : std::uint8_t { Present, AbsentAtSource, UnknownAtSource, Withheld, Redacted, NotApplicable };

// "present", "absent-at-source", "unknown-at-source", "withheld",
// "redacted", "not-applicable".
std::string_view label_presence_name(LabelPresence presence);
std::optional<LabelPresence> parse_label_presence(std::string_view name);

// 3 to 256 bytes of a-z 0-9 '-' '.' '_', a letter or digit first, not '.'
// last, at least one '.'.
bool is_valid_label_concept(std::string_view concept_name);
inline constexpr std::size_t kMinConceptBytes = 3;
inline constexpr std::size_t kMaxConceptBytes = 256;

// ---------------------------------------------------------------------------
// Rows and label associations

// How a row's payload is physically stored when that differs from its
// logical form.
struct TrainingRowEncoding {
  std::uint64_t capabilities = 0;  // non-zero
  std::uint64_t stored_bytes = 0;  // non-zero
  ElementType stored_element = ElementType::U8;
  ContentId stored_payload;  // differs from the row's payload

  bool operator==(const TrainingRowEncoding&) const = default;
};

// One primary row. `payload` is the payload identity of the logical bytes.
struct TrainingRow {
  ByteOrder byte_order = ByteOrder::NotApplicable;
  ElementType element = ElementType::U8;
  std::optional<TrainingRowEncoding> encoding;  // omitted: stored in its logical form
  ContentId group;
  ContentId label;
  std::uint64_t logical_bytes = 0;
  ContentId logical_id;  // unique within a snapshot
  ContentId payload;
  std::vector<std::uint64_t> shape;
  ContentId split;

  bool operator==(const TrainingRow&) const = default;
};

// The descriptor of a label payload.
struct TrainingAssociatedPayload {
  ByteOrder byte_order = ByteOrder::NotApplicable;
  ElementType element = ElementType::U8;
  std::uint64_t logical_bytes = 0;
  ContentId payload;
  std::vector<std::uint64_t> shape;

  bool operator==(const TrainingAssociatedPayload&) const = default;
};

// A label of one row: its payload is present exactly when the presence is
// `Present`.
struct TrainingLabelPayloadAssociation {
  std::string concept_name;  // JSON key `concept`
  ContentId logical_id;
  std::optional<TrainingAssociatedPayload> payload;  // JSON null when absent
  LabelPresence presence = LabelPresence::Present;

  bool operator==(const TrainingLabelPayloadAssociation&) const = default;
};

// ---------------------------------------------------------------------------
// The snapshot record

inline constexpr std::string_view kSnapshotSchemas[] = {domain::kSnapshotV1, domain::kSnapshotV2,
                                                        domain::kSnapshotV3, domain::kSnapshotV4};

// 1 to 4 for the four schema strings, nothing otherwise.
std::optional<unsigned> snapshot_version(std::string_view schema);
// The schema (and identity domain) of a version 1 to 4.
std::string_view snapshot_schema(unsigned version);

struct TrainingSnapshot {
  std::vector<ContentId> dataset_roots;  // non-empty, strictly increasing
  std::optional<DecisionLog> decision_log;  // version 4 only
  ContentId decision_log_id;
  // Strictly increasing by (logical_id, concept); omitted from JSON when empty.
  std::vector<TrainingLabelPayloadAssociation> label_payloads;
  TrainingProfile profile = TrainingProfile::Balanced;
  std::optional<TrainingProgram> program;  // version 4 only
  std::vector<TrainingRow> rows;           // non-empty, strictly increasing by logical_id
  std::string schema;                      // one of kSnapshotSchemas
  bool sealed = false;
  std::optional<TrainingSpec> spec;  // versions 3 and 4, knob list normalized
  ContentId spec_id;

  // The version its schema declares (nothing for an unknown schema).
  std::optional<unsigned> version() const { return snapshot_version(schema); }
  bool operator==(const TrainingSnapshot&) const = default;
};

// ---------------------------------------------------------------------------
// Operations

// Row extent check of a row or a label payload descriptor (R = `logical_id`):
// a non-empty shape without zero dimensions and non-zero logical bytes
// ("invalid logical extent for row R"); the byte order the element requires
// ("invalid byte order I16 requires explicit little or big endian order",
// "invalid byte order U8 requires not-applicable byte order"); except for
// utf8, element size times the shape product, without overflow, equal to the
// logical bytes ("invalid logical extent for row R").
TrainingResult<void> check_row_extent(ElementType element, ByteOrder byte_order, std::span<const std::uint64_t> shape,
                                      std::uint64_t logical_bytes, const ContentId& logical_id);

// What sealing supplies. Lists in any order; building sorts them.
struct SnapshotSealingInput {
  std::vector<ContentId> dataset_roots;
  std::vector<TrainingRow> rows;
  std::vector<TrainingLabelPayloadAssociation> label_payloads;
  TrainingProfile profile = TrainingProfile::Balanced;
  ContentId spec_id;
  ContentId decision_log_id;
  std::optional<TrainingSpec> spec;
  std::optional<TrainingProgram> program;
  std::optional<DecisionLog> decision_log;
};

// Builds the snapshot that sealing stores: sorts and checks the roots, rows
// and label associations (reporting duplicates by name), picks the version
// from what is supplied (no spec: version 2 with label associations, else 1,
// and a program or log is refused; a spec: version 4 with both a program and
// a log, version 3 with neither, and one without the other is refused),
// stores the spec with its knob list normalized, and returns the record only
// if it passes the snapshot check.
TrainingResult<TrainingSnapshot> build_snapshot_for_sealing(SnapshotSealingInput input);

// The snapshot check, first failing rule first: sealed; the version's
// shape; for versions 3 and 4 the stored knob list, the spec identity and
// the purpose; for version 4 the program authority, the log against the
// spec, the replay of every barrier under the profile and the log identity;
// then roots, rows, row extents and encodings, associations and payload
// consistency.
TrainingResult<void> check_snapshot(const TrainingSnapshot& snapshot);

// The snapshot check, then the canonical JSON and its identity under the
// schema's domain (canonical bytes above 16 MiB are refused).
struct EncodedSnapshot {
  std::string canonical_json;
  ContentId snapshot_id;
};
TrainingResult<EncodedSnapshot> encode_snapshot(const TrainingSnapshot& snapshot);
TrainingResult<std::string> snapshot_canonical_json(const TrainingSnapshot& snapshot);
TrainingResult<ContentId> snapshot_content_id(const TrainingSnapshot& snapshot);

// Building for sealing, then the record's canonical JSON and identity, with
// the snapshot check run once. A record whose canonical JSON is longer than
// 16 MiB has no identity; that is no failure here (encode_snapshot's
// canonical-form message would not name the cause) but comes back with
// `fits` false, no JSON and no identity, and sealing refuses it with its
// catalog bound's own message.
struct SnapshotForSealing {
  TrainingSnapshot snapshot;
  bool fits = false;
  EncodedSnapshot encoded;  // when `fits`
};
TrainingResult<SnapshotForSealing> build_and_encode_snapshot_for_sealing(SnapshotSealingInput input);

// The byte length of the canonical JSON of a record built for sealing,
// whatever its size: the same writer writes it, but its text is counted and
// discarded as it goes, so a record far above 16 MiB is measured in a small
// buffer. Fails as build_and_encode_snapshot_for_sealing's writing fails;
// a record whose rows alone cannot fit in 16 MiB, which that encoding does
// not write at all, is measured without a failure (its length is then what
// the writer wrote, above the bound in any case).
TrainingResult<std::uint64_t> sealing_canonical_json_size(const TrainingSnapshot& snapshot);

// Reads a catalog document as the snapshot version it declares, runs the
// snapshot check and accepts it only if its canonical JSON is exactly
// `bytes` ("training catalog is not canonical JSON" otherwise).
TrainingResult<TrainingSnapshot> decode_snapshot_catalog(std::string_view bytes);

}  // namespace kova::training
