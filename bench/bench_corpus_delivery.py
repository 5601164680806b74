"""Rows per second through WindowIterableDataset over a corpus of many shards against the
same windows sealed into one artifact, in the same run (batches of 32, num_workers=0, one
torch thread; the median of paired runs). The ratio is the figure: goal >= 0.9.

    python bench/bench_corpus_delivery.py [--repeat 5] [--recordings 40]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import torch  # noqa: E402

from kova_edf import WindowIterableDataset, cut_windows, read_edf, seal_windows  # noqa: E402


def write(path: str, k: int, channels: int = 8, rate: int = 128, seconds: int = 60) -> None:
    import pyedflib

    writer = pyedflib.EdfWriter(path, channels, file_type=pyedflib.FILETYPE_EDFPLUS)
    writer.setSignalHeaders([dict(label=f"EEG {i}", dimension="uV", sample_frequency=rate, physical_max=187.5,
                                  physical_min=-187.5, digital_max=2047, digital_min=-2048, transducer="",
                                  prefilter="") for i in range(channels)])
    rng = np.random.default_rng(k)
    writer.writeSamples([rng.integers(-2048, 2048, seconds * rate).astype(np.int32) for _ in range(channels)],
                        digital=True)
    writer.close()


def epoch_rate(dataset: WindowIterableDataset, epoch: int) -> float:
    dataset.set_epoch(epoch)
    started, rows = time.perf_counter(), 0
    for batch in dataset:
        rows += len(batch["global_index"])
    return rows / (time.perf_counter() - started)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--recordings", type=int, default=40)
    args = parser.parse_args()
    torch.set_num_threads(1)
    with tempfile.TemporaryDirectory() as workdir:
        sets = []
        for k in range(args.recordings):
            path = os.path.join(workdir, f"r{k}.edf")
            write(path, k)
            sets.append(cut_windows(read_edf(path), window=2, hop=1))
        one = seal_windows(sets, os.path.join(workdir, "one"), epoch_multiple=8, partitions=8)
        many = seal_windows(sets, os.path.join(workdir, "many"), epoch_multiple=8, partitions=8,
                            catalog_bytes=300_000, reserve_bytes=50_000)
        assert len(one.snapshots) == 1
        artifact = WindowIterableDataset(one.snapshots[0].path, one.snapshots[0].sha256, rank=0, world_size=1,
                                         batch_size=32)
        corpus = WindowIterableDataset(many.manifest_path, split="train", rank=0, world_size=1, batch_size=32)
        rows = len(artifact) * 32
        epoch_rate(artifact, 0), epoch_rate(corpus, 0)  # stores opened and verified once
        ratios, a_rates, c_rates = [], [], []
        for r in range(args.repeat):
            a, c = epoch_rate(artifact, r + 1), epoch_rate(corpus, r + 1)
            a_rates.append(a), c_rates.append(c), ratios.append(c / a)
        print(f"{rows} rows of 8 x 256 int16, 1 artifact vs {len(many.snapshots)} shards")
        print(f"artifact rows/s  {statistics.median(a_rates):10.0f}")
        print(f"corpus rows/s    {statistics.median(c_rates):10.0f}")
        print(f"ratio corpus / artifact (median of {args.repeat}): {statistics.median(ratios):.2f} "
              f"(range {min(ratios):.2f} to {max(ratios):.2f})")


if __name__ == "__main__":
    main()
