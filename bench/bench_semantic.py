"""Semantic dataset benchmark: canonical JSON writing and reading of a large
dataset against orjson on the same content, and the peak memory that reading
adds.

The dataset (100,000 recordings, streams and signal-block atoms with clocks,
channel bases, source keys and acquisition relationships) is generated as
canonical JSON text here and loaded once with Dataset.from_canonical_json.

Ratios printed (medians of several runs in this process):
  write: orjson.dumps(OPT_SORT_KEYS) time / canonical_json() time   (target >= 1.0)
  read:  from_canonical_json() time / orjson.loads() time           (target <= 4.0)
  peak:  RSS added by from_canonical_json / document size           (target <= 4.0)
"""

import gc
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import orjson

import kova

RUNS = 5
RECORDINGS = int(os.environ.get("KOVA_BENCH_RECORDINGS", "100000"))
CLOCKS = 1000
BASES = 1000
CHANNELS_PER_BASIS = 8
ACQUISITIONS = 100


def oid(prefix: int, index: int) -> str:
    return (bytes([prefix]) + index.to_bytes(15, "big")).hex()


def cid(prefix: int, index: int) -> str:
    return (bytes([prefix]) + index.to_bytes(31, "big")).hex()


def integer(value: int) -> dict:
    return {"$integer": str(value)}


def rational(n: int, d: int) -> dict:
    return {"$rational": [str(n), str(d)]}


def entity(prefix: int, index: int, kind: str, namespace: str) -> dict:
    return {"id": oid(prefix, index), "kind": kind,
            "source_keys": [{"namespace": namespace, "value": f"{namespace}-{index}"}]}


def build_document() -> bytes:
    samples = 256
    channels = CHANNELS_PER_BASIS
    recordings, streams, atoms, relationships = [], [], [], []
    for i in range(RECORDINGS):
        recordings.append({"id": oid(0x01, i), "source_keys": [{"namespace": "bids.recording", "value": f"run-{i}"}],
                           "streams": [oid(0x02, i)]})
        streams.append({"atoms": [oid(0x03, i)], "channel_basis_id": oid(0x05, i % BASES),
                        "clock_id": oid(0x04, i % CLOCKS), "id": oid(0x02, i), "modality": "kova:modality/eeg",
                        "policy_id": None, "recording_id": oid(0x01, i)})
        atoms.append({
            "calibration": {"offset": integer(0), "scale": rational(1, 1000), "unit": "ucum:uV"},
            "id": oid(0x03, i), "kind": "signal-block",
            "payload": {"byte_order": "little", "content_id": cid(0x0a, i), "element": "f32",
                        "encoding": "kova:encoding/raw", "layout": "dense-row-major",
                        "logical_bytes": 4 * channels * samples, "media_type": None, "shape": [channels, samples]},
            "presence": "present",
            "time_axis": {"regular": {"rate": integer(256), "samples": samples, "start": rational(i, 1)}},
        })
        relationships.append({"acquisition_id": oid(0x06, i % ACQUISITIONS), "kind": "acquisition-recording",
                              "recording_id": oid(0x01, i)})
    relationships.sort(key=lambda r: (r["acquisition_id"], r["recording_id"]))
    clocks = [{"id": oid(0x04, c), "kind": "kova:clock/device", "offset": rational(-(3 * c + 1), 3), "parent_id": None,
               "rate": rational(256, 1), "uncertainty": rational(1, 1000000)} for c in range(CLOCKS)]
    bases = [{"channels": [{"concept": f"eeg:channel/ch{k}", "coordinate_frame_id": None,
                            "source_keys": [{"namespace": "edf.signal", "value": f"Ch{k}-Ref"}]}
                           for k in range(channels)],
              "construction": None, "id": oid(0x05, b), "reference": "common"} for b in range(BASES)]
    empty = ("channels", "clock_relations", "concept_dictionaries", "coordinate_frames", "derivations",
             "derived_artifacts", "devices", "events", "fidelity", "frame_transforms", "observed_execution",
             "patients", "policies", "proofs", "sensors", "sessions", "source_capsules", "subjects")
    document = {key: [] for key in empty}
    document.update({
        "acquisitions": [entity(0x06, a, "kova:acquisition/eeg", "site.acquisition") for a in range(ACQUISITIONS)],
        "atoms": atoms, "channel_bases": bases, "clocks": clocks, "dataset_id": oid(0x00, 1),
        "recordings": recordings, "semantic_version": "1", "source_relationships": relationships,
        "streams": streams,
    })
    return orjson.dumps(document, option=orjson.OPT_SORT_KEYS)


