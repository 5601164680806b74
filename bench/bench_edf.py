"""EDF ingest, sealing, verified opening and PyTorch delivery, each against a reference in the same run.

Inputs: pyEDFlib's bundled test_generator.edf (11 signals at 200 Hz, 10 minutes) and a synthetic
recording this benchmark writes with pyEDFlib's writer (default one hour of 64 channels at 256 Hz,
about 118 MB of 16-bit samples, with a few annotations).

Ingest: ``kova_edf.read_edf`` (header parse, pyEDFlib's digital samples, exact scaling, the payload
identities and a validated ``kova.Dataset``) against pyEDFlib alone reading the same file's digital
samples (``EdfReader`` plus ``readSignal(i, digital=True)`` of every signal plus its annotations).
Goal: at most 1.5x.

Sealing and verified opening, in MB/s of artifact: ``kova.seal_training_snapshot`` of the windows
(plus the SHA-256 of the artifact) and ``TrainingWindowStore.open_verified_path`` of the written file.

Delivery, in rows per second to a ``torch.utils.data.DataLoader`` with ``num_workers=0``: the
adapter ``kova_edf.WindowIterableDataset`` (store opened with ``open_verified_path``, every row
verified as it is read, each row with its stochastic seed and epoch position) against a plain
``TensorDataset`` over the same rows, seeds and positions in memory, in the same order. Each
loop is a whole epoch after a warm-up epoch; each adapter loop is the next epoch of the same dataset
(its store is open: the figures are per epoch, compiling the epoch's schedule, reading and verifying
every row, and batching). Three pairings:

  batches:   adapter with ``batch_size=B`` under ``DataLoader(batch_size=None)`` (it yields ready
             batches) against ``DataLoader(TensorDataset, batch_size=B)`` (default collation).
             Goal: at least 0.8x.
  rows:      adapter yielding single rows under ``DataLoader(batch_size=B)`` against the same
             reference: the same default collation on both sides.
  batches against sliced reference: the batched adapter against the in-memory tensors sliced a
             batch at a time (no per-row work at all: the fastest in-memory delivery there is).

BDF delivery, in rows per second: BDF recordings (24-bit samples, delivered widened to int32) against
EDF recordings (16-bit samples, delivered as int16) of the same channels, rate and length, written by
pyEDFlib, cut into the same windows (equal sample counts) and sealed alike; EDF is the reference.
Two roads, each a whole epoch per run: ``EpochRows`` (the rows of one rank, in schedule order) and
``WindowIterableDataset(batch_size=B)`` under ``DataLoader(batch_size=None)``. Shapes 11 x 400
(11 signals, 2 s at 200 Hz) and 64 x 256 (64 signals, 1 s at 256 Hz). Goal: at least 0.8x. A BDF
row is 1.5x the stored bytes of an EDF row, all read and hashed, and 2x the delivered bytes; the
store alone (bench/bench_bdf.py) sets the floor for this ratio.

The machine may be shared: every figure is the median of several runs, each ratio the median of
the ratios of runs made back to back, and the reference is always measured in the same run. The
number of cores and the load average are printed at the start and the end.

Usage: python bench/bench_edf.py [--repeat N] [--hours H] [--channels C] [--batch B]
                                 [--skip-synthetic] [--only ingest|seal|delivery|bdf]
                                 [--bdf-rows R]
"""

from __future__ import annotations

import argparse
import gc
import importlib.util
import math
import os
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import numpy as np  # noqa: E402
import pyedflib  # noqa: E402

import kova  # noqa: E402
from kova_edf import EpochRows, cut_windows, read_edf, seal_windows  # noqa: E402


def bundled_edf() -> str:
    return os.path.join(os.path.dirname(pyedflib.__file__), "data", "test_generator.edf")


def write_synthetic(path: str, hours: float, channels: int, rate: int = 256) -> None:
    """``hours`` of ``channels`` EEG-like 16-bit signals at ``rate`` Hz as EDF+, with annotations."""
    seconds = int(hours * 3600)
    writer = pyedflib.EdfWriter(path, channels, file_type=pyedflib.FILETYPE_EDFPLUS)
    try:
        writer.setSignalHeaders([
            dict(label=f"EEG {c:02d}", dimension="uV", sample_frequency=rate, physical_max=3276.7,
                 physical_min=-3276.8, digital_max=32767, digital_min=-32768, transducer="AgAgCl", prefilter="")
            for c in range(channels)])
        for onset in range(0, seconds, 600):
            writer.writeAnnotation(onset, 30, "arousal")
        rng = np.random.default_rng(7)
        base = rng.integers(-3000, 3000, size=(60, channels * rate), dtype=np.int32)
        # One data record (one second: every channel's samples in signal order) per call.
        for second in range(seconds):
            if writer.blockWriteDigitalSamples(np.ascontiguousarray(base[second % 60] + second % 97)) < 0:
                raise OSError(f"pyEDFlib could not write data record {second}")
    finally:
        writer.close()


