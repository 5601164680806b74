// libFuzzer target for the snapshot catalog decoder. The snapshot's
// internal header gives this driver the decoder's two readers: the reader
// of the exact canonical layout and the general reader over the parsed
// document.
// Checks, for any input:
//  - decode_snapshot_catalog agrees with the general road alone (parse,
//    read, check, write back, compare): the same snapshot, or the same
//    message;
//  - whatever the canonical-layout reader accepts, the general reader reads
//    as the same record, and writing it gives the input bytes back;
//  - an accepted catalog re-encodes (encode_snapshot) to exactly its bytes,
//    its identity is the hash of those bytes under its schema, and the
//    schema is one of the four versions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.h"
#include "require.h"
#include "training/snapshot_internal.h"

namespace {

using kova::fuzz::require;

// decode_snapshot_catalog without its canonical-layout shortcut.
kova::training::TrainingResult<kova::training::TrainingSnapshot> decode_general(std::string_view bytes) {
  using namespace kova::training;
  using namespace kova::training::snapshot_detail;
  if (bytes.size() > kMaxCanonicalJsonBytes) return training_fail(TrainingErrorKind::CatalogNotCanonical);
  KOVA_ASSIGN_OR_RETURN(const JsonDocument document, JsonDocument::parse(bytes));
  KOVA_ASSIGN_OR_RETURN(TrainingSnapshot s, read_snapshot(document.root()));
  KOVA_TRY(check_snapshot(s));
  std::string canonical;
  CanonicalWriter w(canonical);
  write_snapshot(w, s);
  KOVA_TRY(w.finish());
  if (canonical != bytes) return training_fail(TrainingErrorKind::CatalogNotCanonical);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova::training;
  using namespace kova::training::snapshot_detail;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto decoded = decode_snapshot_catalog(bytes);
  const auto general = decode_general(bytes);
  require(decoded.has_value() == general.has_value());
  if (!decoded) {
    require(!decoded.error().text().empty());
    require(decoded.error().text() == general.error().text());
  } else {
    require(*decoded == *general);
  }

  if (const std::optional<TrainingSnapshot> fast = read_canonical_snapshot(bytes)) {
    auto document = JsonDocument::parse(bytes);
    require(document.has_value());
    auto read = read_snapshot(document->root());
    require(read.has_value() && *read == *fast);
    std::string written;
    CanonicalWriter w(written);
    write_snapshot(w, *fast);
    require(w.finish().has_value() && written == bytes);
  }

  if (decoded) {
    const std::optional<unsigned> version = decoded->version();
    require(version.has_value() && *version >= 1 && *version <= 4);
    require(decoded->sealed);
    const auto encoded = encode_snapshot(*decoded);
    require(encoded.has_value());
    require(encoded->canonical_json == bytes);
    require(encoded->snapshot_id == kova::content_id(decoded->schema, bytes));
  }
  return 0;
}
