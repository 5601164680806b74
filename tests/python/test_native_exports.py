"""The module's exports for callers that plan and describe their own sealing: the exact catalog size of a
sealing request, the bounds and name tables, domain hashes, training canonical JSON, and the row ids digest
of execution receipts.

Oracles are independent: the catalog length is read from the artifact's header with struct and its catalog
parsed with cbor2; hashes come from PyPI blake3 and hashlib; canonical JSON from json.dumps."""

import enum
import hashlib
import json
import random
import struct

import blake3
import cbor2
import pytest

import kova
import store_inputs as si

LIMITS = kova.limits()
CATALOG_MESSAGE = "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound"
MISMATCH = "training program does not match its semantic authority"


def blake3_hex(domain, data):
    return blake3.blake3(domain.encode("ascii") + b"\0" + data).hexdigest()


def catalog_of(artifact):
    """(catalog length, catalog bytes) read from a BCS2 artifact: magic, header length 128, and the
    catalog's offset and length, u64 little-endian at 56 and 64."""
    assert artifact[:8] == b"KOVABCS2"
    offset, length = struct.unpack_from("<QQ", artifact, 56)
    assert offset == 128
    return length, artifact[offset:offset + length]


def sealed_catalog_length(request):
    sealed = kova.seal_training_snapshot(**request)
    length, catalog = catalog_of(sealed["artifact"])
    # The catalog is the map {1: snapshot JSON, 2: root identity, 3: []}, written canonically.
    decoded = cbor2.loads(catalog)
    assert decoded == {1: decoded[1], 2: bytes.fromhex(sealed["snapshot_id"]), 3: []}
    assert cbor2.dumps(decoded, canonical=True) == catalog
    assert blake3_hex(json.loads(decoded[1])["schema"], decoded[1]) == sealed["snapshot_id"]
    return length


# ---- requests of many shapes ---------------------------------------------------------------------------


def window_rows(count, first=0, payload_bytes=16, label_of=None, shared=None):
    rows = []
    for i in range(first, first + count):
        payload = shared if shared is not None else i.to_bytes(payload_bytes, "little")
        rows.append({"logical_id": hashlib.sha256(b"window %d" % i).hexdigest(), "group": si.key(0x11),
                     "label": label_of(i) if label_of else si.key(0x22), "split": si.key(0x33), "element": "u8",
                     "byte_order": "not-applicable", "shape": [len(payload)], "payload": payload})
    return rows


def label_key(i):
    return hashlib.sha256(b"label %d" % i).hexdigest()


def stratified_request(windows, extra_document=b""):
    """A snapshot-v4 of `windows` windows, each with its own label: a stratified sampler with one stratum per
    label, a label document naming every label with 45 characters, and a withheld annotation per window."""
    request = si.request(4)
    rows = window_rows(windows, label_of=label_key)
    names = ",".join('"%s"' % ("annotation-%034d" % i) for i in range(windows))
    documents = si.documents()
    label_index = si.ROLES.index("label")
    documents[label_index] = (
        b'{"definition":{"labels":[' + names.encode() + b']},"schema":"org.glenhaven.kova.training.semantic.label-v1"}'
        + extra_document)
    sampler = {"kind": "stratified", "key": "label",
               "strata": [{"value": v, "draws": 1} for v in sorted(label_key(i) for i in range(windows))]}
    spec = dict(request["spec"], sampler=kova.training_sampler_content_id(sampler),
                label=kova.training_semantic_content_id("label", documents[label_index]))
    request.update(rows=rows, spec=spec, sampler=sampler,
                   semantic_descriptors=[{"role": r, "canonical_json": d} for r, d in zip(si.ROLES, documents)],
                   label_payloads=[{"logical_id": row["logical_id"], "concept": "edf.annotation",
                                    "presence": "withheld"} for row in rows])
    return request


