// The semantic matrix conformance fixture: it validates, covers every record
// kind, atom kind, presence state and layout with its companions, and never
// changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "conformance/semantic_matrix.h"
#include "semantic/canonical_writer.h"
#include "semantic/canonical_parse.h"
#include "semantic/validate.h"

namespace kova {
namespace {

// Tests the shared conformance fixture returned by semantic_matrix_fixture(). They check that it
// builds deterministically and validates, that every collection and every relationship, atom,
// presence, layout, time-axis and byte-order kind appears, that composite layouts find their
// companion payloads, and that identifiers are single repeated bytes with no duplicates. They also
// compare the canonical JSON, its length and the content identity against constants, and check
// that parsing the JSON reproduces the same document. All tests read one const instance; the test
// that needs a changed dataset works on a copy.
const Dataset& fixture() {
  // A function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe; because it is const, no test can alter what later tests see.
  static const Dataset d = semantic_matrix_fixture();
  return d;
}

TEST(SemanticMatrix, BuildsAndValidates) {
  // A second, independent build; its error carries a message field that is printed when the build
  // fails.
  const auto built = build_semantic_matrix_fixture();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  // An empty diagnostic text means the validator reported nothing for the fixture.
  EXPECT_EQ(validate_dataset(*built).text(), "");
  // Comparing a fresh build with the cached one shows that building is deterministic.
  EXPECT_EQ(*built, fixture());  // two builds are equal
}

TEST(SemanticMatrix, EveryCollectionIsPopulated) {
  const Dataset& d = fixture();
  EXPECT_EQ(d.dataset_id, ObjectId::filled(0x01));
  // Twenty-five sizes, in the order listed; the index printed on failure is the position in this
  // list, for example 11 for atoms.
  const std::vector<std::size_t> sizes = {
      d.subjects.size(), d.patients.size(), d.sessions.size(), d.acquisitions.size(), d.devices.size(),
      d.sensors.size(), d.channels.size(), d.concept_dictionaries.size(), d.source_relationships.size(),
      d.recordings.size(), d.streams.size(), d.atoms.size(), d.clocks.size(), d.clock_relations.size(),
      d.coordinate_frames.size(), d.frame_transforms.size(), d.channel_bases.size(), d.events.size(),
      d.policies.size(), d.proofs.size(), d.derivations.size(), d.derived_artifacts.size(), d.fidelity.size(),
      d.source_capsules.size(), d.observed_execution.size()};
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_GT(sizes[i], 0u) << "collection " << i;

  std::set<SourceRelationshipKind> relationship_kinds;
  for (const auto& r : d.source_relationships) relationship_kinds.insert(r.kind);
  // The set collapses repeats, such as the several sensor-channel entries, so the check demands
  // every kind at least once, not exactly once.
  EXPECT_EQ(relationship_kinds.size(), static_cast<std::size_t>(kSourceRelationshipKindCount));
  std::set<FidelityKind> fidelity_kinds;
  for (const auto& f : d.fidelity) fidelity_kinds.insert(f.kind);
  // Three distinct fidelity kinds; the document below shows exact, bounded and transformed.
  EXPECT_EQ(fidelity_kinds.size(), 3u);
  // ASSERT first so the construction check below only runs when a construction is present.
  ASSERT_TRUE(d.channel_bases[0].construction.has_value());
  // check_channel_construction returns an optional problem; an empty optional means the rows are
  // consistent with the basis.
  EXPECT_FALSE(check_channel_construction(d.channel_bases[0]).has_value());
}

TEST(SemanticMatrix, CoversEveryAtomKindPresenceLayoutAndTimeAxis) {
  const Dataset& d = fixture();
  std::set<AtomKind> kinds;
  std::set<Presence> presences;
  std::set<LayoutKind> layouts;
  std::set<TimeAxisKind> axes;
  std::set<ByteOrder> orders;
  // Atoms without a payload still add their kind and presence, but add nothing to the layout or
  // byte-order sets.
  for (const Atom& a : d.atoms) {
    kinds.insert(a.kind());
    presences.insert(a.presence);
    if (a.payload) {
      layouts.insert(layout_kind(a.payload->layout));
      orders.insert(a.payload->byte_order);
    }
    // Only signal blocks have a time axis, so other atom kinds add nothing to that set.
    if (const auto* block = std::get_if<SignalBlock>(&a.content)) axes.insert(time_axis_kind(block->time_axis));
  }
  // The expected counts match the document below: six atom kinds (tensor, signal-block,
  // temporal-table, encoded-block, table, blob-ref) and six presence states.
  EXPECT_EQ(kinds.size(), 6u);
  EXPECT_EQ(presences.size(), 6u);
  // Six layouts: dense row-major and column-major, ragged, sparse COO, sparse CSR and BFP.
  EXPECT_EQ(layouts.size(), 6u);
  // Three time axes (regular, piecewise, explicit) and three byte orders (little, big,
  // not-applicable).
  EXPECT_EQ(axes.size(), 3u);
  EXPECT_EQ(orders.size(), 3u);
  // The view atom is a tensor.
  const auto view = std::find_if(d.atoms.begin(), d.atoms.end(), [](const Atom& a) {
    // The atom is found by its filled identifier; ASSERT_NE keeps the iterator from being
    // dereferenced when the atom is missing.
    return a.id == ObjectId::filled(kSemanticMatrixViewAtomByte);
  });
  ASSERT_NE(view, d.atoms.end());
  EXPECT_EQ(view->kind(), AtomKind::Tensor);
}

TEST(SemanticMatrix, CompositeLayoutsHaveTheirCompanions) {
  const Dataset& d = fixture();
  // Holds every content identity any atom's payload carries; it is used both for the companion
  // lookups and for the distinctness count at the end.
  std::set<ContentId> carried;
  for (const Atom& a : d.atoms) {
    if (a.payload) carried.insert(a.payload->content_id);
  }
  std::size_t companions = 0;
  for (const Atom& a : d.atoms) {
    if (!a.payload) continue;
    // Each atom has exactly one layout variant, so at most one of the branches below assigns
    // named.
    std::vector<ContentId> named;
    if (const auto* r = std::get_if<RaggedLayout>(&a.payload->layout)) named = {r->offsets};
    if (const auto* c = std::get_if<SparseCooLayout>(&a.payload->layout)) named = {c->indices};
    // CSR names two companions, indptr and indices, while each other composite layout names one.
    if (const auto* c = std::get_if<SparseCsrLayout>(&a.payload->layout)) named = {c->indptr, c->indices};
    if (const auto* b = std::get_if<BfpLayout>(&a.payload->layout)) named = {b->scales};
    for (const auto& id : named) {
      // A companion counts only if some atom in the same fixture carries that content identity as
      // its payload.
      EXPECT_TRUE(carried.count(id)) << a.id.hex();
      ++companions;
    }
  }
  // Five companions: 1 ragged + 1 COO + 2 CSR + 1 BFP.
  EXPECT_EQ(companions, 5u);
  // Every payload identity is distinct.
  std::size_t payloads = 0;
  // Adding the bool counts the atoms that have a payload.
  for (const Atom& a : d.atoms) payloads += a.payload.has_value();
  // The set collapses duplicates, so equal sizes mean no two payloads share a content identity.
  EXPECT_EQ(carried.size(), payloads);
}

TEST(SemanticMatrix, IdentifiersAreSixteenEqualBytesAndDistinct) {
  const Dataset& d = fixture();
  // The dataset id is included, so it must also differ from every record id.
  std::vector<ObjectId> ids = {d.dataset_id};
  // Generic lambda: it accepts any collection whose records have an id field.
  auto add = [&ids](const auto& records) {
    for (const auto& r : records) ids.push_back(r.id);
  };
  // These twenty-one collections have an id field; relationships, fidelity statements, capsules
  // and execution records are not collected.
  add(d.subjects); add(d.patients); add(d.sessions); add(d.acquisitions); add(d.devices); add(d.sensors);
  add(d.channels); add(d.concept_dictionaries); add(d.recordings); add(d.streams); add(d.atoms); add(d.clocks);
  add(d.clock_relations); add(d.coordinate_frames); add(d.frame_transforms); add(d.channel_bases); add(d.events);
  add(d.policies); add(d.proofs); add(d.derivations); add(d.derived_artifacts);
  std::set<ObjectId> distinct;
  for (const ObjectId& id : ids) {
    // An id equals the id filled with its own first byte only when all its bytes are that value,
    // for example 1e1e...1e for the subject.
    EXPECT_EQ(id, ObjectId::filled(id.bytes[0])) << id.hex();
    distinct.insert(id);
  }
  // Equal sizes mean no identifier appears twice across all collected records.
  EXPECT_EQ(distinct.size(), ids.size());
}

TEST(SemanticMatrix, SubjectIsTheDocumentedOne) {
  const Dataset& d = fixture();
  ASSERT_EQ(d.subjects.size(), 1u);
  // The subject's hex form is byte 0x1e repeated.
  EXPECT_EQ(d.subjects[0].id.hex(), "1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e");
  EXPECT_EQ(d.subjects[0].kind.text(), "kova:subject/human");
  ASSERT_EQ(d.subjects[0].source_keys.size(), 1u);
  EXPECT_EQ(d.subjects[0].source_keys[0].namespace_, "bids.subject");
  EXPECT_EQ(d.subjects[0].source_keys[0].value, "sub-01");
  std::vector<std::string> channel_kinds;
  // Each entry is the first hex byte of the id plus the kind text, for example "24
  // eeg:channel/fp1" for the channel filled with 0x24.
  for (const auto& c : d.channels) channel_kinds.push_back(c.id.hex().substr(0, 2) + " " + c.kind.text());
  // Vector equality checks the order too, so the channels must stay in this order.
  EXPECT_EQ(channel_kinds, (std::vector<std::string>{"24 eeg:channel/fp1", "36 eeg:electrode/fp1",
                                                     "37 eeg:electrode/fp2", "38 eeg:electrode/a1"}));
}

// The fixture's canonical JSON and content identity are the cross-language
// conformance values: they were computed once and must never change. A
// change here means the fixture, the writer or the identity derivation
// changed, which breaks every stored comparison.
constexpr std::string_view kPinnedContentId = "155c0291a0744cb195acb69b383c1c92dadf155e9f83681e634386c5f1754481";
// The character count of the joined literal below; checking it first gives a short failure before
// the long string comparison.
constexpr std::size_t kPinnedCanonicalSize = 16299;
// The raw-string pieces are adjacent literals that the compiler joins into one constant, so cuts
// in the middle of a key or hex value, such as "source_keys" split across the first two pieces,
// have no effect; the )json delimiter lets quotes stand unescaped. Object keys appear in sorted
// order, starting acquisitions, atoms, channel_bases at the top level.
constexpr std::string_view kPinnedCanonicalJson =
    R"json({"acquisitions":[{"id":"21212121212121212121212121212121","kind":"kova:acquisition/eeg","source_keys)json"
    R"json(":[]}],"atoms":[{"axes":[{"extent":2,"semantic":"kova:axis/channel"},{"extent":4,"semantic":"kova:ax)json"
    R"json(is/sample"}],"id":"0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d","kind":"tensor","payload":{"byte_order":"little)json"
    R"json(","content_id":"9b40259460a428146b8577be87abb6f3a2c57bf275b46d6fe149d939f7da2c1a","element":"i16","e)json"
    R"json(ncoding":null,"layout":"dense-row-major","logical_bytes":16,"media_type":null,"shape":[2,4]},"presen)json"
    R"json(ce":"present"},{"calibration":{"offset":{"$integer":"0"},"scale":{"$rational":["1","10"]},"unit":"uc)json"
    R"json(um:uV"},"id":"0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e","kind":"signal-block","payload":{"byte_order":"littl)json"
    R"json(e","content_id":"b2119aa337864bdc250a7a24c44116a174e48c23f745317dd8e7716a389bfb6c","element":"f32",")json"
    R"json(encoding":null,"layout":"dense-column-major","logical_bytes":32,"media_type":null,"shape":[2,4]},"pr)json"
    R"json(esence":"present","time_axis":{"regular":{"rate":{"$integer":"256"},"samples":4,"start":{"$integer":)json"
    R"json("0"}}}},{"calibration":null,"id":"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f","kind":"signal-block","payload":)json"
    R"json({"byte_order":"big","content_id":"3489b8adffc675653edba35c7132895d3876604742395fe10d5dfe5f6a9e0306",)json"
    R"json("element":"i24","encoding":null,"layout":"dense-row-major","logical_bytes":24,"media_type":null,"sha)json"
    R"json(pe":[2,4]},"presence":"present","time_axis":{"piecewise":[{"rate":{"$integer":"256"},"samples":2,"st)json"
    R"json(art":{"$integer":"0"}},{"rate":{"$rational":["128","1"]},"samples":2,"start":{"$rational":["1","128")json"
    R"json(]}}]}},{"calibration":null,"id":"10101010101010101010101010101010","kind":"signal-block","payload":{)json"
    R"json("byte_order":"little","content_id":"f7c769f2ac36679fd9345464795af157bdac8d514da4c46e76e675871e1577c3)json"
    R"json(","element":"i32","encoding":null,"layout":"dense-row-major","logical_bytes":16,"media_type":null,"s)json"
    R"json(hape":[1,4]},"presence":"present","time_axis":{"explicit":{"count":4,"timestamps":"d8d484567ee46ba5b)json"
    R"json(b3b805f3dc28462b2104133ac3e774ff5916045217d415c"}}},{"clock_id":"04040404040404040404040404040404",")json"
    R"json(columns":[{"element":"i64","nullable":false,"semantic":"kova:column/value"},{"element":"i64","nullab)json"
    R"json(le":false,"semantic":"kova:column/time"}],"id":"11111111111111111111111111111111","kind":"temporal-t)json"
    R"json(able","payload":{"byte_order":"little","content_id":"6758461e621261654b20df595dfbf6a4b47a1364c808bec)json"
    R"json(449637bc366f147d3","element":"i64","encoding":null,"layout":"dense-row-major","logical_bytes":48,"me)json"
    R"json(dia_type":null,"shape":[3,2]},"presence":"present","record_kind":"kova:record/event"},{"decoded_sema)json"
    R"json(ntics":{"atom_kind":"kova:atom/signal-block","element":"i16","shape":[2,4]},"id":"121212121212121212)json"
    R"json(12121212121212","kind":"encoded-block","payload":{"byte_order":"not-applicable","content_id":"8fb39c)json"
    R"json(10533648f43284acdb59c84ed5786cb5f15f507046f56ff54e1e872b4e","element":"u8","encoding":"future:encodi)json"
    R"json(ng/custom","layout":"dense-row-major","logical_bytes":6,"media_type":null,"shape":[6]},"presence":"p)json"
    R"json(resent"},{"columns":[{"element":"bool","nullable":true,"semantic":"kova:column/presence"}],"id":"131)json"
    R"json(31313131313131313131313131313","kind":"table","payload":null,"presence":"absent-at-source"},{"column)json"
    R"json(s":[{"element":"bool","nullable":true,"semantic":"kova:column/presence"}],"id":"14141414141414141414)json"
    R"json(141414141414","kind":"table","payload":null,"presence":"unknown-at-source"},{"columns":[{"element":")json"
    R"json(bool","nullable":true,"semantic":"kova:column/presence"}],"id":"15151515151515151515151515151515","k)json"
    R"json(ind":"table","payload":null,"presence":"withheld"},{"columns":[{"element":"bool","nullable":true,"se)json"
    R"json(mantic":"kova:column/presence"}],"id":"16161616161616161616161616161616","kind":"table","payload":nu)json"
    R"json(ll,"presence":"redacted"},{"columns":[{"element":"bool","nullable":true,"semantic":"kova:column/pres)json"
    R"json(ence"}],"id":"17171717171717171717171717171717","kind":"table","payload":null,"presence":"not-applic)json"
    R"json(able"},{"id":"18181818181818181818181818181818","integrity":{"algorithm":"kova:integrity/blake3-256")json"
    R"json(,"digest":"20140d094e7cfe5ba5a16442587eee58ef7c698d89c33055fc46d536e9bc9440"},"kind":"blob-ref","med)json"
    R"json(ia_type":"application/octet-stream","payload":{"byte_order":"not-applicable","content_id":"01c8bbd57)json"
    R"json(7d525519cd0f22347e74c263257d068c9e0ea16bf68f6db2f8632ae","element":"bytes","encoding":null,"layout":)json"
    R"json("dense-row-major","logical_bytes":8,"media_type":"application/octet-stream","shape":[8]},"presence":)json"
    R"json("present"},{"axes":[{"extent":5,"semantic":"kova:axis/sample"}],"id":"191919191919191919191919191919)json"
    R"json(19","kind":"tensor","payload":{"byte_order":"little","content_id":"56e55b88429d59d19c4d5aa9f0ae52849)json"
    R"json(e9d5629c386630395b88b9f276e7e19","element":"f32","encoding":null,"layout":{"ragged":{"offsets":"d96e)json"
    R"json(c021a70800961704d6eabd941d519fd95b83b4484bd775484fc7693324a4","rows":2}},"logical_bytes":20,"media_t)json"
    R"json(ype":null,"shape":[5]},"presence":"present"},{"axes":[{"extent":3,"semantic":"kova:axis/ragged-offse)json"
    R"json(t"}],"id":"1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a","kind":"tensor","payload":{"byte_order":"little","conte)json"
    R"json(nt_id":"d96ec021a70800961704d6eabd941d519fd95b83b4484bd775484fc7693324a4","element":"u32","encoding")json"
    R"json(:null,"layout":"dense-row-major","logical_bytes":12,"media_type":null,"shape":[3]},"presence":"prese)json"
    R"json(nt"},{"axes":[{"extent":3,"semantic":"kova:axis/row"},{"extent":4,"semantic":"kova:axis/column"}],"i)json"
    R"json(d":"1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b","kind":"tensor","payload":{"byte_order":"little","content_id":)json"
    R"json("b5e3321ce42b835646634be3b868c2c0f5476e54dfbe96612ea434d6ddf14f6e","element":"f32","encoding":null,")json"
    R"json(layout":{"sparse-coo":{"indices":"593e833549b675dfd791f39db4643fff21e2ca90ad2f453772b5349f5ef25e8c",)json"
    R"json("nonzero":2}},"logical_bytes":8,"media_type":null,"shape":[3,4]},"presence":"present"},{"axes":[{"ex)json"
    R"json(tent":2,"semantic":"kova:axis/coo-index"},{"extent":2,"semantic":"kova:axis/column"}],"id":"1c1c1c1c)json"
    R"json(1c1c1c1c1c1c1c1c1c1c1c1c","kind":"tensor","payload":{"byte_order":"little","content_id":"593e833549b)json"
    R"json(675dfd791f39db4643fff21e2ca90ad2f453772b5349f5ef25e8c","element":"i64","encoding":null,"layout":"den)json"
    R"json(se-row-major","logical_bytes":32,"media_type":null,"shape":[2,2]},"presence":"present"},{"axes":[{"e)json"
    R"json(xtent":3,"semantic":"kova:axis/row"},{"extent":4,"semantic":"kova:axis/column"}],"id":"1d1d1d1d1d1d1)json"
    R"json(d1d1d1d1d1d1d1d1d1d","kind":"tensor","payload":{"byte_order":"little","content_id":"71b8bcff50693a06)json"
    R"json(2da82c094a6352a5144bc21396a8de258c118cb340f8c5ed","element":"f32","encoding":null,"layout":{"sparse-)json"
    R"json(csr":{"indices":"c5249d0a94da319b8846d66203c308c7e97a9bfbc80adb2d4eae53111abace62","indptr":"bbf3ba6)json"
    R"json(becf297f6075a57916735c2f9ecd346c6e320763d92bd485ec5ff4764","nonzero":2}},"logical_bytes":8,"media_ty)json"
    R"json(pe":null,"shape":[3,4]},"presence":"present"},{"axes":[{"extent":4,"semantic":"kova:axis/csr-indptr")json"
    R"json(}],"id":"26262626262626262626262626262626","kind":"tensor","payload":{"byte_order":"little","content)json"
    R"json(_id":"bbf3ba6becf297f6075a57916735c2f9ecd346c6e320763d92bd485ec5ff4764","element":"u32","encoding":n)json"
    R"json(ull,"layout":"dense-row-major","logical_bytes":16,"media_type":null,"shape":[4]},"presence":"present)json"
    R"json("},{"axes":[{"extent":2,"semantic":"kova:axis/csr-index"}],"id":"27272727272727272727272727272727",")json"
    R"json(kind":"tensor","payload":{"byte_order":"little","content_id":"c5249d0a94da319b8846d66203c308c7e97a9b)json"
    R"json(fbc80adb2d4eae53111abace62","element":"u16","encoding":null,"layout":"dense-row-major","logical_byte)json"
    R"json(s":4,"media_type":null,"shape":[2]},"presence":"present"},{"axes":[{"extent":10,"semantic":"kova:axi)json"
    R"json(s/sample"}],"id":"28282828282828282828282828282828","kind":"tensor","payload":{"byte_order":"little")json"
    R"json(,"content_id":"21f598d727c2b0d09cba8cd699b6bf1a863bf7d20441c0516b22e05df621625d","element":"f32","en)json"
    R"json(coding":null,"layout":{"bfp":{"block_len":4,"mantissa_bits":8,"scales":"7b7ae90bd011a1af1c48a4347cdf)json"
    R"json(df7ad0f709fa19b925519d1ba8427d2a7a0d"}},"logical_bytes":10,"media_type":null,"shape":[10]},"presence)json"
    R"json(":"present"},{"axes":[{"extent":3,"semantic":"kova:axis/bfp-scale"}],"id":"2929292929292929292929292)json"
    R"json(9292929","kind":"tensor","payload":{"byte_order":"little","content_id":"7b7ae90bd011a1af1c48a4347cdf)json"
    R"json(df7ad0f709fa19b925519d1ba8427d2a7a0d","element":"f32","encoding":null,"layout":"dense-row-major","lo)json"
    R"json(gical_bytes":12,"media_type":null,"shape":[3]},"presence":"present"}],"channel_bases":[{"channels":[)json"
    R"json({"concept":"eeg:channel/fp1","coordinate_frame_id":"08080808080808080808080808080808","source_keys":)json"
    R"json([{"namespace":"edf.signal","value":"Fp1-Ref"}]},{"concept":"eeg:channel/fp2","coordinate_frame_id":n)json"
    R"json(ull,"source_keys":[]}],"construction":[[{"coefficient":{"$integer":"1"},"source":"363636363636363636)json"
    R"json(36363636363636"},{"coefficient":{"$integer":"-1"},"source":"38383838383838383838383838383838"}],[{"c)json"
    R"json(oefficient":{"$integer":"1"},"source":"37373737373737373737373737373737"},{"coefficient":{"$integer")json"
    R"json(:"-1"},"source":"38383838383838383838383838383838"}]],"id":"0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a","refer)json"
    R"json(ence":"common"}],"channels":[{"id":"24242424242424242424242424242424","kind":"eeg:channel/fp1","sour)json"
    R"json(ce_keys":[]},{"id":"36363636363636363636363636363636","kind":"eeg:electrode/fp1","source_keys":[]},{)json"
    R"json("id":"37373737373737373737373737373737","kind":"eeg:electrode/fp2","source_keys":[]},{"id":"38383838)json"
    R"json(383838383838383838383838","kind":"eeg:electrode/a1","source_keys":[]}],"clock_relations":[{"from_clo)json"
    R"json(ck_id":"04040404040404040404040404040404","id":"06060606060606060606060606060606","method":"kova:clo)json"
    R"json(ck-relation/measured","offset":{"$rational":["-1","3"]},"provenance":"f5d4741f7ed68fcecf0fb8e529df4e)json"
    R"json(3630685b1f0681dec11118ba32463301b5","rate":{"$rational":["1","1"]},"to_clock_id":"050505050505050505)json"
    R"json(05050505050505","uncertainty":{"$rational":["1","1000000"]},"validity_end":{"$rational":["3600","1"])json"
    R"json(},"validity_start":{"$rational":["0","1"]}}],"clocks":[{"id":"04040404040404040404040404040404","kin)json"
    R"json(d":"kova:clock/device","offset":{"$rational":["-1","3"]},"parent_id":"050505050505050505050505050505)json"
    R"json(05","rate":{"$rational":["1000001","1000000"]},"uncertainty":{"$rational":["1","1000"]}},{"id":"0505)json"
    R"json(0505050505050505050505050505","kind":"kova:clock/reference","offset":{"$integer":"0"},"parent_id":nu)json"
    R"json(ll,"rate":{"$integer":"1"},"uncertainty":{"$integer":"0"}}],"concept_dictionaries":[{"id":"252525252)json"
    R"json(52525252525252525252525","kind":"kova:dictionary/semantic-v1","source_keys":[]}],"coordinate_frames")json"
    R"json(:[{"id":"07070707070707070707070707070707","kind":"kova:frame/head","parent_id":null,"transform":nul)json"
    R"json(l,"uncertainty":{"$integer":"0"}},{"id":"08080808080808080808080808080808","kind":"kova:frame/sensor)json"
    R"json(","parent_id":"07070707070707070707070707070707","transform":[{"$integer":"1"},{"$integer":"0"},{"$i)json"
    R"json(nteger":"0"},{"$integer":"0"},{"$integer":"0"},{"$integer":"1"},{"$integer":"0"},{"$rational":["85",)json"
    R"json("2"]},{"$integer":"0"},{"$integer":"0"},{"$integer":"1"},{"$integer":"0"},{"$integer":"0"},{"$intege)json"
    R"json(r":"0"},{"$integer":"0"},{"$integer":"1"}],"uncertainty":{"$rational":["1","10"]}}],"dataset_id":"01)json"
    R"json(010101010101010101010101010101","derivations":[{"id":"2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b","inputs":[{")json"
    R"json(id":"0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e","kind":"atom"}],"operation":"future:operation/derive","output)json"
    R"json(s":[{"id":"2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c","kind":"derived-artifact"}]}],"derived_artifacts":[{"co)json"
    R"json(ntent_id":"ea76466a4acf1c50898108942d049bd519435756e930c99060ea58c63dde61e2","derivation_id":"2b2b2b)json"
    R"json(2b2b2b2b2b2b2b2b2b2b2b2b2b","id":"2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c"}],"devices":[{"id":"222222222222)json"
    R"json(22222222222222222222","kind":"kova:device/amplifier","source_keys":[]}],"events":[{"clock_id":"04040)json"
    R"json(404040404040404040404040404","end":{"$rational":["3","4"]},"id":"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",")json"
    R"json(kind":"kova:event/stimulus","start":{"$rational":["1","2"]},"uncertainty":{"$rational":["1","1000"]})json"
    R"json(}],"fidelity":[{"bound":null,"kind":"exact","metric":null,"subject":{"id":"0d0d0d0d0d0d0d0d0d0d0d0d0)json"
    R"json(d0d0d0d","kind":"atom"}},{"bound":{"$rational":["1","2"]},"kind":"bounded","metric":"kova:metric/max)json"
    R"json(-abs-error","subject":{"id":"0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e","kind":"atom"}},{"bound":null,"kind":)json"
    R"json("transformed","metric":"kova:metric/resampled","subject":{"id":"2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c","k)json"
    R"json(ind":"derived-artifact"}}],"frame_transforms":[{"from_frame_id":"08080808080808080808080808080808",")json"
    R"json(id":"09090909090909090909090909090909","method":"kova:frame-transform/measured","to_frame_id":"07070)json"
    R"json(707070707070707070707070707","transform":[{"$integer":"0"},{"$integer":"-1"},{"$integer":"0"},{"$int)json"
    R"json(eger":"3"},{"$integer":"1"},{"$integer":"0"},{"$integer":"0"},{"$integer":"0"},{"$integer":"0"},{"$i)json"
    R"json(nteger":"0"},{"$integer":"1"},{"$integer":"0"},{"$integer":"0"},{"$integer":"0"},{"$integer":"0"},{")json"
    R"json($integer":"1"}],"uncertainty":{"$rational":["1","100"]}}],"observed_execution":[{"hardware":null,"im)json"
    R"json(plementation":"kova-conformance","operation":"future:operation/validate"}],"patients":[{"id":"1f1f1f)json"
    R"json(1f1f1f1f1f1f1f1f1f1f1f1f1f","kind":"kova:patient/clinical","source_keys":[]}],"policies":[{"id":"0c0)json"
    R"json(c0c0c0c0c0c0c0c0c0c0c0c0c0c0c","parent_id":null,"restrictions":["kova:policy/research-only"]}],"proo)json"
    R"json(fs":[{"id":"2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a","kind":"kova:proof/policy-attestation","payload":"fbb8)json"
    R"json(69a7d363fc7c51a055e1769ff36105530586728ec6ac924064d3a50caf5c","subject":{"id":"0c0c0c0c0c0c0c0c0c0c0)json"
    R"json(c0c0c0c0c0c","kind":"policy"}}],"recordings":[{"id":"02020202020202020202020202020202","source_keys")json"
    R"json(:[],"streams":["03030303030303030303030303030303"]}],"semantic_version":"1","sensors":[{"id":"232323)json"
    R"json(23232323232323232323232323","kind":"kova:sensor/electrode","source_keys":[]}],"sessions":[{"id":"202)json"
    R"json(02020202020202020202020202020","kind":"kova:session/recording","source_keys":[]}],"source_capsules":)json"
    R"json([{"content_id":"6876c2bd7ff62e54b37b404cb73ef555b730141f956a575112af0188b88bd487","media_type":"appl)json"
    R"json(ication/x-hdf5","source":{"namespace":"nwb.object","value":"acquisition/eeg"}}],"source_relationship)json"
    R"json(s":[{"kind":"patient-subject","patient_id":"1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f","subject_id":"1e1e1e1e)json"
    R"json(1e1e1e1e1e1e1e1e1e1e1e1e"},{"kind":"session-subject","session_id":"20202020202020202020202020202020")json"
    R"json(,"subject_id":"1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e"},{"kind":"session-patient","patient_id":"1f1f1f1f1f)json"
    R"json(1f1f1f1f1f1f1f1f1f1f1f","session_id":"20202020202020202020202020202020"},{"acquisition_id":"21212121)json"
    R"json(212121212121212121212121","kind":"acquisition-session","session_id":"2020202020202020202020202020202)json"
    R"json(0"},{"acquisition_id":"21212121212121212121212121212121","device_id":"222222222222222222222222222222)json"
    R"json(22","kind":"acquisition-device"},{"device_id":"22222222222222222222222222222222","kind":"device-sens)json"
    R"json(or","sensor_id":"23232323232323232323232323232323"},{"channel_id":"24242424242424242424242424242424")json"
    R"json(,"kind":"sensor-channel","sensor_id":"23232323232323232323232323232323"},{"channel_id":"363636363636)json"
    R"json(36363636363636363636","kind":"sensor-channel","sensor_id":"23232323232323232323232323232323"},{"chan)json"
    R"json(nel_id":"37373737373737373737373737373737","kind":"sensor-channel","sensor_id":"23232323232323232323)json"
    R"json(232323232323"},{"channel_id":"38383838383838383838383838383838","kind":"sensor-channel","sensor_id":)json"
    R"json("23232323232323232323232323232323"},{"acquisition_id":"21212121212121212121212121212121","kind":"acq)json"
    R"json(uisition-recording","recording_id":"02020202020202020202020202020202"},{"basis_id":"0a0a0a0a0a0a0a0a)json"
    R"json(0a0a0a0a0a0a0a0a","channel_id":"24242424242424242424242424242424","kind":"channel-basis-member","pos)json"
    R"json(ition":0}],"streams":[{"atoms":["0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d","0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e)json"
    R"json(","0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f","10101010101010101010101010101010","111111111111111111111111111)json"
    R"json(11111","12121212121212121212121212121212","13131313131313131313131313131313","1414141414141414141414)json"
    R"json(1414141414","15151515151515151515151515151515","16161616161616161616161616161616","17171717171717171)json"
    R"json(717171717171717","18181818181818181818181818181818","19191919191919191919191919191919","1a1a1a1a1a1a)json"
    R"json(1a1a1a1a1a1a1a1a1a1a","1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b","1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c","1d1d1d1)json"
    R"json(d1d1d1d1d1d1d1d1d1d1d1d1d","26262626262626262626262626262626","27272727272727272727272727272727","28)json"
    R"json(282828282828282828282828282828","29292929292929292929292929292929"],"channel_basis_id":"0a0a0a0a0a0a)json"
    R"json(0a0a0a0a0a0a0a0a0a0a","clock_id":"04040404040404040404040404040404","id":"03030303030303030303030303)json"
    R"json(030303","modality":"future:modality/unknown-biosignal","policy_id":"0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c)json"
    R"json(","recording_id":"02020202020202020202020202020202"}],"subjects":[{"id":"1e1e1e1e1e1e1e1e1e1e1e1e1e1)json"
    R"json(e1e1e","kind":"kova:subject/human","source_keys":[{"namespace":"bids.subject","value":"sub-01"}]}]})json";

