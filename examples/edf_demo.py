"""From an EDF+ recording to verified, distributed, resumable training.

Ingests pyEDFlib's bundled test_generator.edf (or the file given), cuts 2 s
windows every 1 s, seals them into snapshot-v4 artifacts with their SHA-256,
inspects the first, and delivers its epoch on 2 ranks: with PyTorch
(``torch.distributed.run``, gloo, CPU) when torch is installed, otherwise with
two plain processes running the same rank logic. Then it stops a 2-rank run
after a few steps and resumes it on 1 rank. With torchdata installed it also
stops an epoch read by 2 loader workers and resumes it from the loader's state.
"""

from __future__ import annotations

import importlib
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from kova_edf import EpochRows, check_union, cut_windows, read_edf, seal_windows  # noqa: E402
from kova_edf.inspect import describe, open_artifact  # noqa: E402


def bundled_edf() -> str:
    import pyedflib

    return os.path.join(os.path.dirname(pyedflib.__file__), "data", "test_generator.edf")


def _plain_rank(path, sha256, rank, world, start, stop, queue):
    rows = EpochRows(path, sha256, rank=rank, world_size=world, start=start)
    entries = []
    for row in rows:
        if stop is not None and len(entries) == stop:
            break
        entries.append({"global_index": row.global_index, "logical_id": row.logical_id,
                        "occurrence": row.occurrence, "stochastic_seed": row.stochastic_seed})
    receipt = rows.receipt() if stop is None and start == 0 else None
    queue.put((rank, entries, receipt))


def plain_ranks(path, sha256, world, *, start=0, stop=None) -> list:
    """The rank logic of the torch example in ``world`` plain processes."""
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    workers = [context.Process(target=_plain_rank, args=(path, sha256, r, world, start, stop, queue))
               for r in range(world)]
    for w in workers:
        w.start()
    results = sorted(queue.get() for _ in workers)
    for w in workers:
        w.join()
    return results


def run_plain(snapshot) -> None:
    whole = EpochRows(snapshot.path, snapshot.sha256).schedule()
    results = plain_ranks(snapshot.path, snapshot.sha256, 2)
    for rank, entries, receipt in results:
        print(f"  rank {rank}: {len(entries)} rows, receipt {receipt['observed_trace_id'][:16]} "
              f"(rows {receipt['row_ids_sha256'][:16]})")
    check_union([entries for _, entries, _ in results], whole)
    print(f"  union of 2 ranks = the world-size-1 epoch ({whole['global_rows']} rows): OK")
    stopped = plain_ranks(snapshot.path, snapshot.sha256, 2, stop=40)
    following = sum(len(e) for _, e, _ in stopped)
    resumed = plain_ranks(snapshot.path, snapshot.sha256, 1, start=following)
    check_union([e for _, e, _ in stopped] + [resumed[0][1]], whole)
    print(f"  stopped 2 ranks after 40 rows each, resumed at {following} on 1 rank: "
          f"{len(resumed[0][1])} remaining rows, together exactly the epoch: OK")


def run_torch(snapshot, workdir: str) -> None:
    script = os.path.join(HERE, "train_ddp.py")
    launch = [sys.executable, "-m", "torch.distributed.run", "--standalone"]
    env = dict(os.environ, OMP_NUM_THREADS="1")
    checkpoint = os.path.join(workdir, "ddp-checkpoint.pt")
    for world, extra in ((2, ["--epochs", "2"]), (2, ["--stop-after", "5", "--checkpoint", checkpoint]),
                         (1, ["--resume", checkpoint])):
        command = launch + [f"--nproc_per_node={world}", script, snapshot.path] + extra
        print(f"  $ torchrun --nproc_per_node={world} examples/train_ddp.py ARTIFACT {' '.join(extra[:2])}")
        done = subprocess.run(command, env=env, capture_output=True, text=True)
        if done.returncode and "Signal 6 (SIGABRT)" in done.stderr:
            # gloo can abort a worker while its process group forms or closes on
            # a loaded machine; the launch is repeated once and says so.
            print("    (gloo aborted a worker; launching once more)")
            done = subprocess.run(command, env=env, capture_output=True, text=True)
        for line in done.stdout.splitlines():
            print("    " + line)
        if done.returncode:
            sys.stderr.write(done.stderr[-4000:])
            raise SystemExit(f"train_ddp.py failed with status {done.returncode}")


