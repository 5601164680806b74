"""Cost of the exports a planner and a caller's own documents use, against references in the same run.

- training_snapshot_catalog_bytes against seal_training_snapshot of the same request: measuring must stay far
  cheaper than sealing when payloads dominate (it hashes no payload whose identity cannot change the outcome):
  target at most 0.05x for 2,000 windows of 64 KiB; with payloads of 16 bytes, where the catalog dominates,
  at most 1.0x.
- training_canonical_json against the standard json module with sorted keys and compact separators (what a
  caller would write the same bytes with): target at most 0.5x; and against orjson with sorted keys, the
  fastest peer, which checks none of the canonical rules (depth, 64-bit integers, duplicate keys, bounds):
  target at most 6.0x. Both for one document of 20,000 records and per call for a small document.
- domain_hash of 8 MiB against the PyPI blake3 package over the same bytes: target at most 1.2x.
- row_ids_sha256 of 100,000 ids against hashlib fed the same text: target at most 1.0x.

Prints the median of each side over several interleaved runs and the ratio kova / reference.
"""

import hashlib
import json
import statistics
import sys
import time

import blake3
import orjson

import kova

KEY = "ab" * 32


def request(windows, payload_bytes):
    rows = []
    for i in range(windows):
        payload = (i.to_bytes(8, "little") * (payload_bytes // 8 + 1))[:payload_bytes]
        rows.append({"logical_id": hashlib.sha256(b"%d" % i).hexdigest(), "group": KEY, "label": KEY, "split": KEY,
                     "element": "u8", "byte_order": "not-applicable", "shape": [payload_bytes], "payload": payload})
    return {"dataset_roots": [KEY], "profile": "balanced", "rows": rows, "label_payloads": [],
            "decision_log_id": KEY, "spec_id": KEY}


def stdlib_json(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def timed(function, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return times


def compare(name, ours, reference, target, runs=7):
    ours_times, reference_times = [], []
    for _ in range(runs):
        ours_times += timed(ours, 1)
        reference_times += timed(reference, 1)
    ours_median, reference_median = statistics.median(ours_times), statistics.median(reference_times)
    ratio = ours_median / reference_median
    verdict = "ok" if ratio <= target else f"SLOWER THAN TARGET (<= {target}x)"
    print(f"{name:<52} kova {ours_median * 1e3:9.2f} ms   reference {reference_median * 1e3:9.2f} ms   "
          f"ratio {ratio:6.3f}x {verdict}")
    return ratio <= target


def main():
    ok = True
    heavy = request(2000, 64 << 10)
    ok &= compare("catalog bytes vs sealing, 2,000 x 64 KiB",
                  lambda: kova.training_snapshot_catalog_bytes(**heavy), lambda: kova.seal_training_snapshot(**heavy),
                  0.05)
    light = request(20000, 16)
    ok &= compare("catalog bytes vs sealing, 20,000 x 16 B",
                  lambda: kova.training_snapshot_catalog_bytes(**light), lambda: kova.seal_training_snapshot(**light),
                  1.0)
    document = {"labels": [{"name": "annotation-%034d" % i, "onset": i * 250, "duration": 30, "scored": i % 2 == 0}
                           for i in range(20000)], "schema": "org.example.labels-v1"}
    assert kova.training_canonical_json(document) == orjson.dumps(document, option=orjson.OPT_SORT_KEYS)
    ok &= compare("canonical JSON, 20,000 records, vs json",
                  lambda: kova.training_canonical_json(document), lambda: stdlib_json(document), 0.5)
    ok &= compare("canonical JSON, 20,000 records, vs orjson",
                  lambda: kova.training_canonical_json(document),
                  lambda: orjson.dumps(document, option=orjson.OPT_SORT_KEYS), 6.0)
    small = {"dataset": KEY, "length": 7680, "signals": ["EEG Fpz-Cz", "EEG Pz-Oz", "EOG horizontal"],
             "start": 123456}
    assert kova.training_canonical_json(small) == stdlib_json(small)
    ok &= compare("canonical JSON, 10,000 small documents, vs json",
                  lambda: [kova.training_canonical_json(small) for _ in range(10000)],
                  lambda: [stdlib_json(small) for _ in range(10000)], 0.5)
    ok &= compare("canonical JSON, 10,000 small documents, vs orjson",
                  lambda: [kova.training_canonical_json(small) for _ in range(10000)],
                  lambda: [orjson.dumps(small, option=orjson.OPT_SORT_KEYS) for _ in range(10000)], 6.0)
    data = bytes(range(256)) * (8 << 12)
    ok &= compare("domain hash of 8 MiB vs blake3 package", lambda: kova.domain_hash("org.example.doc-v1", data),
                  lambda: blake3.blake3(b"org.example.doc-v1\0" + data).hexdigest(), 1.2)
    ids = [hashlib.sha256(b"%d" % i).hexdigest() for i in range(100000)]
    text = "\0".join(ids).encode() + b"\0"
    assert kova.row_ids_sha256(ids) == hashlib.sha256(text).hexdigest()

    def reference_ids():
        h = hashlib.sha256()
        for i in ids:
            h.update(i.encode() + b"\0")
        return h.hexdigest()

    ok &= compare("row ids digest of 100,000 ids vs hashlib", lambda: kova.row_ids_sha256(ids), reference_ids, 1.0)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
