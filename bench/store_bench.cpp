// The Training Window Store against the inherent cost of its work, on the
// same bytes, in the same process. Each line prints the median of the store
// operation, the median of its reference and their ratio:
//   seal              vs six BLAKE3 passes over the payloads + one copy of
//                     them into new memory
//   open_bytes        vs three BLAKE3 passes + one SHA-256 pass over the
//                     artifact
//   open_path         vs that + one copy of the file through a 64 KiB loop
//   open_verified     vs two SHA-256 passes + three BLAKE3 passes over the
//                     file
//   row read (verified path, 1 MiB rows) vs pread of the row + its BLAKE3
//                     payload identity
//
// usage: kova_store_bench [rows] [row_kib] [runs]   (default 4096 256 5)
#include <blake3.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/hex.h"
#include "store/store.h"
#include "bench_timing.h"

using namespace kova;
using namespace kova::bench;
using namespace kova::store;

namespace {

volatile std::uint8_t g_sink;

void blake3_pass(std::span<const std::uint8_t> bytes) {
  std::uint8_t out[32];
  blake3_plain(bytes.data(), bytes.size(), out);
  g_sink = out[0];
}

void sha256_pass(std::span<const std::uint8_t> bytes) {
  std::uint8_t out[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  g_sink = out[0];
}

ContentId numbered(std::uint64_t n, std::uint8_t tag) {
  ContentId id = ContentId::filled(tag);
  for (int i = 0; i < 8; ++i) id.bytes[24 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return id;
}

void report(const char* name, const std::vector<double>& ours, const std::vector<double>& reference) {
  const double a = median(ours);
  const double b = median(reference);
  std::printf("%-44s %9.3f s  ref %9.3f s  ratio %.3f\n", name, a, b, a / b);
}

// One file copy through a 64 KiB read/write loop into an anonymous file.
void copy_file(const std::string& path, const std::string& tmpdir) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(tmpdir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  std::vector<std::uint8_t> buffer(65536);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(in, buffer.data(), buffer.size(), offset);
    if (n <= 0) break;
    if (::pwrite(out, buffer.data(), static_cast<std::size_t>(n), offset) != n) std::abort();
    offset += n;
  }
  ::close(in);
  ::close(out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  const std::size_t row_bytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256) * 1024;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string tmpdir = platform::File::temporary_directory();

  // One contiguous buffer holds every payload.
  std::vector<std::uint8_t> payloads(rows * row_bytes);
  for (std::size_t i = 0; i < payloads.size(); ++i) payloads[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  for (std::size_t r = 0; r < rows; ++r) std::memcpy(&payloads[r * row_bytes], &r, sizeof r);  // distinct rows

  SealingRequest request;
  request.dataset_roots = {ContentId::filled(0xd0)};
  request.decision_log_id = ContentId::filled(0x66);
  request.spec_id = ContentId::filled(0x55);
  for (std::size_t r = 0; r < rows; ++r) {
    SealingRow row;
    row.logical_id = numbered(r, 0xa0);
    row.group = numbered(r % 7, 0x11);
    row.label = numbered(r % 3, 0x22);
    row.split = numbered(r % 2, 0x33);
    row.shape = {row_bytes};
    row.payload = std::span<const std::uint8_t>(&payloads[r * row_bytes], row_bytes);
    request.rows.push_back(std::move(row));
  }
  std::printf("%zu rows of %zu KiB (%.2f GiB), %d runs\n", rows, row_bytes / 1024,
              static_cast<double>(payloads.size()) / (1 << 30), runs);

  // Sealing against six BLAKE3 passes and one copy into new memory.
  std::vector<double> seal_t, seal_ref;
  std::vector<std::uint8_t> artifact;
  for (int i = 0; i < runs; ++i) {
    seal_t.push_back(seconds([&] {
      auto sealed = seal_training_snapshot(request);
      if (!sealed) { std::fprintf(stderr, "%s\n", sealed.error().text().c_str()); std::exit(1); }
      artifact = std::move(sealed->artifact);
    }));
    seal_ref.push_back(seconds([&] {
      for (int p = 0; p < 6; ++p)
        for (std::size_t r = 0; r < rows; ++r) blake3_pass({&payloads[r * row_bytes], row_bytes});
      std::vector<std::uint8_t> copy(payloads.size());
      std::memcpy(copy.data(), payloads.data(), payloads.size());
      g_sink = copy[copy.size() / 2];
    }));
  }
  report("seal vs 6 BLAKE3 + 1 copy", seal_t, seal_ref);

  // open_bytes against three BLAKE3 passes and one SHA-256 pass.
  std::vector<double> bytes_t, bytes_ref;
  for (int i = 0; i < runs; ++i) {
    bytes_t.push_back(seconds([&] {
      auto store = TrainingWindowStore::open_bytes(artifact);
      if (!store) std::exit(2);
    }));
    bytes_ref.push_back(seconds([&] {
      for (int p = 0; p < 3; ++p) blake3_pass(artifact);
      sha256_pass(artifact);
    }));
  }
  report("open_bytes vs 3 BLAKE3 + 1 SHA-256", bytes_t, bytes_ref);

  const std::string path = tmpdir + "/kova-store-bench.bcs2";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, artifact.data(), artifact.size()) != static_cast<ssize_t>(artifact.size())) std::abort();
    ::close(fd);
  }
  std::string digest;
  {
    std::uint8_t out[32];
    unsigned len = 0;
    EVP_Digest(artifact.data(), artifact.size(), out, &len, EVP_sha256(), nullptr);
    digest = to_hex(std::span<const std::uint8_t>(out, 32));
  }
  // The file is read back through the page cache from here on: its bytes
  // are no longer needed in memory.
  std::vector<std::uint8_t>().swap(payloads);

