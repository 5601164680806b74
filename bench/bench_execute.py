"""Plan and epoch execution against the inherent cost of the work, in the same run.

Every comparison runs the measured call and its reference alternately and prints the medians of
the CPU time of the calling thread (user plus system, so positioned reads from the page cache
count) and their ratio. All the work measured here runs on the calling thread; CPU time rather
than elapsed time keeps the ratios meaningful on a machine shared with other work, where a
process waits for a core for a varying part of every elapsed interval.

Plan, in memory: execute_training_plan on an open_path store (the private mapping,
"mmap-direct") with prefetch disabled and with prefetch 8, against one BLAKE3 pass (blake3
package) plus one SHA-256 pass (hashlib) over the delivered row bytes, read from a mapping of
the same file (target at most 1.2x).

Plan, file stream: the same on open_verified_path, once with the "stream" profile
("bounded-file-stream-lookahead-v1") and once with the "balanced" profile
("bounded-preferred-mmap-fallback-v1"), against one os.preadv of each row into a reused buffer
plus the same two hash passes over it (target at most 1.3x). A child process also reports the
memory the first run holds beyond what the process held before it (peak resident set, read
from /proc after resetting it), against the plan's cache budget plus 16 MiB; once more with
1 MiB rows, whose queue the 8 MiB budget of the stream profile limits before the prefetch does.

Epoch: an artifact of 36,872 rows of 64 bytes (32 little-endian i16 values each), rank 0 of 8. execute_training_epoch against
compile_epoch plus the per-row hashing of the rank's rows: BLAKE3 and SHA-256 over each payload
and SHA-256 over the row identifiers (target at most 1.3x). compile_epoch's dictionaries: the
whole call minus the native compilation (worked out by differences, see epoch_section), against
building the same list of dictionaries in Python from precomputed values (target at most 1.5x).

Usage: python bench/bench_execute.py [row_kib] [rows] [epoch_rows]
  defaults 256 KiB x 256 rows (64 MiB) and 36872; the 1 GiB case is `256 4096`; epoch_rows 0
  leaves the epochs out.
"""

import hashlib
import json
import mmap
import os
import statistics
import subprocess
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
MIB = 1 << 20


def interleaved(fns, repeat):
    """The median thread CPU time of each function, the functions run alternately `repeat` times."""
    samples = [[] for _ in fns]
    for _ in range(repeat):
        for fn, out in zip(fns, samples):
            start = time.thread_time()
            fn()
            out.append(time.thread_time() - start)
    return [statistics.median(s) for s in samples]


def report(name, ours, ref, target):
    print(f"{name:<58} kova {ours * 1e3:9.2f} ms  ref {ref * 1e3:9.2f} ms  ratio {ours / ref:5.2f}  (target <= {target})",
          flush=True)


def key(i):
    return hashlib.sha256(i.to_bytes(8, "little")).hexdigest()


