// Sealing: versions, messages in the order of their checks, bounds before
// work, one frame per distinct payload, and identical bytes for the same
// inputs. Identities are recomputed with the BLAKE3 C API directly.
#include <gtest/gtest.h>

#include <blake3.h>

#include <algorithm>
#include <functional>

#include "bcs/decode.h"
#include "core/hex.h"
#include "store_fixtures.h"

namespace kova::store {
namespace {

using namespace kova::store::testing;

// BLAKE3 of "kova.semantic-v1.payload", 0, the element name, 0, the bytes.
ContentId oracle_payload_id(std::string_view element, const Bytes& bytes) {
  // Recomputes a payload identity independently of the store code. The order is: the domain
  // string, a zero byte, the element name as the store spells it (u8, f32), a zero byte, then the
  // raw bytes. Changing any separator changes the hash.
  blake3_hasher h;
  blake3_hasher_init(&h);
  const std::string_view domain = "kova.semantic-v1.payload";
  const char zero = 0;
  blake3_hasher_update(&h, domain.data(), domain.size());
  blake3_hasher_update(&h, &zero, 1);
  blake3_hasher_update(&h, element.data(), element.size());
  blake3_hasher_update(&h, &zero, 1);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  ContentId out;
  // BLAKE3 produces output of any requested length, and asking for the full size of ContentId
  // fills every byte.
  blake3_hasher_finalize(&h, out.bytes.data(), out.bytes.size());
  return out;
}

// Uses the same framing without an element name: the domain, a zero byte, then the bytes. The
// tests pass a schema name as the domain and the decoded catalog document as the bytes.
ContentId oracle_domain_hash(std::string_view domain, std::span<const std::uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  const char zero = 0;
  blake3_hasher_update(&h, domain.data(), domain.size());
  blake3_hasher_update(&h, &zero, 1);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  ContentId out;
  blake3_hasher_finalize(&h, out.bytes.data(), out.bytes.size());
  return out;
}

TEST(Seal, EveryVersionSealsAndDecodesAsABundle) {
  const Authority a = authority();
  // name selects the version and shape turns the legacy fixture into it. schema is expected both
  // in the catalog and as the hash domain, and replay_state is the expected decision-log state.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> shape;
    const char* schema;
    std::string_view replay_state;
  };
  // v1 is the legacy fixture with its label payloads removed, and v2 is the fixture as built. v3
  // adds the embedded spec and v4 the whole replay authority; only v4 is expected to be
  // replay-ready.
  const Case cases[] = {
      {"v1", [](Fixture& f) { f.request.label_payloads.clear(); }, "org.glenhaven.kova.training.snapshot-v1", kIdentityBound},
      {"v2", [](Fixture&) {}, "org.glenhaven.kova.training.snapshot-v2", kIdentityBound},
      {"v3", [&](Fixture& f) { make_v3(f, a); }, "org.glenhaven.kova.training.snapshot-v3", kIdentityBound},
      {"v4", [&](Fixture& f) { make_v4(f, a); }, "org.glenhaven.kova.training.snapshot-v4", kReplayReady},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh fixture because shape mutates it.
    Fixture f = legacy_fixture();
    c.shape(f);
    const auto sealed = seal_training_snapshot(f.request);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(sealed->decision_log_replay_state, c.replay_state);

    // Decoding starts at offset 0 with the standard limits, so the sealed artifact must pass the
    // general BCS2 decoder and not only the store's reader.
    const auto view = bcs::decode_bcs2(sealed->artifact, 0, bcs::Bcs2Limits::standard());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->root_kind, 6);
    // The fixture seals with the Balanced profile. 0x00030001 is 196609, the value the profile
    // table further down pairs with Balanced.
    EXPECT_EQ(view->profile, 0x00030001u);
    EXPECT_EQ(view->root_identity, sealed->snapshot_id);
    EXPECT_TRUE(view->external_references.empty());
    // The root identity is the schema's domain hash of the catalog document.
    const std::string document(view->root_document.begin(), view->root_document.end());
    // The test matches the quoted "schema":"<name>" pair rather than the bare name, so a mention
    // of the name elsewhere in the document cannot pass.
    EXPECT_NE(document.find(std::string("\"schema\":\"") + c.schema + "\""), std::string::npos);
    // The identity is recomputed from the decoded document with the schema as the domain, so a
    // change to either the document bytes or the schema name would show up here.
    EXPECT_EQ(oracle_domain_hash(c.schema, view->root_document), sealed->snapshot_id);
    // Rows 1 and 2 share a payload; the present label has its own: three
    // frames without labels' absence counted, two in v1.
    EXPECT_EQ(view->frames.size(), std::string_view(c.name) == "v1" ? 2u : 3u);
    for (const auto& frame : view->frames) {
      EXPECT_EQ(frame.frame_kind, bcs::FrameKind::SemanticPayload);
      EXPECT_EQ(frame.capabilities, 0u);
    }

