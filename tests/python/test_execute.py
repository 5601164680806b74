"""TrainingWindowStore.compile_epoch, execute_training_plan and execute_training_epoch.

Receipts are checked against an independent model: the payload and row-id digests recomputed
with hashlib over the rows read through row_numpy, the implementation descriptor and the
observed trace rebuilt as canonical JSON and hashed with hashlib.
"""

import hashlib
import json
import operator

import pytest

import kova
import store_inputs as si

NODE = si.key(0x77)
ROWS = 6  # divisible by world sizes 1, 2 and 3

PREFER_MMAP_REFUSAL = ("canonical acceptance execution requires preferred mmap backing: "
                       "open the artifact with open_path or open_verified_path")

# Profile -> backing -> (payload access, executor) or the refusal message.
EXECUTORS = {
    "speed": {
        "bytes": "canonical training plan requires mmap backing",
        "path": ("mmap-direct", "bounded-mmap-lookahead-v1"),
        "verified": "canonical training plan requires immutable mmap backing; verified-read backing is disk-optimized",
    },
    "balanced": {
        "bytes": PREFER_MMAP_REFUSAL,
        "path": ("mmap-direct", "bounded-mmap-lookahead-v1"),
        "verified": ("file-stream", "bounded-preferred-mmap-fallback-v1"),
    },
    "memory": {
        "bytes": PREFER_MMAP_REFUSAL,
        "path": ("mmap-direct", "bounded-mmap-lookahead-v1"),
        "verified": ("file-stream", "bounded-preferred-mmap-fallback-v1"),
    },
    "compact": {
        "bytes": ("materialized-bytes", "bounded-materialized-groups-v1"),
        "path": "canonical training plan requires materialized bytes backing",
        "verified": "canonical training plan requires materialized bytes backing",
    },
    "ultra-compact": {
        "bytes": "canonical training plan requires file-stream backing",
        "path": ("file-stream", "bounded-file-stream-lookahead-v1"),
        "verified": ("file-stream", "bounded-file-stream-lookahead-v1"),
    },
    "stream": {
        "bytes": "canonical training plan requires file-stream backing",
        "path": ("file-stream", "bounded-file-stream-lookahead-v1"),
        "verified": ("file-stream", "bounded-file-stream-lookahead-v1"),
    },
}
BACKING_NAMES = {"bytes": "bytes-zero-copy", "path": "path-private-validation", "verified": "path-verified-read"}

RECEIPT_KEYS = {
    "activation_barrier", "applied_decision_count", "decision_log_id", "epoch_id", "global_schedule_id",
    "implementation_id", "logical_bytes", "logical_payload_sha256", "observed_trace_id", "observed_trace_json",
    "physical_artifact_sha256", "plan_id", "profile", "rank", "row_count", "row_ids_sha256", "snapshot_id",
    "stochastic_node_id", "world_size",
}


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def open_store(backing, artifact, tmp_path):
    if backing == "bytes":
        return kova.TrainingWindowStore.open_bytes(artifact)
    path = tmp_path / "artifact.kova"
    path.write_bytes(artifact)
    if backing == "path":
        return kova.TrainingWindowStore.open_path(path)
    return kova.TrainingWindowStore.open_verified_path(path, sha(artifact))


@pytest.fixture(scope="module")
def sealed():
    cache = {}

    def get(version, profile="balanced", count=ROWS):
        k = (version, profile, count)
        if k not in cache:
            cache[k] = si.seal(version, count=count, profile=profile)["artifact"]
        return cache[k]

    return get


def plan_of(profile):
    return json.loads(kova.compile_training_execution_plan(profile)["canonical_json"])


