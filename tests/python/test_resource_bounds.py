"""Every "exceeds the KOVA ... bound" refusal reachable from Python happens before the work: each case
runs in a child process that builds an oversized request, resets its peak resident set, makes the
call, and reports the refusal, the time it took and how far the peak rose above the resident set
before the call. Lists whose elements are plain objects prove in addition that no element was
looked at: converting one would fail with another message."""

import json
import os
import re
import subprocess
import sys

import pytest

import kova

MIB = 1 << 20
INDEX = 1_000_000
CATALOG = 16_777_216
FRAME = 67_108_864
# A refused call may allocate this much (argument parsing, messages); the work it refuses would take
# at least several times more.
MARGIN = 8 * MIB
# Generous: a refusal does a constant amount of work; the refused requests take seconds to serve.
SECONDS = 2.0

CHILD = """
import gc, json, resource, sys, time
sys.path[:0] = sys.argv[1:3]
import kova
from store_inputs import DECISION, ROLES, documents, key, request, spec
Store = kova.TrainingWindowStore

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

def seal(**changes):
    req = request(changes.pop("version", 1))
    req.update(changes)
    return lambda: kova.seal_training_snapshot(**req)

def measure(**changes):
    req = request(changes.pop("version", 1))
    req.update(changes)
    return lambda: kova.training_snapshot_catalog_bytes(**req)

{setup}
try:
    call()  # once to settle lazy state (names, imports) before measuring
except ValueError:
    pass
gc.collect()
try:
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # the peak resident set restarts from the current one
    baseline = status("VmRSS")
    peak = lambda: status("VmHWM")
except OSError:  # no peak reset: measure from the peak so far, which the setup may have raised
    baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
started = time.perf_counter()
try:
    call()
    outcome = "accepted"
except ValueError as error:
    outcome = str(error)
elapsed = time.perf_counter() - started
print(json.dumps({{"message": outcome, "seconds": elapsed, "growth": peak() - baseline}}))
"""

DESCRIPTORS = "[{'role': r, 'canonical_json': d} for r, d in zip(ROLES, documents())]"
RECORD = ("{'activation_barrier': 0, 'decision': kova.training_execution_decision_content_id(DECISION), "
          "'durable_before_activation': True, 'knob': 'prefetch-depth', 'rank': 0, 'sequence': 0}")
OBJECTS = "[object()] * %d" % (INDEX + 1)  # an element would be refused if it were looked at

