// Writes the seed corpus of the semantic-v1 reader: the canonical documents of
// the conformance fixture and of the empty dataset.
#include <cstdio>
#include <fstream>
#include <string>

#include "conformance/semantic_matrix.h"
#include "semantic/canonical_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  auto fixture = kova::build_semantic_matrix_fixture();
  if (!fixture) return 1;
  kova::Dataset empty;
  empty.dataset_id = kova::ObjectId::filled(0x01);
  std::ofstream(dir + "/semantic_matrix.json", std::ios::binary) << kova::canonical_json(*fixture);
  std::ofstream(dir + "/empty.json", std::ios::binary) << kova::canonical_json(empty);
  return 0;
}