def varied_requests():
    many_labels = si.request(2)
    many_labels["rows"] = window_rows(400, label_of=label_key)
    many_labels["label_payloads"] = [
        {"logical_id": row["logical_id"], "concept": "x." + "label-%042d" % i, "presence": "withheld"}
        if i % 3 else
        {"logical_id": row["logical_id"], "concept": "x." + "label-%042d" % i, "presence": "present",
         "element": "i24", "byte_order": "big", "shape": [2, 2], "payload": bytes([i % 256]) * 12}
        for i, row in enumerate(many_labels["rows"])]
    roots = si.request(3)
    roots["dataset_roots"] = [hashlib.sha256(b"root %d" % i).hexdigest() for i in range(700)]
    mixed = si.request(1)
    little, big = bytes(range(24)), bytes(range(24, 48))
    mixed["rows"] += [{"logical_id": si.key(0x80 + i), "group": si.key(1), "label": si.key(2), "split": si.key(3),
                       "element": "f32", "byte_order": ("little", "big")[i % 2], "shape": [2, 3],
                       "payload": (little, big)[i % 2]} for i in range(6)]
    nodes = si.request(4, profile="stream")
    nodes["stochastic_nodes"] = [hashlib.sha256(b"node %d" % i).hexdigest() for i in range(300)]
    nodes["spec"] = dict(nodes["spec"], allowed_adaptive_knobs=["prefetch-depth", "cache-budget", "row-grouping"])
    shared = si.request(3, count=50)
    for row in shared["rows"]:
        row["payload"] = shared["rows"][0]["payload"]
    return {"v1": si.request(1), "v2": si.request(2), "v3": si.request(3), "v4": si.request(4),
            "v4 compact": si.request(4, profile="ultra-compact"), "many labels, present and absent": many_labels,
            "many roots": roots, "one bytes object per byte order": mixed, "many stochastic nodes": nodes,
            "one payload object for all rows": shared, "stratified, a label per window": stratified_request(300),
            "large shapes": dict(si.request(1), rows=[dict(si.request(1)["rows"][0], shape=[1, 1, 2, 1, 32],
                                                           payload=bytes(64))])}


@pytest.mark.parametrize("name", sorted(varied_requests()))
def test_catalog_bytes_equal_the_sealed_catalog(name):
    request = varied_requests()[name]
    assert kova.training_snapshot_catalog_bytes(**request) == sealed_catalog_length(request)


def test_a_planner_that_obeys_the_catalog_size_seals_every_part():
    """Windows with a label each (a stratum, a label name and an annotation per window): the most windows whose
    catalog fits are found from the measured size alone; they seal, one more is refused."""
    small, large = (kova.training_snapshot_catalog_bytes(**stratified_request(n)) for n in (1000, 2000))
    per_window = (large - small) // 1000
    most = 1000 + (LIMITS["catalog_bytes"] - small) // per_window
    assert kova.training_snapshot_catalog_bytes(**stratified_request(most)) <= LIMITS["catalog_bytes"]
    over = kova.training_snapshot_catalog_bytes(**stratified_request(most + 1))
    assert over > LIMITS["catalog_bytes"]
    request = stratified_request(most)
    assert sealed_catalog_length(request) == kova.training_snapshot_catalog_bytes(**request)
    with pytest.raises(ValueError, match="^%s$" % CATALOG_MESSAGE):
        kova.seal_training_snapshot(**stratified_request(most + 1))


def test_at_the_bound_the_size_decides():
    """One request steered byte by byte around the catalog bound (the label document grows by one space
    inside a string per byte): at most the bound seals with exactly that catalog, above it sealing refuses
    and the size is still returned."""
    base_request = stratified_request(500)
    base = kova.training_snapshot_catalog_bytes(**base_request)
    for target in (LIMITS["catalog_bytes"] - 1, LIMITS["catalog_bytes"], LIMITS["catalog_bytes"] + 1):
        request = stratified_request(500)
        grow = target - base
        index = si.ROLES.index("label")
        document = request["semantic_descriptors"][index]["canonical_json"]
        document = document.replace(b'"labels":[', b'"labels":["' + b"x" * (grow - 3) + b'",', 1)
        request["semantic_descriptors"][index]["canonical_json"] = document
        request["spec"]["label"] = kova.training_semantic_content_id("label", document)
        assert kova.training_snapshot_catalog_bytes(**request) == target
        if target <= LIMITS["catalog_bytes"]:
            assert sealed_catalog_length(request) == target
        else:
            with pytest.raises(ValueError, match="^%s$" % CATALOG_MESSAGE):
                kova.seal_training_snapshot(**request)