  std::vector<double> path_t, path_ref;
  for (int i = 0; i < runs; ++i) {
    path_t.push_back(seconds([&] {
      auto store = TrainingWindowStore::open_path(path);
      if (!store) { std::fprintf(stderr, "%s\n", store.error().text().c_str()); std::exit(3); }
    }));
    path_ref.push_back(seconds([&] {
      copy_file(path, tmpdir);
      for (int p = 0; p < 3; ++p) blake3_pass(artifact);
      sha256_pass(artifact);
    }));
  }
  report("open_path vs 3 BLAKE3 + 1 SHA-256 + 1 copy", path_t, path_ref);

  std::vector<double> verified_t, verified_ref;
  for (int i = 0; i < runs; ++i) {
    verified_t.push_back(seconds([&] {
      auto store = TrainingWindowStore::open_verified_path(path, digest);
      if (!store) { std::fprintf(stderr, "%s\n", store.error().text().c_str()); std::exit(4); }
    }));
    verified_ref.push_back(seconds([&] {
      sha256_pass(artifact);
      sha256_pass(artifact);
      for (int p = 0; p < 3; ++p) blake3_pass(artifact);
    }));
  }
  report("open_verified vs 2 SHA-256 + 3 BLAKE3", verified_t, verified_ref);

  // Row reads on the verified path: every row, against pread + identity.
  {
    auto store = TrainingWindowStore::open_verified_path(path, digest);
    if (!store) std::exit(5);
    std::vector<std::uint8_t> out(row_bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<double> read_t, read_ref;
    for (int i = 0; i < runs; ++i) {
      read_t.push_back(seconds([&] {
        for (const auto& row : store->rows())
          if (!store->read_payload(store->row_location(row), out)) std::exit(6);
      }));
      read_ref.push_back(seconds([&] {
        for (const auto& row : store->rows()) {
          const PayloadLocation l = store->row_location(row);
          if (::pread(fd, out.data(), out.size(), static_cast<off_t>(l.offset)) != static_cast<ssize_t>(out.size()))
            std::abort();
          g_sink = payload_content_id(ElementType::U8, out).bytes[0];
        }
      }));
    }
    ::close(fd);
    report("verified row reads vs pread + identity", read_t, read_ref);
  }
  ::unlink(path.c_str());
  return 0;
}
