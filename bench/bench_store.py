"""TrainingWindowStore row access and opening against references doing the same work in the same run.

Rows: row_numpy on an open_bytes store against the Python code
    a = numpy.frombuffer(buf, dtype=..., count=..., offset=...).reshape(shape); a.flags.writeable = False
on the same bytes (target at most 1.0x per call), and batch_numpy of 1,024 rows per row against that
code (target at most 0.6x). Opening: open_bytes against three BLAKE3 passes plus one SHA-256 pass
over the same bytes; open_path against that plus a 64 KiB copy loop of the file; open_verified_path
against two SHA-256 and three BLAKE3 passes. Context rows (not goals): safetensors save, safe_open
plus get_tensor of every tensor, and load plus hashlib.sha256 of the file.

Sealing: seal_training_snapshot against six BLAKE3 passes over the payload bytes plus one copy of them
into new memory (target at most 1.2x), and its peak memory against the inputs plus the artifact plus
64 MiB. Anonymous memory (RssAnon) each opener adds while the store is open (targets: open_bytes under
16 MiB, the path openers under 32 MiB). Memory figures come from child processes, each starting clean.
A 1 MiB row read on open_verified_path is measured against os.pread of the row plus its BLAKE3
payload identity (target at most 1.2x). The sealing and memory figures are also given for the artifact
with the most 64-byte rows the catalog bound admits.

Usage: python bench/bench_store.py [row_kib] [rows]   (default 256 KiB x 256 rows; the goals name
256 KiB x 4,096 rows, about 1 GiB)
"""

import hashlib
import os
import json
import statistics
import subprocess
import sys
import tempfile
import time

import blake3
import numpy

import kova


def median_time(fn, repeat, number=1):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number)
    return statistics.median(samples)


def key(i):
    return i.to_bytes(32, "big").hex()