# id, message, setup (defines `call`), and the bytes the call may hold beyond MARGIN: 0 where the
# bound comes before any conversion; the size of the converted input where the bound is on sums that
# only conversion yields (strings and shape entries are converted, then summed, then the snapshot is
# refused before it is built); None where checks that must come first hold more (see the case).
CASES = [
    ("dataset-roots", "training dataset roots exceed the KOVA BCS2 index resource bound",
     "call = seal(dataset_roots=%s)" % OBJECTS, 0),
    ("rows-index", "training snapshot metadata exceeds the KOVA BCS2 index resource bound",
     "call = seal(rows=%s)" % OBJECTS, 0),
    ("label-index", "training snapshot metadata exceeds the KOVA BCS2 index resource bound",
     "call = seal(label_payloads=%s)" % OBJECTS, 0),
    # The first catalog estimate: 64 bytes per root (2 here), 256 per row, 96 per label association.
    ("rows-catalog-estimate", "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound",
     "call = seal(rows=[object()] * ((%d - 128) // 256 + 1))" % CATALOG, 0),
    ("labels-catalog-estimate", "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound",
     "call = seal(label_payloads=[object()] * ((%d - 128 - 3 * 256) // 96 + 1))" % CATALOG, 0),
    # Converted metadata: the string bytes of rows and labels, and the shape entries. The inputs are
    # converted (by reference) before the sums are compared; the snapshot is never built.
    ("label-strings", "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound",
     "req = request(2)\n"
     "req['label_payloads'] = [{'logical_id': key(0x10), 'concept': 'c' * (%d // 16 + 1), 'presence': 'withheld'}\n"
     "                         for _ in range(16)]\n"
     "call = lambda: kova.seal_training_snapshot(**req)" % CATALOG, CATALOG),
    ("shape-entries", "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound",
     "req = request(1)\n"
     "for row in req['rows']:\n"
     "    row['shape'] = [1] * 699051  # three rows: 2,097,153 entries, each list within the index bound\n"
     "call = lambda: kova.seal_training_snapshot(**req)", 2097153 * 8),
    ("row-shape-list", "training acceptance shape entry count exceeds the KOVA BCS2 index resource bound",
     "req = request(1)\n"
     "req['rows'][1]['shape'] = %s\n"
     "call = lambda: kova.seal_training_snapshot(**req)" % OBJECTS, 0),
    ("label-shape-list", "training acceptance shape entry count exceeds the KOVA BCS2 index resource bound",
     "req = request(2)\n"
     "req['label_payloads'][0]['shape'] = %s\n"
     "call = lambda: kova.seal_training_snapshot(**req)" % OBJECTS, 0),
    ("row-payload", "payload exceeds the KOVA BCS2 frame resource bound",
     "req = request(1)\n"
     "req['rows'][0].update(payload=bytes(%d), shape=[%d])\n"
     "call = lambda: kova.seal_training_snapshot(**req)" % (FRAME + 1, FRAME + 1), 0),
    ("label-payload", "payload exceeds the KOVA BCS2 frame resource bound",
     "req = request(2)\n"
     "req['label_payloads'][0].update(payload=bytes(%d), shape=[%d], element='u8', byte_order='not-applicable')\n"
     "call = lambda: kova.seal_training_snapshot(**req)" % (FRAME + 1, FRAME + 1), 0),
    ("stochastic-nodes", "stochastic Node identities exceed the KOVA BCS2 index resource bound",
     "call = seal(version=4, stochastic_nodes=%s)" % OBJECTS, 0),
    ("execution-decisions",
     "training acceptance execution decision count exceeds the KOVA BCS2 index resource bound",
     "call = seal(version=4, execution_decisions=%s)" % OBJECTS, 0),
    ("seal-decision-records", "training acceptance decision record count exceeds the KOVA BCS2 index resource bound",
     "call = seal(version=4, decision_records=%s)" % OBJECTS, 0),
    ("seal-sampler-strata",
     "training acceptance sampler stratum count exceeds the KOVA BCS2 index resource bound",
     "call = seal(version=4, sampler={'kind': 'stratified', 'key': 'group', 'strata': %s})" % OBJECTS, 0),
    ("sampler-id-strata", "training acceptance sampler stratum count exceeds the KOVA BCS2 index resource bound",
     "sampler = {'kind': 'stratified', 'key': 'group', 'strata': %s}\n"
     "call = lambda: kova.training_sampler_content_id(sampler)" % OBJECTS, 0),
    ("spec-strings", "training spec metadata exceeds the KOVA BCS2 catalog resource bound",
     "s = spec()\n"
     "s['authorized_purpose'] = 'p' * (%d + 1)\n"
     "call = lambda: kova.seal_training_decision_log(spec=s, records=[])" % CATALOG, CATALOG),
    ("spec-strings-in-seal", "training spec metadata exceeds the KOVA BCS2 catalog resource bound",
     "s = spec()\n"
     "s['allowed_adaptive_knobs'] = ['k' * 4096] * (%d // 4096 + 1)\n"
     "call = seal(version=3, spec=s)" % CATALOG, CATALOG),
    ("spec-adaptive-knobs", "training spec adaptive knobs exceed the KOVA BCS2 index resource bound",
     "s = spec()\n"
     "s['allowed_adaptive_knobs'] = %s\n"
     "call = lambda: kova.seal_training_decision_log(spec=s, records=[])" % OBJECTS, 0),
    ("semantic-descriptor", "semantic descriptor exceeds the KOVA catalog resource bound",
     "d = %s\n"
     "d[4]['canonical_json'] = bytes(%d + 1)\n"
     "call = seal(version=4, semantic_descriptors=d)" % (DESCRIPTORS, CATALOG), 0),
    ("semantic-descriptor-closure", "semantic descriptor closure exceeds the KOVA catalog resource bound",
     "d = %s\n"
     "for item in d:\n"
     "    item['canonical_json'] = bytes(%d // 11 + 1)\n"
     "call = seal(version=4, semantic_descriptors=d)" % (DESCRIPTORS, CATALOG), 0),
    ("decision-log-records", "training acceptance decision record count exceeds the KOVA BCS2 index resource bound",
     "records = %s\n"
     "call = lambda: kova.seal_training_decision_log(spec=spec(), records=records)" % OBJECTS, 0),
    ("replay-records",
     "training acceptance decision replay record count exceeds the KOVA BCS2 index resource bound",
     "req = request(4)\n"
     "snapshot = kova.seal_training_snapshot(**req)['artifact']\n"
     "log = kova.seal_training_decision_log(spec=req['spec'], records=req['decision_records'])['decision_log']\n"
     "records = %s\n"
     "call = lambda: kova.verify_training_decision_replay(snapshot=snapshot, spec=req['spec'], decision_log=log,\n"
     "                                                    records=records)" % OBJECTS, 0),
    ("promotion-replay-records",
     "training acceptance nested decision replay record count exceeds the KOVA BCS2 index resource bound",
     "log = kova.seal_training_decision_log(spec=spec(), records=[%s])['decision_log']\n"
     "replays = [%s]\n"
     "call = lambda: kova.seal_training_continual_promotion(subscription_id=key(1), events=[], spec=spec(),\n"
     "    snapshots=[], decision_logs=[log], decision_replays=replays)" % (RECORD, OBJECTS), 0),
    # 4,096 logs of 245 records each: the replays' lengths add up past the bound at the 4,082nd.
    # Every log is parsed before (that is the order of the checks), so only the message and the
    # untouched replay elements witness that no replay was converted.
    ("promotion-aggregate-records",
     "training acceptance aggregate decision record count exceeds the KOVA BCS2 index resource bound",
     "records = [dict(%s, activation_barrier=i, sequence=i) for i in range(245)]\n"
     "log = kova.seal_training_decision_log(spec=spec(), records=records)['decision_log']\n"
     "logs, replays = [log] * 4096, [[object()] * 245] * 4096\n"
     "call = lambda: kova.seal_training_continual_promotion(subscription_id=key(1), events=[], spec=spec(),\n"
     "    snapshots=[], decision_logs=logs, decision_replays=replays)" % RECORD, None),
    # The catalog size of a request is checked as sealing checks it: the same bounds, before the same work.
    ("measure-dataset-roots", "training dataset roots exceed the KOVA BCS2 index resource bound",
     "call = measure(dataset_roots=%s)" % OBJECTS, 0),
    ("measure-rows-index", "training snapshot metadata exceeds the KOVA BCS2 index resource bound",
     "call = measure(rows=%s)" % OBJECTS, 0),
    ("measure-labels-catalog-estimate", "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound",
     "call = measure(label_payloads=[object()] * ((%d - 128 - 3 * 256) // 96 + 1))" % CATALOG, 0),
    ("measure-shape-entries", "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound",
     "req = request(1)\n"
     "for row in req['rows']:\n"
     "    row['shape'] = [1] * 699051\n"
     "call = lambda: kova.training_snapshot_catalog_bytes(**req)", 2097153 * 8),
    ("measure-row-payload", "payload exceeds the KOVA BCS2 frame resource bound",
     "req = request(1)\n"
     "req['rows'][0].update(payload=bytes(%d), shape=[%d])\n"
     "call = lambda: kova.training_snapshot_catalog_bytes(**req)" % (FRAME + 1, FRAME + 1), 0),
    ("measure-stochastic-nodes", "stochastic Node identities exceed the KOVA BCS2 index resource bound",
     "call = measure(version=4, stochastic_nodes=%s)" % OBJECTS, 0),
    # Canonical JSON of a caller's value: a list or string whose shortest form passes 16 MiB is refused
    # before it is read or copied.
    ("canonical-json-list", "training program does not match its semantic authority",
     "value = [None] * (%d // 2)\n"
     "call = lambda: kova.training_canonical_json(value)" % CATALOG, 0),
    ("canonical-json-string", "training program does not match its semantic authority",
     "value = 'x' * (%d - 1)\n"
     "call = lambda: kova.training_canonical_json(value)" % CATALOG, 0),
    ("row-ids", "training acceptance logical id count exceeds the KOVA BCS2 index resource bound",
     "ids = %s\n"
     "call = lambda: kova.row_ids_sha256(ids)" % OBJECTS, 0),
    ("batch-rows", "training batch exceeds the KOVA native batch row bound",
     "store = Store.open_bytes(kova.seal_training_snapshot(**request(1))['artifact'])\n"
     "ids = [object()] * 65537\n"
     "call = lambda: store.batch_numpy(ids)", 0),
]

