// validate_bcs2_file: verifies a SealedImmutable artifact through a
// read-only file descriptor without holding the file in memory. Memory stays
// bounded by the catalog (at most the declared catalog bound), one 128-byte
// entry, one 64 KiB read buffer and the frame list; each payload byte is
// read once and fed to its three hash states in the same pass.
#pragma once

#include <cstdint>
#include <vector>

#include "bcs/error.h"
#include "bcs/view.h"
#include "bcs/wire.h"
#include "platform/byte_source.h"

namespace kova::bcs {

// The file-backed view: the header facts that a Bcs2Artifact reports, an
// owned copy of the root document, the external references and the frame
// list. It holds no payload bytes; they are reached through
// FrameSource::descriptor on the validated descriptor.
struct Bcs2FileArtifact : Bcs2HeaderFacts {
  std::vector<std::uint8_t> root_document;
  std::vector<ContentId> external_references;
  std::vector<Bcs2Frame> frames;
  std::uint64_t file_length = 0;
  std::uint64_t catalog_offset = 0;
  std::uint64_t catalog_length = 0;
  std::uint64_t index_offset = 0;
  std::uint64_t index_length = 0;
};

// `fd` is open for reading and seekable. The descriptor's position moves;
// callers that need it rewind.
Bcs2FileResult<Bcs2FileArtifact> validate_bcs2_file(int fd, std::uint64_t supported_capabilities,
                                                    const Bcs2Limits& limits);

// The same checks of the header, the catalog (its digest and its decoding)
// and the index (every entry's kind, encoding, capabilities, order, layout
// and extent) through `source`, without reading any payload byte: each
// frame's recorded identity, storage and content digests are taken as the
// index states them and are NOT checked against the payload. A caller must
// verify every payload it hands out against its identity when it reads it.
Bcs2FileResult<Bcs2FileArtifact> read_bcs2_structure(const platform::ByteSource& source,
                                                     std::uint64_t supported_capabilities, const Bcs2Limits& limits);

}  // namespace kova::bcs
