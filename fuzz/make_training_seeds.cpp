// Writes the seed corpora of the training targets into the directory given
// as the only argument: sealed training artifacts of every snapshot version
// (store/), their catalogs (catalog/), the decision log embedded in the
// version 4 snapshot (decision_log/), and all of those documents plus the
// semantic documents for the JSON reader (json/), and the semantic documents
// each behind the byte naming its role (semantic/).
#include <cstdio>
#include <string>
#include <vector>

#include "bcs/decode.h"
#include "store_fixtures.h"
#include "training/decision_log.h"
#include "training/semantic_document.h"

using namespace kova;
using namespace kova::store::testing;

namespace {

void write(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::perror(path.c_str());
  if (f != nullptr) std::fclose(f);
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const Authority a = authority();

  struct Version {
    std::string name;
    Fixture fixture;
  };
  std::vector<Version> versions;
  versions.push_back({"v1", legacy_fixture(2, 4, false)});
  versions.push_back({"v2", legacy_fixture(3, 4, true)});
  versions.push_back({"v3", legacy_fixture(3, 4, true)});
  make_v3(versions.back().fixture, a);
  versions.push_back({"v4", legacy_fixture(3, 4, true)});
  make_v4(versions.back().fixture, a);
  versions.push_back({"v4_one_row", legacy_fixture(1, 2, false)});
  make_v4(versions.back().fixture, a);

  int status = 0;
  for (const Version& v : versions) {
    const auto sealed = store::seal_training_snapshot(v.fixture.request);
    if (!sealed) {
      std::fprintf(stderr, "sealing %s: %s\n", v.name.c_str(), sealed.error().text().c_str());
      status = 1;
      continue;
    }
    write(dir + "/store/" + v.name, text_of(sealed->artifact));
    const auto view = bcs::decode_bcs2(sealed->artifact, 0, bcs::Bcs2Limits::standard());
    if (!view) {
      status = 1;
      continue;
    }
    const std::string_view catalog = text_of(view->root_document);
    write(dir + "/catalog/" + v.name, catalog);
    write(dir + "/json/catalog_" + v.name, catalog);
    const auto snapshot = training::decode_snapshot_catalog(catalog);
    if (snapshot && snapshot->decision_log) {
      const auto log = training::decision_log_canonical_json(*snapshot->decision_log);
      if (log) {
        write(dir + "/decision_log/" + v.name, *log);
        write(dir + "/json/decision_log_" + v.name, *log);
      }
    }
  }
  // A log without records and one with several, bound to the same spec.
  std::vector<training::DecisionRecord> records;
  for (std::uint64_t i = 0; i < 3; ++i) {
    training::DecisionRecord r = a.record;
    r.sequence = i;
    r.activation_barrier = i * 2;
    records.push_back(r);
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{3}}) {
    const auto sealed = training::seal_decision_log(a.spec, {records.begin(), records.begin() + n});
    if (sealed) write(dir + "/decision_log/records_" + std::to_string(n), sealed->canonical_json);
  }
  for (std::size_t role = 0; role < a.documents.size(); ++role) {
    write(dir + "/json/semantic_" + std::to_string(role), a.documents[role]);
    write(dir + "/semantic/" + std::to_string(role), std::string(1, static_cast<char>(role)) + a.documents[role]);
  }
  // A definition with every kind of value, under one role.
  const auto role = training::TrainingSemanticRole::Window;
  const std::string rich = R"({"definition":{"a":[-1,0,7,true,false,null,"x\u0001é"],"b":{},"c":[[]]},"schema":")" +
                           std::string(training::semantic_role_domain(role)) + R"("})";
  write(dir + "/semantic/rich", std::string(1, static_cast<char>(role)) + rich);
  write(dir + "/json/scalars", R"({"a":[-1,0,1.5,true,false,null],"b":"\u00e9\n","c":{}})");
  return status;
}