    // This is plain string comparison: "v3" and "v4" compare at or above "v3", while "v1" and "v2"
    // fall below. Spec authority is therefore expected from v3 on.
    const bool spec = std::string_view(c.name) >= "v3";
    EXPECT_EQ(sealed->spec_semantic_ids.has_value(), spec);
    if (spec) {
      EXPECT_EQ(sealed->spec_id, *training::spec_content_id(a.spec));
      EXPECT_EQ(sealed->spec_semantic_ids->preprocessing_graph_id, a.spec.preprocessing);
      EXPECT_EQ(sealed->spec_semantic_ids->fitted_state_id, a.spec.fitted_state);
      EXPECT_EQ(sealed->spec_semantic_ids->view_id, a.spec.view);
    } else {
      // Without an embedded spec, the request's own spec_id, id(0x55), is carried through
      // unchanged.
      EXPECT_EQ(sealed->spec_id, id(0x55));
    }
    const bool v4 = std::string_view(c.name) == "v4";
    EXPECT_EQ(sealed->training_program_id.has_value(), v4);
    EXPECT_EQ(sealed->stochastic_node_ids.has_value(), v4);
    if (v4) {
      EXPECT_EQ(*sealed->stochastic_node_ids, std::vector<ContentId>{id(0x77)});
      // The expected log id is sealed again from the same spec and the one record. make_v4 clears
      // the request's decision_log_id, so the sealer has to derive it.
      const auto log = training::seal_decision_log(a.spec, {a.record});
      ASSERT_TRUE(log);
      EXPECT_EQ(sealed->decision_log_id, log->decision_log_id);
    } else {
      // Versions before v4 carry the request's decision_log_id, id(0x66), as given.
      EXPECT_EQ(sealed->decision_log_id, id(0x66));
    }
  }
}

TEST(Seal, RowsNamePayloadIdentitiesDerivedFromTheirBytes) {
  Fixture f = legacy_fixture();
  const auto sealed = seal_training_snapshot(f.request);
  ASSERT_TRUE(sealed);
  const auto store = TrainingWindowStore::open_bytes(sealed->artifact);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_EQ(store->rows().size(), 3u);
  // Row payloads are hashed with the element name u8 and the label payload with f32. Rows 1 and 2
  // share their bytes, so they also share one identity.
  EXPECT_EQ(store->rows()[0].payload, oracle_payload_id("u8", f.payloads[0]));
  EXPECT_EQ(store->rows()[1].payload, oracle_payload_id("u8", f.payloads[1]));
  EXPECT_EQ(store->rows()[2].payload, oracle_payload_id("u8", f.payloads[1]));
  // A logical size of 64 is the shape {64} in u8, one byte per element.
  EXPECT_EQ(store->rows()[0].logical_bytes, 64u);
  const auto& labels = store->snapshot().label_payloads;
  // Both labels are listed, the withheld one included. The fixture lists kova.withheld first, yet
  // kova.stage comes back at index 0, so the stored order is not the request order.
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].concept_name, "kova.stage");
  EXPECT_EQ(labels[0].payload->payload, oracle_payload_id("f32", f.label_payload));
}

