// BLAKE3's incremental interface hashes a run of whole chunks on its wide
// path only when the run is a power of two at an aligned position, and the
// chunks after the largest such run one block at a time. A short document is
// known whole here, so every chunk but a partial last one goes through one
// hash_many call (its lanes padded up to the SIMD width: a wasted lane costs
// less than a serial chunk), and the parents of each tree level through
// another. The tree is the standard one: pairing adjacent chaining values
// level by level, an odd one carried up, builds BLAKE3's left-complete tree.
#include "core/blake3_oneshot.h"

#include <string.h>

#include "blake3_impl.h"

enum { kChunk = BLAKE3_CHUNK_LEN, kBlock = BLAKE3_BLOCK_LEN, kMaxChunks = KOVA_BLAKE3_ONESHOT_MAX / kChunk };

// Lanes for k inputs: the SIMD widths BLAKE3 dispatches to are 4, 8 and 16.
static size_t padded_lanes(size_t k) {
  if (k <= 1) return k;
  if (k <= 4) return 4;
  if (k <= 8) return 8;
  return 16;
}

// Copies n (at most 64) bytes with a few fixed-size moves, overlapping where
// n is not a multiple of their size: a variable-length memcpy here becomes a
// string instruction whose start-up costs more than the copy.
static inline void copy_tail(uint8_t* to, const uint8_t* from, size_t n) {
  if (n >= 32) {
    memcpy(to, from, 32);
    memcpy(to + n - 32, from + n - 32, 32);
  } else if (n >= 16) {
    memcpy(to, from, 16);
    memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    memcpy(to, from, 8);
    memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    memcpy(to, from, 4);
    memcpy(to + n - 4, from + n - 4, 4);
  } else if (n != 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Chaining value of one chunk of 1..1024 bytes, compressed block by block;
// `extra` adds ROOT when the chunk is the whole document.
static void chunk_cv(const uint8_t* input, size_t size, uint64_t counter, uint8_t extra, uint32_t cv[8]) {
  memcpy(cv, IV, sizeof(uint32_t) * 8);
  uint8_t flags = CHUNK_START;
  while (size > kBlock) {
    blake3_compress_in_place(cv, input, kBlock, counter, flags);
    flags = 0;
    input += kBlock;
    size -= kBlock;
  }
  uint8_t block[BLAKE3_BLOCK_LEN] = {0};
  copy_tail(block, input, size);
  blake3_compress_in_place(cv, block, (uint8_t)size, counter, (uint8_t)(flags | CHUNK_END | extra));
}

void kova_blake3_oneshot(const uint8_t* input, size_t size, uint8_t out[32]) {
  if (size > KOVA_BLAKE3_ONESHOT_MAX) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, input, size);
    blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
    return;
  }
  uint32_t cv[8];
  if (size <= kChunk) {
    chunk_cv(input, size, 0, ROOT, cv);
    store_cv_words(out, cv);
    return;
  }
  const size_t chunks = (size + kChunk - 1) / kChunk;
  // Whole chunks share lanes; a partial last chunk is compressed alone.
  const size_t whole = size % kChunk == 0 ? chunks : chunks - 1;
  uint8_t cvs[kMaxChunks * BLAKE3_OUT_LEN];
  const uint8_t* lanes[kMaxChunks];
  const size_t width = padded_lanes(whole);
  for (size_t i = 0; i < width; ++i) lanes[i] = input + kChunk * (i < whole ? i : 0);
  uint8_t lane_out[kMaxChunks * BLAKE3_OUT_LEN];
  blake3_hash_many(lanes, width, kChunk / kBlock, IV, 0, true, 0, CHUNK_START, CHUNK_END, lane_out);
  memcpy(cvs, lane_out, whole * BLAKE3_OUT_LEN);
  if (whole != chunks) {
    chunk_cv(input + kChunk * whole, size - kChunk * whole, whole, 0, cv);
    store_cv_words(cvs + BLAKE3_OUT_LEN * whole, cv);
  }
  // Parent levels until two chaining values remain; adjacent values in cvs
  // are exactly a parent's 64-byte block.
  size_t count = chunks;
  while (count > 2) {
    const size_t pairs = count / 2;
    const size_t parent_width = padded_lanes(pairs);
    for (size_t i = 0; i < parent_width; ++i) lanes[i] = cvs + 2 * BLAKE3_OUT_LEN * (i < pairs ? i : 0);
    blake3_hash_many(lanes, parent_width, 1, IV, 0, false, PARENT, 0, 0, lane_out);
    if (count % 2 != 0) memcpy(lane_out + BLAKE3_OUT_LEN * pairs, cvs + BLAKE3_OUT_LEN * (count - 1), BLAKE3_OUT_LEN);
    count = pairs + count % 2;
    memcpy(cvs, lane_out, count * BLAKE3_OUT_LEN);
  }
  memcpy(cv, IV, sizeof(uint32_t) * 8);
  blake3_compress_in_place(cv, cvs, kBlock, 0, PARENT | ROOT);
  store_cv_words(out, cv);
}
