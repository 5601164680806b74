// The catalog: one CBOR map {1: root document, 2: root identity (32 bytes),
// 3: [external references, 32 bytes each, ascending]}. The reader accepts any
// head width but only definite lengths and nothing after the map; the writer
// emits the shortest heads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bcs/error.h"
#include "core/ids.h"

namespace kova::bcs {

struct CatalogView {
  std::span<const std::uint8_t> root_document;  // borrowed from the catalog bytes
  std::vector<ContentId> external_references;   // ascending
};

// Decodes a catalog. A key-2 value that is not the 32 bytes of
// root_identity is RootIdentityMismatch; more references than index_bound
// is BoundsExceeded; every other defect is CatalogCorrupt.
Bcs2Result<CatalogView> read_catalog(std::span<const std::uint8_t> catalog, const ContentId& root_identity,
                                     std::uint32_t index_bound);

// Size of the shortest head for `value`: 1, 2, 3, 5 or 9 bytes.
std::size_t cbor_head_size(std::uint64_t value);
// Writes the shortest head of major type `major` at `out`; returns its size.
// `out` must hold cbor_head_size(value) bytes.
std::size_t write_cbor_head(std::uint8_t* out, std::uint8_t major, std::uint64_t value);

// Size of the canonical catalog of a root document of `document_length`
// bytes with no external references, or nothing if it would overflow.
std::optional<std::uint64_t> canonical_catalog_size(std::uint64_t document_length);
// Writes that catalog into `out`, which holds exactly canonical_catalog_size bytes.
void write_canonical_catalog(std::span<std::uint8_t> out, std::span<const std::uint8_t> root_document,
                             const ContentId& root_identity);

}  // namespace kova::bcs