TEST(Seal, SameInputsGiveIdenticalBytesWhateverTheOrderAndSharing) {
  const Authority a = authority();
  Fixture f = legacy_fixture();
  make_v4(f, a);
  const auto first = seal_training_snapshot(f.request);
  // Two seals of one request must agree byte for byte, so nothing in the artifact may vary between
  // runs.
  const auto second = seal_training_snapshot(f.request);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->artifact, second->artifact);
  EXPECT_EQ(first->snapshot_id, second->snapshot_id);

  // The same content listed in another order, roots reversed, and row 2's
  // payload an equal copy in its own buffer rather than row 1's object.
  Fixture g = legacy_fixture();
  make_v4(g, a);
  // copy lives until the end of the test, so the span that row 2 now holds stays valid through the
  // seal.
  const Bytes copy = g.payloads[1];
  g.request.rows[2].payload = span_of(copy);
  // Reversing the rows also moves the copied row from index 2 to index 0. With the roots and
  // labels reversed as well, a matching artifact shows that neither order nor buffer sharing
  // reaches the output.
  std::reverse(g.request.rows.begin(), g.request.rows.end());
  std::reverse(g.request.dataset_roots.begin(), g.request.dataset_roots.end());
  std::reverse(g.request.label_payloads.begin(), g.request.label_payloads.end());
  const auto third = seal_training_snapshot(g.request);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(first->artifact, third->artifact);
}

// Sealing into a caller's region writes the same artifact there, once, at
// its exact size, and leaves the result's own artifact empty; a refused
// request never asks for a region.
TEST(Seal, SinkReceivesTheSameArtifact) {
  // reserve fills its region with 0xA5 before handing it out. Any byte the sealer leaves unwritten
  // then shows up in the comparison with the plain artifact, wherever the real byte differs from
  // 0xA5.
  struct Sink final : bcs::Bcs2ImageSink {
    std::span<std::uint8_t> reserve(std::size_t size) override {
      ++calls;
      region.assign(size, 0xA5);
      return region;
    }
    int calls = 0;
    Bytes region;
  };
  const Authority a = authority();
  // The test runs a legacy request and a v4 one, since v4 derives more identities that must match
  // the plain seal.
  for (const bool v4 : {false, true}) {
    SCOPED_TRACE(v4);
    Fixture f = legacy_fixture();
    if (v4) make_v4(f, a);
    // A plain seal of the same request supplies the reference bytes and identities.
    const auto plain = seal_training_snapshot(f.request);
    ASSERT_TRUE(plain) << plain.error().text();
    Sink sink;
    const auto sealed = seal_training_snapshot(f.request, sink);
    ASSERT_TRUE(sealed) << sealed.error().text();
    // A single reserve call means the full size is known before writing, and the region is never
    // grown in steps.
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.region, plain->artifact);
    EXPECT_TRUE(sealed->artifact.empty());
    EXPECT_EQ(sealed->snapshot_id, plain->snapshot_id);
    EXPECT_EQ(sealed->decision_log_id, plain->decision_log_id);
    EXPECT_EQ(sealed->training_program_id, plain->training_program_id);
  }
  Fixture g = legacy_fixture();
  // A legacy request without decision_log_id is refused. calls staying at 0 shows that validation
  // finishes before any region is reserved.
  g.request.decision_log_id.reset();
  Sink refused;
  EXPECT_FALSE(seal_training_snapshot(g.request, refused));
  EXPECT_EQ(refused.calls, 0);
}

TEST(Seal, ProfilesMapToTheirBcs2Profiles) {
  // Each pair is checked both ways and then through a real seal, so the mapping, its inverse and
  // the header field all agree.
  const std::pair<training::TrainingProfile, std::uint32_t> table[] = {
      {training::TrainingProfile::Speed, 196611},   {training::TrainingProfile::Balanced, 196609},
      {training::TrainingProfile::Memory, 196612},  {training::TrainingProfile::Compact, 196610},
      {training::TrainingProfile::UltraCompact, 196613}, {training::TrainingProfile::Stream, 196614}};
  for (const auto& [profile, bcs2] : table) {
    EXPECT_EQ(bcs2_profile_of(profile), bcs2);
    EXPECT_EQ(training_profile_of_bcs2(bcs2), profile);
    Fixture f = legacy_fixture();
    f.request.profile = profile;
    const auto sealed = seal_training_snapshot(f.request);
    ASSERT_TRUE(sealed) << sealed.error().text();
    // The profile is read back from the raw header field at bcs::header::kProfile, not from a
    // decoded view.
    EXPECT_EQ(bcs::load_u32(sealed->artifact, bcs::header::kProfile), bcs2);
  }
  // 196608 and 196615 lie one below and one above the six mapped values 196609 to 196614, and
  // neither maps to a profile.
  EXPECT_FALSE(training_profile_of_bcs2(196608));
  EXPECT_FALSE(training_profile_of_bcs2(196615));
}

