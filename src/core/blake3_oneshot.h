// BLAKE3 of a short document given whole, with the chunk and parent
// compressions laid out by hand so that more of them share SIMD lanes than
// BLAKE3's incremental interface allows. Available where BLAKE3 is built from
// its sources (KOVA_BLAKE3_ONESHOT is then defined): the functions it needs
// are internal to the library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The largest document the one-shot path takes: 16 chunks.
#define KOVA_BLAKE3_ONESHOT_MAX 16384

// out = BLAKE3(input[0..size)), the standard 32-byte hash. Any size works;
// above KOVA_BLAKE3_ONESHOT_MAX it uses BLAKE3's incremental interface.
void kova_blake3_oneshot(const uint8_t* input, size_t size, uint8_t out[32]);

#ifdef __cplusplus
}
#endif
