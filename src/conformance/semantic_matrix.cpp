// The semantic matrix conformance fixture. Every object identifier is 16
// copies of one byte, each object with its own byte; the payload identities
// of the atoms are computed from the payload bytes below. None of these
// values may ever change: the fixture's canonical JSON and content identity
// are pinned by the conformance tests.
//
// Identifier bytes:
//   0x01 dataset            0x0b event                 0x1e subject
//   0x02 recording          0x0c policy                0x1f patient
//   0x03 stream             0x0d..0x1d atoms           0x20 session
//   0x04 device clock       0x26..0x29 atoms           0x21 acquisition
//   0x05 reference clock    0x2a proof                 0x22 device
//   0x06 clock relation     0x2b derivation            0x23 sensor
//   0x07 head frame         0x2c derived artifact      0x24 channel
//   0x08 sensor frame                                  0x25 concept dictionary
//   0x09 frame transform                               0x36..0x38 electrode channels
//   0x0a channel basis
#include "conformance/semantic_matrix.h"

#include <blake3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash.h"
#include "semantic/validate.h"

namespace kova {

namespace {

// Builds the semantic matrix fixture as one Dataset. Concept ids and exact numbers are made first,
// then atoms and the catalog, relationships, clocks, frames, channel basis, governance and
// provenance records are filled in, and the result is validated before it is returned. Every
// construction step that can fail goes through a shared Faults collector, which keeps only the
// first failure; the build checks it at fixed checkpoints and returns that message as an error.
// Each payload identity is computed from the same byte array its atom stores, so one atom's
// reference to another atom's content matches that atom's own descriptor. semantic_matrix_fixture
// wraps the build, printing the message and aborting on failure.
constexpr std::string_view kConceptFault = "semantic matrix concepts are valid";
constexpr std::string_view kNumberFault = "semantic matrix rationals are valid";
constexpr std::string_view kValidationFault = "full semantic matrix must validate";

// Every object id is sixteen copies of one byte, so that byte is the object's only key in this
// file; giving two objects the same byte makes their ids equal.
ObjectId oid(std::uint8_t byte) { return ObjectId::filled(byte); }

// Payload bytes of the atoms. Multi-byte values are written in the byte
// order their descriptor declares.
constexpr std::array<std::uint8_t, 16> kViewTensor = {  // i16 little [2, 4]: 1..8
    1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0};
// Each array's length is its element count times its element width: here 2 x 4 f32 values at 4
// bytes each give 32 bytes. dense() records that length as logical_bytes.
constexpr std::array<std::uint8_t, 32> kRegularSignal = {  // f32 little, column-major [2, 4]: 0.0..7.0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40,
    0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0xa0, 0x40, 0x00, 0x00, 0xc0, 0x40, 0x00, 0x00, 0xe0, 0x40};
// i24 takes three bytes per element, so 8 elements give 24 bytes; the big-endian order is declared
// by the 0x0f atom's descriptor, not by this array.
constexpr std::array<std::uint8_t, 24> kPiecewiseSignal = {  // i24 big [2, 4]: 1..8
    0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5, 0, 0, 6, 0, 0, 7, 0, 0, 8};
constexpr std::array<std::uint8_t, 16> kExplicitSignal = {  // i32 little [1, 4]: 10, 20, 30, 40
    10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40, 0, 0, 0};
constexpr std::array<std::uint8_t, 32> kExplicitTimestamps = {  // i64 little [4]: 0, 4, 8, 12
    0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0};
// Three records of two i64 columns take 6 x 8 = 48 bytes, matching the two columns of the 0x11
// table and its shape {3, 2}.
constexpr std::array<std::uint8_t, 48> kEventRecords = {  // i64 little [3, 2]: (1, 100), (2, 200), (3, 300)
    1, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
    200, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 44, 1, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 6> kEncodedBlock = {0x4b, 0x56, 0x01, 0x02, 0x03, 0x04};  // u8 [6]
// Used twice: as the 0x18 payload, whose identity is a payload identity, and as input to
// blake3_digest for the blob's integrity record.
constexpr std::array<std::uint8_t, 8> kBlob = {'K', 'O', 'V', 'A', 'B', 'L', 'O', 'B'};    // bytes [8]
constexpr std::array<std::uint8_t, 20> kRaggedValues = {  // f32 little [5]: 1.0..5.0
    0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x80, 0x40,
    0x00, 0x00, 0xa0, 0x40};
constexpr std::array<std::uint8_t, 12> kRaggedOffsets = {  // u32 little [3]: 0, 2, 5
    0, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0};
constexpr std::array<std::uint8_t, 8> kCooValues = {  // f32 little: 1.0, 2.0
    0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x40};
constexpr std::array<std::uint8_t, 32> kCooIndices = {  // i64 little [2, 2]: (0, 1), (2, 3)
    0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 8> kCsrValues = {  // f32 little: 3.0, 4.0
    0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x80, 0x40};
constexpr std::array<std::uint8_t, 16> kCsrIndptr = {  // u32 little [4]: 0, 1, 1, 2
    0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
constexpr std::array<std::uint8_t, 4> kCsrIndices = {1, 0, 3, 0};  // u16 little [2]: 1, 3
constexpr std::array<std::uint8_t, 10> kBfpMantissas = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // 10 x 8 bits
constexpr std::array<std::uint8_t, 12> kBfpScales = {  // f32 little [3]: 1.0, 0.5, 0.25
    0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0x80, 0x3e};

// Material behind the non-payload content identities (evidence, proof
// material, artifact and capsule bytes), hashed as u8 payloads.
constexpr std::string_view kClockEvidence = "semantic matrix clock relation evidence";
// These texts are never stored as payloads; only their identities, computed by text_id, enter the
// dataset (proof material, derived artifact, source capsule).
constexpr std::string_view kProofMaterial = "semantic matrix policy attestation";
constexpr std::string_view kArtifactBytes = "semantic matrix derived artifact";
constexpr std::string_view kCapsuleBytes = "semantic matrix nwb acquisition/eeg";

// The identity depends on the element type as well as the bytes, so the same array described under
// another element gives another id.
ContentId payload_id(ElementType element, std::span<const std::uint8_t> bytes) {
  return payload_content_id(element, bytes);
}
// Hashes exactly the string's characters, with no terminator, as a U8 payload.
ContentId text_id(std::string_view text) {
  return payload_content_id(ElementType::U8,
                            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// A bare BLAKE3 hash of the bytes with no element input, so it differs from payload_id over the
// same bytes; the output length is the size of ContentId's byte array.
ContentId blake3_digest(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  ContentId digest;
  blake3_hasher_finalize(&hasher, digest.bytes.data(), digest.bytes.size());
  return digest;
}

// Collects the first construction failure; later steps see default values
// and the failure is reported once the step is over.
class Faults {
 public:
  // On a parse failure the message is noted and a default ConceptId is returned, so construction
  // continues and the caller decides when to stop.
  ConceptId concept_id(std::string_view text) {
    auto parsed = ConceptId::parse(text);
    if (!parsed) {
      note(kConceptFault);
      return {};
    }
    return *std::move(parsed);
  }
  // A fraction Rational::make refuses is noted once and replaced by a default Rational.
  Rational rational(i128 n, i128 d) {
    auto r = Rational::make(n, d);
    if (!r) {
      note(kNumberFault);
      return {};
    }
    return *r;
  }
  // Goes through rational(), so a bad fraction is noted there and the default Rational is wrapped
  // as an exact number.
  ExactNumber exact_rational(i128 n, i128 d) { return ExactNumber::rational(rational(n, d)); }
  // Unwraps any Result; on failure the result's own error message is noted, unlike the fixed
  // messages above, and a value-initialized T is returned.
  template <class T>
  T shown(Result<T> result) {
    if (!result) {
      note(result.error().message);
      return T{};
    }
    return *std::move(result);
  }
  // Only the first message is kept; later calls change nothing, so error() reports the earliest
  // failure even if later steps also fail on default inputs.
  void note(std::string_view message) {
    if (!failed_) {
      failed_ = true;
      message_ = std::string(message);
    }
  }
  bool failed() const { return failed_; }
  // Builds the error from the stored message; the message is set only once failed() is true.
  std::unexpected<Error> error() const { return fail(message_); }

 private:
  bool failed_ = false;
  std::string message_;
};

struct Concepts {
  ConceptId subject, patient, session, acquisition, device, sensor, channel_fp1;
  ConceptId electrode_fp1, electrode_fp2, electrode_a1, dictionary;
  ConceptId clock_device, clock_reference, frame_head, frame_sensor, channel_fp2, event_stimulus;
  ConceptId modality, encoding, column_value, column_time, column_presence;
  ConceptId axis_channel, axis_sample, axis_row, axis_column;
  ConceptId axis_ragged_offset, axis_coo_index, axis_csr_indptr, axis_csr_index, axis_bfp_scale;
  ConceptId proof_policy_attestation, operation_derive;
};

// Parses every fixed concept string; a failure leaves that field default. The caller checks
// f.failed() right after this call, before any field is used.
Concepts make_concepts(Faults& f) {
  Concepts c;
  c.subject = f.concept_id("kova:subject/human");
  c.patient = f.concept_id("kova:patient/clinical");
  c.session = f.concept_id("kova:session/recording");
  c.acquisition = f.concept_id("kova:acquisition/eeg");
  c.device = f.concept_id("kova:device/amplifier");
  c.sensor = f.concept_id("kova:sensor/electrode");
  c.channel_fp1 = f.concept_id("eeg:channel/fp1");
  c.electrode_fp1 = f.concept_id("eeg:electrode/fp1");
  c.electrode_fp2 = f.concept_id("eeg:electrode/fp2");
  c.electrode_a1 = f.concept_id("eeg:electrode/a1");
  c.dictionary = f.concept_id("kova:dictionary/semantic-v1");
  c.clock_device = f.concept_id("kova:clock/device");
  c.clock_reference = f.concept_id("kova:clock/reference");
  c.frame_head = f.concept_id("kova:frame/head");
  c.frame_sensor = f.concept_id("kova:frame/sensor");
  c.channel_fp2 = f.concept_id("eeg:channel/fp2");
  c.event_stimulus = f.concept_id("kova:event/stimulus");
  c.modality = f.concept_id("future:modality/unknown-biosignal");
  c.encoding = f.concept_id("future:encoding/custom");
  c.column_value = f.concept_id("kova:column/value");
  c.column_time = f.concept_id("kova:column/time");
  c.column_presence = f.concept_id("kova:column/presence");
  c.axis_channel = f.concept_id("kova:axis/channel");
  c.axis_sample = f.concept_id("kova:axis/sample");
  c.axis_row = f.concept_id("kova:axis/row");
  c.axis_column = f.concept_id("kova:axis/column");
  c.axis_ragged_offset = f.concept_id("kova:axis/ragged-offset");
  c.axis_coo_index = f.concept_id("kova:axis/coo-index");
  c.axis_csr_indptr = f.concept_id("kova:axis/csr-indptr");
  c.axis_csr_index = f.concept_id("kova:axis/csr-index");
  c.axis_bfp_scale = f.concept_id("kova:axis/bfp-scale");
  c.proof_policy_attestation = f.concept_id("kova:proof/policy-attestation");
  c.operation_derive = f.concept_id("future:operation/derive");
  return c;
}

// The exact numbers of the fixture.
struct Numbers {
  ExactNumber zero, one, sample_rate, half_rate, piecewise_start, calibration_scale;
  ExactNumber device_offset, device_rate, device_uncertainty, frame_uncertainty, fidelity_bound;
  Rational relation_offset, relation_rate, relation_uncertainty, validity_start, validity_end;
  Rational transform_uncertainty, event_start, event_end, event_uncertainty;
  std::array<ExactNumber, 16> sensor_to_head, transform_matrix;
};

// Integers are built directly and cannot fail here; every fraction goes through Faults, so a
// refused one is noted and the caller stops after this call.
Numbers make_numbers(Faults& f) {
  Numbers n;
  n.zero = ExactNumber::integer(0);
  n.one = ExactNumber::integer(1);
  n.sample_rate = ExactNumber::integer(256);
  n.half_rate = f.exact_rational(256, 2);
  n.piecewise_start = f.exact_rational(1, 128);
  n.calibration_scale = f.exact_rational(1, 10);
  n.device_offset = f.exact_rational(-1, 3);
  n.device_rate = f.exact_rational(1000001, 1000000);
  n.device_uncertainty = f.exact_rational(1, 1000);
  n.frame_uncertainty = f.exact_rational(1, 10);
  n.fidelity_bound = f.exact_rational(1, 2);
  n.relation_offset = f.rational(-1, 3);
  n.relation_rate = f.rational(1, 1);
  n.relation_uncertainty = f.rational(1, 1000000);
  n.validity_start = f.rational(0, 1);
  n.validity_end = f.rational(3600, 1);
  n.transform_uncertainty = f.rational(1, 100);
  n.event_start = f.rational(1, 2);
  n.event_end = f.rational(3, 4);
  n.event_uncertainty = f.rational(1, 1000);
  // Sensor frame to head frame: identity rotation, translation (0, 85/2, 0).
  const ExactNumber o = ExactNumber::integer(0);
  const ExactNumber i = ExactNumber::integer(1);
  const ExactNumber ty = f.exact_rational(85, 2);
  n.sensor_to_head = {i, o, o, o, o, i, o, ty, o, o, i, o, o, o, o, i};
  // Measured transform: a quarter turn about z with a translation of 3 units.
  const ExactNumber m = ExactNumber::integer(-1);
  const ExactNumber t = ExactNumber::integer(3);
  n.transform_matrix = {o, m, o, t, i, o, o, o, o, o, i, o, o, o, o, i};
  return n;
}

// The content id comes from the same bytes and element the descriptor describes, so it equals
// payload_id over that array; the layout defaults to dense row-major.
PayloadDescriptor dense(std::span<const std::uint8_t> bytes, ElementType element, ByteOrder order,
                        std::vector<std::uint64_t> shape, Layout layout = DenseRowMajor{}) {
  PayloadDescriptor p;
  p.content_id = payload_id(element, bytes);
  p.element = element;
  p.byte_order = order;
  p.shape = std::move(shape);
  p.logical_bytes = bytes.size();
  p.layout = std::move(layout);
  return p;
}

// Presence defaults to Present; a payload of nullopt gives an atom with no bytes, as the presence
// tables below use.
Atom atom(std::uint8_t byte, std::optional<PayloadDescriptor> payload, AtomContent content,
          Presence presence = Presence::Present) {
  Atom a;
  a.id = oid(byte);
  a.presence = presence;
  a.payload = std::move(payload);
  a.content = std::move(content);
  return a;
}

Atom tensor_atom(std::uint8_t byte, PayloadDescriptor payload, std::vector<Axis> axes) {
  return atom(byte, std::move(payload), Tensor{std::move(axes)});
}

std::vector<Atom> make_atoms(Faults& f, const Concepts& c, const Numbers& n) {
  std::vector<Atom> atoms;

  // 0x0d: the view tensor, dense row-major.
  atoms.push_back(tensor_atom(0x0d, dense(kViewTensor, ElementType::I16, ByteOrder::Little, {2, 4}),
                              {{c.axis_channel, 2}, {c.axis_sample, 4}}));

  // 0x0e: signal block on a regular axis with a calibration, column-major.
  {
    SignalBlock block;
    // The axis has 4 samples, matching the sample dimension of the [2, 4] payload.
    block.time_axis = f.shown(RegularTimeAxis::make(n.zero, n.sample_rate, 4));
    block.calibration = f.shown(Calibration::make(n.calibration_scale, n.zero, "ucum:uV"));
    atoms.push_back(atom(0x0e, dense(kRegularSignal, ElementType::F32, ByteOrder::Little, {2, 4}, DenseColumnMajor{}),
                         std::move(block)));
  }
  // 0x0f: signal block on a piecewise axis, packed big-endian i24.
  {
    std::vector<RegularTimeAxis> segments;
    // Two segments of 2 samples each give 4 samples in all, matching the [2, 4] shape; the second
    // starts where a 256 Hz axis's two samples end.
    segments.push_back(f.shown(RegularTimeAxis::make(n.zero, n.sample_rate, 2)));
    segments.push_back(f.shown(RegularTimeAxis::make(n.piecewise_start, n.half_rate, 2)));
    SignalBlock block;
    block.time_axis = f.shown(PiecewiseTimeAxis::make(std::move(segments)));
    atoms.push_back(atom(0x0f, dense(kPiecewiseSignal, ElementType::I24, ByteOrder::Big, {2, 4}), std::move(block)));
  }
  // 0x10: signal block on an explicit axis.
  {
    SignalBlock block;
    // The timestamps are referenced only by identity: no atom in the fixture carries
    // kExplicitTimestamps as its payload.
    block.time_axis = ExplicitTimeAxis{payload_id(ElementType::I64, kExplicitTimestamps), 4};
    atoms.push_back(atom(0x10, dense(kExplicitSignal, ElementType::I32, ByteOrder::Little, {1, 4}), std::move(block)));
  }
  // 0x11: the event record table on the device clock.
  {
    TemporalTable table;
    table.clock_id = oid(0x04);
    table.record_kind = "kova:record/event";
    // Two i64 columns, matching the second dimension of the {3, 2} payload.
    table.columns = {{c.column_value, ElementType::I64, false}, {c.column_time, ElementType::I64, false}};
    atoms.push_back(atom(0x11, dense(kEventRecords, ElementType::I64, ByteOrder::Little, {3, 2}), std::move(table)));
  }
  // 0x12: an encoded block that decodes to a signal block.
  {
    EncodedBlock block;
    // The decoded form declares i16 [2, 4], while the stored payload is 6 u8 bytes marked with the
    // custom encoding concept.
    block.decoded_semantics = {"kova:atom/signal-block", ElementType::I16, {2, 4}};
    PayloadDescriptor p = dense(kEncodedBlock, ElementType::U8, ByteOrder::NotApplicable, {6});
    p.encoding = c.encoding;
    atoms.push_back(atom(0x12, std::move(p), std::move(block)));
  }
  // 0x13..0x17: one table per presence state other than "present", each
  // without payload.
  {
    const Presence states[] = {Presence::AbsentAtSource, Presence::UnknownAtSource, Presence::Withheld,
                               Presence::Redacted, Presence::NotApplicable};
    // The byte goes up once per state, so the five states get ids 0x13 through 0x17.
    std::uint8_t byte = 0x13;
    for (const Presence state : states) {
      atoms.push_back(atom(byte++, std::nullopt, Table{{{c.column_presence, ElementType::Bool, true}}}, state));
    }
  }
  // 0x18: a blob reference with its integrity digest.
  {
    BlobRef blob;
    blob.media_type = "application/octet-stream";
    // The integrity digest covers the same 8 bytes as the payload but uses the bare hash, not the
    // payload identity.
    blob.integrity = {"kova:integrity/blake3-256", blake3_digest(kBlob)};
    PayloadDescriptor p = dense(kBlob, ElementType::Bytes, ByteOrder::NotApplicable, {8});
    p.media_type = "application/octet-stream";
    atoms.push_back(atom(0x18, std::move(p), std::move(blob)));
  }
  // 0x19 ragged values over 2 rows, offsets carried by 0x1a.
  {
    // Computed from the same array and element as the 0x1a atom below, so the layout's offsets id
    // equals that atom's content id; changing the element on only one side breaks the match.
    const ContentId offsets = payload_id(ElementType::U32, kRaggedOffsets);
    PayloadDescriptor p = dense(kRaggedValues, ElementType::F32, ByteOrder::Little, {5}, RaggedLayout{2, offsets});
    atoms.push_back(tensor_atom(0x19, std::move(p), {{c.axis_sample, 5}}));
    atoms.push_back(tensor_atom(0x1a, dense(kRaggedOffsets, ElementType::U32, ByteOrder::Little, {3}),
                                {{c.axis_ragged_offset, 3}}));
  }
  // 0x1b sparse COO [3, 4] with 2 entries, indices carried by 0x1c.
  {
    const ContentId indices = payload_id(ElementType::I64, kCooIndices);
    // The shape {3, 4} is the logical dense shape; only 2 values are stored, and their coordinates
    // live in the 0x1c atom.
    PayloadDescriptor p = dense(kCooValues, ElementType::F32, ByteOrder::Little, {3, 4}, SparseCooLayout{2, indices});
    atoms.push_back(tensor_atom(0x1b, std::move(p), {{c.axis_row, 3}, {c.axis_column, 4}}));
    atoms.push_back(tensor_atom(0x1c, dense(kCooIndices, ElementType::I64, ByteOrder::Little, {2, 2}),
                                {{c.axis_coo_index, 2}, {c.axis_column, 2}}));
  }
  // 0x1d sparse CSR [3, 4] with 2 entries, row pointers in 0x26, column
  // indices in 0x27.
  {
    // Row pointers have one entry per row plus one: 3 rows give 4 entries, matching kCsrIndptr's
    // [4] and the 0x26 atom.
    const ContentId indptr = payload_id(ElementType::U32, kCsrIndptr);
    const ContentId indices = payload_id(ElementType::U16, kCsrIndices);
    PayloadDescriptor p =
        dense(kCsrValues, ElementType::F32, ByteOrder::Little, {3, 4}, SparseCsrLayout{2, indptr, indices});
    atoms.push_back(tensor_atom(0x1d, std::move(p), {{c.axis_row, 3}, {c.axis_column, 4}}));
    atoms.push_back(tensor_atom(0x26, dense(kCsrIndptr, ElementType::U32, ByteOrder::Little, {4}),
                                {{c.axis_csr_indptr, 4}}));
    atoms.push_back(tensor_atom(0x27, dense(kCsrIndices, ElementType::U16, ByteOrder::Little, {2}),
                                {{c.axis_csr_index, 2}}));
  }
  // 0x28 block floating point: 10 elements of 8-bit mantissas in blocks of
  // 4, so 3 scales, carried by 0x29.
  {
    const ContentId scales = payload_id(ElementType::F32, kBfpScales);
    // The element is F32 while the stored bytes are 8-bit mantissas; the scales come from the 0x29
    // atom by identity.
    PayloadDescriptor p = dense(kBfpMantissas, ElementType::F32, ByteOrder::Little, {10}, BfpLayout{4, 8, scales});
    atoms.push_back(tensor_atom(0x28, std::move(p), {{c.axis_sample, 10}}));
    atoms.push_back(tensor_atom(0x29, dense(kBfpScales, ElementType::F32, ByteOrder::Little, {3}),
                                {{c.axis_bfp_scale, 3}}));
  }
  return atoms;
}

CatalogEntity entity(std::uint8_t byte, ConceptId kind, std::vector<SourceKey> keys = {}) {
  return CatalogEntity{oid(byte), std::move(kind), std::move(keys)};
}

SourceRelationship relationship(SourceRelationshipKind kind, std::uint8_t first, std::uint8_t second,
                                std::uint32_t position = 0) {
  return SourceRelationship{kind, oid(first), oid(second), position};
}

}  // namespace

// Failure checkpoints follow concepts, numbers and atoms, because later steps read their fields;
// source keys and other shown() steps in between are caught by the final check.
Result<Dataset> build_semantic_matrix_fixture() {
  Faults f;
  const Concepts c = make_concepts(f);
  if (f.failed()) return f.error();
  const Numbers n = make_numbers(f);
  if (f.failed()) return f.error();

  Dataset d;
  d.dataset_id = oid(0x01);

  // Catalog.
  const SourceKey subject_key = f.shown(SourceKey::make("bids.subject", "sub-01"));
  const SourceKey fp1_signal = f.shown(SourceKey::make("edf.signal", "Fp1-Ref"));
  const SourceKey capsule_key = f.shown(SourceKey::make("nwb.object", "acquisition/eeg"));
  d.subjects.push_back(entity(0x1e, c.subject, {subject_key}));
  d.patients.push_back(entity(0x1f, c.patient));
  d.sessions.push_back(entity(0x20, c.session));
  d.acquisitions.push_back(entity(0x21, c.acquisition));
  d.devices.push_back(entity(0x22, c.device));
  d.sensors.push_back(entity(0x23, c.sensor));
  d.channels.push_back(entity(0x24, c.channel_fp1));
  d.channels.push_back(entity(0x36, c.electrode_fp1));
  d.channels.push_back(entity(0x37, c.electrode_fp2));
  d.channels.push_back(entity(0x38, c.electrode_a1));
  d.concept_dictionaries.push_back(entity(0x25, c.dictionary));

  using K = SourceRelationshipKind;
  // Each relationship links the first object to the second by id byte; only the channel basis
  // membership gives a position, and it is 0.
  d.source_relationships = {
      relationship(K::PatientSubject, 0x1f, 0x1e),     relationship(K::SessionSubject, 0x20, 0x1e),
      relationship(K::SessionPatient, 0x20, 0x1f),     relationship(K::AcquisitionSession, 0x21, 0x20),
      relationship(K::AcquisitionDevice, 0x21, 0x22),  relationship(K::DeviceSensor, 0x22, 0x23),
      relationship(K::SensorChannel, 0x23, 0x24),      relationship(K::SensorChannel, 0x23, 0x36),
      relationship(K::SensorChannel, 0x23, 0x37),      relationship(K::SensorChannel, 0x23, 0x38),
      relationship(K::AcquisitionRecording, 0x21, 0x02), relationship(K::ChannelBasisMember, 0x24, 0x0a, 0),
  };

  // Recorded content: one recording with one stream holding every atom.
  std::vector<Atom> atoms = make_atoms(f, c, n);
  if (f.failed()) return f.error();
  Stream stream;
  stream.id = oid(0x03);
  stream.recording_id = oid(0x02);
  stream.modality = c.modality;
  // The stream's atom list is copied from atoms before they are moved into the dataset, so this
  // loop must run before that move.
  for (const Atom& a : atoms) stream.atoms.push_back(a.id);
  stream.clock_id = oid(0x04);
  stream.channel_basis_id = oid(0x0a);
  stream.policy_id = oid(0x0c);
  d.recordings.push_back(Recording{oid(0x02), {}, {oid(0x03)}});
  d.streams.push_back(std::move(stream));
  d.atoms = std::move(atoms);

  // Time and space.
  d.clocks.push_back(Clock{oid(0x04), c.clock_device, oid(0x05), n.device_offset, n.device_rate, n.device_uncertainty});
  d.clocks.push_back(Clock{oid(0x05), c.clock_reference, std::nullopt, n.zero, n.one, n.zero});
  d.clock_relations.push_back(ClockRelation{oid(0x06), oid(0x04), oid(0x05), n.relation_offset, n.relation_rate,
                                            n.relation_uncertainty, "kova:clock-relation/measured", n.validity_start,
                                            n.validity_end, text_id(kClockEvidence)});
  // The head frame has no parent and no transform; the sensor frame names it as parent with
  // sensor_to_head.
  d.coordinate_frames.push_back(CoordinateFrame{oid(0x07), c.frame_head, std::nullopt, std::nullopt, n.zero});
  d.coordinate_frames.push_back(
      CoordinateFrame{oid(0x08), c.frame_sensor, oid(0x07), n.sensor_to_head, n.frame_uncertainty});
  d.frame_transforms.push_back(FrameTransform{oid(0x09), oid(0x08), oid(0x07), n.transform_matrix,
                                              n.transform_uncertainty, "kova:frame-transform/measured"});

  // Channel basis: Fp1 and Fp2 against the common A1 electrode.
  {
    ChannelBasis basis;
    basis.id = oid(0x0a);
    basis.reference = ChannelReference::Common;
    basis.channels.push_back(BasisChannel{c.channel_fp1, oid(0x08), {fp1_signal}});
    basis.channels.push_back(BasisChannel{c.channel_fp2, std::nullopt, {}});
    const ExactNumber minus_one = ExactNumber::integer(-1);
    // Each row builds one channel as an electrode minus A1 (0x38): coefficients 1 and -1, for Fp1
    // (0x36) and Fp2 (0x37).
    basis.construction = std::vector<ConstructionRow>{
        {{oid(0x36), n.one}, {oid(0x38), minus_one}},
        {{oid(0x37), n.one}, {oid(0x38), minus_one}},
    };
    // This check returns at once with its own text, not through Faults, so a bad construction is
    // reported even if no earlier step failed.
    if (const auto error = check_channel_construction(basis)) return fail(error->text());
    d.channel_bases.push_back(std::move(basis));
  }
  d.events.push_back(Event{oid(0x0b), c.event_stimulus, oid(0x04), n.event_start, n.event_end, n.event_uncertainty});

  // Governance and provenance.
  d.policies.push_back(Policy{oid(0x0c), std::nullopt, {"kova:policy/research-only"}});
  d.proofs.push_back(Proof{oid(0x2a), c.proof_policy_attestation, SemanticRef{SemanticKind::Policy, oid(0x0c)},
                           text_id(kProofMaterial)});
  d.derivations.push_back(Derivation{oid(0x2b), c.operation_derive, {SemanticRef{SemanticKind::Atom, oid(0x0e)}},
                                     {SemanticRef{SemanticKind::DerivedArtifact, oid(0x2c)}}});
  d.derived_artifacts.push_back(DerivedArtifact{oid(0x2c), text_id(kArtifactBytes), oid(0x2b)});
  d.fidelity.push_back(FidelityStatement{SemanticRef{SemanticKind::Atom, oid(0x0d)}, FidelityKind::Exact,
                                         std::nullopt, std::nullopt});
  d.fidelity.push_back(FidelityStatement{SemanticRef{SemanticKind::Atom, oid(0x0e)}, FidelityKind::Bounded,
                                         "kova:metric/max-abs-error", n.fidelity_bound});
  d.fidelity.push_back(FidelityStatement{SemanticRef{SemanticKind::DerivedArtifact, oid(0x2c)},
                                         FidelityKind::Transformed, "kova:metric/resampled", std::nullopt});
  d.source_capsules.push_back(SourceCapsule{capsule_key, text_id(kCapsuleBytes), "application/x-hdf5"});
  d.observed_execution.push_back(ObservedExecution{"future:operation/validate", "kova-conformance", std::nullopt});
  // The last Faults checkpoint, covering source keys and every shown() call since the atoms were
  // built.
  if (f.failed()) return f.error();

  // Any validation issue gives only the fixed message; validate_dataset's own findings are not
  // passed on.
  if (!validate_dataset(d).empty()) return fail(std::string(kValidationFault));
  return d;
}

// For callers that need the fixture unconditionally: a build failure prints the message and aborts
// instead of returning an error.
Dataset semantic_matrix_fixture() {
  auto built = build_semantic_matrix_fixture();
  if (!built) {
    std::fprintf(stderr, "kova internal fault: %s\n", built.error().message.c_str());
    std::abort();
  }
  return *std::move(built);
}

}  // namespace kova
