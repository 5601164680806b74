"""Plan and epoch execution against the inherent cost of the work, in the same run.

Plan: execute_training_plan on an open_path store (the private mapping, "mmap-direct") with
prefetch disabled and with prefetch 8, against one BLAKE3 pass plus one SHA-256 pass over the
delivered row bytes (blake3 package, hashlib), row by row (target at most 1.2x). File stream:
the same on open_verified_path ("file-stream"), against that reference plus one os.pread of the
row bytes (target at most 1.3x). Epoch: execute_training_epoch of rank 0 of 8 over many 64-byte
rows against compile_epoch plus the per-row hashing of its rows (target at most 1.3x). compile_epoch is printed as context beside building the same list of
dictionaries in Python from precomputed values (the schedule compilation dominates the call).

Usage: python bench/bench_execute.py [row_kib] [rows] [epoch_rows]   (default 256 KiB x 256 rows, 20000)
"""

import hashlib
import os
import statistics
import sys
import tempfile
import time

import blake3

import kova

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import store_inputs as si  # noqa: E402

NODE = si.key(0x77)
DISABLED = {"knob": "prefetch-depth", "value": {"kind": "disabled"}}
EIGHT = {"knob": "prefetch-depth", "value": {"kind": "rows", "rows": 8}}


def median_time(fn, repeat):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def report(name, ours, ref, target):
    print(f"{name:<52} kova {ours * 1e3:9.2f} ms  ref {ref * 1e3:9.2f} ms  ratio {ours / ref:5.2f}  (target <= {target})")


def key(i):
    return hashlib.sha256(i.to_bytes(8, "little")).hexdigest()


def artifact_of(count, row_bytes, profile):
    """A replay-ready artifact whose log disables prefetch at barrier 0 and sets 8 rows at barrier 1."""
    request = si.request(4, profile=profile)
    request["rows"] = [dict(request["rows"][0], logical_id=key(i), shape=[row_bytes],
                            payload=i.to_bytes(8, "little") * (row_bytes // 8)) for i in range(count)]
    request["label_payloads"] = []
    ids = [kova.training_execution_decision_content_id(d) for d in (DISABLED, EIGHT)]
    request["execution_decisions"] = [DISABLED, EIGHT]
    request["decision_records"] = [
        {"activation_barrier": b, "decision": ids[b], "durable_before_activation": True, "knob": "prefetch-depth",
         "rank": 0, "sequence": b} for b in (0, 1)]
    return kova.seal_training_snapshot(**request)["artifact"]


def hash_rows(rows):
    sha = hashlib.sha256()
    for row in rows:
        blake3.blake3(row).digest()
        sha.update(row)
    return sha.hexdigest()


def plan_section(row_kib, count):
    row_bytes = row_kib * 1024
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "a.kova")
        for profile, opener, name, target in (
            ("balanced", "open_path", "mmap-direct", 1.2),
            ("stream", "open_verified_path", "file-stream", 1.3),
        ):
            artifact = artifact_of(count, row_bytes, profile)
            with open(path, "wb") as f:
                f.write(artifact)
            digest = hashlib.sha256(artifact).hexdigest()
            store = (kova.TrainingWindowStore.open_path(path) if opener == "open_path"
                     else kova.TrainingWindowStore.open_verified_path(path, digest))
            rows = [store.row_numpy(i).tobytes() for i in store.row_ids]
            offsets = [artifact.index(r) for r in rows]
            del artifact
            fd = os.open(path, os.O_RDONLY)
            try:
                def reference():
                    if name == "file-stream":
                        for row, offset in zip(rows, offsets):
                            os.pread(fd, len(row), offset)
                    hash_rows(rows)

                ref = median_time(reference, 5)
                for barrier, prefetch in ((0, "disabled"), (1, "8")):
                    assert store.execute_training_plan(barrier)["row_count"] == count
                    ours = median_time(lambda: store.execute_training_plan(barrier), 5)
                    report(f"execute_training_plan {opener} prefetch {prefetch}", ours, ref, target)
            finally:
                os.close(fd)
            del store


def epoch_section(count):
    store = kova.TrainingWindowStore.open_bytes(artifact_of(count, 64, "compact"))
    epoch = store.compile_epoch(0, NODE, 0, 8)
    rows = [store.row_numpy(r["logical_id"]).tobytes() for r in epoch["rows"]]
    ids = [r["logical_id"] for r in epoch["rows"]]

    def reference():
        store.compile_epoch(0, NODE, 0, 8)
        hash_rows(rows)
        hashlib.sha256(b"".join(i.encode() + b"\0" for i in ids)).digest()

    ours = median_time(lambda: store.execute_training_epoch(0, NODE, 0, 0, 8), 7)
    report(f"execute_training_epoch rank 0 of 8 ({count} rows)", ours, median_time(reference, 7), 1.3)

    values = [(r["global_index"], r["logical_id"], r["occurrence"], r["stochastic_seed"]) for r in epoch["rows"]]

    def python_dicts():
        return [{"global_index": g, "logical_id": i, "occurrence": o, "stochastic_seed": s} for g, i, o, s in values]

    # compile_epoch also compiles the global schedule and the epoch identity, which dominate; the
    # dictionary share alone needs the native compile time subtracted, so this row is context and
    # execute_training_epoch (the same compile without dictionaries) is printed beside it.
    ours = median_time(lambda: store.compile_epoch(0, NODE, 0, 8), 9)
    ref = median_time(python_dicts, 9)
    run = median_time(lambda: store.execute_training_epoch(0, NODE, 0, 0, 8), 9)
    print(f"{'compile_epoch rank 0 of 8, whole call (context)':<52} kova {ours * 1e3:9.2f} ms  "
          f"python dicts {ref * 1e3:7.2f} ms  execute_training_epoch {run * 1e3:7.2f} ms")


def main():
    row_kib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    epoch_rows = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    plan_section(row_kib, count)
    epoch_section(epoch_rows)


if __name__ == "__main__":
    main()