TEST(Seal, VersionChoiceMessagesInCheckOrder) {
  const Authority a = authority();
  // This one message covers every incomplete v4 combination, whichever parts are present or
  // missing.
  const std::string together =
      "snapshot-v4 requires semantic_descriptors, sampler, stochastic_nodes, and decision_records together";
  struct Case {
    std::function<void(Fixture&)> shape;
    std::string message;
  };
  // Each case adds a defect to a fresh legacy fixture and names the first message the sealer
  // reports. The third case sets decision_records to an empty vector alone and still gets the
  // together message, so a present but empty list counts as present. In the fifth case both ids
  // are removed, and the decision_log_id message wins.
  const Case cases[] = {
      // A sampler without descriptors, even with a spec.
      {[&](Fixture& f) { make_v3(f, a); f.request.sampler = a.sampler; }, together},
      {[&](Fixture& f) { f.request.stochastic_nodes = std::vector<ContentId>{id(1)}; }, together},
      {[&](Fixture& f) { f.request.decision_records = std::vector<training::DecisionRecord>{}; }, together},
      {[&](Fixture& f) { make_v3(f, a); f.request.execution_decisions = std::vector<training::TrainingExecutionDecision>{}; },
       "execution decisions require complete snapshot-v4 replay authority"},
      // decision_log_id is asked for before spec_id.
      {[&](Fixture& f) { f.request.decision_log_id.reset(); f.request.spec_id.reset(); },
       "legacy snapshot requires decision_log_id"},
      {[&](Fixture& f) { f.request.spec_id.reset(); },
       "legacy training snapshot sealing requires spec_id or embedded spec"},
      {[&](Fixture& f) { make_v4(f, a); f.request.decision_records.reset(); }, together},
      {[&](Fixture& f) { make_v4(f, a); f.request.sampler.reset(); }, together},
      {[&](Fixture& f) { make_v4(f, a); f.request.spec.reset(); },
       "snapshot-v4 semantic authority requires embedded TrainingSpec"},
      {[&](Fixture& f) { make_v3(f, a); f.request.spec_id = id(0x01); },
       "training spec_id does not match embedded TrainingSpec"},
      {[&](Fixture& f) { make_v3(f, a); f.request.decision_log_id.reset(); }, "snapshot-v3 requires decision_log_id"},
      {[&](Fixture& f) { make_v4(f, a); f.request.decision_log_id = id(0x02); },
       "decision_log_id does not match embedded decision records"},
      {[&](Fixture& f) { make_v4(f, a); f.request.semantic_descriptors->pop_back(); },
       "snapshot-v4 semantic authority requires exactly one descriptor per role"},
      {[&](Fixture& f) { f.request.dataset_roots.push_back(id(0xd0)); },
       "duplicate dataset root " + id(0xd0).hex()},
      {[&](Fixture& f) { f.request.rows[0].shape = {63}; }, "invalid logical extent for row " + id(0x10).hex()},
      {[&](Fixture& f) { f.request.label_payloads[1].concept_name = "Bad"; }, "invalid label payload concept Bad"},
  };
  // The index is traced so that a failing case can be found by position, since the array holds no
  // names.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Fixture f = legacy_fixture();
    cases[i].shape(f);
    const auto sealed = seal_training_snapshot(f.request);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().text(), cases[i].message);
    // Every refusal here is Invalid, whichever check raised it.
    EXPECT_EQ(sealed.error().kind, FailureKind::Invalid);
  }
}

TEST(Seal, SnapshotV4WithoutExecutionDecisionsSeals) {
  const Authority a = authority();
  Fixture f = legacy_fixture();
  make_v4(f, a);
  // Unlike the incomplete cases earlier, all four v4 parts are present here, with decision_records
  // present though empty. Only execution_decisions is dropped, and the result is still
  // replay-ready.
  f.request.execution_decisions.reset();
  f.request.decision_records = std::vector<training::DecisionRecord>{};
  const auto sealed = seal_training_snapshot(f.request);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->decision_log_replay_state, kReplayReady);
}