def rows_of(count, row_bytes):
    return [{"logical_id": key(i + 1), "group": key(1), "label": key(2), "split": key(3), "element": "f32",
             "byte_order": "little", "shape": [row_bytes // 16, 4],
             "payload": i.to_bytes(8, "little") * (row_bytes // 8)}
            for i in range(count)]


def seal(rows):
    return kova.seal_training_snapshot(dataset_roots=[key(9)], profile="speed", rows=rows, label_payloads=[],
                                       decision_log_id=key(7), spec_id=key(8))["artifact"]


def artifact_of(count, row_bytes):
    return seal(rows_of(count, row_bytes))


CATALOG_BOUND = "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound"


def most_small_rows(row_bytes=64):
    """The most rows of `row_bytes` whose snapshot stays within the catalog bound."""
    def fits(count):
        try:
            seal(rows_of(count, row_bytes))
            return True
        except ValueError as error:
            # Past the first estimate the snapshot's catalog outgrows 16 MiB and is refused by that bound.
            if str(error) != CATALOG_BOUND:
                raise
            return False

    low, high = 1, 65536  # the first catalog estimate admits fewer than 65,536 rows
    while low < high:
        middle = (low + high + 1) // 2
        if fits(middle):
            low = middle
        else:
            high = middle - 1
    return low


# --- memory, measured in a child process so each figure starts clean ----------

def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak():
    # Writing 5 to clear_refs resets VmHWM (the peak resident set) to the current size.
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def release_free_heap():
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def child_memory(mode, count, row_bytes, path):
    """Runs in the child: returns the figures of one memory measurement in MiB."""
    rows = rows_of(count, row_bytes) if mode == "seal" else []
    if mode == "seal":
        inputs = sum(len(r["payload"]) for r in rows)
        reset_peak()
        before = status_kib("VmRSS")
        artifact = seal(rows)
        peak = status_kib("VmHWM") - before
        return {"peak": peak / 1024, "artifact": len(artifact) / 2**20, "inputs": inputs / 2**20}
    del rows
    # The artifact comes from the file the parent wrote, so that no memory freed by sealing in this
    # process is counted (or reused) as the store's.
    with open(path, "rb") as source:
        artifact = source.read()
    digest = hashlib.sha256(artifact).hexdigest()
    if mode != "open_bytes":
        del artifact
    # The openers hand freed heap memory back to the system when they finish; the baseline is taken
    # after the same, so that memory freed before the call is not counted against the growth.
    release_free_heap()
    before = status_kib("RssAnon")
    if mode == "open_bytes":
        store = kova.TrainingWindowStore.open_bytes(artifact)
    elif mode == "open_path":
        store = kova.TrainingWindowStore.open_path(path)
    else:
        store = kova.TrainingWindowStore.open_verified_path(path, digest)
    grown = status_kib("RssAnon") - before
    assert store.row_count == count
    return {"grown": grown / 1024}


def memory(mode, count, row_bytes, path):
    code = ("import json, sys; sys.path.insert(0, %r); import bench_store; "
            "print(json.dumps(bench_store.child_memory(%r, %d, %d, %r)))"
            % (os.path.dirname(os.path.abspath(__file__)), mode, count, row_bytes, path))
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def seal_section(count, row_bytes, directory):
    rows = rows_of(count, row_bytes)
    payloads = [r["payload"] for r in rows]

    def reference():
        # One copy of the payload bytes into new memory, and six BLAKE3 passes over them. The passes run
        # over the joined bytes: hashing many small payloads one call at a time would mostly measure the
        # interpreter, so this is the stricter reference for small rows.
        joined = b"".join(payloads)
        for _ in range(6):
            blake3.blake3(joined, max_threads=1).digest()

    repeat = 3 if count * row_bytes > 2**28 else 5
    ours = median_time(lambda: seal(rows), repeat)
    ref = median_time(reference, repeat)
    report(f"seal_training_snapshot ({count} rows of {row_bytes} B)", ours, ref, 1.2)
    catalog = catalog_of(seal(rows))
    if len(catalog) > len(payloads) * row_bytes // 4:
        # Small rows: the catalog outweighs the payloads, and it is written, hashed for the snapshot
        # identity and the catalog digest, copied into the artifact and hashed again when the artifact
        # is verified. Context, not a goal.
        def catalog_work():
            for _ in range(3):
                blake3.blake3(catalog, max_threads=1).digest()
            bytearray(catalog)
        with_catalog = ref + median_time(catalog_work, repeat)
        print(f"  context: against the reference plus three BLAKE3 passes and one copy of the "
              f"{len(catalog) / 2**20:.1f} MiB catalog: ratio {ours / with_catalog:5.2f}")
    del rows, payloads
    figures = memory("seal", count, row_bytes, os.path.join(directory, "memory.bcs2"))
    print(f"  seal peak growth {figures['peak']:8.1f} MiB   inputs {figures['inputs']:8.1f} MiB   artifact "
          f"{figures['artifact']:8.1f} MiB   over the artifact {figures['peak'] - figures['artifact']:6.1f} MiB "
          f"(target <= 64; the inputs exist before the call)")


def catalog_of(artifact):
    """The catalog bytes of an artifact: it starts after the 128-byte header, its length is the header's
    little-endian u64 at offset 64."""
    length = int.from_bytes(artifact[64:72], "little")
    return artifact[128:128 + length]


def rss_section(count, row_bytes, directory):
    path = os.path.join(directory, "memory.bcs2")
    with open(path, "wb") as out:
        out.write(artifact_of(count, row_bytes))
    for mode, target in (("open_bytes", 16), ("open_path", 32), ("open_verified_path", 32)):
        grown = memory(mode, count, row_bytes, path)["grown"]
        print(f"  {mode:<20} RssAnon growth {grown:8.1f} MiB  (target < {target})")
    if os.path.exists(path):
        os.unlink(path)


def report(name, ours, ref, target=None):
    goal = "" if target is None else f"  (target <= {target})"
    print(f"{name:<44} kova {ours * 1e6:10.2f} us  ref {ref * 1e6:10.2f} us  ratio {ours / ref:5.2f}{goal}")


def rows_section():
    artifact = artifact_of(1024, 64)
    store = kova.TrainingWindowStore.open_bytes(artifact)
    ids = store.row_ids
    first = store.row_numpy(ids[0])
    offset = artifact.index(first.tobytes())
    shape, dtype, count = first.shape, first.dtype.str, first.size

    def reference():
        a = numpy.frombuffer(artifact, dtype=dtype, count=count, offset=offset).reshape(shape)
        a.flags.writeable = False
        return a

    row = median_time(lambda: store.row_numpy(ids[0]), 9, 20000)
    ref = median_time(reference, 9, 20000)
    report("row_numpy (open_bytes, 64 B f32 [4,4])", row, ref, 1.0)
    batch = median_time(lambda: store.batch_numpy(ids), 9, 20) / len(ids)
    report("batch_numpy of 1,024 rows, per row", batch, ref, 0.6)


def open_section(row_kib, count, directory):
    artifact = artifact_of(count, row_kib * 1024)
    path = os.path.join(directory, "store.bcs2")
    with open(path, "wb") as out:
        out.write(artifact)
    digest = hashlib.sha256(artifact).hexdigest()
    print(f"artifact: {len(artifact) / 2**20:.1f} MiB, {count} rows of {row_kib} KiB")

    def hash_passes(blake_passes, sha_passes):
        for _ in range(blake_passes):
            blake3.blake3(artifact, max_threads=1).digest()
        for _ in range(sha_passes):
            hashlib.sha256(artifact).digest()

    def copy_loop():
        with open(path, "rb") as src, tempfile.TemporaryFile() as dst:
            while piece := src.read(65536):
                dst.write(piece)

    ref_bytes = median_time(lambda: hash_passes(3, 1), 5)
    report("open_bytes", median_time(lambda: kova.TrainingWindowStore.open_bytes(artifact), 5), ref_bytes, 1.1)
    ref_copy = median_time(copy_loop, 5)
    report("open_path", median_time(lambda: kova.TrainingWindowStore.open_path(path), 5), ref_bytes + ref_copy, 1.3)
    report("open_verified_path", median_time(lambda: kova.TrainingWindowStore.open_verified_path(path, digest), 5),
           median_time(lambda: hash_passes(3, 2), 5), 1.2)

    return artifact, path


def verified_row_section(directory):
    row_bytes = 2**20
    artifact = artifact_of(8, row_bytes)
    path = os.path.join(directory, "rows.bcs2")
    with open(path, "wb") as out:
        out.write(artifact)
    verified = kova.TrainingWindowStore.open_verified_path(path, hashlib.sha256(artifact).hexdigest())
    row_id = verified.row_ids[3]
    row_offset = artifact.index(kova.TrainingWindowStore.open_bytes(artifact).row_numpy(row_id).tobytes())
    del artifact

    with open(path, "rb") as f:
        def pread_and_identity():
            data = os.pread(f.fileno(), row_bytes, row_offset)
            blake3.blake3(b"kova.semantic-v1.payload\0f32\0" + data, max_threads=1).digest()

        report("row_numpy of a 1 MiB row (verified path)", median_time(lambda: verified.row_numpy(row_id), 9, 20),
               median_time(pread_and_identity, 9, 20), 1.2)


def safetensors_section(artifact, directory):
    try:
        from safetensors.numpy import load, save_file
        from safetensors import safe_open
    except ImportError:
        print("safetensors not installed: context rows skipped")
        return
    store = kova.TrainingWindowStore.open_bytes(artifact)
    tensors = {rid: numpy.array(store.row_numpy(rid)) for rid in store.row_ids}
    path = os.path.join(directory, "context.safetensors")
    print("context (not goals):")
    print(f"  safetensors save_file              {median_time(lambda: save_file(tensors, path), 3) * 1e3:10.2f} ms")

    def read_all():
        with safe_open(path, framework="numpy") as f:
            for name in f.keys():
                f.get_tensor(name)

    def load_and_hash():
        with open(path, "rb") as f:
            data = f.read()
        hashlib.sha256(data).digest()
        load(data)

    print(f"  safetensors safe_open + get_tensor {median_time(read_all, 3) * 1e3:10.2f} ms")
    print(f"  safetensors load + sha256          {median_time(load_and_hash, 3) * 1e3:10.2f} ms")
    print(f"  kova open_bytes + batch_numpy       "
          f"{median_time(lambda: kova.TrainingWindowStore.open_bytes(artifact).batch_numpy(store.row_ids), 3) * 1e3:10.2f} ms")


def main():
    row_kib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    rows_section()
    with tempfile.TemporaryDirectory() as directory:
        verified_row_section(directory)
        artifact, _ = open_section(row_kib, count, directory)
        safetensors_section(artifact, directory)
        del artifact
        seal_section(count, row_kib * 1024, directory)
        print(f"memory ({count} rows of {row_kib} KiB):")
        rss_section(count, row_kib * 1024, directory)
        small = most_small_rows()
        seal_section(small, 64, directory)
        print(f"memory ({small} rows of 64 B, the most the catalog bound admits):")
        rss_section(small, 64, directory)


if __name__ == "__main__":
    main()
