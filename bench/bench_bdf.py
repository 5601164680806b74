"""BDF rows (24-bit samples) delivered widened against EDF rows (16-bit samples) delivered plain.

The same windows, once sealed as BDF stores them (element i24, little-endian) and once as EDF stores
them (element i16, little-endian), with equal shapes and so equal sample counts. Each store is opened
with ``TrainingWindowStore.open_verified_path``: every row is read from the file and verified against
its sealed payload identity as it is delivered. The road measured is a pass over all rows in batches
of 32:

  BDF: ``batch_numpy_widened`` (int32 arrays of the sign-extended samples)
  EDF: ``batch_numpy`` (int16 arrays), the reference

Goal: BDF rows/s at least 0.8x EDF rows/s.

The BDF road necessarily does more per row: it reads and hashes 1.5x the bytes (three bytes a sample
against two) and materializes 2x (four against two). Two more references in the same run show where
that puts the floor: rows of the stored size (u8 rows of three bytes a sample) through ``batch_numpy``,
which read and hash what BDF reads and hashes and materialize less than it must; and i32 rows through
``batch_numpy``, which materialize what BDF materializes but read and hash more. The same ratios for
the other two openers, where rows come from memory, are printed as context.

The machine may be shared: the roads are timed batch by batch in alternation, each ratio is taken
over one pass and the figure printed is the median over the passes.

Usage: python bench/bench_bdf.py [--repeat N] [--rows R] [--batch B]
"""

from __future__ import annotations

import argparse
import hashlib
import os
import statistics
import tempfile
import time

import numpy

import kova

SHAPES = ((11, 400), (64, 256))  # channels x samples: 11 signals of 2 s at 200 Hz; 64 of 1 s at 256 Hz


def key(i: int) -> str:
    return i.to_bytes(32, "big").hex()


def samples(count: int, shape: tuple[int, int], seed: int) -> numpy.ndarray:
    """Digital samples spanning the whole 24-bit range, the edges included."""
    rng = numpy.random.default_rng(seed)
    out = rng.integers(-(1 << 23), 1 << 23, size=(count, *shape), dtype=numpy.int32)
    out[:, 0, :2] = (-(1 << 23), (1 << 23) - 1)
    return out


def i24_le(values: numpy.ndarray) -> bytes:
    return values.astype("<i4").view(numpy.uint8).reshape(-1, 4)[:, :3].tobytes()


def seal(payloads: list[bytes], element: str, shape: tuple[int, ...]) -> bytes:
    order = "not-applicable" if element == "u8" else "little"
    rows = [{"logical_id": key(i + 1), "group": key(1), "label": key(2), "split": key(3), "element": element,
             "byte_order": order, "shape": list(shape), "payload": p} for i, p in enumerate(payloads)]
    return kova.seal_training_snapshot(dataset_roots=[key(9)], profile="balanced", rows=rows, label_payloads=[],
                                       decision_log_id=key(7), spec_id=key(8))["artifact"]


def open_store(kind: str, artifact: bytes, path: str) -> kova.TrainingWindowStore:
    if kind == "open_bytes":
        return kova.TrainingWindowStore.open_bytes(artifact)
    with open(path, "wb") as f:
        f.write(artifact)
    if kind == "open_path":
        return kova.TrainingWindowStore.open_path(path)
    return kova.TrainingWindowStore.open_verified_path(path, hashlib.sha256(artifact).hexdigest())


def alternating_passes(roads: list, batches: list[list[str]], repeat: int) -> list[list[float]]:
    """Seconds per pass of each road over all batches, the roads timed batch by batch in turn."""
    clock = time.perf_counter
    for road in roads:  # warm-up: page cache, allocator, numpy
        for batch in batches:
            road(batch)
    passes = []
    for r in range(repeat):
        totals = [0.0] * len(roads)
        order = list(range(len(roads)))
        if r % 2:
            order.reverse()
        for batch in batches:
            for i in order:
                start = clock()
                roads[i](batch)
                totals[i] += clock() - start
        passes.append(totals)
    return passes


def bench_shape(shape: tuple[int, int], rows: int, batch: int, repeat: int, work: str) -> None:
    values = samples(rows, shape, seed=shape[0])
    bdf_payloads = [i24_le(v) for v in values]
    # EDF holds 16-bit samples: the same windows, scaled down into range.
    edf_payloads = [(v >> 8).astype("<i2").tobytes() for v in values]
    artifacts = {
        "bdf": seal(bdf_payloads, "i24", shape),
        "edf": seal(edf_payloads, "i16", shape),
        "stored": seal(bdf_payloads, "u8", (shape[0], shape[1] * 3)),
        "i32": seal([v.astype("<i4").tobytes() for v in values], "i32", shape),
    }
    for kind in ("open_verified_path", "open_path", "open_bytes"):
        stores = {name: open_store(kind, artifact, os.path.join(work, f"{name}-{shape[0]}.kova"))
                  for name, artifact in artifacts.items()}
        ids = stores["bdf"].row_ids
        assert all(s.row_ids == ids for s in stores.values())
        batches = [ids[i:i + batch] for i in range(0, len(ids), batch)]
        # The delivered arrays are the sealed samples.
        first = stores["bdf"].batch_numpy_widened(ids[:2])
        assert first[0].dtype == numpy.int32 and numpy.array_equal(first[0], values[0])
        assert numpy.array_equal(stores["edf"].batch_numpy(ids[:1])[0], (values[0] >> 8).astype(numpy.int16))
        roads = [stores["edf"].batch_numpy, stores["bdf"].batch_numpy_widened, stores["stored"].batch_numpy,
                 stores["i32"].batch_numpy]
        passes = alternating_passes(roads, batches, repeat)
        edf, bdf, stored, wide = (statistics.median(p[i] for p in passes) for i in range(4))
        ratio = statistics.median(p[0] / p[1] for p in passes)
        stored_ratio = statistics.median(p[0] / p[2] for p in passes)
        wide_ratio = statistics.median(p[0] / p[3] for p in passes)
        bdf_vs_wide = statistics.median(p[3] / p[1] for p in passes)
        goal = "(goal >= 0.8x)" if kind == "open_verified_path" else "(context)"
        print(f"{kind} {shape[0]} x {shape[1]} samples, {rows} rows, batches of {batch}:")
        print(f"  EDF i16 batch_numpy {rows / edf:,.0f} rows/s, BDF i24 batch_numpy_widened {rows / bdf:,.0f} "
              f"rows/s: ratio {ratio:.2f}x {goal}")
        print(f"  floor: stored-size u8 rows {rows / stored:,.0f} rows/s ({stored_ratio:.2f}x of EDF), "
              f"i32 rows {rows / wide:,.0f} rows/s ({wide_ratio:.2f}x of EDF; BDF is {bdf_vs_wide:.2f}x of them)")
        del stores


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--rows", type=int, default=1024)
    parser.add_argument("--batch", type=int, default=32)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kova-bench-bdf-") as work:
        for shape in SHAPES:
            bench_shape(shape, args.rows, args.batch, args.repeat, work)


if __name__ == "__main__":
    main()