def pyedflib_reads(path: str) -> int:
    """The reference: pyEDFlib alone reads every signal's digital samples and the annotations."""
    reader = pyedflib.EdfReader(path)
    try:
        total = 0
        for i in range(reader.signals_in_file):
            total += reader.readSignal(i, digital=True).size
        reader.read_annotation()
    finally:
        reader.close()
    return total


def timed(fn: Callable[[], object]) -> float:
    gc.collect()
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def paired(reference: Callable[[], object], candidate: Callable[[], object], repeat: int) -> tuple:
    """Median reference seconds, median candidate seconds and the median of per-run ratios
    (candidate / reference), runs back to back, alternating which goes first."""
    refs, cands, ratios = [], [], []
    for k in range(repeat):
        if k % 2:
            c, r = timed(candidate), timed(reference)
        else:
            r, c = timed(reference), timed(candidate)
        refs.append(r)
        cands.append(c)
        ratios.append(c / r)
    return statistics.median(refs), statistics.median(cands), statistics.median(ratios)


# --- ingest -------------------------------------------------------------------------------------------


def bench_ingest(name: str, path: str, repeat: int) -> None:
    size = os.path.getsize(path)
    read_edf(path)  # warm the page cache and imports
    ref, ours, ratio = paired(lambda: pyedflib_reads(path), lambda: read_edf(path), repeat)
    print(f"ingest {name} ({size / 1e6:.1f} MB): pyedflib digital samples {ref * 1e3:.1f} ms, "
          f"read_edf {ours * 1e3:.1f} ms ({size / 1e6 / ours:.0f} MB/s); "
          f"ratio {ratio:.2f}x (goal <= 1.5x)")


# --- sealing and verified opening -----------------------------------------------------------------------


def bench_seal(name: str, recording, windows, repeat: int) -> None:
    seals, opens, sizes = [], [], []
    for _ in range(repeat):
        with tempfile.TemporaryDirectory(prefix="kova-bench-seal-") as out:
            gc.collect()
            sealed = seal_windows([windows], out, recordings=[recording])
            for s in sealed.snapshots:
                seals.append(s.seal_seconds)
                sizes.append(s.artifact_bytes)
                # The verified open again, alone, with the file in the page cache.
                opens.append(timed(lambda: kova.TrainingWindowStore.open_verified_path(s.path, s.sha256)))
            del sealed
    mb = statistics.median(sizes) / 1e6
    seal, opened = statistics.median(seals), statistics.median(opens)
    print(f"seal {name}: {len(windows)} windows, artifact {mb:.1f} MB: seal + SHA-256 {seal * 1e3:.1f} ms "
          f"({mb / seal:.0f} MB/s); open_verified_path {opened * 1e3:.1f} ms ({mb / opened:.0f} MB/s)")


# --- delivery -------------------------------------------------------------------------------------------


