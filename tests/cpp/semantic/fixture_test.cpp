// The semantic matrix conformance fixture: it validates, covers every record
// kind, atom kind, presence state and layout with its companions, and never
// changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "conformance/semantic_matrix.h"
#include "semantic/validate.h"

namespace kova {
namespace {

const Dataset& fixture() {
  static const Dataset d = semantic_matrix_fixture();
  return d;
}

TEST(SemanticMatrix, BuildsAndValidates) {
  const auto built = build_semantic_matrix_fixture();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ(validate_dataset(*built).display(), "");
  EXPECT_EQ(*built, fixture());  // two builds are equal
}

TEST(SemanticMatrix, EveryCollectionIsPopulated) {
  const Dataset& d = fixture();
  EXPECT_EQ(d.dataset_id, ObjectId::filled(0x01));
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
  EXPECT_EQ(relationship_kinds.size(), static_cast<std::size_t>(kSourceRelationshipKindCount));
  std::set<FidelityKind> fidelity_kinds;
  for (const auto& f : d.fidelity) fidelity_kinds.insert(f.kind);
  EXPECT_EQ(fidelity_kinds.size(), 3u);
  ASSERT_TRUE(d.channel_bases[0].construction.has_value());
  EXPECT_FALSE(check_channel_construction(d.channel_bases[0]).has_value());
}

TEST(SemanticMatrix, CoversEveryAtomKindPresenceLayoutAndTimeAxis) {
  const Dataset& d = fixture();
  std::set<AtomKind> kinds;
  std::set<Presence> presences;
  std::set<LayoutKind> layouts;
  std::set<TimeAxisKind> axes;
  std::set<ByteOrder> orders;
  for (const Atom& a : d.atoms) {
    kinds.insert(a.kind());
    presences.insert(a.presence);
    if (a.payload) {
      layouts.insert(layout_kind(a.payload->layout));
      orders.insert(a.payload->byte_order);
    }
    if (const auto* block = std::get_if<SignalBlock>(&a.content)) axes.insert(time_axis_kind(block->time_axis));
  }
  EXPECT_EQ(kinds.size(), 6u);
  EXPECT_EQ(presences.size(), 6u);
  EXPECT_EQ(layouts.size(), 6u);
  EXPECT_EQ(axes.size(), 3u);
  EXPECT_EQ(orders.size(), 3u);
  // The view atom is a tensor.
  const auto view = std::find_if(d.atoms.begin(), d.atoms.end(), [](const Atom& a) {
    return a.id == ObjectId::filled(kSemanticMatrixViewAtomByte);
  });
  ASSERT_NE(view, d.atoms.end());
  EXPECT_EQ(view->kind(), AtomKind::Tensor);
}

TEST(SemanticMatrix, CompositeLayoutsHaveTheirCompanions) {
  const Dataset& d = fixture();
  std::set<ContentId> carried;
  for (const Atom& a : d.atoms) {
    if (a.payload) carried.insert(a.payload->content_id);
  }
  std::size_t companions = 0;
  for (const Atom& a : d.atoms) {
    if (!a.payload) continue;
    std::vector<ContentId> named;
    if (const auto* r = std::get_if<RaggedLayout>(&a.payload->layout)) named = {r->offsets};
    if (const auto* c = std::get_if<SparseCooLayout>(&a.payload->layout)) named = {c->indices};
    if (const auto* c = std::get_if<SparseCsrLayout>(&a.payload->layout)) named = {c->indptr, c->indices};
    if (const auto* b = std::get_if<BfpLayout>(&a.payload->layout)) named = {b->scales};
    for (const auto& id : named) {
      EXPECT_TRUE(carried.count(id)) << a.id.hex();
      ++companions;
    }
  }
  EXPECT_EQ(companions, 5u);
  // Every payload identity is distinct.
  std::size_t payloads = 0;
  for (const Atom& a : d.atoms) payloads += a.payload.has_value();
  EXPECT_EQ(carried.size(), payloads);
}

TEST(SemanticMatrix, IdentifiersAreSixteenEqualBytesAndDistinct) {
  const Dataset& d = fixture();
  std::vector<ObjectId> ids = {d.dataset_id};
  auto add = [&ids](const auto& records) {
    for (const auto& r : records) ids.push_back(r.id);
  };
  add(d.subjects); add(d.patients); add(d.sessions); add(d.acquisitions); add(d.devices); add(d.sensors);
  add(d.channels); add(d.concept_dictionaries); add(d.recordings); add(d.streams); add(d.atoms); add(d.clocks);
  add(d.clock_relations); add(d.coordinate_frames); add(d.frame_transforms); add(d.channel_bases); add(d.events);
  add(d.policies); add(d.proofs); add(d.derivations); add(d.derived_artifacts);
  std::set<ObjectId> distinct;
  for (const ObjectId& id : ids) {
    EXPECT_EQ(id, ObjectId::filled(id.bytes[0])) << id.hex();
    distinct.insert(id);
  }
  EXPECT_EQ(distinct.size(), ids.size());
}

TEST(SemanticMatrix, SubjectIsTheDocumentedOne) {
  const Dataset& d = fixture();
  ASSERT_EQ(d.subjects.size(), 1u);
  EXPECT_EQ(d.subjects[0].id.hex(), "1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e");
  EXPECT_EQ(d.subjects[0].kind.text(), "kova:subject/human");
  ASSERT_EQ(d.subjects[0].source_keys.size(), 1u);
  EXPECT_EQ(d.subjects[0].source_keys[0].namespace_, "bids.subject");
  EXPECT_EQ(d.subjects[0].source_keys[0].value, "sub-01");
  std::vector<std::string> channel_kinds;
  for (const auto& c : d.channels) channel_kinds.push_back(c.id.hex().substr(0, 2) + " " + c.kind.text());
  EXPECT_EQ(channel_kinds, (std::vector<std::string>{"24 eeg:channel/fp1", "36 eeg:electrode/fp1",
                                                     "37 eeg:electrode/fp2", "38 eeg:electrode/a1"}));
}

}  // namespace
}  // namespace kova
