"""verify_training_decision_replay, verify_training_source_equivalence and
seal_training_continual_promotion, and the order of the module's public names.

Identities are recomputed with the PyPI blake3 package over the returned canonical bytes;
messages are checked first failing check first, in tables.
"""

import hashlib
import json

import blake3
import pytest

import kova
import store_inputs as si

SPEC = si.spec()


def domain_hash(domain, data):
    return blake3.blake3(domain.encode() + b"\0" + data).hexdigest()


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


@pytest.fixture(scope="module")
def world():
    """A v4 artifact, its sealed decision log and its record; variants for the refusals."""
    request = si.request(4)
    record = request["decision_records"][0]
    sealed = kova.seal_training_snapshot(**request)
    log = kova.seal_training_decision_log(spec=SPEC, records=[record])
    assert log["decision_log_id"] == sealed["decision_log_id"]
    other_roots = dict(si.request(4), dataset_roots=[si.key(0xE0)])
    other_profile = si.request(4, profile="compact")
    return {
        "artifact": sealed["artifact"], "snapshot_id": sealed["snapshot_id"], "record": record,
        "log": log["decision_log"], "v1": si.seal(1)["artifact"],
        "other_roots": kova.seal_training_snapshot(**other_roots)["artifact"],
        "other_profile": kova.seal_training_snapshot(**other_profile)["artifact"],
        "empty_log": kova.seal_training_decision_log(spec=SPEC, records=[])["decision_log"],
    }


def damaged(artifact):
    return artifact[:-1] + bytes([artifact[-1] ^ 1])


def open_error(artifact):
    with pytest.raises(ValueError) as failed:
        kova.TrainingWindowStore.open_bytes(artifact)
    return str(failed.value)


# ---- decision replay -----------------------------------------------------------------


def test_decision_replay_receipt(world):
    result = kova.verify_training_decision_replay(snapshot=world["artifact"], spec=SPEC, decision_log=world["log"],
                                                  records=[world["record"]])
    store = kova.TrainingWindowStore.open_bytes(world["artifact"])
    receipt = canonical({"decision_log_id": store.decision_log_id, "record_count": 1,
                         "schema": "org.glenhaven.kova.training.decision-replay-receipt-v1",
                         "spec_id": store.spec_id, "verified": True})
    assert result == {
        "decision_log_id": store.decision_log_id, "spec_id": store.spec_id, "record_count": 1,
        "receipt_id": domain_hash("org.glenhaven.kova.training.decision-replay-receipt-v1", receipt),
        "receipt": receipt,
    }
    again = kova.verify_training_decision_replay(snapshot=world["artifact"], spec=dict(SPEC),
                                                 decision_log=world["log"], records=[dict(world["record"])])
    assert again == result


def replay_cases(w):
    good = dict(snapshot=w["artifact"], spec=SPEC, decision_log=w["log"], records=[w["record"]])
    later = dict(w["record"], activation_barrier=5)
    return [
        ("artifact before spec", dict(good, snapshot=damaged(w["artifact"]), spec={}), open_error(damaged(w["artifact"]))),
        ("spec before log", dict(good, spec=dict(SPEC, note=1), decision_log=b"{"), "unknown training metadata field note"),
        ("log before records", dict(good, decision_log=w["log"].replace(b",", b", ", 1), records=[None] * 1000001),
         "training decision log is not canonical JSON"),
        ("records bounded before they are read", dict(good, records=[None] * 1000001),
         "training acceptance decision replay record count exceeds the KOVA BCS2 index resource bound"),
        ("record not a dict", dict(good, records=[[]]), "each decision record must be a dictionary"),
        ("records differ", dict(good, records=[later]), "decision replay identity mismatch"),
        ("another spec", dict(good, spec=dict(SPEC, seed=10)), "decision log does not match the declared training spec"),
        ("snapshot of another log", dict(good, snapshot=w["v1"]), "decision replay identity mismatch"),
    ]


