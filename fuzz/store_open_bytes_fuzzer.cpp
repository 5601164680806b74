// libFuzzer target for the whole open_bytes road of the training store:
// BCS2 decoding, the bundle facts, the snapshot catalog, the root identity
// and the frame closure. For an accepted artifact:
//  - the snapshot re-encodes to exactly the catalog stored in the artifact,
//    and its identity is the store's snapshot_id and the bundle's root;
//  - every row and every present label payload resolves to a range of the
//    artifact of its declared length, its payload identity recomputes from
//    those bytes, and its verified read succeeds;
//  - the frames are exactly the payloads the rows and labels name, and the
//    artifact is exactly what the canonical bundle writer gives for its
//    catalog and payloads (apart from the reserved header bytes).
// Every refusal has a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <algorithm>

#include "bcs/decode.h"
#include "core/hash.h"
#include "invariants.h"
#include "store/store.h"
#include "training/snapshot.h"
#include "require.h"

namespace {

using kova::fuzz::require;

void check_location(const kova::store::TrainingWindowStore& store, const kova::store::PayloadLocation& location,
                    std::uint64_t logical_bytes, std::size_t size, std::vector<kova::ContentId>& named) {
  std::uint64_t end = 0;
  require(!__builtin_add_overflow(location.offset, location.length, &end) && end <= size);
  require(location.length == logical_bytes);
  const auto in_place = store.payload_in_place(location);
  require(in_place.has_value() && in_place->size() == location.length);
  require(kova::payload_content_id(location.element, *in_place) == location.payload);
  named.push_back(location.payload);
  std::vector<std::uint8_t> copy(location.length);
  require(store.read_payload(location, copy).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova;
  const std::span<const std::uint8_t> artifact(data, size);
  auto store = store::TrainingWindowStore::open_bytes(artifact);
  if (!store) {
    require(!store.error().text().empty());
    return 0;
  }
  const auto view = bcs::decode_bcs2(artifact, 0, bcs::Bcs2Limits::standard());
  require(view.has_value());
  require(view->root_identity == store->snapshot_id());
  const std::string_view catalog(reinterpret_cast<const char*>(view->root_document.data()), view->root_document.size());
  const auto encoded = training::encode_snapshot(store->snapshot());
  require(encoded.has_value() && encoded->canonical_json == catalog && encoded->snapshot_id == store->snapshot_id());

  std::vector<ContentId> named;
  for (const training::TrainingRow& row : store->rows())
    check_location(*store, store->row_location(row), row.logical_bytes, size, named);
  for (const training::TrainingLabelPayloadAssociation& label : store->snapshot().label_payloads) {
    const auto location = store->label_location(label);
    require(location.has_value() == (label.presence == training::LabelPresence::Present && label.payload.has_value()));
    if (location) check_location(*store, *location, label.payload->logical_bytes, size, named);
  }
  std::ranges::sort(named);
  named.erase(std::unique(named.begin(), named.end()), named.end());
  require(named.size() == view->frames.size());
  for (std::size_t i = 0; i < named.size(); ++i) require(view->frames[i].identity == named[i]);
  bcs::fuzz::check_view(*view, artifact);
  bcs::fuzz::check_rewrites(*view, artifact);
  return 0;
}
