// Rows delivered widened: every row in a form with a machine type, so that
// rows of any dense element reach NumPy. i24 payloads (BDF's 24-bit digital
// samples) are delivered as 32-bit integers in the machine's byte order,
// each sample sign-extended; every other payload is delivered exactly as
// stored (its element, byte order and bytes), as the plain row reads give it.
//
// Verification is that of the plain row reads, row by row:
//
//   "bytes-zero-copy"          the caller's bytes were verified when the
//                              store opened and cannot change; a stored-form
//                              row is delivered in place, an i24 row is
//                              widened from those bytes into new memory.
//   the two path backings      the stored payload is copied (from the
//                              private mapping) or read (from the locked
//                              file) into private memory and its payload
//                              identity compared with the sealed one
//                              (read_payload, with its messages) before
//                              anything is widened; i24 rows are then
//                              widened from that verified copy, so the
//                              delivered values are exactly those of the
//                              verified bytes.
//
// A batch has the bounds of resolve_batch, with one difference that follows
// from what is materialized: the byte bound (check_batch_bytes, 256 MiB)
// counts the bytes the delivery materializes, which are the delivered
// (widened) lengths: four bytes per
// i24 element, not three. A row delivered in place (a stored-form row of a
// "bytes-zero-copy" store) materializes nothing and counts nothing, so on
// that backing only the widened rows count.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/element.h"
#include "core/result.h"
#include "store/store.h"

namespace kova::store {

// How one payload is delivered widened.
struct WidenedPayload {
  PayloadLocation stored;                // the sealed payload
  ElementType element = ElementType::U8; // I32 for an i24 payload, else the stored element
  ByteOrder byte_order = ByteOrder::NotApplicable;  // the machine's order for an i24 payload, else the stored one
  std::uint64_t length = 0;              // bytes delivered
  bool widened = false;                  // true for an i24 payload: the delivered bytes are not the stored ones
};

// The delivered form of a stored payload. i24: element I32 in the
// machine's byte order, four bytes per element.
WidenedPayload widened_payload(const PayloadLocation& stored);

// Widened delivery from one store, for one call (a row or a batch): it
// keeps the private copy the path backings verify before widening, so a
// batch reuses one buffer. Not copyable; it borrows the store.
class WidenedRows {
 public:
  explicit WidenedRows(const TrainingWindowStore& store) : store_(store) {}
  WidenedRows(const WidenedRows&) = delete;
  WidenedRows& operator=(const WidenedRows&) = delete;

  // find_row, then widened_payload: NotFound with the text for an unknown id.
  Result<WidenedPayload> locate(std::string_view logical_id) const;
  // A batch, as resolve_batch resolves it: more than kMaxBatchRows ids is
  // refused before any is looked at, every id must be held (NotFound, the
  // first unknown id), and the materialized bytes (see above) are summed
  // and bounded.
  Result<std::vector<WidenedPayload>> locate_batch(std::span<const std::string_view> logical_ids) const;

  // Whether the payload is delivered as a view of the store's own bytes
  // (payload_in_place): a stored-form payload of a "bytes-zero-copy" store.
  // Every other payload is delivered through read.
  bool in_place(const WidenedPayload& payload) const;
  // Bytes delivering the payload materializes: 0 in place, else its length.
  std::uint64_t materialized_bytes(const WidenedPayload& payload) const;

  // The delivered bytes, verified as described above, into `out` (exactly
  // payload.length bytes). The messages are read_payload's ("read training
  // row: {error}" of kind Io, "training row payload changed after
  // validation: expected {sealed}, got {actual}"); nothing is widened from
  // bytes that did not verify, and on failure `out` holds nothing of
  // meaning.
  Result<void> read(const WidenedPayload& payload, std::span<std::uint8_t> out);

 private:
  const TrainingWindowStore& store_;
  std::vector<std::uint8_t> verified_;  // the path backings' verified copy of an i24 row
};

}  // namespace kova::store
