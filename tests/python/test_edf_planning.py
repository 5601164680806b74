"""Snapshot planning by the module's exact catalog size.

Every planned part's exact sealing request (rows, label associations, roots, spec, semantic documents and
sampler, built as sealing builds them) measures within the catalog bound in force, the next row would not,
and the parts seal. The sizes are the module's (``kova.training_snapshot_catalog_bytes``): no model of the
catalog layout is kept in Python, which the tests show by steering the module's answer."""

import random

import pytest

import kova

pyedflib = pytest.importorskip("pyedflib")
import kova_edf  # noqa: E402
from kova_edf import cut_windows, plan_snapshots, read_edf, seal_windows  # noqa: E402
from kova_edf import seal as seal_module  # noqa: E402
from kova_edf.windows import SnapshotPart  # noqa: E402
from edf_util import write_small_edf  # noqa: E402

LIMITS = kova.limits()
CATALOG_MESSAGE = "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound"


def own_label(start, end, annotations):
    """A label text of 45 characters of its own for every window."""
    return "window starting at second %026d" % int(start)


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    return read_edf(write_small_edf(tmp_path_factory.mktemp("long") / "long.edf", seconds=36_000, rate=1))


def sizes_of(window_sets, **options):
    """(split, part, exact catalog size of its sealing request, size with the next row added) of each
    planned part, the next row being the first row of the split's following part (None for a last part)."""
    planned = seal_module.plan_set(list(window_sets), "windows", **dict(DEFAULTS, **options))
    measured = []
    for index, (split, k, part, authority) in enumerate(planned.parts):
        size = planned.catalog_bytes(split, part)
        following = planned.parts[index + 1] if index + 1 < len(planned.parts) else None
        grown = None
        if following is not None and following[0] == split:
            grown = seal_module.measure_prefix(planned, index, len(part.rows) + 1)
        measured.append((split, part, size, grown))
    return planned, measured


DEFAULTS = dict(sampler="stratified", epoch_multiple=1, seed=0, partitions=64,
                authorized_purpose=seal_module.DEFAULT_PURPOSE, catalog_bytes=kova_edf.CATALOG_BYTES,
                reserve_bytes=0)


def test_windows_with_a_label_each_seal_in_parts_that_fit(long_recording, tmp_path):
    """24,000 windows, each with its own 45-character label: a class entry, a stratum and a label payload
    per window. The plan follows the exact size, and every part seals."""
    windows = cut_windows(long_recording, window=1, hop=1, label_rule=own_label)
    windows = kova_edf.WindowSet(**{**windows.__dict__, "windows": windows.windows[:24_000],
                                    "rows": windows.rows[:24_000], "label_payloads": windows.label_payloads[:24_000]})
    assert len({w.label for w in windows.windows}) == 24_000
    sealed = seal_windows([windows], tmp_path)
    assert sum(s.row_count for s in sealed.snapshots) == 24_000
    assert len(sealed.snapshots) >= 2
    for snapshot in sealed.snapshots:
        with open(snapshot.path, "rb") as artifact:
            header = artifact.read(128)
        assert int.from_bytes(header[64:72], "little") <= LIMITS["catalog_bytes"]
    parts = plan_snapshots([windows])
    assert [len(p.rows) for p in parts] == [s.row_count for s in sealed.snapshots]
    for part in parts:
        assert part.catalog_bytes <= LIMITS["catalog_bytes"]


# ---- no Python copy of the catalog layout -------------------------------------------------------------------


def small_recording(tmp_path, seconds=60):
    return read_edf(write_small_edf(tmp_path / "small.edf", seconds=seconds, rate=10))


