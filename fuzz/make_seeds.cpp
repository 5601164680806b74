// Writes the seed corpus into the directory given as the only argument.
#include <cstdio>
#include <string>

#include "bcs/writer.h"
#include "fixtures.h"

using namespace kova;
using namespace kova::bcs;
using namespace kova::bcs::testing;

namespace {

// Failures to open or fully write are only reported through perror; the seed is skipped and main
// still returns 0.
void write(const std::string& dir, const std::string& name, const Bytes& bytes) {
  const std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::perror(path.c_str());
  if (f != nullptr) std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  // Anything other than a single directory argument exits with 2 before writing.
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const auto limits = Bcs2Limits::standard();
  const ContentId root = ContentId::filled(0x42);
  write(dir, "root_only", *encode_bcs2_root(1, 0x00030001, root, bytes_of("{\"root\":1}"), limits));
  write(dir, "bundle_empty", *seal_bcs2_bundle(root, bytes_of("{}"), 0x00030002, {}, limits));
  // Three patterned payloads of 40, 7 and 300 bytes with capabilities 0, 1 and 2, plus an empty
  // Bytes payload.
  const Bytes a = pattern(40, 1), b = pattern(7, 2), c = pattern(300, 3);
  const std::vector<Bcs2PayloadDescriptor> payloads{
      {a, ElementType::F32, 0}, {b, ElementType::U8, 1}, {c, ElementType::I16, 2}, {{}, ElementType::Bytes, 0}};
  write(dir, "bundle", *seal_bcs2_bundle(root, bytes_of("{\"rows\":3}"), 0x00030005, payloads, limits));
  write(dir, "embedded_raw_semantic", base_image());
  ImageSpec refs;
  // An image with two ascending external references and one 20-byte raw frame.
  refs.refs = {ContentId::filled(1), ContentId::filled(2)};
  refs.frames.push_back(TestFrame::raw(pattern(20, 4)));
  write(dir, "refs_raw", build_image(refs));
  // g0 keeps every default; g1 differs by its root identity and one empty raw frame, giving a
  // two-generation image.
  ImageSpec g0, g1;
  g1.root = ContentId::filled(0x43);
  g1.frames.push_back(TestFrame::raw({}));
  write(dir, "generational", build_generational({g0, g1}).bytes);
  return 0;
}