def run_loader_workers(snapshot) -> None:
    """One rank's epoch over 2 loader workers: stopped after 5 batches, resumed from the state
    the loader kept of each worker, every position delivered once."""
    try:
        stateful = importlib.import_module("torchdata.stateful_dataloader")
    except ImportError:
        print("  (torchdata is not installed: `make torch` installs it)")
        return
    from kova_edf import WindowIterableDataset

    def loader():
        dataset = WindowIterableDataset(snapshot.path, snapshot.sha256, rank=0, world_size=1, batch_size=16)
        return stateful.StatefulDataLoader(dataset, batch_size=None, num_workers=2)

    first, delivered, batches = loader(), [], 0
    for batch in first:
        delivered += batch["global_index"].tolist()
        batches += 1
        if batches == 5:
            break
    state = first.state_dict()
    again = loader()
    again.load_state_dict(state)
    for batch in again:
        delivered += batch["global_index"].tolist()
        batches += 1
    whole = EpochRows(snapshot.path, snapshot.sha256).schedule()["global_rows"]
    if delivered != list(range(whole)):
        raise SystemExit("the resumed loader workers did not deliver the epoch once, in order")
    print(f"  2 loader workers, batches of 16: stopped after 5 batches, resumed from the loader's state: "
          f"{batches} batches (len(loader) = {len(again)}), each of the {whole} positions once, in order: OK")


def print_batch_labels(snapshot) -> None:
    """A batch of 16 rows with each row's class index and the label texts of those classes:
    the first batch that holds a labelled window, else the first batch."""
    try:
        from kova_edf import WindowIterableDataset
    except ImportError:  # torch is not installed: the same classes through EpochRows
        rows = EpochRows(snapshot.path, snapshot.sha256)
        classes, all_labels = rows.classes, [row.label or 0 for row in rows]  # None only without a class list
        batches = [all_labels[k:k + 16] for k in range(0, len(all_labels), 16)]
        shape = "rows"
    else:
        dataset = WindowIterableDataset(snapshot.path, snapshot.sha256, rank=0, world_size=1, batch_size=16)
        first = next(iter(dataset))
        classes, batches = dataset.classes, [batch["label"].tolist() for batch in dataset]
        shape = (f"x {first['x'].dtype} {list(first['x'].shape)}, "
                 f"label {first['label'].dtype} {list(first['label'].shape)}")
    assert classes is not None
    k, labels = next(((k, b) for k, b in enumerate(batches) if any(b)), (0, batches[0]))
    named = ", ".join(f"{c} {'(no label)' if classes[c] is None else repr(classes[c])}" for c in sorted(set(labels)))
    print(f"batch {k} of 16 rows ({shape}): labels {labels}")
    print(f"  classes in it: {named}")


def main(path: str | None = None) -> None:
    path = path or bundled_edf()
    started = time.perf_counter()
    recording = read_edf(path)
    ingest_seconds = time.perf_counter() - started
    signals = recording.signals
    print(f"recording {os.path.basename(path)}: {recording.file_type}, {len(signals)} signals at "
          f"{signals[0].sample_rate} Hz, {len(recording.annotations)} annotations, ingested in "
          f"{ingest_seconds * 1e3:.1f} ms")
    print(f"dataset identity  {recording.content_id}")
    windows = cut_windows(recording, window=2, hop=1)
    labelled = sum(1 for w in windows.windows if w.label)
    print(f"windows           {len(windows)} of 2 s every 1 s ({labelled} labelled by rule {windows.label_rule})")

    with tempfile.TemporaryDirectory(prefix="kova-edf-demo-") as workdir:
        sealed = seal_windows([windows], workdir, recordings=[recording], epoch_multiple=2)
        print(sealed.notice)
        print("classes           " + ", ".join(f"{k} {'(no label)' if text is None else repr(text)}"
                                               for k, text in enumerate(sealed.classes)))
        for s in sealed.snapshots:
            print(f"snapshot identity {s.snapshot_id}")
            print(f"artifact          {os.path.basename(s.path)}: {s.artifact_bytes} bytes, SHA-256 {s.sha256}")
            print(f"seal              {s.seal_seconds * 1e3:.1f} ms "
                  f"({s.artifact_bytes / 1e6 / s.seal_seconds:.0f} MB/s)")
            print(f"verified open     {s.verify_seconds * 1e3:.1f} ms ({s.verify_mb_per_second:.0f} MB/s: "
                  f"hashed twice and validated through the file)")
            print(f"epoch             {s.epoch_rows} rows ({s.row_count} windows, stratified by label)")
        snapshot = sealed.snapshots[0]

        store, verified = open_artifact(snapshot.path, None)
        print("\n$ python -m kova_edf inspect " + os.path.basename(snapshot.path) + " --rows 3")
        print("\n".join("  " + line for line in describe(store, verified, rows=3)))
        del store

        rows = EpochRows(snapshot.path, snapshot.sha256)
        started = time.perf_counter()
        count = sum(1 for _ in rows)
        seconds = time.perf_counter() - started
        print(f"\none rank reads the epoch: {count} verified rows in {seconds * 1e3:.0f} ms "
              f"({count / seconds:.0f} rows/s)")
        print_batch_labels(snapshot)

        try:
            import torch  # noqa: F401
        except ImportError:
            print("\ndelivery on 2 ranks (torch not installed: two plain processes run the same rank logic)")
            run_plain(snapshot)
        else:
            print("\ndistributed training on 2 ranks with PyTorch (gloo, CPU)")
            run_torch(snapshot, workdir)
            print("\nresumable delivery through PyTorch loader workers")
            run_loader_workers(snapshot)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