def assert_longest_runs(planned, budget):
    """Every part measures within ``budget`` and the next row of its split would take it over."""
    for index, (split, _, part, _) in enumerate(planned.parts):
        assert part.catalog_bytes == planned.catalog_bytes(split, part) <= budget
        following = planned.parts[index + 1] if index + 1 < len(planned.parts) else None
        if following is not None and following[0] == split:
            row = following[2].rows[0]
            owner = [w for w in planned.authorities[split].window_sets.values() if row in w.rows][0]
            grown = SnapshotPart(
                dataset_roots=sorted(set(part.dataset_roots) | {owner.dataset_root}), rows=part.rows + [row],
                label_payloads=part.label_payloads + [a for a in following[2].label_payloads
                                                      if a["logical_id"] == row["logical_id"]])
            try:
                assert planned.catalog_bytes(split, grown) > budget
            except ValueError as error:
                assert str(error) == CATALOG_MESSAGE


@pytest.mark.parametrize("seed", range(4))
def test_random_sets_fill_their_parts_to_the_bound(tmp_path, seed):
    """Random windowings, label rules and bounds: the parts are the longest runs that measure within the bound,
    and a bound set to a part's exact size keeps that part whole."""
    rng = random.Random(seed)
    recording = small_recording(tmp_path, seconds=rng.randrange(30, 90))
    texts = ["été", "sleep stage %d" % rng.randrange(5), "x" * rng.randrange(1, 60), "日本"]
    window_sets = [cut_windows(recording, window=rng.choice([1, 2, 3]), hop=1,
                               label_rule=lambda s, e, a: rng.choice(texts + [None]))]
    options = dict(sampler=rng.choice(["stratified", "shuffle"]), epoch_multiple=1)
    whole = seal_module.plan_set(window_sets, "windows", **dict(DEFAULTS, **options))
    full = whole.parts[0][2].catalog_bytes
    budget = rng.randrange(full // 4, full // 2)
    planned = seal_module.plan_set(window_sets, "windows", **dict(DEFAULTS, **options, catalog_bytes=budget))
    assert len(planned.parts) > 1
    assert_longest_runs(planned, budget)
    exact = planned.parts[0][2].catalog_bytes
    again = seal_module.plan_set(window_sets, "windows", **dict(DEFAULTS, **options, catalog_bytes=exact))
    assert [len(p.rows) for _, _, p, _ in again.parts][0] == len(planned.parts[0][2].rows)
    sealed = seal_windows(window_sets, tmp_path / "out", catalog_bytes=exact, **options)
    assert [s.row_count for s in sealed.snapshots] == [len(p.rows) for _, _, p, _ in again.parts]


def test_the_split_follows_the_module_not_a_copy(tmp_path, monkeypatch):
    """A module whose catalog sizes are larger by a fixed amount: the plan follows its answer, so no size is
    computed in Python."""
    windows = cut_windows(small_recording(tmp_path), window=2, hop=1)
    budget = 30_000
    before = [len(p.rows) for p in plan_snapshots([windows], catalog_bytes=budget)]
    real = kova.training_snapshot_catalog_bytes
    monkeypatch.setattr(kova, "training_snapshot_catalog_bytes", lambda **request: real(**request) + 10_000)
    after = plan_snapshots([windows], catalog_bytes=budget)
    assert len(after) > len(before)
    for part in after:
        assert part.catalog_bytes <= budget
    monkeypatch.setattr(kova, "training_snapshot_catalog_bytes", lambda **request: real(**request) + budget)
    with pytest.raises(kova_edf.EdfIngestError, match="one row alone exceeds the catalog bound"):
        plan_snapshots([windows], catalog_bytes=budget)


def test_a_refusal_before_measuring_counts_as_over_the_bound(tmp_path, monkeypatch):
    windows = cut_windows(small_recording(tmp_path), window=2, hop=1)
    real = kova.training_snapshot_catalog_bytes

    def refusing(**request):
        if len(request["rows"]) > 7:
            raise ValueError(CATALOG_MESSAGE)
        return real(**request)

    monkeypatch.setattr(kova, "training_snapshot_catalog_bytes", refusing)
    assert {len(p.rows) for p in plan_snapshots([windows])[:-1]} == {7}

    def broken(**request):
        raise ValueError("some other refusal")

    monkeypatch.setattr(kova, "training_snapshot_catalog_bytes", broken)
    with pytest.raises(ValueError, match="some other refusal"):
        plan_snapshots([windows])


def test_shape_entries_are_bounded_by_the_planner(tmp_path, monkeypatch):
    """The shape entries of one snapshot are bounded apart from the catalog: a smaller published bound splits
    the rows by their shape entries (two per window and one per label payload)."""
    windows = cut_windows(small_recording(tmp_path), window=2, hop=1)
    monkeypatch.setitem(kova_edf.windows._LIMITS, "snapshot_shape_entries", 50)
    parts = plan_snapshots([windows])
    for part in parts:
        entries = sum(len(r["shape"]) for r in part.rows) + sum(
            len(a["shape"]) for a in part.label_payloads if "payload" in a)
        assert entries <= 50
    assert len(parts) > 1
    monkeypatch.setitem(kova_edf.windows._LIMITS, "snapshot_shape_entries", 1)
    with pytest.raises(kova_edf.EdfIngestError, match="one row alone exceeds the bounds"):
        plan_snapshots([windows])


# ---- native rules asked of the module ------------------------------------------------------------------------


def test_bounds_and_names_are_the_modules():
    names = kova.name_tables()
    assert kova_edf.CATALOG_BYTES == LIMITS["catalog_bytes"] and kova_edf.windows.FRAME_BYTES == LIMITS["frame_bytes"]
    assert kova_edf.CATALOG_RESERVE_BYTES == 0
    assert seal_module.PROFILES == names["profiles"] and seal_module.ROLES == names["semantic_roles"]
    assert set(seal_module.SAMPLERS) <= set(names["sampler_kinds"]) and seal_module.SAMPLERS == ("stratified",
                                                                                                 "shuffle")


def oracle_json(value):
    """The canonical form the package wrote before it asked the module: json.dumps, raw UTF-8."""
    import json

    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def test_every_document_the_package_writes_is_byte_for_byte_the_old_form(tmp_path):
    """Recordings, semantic documents and manifests with non-ASCII text and control characters: the module's
    canonical JSON and the json.dumps form the identities were pinned with agree byte for byte."""
    import json

    from kova_edf import ingest

    recording = small_recording(tmp_path)
    documents = []
    original = ingest.canonical_bytes

    def recorded(document):
        documents.append(document)
        return original(document)

    ingest.canonical_bytes = recorded
    seal_module.canonical_bytes = recorded
    try:
        read_edf(write_small_edf(tmp_path / "again.edf", seconds=20, rate=10))
        windows = cut_windows(recording, window=2, hop=1,
                              label_rule=lambda s, e, a: "stade\u00a0été ✓ \x01\x1f\"\\\u2028 %d" % (int(s) % 3))
        sealed = seal_windows([windows], tmp_path / "out", name="nuit-été")
    finally:
        ingest.canonical_bytes = original
        seal_module.canonical_bytes = original
    assert len(documents) > 11
    for document in documents:
        assert kova.training_canonical_json(document) == oracle_json(document)
    manifest = open(sealed.manifest_path, "rb").read()
    assert oracle_json(json.loads(manifest)) == manifest


def test_keys_are_the_pinned_domain_hashes():
    import hashlib
    import json

    import blake3

    from kova_edf import _keys, delivery

    root = "ab" * 32
    content = json.dumps({"dataset": root, "length": 20, "signals": [0, 3], "start": 40}, sort_keys=True,
                         separators=(",", ":")).encode("ascii")
    assert _keys.window_key(root, (0, 3), 40, 20) == blake3.blake3(
        _keys.WINDOW_DOMAIN.encode() + b"\0" + content).hexdigest()
    for domain, data in ((_keys.LABEL_DOMAIN, "été".encode()), (_keys.NO_LABEL_DOMAIN, b""), ("x", bytes(300))):
        assert _keys.domain_hash(domain, data) == blake3.blake3(domain.encode() + b"\0" + data).digest()
    ids = ["%064x" % i for i in (3, 1, 3)]
    expected = hashlib.sha256(b"".join(i.encode() + b"\0" for i in ids)).hexdigest()
    assert delivery.row_ids_sha256(iter(ids)) == delivery.row_ids_sha256(tuple(ids)) == expected