# ---- the same conversion, checks and errors as sealing ---------------------------------------------------


class LyingList(list):
    def __len__(self):
        return 0

    def __iter__(self):
        raise AssertionError("items are read at the C level")

    def __getitem__(self, index):
        raise AssertionError("items are read at the C level")


class LyingDict(dict):
    def __len__(self):
        return 0

    def keys(self):
        raise AssertionError("entries are read at the C level")

    def items(self):
        raise AssertionError("entries are read at the C level")

    def __getitem__(self, key):
        raise AssertionError("entries are read at the C level")


class LyingStr(str):
    def __eq__(self, other):
        return True

    def __hash__(self):
        return 7


class LyingInt(int):
    def __index__(self):
        return 999

    def __int__(self):
        return 999


class Blob(bytes):
    pass


OBJECTS = [object()] * (LIMITS["index_entries"] + 1)


def failing_requests():
    v1, v4 = si.request(1), si.request(4)
    row = v1["rows"][0]
    cases = {
        "roots bound": dict(v1, dataset_roots=OBJECTS),
        "rows bound": dict(v1, rows=OBJECTS),
        "labels bound": dict(v1, label_payloads=OBJECTS),
        "estimate": dict(v1, rows=[object()] * 65537),
        "roots not a list": dict(v1, dataset_roots=tuple(v1["dataset_roots"])),
        "root not a str": dict(v1, dataset_roots=[1]),
        "root upper-case": dict(v1, dataset_roots=[si.key(0xAB).upper()]),
        "duplicate root": dict(v1, dataset_roots=[si.key(1), si.key(1)]),
        "profile type": dict(v1, profile=3),
        "profile name": dict(v1, profile="fast"),
        "row not a dict": dict(v1, rows=[[]]),
        "row key missing": dict(v1, rows=[{k: v for k, v in row.items() if k != "split"}]),
        "element": dict(v1, rows=[dict(row, element="u128")]),
        "byte order": dict(v1, rows=[dict(row, byte_order="middle")]),
        "shape": dict(v1, rows=[dict(row, shape=(64,))]),
        "shape entry": dict(v1, rows=[dict(row, shape=[-1])]),
        "payload type": dict(v1, rows=[dict(row, payload=bytearray(64))]),
        "payload frame bound": dict(v1, rows=[dict(row, payload=bytes(LIMITS["frame_bytes"] + 1),
                                                   shape=[LIMITS["frame_bytes"] + 1])]),
        "label forbids payload": dict(v1, label_payloads=[{"logical_id": row["logical_id"], "concept": "a.b",
                                                           "presence": "withheld", "shape": [1]}]),
        "metadata sum": dict(si.request(2), label_payloads=[
            {"logical_id": row["logical_id"], "concept": "c" * (LIMITS["catalog_bytes"] // 4 + 1),
             "presence": "withheld"}] * 4),
        "shape entries": dict(v1, rows=[dict(r, shape=[1] * 699051) for r in v1["rows"]]),
        "version": dict(si.request(3), sampler={"kind": "shuffle"}),
        "legacy log id": dict(v1, decision_log_id=None),
        "spec id": dict(si.request(3), spec_id=si.key(1)),
        "spec key": dict(si.request(3), spec=dict(si.spec(), note=1)),
        "descriptor count": dict(v4, semantic_descriptors=v4["semantic_descriptors"][:-1]),
        "descriptor bytes": dict(v4, semantic_descriptors=[dict(d, canonical_json=bytearray(d["canonical_json"]))
                                                           for d in v4["semantic_descriptors"]]),
        "log id of the records": dict(v4, decision_log_id=si.key(2)),
        "sampler of another spec": dict(v4, sampler={"kind": "sequential"}),
        "decision record": dict(v4, decision_records=[dict(v4["decision_records"][0], rank=2**32)]),
        "duplicate row": dict(v1, rows=[row, dict(row)]),
        "extent": dict(v1, rows=[dict(row, shape=[63])]),
        "concept": dict(si.request(2), label_payloads=[dict(si.labels()[1], concept="Bad")]),
        "unknown row": dict(si.request(2), label_payloads=[dict(si.labels()[1], logical_id=si.key(0x99))]),
        "one payload in both byte orders": dict(v1, rows=[
            dict(row, logical_id=si.key(0x40 + i), element="f32", byte_order=("little", "big")[i % 2], shape=[16])
            for i in range(3)]),
    }
    return cases


def outcome(function, kwargs=None, args=()):
    try:
        return "returned", function(*args, **(kwargs or {})) is not None
    except (TypeError, ValueError) as error:
        return type(error).__name__, str(error).replace(function.__name__, "<function>")


@pytest.mark.parametrize("name", sorted(failing_requests()))
def test_refusals_are_those_of_sealing(name):
    request = failing_requests()[name]
    sealed = outcome(kova.seal_training_snapshot, request)
    assert sealed[0] != "returned"
    assert outcome(kova.training_snapshot_catalog_bytes, request) == sealed


def test_argument_errors_are_those_of_sealing():
    request = si.request(1)
    for kwargs, args in ((dict(request, colour=1), ()), ({k: v for k, v in request.items() if k != "rows"}, ()),
                         ({}, (request["dataset_roots"],))):
        sealed = outcome(kova.seal_training_snapshot, kwargs, args)
        assert sealed[0] == "TypeError"
        assert outcome(kova.training_snapshot_catalog_bytes, kwargs, args) == sealed


def test_lying_objects_are_read_as_sealing_reads_them():
    request = si.request(4)
    row = request["rows"][0]
    lying = dict(request,
                 dataset_roots=LyingList(request["dataset_roots"]),
                 rows=LyingList([LyingDict(row, shape=LyingList([LyingInt(64)]), payload=Blob(row["payload"]),
                                           logical_id=LyingStr(row["logical_id"]))] + request["rows"][1:]),
                 label_payloads=LyingList(request["label_payloads"]))
    size = kova.training_snapshot_catalog_bytes(**lying)
    assert size == kova.training_snapshot_catalog_bytes(**request)
    assert size == sealed_catalog_length(lying)


def test_a_planner_sees_every_bound_before_the_catalog():
    """Bounds that a request within the catalog bound can still break: the shape entries of one snapshot and
    the frame of one payload. Both are published and refused by the measurement as by sealing."""
    request = si.request(1)
    each = LIMITS["snapshot_shape_entries"] // 3
    rows = [dict(r, shape=[1] * each, payload=r["payload"][:1]) for r in request["rows"]]
    rows[0]["shape"] += [1] * (LIMITS["snapshot_shape_entries"] - 3 * each)
    fits = kova.training_snapshot_catalog_bytes(**dict(request, rows=rows))
    assert fits < LIMITS["catalog_bytes"]
    rows[0]["shape"].append(1)
    for function in (kova.training_snapshot_catalog_bytes, kova.seal_training_snapshot):
        with pytest.raises(ValueError, match="^%s$" % CATALOG_MESSAGE):
            function(**dict(request, rows=rows))
    frame = bytes(LIMITS["frame_bytes"])
    at_bound = dict(request, rows=[dict(request["rows"][0], payload=frame, shape=[len(frame)])])
    assert kova.training_snapshot_catalog_bytes(**at_bound) > 0
    with pytest.raises(ValueError, match="^payload exceeds the KOVA BCS2 frame resource bound$"):
        kova.training_snapshot_catalog_bytes(**dict(at_bound, rows=[dict(at_bound["rows"][0], payload=frame + b"\0",
                                                                         shape=[len(frame) + 1])]))


# ---- limits and name tables ------------------------------------------------------------------------------


def test_limits_are_fresh_dicts_of_the_checked_bounds():
    limits = kova.limits()
    assert limits == LIMITS and limits is not kova.limits()
    limits["catalog_bytes"] = 0
    assert kova.limits()["catalog_bytes"] == 16_777_216
    assert {k: LIMITS[k] for k in ("index_entries", "frame_bytes", "generations", "canonical_json_depth",
                                   "batch_rows", "batch_materialized_bytes", "continual_events",
                                   "hash_domain_bytes")} == {
        "index_entries": 1_000_000, "frame_bytes": 67_108_864, "generations": 4096, "canonical_json_depth": 64,
        "batch_rows": 65536, "batch_materialized_bytes": 268_435_456, "continual_events": 4096,
        "hash_domain_bytes": 256}
    with pytest.raises(TypeError):
        kova.limits(1)


def test_each_limit_is_where_its_check_turns():
    store = kova.TrainingWindowStore.open_bytes(si.seal(1)["artifact"])
    assert len(store.batch_numpy([si.key(0x10)] * LIMITS["batch_rows"])) == LIMITS["batch_rows"]
    with pytest.raises(ValueError, match="batch row bound"):
        store.batch_numpy([si.key(0x10)] * (LIMITS["batch_rows"] + 1))
    with pytest.raises(ValueError, match="^training acceptance decision record count exceeds"):
        kova.seal_training_decision_log(spec=si.spec(), records=[object()] * (LIMITS["list_entries"] + 1))
    with pytest.raises(ValueError, match="^training acceptance micro-snapshot count exceeds"):
        kova.seal_training_continual_promotion(subscription_id=si.key(1), events=[None] * (LIMITS["continual_events"] + 1),
                                               spec=si.spec(), snapshots=[], decision_logs=[], decision_replays=[])
    deep = None
    for _ in range(LIMITS["canonical_json_depth"]):
        deep = [deep]
    assert kova.training_canonical_json(deep).count(b"[") == LIMITS["canonical_json_depth"]
    with pytest.raises(ValueError, match="^%s$" % MISMATCH):
        kova.training_canonical_json([deep])
    text = "x" * (LIMITS["canonical_json_bytes"] - 2)
    assert len(kova.training_canonical_json(text)) == LIMITS["canonical_json_bytes"]
    with pytest.raises(ValueError, match="^%s$" % MISMATCH):
        kova.training_canonical_json(text + "x")
    assert kova.domain_hash("d" * LIMITS["hash_domain_bytes"], b"")
    with pytest.raises(ValueError):
        kova.domain_hash("d" * (LIMITS["hash_domain_bytes"] + 1), b"")
    with pytest.raises(ValueError, match="^training acceptance logical id count exceeds"):
        kova.row_ids_sha256([object()] * (LIMITS["row_ids"] + 1))


def test_name_tables_are_the_native_tables():
    tables = kova.name_tables()
    assert tables == {
        "profiles": ("speed", "balanced", "memory", "compact", "ultra-compact", "stream"),
        "semantic_roles": ("augmentation", "cohort", "feature", "fitted-state", "grouping", "label", "policy",
                           "preprocessing", "split", "view", "window"),
        "semantic_role_spec_keys": ("augmentation", "cohort", "feature", "fitted_state", "grouping", "label",
                                    "policy", "preprocessing", "split", "view", "window"),
        "sampler_kinds": ("sequential", "shuffle", "stratified"),
        "stratum_keys": ("group", "label", "split"),
        "element_types": ("i8", "i16", "i24", "i32", "i64", "u8", "u16", "u32", "u64", "f16", "f32", "f64",
                          "bool", "utf8", "bytes"),
        "byte_orders": ("little", "big", "not-applicable"),
        "label_presences": ("present", "absent-at-source", "unknown-at-source", "withheld", "redacted",
                            "not-applicable"),
        "execution_knobs": ("row-grouping", "prefetch-depth", "payload-access", "cache-budget", "closure"),
    }
    # Every name is one the module's functions accept.
    for profile in tables["profiles"]:
        assert kova.compile_training_execution_plan(profile)["profile"] == profile
    for role in tables["semantic_roles"]:
        document = kova.training_canonical_json(
            {"definition": None, "schema": "org.glenhaven.kova.training.semantic.%s-v1" % role})
        assert kova.training_semantic_content_id(role, document) == blake3_hex(
            "org.glenhaven.kova.training.semantic.%s-v1" % role, document)
    assert set(si.spec()) - {"authorized_purpose", "seed", "sampler", "allowed_adaptive_knobs"} == set(
        tables["semantic_role_spec_keys"])
    for kind in tables["sampler_kinds"]:
        sampler = {"kind": kind}
        if kind == "stratified":
            sampler.update(key=tables["stratum_keys"][0], strata=[{"value": si.key(1), "draws": 1}])
        assert kova.training_sampler_content_id(sampler)
    request = si.request(2)
    for presence in tables["label_presences"][1:]:
        labels = [{"logical_id": si.key(0x10), "concept": "a.b", "presence": presence}]
        assert kova.training_snapshot_catalog_bytes(**dict(request, label_payloads=labels))


# ---- domain hashes ---------------------------------------------------------------------------------------


def test_domain_hash_is_the_domain_construction():
    rng = random.Random(5)
    for domain, data in (("x", b""), ("org.example.doc-v1", b"abc"), (" ~", bytes(rng.randrange(256)
                                                                                  for _ in range(5000))),
                         ("d" * 256, bytes(3 << 20))):
        assert kova.domain_hash(domain, data) == blake3_hex(domain, data)
    # Subclasses of str and bytes are their values.
    assert kova.domain_hash(LyingStr("org.x"), Blob(b"yz")) == blake3_hex("org.x", b"yz")
    assert kova.domain_hash(domain="a", data=b"b") == blake3_hex("a", b"b")
    # The module's own identities are domain hashes.
    document = si.documents()[0]
    assert kova.domain_hash("org.glenhaven.kova.training.semantic.augmentation-v1", document) == \
        kova.training_semantic_content_id("augmentation", document)


@pytest.mark.parametrize("domain,data,error", [
    ("", b"", ValueError), ("d" * 257, b"", ValueError), ("caf\u00e9", b"", ValueError), ("a\0b", b"", ValueError),
    ("a\nb", b"", ValueError), ("\x7f", b"", ValueError), ("\x1f", b"", ValueError),
    ("a", bytearray(b"x"), TypeError), ("a", memoryview(b"x"), TypeError), ("a", "x", TypeError),
    (b"a", b"x", TypeError), ("\udc80", b"x", TypeError), (None, b"x", TypeError),
])
def test_domain_hash_refusals(domain, data, error):
    with pytest.raises(error) as raised:
        kova.domain_hash(domain, data)
    if error is ValueError:
        assert str(raised.value) == "hash domain must be 1 to 256 printable ASCII characters"


# ---- training canonical JSON -----------------------------------------------------------------------------


def oracle_json(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def random_value(rng, depth=0):
    kinds = ["int", "str", "bool", "none"] + (["list", "dict"] if depth < 6 else [])
    kind = rng.choice(kinds)
    if kind == "int":
        return rng.choice([0, 1, -1, 2**63 - 1, -2**63, 2**64 - 1, rng.randrange(-10**12, 10**12)])
    if kind == "str":
        return "".join(rng.choice(["a", "\u00e9", "\U0001f600", "\x00", "\x1f", "\x7f", '"', "\\", "/", "\n",
                                   "\u2028", " ", "Z"]) for _ in range(rng.randrange(6)))
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "none":
        return None
    if kind == "list":
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {random_value_key(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(4))}


def random_value_key(rng):
    return "".join(rng.choice(["a", "b", "\u00e9", "\U0001f600", "A", "_", "\x01"]) for _ in range(rng.randrange(4)))


def test_canonical_json_of_plain_values_is_the_canonical_form():
    rng = random.Random(11)
    for _ in range(300):
        value = random_value(rng)
        assert kova.training_canonical_json(value) == oracle_json(value)
    # A document built from a plain value is accepted as canonical by the module's own readers.
    document = kova.training_canonical_json(
        {"schema": "org.glenhaven.kova.training.semantic.window-v1", "definition": random_value(rng)})
    assert kova.training_semantic_content_id("window", document)
    assert kova.training_canonical_json(value=[1]) == b"[1]"


class Colour(enum.IntEnum):
    RED = 3


class Real(float):
    pass


@pytest.mark.parametrize("value,expected", [
    (LyingDict({"b": 1, "a": 2}), b'{"a":2,"b":1}'),
    (LyingList([1, LyingList([2])]), b"[1,[2]]"),
    ({LyingStr("k"): LyingInt(5)}, b'{"k":5}'),
    ({"c": Colour.RED, "t": True, "f": False}, b'{"c":3,"f":false,"t":true}'),
    ([-2**63, 2**64 - 1], b"[-9223372036854775808,18446744073709551615]"),
])
def test_canonical_json_reads_values_not_their_methods(value, expected):
    assert kova.training_canonical_json(value) == expected


def cycle():
    outer = []
    outer.append(outer)
    return outer


@pytest.mark.parametrize("value,error,message", [
    (1.5, ValueError, MISMATCH), (Real(1.0), ValueError, MISMATCH), ({"a": [0.0]}, ValueError, MISMATCH),
    (2**64, ValueError, MISMATCH), (-2**63 - 1, ValueError, MISMATCH), (cycle(), ValueError, MISMATCH),
    ({"a": 1, LyingStr("a"): 2}, ValueError, 'serialization error: duplicate object key "a"'),
    ({1: 2}, TypeError, "argument 'value': dictionary keys must be str, not int"),
    ({(1,): 2}, TypeError, "argument 'value': dictionary keys must be str, not tuple"),
    ((1, 2), TypeError, "argument 'value': must be dict, list, str, int, bool or None, not tuple"),
    (b"x", TypeError, "argument 'value': must be dict, list, str, int, bool or None, not bytes"),
    ({"a": {1}}, TypeError, "argument 'value': must be dict, list, str, int, bool or None, not set"),
    (["\udc80"], TypeError, "argument 'value': strings must be valid UTF-8 text"),
    ({"\udc80": 1}, TypeError, "argument 'value': strings must be valid UTF-8 text"),
    ([None] * (LIMITS["canonical_json_bytes"] // 2), ValueError, MISMATCH),
])
def test_canonical_json_refusals(value, error, message):
    with pytest.raises(error) as raised:
        kova.training_canonical_json(value)
    assert str(raised.value) == message


# ---- the row ids digest ------------------------------------------------------------------------------------


def oracle_row_ids(ids):
    return hashlib.sha256(b"".join(i.encode() + b"\0" for i in ids)).hexdigest()


def test_row_ids_digest_is_what_execution_receipts_state(tmp_path):
    request = si.request(4, count=9)
    artifact = kova.seal_training_snapshot(**request)["artifact"]
    path = tmp_path / "a.bcs2"
    path.write_bytes(artifact)
    store = kova.TrainingWindowStore.open_verified_path(path, hashlib.sha256(artifact).hexdigest())
    for epoch in range(3):
        for rank in range(3):
            ids = [row["logical_id"] for row in store.compile_epoch(epoch, si.key(0x77), rank, 3)["rows"]]
            receipt = store.execute_training_epoch(epoch, si.key(0x77), 0, rank, 3)
            assert kova.row_ids_sha256(ids) == receipt["row_ids_sha256"] == oracle_row_ids(ids)
    assert kova.row_ids_sha256(list(store.row_ids)) == store.execute_training_plan(0)["row_ids_sha256"]
    assert kova.row_ids_sha256([]) == hashlib.sha256(b"").hexdigest()
    ids = [si.key(3), si.key(1), si.key(3)]
    assert kova.row_ids_sha256(LyingList([LyingStr(i) for i in ids])) == oracle_row_ids(ids)


@pytest.mark.parametrize("ids,error,message", [
    ([si.key(0xAB).upper()], ValueError, "invalid 64-digit lowercase content key"),
    ([si.key(1)[1:]], ValueError, "invalid 64-digit lowercase content key"),
    ([1], ValueError, "invalid 64-digit lowercase content key"),
    ([si.key(1).encode()], ValueError, "invalid 64-digit lowercase content key"),
    ((si.key(1),), TypeError, "argument 'logical_ids': must be list, not tuple"),
    (OBJECTS, ValueError, "training acceptance logical id count exceeds the KOVA BCS2 index resource bound"),
])
def test_row_ids_digest_refusals(ids, error, message):
    with pytest.raises(error) as raised:
        kova.row_ids_sha256(ids)
    assert str(raised.value) == message