def bench_delivery(name: str, recording, windows, batch: int, repeat: int) -> dict:
    import torch
    from torch.utils.data import BatchSampler, DataLoader, SequentialSampler, TensorDataset

    from kova_edf import WindowIterableDataset

    torch.set_num_threads(1)
    with tempfile.TemporaryDirectory(prefix="kova-bench-delivery-") as out:
        (snapshot,) = seal_windows([windows], out, recordings=[recording]).snapshots
        rows = EpochRows(snapshot.path, snapshot.sha256)
        entries = rows.entries()
        # The same rows, seeds and positions in memory, in delivery order.
        x = torch.from_numpy(np.stack([np.array(a) for a in rows.read(entries)]))
        seeds = torch.tensor(np.array([e["stochastic_seed"] for e in entries], dtype=np.uint64).view(np.int64))
        positions = torch.tensor([e["global_index"] for e in entries], dtype=torch.int64)
        del rows
        memory = TensorDataset(x, seeds, positions)

        def drain(loader) -> int:
            dataset = loader.dataset
            if isinstance(dataset, WindowIterableDataset):
                # Every run is a new epoch: its schedule is compiled as in training.
                dataset.set_epoch(dataset.epoch + 1)
            count = 0
            for item in loader:
                count += len(item["x"] if isinstance(item, dict) else item[0])
            assert count == len(entries), (count, len(entries))
            return count

        reference = DataLoader(memory, batch_size=batch, num_workers=0)
        sliced = DataLoader(memory, sampler=BatchSampler(SequentialSampler(memory), batch, drop_last=False),
                            batch_size=None, num_workers=0)
        batched = DataLoader(WindowIterableDataset(snapshot.path, snapshot.sha256, rank=0, world_size=1,
                                                   batch_size=batch), batch_size=None, num_workers=0)
        single = DataLoader(WindowIterableDataset(snapshot.path, snapshot.sha256, rank=0, world_size=1),
                            batch_size=batch, num_workers=0)
        for loader in (reference, sliced, batched, single):
            drain(loader)  # warm-up: the adapters open and verify their store here

        n = len(entries)
        row_bytes = x[0].numel() * x.element_size()
        print(f"delivery {name}: {n} rows of {list(x.shape[1:])} {x.dtype} ({row_bytes} B), batch {batch}, "
              f"num_workers=0")
        results = {}
        adapter = batched.dataset
        assert isinstance(adapter, WindowIterableDataset)
        compile_seconds = statistics.median(
            timed(lambda: adapter.rows.for_epoch(k).schedule()) for k in range(repeat))
        print(f"  (each adapter epoch includes compiling its schedule: {compile_seconds * 1e3:.1f} ms, "
              f"{n / compile_seconds:,.0f} rows/s)")
        for label, ours, ref in (("batches", batched, reference), ("rows", single, reference),
                                 ("batches against sliced reference", batched, sliced)):
            r, c, ratio = paired(lambda: drain(ref), lambda: drain(ours), repeat)
            results[label] = 1 / ratio
            goal = " (goal >= 0.8x)" if label == "batches" else ""
            print(f"  {label}: reference {n / r:,.0f} rows/s, adapter {n / c:,.0f} rows/s; "
                  f"ratio {1 / ratio:.2f}x{goal}")
        del batched, single
        return results


# --- BDF against EDF delivery ----------------------------------------------------------------------------

# channels, sampling rate (Hz), window (s): 11 x 400 and 64 x 256 samples per row
BDF_SHAPES = ((11, 200, 2), (64, 256, 1))


def write_recording(path: str, bdf: bool, channels: int, rate: int, seconds: int) -> None:
    """``seconds`` of ``channels`` signals at ``rate`` Hz spanning the format's digital range, with
    one annotation, as pyEDFlib writes BDF+ or EDF+."""
    low, high = (-(1 << 23), (1 << 23) - 1) if bdf else (-(1 << 15), (1 << 15) - 1)
    writer = pyedflib.EdfWriter(path, channels, file_type=pyedflib.FILETYPE_BDFPLUS if bdf
                                else pyedflib.FILETYPE_EDFPLUS)
    try:
        writer.setSignalHeaders([
            dict(label=f"EEG {c:02d}", dimension="uV", sample_frequency=rate, physical_max=3000,
                 physical_min=-3000, digital_max=high, digital_min=low, transducer="", prefilter="")
            for c in range(channels)])
        writer.writeAnnotation(0, 10, "arousal")
        rng = np.random.default_rng(channels)
        writer.writeSamples([rng.integers(low, high, size=seconds * rate, endpoint=True, dtype=np.int32)
                             for _ in range(channels)], digital=True)
    finally:
        writer.close()