# Rows of 16 MiB in a file-backed store: a batch of 17 of them (272 MiB) passes the 256 MiB
# materialization bound and must be refused before a single row is read.
MATERIALIZATION = """
import atexit, hashlib, os, shutil, tempfile
req = request(1, count=1, row_bytes=4)
req['rows'][0].update(payload=bytes(16 << 20), shape=[16 << 20])
artifact = kova.seal_training_snapshot(**req)['artifact']
directory = tempfile.mkdtemp()
atexit.register(shutil.rmtree, directory, True)
path = os.path.join(directory, 'rows.bcs2')
with open(path, 'wb') as f:
    f.write(artifact)
store = {opener}
del artifact, req
ids = [key(0x10)] * 17
call = lambda: store.batch_numpy(ids)
"""
for backing, opener in (("verified", "Store.open_verified_path(path, hashlib.sha256(artifact).hexdigest())"),
                        ("private", "Store.open_path(path)")):
    CASES.append(("batch-materialization-" + backing, "training batch exceeds the KOVA native materialization bound",
                  MATERIALIZATION.format(opener=opener), 0))


def child_environment():
    """The children measure time and peak memory, not leaks: under the sanitizers they skip the exit-time
    leak scan, whose tracer has crashed in them; leaks are checked by the tests that run in the test
    process itself."""
    env = dict(os.environ)
    if env.get("KOVA_UNDER_ASAN") == "1":
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