// check_sealing_list_bounds takes counts only, so the bounds are judged before any list is
// converted.
TEST(Seal, ListBoundsBeforeConversion) {
  const std::string roots = "training dataset roots exceed the KOVA BCS2 index resource bound";
  const std::string index = "training snapshot metadata exceeds the KOVA BCS2 index resource bound";
  const std::string catalog = "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound";
  struct Case {
    std::size_t roots, rows, labels;
    std::string message;  // empty: accepted
  };
  // Traced: 1000001 roots give the roots message even though the rows are over too, so roots are
  // checked first. 1000001 rows or labels give the index message. Alone, 65536 rows, 262144 roots
  // or 174762 labels pass, and one more of any fails on the catalog. One million of each stays
  // within the index bound, but together they exceed the catalog bound.
  const Case cases[] = {
      {1000001, 1000001, 0, roots},
      {1, 1000001, 0, index},
      {1, 1, 1000001, index},
      {0, 65536, 0, ""},
      {0, 65537, 0, catalog},
      {262144, 0, 0, ""},
      {262145, 0, 0, catalog},
      {0, 0, 174762, ""},
      {0, 0, 174763, catalog},
      {1000000, 1000000, 1000000, catalog},
  };
  for (const Case& c : cases) {
    const auto r = check_sealing_list_bounds(c.roots, c.rows, c.labels);
    // An empty message means accepted. The three counts are printed on failure because the cases
    // carry no names.
    EXPECT_EQ(r ? std::string() : r.error().text(), c.message) << c.roots << " " << c.rows << " " << c.labels;
  }
}

TEST(Seal, MetadataSumsAndShapeCountsAreBounded) {
  Fixture f = legacy_fixture();
  const std::string catalog = "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound";
  {
    Fixture g = legacy_fixture();
    // A single concept name of kMaxCatalogBytes characters is by itself as large as the whole
    // catalog bound, so sealing is refused with the catalog message.
    g.request.label_payloads[0].concept_name = std::string(kMaxCatalogBytes, 'a');
    const auto r = seal_training_snapshot(g.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), catalog);
  }
  {
    Fixture g = legacy_fixture();
    // The four shape lists then hold exactly kMaxShapeEntries entries in all, which passes; the
    // push below adds one more.
    g.request.rows[0].shape.assign(kMaxShapeEntries - 3, 1);  // rows 1, 2 and the label hold one entry each
    EXPECT_TRUE(check_sealing_request_shape(g.request.rows, g.request.label_payloads, arguments_of(g.request)));
    g.request.rows[0].shape.push_back(1);
    const auto r = check_sealing_request_shape(g.request.rows, g.request.label_payloads, arguments_of(g.request));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), catalog);
  }
  SealingArguments nodes = arguments_of(f.request);
  // The four presence flags make the arguments describe a v4 request. Only the node count is
  // pushed over a million, while the rows and labels stay those of the small fixture.
  nodes.semantic_descriptors = nodes.sampler = nodes.stochastic_nodes = nodes.decision_records = true;
  nodes.stochastic_node_count = 1000001;
  const auto r = check_sealing_request_shape(f.request.rows, f.request.label_payloads, nodes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stochastic Node identities exceed the KOVA BCS2 index resource bound");
}