@pytest.mark.parametrize("index", range(8))
def test_decision_replay_messages_in_order(world, index):
    name, kwargs, message = replay_cases(world)[index]
    with pytest.raises(ValueError) as failed:
        kova.verify_training_decision_replay(**kwargs)
    assert str(failed.value) == message, name


def test_decision_replay_argument_errors(world):
    with pytest.raises(TypeError):
        kova.verify_training_decision_replay(world["artifact"], SPEC, world["log"], [world["record"]])
    with pytest.raises(TypeError, match="^argument 'snapshot'"):
        kova.verify_training_decision_replay(snapshot=bytearray(world["artifact"]), spec=SPEC,
                                             decision_log=world["log"], records=[])
    with pytest.raises(TypeError, match="^argument 'decision_log'"):
        kova.verify_training_decision_replay(snapshot=world["artifact"], spec=SPEC,
                                             decision_log=world["log"].decode(), records=[])
    with pytest.raises(TypeError, match="^argument 'records'"):
        kova.verify_training_decision_replay(snapshot=world["artifact"], spec=SPEC, decision_log=world["log"],
                                             records=(world["record"],))
    with pytest.raises(TypeError):
        kova.verify_training_decision_replay(snapshot=world["artifact"], spec=SPEC, decision_log=world["log"])


# ---- source equivalence --------------------------------------------------------------


def root_set_id(roots):
    return domain_hash("org.glenhaven.kova.training.dataset-root-set-v1", canonical(sorted(roots)))


def test_source_equivalence_receipt(world):
    result = kova.verify_training_source_equivalence(world["artifact"], world["other_roots"])
    first = kova.TrainingWindowStore.open_bytes(world["artifact"])
    second = kova.TrainingWindowStore.open_bytes(world["other_roots"])
    receipt = {
        "first_dataset_root_count": 2, "first_dataset_roots_id": root_set_id(first.dataset_roots),
        "first_snapshot_id": first.snapshot_id, "logical_windows_id": result["logical_windows_id"],
        "row_count": 3, "schema": "org.glenhaven.kova.training.source-equivalence-receipt-v1",
        "second_dataset_root_count": 1, "second_dataset_roots_id": root_set_id(second.dataset_roots),
        "second_snapshot_id": second.snapshot_id, "verified": True,
    }
    body = canonical(receipt)
    expected = {k: v for k, v in receipt.items() if k not in ("schema", "verified")}
    expected.update(receipt=body,
                    receipt_id=domain_hash("org.glenhaven.kova.training.source-equivalence-receipt-v1", body))
    assert result == expected
    assert result["first_dataset_roots_id"] != result["second_dataset_roots_id"]
    assert kova.verify_training_source_equivalence(first=world["artifact"], second=world["other_roots"]) == result

    swapped = kova.verify_training_source_equivalence(world["other_roots"], world["artifact"])
    assert swapped["first_snapshot_id"] == result["second_snapshot_id"]
    assert swapped["logical_windows_id"] == result["logical_windows_id"]
    assert swapped["receipt_id"] != result["receipt_id"]

    itself = kova.verify_training_source_equivalence(world["artifact"], world["artifact"])
    assert itself["first_snapshot_id"] == itself["second_snapshot_id"] == first.snapshot_id


@pytest.mark.parametrize("first,second,message", [
    ("damaged", "damaged_other", "first"),
    ("artifact", "damaged", "second"),
    ("artifact", "other_profile", "training stores do not expose source-equivalent windows"),
    ("artifact", "v1", "training stores do not expose source-equivalent windows"),
])
def test_source_equivalence_refusals(world, first, second, message):
    pick = {
        "artifact": world["artifact"], "other_profile": world["other_profile"], "v1": world["v1"],
        "damaged": damaged(world["artifact"]), "damaged_other": damaged(world["other_roots"]),
    }
    if message in ("first", "second"):
        message = open_error(pick[first if message == "first" else second])
    with pytest.raises(ValueError) as failed:
        kova.verify_training_source_equivalence(pick[first], pick[second])
    assert str(failed.value) == message