def artifact_of(count, row_bytes, profile):
    """A replay-ready artifact whose log disables prefetch at barrier 0 and sets 8 rows at barrier 1.

    Rows are little-endian i16 (row_bytes / 2 elements each), row i holding i in every 8 bytes."""
    request = si.request(4, profile=profile)
    base = dict(request["rows"][0], element="i16", byte_order="little", shape=[row_bytes // 2])
    request["rows"] = [dict(base, logical_id=key(i), payload=i.to_bytes(8, "little") * (row_bytes // 8))
                       for i in range(count)]
    request["label_payloads"] = []
    ids = [kova.training_execution_decision_content_id(d) for d in (DISABLED, EIGHT)]
    request["execution_decisions"] = [DISABLED, EIGHT]
    request["decision_records"] = [
        {"activation_barrier": b, "decision": ids[b], "durable_before_activation": True, "knob": "prefetch-depth",
         "rank": 0, "sequence": b} for b in (0, 1)]
    return kova.seal_training_snapshot(**request)["artifact"]


def row_extents(artifact, store, count, row_bytes):
    """(offset, length) of each row's payload in snapshot row order.

    Row i's payload is i repeated; sealing lays the payloads one after another, so they are found
    by one walk in steps of a row from one of them (any other is searched for)."""
    def pattern(i):
        return i.to_bytes(8, "little") * (row_bytes // 8)

    def find(i, start=0):
        # A short needle keeps the search fast; the match is then checked whole.
        at = artifact.find(pattern(i)[:64], start)
        while at >= 0 and artifact[at:at + row_bytes] != pattern(i):
            at = artifact.find(pattern(i)[:64], at + 1)
        return at

    def walk(anchor):
        found = {}
        for at in range(anchor % row_bytes, len(artifact) - row_bytes + 1, row_bytes):
            i = int.from_bytes(artifact[at:at + 8], "little")
            if i < count and i not in found and artifact[at:at + row_bytes] == pattern(i):
                found[i] = at
        return found

    # A row's pattern also appears shifted inside others (row 256 read one byte late is row 1), so
    # an anchor is taken only when the walk from it finds the rows.
    anchor = find(1 if count > 1 else 0)
    found = walk(anchor)
    while len(found) < count // 2 and anchor >= 0:
        anchor = find(1 if count > 1 else 0, anchor + 1)
        found = walk(anchor) if anchor >= 0 else {}
    index = {key(i): i for i in range(count)}
    extents = []
    for i in (index[r] for r in store.row_ids):
        at = found[i] if i in found else find(i)
        assert at >= 0
        extents.append((at, row_bytes))
    return extents


def hash_views(views):
    sha = hashlib.sha256()
    for view in views:
        blake3.blake3(view).digest()
        sha.update(view)
    return sha.hexdigest()


MEMORY_CHILD = r"""
import json, sys
import kova
path, digest, barrier = sys.argv[1], sys.argv[2], int(sys.argv[3])
store = kova.TrainingWindowStore.open_verified_path(path, digest)
def status():
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM", "RssAnon"):
                fields[name] = int(value.split()[0]) * 1024
    return fields
before = status()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident set starts again from the current one
receipt = store.execute_training_plan(barrier)
after = status()
trace = json.loads(receipt["observed_trace_json"])
print(after["VmHWM"] - before["VmRSS"], after["RssAnon"] - before["RssAnon"], trace["cache_budget_bytes"],
      trace["cache_peak_bytes"])
"""


def report_memory(path, digest, barrier):
    """The memory the first run of a fresh verified-read store holds beyond what its process held."""
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, path, digest, str(barrier)], check=True,
                         capture_output=True, text=True).stdout.split()
    peak, anon, budget, cache_peak = (int(v) for v in out)
    print(f"{'  memory held by the first run':<58} peak RSS +{peak / MIB:.2f} MiB  RssAnon +{anon / MIB:.2f} MiB  "
          f"queue peak {cache_peak / MIB:.2f} MiB  (target <= budget {budget / MIB:.0f} MiB + 16 MiB)", flush=True)


def plan_section(row_kib, count, repeat):
    row_bytes = row_kib * 1024
    print(f"== execute_training_plan over {count} rows of {row_kib} KiB ({count * row_bytes / MIB:.0f} MiB)", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "a.kova")
        for profile, openers in (("balanced", ("open_path", "open_verified_path")), ("stream", ("open_verified_path",))):
            artifact = artifact_of(count, row_bytes, profile)
            with open(path, "wb") as f:
                f.write(artifact)
            digest = hashlib.sha256(artifact).hexdigest()
            extents = None
            for opener in openers:
                store = (kova.TrainingWindowStore.open_path(path) if opener == "open_path"
                         else kova.TrainingWindowStore.open_verified_path(path, digest))
                if extents is None:
                    extents = row_extents(artifact, store, count, row_bytes)
                run_plans(store, opener, profile, path, digest, extents, repeat)
                del store
            del artifact


def run_plans(store, opener, profile, path, digest, extents, repeat):
    """Both barriers of one store against their reference."""
    count = len(extents)
    fd = os.open(path, os.O_RDONLY)
    mapped = mmap.mmap(fd, 0, prot=mmap.PROT_READ)
    whole = memoryview(mapped)
    views = [whole[o:o + n] for o, n in extents]
    buffer_view = memoryview(bytearray(max(n for _, n in extents)))
    try:
        if opener == "open_path":
            target = 1.2

            def reference():
                return hash_views(views)
        else:
            target = 1.3

            def reference():
                sha = hashlib.sha256()
                for offset, length in extents:
                    view = buffer_view[:length]
                    os.preadv(fd, [view], offset)
                    blake3.blake3(view).digest()
                    sha.update(view)
                return sha.hexdigest()

        for barrier, prefetch in ((0, "disabled"), (1, "8")):
            receipt = store.execute_training_plan(barrier)
            assert receipt["row_count"] == count
            assert receipt["logical_payload_sha256"] == reference()
            ours, ref = interleaved([lambda: store.execute_training_plan(barrier), reference], repeat)
            report(f"{opener} {profile} ({kova_executor(receipt)}) prefetch {prefetch}", ours, ref, target)
            if opener == "open_verified_path":
                report_memory(path, digest, barrier)
    finally:
        del views, whole
        mapped.close()
        os.close(fd)


def budget_section():
    """The memory a streaming run holds when its queue is limited by the cache budget, not by the
    prefetch: 1 MiB rows under the stream profile (8 MiB budget) with prefetch 8 would queue 9 MiB."""
    print("== file-stream queue at its cache budget: 32 rows of 1 MiB, prefetch 8", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "a.kova")
        artifact = artifact_of(32, MIB, "stream")
        with open(path, "wb") as f:
            f.write(artifact)
        digest = hashlib.sha256(artifact).hexdigest()
        del artifact
        report_memory(path, digest, 1)


def kova_executor(receipt):
    """The physical access named by the receipt's trace."""
    return json.loads(receipt["observed_trace_json"])["payload_access"]


def epoch_section(count, repeat):
    print(f"== epochs over {count} rows of 64 bytes, rank 0 of 8", flush=True)
    store = kova.TrainingWindowStore.open_bytes(artifact_of(count, 64, "compact"))
    epoch = store.compile_epoch(0, NODE, 0, 8)
    rows = [store.row_numpy(r["logical_id"]).tobytes() for r in epoch["rows"]]
    ids = [r["logical_id"] for r in epoch["rows"]]

    def reference():
        store.compile_epoch(0, NODE, 0, 8)
        hash_views(rows)
        hashlib.sha256(b"".join(i.encode() + b"\0" for i in ids)).digest()

    assert store.execute_training_epoch(0, NODE, 0, 0, 8)["row_count"] == len(rows)
    ours, ref = interleaved([lambda: store.execute_training_epoch(0, NODE, 0, 0, 8), reference], repeat)
    report(f"execute_training_epoch rank 0 of 8 ({len(rows)} rows)", ours, ref, 1.3)

    values = [(r["global_index"], r["logical_id"], r["occurrence"], r["stochastic_seed"]) for r in epoch["rows"]]

    def python_dicts():
        return [{"global_index": g, "logical_id": i, "occurrence": o, "stochastic_seed": s} for g, i, o, s in values]

    assert python_dicts() == epoch["rows"]
    # The native compilation is not reachable alone from Python, so the dictionaries' share is
    # taken by differences, all measured alternately in one loop:
    #   compile_epoch(rank 0 of 8) - compile_epoch(rank 0 of N)     dictionaries + native rank work
    #   execute_training_epoch, the same two targets                  native rank work + delivery
    #   execute_training_plan over n rows - over 1 row               delivery
    # where N is the row count (one row per rank: the same global schedule) and n the rank's rows.
    n = len(rows)
    many = kova.TrainingWindowStore.open_bytes(artifact_of(n, 64, "compact"))
    single = kova.TrainingWindowStore.open_bytes(artifact_of(1, 64, "compact"))
    compile8, compile1, execute8, execute1, plan_n, plan_1, ref = interleaved([
        lambda: store.compile_epoch(0, NODE, 0, 8),
        lambda: store.compile_epoch(0, NODE, 0, count),
        lambda: store.execute_training_epoch(0, NODE, 0, 0, 8),
        lambda: store.execute_training_epoch(0, NODE, 0, 0, count),
        lambda: many.execute_training_plan(0),
        lambda: single.execute_training_plan(0),
        python_dicts,
    ], repeat)
    rank_work = (execute8 - execute1) - (plan_n - plan_1)
    dictionaries = (compile8 - compile1) - rank_work
    print(f"{'compile_epoch rank 0 of 8, whole call':<58} kova {compile8 * 1e3:9.2f} ms  "
          f"(native work of the rank's rows {rank_work * 1e3:.2f} ms)", flush=True)
    report(f"compile_epoch dictionaries ({n} rows) vs Python dicts", dictionaries, ref, 1.5)


def main():
    row_kib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    epoch_rows = int(sys.argv[3]) if len(sys.argv) > 3 else 36872
    repeat = 7 if row_kib * count <= 256 * 1024 else 5
    plan_section(row_kib, count, repeat)
    budget_section()
    if epoch_rows:
        epoch_section(epoch_rows, 25)


if __name__ == "__main__":
    main()