// A catalog that passes the first estimate and the metadata sums but whose
// canonical JSON, or the catalog around it (44 bytes of heads and the root
// identity), outgrows 16 MiB is refused with the catalog bound's message.
// The JSON length is steered byte by byte: each extra shape entry of row 0
// adds ",1" and the label concept adds one byte per character.
TEST(Seal, CatalogOutgrowingItsBoundIsRefusedWithTheBoundsMessage) {
  const std::string catalog = "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound";
  const Bytes payload{7};
  constexpr std::size_t kRows = 30000;
  // Builds a legacy request of 30000 one-byte rows, all sharing one payload buffer, whose catalog
  // size is steered by the two arguments.
  const auto request_of = [&](std::size_t extra_dims, std::size_t concept_extra) {
    SealingRequest r;
    r.dataset_roots = {id(0xd0)};
    r.decision_log_id = id(0x66);
    r.spec_id = id(0x55);
    r.rows.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      SealingRow row;
      row.logical_id = id(0x10);
      // Writes i big-endian into the last eight bytes of the id: b = 0 shifts by 56 into byte 24,
      // and b = 7 shifts by 0 into byte 31. Row 1's id then ends in 01, and all 30000 ids differ.
      for (int b = 0; b < 8; ++b) row.logical_id.bytes[24 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
      row.group = id(0x11);
      row.label = id(0x22);
      row.split = id(0x33);
      row.shape = {1};
      row.payload = span_of(payload);
      r.rows.push_back(std::move(row));
    }
    // Row 0's shape grows to 1 + extra_dims entries, each of them 1.
    r.rows[0].shape.resize(1 + extra_dims, 1);
    SealingLabel label;
    label.logical_id = r.rows[0].logical_id;
    label.concept_name = "a." + std::string(1 + concept_extra, 'b');
    // The label is withheld, so it adds catalog text but no payload frame.
    label.presence = training::LabelPresence::Withheld;
    r.label_payloads = {label};
    return r;
  };
  const auto json_size = [](const SealedSnapshot& sealed) {
    const auto view = bcs::decode_bcs2(sealed.artifact, 0, bcs::Bcs2Limits::standard());
    EXPECT_TRUE(view);
    return view ? view->root_document.size() : 0;
  };
  // Where the JSON lies without extras, from an artifact that fits.
  const auto base = seal_training_snapshot(request_of(0, 0));
  ASSERT_TRUE(base) << base.error().text();
  const std::size_t base_size = json_size(*base);
  const auto with_json_size = [&](std::size_t target) {
    // Example: a delta of 5 gives two extra dims, four bytes of ",1", plus one extra concept
    // character, which reaches the target exactly. Every target used here lies above base_size.
    const std::size_t delta = target - base_size;
    return request_of(delta / 2, delta % 2);
  };
  constexpr std::size_t kLargestJson = kMaxCatalogBytes - 44;  // the catalog is then exactly 16 MiB
  {
    const auto fits = seal_training_snapshot(with_json_size(kLargestJson));
    ASSERT_TRUE(fits) << fits.error().text();
    EXPECT_EQ(json_size(*fits), kLargestJson);
    // The artifact as a whole, with its frames, is larger than 16 MiB even while the catalog is
    // exactly at the bound, so the bound applies to the catalog and not to the file.
    EXPECT_EQ(fits->artifact.size() > kMaxCatalogBytes, true);
  }
  // The three sizes are: one byte over; the JSON alone at the bound, which puts the catalog 44
  // bytes over; and one past that. Each is refused with the catalog message.
  for (const std::size_t json : {kLargestJson + 1, std::size_t{kMaxCatalogBytes}, std::size_t{kMaxCatalogBytes} + 1}) {
    const auto r = seal_training_snapshot(with_json_size(json));
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().text(), catalog) << json;
  }
}

TEST(Seal, SemanticDescriptorSizesEachBeforeTheSum) {
  const Authority a = authority();
  // The eleven descriptors built from authority() pass as they are.
  std::vector<SealingSemanticDescriptor> d = descriptors_of(a);
  EXPECT_TRUE(check_semantic_descriptor_sizes(d));
  const Bytes big(kMaxCatalogBytes + 1, ' ');
  // half is one byte over half the bound. Each alone is within the bound, but two of them sum to
  // more than it.
  const Bytes half(kMaxCatalogBytes / 2 + 1, ' ');
  // A single oversized descriptor reports its own message rather than the closure one, even though
  // the sum is then over as well.
  d[0].canonical_json = span_of(big);
  EXPECT_EQ(check_semantic_descriptor_sizes(d).error().text(), "semantic descriptor exceeds the KOVA catalog resource bound");
  d[0].canonical_json = span_of(half);
  d[1].canonical_json = span_of(half);
  EXPECT_EQ(check_semantic_descriptor_sizes(d).error().text(),
            "semantic descriptor closure exceeds the KOVA catalog resource bound");
  // Copying d[2] adds a second descriptor of that role. The role message wins even though d[0] and
  // d[1] still sum over the bound, so the role check comes before the closure sum.
  d.push_back(d[2]);
  EXPECT_EQ(check_semantic_descriptor_sizes(d).error().text(),
            "snapshot-v4 semantic authority requires exactly one descriptor per role");
}

}  // namespace
}  // namespace kova::store