TEST(SemanticMatrix, CanonicalJsonAndContentIdAreFixedForever) {
  const Dataset& d = fixture();
  // The canonical writer's output is compared byte for byte, so any change in key order, number
  // form or spacing fails here.
  const std::string json = canonical_json(d);
  EXPECT_EQ(json.size(), kPinnedCanonicalSize);
  EXPECT_EQ(json, kPinnedCanonicalJson);
  // The content identity is compared as hex text so that a failure prints both values readably.
  EXPECT_EQ(semantic_content_id(d).hex(), kPinnedContentId);
  // Observed execution is not part of the identity.
  Dataset unobserved = d;
  unobserved.observed_execution.clear();
  // The identity stays the same after observed_execution is cleared, so the identity is computed
  // without that collection.
  EXPECT_EQ(semantic_content_id(unobserved).hex(), kPinnedContentId);
  // The canonical JSON does change, which shows that observed_execution is written into the
  // document even though it is left out of the identity.
  EXPECT_NE(canonical_json(unobserved), json);
}

TEST(SemanticMatrix, CanonicalDocumentReadsBackToTheSameDataset) {
  const std::string json = canonical_json(fixture());
  // The parser takes raw bytes, so the string's chars are reinterpreted as uint8_t over the same
  // length.
  const auto parsed = parse_canonical_json(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  // On failure the parse error's text is printed, and the remaining checks are skipped.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  // Writing the parsed dataset again must reproduce the original text, which shows that no field
  // is lost or reordered in the round trip.
  EXPECT_EQ(canonical_json(*parsed), json);
  // The identity of the parsed dataset must also match the fixture's.
  EXPECT_EQ(semantic_content_id(*parsed), semantic_content_id(fixture()));
}

}  // namespace
}  // namespace kova