def test_source_equivalence_argument_errors(world):
    with pytest.raises(TypeError, match="^argument 'second'"):
        kova.verify_training_source_equivalence(world["artifact"], memoryview(world["artifact"]))
    with pytest.raises(TypeError):
        kova.verify_training_source_equivalence(world["artifact"])


# ---- continual promotion -------------------------------------------------------------


def event(sequence, logical, snapshot_id, watermark, generation=0, correction=None):
    return {"correction": correction, "generation": generation, "logical_id": si.key(logical),
            "sequence": sequence, "snapshot_id": snapshot_id, "watermark": watermark}


def promote(**kw):
    return kova.seal_training_continual_promotion(**kw)


def promotion_args(w, n=1):
    events = [event(0, 0x10, w["snapshot_id"], 5)]
    if n == 2:
        events.append(event(1, 0x10, w["snapshot_id"], 5, 1, {"prior_generation": 0,
                                                             "prior_snapshot_id": w["snapshot_id"]}))
    return dict(subscription_id=si.key(0x5A), events=events, spec=SPEC, snapshots=[w["artifact"]] * n,
                decision_logs=[w["log"]] * n, decision_replays=[[w["record"]]] * n)


def test_continual_promotion(world):
    args = promotion_args(world, 2)
    result = promote(**args)
    assert set(result) == {"closed_subscription_id", "closed_subscription", "entry_count", "promotion_id",
                           "promotion"}
    assert result["entry_count"] == 2
    subscription = {"events": args["events"], "schema": "org.glenhaven.kova.training.subscription-v1",
                    "sealed": True, "subscription_id": si.key(0x5A)}
    assert result["closed_subscription"] == canonical(subscription)
    assert result["closed_subscription_id"] == domain_hash("org.glenhaven.kova.training.subscription-v1",
                                                           result["closed_subscription"])
    replay = kova.verify_training_decision_replay(snapshot=world["artifact"], spec=SPEC, decision_log=world["log"],
                                                  records=[world["record"]])
    entries = [{"decision_log_id": replay["decision_log_id"], "decision_replay_receipt_id": replay["receipt_id"],
                "generation": e["generation"], "logical_id": e["logical_id"], "sequence": e["sequence"],
                "snapshot_id": e["snapshot_id"], "watermark": e["watermark"]} for e in args["events"]]
    promotion = canonical({"closed_subscription_id": result["closed_subscription_id"], "entries": entries,
                           "schema": "org.glenhaven.kova.training.continual-promotion-v1", "sealed": True,
                           "spec_id": replay["spec_id"]})
    assert result["promotion"] == promotion
    assert result["promotion_id"] == domain_hash("org.glenhaven.kova.training.continual-promotion-v1", promotion)
    assert promote(**promotion_args(world, 2)) == result