def model_groups(grouping, lengths):
    if grouping["kind"] == "fixed-rows":
        return -(-len(lengths) // grouping["rows"])
    groups, held = 0, None
    for n in lengths:
        if held is None or held + n > grouping["bytes"]:
            groups, held = groups + 1, n
        else:
            held += n
    return groups


def model_receipt(store, ids, profile, access, executor, artifact_len, receipt, prefetch, epoch=None, barrier=None,
                  segment=None):
    """The receipt an execution over `ids` must give, built without the module's execution;
    `segment` is (start, skipped positions) for a segment of an epoch."""
    plan = plan_of(profile)
    payloads = [store.row_numpy(i).tobytes() for i in ids]
    lengths = [len(p) for p in payloads]
    n = len(ids)
    ahead = min(prefetch, n - 1)
    if access == "mmap-direct":
        peak = 0
    elif access == "materialized-bytes":
        peak = artifact_len
    else:
        depth = prefetch + 1
        peak = max(sum(lengths[i:i + depth]) for i in range(n))
    trace = {
        "backing": store.backing, "cache_budget_bytes": plan["cache_budget"], "cache_peak_bytes": peak,
        "epoch_id": epoch and epoch["epoch_id"], "global_schedule_id": epoch and epoch["global_schedule_id"],
        "group_count": model_groups(plan["row_grouping"], lengths), "logical_bytes": sum(lengths),
        "payload_access": access, "plan_id": receipt["plan_id"], "prefetch_rows_observed": ahead,
        "profile": profile, "rank": epoch and epoch["rank"], "row_count": n,
        "schema": "org.glenhaven.kova.training.observed-execution-v1",
        "stochastic_node_id": epoch and epoch["stochastic_node_id"], "world_size": epoch and epoch["world_size"],
    }
    if segment is not None:
        trace["start"], trace["skipped_positions"] = segment
    implementation = canonical({
        "executor": executor, "payload_access": access, "plan_id": receipt["plan_id"], "profile": profile,
        "schema": "org.glenhaven.kova.training.execution-implementation-v1",
    })
    trace_json = canonical(trace)
    stated = {} if segment is None else {"start": segment[0], "skipped_positions": list(segment[1])}
    return stated | {
        "activation_barrier": barrier, "applied_decision_count": 0 if barrier is None else 1,
        "decision_log_id": store.decision_log_id,
        "epoch_id": trace["epoch_id"], "global_schedule_id": trace["global_schedule_id"],
        "implementation_id": sha(implementation), "logical_bytes": sum(lengths),
        "logical_payload_sha256": sha(b"".join(payloads)), "observed_trace_id": sha(trace_json),
        "observed_trace_json": trace_json.decode(), "physical_artifact_sha256": store.physical_artifact_sha256,
        "plan_id": receipt["plan_id"], "profile": profile, "rank": trace["rank"], "row_count": n,
        "row_ids_sha256": sha(b"".join(i.encode() + b"\0" for i in ids)), "snapshot_id": store.snapshot_id,
        "stochastic_node_id": trace["stochastic_node_id"], "world_size": trace["world_size"],
    }


CELLS = [(profile, backing) for profile in EXECUTORS for backing in ("bytes", "path", "verified")]


@pytest.mark.parametrize("profile,backing", CELLS)
def test_executor_table_and_receipt_model(sealed, tmp_path, profile, backing):
    artifact = sealed(4, profile)
    store = open_store(backing, artifact, tmp_path)
    cell = EXECUTORS[profile][backing]
    if isinstance(cell, str):
        with pytest.raises(ValueError) as refused:
            store.execute_training_plan(0)
        assert str(refused.value) == cell
        with pytest.raises(ValueError) as refused:
            store.execute_training_epoch(0, NODE, 0)
        assert str(refused.value) == cell
        return
    access, executor = cell
    # The snapshot's log activates prefetch 8 at barrier 0.
    plan = store.execute_training_plan(activation_barrier=0)
    assert set(plan) == RECEIPT_KEYS
    assert plan == model_receipt(store, store.row_ids, profile, access, executor, len(artifact), plan, 8, barrier=0)
    assert plan["plan_id"] != kova.compile_training_execution_plan(profile)["plan_id"]
    assert store.execute_training_plan(activation_barrier=0) == plan, "two runs give identical receipts"

    epoch = store.compile_epoch(0, NODE)
    ran = store.execute_training_epoch(0, NODE, 0)
    ids = [row["logical_id"] for row in epoch["rows"]]
    assert ran == model_receipt(store, ids, profile, access, executor, len(artifact), ran, 8, epoch=epoch, barrier=0)
    assert ran["plan_id"] == plan["plan_id"]


@pytest.mark.parametrize("profile", ["balanced", "stream"])
def test_receipts_equal_across_path_backings_except_the_trace(sealed, tmp_path, profile):
    artifact = sealed(4, profile)
    a = open_store("path", artifact, tmp_path).execute_training_plan(0)
    b = open_store("verified", artifact, tmp_path).execute_training_plan(0)
    same = ("logical_payload_sha256", "row_ids_sha256", "logical_bytes", "row_count", "plan_id", "snapshot_id",
            "physical_artifact_sha256", "decision_log_id")
    assert [a[k] for k in same] == [b[k] for k in same]


def test_legacy_snapshot_runs_the_profile_plan_without_overrides(sealed, tmp_path):
    for version in (1, 2, 3):
        store = kova.TrainingWindowStore.open_bytes(sealed(version, "compact"))
        receipt = store.execute_training_plan()
        assert receipt["plan_id"] == kova.compile_training_execution_plan("compact")["plan_id"]
        assert receipt["applied_decision_count"] == 0 and receipt["activation_barrier"] is None
        assert receipt == model_receipt(store, store.row_ids, "compact", "materialized-bytes",
                                        "bounded-materialized-groups-v1", len(sealed(version, "compact")),
                                        receipt, plan_of("compact")["prefetch"]["rows"])
        with pytest.raises(ValueError, match="^activation_barrier requires a replay-ready snapshot$"):
            store.execute_training_plan(activation_barrier=0)


def test_prefetch_disabled_and_one_group_per_row(sealed, tmp_path):
    # ultra-compact has prefetch disabled, stream groups one row each; the log's decision sets
    # prefetch 8 only from barrier 0 on, so the v3 snapshot shows the profile itself.
    store = open_store("path", sealed(3, "ultra-compact"), tmp_path)
    receipt = store.execute_training_plan()
    trace = json.loads(receipt["observed_trace_json"])
    assert trace["prefetch_rows_observed"] == 0
    assert trace["cache_peak_bytes"] == 64  # one row held at a time
    store = open_store("verified", sealed(3, "stream"), tmp_path)
    trace = json.loads(store.execute_training_plan()["observed_trace_json"])
    assert trace["group_count"] == ROWS and trace["prefetch_rows_observed"] == 2


@pytest.mark.parametrize("backing", ["bytes", "path"])
def test_world_sizes_partition_the_epoch(sealed, tmp_path, backing):
    profile = "compact" if backing == "bytes" else "balanced"
    store = open_store(backing, sealed(4, profile), tmp_path)
    whole = store.compile_epoch(3, NODE)
    assert whole["global_rows"] == ROWS and whole["epoch"] == 3 and whole["world_size"] == 1
    whole_rows = whole["rows"]
    assert [r["global_index"] for r in whole_rows] == list(range(ROWS))
    assert sorted(r["logical_id"] for r in whole_rows) == sorted(store.row_ids)
    for world in (1, 2, 3):
        epochs = [store.compile_epoch(3, NODE, rank=r, world_size=world) for r in range(world)]
        union = sorted((row for e in epochs for row in e["rows"]), key=operator.itemgetter("global_index"))
        assert union == whole_rows, "the ranks' rows are the whole epoch, seeds included"
        assert {e["global_schedule_id"] for e in epochs} == {whole["global_schedule_id"]}
        assert len({e["epoch_id"] for e in epochs}) == world
        receipts = [store.execute_training_epoch(3, NODE, 0, rank=r, world_size=world) for r in range(world)]
        assert sum(r["row_count"] for r in receipts) == ROWS
        for r, (e, receipt) in enumerate(zip(epochs, receipts)):
            assert receipt["rank"] == r and receipt["world_size"] == world and receipt["epoch_id"] == e["epoch_id"]
            differing = {k for k in RECEIPT_KEYS if receipt[k] != receipts[0][k]}
            assert differing <= {"rank", "epoch_id", "observed_trace_id", "observed_trace_json",
                                 "logical_payload_sha256", "row_ids_sha256", "logical_bytes", "row_count"}


def test_compile_epoch_is_deterministic_and_keyword_equal(sealed):
    store = kova.TrainingWindowStore.open_bytes(sealed(4, "compact"))
    first = store.compile_epoch(1, NODE, 1, 2)
    assert first == store.compile_epoch(epoch_index=1, stochastic_node_id=NODE, rank=1, world_size=2)
    assert first == store.compile_epoch(1, NODE, rank=None and 0 or 1, world_size=2)
    assert store.compile_epoch(1, NODE, None, None) == store.compile_epoch(1, NODE, 0, 1)
    assert list(first) == ["epoch", "decision_log_id", "epoch_id", "global_rows", "global_schedule_id", "rank",
                           "rows", "stochastic_node_id", "world_size"]
    assert first["decision_log_id"] == store.decision_log_id
    assert all(list(r) == ["global_index", "logical_id", "occurrence", "stochastic_seed"] for r in first["rows"])
    assert store.compile_epoch(2, NODE) != store.compile_epoch(1, NODE)


def messages_table(sealed):
    v1 = kova.TrainingWindowStore.open_bytes(sealed(1, "compact"))
    v3 = kova.TrainingWindowStore.open_bytes(sealed(3, "compact"))
    v4 = kova.TrainingWindowStore.open_bytes(sealed(4, "compact"))
    v4_refused = kova.TrainingWindowStore.open_bytes(sealed(4, "stream"))
    undeclared = si.key(0x78)
    return [
        ("v1 epoch", lambda: v1.compile_epoch(0, NODE), "snapshot lacks embedded TrainingSpec authority"),
        ("v1 run epoch", lambda: v1.execute_training_epoch(0, NODE, 0), "snapshot lacks embedded TrainingSpec authority"),
        ("v3 epoch", lambda: v3.compile_epoch(0, NODE), "snapshot lacks executable TrainingProgram authority"),
        ("v3 run epoch", lambda: v3.execute_training_epoch(0, NODE),
         "snapshot lacks executable TrainingProgram authority"),
        ("v4 no barrier", lambda: v4.execute_training_plan(),
         "activation_barrier is required to replay a non-empty decision log"),
        ("barrier before the refused backing", lambda: v4_refused.execute_training_plan(),
         "activation_barrier is required to replay a non-empty decision log"),
        ("barrier before the node", lambda: v4.execute_training_epoch(0, undeclared),
         "activation_barrier is required to replay a non-empty decision log"),
        ("compile takes no barrier", lambda: v4.compile_epoch(0, undeclared),
         "undeclared stochastic training node " + undeclared),
        ("undeclared node", lambda: v4.execute_training_epoch(0, undeclared, 0),
         "undeclared stochastic training node " + undeclared),
        ("world size 0", lambda: v4.compile_epoch(0, NODE, 0, 0), "invalid compiled training epoch"),
        ("rank outside the world", lambda: v4.execute_training_epoch(0, NODE, 0, 2, 2),
         "invalid compiled training epoch"),
        ("indivisible world", lambda: v4.compile_epoch(0, NODE, 0, 4),
         "global training epoch with 6 rows cannot be divided across 4 ranks without changing selected examples"),
        ("backing refused after the plan", lambda: v4_refused.execute_training_epoch(0, NODE, 0),
         "canonical training plan requires file-stream backing"),
        ("node text", lambda: v4.compile_epoch(0, si.key(0xAB).upper()), "invalid 64-digit lowercase content key"),
    ]


@pytest.mark.parametrize("index", range(14))
def test_messages_first_failing_check_first(sealed, index):
    name, call, message = messages_table(sealed)[index]
    with pytest.raises(ValueError) as failed:
        call()
    assert str(failed.value) == message, name


class LyingIndex:
    def __init__(self):
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return 0 if self.calls == 1 else 2**70


@pytest.mark.parametrize("call,argument", [
    (lambda s: s.compile_epoch(True, NODE), "epoch_index"),
    (lambda s: s.compile_epoch(0, NODE, rank=False), "rank"),
    (lambda s: s.compile_epoch(-1, NODE), "epoch_index"),
    (lambda s: s.compile_epoch(2**64, NODE), "epoch_index"),
    (lambda s: s.compile_epoch(0, NODE, 2**32), "rank"),
    (lambda s: s.compile_epoch(0, NODE, 0, 2**32), "world_size"),
    (lambda s: s.compile_epoch(0.0, NODE), "epoch_index"),
    (lambda s: s.compile_epoch(LyingIndex(), NODE), "epoch_index"),
    (lambda s: s.compile_epoch(0, NODE.encode()), "stochastic_node_id"),
    (lambda s: s.execute_training_plan(True), "activation_barrier"),
    (lambda s: s.execute_training_plan(2**64), "activation_barrier"),
    (lambda s: s.execute_training_plan(LyingIndex()), "activation_barrier"),
    (lambda s: s.execute_training_epoch(0, NODE, -1), "activation_barrier"),
    (lambda s: s.execute_training_epoch(0, NODE, 0, True), "rank"),
])
def test_hostile_arguments_are_type_errors(sealed, call, argument):
    store = kova.TrainingWindowStore.open_bytes(sealed(4, "compact"))
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call(store)


def test_argument_extraction(sealed):
    store = kova.TrainingWindowStore.open_bytes(sealed(4, "compact"))
    with pytest.raises(TypeError):
        store.compile_epoch(0)
    with pytest.raises(TypeError):
        store.execute_training_plan(0, activation_barrier=0)
    with pytest.raises(TypeError):  # one positional argument more than the seven parameters
        store.execute_training_epoch(0, NODE, 0, 0, 1, 0, None, 5)
    with pytest.raises(TypeError):
        store.execute_training_plan(barrier=0)
    # Large barriers are fine: every record's barrier is at most them.
    assert store.execute_training_plan(2**64 - 1)["applied_decision_count"] == 1


def test_text_signatures_and_docstrings():
    cls = kova.TrainingWindowStore
    assert cls.compile_epoch.__text_signature__ == (
        "($self, epoch_index, stochastic_node_id, rank=None, world_size=None)")
    assert cls.execute_training_plan.__text_signature__ == "($self, activation_barrier=None)"
    assert cls.execute_training_epoch.__text_signature__ == (
        "($self, epoch_index, stochastic_node_id, activation_barrier=None, rank=None, world_size=None, start=None, "
        "skip_positions=None)")
    for method in (cls.compile_epoch, cls.execute_training_plan, cls.execute_training_epoch):
        assert method.__doc__


SEGMENT_ROWS = 12  # divisible by world sizes 1, 2, 3 and 4
SEGMENTS = [  # start, skip_positions
    (None, None), (0, []), (0, [3]), (1, ()), (5, []), (5, [6, 7, 11]), (11, []), (4, (4, 5, 9)),
    (0, list(range(0, 12, 2))),
]


def segment_model(epoch, start, skip):
    """The rank's entries a segment delivers, and what its receipt must state (None when no
    position of the rank was left out)."""
    start, skip = start or 0, set(skip or ())
    mine = [e["global_index"] for e in epoch["rows"]]
    entries = [e for e in epoch["rows"] if e["global_index"] >= start and e["global_index"] not in skip]
    skipped = [g for g in mine if g >= start and g in skip]
    left_out = skipped or any(g < start for g in mine)
    return entries, ((start, skipped) if left_out else None)


@pytest.mark.parametrize("backing,profile", [("bytes", "compact"), ("path", "balanced"), ("verified", "stream")])
def test_a_segment_receipt_states_exactly_the_rows_delivered(sealed, tmp_path, backing, profile):
    """From a start, less skipped positions, on every rank of every world size: the receipt is
    the model's for exactly the rows left (digests recomputed with hashlib over row_numpy's
    bytes), states its start and this rank's skipped positions in the receipt and the trace,
    and is the whole share's receipt, byte for byte, when nothing of the rank was left out."""
    artifact = sealed(4, profile, SEGMENT_ROWS)
    store = open_store(backing, artifact, tmp_path)
    access, executor = EXECUTORS[profile][backing]
    for world in (1, 2, 3, 4):
        for rank in range(world):
            epoch = store.compile_epoch(2, NODE, rank=rank, world_size=world)
            whole = store.execute_training_epoch(2, NODE, 0, rank=rank, world_size=world)
            assert set(whole) == RECEIPT_KEYS
            for start, skip in SEGMENTS:
                entries, stated = segment_model(epoch, start, skip)
                if not entries:
                    with pytest.raises(ValueError, match="^canonical execution requires at least one training row$"):
                        store.execute_training_epoch(2, NODE, 0, rank, world, start, skip)
                    continue
                ran = store.execute_training_epoch(2, NODE, 0, rank, world, start=start, skip_positions=skip)
                ids = [e["logical_id"] for e in entries]
                assert ran == model_receipt(store, ids, profile, access, executor, len(artifact), ran, 8, epoch=epoch,
                                            barrier=0, segment=stated), (world, rank, start, skip)
                assert ran["row_ids_sha256"] == sha(b"".join(i.encode() + b"\0" for i in ids))
                if stated is None:
                    assert ran == whole
                else:
                    assert set(ran) == RECEIPT_KEYS | {"start", "skipped_positions"}
                    assert ran["observed_trace_id"] != whole["observed_trace_id"]


def test_a_stopped_run_and_its_resumption_cover_the_epoch_once(sealed, tmp_path):
    """A run stopped with every position below g and a few above it delivered: a receipt of
    what it delivered (the rest skipped) and the resumed run's receipt (from g, skipping what
    was delivered above it) cover every position once, on every rank."""
    store = open_store("path", sealed(4, "balanced", SEGMENT_ROWS), tmp_path)
    g, above = 5, [7, 8, 10]
    rest = [p for p in range(g, SEGMENT_ROWS) if p not in above]
    for world in (1, 2, 3):
        covered = []
        for rank in range(world):
            epoch = store.compile_epoch(0, NODE, rank=rank, world_size=world)
            by_position = {e["global_index"]: e for e in epoch["rows"]}
            for start, skip in ((0, rest), (g, above)):
                entries, _ = segment_model(epoch, start, skip)
                if not entries:  # this rank had delivered all of its share above g
                    with pytest.raises(ValueError, match="^canonical execution requires at least one training row$"):
                        store.execute_training_epoch(0, NODE, 0, rank, world, start, skip)
                    continue
                receipt = store.execute_training_epoch(0, NODE, 0, rank, world, start, skip)
                assert receipt["row_count"] == len(entries)
                assert receipt["row_ids_sha256"] == sha(b"".join(e["logical_id"].encode() + b"\0" for e in entries))
                covered += [by_position[e["global_index"]] for e in entries]
        assert sorted(covered, key=operator.itemgetter("global_index")) == store.compile_epoch(0, NODE)["rows"]


def test_segment_refusals_come_before_any_row_is_read(sealed):
    store = kova.TrainingWindowStore.open_bytes(sealed(4, "compact", SEGMENT_ROWS))
    legacy = kova.TrainingWindowStore.open_bytes(sealed(1, "compact"))
    shape = "skip_positions must be ascending global positions at or after start, each given once"
    cases = [
        (lambda: legacy.execute_training_epoch(0, NODE, 0, skip_positions=[2, 1]),
         "snapshot lacks embedded TrainingSpec authority"),
        (lambda: store.execute_training_epoch(0, NODE, 0, skip_positions=[2, 1]), shape),
        (lambda: store.execute_training_epoch(0, NODE, 0, skip_positions=[2, 2]), shape),
        (lambda: store.execute_training_epoch(0, NODE, 0, start=3, skip_positions=[2, 4]), shape),
        (lambda: store.execute_training_epoch(0, NODE, start=3, skip_positions=[2]), shape),
        (lambda: store.execute_training_epoch(0, NODE, start=13),
         "activation_barrier is required to replay a non-empty decision log"),
        (lambda: store.execute_training_epoch(0, NODE, 0, start=13),
         "execution start 13 is past the epoch's 12 global positions"),
        (lambda: store.execute_training_epoch(0, NODE, 0, start=2**64 - 1),
         f"execution start {2**64 - 1} is past the epoch's 12 global positions"),
        (lambda: store.execute_training_epoch(0, NODE, 0, skip_positions=(3, 12, 40)),
         "skip position 12 is past the epoch's 12 global positions"),
        (lambda: store.execute_training_epoch(0, NODE, 0, start=12),
         "canonical execution requires at least one training row"),
        (lambda: store.execute_training_epoch(0, NODE, 0, 1, 2, start=11, skip_positions=[11]),
         "canonical execution requires at least one training row"),
        (lambda: store.execute_training_epoch(0, NODE, 0, start=4, skip_positions=[None] * 1_000_001),
         "skip_positions exceeds the KOVA epoch position bound"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == message
    # The bound itself is a list the conversion accepts (and the native checks refuse).
    with pytest.raises(ValueError, match="^skip position 12 is past"):
        store.execute_training_epoch(0, NODE, 0, skip_positions=list(range(1_000_000)))


class LyingList(list):
    def __len__(self):
        return 0

    def __getitem__(self, index):
        raise AssertionError("the list's own items are read")

    def __iter__(self):
        raise AssertionError("the list's own items are read")


@pytest.mark.parametrize("skip,message", [
    ("12", "must be a list or tuple of int, not str"),
    (b"\x01", "must be a list or tuple of int, not bytes"),
    ({1, 2}, "must be a list or tuple of int, not set"),
    (range(3), "must be a list or tuple of int, not range"),
    ([1, True], "must be int, not bool"),
    ([1.0], "must be int, not float"),
    ([-1], "must be a non-negative integer below 2**64"),
    ([2**64], "must be a non-negative integer below 2**64"),
    ([LyingIndex()], "must be int, not LyingIndex"),
])
def test_hostile_skip_positions_are_type_errors(sealed, skip, message):
    store = kova.TrainingWindowStore.open_bytes(sealed(4, "compact", SEGMENT_ROWS))
    with pytest.raises(TypeError) as refused:
        store.execute_training_epoch(0, NODE, 0, skip_positions=skip)
    assert str(refused.value) == "argument 'skip_positions': " + message


def test_skip_positions_are_read_as_the_list_they_are(sealed):
    """A list subclass is read through the list's own items, whatever its methods say; a
    start of None, 0 or absent is the whole share."""
    store = kova.TrainingWindowStore.open_bytes(sealed(4, "compact", SEGMENT_ROWS))
    lying = LyingList([0, 1, 2])
    receipt = store.execute_training_epoch(0, NODE, 0, skip_positions=lying)
    assert receipt == store.execute_training_epoch(0, NODE, 0, skip_positions=(0, 1, 2))
    assert receipt["row_count"] == SEGMENT_ROWS - 3 and receipt["skipped_positions"] == [0, 1, 2]
    whole = store.execute_training_epoch(0, NODE, 0)
    for start in (None, 0):
        assert store.execute_training_epoch(0, NODE, 0, start=start, skip_positions=[]) == whole
    for start in (True, -1, 2**64, "1", 1.0, LyingIndex()):
        with pytest.raises(TypeError, match="^argument 'start': "):
            store.execute_training_epoch(0, NODE, 0, start=start)


def patch_payload(path, artifact, payload):
    offset = artifact.find(payload)
    assert offset > 0
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(bytes([payload[0] ^ 0xFF]))


def test_rewritten_file_under_a_verified_read_store_fails_execution(sealed, tmp_path):
    artifact = sealed(4, "stream")
    store = open_store("verified", artifact, tmp_path)
    first = store.row_ids[0]
    expected = store.row_info(first)["payload"]
    patch_payload(tmp_path / "artifact.kova", artifact, store.row_numpy(first).tobytes())
    # A log with records and no barrier fails before any row is read.
    with pytest.raises(ValueError, match="^activation_barrier is required"):
        store.execute_training_plan()
    with pytest.raises(ValueError) as failed:
        store.execute_training_plan(0)
    assert str(failed.value).startswith(f"held training payload mismatch: expected {expected}, got ")
    with pytest.raises(ValueError, match="^held training payload mismatch"):
        store.execute_training_epoch(0, NODE, 0)
    # A store over a private copy is not affected by the rewrite.
    path = tmp_path / "copy.kova"
    path.write_bytes(artifact)
    private = kova.TrainingWindowStore.open_path(path)
    patch_payload(path, artifact, private.row_numpy(first).tobytes())
    assert private.execute_training_plan(0)["row_count"] == ROWS


@pytest.mark.allocation_failure
def test_out_of_memory_is_memory_error(sealed, tmp_path):
    """Under an address-space limit the dictionaries fail with MemoryError, never a wrong message."""
    import subprocess
    import sys
    import textwrap

    request = si.request(4, profile="compact")
    shared = b"\x01" * 8
    request["rows"] = [
        dict(request["rows"][0], logical_id=hashlib.sha256(i.to_bytes(4, "little")).hexdigest(), shape=[8],
             payload=shared)
        for i in range(20000)
    ]
    request["label_payloads"] = []
    path = tmp_path / "a.kova"
    path.write_bytes(kova.seal_training_snapshot(**request)["artifact"])
    script = textwrap.dedent(f"""
        import resource, kova
        store = kova.TrainingWindowStore.open_bytes(open({str(path)!r}, "rb").read())
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        import os
        used = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (used + (4 << 20), hard))
        try:
            store.compile_epoch(0, {NODE!r})
            print("ok")
        except MemoryError:
            print("memory")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0 and out.stdout.strip() in ("memory", "ok"), out.stderr
