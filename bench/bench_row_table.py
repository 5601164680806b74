"""The row catalog of a store: one row_table call against one row_info call per row.

kova_edf's delivery learns every row's payload size and layout once per store (RowCatalog) to
cut batches under the store's bounds. The reference is what it did before row_table existed: a
Python loop calling row_info for each logical id. Both build the same catalog (checked) from a
path-verified-read store of small rows, and the table prints the median of each and their ratio
(target: the bulk call at most 0.2x the loop).

For context, the same two catalogs are measured together with what they are for: reading every
row once in chunks of 256 through batch_numpy, as EpochRows does. That ratio shows how much of
reading small rows the per-row Python pass cost.

Usage: python bench/bench_row_table.py [rows]   (default 20,000 rows of 2 x 20 int16 samples)
"""

import hashlib
import os
import statistics
import sys
import tempfile
import time

import kova
from kova_edf.delivery import RowCatalog


def median_time(fn, repeat):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def key(i):
    return i.to_bytes(32, "big").hex()


def artifact_of(count):
    # 2 channels x 20 samples of int16: the size of a short window of a low-rate recording.
    rows = [{"logical_id": key(i + 1), "group": key(1 + i % 7), "label": key(100 + i % 5), "split": key(200),
             "element": "i16", "byte_order": "little", "shape": [2, 20], "payload": i.to_bytes(8, "little") * 10}
            for i in range(count)]
    return kova.seal_training_snapshot(dataset_roots=[key(9)], profile="stream", rows=rows, label_payloads=[],
                                       decision_log_id=key(7), spec_id=key(8))["artifact"]


class LoopCatalog:
    """RowCatalog as built before row_table: one row_info per row."""

    def __init__(self, store):
        self.row_bytes = {}
        layouts = set()
        for logical_id in store.row_ids:
            info = store.row_info(logical_id)
            self.row_bytes[logical_id] = info["logical_bytes"]
            layouts.add((info["element"], info["byte_order"], tuple(info["shape"])))
        self.max_bytes = max(self.row_bytes.values(), default=0)
        self.uniform = len(layouts) <= 1


def read_all(store, catalog_type):
    catalog = catalog_type(store)
    ids = store.row_ids
    for first in range(0, len(ids), 256):
        store.batch_numpy(ids[first:first + 256])
    return catalog


def report(name, ours, ref, target=None):
    goal = "" if target is None else f"  (target <= {target})"
    print(f"{name:<52} kova {ours * 1e3:9.2f} ms  ref {ref * 1e3:9.2f} ms  ratio {ours / ref:5.2f}{goal}")


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    artifact = artifact_of(count)
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "rows.bcs2")
        with open(path, "wb") as out:
            out.write(artifact)
        store = kova.TrainingWindowStore.open_verified_path(path, hashlib.sha256(artifact).hexdigest())
        bulk, loop = RowCatalog(store), LoopCatalog(store)
        assert (bulk.row_bytes, bulk.max_bytes, bulk.uniform) == (loop.row_bytes, loop.max_bytes, loop.uniform)
        ours = median_time(lambda: RowCatalog(store), 15)
        ref = median_time(lambda: LoopCatalog(store), 15)
        report(f"RowCatalog of {count:,} rows (row_table vs row_info loop)", ours, ref, 0.2)
        ours = median_time(lambda: read_all(store, RowCatalog), 7)
        ref = median_time(lambda: read_all(store, LoopCatalog), 7)
        report(f"catalog + read of {count:,} rows (context)", ours, ref)
        del store


if __name__ == "__main__":
    main()