@pytest.mark.parametrize("case,message,setup,allowance", CASES, ids=[c[0] for c in CASES])
def test_bound_is_refused_before_the_work(case, message, setup, allowance):
    child = subprocess.run(
        [sys.executable, "-c", CHILD.format(setup=setup), os.path.dirname(kova.__file__), os.path.dirname(__file__)],
        capture_output=True, text=True, timeout=300, env=child_environment())
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout.splitlines()[-1])
    print("\n%-32s %.4f s, peak +%.1f MiB" % (case, result["seconds"], result["growth"] / MIB))
    assert result["message"] == message
    if allowance is not None:
        assert result["seconds"] < SECONDS
        assert result["growth"] < MARGIN + allowance


OUT_OF_MEMORY = """
import atexit, hashlib, os, resource, shutil, sys, tempfile
sys.path[:0] = sys.argv[1:3]
import kova
from hardening_util import census
from store_inputs import key, request
Store = kova.TrainingWindowStore
# 30,000 rows: a catalog near its 16 MiB bound, so each opener needs megabytes to decode it.
req = request(1)
req["rows"] = [{"logical_id": hashlib.sha256(b"%d" % i).hexdigest(), "group": key(1), "label": key(2),
                "split": key(3), "element": "u8", "byte_order": "not-applicable", "shape": [4],
                "payload": i.to_bytes(4, "little")} for i in range(30000)]
artifact = kova.seal_training_snapshot(**req)["artifact"]
del req
directory = tempfile.mkdtemp()
atexit.register(shutil.rmtree, directory, True)
os.environ["TMPDIR"] = directory
path = os.path.join(directory, "artifact.bcs2")
with open(path, "wb") as f:
    f.write(artifact)
digest = hashlib.sha256(artifact).hexdigest()
openers = {"bytes": lambda: Store.open_bytes(artifact), "path": lambda: Store.open_path(path),
           "verified": lambda: Store.open_verified_path(path, digest)}
for opener in openers.values():
    opener()  # settle lazy state
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
limit = resource.getrlimit(resource.RLIMIT_AS)
for name, opener in openers.items():
    before = census(directory)
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 20), limit[1]))
    try:
        opener()
        outcome = "accepted"
    except MemoryError:
        outcome = "MemoryError"
    except OSError as error:
        outcome = "OSError: " + str(error)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, limit)
    print(name, census(directory) == before, opener().row_count, outcome)
"""


@pytest.mark.allocation_failure
def test_openers_out_of_memory():
    """Under an address-space limit 1 MiB above the current size, opening an artifact whose catalog
    is near its bound fails as an out-of-memory condition (MemoryError; for the private copy the
    mapping step's system error), never with a message that blames the artifact, leaves nothing
    behind, and the same opener succeeds once memory is back."""
    child = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, os.path.dirname(kova.__file__),
                            os.path.dirname(__file__)], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    lines = dict(line.split(" ", 1) for line in child.stdout.splitlines())
    assert lines["bytes"] == "True 30000 MemoryError"
    assert lines["verified"] == "True 30000 MemoryError"
    assert lines["path"] == "True 30000 MemoryError" or re.fullmatch(
        r"True 30000 OSError: map training artifact \S+/artifact\.bcs2: Cannot allocate memory", lines["path"])
    print("\n" + child.stdout)


EXPORTS_OUT_OF_MEMORY = """
import resource, sys
sys.path[:0] = sys.argv[1:3]
import kova
from store_inputs import request
# 30,000 rows: converting them alone takes megabytes; a value whose canonical form takes 8 MiB.
req = request(1)
req["rows"] = [dict(req["rows"][0], logical_id="%064x" % i, payload=i.to_bytes(4, "little"), shape=[4])
               for i in range(30000)]
value = {"items": ["%060d" % i for i in range(130000)]}
calls = {"catalog": lambda: kova.training_snapshot_catalog_bytes(**req),
         "canonical": lambda: kova.training_canonical_json(value)}
results = {name: call() for name, call in calls.items()}  # also settles lazy state
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
limit = resource.getrlimit(resource.RLIMIT_AS)
for name, call in calls.items():
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 20), limit[1]))
    try:
        call()
        outcome = "accepted"
    except MemoryError:
        outcome = "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, limit)
    print(name, outcome, call() == results[name])
"""


@pytest.mark.allocation_failure
def test_exports_out_of_memory():
    """Under an address-space limit 1 MiB above the current size, measuring a catalog of 30,000 rows and
    writing 8 MiB of canonical JSON fail as MemoryError, and give the same results once memory is back."""
    child = subprocess.run([sys.executable, "-c", EXPORTS_OUT_OF_MEMORY, os.path.dirname(kova.__file__),
                            os.path.dirname(__file__)], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["catalog MemoryError True", "canonical MemoryError True"]