def bench_bdf_delivery(rows: int, batch: int, repeat: int) -> list:
    """BDF rows/s against EDF rows/s through EpochRows and through the PyTorch dataset."""
    import torch
    from torch.utils.data import DataLoader

    from kova_edf import WindowIterableDataset

    torch.set_num_threads(1)
    ratios = []
    for channels, rate, window in BDF_SHAPES:
        hop = Fraction(window, 4)
        seconds = math.ceil(window + hop * (rows - 1))  # windows end inside the recording: ``rows`` of them
        snapshots = {}
        with tempfile.TemporaryDirectory(prefix="kova-bench-bdf-") as out:
            for kind in ("edf", "bdf"):
                path = os.path.join(out, f"r.{kind}")
                write_recording(path, kind == "bdf", channels, rate, seconds)
                windows = cut_windows(read_edf(path), window=window, hop=hop)
                snapshots[kind] = seal_windows([windows], os.path.join(out, kind)).snapshots[0]
            epochs = {kind: EpochRows(s.path, s.sha256) for kind, s in snapshots.items()}
            loaders = {kind: DataLoader(WindowIterableDataset(s.path, s.sha256, rank=0, world_size=1,
                                                              batch_size=batch), batch_size=None)
                       for kind, s in snapshots.items()}
            count = len(epochs["edf"])
            assert len(epochs["bdf"]) == count
            first = {kind: next(iter(e)).array for kind, e in epochs.items()}
            assert first["edf"].shape == first["bdf"].shape == (channels, rate * window)
            assert (first["edf"].dtype, first["bdf"].dtype) == (np.int16, np.int32)
            epoch = {kind: 0 for kind in snapshots}

            def through_rows(kind: str) -> Callable[[], object]:
                def run() -> None:
                    epoch[kind] += 1  # each run is a new epoch: its schedule is compiled as in training
                    assert sum(1 for _ in epochs[kind].for_epoch(epoch[kind])) == count

                return run

            def through_torch(kind: str) -> Callable[[], object]:
                def run() -> None:
                    dataset = loaders[kind].dataset
                    assert isinstance(dataset, WindowIterableDataset)
                    dataset.set_epoch(dataset.epoch + 1)
                    assert sum(len(b["x"]) for b in loaders[kind]) == count

                return run

            print(f"BDF against EDF delivery, {channels} x {rate * window} samples per row, {count} rows "
                  f"(EDF {os.path.getsize(snapshots['edf'].path) / 1e6:.1f} MB, BDF "
                  f"{os.path.getsize(snapshots['bdf'].path) / 1e6:.1f} MB artifact):")
            for road, make in (("EpochRows", through_rows), (f"torch dataset, batch_size={batch}", through_torch)):
                make("edf")(), make("bdf")()  # warm-up: stores open and verify, pages cached
                ref, ours, ratio = paired(make("edf"), make("bdf"), repeat)
                ratios.append(1 / ratio)
                print(f"  {road}: EDF {count / ref:,.0f} rows/s, BDF {count / ours:,.0f} rows/s; "
                      f"ratio {1 / ratio:.2f}x (goal >= 0.8x)")
            del epochs, loaders
    return ratios


def conditions() -> str:
    """What the machine was doing: shared machines make absolute figures, and even ratios, move."""
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    return f"{os.cpu_count()} cores, load average {load} (1, 5, 15 min)"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--hours", type=float, default=1.0)
    parser.add_argument("--channels", type=int, default=64)
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--skip-synthetic", action="store_true")
    parser.add_argument("--only", choices=("ingest", "seal", "delivery", "bdf"))
    parser.add_argument("--bdf-rows", type=int, default=1024)
    args = parser.parse_args()
    run = (lambda part: args.only in (None, part))
    print(f"machine: {conditions()}")
    if run("bdf"):
        if importlib.util.find_spec("torch") is None:
            print("BDF delivery: skipped, torch is not installed (make torch)")
        else:
            bench_bdf_delivery(args.bdf_rows, args.batch, args.repeat)
        if args.only == "bdf":
            print(f"machine at the end: {conditions()}")
            return

    with tempfile.TemporaryDirectory(prefix="kova-bench-edf-") as work:
        # Each input with the window and hop (seconds) its windows are cut with.
        inputs: list[tuple[str, str, tuple[int | str, int | str]]] = [
            ("test_generator.edf", bundled_edf(), (1, "0.25"))]
        if not args.skip_synthetic:
            synthetic = os.path.join(work, "synthetic.edf")
            started = time.perf_counter()
            write_synthetic(synthetic, args.hours, args.channels)
            print(f"wrote {args.hours:g} h of {args.channels} channels at 256 Hz: "
                  f"{os.path.getsize(synthetic) / 1e6:.1f} MB in {time.perf_counter() - started:.1f} s")
            inputs.append((f"synthetic {args.hours:g} h x {args.channels} ch", synthetic, (2, 2)))
        for name, path, (window, hop) in inputs:
            if run("ingest"):
                bench_ingest(name, path, args.repeat)
            if run("seal") or run("delivery"):
                recording = read_edf(path)
                windows = cut_windows(recording, window=window, hop=hop)
                if run("seal"):
                    bench_seal(name, recording, windows, max(3, args.repeat // 2))
                if run("delivery"):
                    if importlib.util.find_spec("torch") is None:
                        print(f"delivery {name}: skipped, torch is not installed (make torch)")
                    else:
                        bench_delivery(name, recording, windows, args.batch, args.repeat)
                del recording, windows
    print(f"machine at the end: {conditions()}")


if __name__ == "__main__":
    main()
