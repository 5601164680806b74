"""A corpus end to end: many recordings, many shards, one epoch, two ranks, a resume.

Writes 120 short synthetic EDF+ recordings with pyEDFlib (two signals at 10 Hz,
6 to 9 seconds each, every third with annotations), splits them by subject
into train and validation, seals them with a small catalog bound so that each
split becomes several shards, and trains on the training split's corpus epoch
under torchrun: 2 ranks stopped after 3 steps, then resumed on 1 rank from the
checkpoint bound to the corpus identity; both runs together are exactly the
world-size-1 corpus epoch.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from typing import Any

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from kova_edf import assign_splits, cut_windows, read_edf, seal_windows  # noqa: E402
from kova_edf.corpus import CorpusRows  # noqa: E402

RECORDINGS = 120
# A small catalog bound forces several shards per split; 8 partitions admit world sizes 1, 2, 4, 8.
SEAL: dict[str, Any] = dict(epoch_multiple=8, partitions=8, catalog_bytes=40_000, reserve_bytes=10_000)


def write_recording(path: str, k: int) -> None:
    import pyedflib

    seconds, rate = 6 + k % 4, 10
    writer = pyedflib.EdfWriter(path, 2, file_type=pyedflib.FILETYPE_EDFPLUS)
    writer.setSignalHeaders([
        dict(label=f"EEG {i}", dimension="uV", sample_frequency=rate, physical_max=187.5, physical_min=-187.5,
             digital_max=2047, digital_min=-2048, transducer="", prefilter="") for i in range(2)])
    if k % 3 == 0:
        writer.writeAnnotation(1, 2, "spindle" if k % 2 else "arousal")
    rng = np.random.default_rng(k)
    writer.writeSamples([rng.integers(-2048, 2048, seconds * rate).astype(np.int32) for _ in range(2)],
                        digital=True)
    writer.close()


def launch(world: int, manifest: str, *extra: str) -> None:
    script = os.path.join(HERE, "train_ddp.py")
    command = [sys.executable, "-m", "torch.distributed.run", "--standalone", f"--nproc_per_node={world}", script,
               manifest, "--split", "train", "--batch-size", "8", *extra]
    print(f"  $ OMP_NUM_THREADS=1 torchrun --nproc_per_node={world} examples/train_ddp.py MANIFEST --split train "
          + " ".join(extra[:2]))
    env = dict(os.environ, OMP_NUM_THREADS="1")
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode and "Signal 6 (SIGABRT)" in done.stderr:
        print("    (gloo aborted a worker; launching once more)")  # see edf_demo.run_torch
        done = subprocess.run(command, env=env, capture_output=True, text=True)
    for line in done.stdout.splitlines():
        print("    " + line)
    if done.returncode:
        sys.stderr.write(done.stderr[-4000:])
        raise SystemExit(f"train_ddp.py failed with status {done.returncode}")


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="kova-corpus-demo-") as workdir:
        started = time.perf_counter()
        subjects = [f"sub-{k // 2:03d}" for k in range(RECORDINGS)]  # two recordings per subject
        splits = assign_splits(sorted(set(subjects)), {"train": 4, "validation": 1})
        window_sets = []
        for k in range(RECORDINGS):
            path = os.path.join(workdir, f"rec-{k:03d}.edf")
            write_recording(path, k)
            window_sets.append(cut_windows(read_edf(path), window=2, hop=1, split=splits[subjects[k]]))
        written = time.perf_counter() - started
        annotated = sum(1 for k in range(RECORDINGS) if k % 3 == 0)
        print(f"{RECORDINGS} recordings written with pyEDFlib and ingested ({annotated} with annotations) "
              f"in {written:.1f} s")
        started = time.perf_counter()
        sealed = seal_windows(window_sets, os.path.join(workdir, "corpus"), **SEAL)
        print(f"corpus identity   {sealed.corpus_id}")
        for split in sealed.splits:
            shards = sealed.snapshots_of(split)
            print(f"split {split:<11} {len(shards)} shards, {sum(s.row_count for s in shards)} windows, "
                  f"{sum(s.epoch_rows for s in shards)} positions per epoch")
        print(f"sealed in {time.perf_counter() - started:.1f} s; classes {list(sealed.classes)}; "
              f"partitions {sealed.partitions}")
        rank_shards = [len(CorpusRows(sealed.manifest_path, split="train", rank=r, world_size=2).shard_files())
                       for r in range(2)]
        print(f"on 2 ranks, rank 0 reads {rank_shards[0]} shards and rank 1 {rank_shards[1]} of "
              f"{len(sealed.snapshots_of('train'))}")

        print("\ndistributed training on the corpus (gloo, CPU)")
        checkpoint = os.path.join(workdir, "corpus-checkpoint.pt")
        launch(2, sealed.manifest_path)
        launch(2, sealed.manifest_path, "--stop-after", "3", "--checkpoint", checkpoint)
        launch(1, sealed.manifest_path, "--resume", checkpoint)


if __name__ == "__main__":
    main()
