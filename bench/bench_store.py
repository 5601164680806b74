"""TrainingWindowStore row access and opening against references doing the same work in the same run.

Rows: row_numpy on an open_bytes store against the Python code
    a = numpy.frombuffer(buf, dtype=..., count=..., offset=...).reshape(shape); a.flags.writeable = False
on the same bytes (target at most 1.0x per call), and batch_numpy of 1,024 rows per row against that
code (target at most 0.6x). Opening: open_bytes against three BLAKE3 passes plus one SHA-256 pass
over the same bytes; open_path against that plus a 64 KiB copy loop of the file; open_verified_path
against two SHA-256 and three BLAKE3 passes. Context rows (not goals): safetensors save, safe_open
plus get_tensor of every tensor, and load plus hashlib.sha256 of the file.

Usage: python bench/bench_store.py [row_kib] [rows]   (default 256 KiB x 256 rows)
"""

import hashlib
import os
import statistics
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


def artifact_of(count, row_bytes):
    rows = [{"logical_id": key(i + 1), "group": key(1), "label": key(2), "split": key(3), "element": "f32",
             "byte_order": "little", "shape": [row_bytes // 16, 4],
             "payload": i.to_bytes(8, "little") * (row_bytes // 8)}
            for i in range(count)]
    return kova.seal_training_snapshot(dataset_roots=[key(9)], profile="speed", rows=rows, label_payloads=[],
                                       decision_log_id=key(7), spec_id=key(8))["artifact"]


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

    verified = kova.TrainingWindowStore.open_verified_path(path, digest)
    row_id = verified.row_ids[0]
    info = verified.row_info(row_id)
    row_offset = artifact.index(kova.TrainingWindowStore.open_bytes(artifact).row_numpy(row_id).tobytes())

    def pread_and_identity():
        with open(path, "rb") as f:
            data = os.pread(f.fileno(), info["logical_bytes"], row_offset)
        blake3.blake3(b"kova.semantic-v1.payload\0f32\0" + data).digest()

    report(f"row_numpy of a {row_kib} KiB row (verified path)", median_time(lambda: verified.row_numpy(row_id), 9, 20),
           median_time(pread_and_identity, 9, 20), 1.2)
    return artifact, path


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
        artifact, _ = open_section(row_kib, count, directory)
        safetensors_section(artifact, directory)


if __name__ == "__main__":
    main()
