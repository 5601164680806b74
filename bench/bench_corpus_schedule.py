"""The corpus epoch schedule at scale, simulated without artifacts.

A corpus of N rows in S shards (each shard's epoch a run of positions, as
``EpochLayout`` sees it) is laid out for W = 8, 64 and 1,024 ranks. Per rank:
the time and peak memory (tracemalloc, which sees NumPy's buffers) to compute
the rank's positions, the shards it touches, and the mixing of its delivery
order: distinct recordings among 32 consecutive positions, where each shard
holds R recordings and a shard's own epoch is a uniform shuffle of its rows.

Reference, in the same run: a uniform shuffle of all N positions (what a
sampler without locality does: ``rng.permutation(N)[r::W]``), its time and
peak memory, its shards per rank and its mixing.

    python bench/bench_corpus_schedule.py [--rows 100000000] [--shards 3000] [--partitions 1024]
"""

from __future__ import annotations

import argparse
import hashlib
import os
import sys
import time
import tracemalloc

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))
from kova_edf.corpus import EpochLayout  # noqa: E402


def measure(function):
    tracemalloc.start()
    started = time.perf_counter()
    result = function()
    seconds = time.perf_counter() - started
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return result, seconds, peak


def distinct_per_window(recordings: np.ndarray, window: int = 32, samples: int = 2000) -> float:
    """Mean distinct recordings among ``window`` consecutive positions, over evenly spaced windows."""
    starts = np.linspace(0, len(recordings) - window, num=min(samples, len(recordings) - window + 1)).astype(np.int64)
    return float(np.mean([len(np.unique(recordings[s:s + window])) for s in starts]))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000_000)
    parser.add_argument("--shards", type=int, default=3000)
    parser.add_argument("--partitions", type=int, default=1024)
    parser.add_argument("--interleave", type=int, default=16)
    parser.add_argument("--recordings-per-shard", type=int, default=18)
    parser.add_argument("--worlds", default="8,64,1024")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    # Shard epochs of unequal length (as sealing leaves them), summing to a multiple of P.
    base = args.rows // args.shards
    lengths = rng.integers(base * 9 // 10, base * 11 // 10, size=args.shards)
    lengths[-1] += (-int(lengths.sum())) % args.partitions
    total = int(lengths.sum())
    draws = [hashlib.sha256(i.to_bytes(4, "little")).digest() for i in range(args.shards)]
    layout, layout_seconds, _ = measure(lambda: EpochLayout(lengths.tolist(), draws, args.partitions, args.interleave))
    recordings_per = args.recordings_per_shard

    def recording_of(shards: np.ndarray, positions: np.ndarray) -> np.ndarray:
        # A shard's epoch is a shuffle of its rows: position q's recording is a fixed random draw.
        mixed = (positions * 0x9E3779B97F4A7C15 + shards.astype(np.uint64) * 0xBF58476D1CE4E5B9) >> np.uint64(40)
        return shards.astype(np.int64) * recordings_per + (mixed % np.uint64(recordings_per)).astype(np.int64)

    print(f"corpus: {total:,} rows in {args.shards:,} shards, P = {args.partitions}, G = {args.interleave}, "
          f"{recordings_per} recordings per shard; layout built in {layout_seconds * 1e3:.1f} ms")
    starts = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    print(f"{'W':>6} {'rank rows':>12} {'kova s':>8} {'ref s':>8} {'ratio':>6} {'kova MB':>8} {'ref MB':>8} "
          f"{'shards':>7} {'ref shards':>10} {'mix':>6} {'ref mix':>8}")
    reference_cache = {}
    for world in (int(w) for w in args.worlds.split(",")):
        (globals_, shards, positions), seconds, peak = measure(lambda: layout.rank_positions(0, world))
        mix = distinct_per_window(recording_of(shards, positions.astype(np.uint64)))
        if "perm" not in reference_cache:
            reference_cache["perm"] = measure(lambda: np.random.default_rng(1).permutation(total))
        permutation, ref_seconds, ref_peak = reference_cache["perm"]
        mine = permutation[0::world]
        ref_shards_of = np.searchsorted(starts, mine, side="right") - 1
        ref_mix = distinct_per_window(recording_of(ref_shards_of.astype(np.int32),
                                                   (mine - starts[ref_shards_of]).astype(np.uint64)))
        ratio = seconds / ref_seconds
        print(f"{world:>6} {len(globals_):>12,} {seconds:>8.2f} {ref_seconds:>8.2f} {ratio:>6.2f} {peak / 1e6:>8.0f} "
              f"{ref_peak / 1e6:>8.0f} {len(np.unique(shards)):>7} {len(np.unique(ref_shards_of)):>10} "
              f"{mix:>6.1f} {ref_mix:>8.1f}")
        del globals_, shards, positions


if __name__ == "__main__":
    main()