def promotion_cases(w):
    good = promotion_args(w)
    two = promotion_args(w, 2)
    junk = [b"junk"]
    return [
        ("events bounded first", dict(good, events=[None] * 4097, snapshots=junk * 4097),
         "training acceptance micro-snapshot count exceeds the continual generation bound"),
        ("snapshot count", dict(good, snapshots=junk * 4097, decision_logs=junk * 4097),
         "training acceptance snapshot count exceeds the continual generation bound"),
        ("decision log count", dict(good, snapshots=[None], decision_logs=junk * 4097),
         "training acceptance decision log count exceeds the continual generation bound"),
        ("decision replay count", dict(good, snapshots=[None], decision_replays=[None] * 4097),
         "training acceptance decision replay count exceeds the continual generation bound"),
        ("snapshot type", dict(good, snapshots=[bytearray(w["artifact"])], decision_logs=[None]),
         "each continual snapshot must be immutable bytes"),
        ("snapshot decoded as open_bytes", dict(good, snapshots=[damaged(w["artifact"])], decision_logs=[None]),
         open_error(damaged(w["artifact"]))),
        ("log type", dict(good, decision_logs=[w["log"].decode()], decision_replays=[None]),
         "each continual decision log must be immutable bytes"),
        ("log decoded", dict(good, decision_logs=[w["log"] + b" "], decision_replays=[None]),
         "training decision log is not canonical JSON"),
        ("replay type", dict(good, decision_replays=[(w["record"],)], subscription_id="x"),
         "each continual decision replay must be a list"),
        ("nested replay bound", dict(good, decision_replays=[[None] * 1000001]),
         "training acceptance nested decision replay record count exceeds the KOVA BCS2 index resource bound"),
        ("replay without log", dict(good, decision_replays=[[w["record"]], [w["record"]]]),
         "decision replay has no corresponding decision log"),
        ("replay length", dict(good, decision_replays=[[]], events=[None]),
         "decision replay record count does not match its decision log"),
        ("subscription id", dict(good, subscription_id=si.key(0x5A).upper(), events=[None]),
         "invalid 64-digit lowercase content key"),
        ("event type", dict(good, events=[None], spec={}), "each micro-snapshot event must be a dictionary"),
        ("event keys", dict(good, events=[dict(good["events"][0], note=1)]), "unknown training metadata field note"),
        ("correction type", dict(good, events=[dict(good["events"][0], correction=[])]),
         "correction must be a dictionary or None"),
        ("event field", dict(good, events=[{k: v for k, v in good["events"][0].items() if k != "watermark"}]),
         "missing required field watermark"),
        ("spec after events", dict(good, spec=dict(SPEC, note=1), decision_replays=[[None]]),
         "unknown training metadata field note"),
        ("replay records", dict(good, decision_replays=[[dict(w["record"], activation_barrier=3)]]),
         "decision replay identity mismatch"),
        ("receipt before promotion counts", dict(two, snapshots=[w["artifact"]], decision_replays=[[None]] * 2),
         "each decision record must be a dictionary"),
        ("promotion counts", dict(two, snapshots=[w["artifact"]]),
         "continual promotion expected 2 snapshots, decision logs, and replay receipts, got 1 snapshots, "
         "2 decision logs, and 2 replay receipts"),
        ("no events", dict(good, events=[], snapshots=[], decision_logs=[], decision_replays=[]),
         "continual promotion requires at least one micro-snapshot"),
        ("event snapshot", dict(good, events=[event(0, 0x10, si.key(0x99), 5)]),
         "continual promotion snapshot does not match subscription at sequence 0"),
        ("log of the snapshot", dict(good, decision_logs=[w["empty_log"]], decision_replays=[[]]),
         "continual promotion decision log does not match snapshot at sequence 0"),
        ("window not in the snapshot", dict(good, events=[event(0, 0x99, w["snapshot_id"], 5)]),
         "continual promotion logical window does not match snapshot at sequence 0"),
        ("window before the log", dict(good, events=[event(0, 0x99, w["snapshot_id"], 5)],
                                       decision_logs=[w["empty_log"]], decision_replays=[[]]),
         "continual promotion logical window does not match snapshot at sequence 0"),
        ("watermark", dict(two, events=[event(0, 0x10, w["snapshot_id"], 5), event(1, 0x11, w["snapshot_id"], 4)]),
         "watermark regressed from 5 to 4"),
        ("correction", dict(two, events=[event(0, 0x10, w["snapshot_id"], 5), event(1, 0x10, w["snapshot_id"], 5)]),
         "correction must create the next generation"),
    ]


@pytest.mark.parametrize("index", range(28))
def test_continual_promotion_messages_in_order(world, index):
    name, kwargs, message = promotion_cases(world)[index]
    with pytest.raises(ValueError) as failed:
        promote(**kwargs)
    assert str(failed.value) == message, name


