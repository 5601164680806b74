// BCS2 against the inherent cost of its work, with the same BLAKE3 library
// in the same process. Prints medians and ratios:
//   decode_bcs2        vs three plain BLAKE3 passes per frame
//   validate_bcs2_file vs the same three passes (file in the page cache)
//   seal_bcs2_bundle   vs the six passes it makes (identity, storage and
//                      content digests, then the three of its self-check)
//                      plus one copy of the payload into a fresh buffer
// and the peak memory each adds (VmHWM after resetting it).
//
// usage: kova_bcs2_bench [frames] [frame_bytes] [runs]
#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bcs/decode.h"
#include "bcs/file.h"
#include "bcs/writer.h"
#include "bench_timing.h"

using namespace kova;
using namespace kova::bench;
using namespace kova::bcs;

namespace {

}  // namespace

// With no arguments this runs 4096 frames of 256 KiB each (1 GiB of payload) for 5 runs; every
// operation and its reference work on the same bytes in one process.
int main(int argc, char** argv) {
  const std::size_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  const std::size_t frame_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256 * 1024;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const Bcs2Limits limits = Bcs2Limits::standard();

  // Distinct pseudo-random payloads in one buffer (the caller's memory).
  std::vector<std::uint8_t> source(frames * frame_bytes);
  // Each step is an xorshift64 update with shifts 13, 7 and 17; the seed must be nonzero, because
  // xorshift maps zero to zero.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < source.size(); i += 8) {
    x ^= x << 13; x ^= x >> 7; x ^= x << 17;
    // The min handles a final chunk shorter than 8 bytes when the buffer size is not a multiple of
    // 8.
    std::memcpy(&source[i], &x, std::min<std::size_t>(8, source.size() - i));
  }
  std::vector<Bcs2PayloadDescriptor> payloads;
  for (std::size_t f = 0; f < frames; ++f) {
    // Each descriptor borrows a subspan of source without copying it, so source must outlive
    // payloads; the element type cycles through 15 values by f % 15.
    payloads.push_back({std::span(source).subspan(f * frame_bytes, frame_bytes), static_cast<ElementType>(f % 15), 0});
  }
  const std::string doc = "{\"bench\":true}";
  const std::span<const std::uint8_t> doc_bytes(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size());
  const ContentId root = ContentId::filled(7);

  // Sealing once, outside the timed loop, gives the image that decode, validation and the
  // temporary file all read.
  auto sealed = seal_bcs2_bundle(root, doc_bytes, 0x00030001, payloads, limits);
  require(static_cast<bool>(sealed), "seal");
  const std::vector<std::uint8_t> image = std::move(*sealed);
  auto view = decode_bcs2(image, 0, limits);
  require(static_cast<bool>(view), "decode");
  std::vector<std::span<const std::uint8_t>> frame_bytes_in_image;
  // Hashing these spans inside the image makes the reference passes read the same bytes that
  // decode_bcs2 reads.
  for (const auto& f : view->frames) frame_bytes_in_image.push_back(view->payload(f));

  char path[] = "/tmp/kova-bcs2-bench-XXXXXX";
  const int wfd = ::mkstemp(path);
  require(wfd >= 0, "temporary file");
  // write may return fewer bytes than asked, so the loop advances by n until the whole image is
  // written.
  for (std::size_t done = 0; done < image.size();) {
    const ssize_t n = ::write(wfd, image.data() + done, image.size() - done);
    require(n > 0, "write");
    done += static_cast<std::size_t>(n);
  }
  ::close(wfd);
  const int fd = ::open(path, O_RDONLY);
  ::unlink(path);
  require(fd >= 0, "open");

  std::uint8_t sink[32];
  // Each frame is hashed count times before the next frame, which keeps it hot in cache between
  // passes.
  auto passes = [&](int count) {
    for (const auto& p : frame_bytes_in_image)
      for (int k = 0; k < count; ++k) blake3_plain(p.data(), p.size(), sink);
  };
  // Each call allocates a fresh buffer, hashes every payload six times, then copies the whole
  // source once; reading one byte of the copy into sink keeps the copy in use.
  auto seal_reference = [&] {
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[source.size()]);
    for (const auto& p : payloads) {
      for (int k = 0; k < 6; ++k) blake3_plain(p.bytes.data(), p.bytes.size(), sink);
    }
    std::memcpy(copy.get(), source.data(), source.size());
    sink[0] ^= copy[source.size() / 2];
  };

  std::vector<double> ref3, dec, val, ref_seal, seal;
  // Each run measures all five operations in turn, so every median is taken over the same number
  // of samples; median picks v[size/2], the upper middle value when runs is even.
  for (int r = 0; r < runs; ++r) {
    ref3.push_back(seconds([&] { passes(3); }));
    dec.push_back(seconds([&] { require(static_cast<bool>(decode_bcs2(image, 0, limits)), "decode"); }));
    val.push_back(seconds([&] {
      require(static_cast<bool>(validate_bcs2_file(fd, 0, limits)), "validate");
    }));
    ref_seal.push_back(seconds(seal_reference));
    seal.push_back(seconds([&] { require(static_cast<bool>(seal_bcs2_bundle(root, doc_bytes, 0x00030001, payloads, limits)), "seal"); }));
  }

  const double mib_image = static_cast<double>(image.size()) / (1024.0 * 1024.0);
  // The frame list is sized from capacity, not size, so it counts all reserved memory.
  const double frame_list_mib = static_cast<double>(view->frames.capacity() * sizeof(Bcs2Frame)) / (1024.0 * 1024.0);
  // Peak memory is measured once per operation, after the timing loop, and each result is
  // discarded.
  const double mem_decode = peak_added_mib([&] { (void)decode_bcs2(image, 0, limits); });
  const double mem_validate = peak_added_mib([&] { (void)validate_bcs2_file(fd, 0, limits); });
  const double mem_seal = peak_added_mib([&] { (void)seal_bcs2_bundle(root, doc_bytes, 0x00030001, payloads, limits); });
  ::close(fd);

  std::printf("BCS2 benchmark: %zu frames x %zu bytes, image %.1f MiB, %d runs, medians\n", frames, frame_bytes,
              mib_image, runs);
  std::printf("  %-44s %8.3f s\n", "reference: 3 BLAKE3 passes per frame", median(ref3));
  std::printf("  %-44s %8.3f s   ratio %.3f (target <= 1.15)\n", "decode_bcs2", median(dec), median(dec) / median(ref3));
  std::printf("  %-44s %8.3f s   ratio %.3f (target <= 1.25)\n", "validate_bcs2_file (page cache)", median(val),
              median(val) / median(ref3));
  std::printf("  %-44s %8.3f s\n", "reference: 6 BLAKE3 passes + 1 copy", median(ref_seal));
  std::printf("  %-44s %8.3f s   ratio %.3f (target <= 1.20)\n", "seal_bcs2_bundle", median(seal),
              median(seal) / median(ref_seal));
  std::printf("  peak memory added: decode %.1f MiB, validate_bcs2_file %.1f MiB, seal %.1f MiB "
              "(image %.1f MiB + frame list %.2f MiB)\n",
              mem_decode, mem_validate, mem_seal, mib_image, frame_list_mib);
  // The exit status depends on the hash sink, so the reference hashing has an observable result;
  // it is 1 only when the first two sink bytes equal that exact pair.
  return sink[0] == 0xfe && sink[1] == 0xed ? 1 : 0;
}