def median_time(fn, runs=RUNS):
    # The cyclic collector would otherwise walk the millions of objects that
    # orjson.loads creates (and any large value alive) during the timed runs.
    times = []
    gc.collect()
    gc.disable()
    try:
        for _ in range(runs):
            start = time.perf_counter()
            result = fn()
            times.append(time.perf_counter() - start)
            del result
    finally:
        gc.enable()
    return statistics.median(times)


PEAK_CHILD = r"""
import resource, sys
import kova
with open(sys.argv[1], "rb") as f:
    document = f.read()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
dataset = kova.Dataset.from_canonical_json(document)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(before * 1024, (after - before) * 1024)
"""


def peak_added_bytes(path: str) -> int:
    # Linux carries the resident peak of the forking process into the
    # child's ru_maxrss, so the child is started while this process is still
    # small; its baseline (interpreter plus the document) is then its own.
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD, path], check=True, capture_output=True, text=True)
    baseline, added = map(int, out.stdout.split())
    assert baseline >= os.path.getsize(path), "the child's baseline must include the document it read"
    return added


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "document.json")
        # Generated in a subprocess so that this process stays small until
        # the peak-memory child has run.
        subprocess.run([sys.executable, __file__, "--write-document", path], check=True)
        peak = peak_added_bytes(path)
        with open(path, "rb") as f:
            source = f.read()

    dataset = kova.Dataset.from_canonical_json(source)
    document = dataset.canonical_json()
    assert document == source, "generated document is not canonical"
    del source
    mib = len(document) / (1 << 20)
    print(f"dataset: {dataset.recording_count} recordings, {dataset.stream_count} streams, "
          f"{dataset.atom_count} atoms; canonical JSON {mib:.1f} MiB")

    value = json.loads(document)
    t_write = median_time(dataset.canonical_json)
    t_orjson_dumps = median_time(lambda: orjson.dumps(value, option=orjson.OPT_SORT_KEYS))
    del value
    t_read = median_time(lambda: kova.Dataset.from_canonical_json(document))
    t_orjson_loads = median_time(lambda: orjson.loads(document))
    t_content_id = median_time(dataset.content_id)

    rows = [
        ("canonical_json()", t_write, "orjson.dumps(OPT_SORT_KEYS)", t_orjson_dumps, t_orjson_dumps / t_write,
         ">= 1.0 (throughput)"),
        ("from_canonical_json()", t_read, "orjson.loads", t_orjson_loads, t_read / t_orjson_loads, "<= 4.0 (time)"),
    ]
    print(f"{'operation':24} {'ms':>9}  {'reference':28} {'ms':>9}  {'ratio':>7}  target")
    for name, t, ref, t_ref, ratio, target in rows:
        print(f"{name:24} {t * 1e3:9.1f}  {ref:28} {t_ref * 1e3:9.1f}  {ratio:7.2f}  {target}")
    print(f"{'content_id()':24} {t_content_id * 1e3:9.1f}  (identity rendering streamed into BLAKE3, "
          f"{mib / t_content_id:.0f} MiB/s of canonical JSON)")
    print(f"peak RSS added by from_canonical_json: {peak / (1 << 20):.1f} MiB = "
          f"{peak / len(document):.2f}x the document (target <= 4.0)")
    print(f"write throughput {mib / t_write:.0f} MiB/s, read throughput {mib / t_read:.0f} MiB/s")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--write-document":
        with open(sys.argv[2], "wb") as out:
            out.write(build_document())
    else:
        main()