def test_continual_promotion_refuses_windows_its_snapshots_do_not_carry(world):
    """4,096 events (the bound) over the artifact's rows 0x10 to 0x12, each window corrected in turn: a
    foreign window at the last event is found there, foreign windows everywhere at the first."""
    events = []
    generations = {}
    for sequence in range(4096):
        logical = 0x10 + sequence % 3
        known = generations.get(logical)
        correction = None if known is None else {"prior_generation": known, "prior_snapshot_id": world["snapshot_id"]}
        generation = 0 if known is None else known + 1
        generations[logical] = generation
        events.append(event(sequence, logical, world["snapshot_id"], 5, generation, correction))
    args = dict(promotion_args(world), events=events, snapshots=[world["artifact"]] * 4096,
                decision_logs=[world["log"]] * 4096, decision_replays=[[world["record"]]] * 4096)
    assert promote(**args)["entry_count"] == 4096
    last = [dict(e) for e in events]
    last[-1].update(logical_id=si.key(0x99), generation=0, correction=None)
    with pytest.raises(ValueError, match="^continual promotion logical window does not match snapshot at sequence 4095$"):
        promote(**dict(args, events=last))
    foreign = [dict(event(i, 0, world["snapshot_id"], 5), logical_id=hashlib.sha256(b"%d" % i).hexdigest())
               for i in range(4096)]
    with pytest.raises(ValueError, match="^continual promotion logical window does not match snapshot at sequence 0$"):
        promote(**dict(args, events=foreign))


def test_continual_promotion_argument_errors(world):
    good = promotion_args(world)
    with pytest.raises(TypeError):
        kova.seal_training_continual_promotion(good["subscription_id"])
    for name in ("events", "snapshots", "decision_logs", "decision_replays"):
        with pytest.raises(TypeError, match=f"^argument '{name}': must be list, not tuple$"):
            promote(**dict(good, **{name: tuple(good[name])}))
    with pytest.raises(TypeError, match="^argument 'subscription_id'"):
        promote(**dict(good, subscription_id=b"x"))
    with pytest.raises(TypeError):
        promote(**dict(good, events=[dict(good["events"][0], generation=True)]))


class LyingList(list):
    def __len__(self):
        return 0

    def __getitem__(self, index):
        raise AssertionError("items are read at the C level")


def test_list_subclasses_are_read_at_the_c_level(world):
    good = promotion_args(world)
    lying = {k: LyingList(good[k]) for k in ("events", "snapshots", "decision_logs")}
    assert promote(**dict(good, **lying)) == promote(**good)
    with pytest.raises(ValueError, match="micro-snapshot count exceeds"):
        promote(**dict(good, events=LyingList([None] * 4097)))


# ---- module surface ------------------------------------------------------------------

PUBLISHED = [
    "Dataset", "TrainingWindowStore",
    "compile_training_execution_plan", "training_sampler_content_id", "training_execution_decision_content_id",
    "training_semantic_content_id", "seal_training_continual_promotion", "seal_training_decision_log",
    "seal_training_snapshot", "verify_training_decision_replay", "verify_training_source_equivalence",
    "implementation_revision", "payload_content_id", "version",
    "training_snapshot_catalog_bytes", "training_canonical_json", "row_ids_sha256", "domain_hash", "limits",
    "name_tables",
]


def test_module_publishes_its_classes_and_functions_in_order():
    names = [n for n in vars(kova) if not n.startswith("_") and n != "InternalFault"]
    assert names == PUBLISHED
    for name in PUBLISHED[2:]:
        function = getattr(kova, name)
        assert function.__text_signature__ and function.__text_signature__.startswith("(")
    assert kova.verify_training_decision_replay.__text_signature__ == "(*, snapshot, spec, decision_log, records)"
    assert kova.verify_training_source_equivalence.__text_signature__ == "(first, second)"
    assert kova.seal_training_continual_promotion.__text_signature__ == (
        "(*, subscription_id, events, spec, snapshots, decision_logs, decision_replays)")
