#include "store/widened.h"

#include <algorithm>
#include <bit>

#include "core/widen.h"
#include "store/failure.h"

namespace kova::store {

WidenedPayload widened_payload(const PayloadLocation& stored) {
  if (stored.element != ElementType::I24) {
    return WidenedPayload{stored, stored.element, stored.byte_order, stored.length, false};
  }
  constexpr ByteOrder kMachineOrder = std::endian::native == std::endian::little ? ByteOrder::Little : ByteOrder::Big;
  // Sealed extents are whole elements of at most 64 MiB (the frame bound),
  // so the widened length cannot overflow.
  return WidenedPayload{stored, ElementType::I32, kMachineOrder, stored.length / 3 * kWidenedI24Width, true};
}

Result<WidenedPayload> WidenedRows::locate(std::string_view logical_id) const {
  KOVA_ASSIGN_OR_RETURN(const training::TrainingRow* row, store_.find_row(logical_id));
  return widened_payload(store_.row_location(*row));
}

Result<std::vector<WidenedPayload>> WidenedRows::locate_batch(std::span<const std::string_view> logical_ids) const {
  KOVA_TRY(TrainingWindowStore::check_batch_count(logical_ids.size()));
  std::vector<WidenedPayload> out;
  out.reserve(logical_ids.size());
  for (const std::string_view id : logical_ids) {
    KOVA_ASSIGN_OR_RETURN(const training::TrainingRow* row, store_.find_row(id));
    out.push_back(widened_payload(store_.row_location(*row)));
  }
  // Every id is looked up before the bytes are counted, as resolve_batch
  // does: an unknown id is reported before the bound.
  std::vector<std::uint64_t> materialized;
  materialized.reserve(out.size());
  for (const WidenedPayload& payload : out) materialized.push_back(materialized_bytes(payload));
  KOVA_TRY(TrainingWindowStore::check_batch_bytes(materialized));
  return out;
}

bool WidenedRows::in_place(const WidenedPayload& payload) const { return !store_.materializes_rows() && !payload.widened; }

std::uint64_t WidenedRows::materialized_bytes(const WidenedPayload& payload) const {
  return in_place(payload) ? 0 : payload.length;
}

Result<void> WidenedRows::read(const WidenedPayload& payload, std::span<std::uint8_t> out) {
  if (out.size() != payload.length) return internal_fault("payload buffer does not match the delivered length");
  if (!payload.widened) {
    // The stored form: the plain verified copy (an in-place payload is read
    // from the held bytes, which is what a view would show).
    if (!store_.materializes_rows()) {
      KOVA_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> held, store_.payload_in_place(payload.stored));
      std::copy(held.begin(), held.end(), out.begin());
      return {};
    }
    return store_.read_payload(payload.stored, out);
  }
  const PayloadLocation& stored = payload.stored;
  if (!store_.materializes_rows()) {
    // The caller's immutable bytes, verified when the store opened.
    KOVA_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> held, store_.payload_in_place(stored));
    return widen_i24(held, stored.byte_order, out);
  }
  // Verified first, into private memory; widened only from that copy.
  verified_.resize(static_cast<std::size_t>(stored.length));
  KOVA_TRY(store_.read_payload(stored, verified_));
  return widen_i24(verified_, stored.byte_order, out);
}

}  // namespace kova::store
