"""open_lazy_path against open_verified_path on the same file, in the same run.

Time to first batch: open, then batch_numpy of the first 64 rows, for each opener on an artifact of
about 200 MiB (the file is in the page cache for both; the median of several runs; the ratio is
lazy / verified, and the goal is that the lazy opener's first batch costs what its rows cost, not
what the file costs). Bytes read: the rchar count of /proc/self/io while one rank of 8 opens the
file and reads its 1/8 of the rows (rows rank::8, in batches of 64) through each opener, against the
payload bytes that rank delivers (the inherent cost). The lazy opener reads the header, catalog and
index plus the rank's rows; the verified opener reads and hashes the whole file twice first.

Usage: python bench/bench_lazy_open.py [row_kib] [rows]   (default 256 KiB x 800 rows, 200 MiB)
"""

import hashlib
import os
import statistics
import sys
import tempfile
import time

import kova

Store = kova.TrainingWindowStore
WORLD = 8
BATCH = 64


def key(i):
    return i.to_bytes(32, "big").hex()


def seal(count, row_bytes):
    rows = [{"logical_id": key(i + 1), "group": key(1), "label": key(2), "split": key(3), "element": "f32",
             "byte_order": "little", "shape": [row_bytes // 4],
             "payload": i.to_bytes(8, "little") * (row_bytes // 8)}
            for i in range(count)]
    return kova.seal_training_snapshot(dataset_roots=[key(9)], profile="speed", rows=rows, label_payloads=[],
                                       decision_log_id=key(6), spec_id=key(5))


def rchar():
    with open("/proc/self/io") as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise RuntimeError("no rchar in /proc/self/io")


def main():
    row_kib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 800
    sealed = seal(count, row_kib * 1024)
    artifact = sealed["artifact"]
    digest = hashlib.sha256(artifact).hexdigest()
    snapshot = sealed["snapshot_id"]
    del sealed
    openers = {
        "open_verified_path": lambda path: Store.open_verified_path(path, digest),
        "open_lazy_path": lambda path: Store.open_lazy_path(path, snapshot),
    }
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "artifact.bcs2")
        with open(path, "wb") as out:
            out.write(artifact)
        del artifact
        size = os.path.getsize(path)
        first = Store.open_lazy_path(path, snapshot).row_ids[:BATCH]

        samples = {name: [] for name in openers}
        for _ in range(5):
            for name, opener in openers.items():
                start = time.perf_counter()
                store = opener(path)
                store.batch_numpy(first)
                samples[name].append(time.perf_counter() - start)
                del store
        verified = statistics.median(samples["open_verified_path"])
        lazy = statistics.median(samples["open_lazy_path"])
        print("artifact: %.1f MiB, %d rows of %d KiB" % (size / 2**20, count, row_kib))
        print("time to first batch of %d rows:" % BATCH)
        print("  open_verified_path  %8.1f ms" % (verified * 1e3))
        print("  open_lazy_path      %8.1f ms   lazy / verified = %.4fx" % (lazy * 1e3, lazy / verified))

        rank = 3
        read = {}
        for name, opener in openers.items():
            before = rchar()
            store = opener(path)
            ids = store.row_ids[rank::WORLD]
            delivered = 0
            for at in range(0, len(ids), BATCH):
                delivered += sum(a.nbytes for a in store.batch_numpy(ids[at:at + BATCH]))
            read[name] = rchar() - before
            del store
        print("bytes read by rank %d of %d (delivers %.1f MiB):" % (rank, WORLD, delivered / 2**20))
        for name, got in read.items():
            print("  %-19s %8.1f MiB   read / delivered = %.3fx" % (name, got / 2**20, got / delivered))
        print("  lazy / verified bytes read = %.4fx" % (read["open_lazy_path"] / read["open_verified_path"]))


if __name__ == "__main__":
    main()
