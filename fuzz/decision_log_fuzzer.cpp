// libFuzzer target for the decision-log decoder. An accepted log must be its
// own canonical encoding (re-encoding gives the input bytes), its identity
// must be the hash of those bytes under the log schema, it must pass the
// structure check, and the plain reader over the parsed document must read
// the same log. Every refusal has a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/hash.h"
#include "training/decision_log.h"
#include "require.h"

namespace {

using kova::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova::training;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto log = decode_decision_log(bytes);
  if (!log) {
    require(!log.error().text().empty());
    return 0;
  }
  require(check_decision_log_structure(*log).has_value());
  const auto canonical = decision_log_canonical_json(*log);
  require(canonical.has_value() && *canonical == bytes);
  const auto id = decision_log_content_id(*log);
  require(id.has_value() && *id == kova::content_id(kDecisionLogSchema, bytes));
  auto document = JsonDocument::parse(bytes);
  require(document.has_value());
  const auto read = read_decision_log(document->root());
  require(read.has_value() && *read == *log);
  return 0;
}
