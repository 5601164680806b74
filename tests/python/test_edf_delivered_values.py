"""What a delivered row holds: BDF samples as int32, the row's class, and its values in digital
or physical units, from files pyEDFlib writes; and the world sizes an epoch divides over.

Expected samples come from pyEDFlib's own reader (``readSignal(..., digital=True)``), expected
classes from the windows' label texts and the sealed class list, expected physical values from
the scaling worked out by hand for the headers written here."""

import hashlib
import json
import re
from fractions import Fraction

import numpy as np
import pytest

import kova

pyedflib = pytest.importorskip("pyedflib")
torch = pytest.importorskip("torch", reason="torch is not installed")
from torch.utils.data import DataLoader  # noqa: E402

from kova_edf import EdfIngestError, EpochRows, cut_windows, delivery, read_edf, seal_windows  # noqa: E402
from kova_edf.torch_data import WindowIterableDataset  # noqa: E402

pytestmark = [
    pytest.mark.filterwarnings("ignore:'set_vital' is deprecated:UserWarning"),  # torchdata on this torch
]

RATE = 10
SECONDS = 30
BDF_EDGES = [-(1 << 23), (1 << 23) - 1, -1, 0, 1]
# unit, physical min and max, digital min and max of the BDF file's two signals
BDF_HEADERS = [("uV", -262144, 262143, -(1 << 23), (1 << 23) - 1), ("mV", -8.5, 8, -(1 << 23), (1 << 23) - 1)]


def header_scaling(pmin, pmax, dmin, dmax):
    """Scale and offset as the header numbers give them: physical = digital x scale + offset."""
    scale = (Fraction(str(pmax)) - Fraction(str(pmin))) / (dmax - dmin)
    return scale, Fraction(str(pmax)) - scale * dmax


def write(path, *, bdf=False, signals, annotations=(), seconds=SECONDS):
    """A recording of two signals at RATE Hz written by pyEDFlib. ``signals``: per signal
    (unit, physical min, physical max, digital min, digital max, digital samples)."""
    kind = pyedflib.FILETYPE_BDFPLUS if bdf else pyedflib.FILETYPE_EDFPLUS
    writer = pyedflib.EdfWriter(str(path), len(signals), file_type=kind)
    writer.setSignalHeaders([
        dict(label=label, dimension=unit, sample_frequency=RATE, physical_min=pmin, physical_max=pmax,
             digital_min=dmin, digital_max=dmax, transducer="", prefilter="")
        for label, (unit, pmin, pmax, dmin, dmax, _) in zip(("Fp1", "Fp2"), signals)])
    for onset, duration, text in annotations:
        writer.writeAnnotation(onset, duration, text)
    writer.writeSamples([np.asarray(s[5], dtype=np.int32) for s in signals], digital=True)
    writer.close()
    return str(path)


def epoch_rows(snapshot, **kwargs):
    return EpochRows(snapshot.path, snapshot.sha256, **kwargs)


def adapter(snapshot, **kwargs):
    return WindowIterableDataset(snapshot.path, snapshot.sha256, **{"rank": 0, "world_size": 1, **kwargs})


def items_by_position(items):
    """{global position: (x, label or None)} of delivered single rows or batches."""
    out = {}
    for item in items:
        index = item["global_index"]
        if torch.is_tensor(index) and index.dim() == 1:
            labels = item["label"] if "label" in item else [None] * len(index)
            for k, g in enumerate(index.tolist()):
                out[g] = (item["x"][k], labels[k])
        else:
            out[int(index)] = (item["x"], item.get("label"))
    return out


# --- BDF -------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def bdf(tmp_path_factory):
    """A BDF+ file pyEDFlib writes, with samples over the whole 24-bit range, sealed."""
    folder = tmp_path_factory.mktemp("bdf")
    n = SECONDS * RATE
    rng = np.random.default_rng(24)
    first = rng.integers(-(1 << 23), 1 << 23, size=n)
    first[:len(BDF_EDGES)] = BDF_EDGES
    second = (np.arange(n) * 40_001) % (1 << 24) - (1 << 23)
    path = write(folder / "night.bdf", bdf=True, annotations=[(3, 8, "spindle"), (20, 4, "arousal")],
                 signals=[BDF_HEADERS[0] + (first,), BDF_HEADERS[1] + (second,)])
    recording = read_edf(path)
    assert recording.file_type == "BDF+C"
    windows = cut_windows(recording, window=2, hop=1)
    assert windows.element == "i24"
    sealed = seal_windows([windows], folder / "sealed", epoch_multiple=2)
    return path, windows, sealed


def pyedflib_digital(path, window):
    """The window's digital samples as pyEDFlib reads them, [signals, samples]."""
    reader = pyedflib.EdfReader(path)
    try:
        return np.stack([reader.readSignal(i, start=window.start_sample, n=window.samples, digital=True)
                         for i in range(2)])
    finally:
        reader.close()


def pyedflib_physical(path, window):
    reader = pyedflib.EdfReader(path)
    try:
        return np.stack([reader.readSignal(i, start=window.start_sample, n=window.samples) for i in range(2)])
    finally:
        reader.close()


def test_bdf_rows_arrive_as_int32_holding_pyedflib_s_digital_samples(bdf):
    path, windows, sealed = bdf
    (snapshot,) = sealed.snapshots
    expected = {w.logical_id: pyedflib_digital(path, w) for w in windows.windows}
    assert min(int(e.min()) for e in expected.values()) == -(1 << 23)
    assert max(int(e.max()) for e in expected.values()) == (1 << 23) - 1
    for world in (1, 2):
        for rank in range(world):
            rows = list(epoch_rows(snapshot, rank=rank, world_size=world))
            assert len(rows) == snapshot.epoch_rows // world
            for row in rows:
                assert row.array.dtype == np.int32 and row.array.shape == (2, 2 * RATE)
                assert not row.array.flags.writeable
                assert np.array_equal(row.array, expected[row.logical_id])
    whole = epoch_rows(snapshot)
    entries = whole.entries()
    assert np.array_equal(whole.read_batch(entries), np.stack([expected[e["logical_id"]] for e in entries]))
    # Through the PyTorch dataset: single rows, ready batches, and loader workers.
    for kwargs, loader_kwargs in ((dict(), dict(batch_size=None)), (dict(batch_size=7), dict(batch_size=None)),
                                  (dict(batch_size=4), dict(batch_size=None, num_workers=2)),
                                  (dict(loader_batch_size=5), dict(batch_size=5, num_workers=2))):
        delivered = items_by_position(DataLoader(adapter(snapshot, **kwargs), **loader_kwargs))
        assert sorted(delivered) == [e["global_index"] for e in entries]
        for e in entries:
            x = delivered[e["global_index"]][0]
            assert x.dtype == torch.int32 and np.array_equal(x.numpy(), expected[e["logical_id"]]), kwargs


def test_bdf_physical_values_are_pyedflib_s_to_float32(bdf):
    path, windows, sealed = bdf
    (snapshot,) = sealed.snapshots
    by_id = {w.logical_id: w for w in windows.windows}
    scales, offsets = zip(*(header_scaling(*h[1:]) for h in BDF_HEADERS))
    assert scales[0] == Fraction(524287, 16777215) and offsets[1] != 0
    rows = list(epoch_rows(snapshot, units="physical"))
    for row in rows:
        digital = pyedflib_digital(path, by_id[row.logical_id])
        assert row.array.dtype == np.float32 and not row.array.flags.writeable
        exact = np.array([[float(d * scales[i] + offsets[i]) for d in digital[i].tolist()] for i in range(2)])
        assert np.array_equal(row.array, exact.astype(np.float32))
        assert np.allclose(row.array, pyedflib_physical(path, by_id[row.logical_id]), rtol=1e-6, atol=1e-6)


def test_chunks_count_the_widened_bytes_against_the_byte_bound(bdf, monkeypatch):
    _, windows, sealed = bdf
    (snapshot,) = sealed.snapshots
    stored = len(windows.rows[0]["payload"])  # three bytes a sample
    widened = stored // 3 * 4
    read = []
    real = delivery.read_arrays

    def counting(store, logical_ids):
        arrays = real(store, logical_ids)
        read.append(sum(a.nbytes for a in arrays))
        return arrays

    monkeypatch.setattr(delivery, "read_arrays", counting)
    for units, per_row in (("digital", widened), ("physical", widened + stored // 3 * 12)):
        # A bound of three rows as they are made: four rows of stored bytes would fit it.
        monkeypatch.setattr(delivery, "READ_CHUNK_BYTES", 3 * per_row)
        assert 4 * stored <= 3 * per_row
        rows = epoch_rows(snapshot, units=units)
        entries = rows.entries()
        chunks = list(rows.chunks(entries))
        assert [e for c in chunks for e in c] == entries and max(map(len, chunks)) == 3, units
        read.clear()
        assert len(list(rows)) == len(entries)
        assert read and max(read) <= 3 * widened, units


# --- labels ----------------------------------------------------------------------------------------


def test_every_row_and_batch_carries_its_class(bdf):
    _, windows, sealed = bdf
    (snapshot,) = sealed.snapshots
    classes = sealed.classes
    assert classes == (None, "arousal", "spindle")
    class_of = {w.logical_id: classes.index(w.label) for w in windows.windows}
    assert set(class_of.values()) == {0, 1, 2}
    rows = epoch_rows(snapshot, rank=1, world_size=2)
    assert rows.classes == classes and adapter(snapshot).classes == classes
    delivered = list(rows)
    assert [r.label for r in delivered] == [class_of[r.logical_id] for r in delivered]
    expected = {e["global_index"]: class_of[e["logical_id"]] for e in epoch_rows(snapshot).entries()}
    for units in ("digital", "physical"):
        singles = list(adapter(snapshot, units=units))
        assert all(item["label"].dtype == torch.int64 and item["label"].dim() == 0 for item in singles)
        assert list(singles[0]) == ["x", "label", "seed", "global_index"]
        batches = list(adapter(snapshot, units=units, batch_size=8))
        assert list(batches[0]) == ["x", "label", "seed", "global_index"]
        assert all(b["label"].dtype == torch.int64 and b["label"].shape == (len(b["x"]),) for b in batches)
        collated = list(DataLoader(adapter(snapshot, units=units, loader_batch_size=6), batch_size=6,
                                   num_workers=2))
        for items in (singles, batches, collated):
            assert {g: int(label) for g, (_, label) in items_by_position(items).items()} == expected


def write_cohort_recording(path, scale_steps, samples, annotations=()):
    """Two uV signals of ``scale_steps`` uV per step (0.1 or 0.2)."""
    pmax = {"0.1": (3276.7, -3276.8), "0.2": (6553.4, -6553.6)}[scale_steps]
    return write(path, annotations=annotations, signals=[
        ("uV", pmax[1], pmax[0], -32768, 32767, samples), ("uV", pmax[1], pmax[0], -32768, 32767, samples)])


ROLES = ("augmentation", "cohort", "feature", "fitted-state", "grouping", "label", "policy", "preprocessing",
         "split", "view", "window")


def seal_by_hand(window_set, path, definitions):
    """A snapshot-v4 artifact of one window set with the documents given (an empty definition
    for the others): what an earlier version or other code may have sealed."""
    canonical = lambda d: json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    docs = {role: canonical({"definition": definitions.get(role, {}),
                             "schema": f"org.glenhaven.kova.training.semantic.{role}-v1"}) for role in ROLES}
    sampler = {"kind": "shuffle"}
    spec = {role.replace("-", "_"): kova.training_semantic_content_id(role, doc) for role, doc in docs.items()}
    spec.update(authorized_purpose="a test", seed=0, sampler=kova.training_sampler_content_id(sampler),
                allowed_adaptive_knobs=[])
    result = kova.seal_training_snapshot(
        dataset_roots=[window_set.dataset_root], profile="balanced", rows=window_set.rows,
        label_payloads=window_set.label_payloads, spec=spec,
        semantic_descriptors=[{"role": role, "canonical_json": doc} for role, doc in docs.items()],
        sampler=sampler, stochastic_nodes=["ab" * 32], decision_records=[])
    with open(path, "wb") as out:
        out.write(result["artifact"])
    return str(path), hashlib.sha256(result["artifact"]).hexdigest()


@pytest.fixture(scope="module")
def single(tmp_path_factory):
    """One EDF recording with two labels, cut and sealed as kova_edf seals it."""
    folder = tmp_path_factory.mktemp("single")
    n = SECONDS * RATE
    path = write_cohort_recording(folder / "a.edf", "0.1", np.arange(n) * 10 % 30000,
                                  annotations=[(2, 6, "seizure"), (15, 5, "artifact")])
    recording = read_edf(path)
    windows = cut_windows(recording, window=2, hop=1)
    return recording, windows, seal_windows([windows], folder / "sealed")


def test_an_artifact_sealed_before_class_lists_delivers_without_labels(single, tmp_path):
    recording, windows, _ = single
    from kova_edf._keys import label_key

    older = {"label": {"concept": "edf.annotation",
                       "labels": [{"key": label_key(None), "text": ""}, {"key": label_key("seizure"),
                                                                            "text": "seizure"}]}}
    path, digest = seal_by_hand(windows, tmp_path / "old.bcs2", older)
    rows = EpochRows(path, digest)
    assert rows.classes is None and len(list(rows)) == len(windows)
    assert all(r.label is None for r in rows)
    dataset = WindowIterableDataset(path, digest, rank=0, world_size=1)
    assert dataset.classes is None
    assert list(next(iter(dataset))) == ["x", "seed", "global_index"]
    batch = next(iter(WindowIterableDataset(path, digest, rank=0, world_size=1, batch_size=4)))
    assert list(batch) == ["x", "seed", "global_index"]
    # Without per-recording scaling, physical values are refused; digital samples are delivered.
    with pytest.raises(EdfIngestError, match=re.escape(
            f"{path}: units='physical' needs the scaling of each recording, which this artifact does not record")):
        list(EpochRows(path, digest, units="physical"))
    with pytest.raises(EdfIngestError, match="units='physical' needs the scaling of each recording"):
        list(WindowIterableDataset(path, digest, rank=0, world_size=1, batch_size=4, units="physical"))


def class_entries(texts):
    from kova_edf._keys import label_key

    return [{"index": i, "key": label_key(t), "text": t} for i, t in enumerate(texts)]


@pytest.mark.parametrize("classes, message", [
    (class_entries([None, "seizure"]), r"row [0-9a-f]{16} carries label key [0-9a-f]{16}, which is not in the class "
                                       r"list its label document seals \(a damaged or foreign artifact\)"),
    (class_entries([None, "seizure", "artifact"])[::-1], "entry 0 does not hold index 0"),
    ([], "it is not a non-empty list"),
    ("artifact", "it is not a non-empty list"),
    (class_entries([None, "seizure", "artifact"])[:1] + [{"index": 1, "key": "AB" * 32, "text": "seizure"}],
     "class 1 has no label key of 64 hexadecimal digits"),
    (class_entries(["seizure", "artifact"]), 'class 0 is not "no label"'),
    (class_entries([None, "seizure", "artifact", None]), "class 3 has no label text"),
    (class_entries([None, "seizure", "artifact", ""]), "class 3 has no label text"),
    (class_entries([None, "seizure", "artifact"]) + [{**class_entries([None, "seizure"])[1], "index": 3,
                                                      "text": "other"}], "classes 1 and 3 have one label key"),
    (class_entries([None, "seizure", "artifact"]) + [{**class_entries([None, "x"])[1], "index": 3,
                                                      "text": "seizure"}], "classes 1 and 3 have one label text"),
])
def test_a_class_list_that_does_not_cover_the_rows_is_refused(single, tmp_path, classes, message):
    _, windows, _ = single
    path, digest = seal_by_hand(windows, tmp_path / "foreign.bcs2", {"label": {"classes": classes}})
    rows = EpochRows(path, digest)
    for deliver in (lambda: rows.classes, lambda: list(rows),
                    lambda: list(WindowIterableDataset(path, digest, rank=0, world_size=1, batch_size=2))):
        with pytest.raises(EdfIngestError, match=message):
            deliver()


# --- units -----------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def scalings(tmp_path_factory):
    """Recordings of one subject's nights: a.edf and c.edf at 0.1 uV per step, b.edf at 0.2 uV per
    step, each holding k uV at sample k (a: 10k, b: 5k digital); sealed as a+b and as a+c."""
    folder = tmp_path_factory.mktemp("units")
    n = SECONDS * RATE
    k = np.arange(n) % 300
    recordings = {name: read_edf(write_cohort_recording(folder / f"{name}.edf", steps, k * factor,
                                                        annotations=[(onset, 5, "seizure")]))
                  for name, steps, factor, onset in (("a", "0.1", 10, 4), ("b", "0.2", 5, 4), ("c", "0.1", 10, 9))}
    windows = {name: cut_windows(r, window=2, hop=1) for name, r in recordings.items()}
    mixed = seal_windows([windows["a"], windows["b"]], folder / "mixed", epoch_multiple=4).snapshots[0]
    alike = seal_windows([windows["a"], windows["c"]], folder / "alike", epoch_multiple=4).snapshots[0]
    return recordings, windows, mixed, alike


def test_physical_units_give_the_same_microvolts_from_recordings_of_different_scaling(scalings):
    recordings, windows, mixed, _ = scalings
    assert [s.scale for s in recordings["a"].signals] == [Fraction(1, 10)] * 2
    assert [s.scale for s in recordings["b"].signals] == [Fraction(1, 5)] * 2
    start_of = {w.logical_id: w.start_sample for ws in (windows["a"], windows["b"]) for w in ws.windows}
    source_of = {w.logical_id: name for name in "ab" for w in windows[name].windows}

    def expected(logical_id):
        k = (start_of[logical_id] + np.arange(2 * RATE)) % 300
        return np.stack([k, k]).astype(np.float32)

    rows = list(epoch_rows(mixed, units="physical"))
    assert {source_of[r.logical_id] for r in rows} == {"a", "b"}
    for row in rows:
        assert row.array.dtype == np.float32 and np.array_equal(row.array, expected(row.logical_id))
    # 50 uV: digital 500 in a.edf, 250 in b.edf; 50.0 from both in physical units.
    physical = {r.logical_id: r.array for r in rows}
    for name, digital in (("a", 500), ("b", 250)):
        (w,) = [w for w in windows[name].windows if w.start_sample == 50]
        row = next(r for r in windows[name].rows if r["logical_id"] == w.logical_id)
        assert np.frombuffer(row["payload"], "<i2")[0] == digital
        assert physical[w.logical_id][0, 0] == np.float32(50.0) and physical[w.logical_id].ravel()[0] == 50.0
    # A batch that spans both recordings, single rows, loader workers: the same values.
    entries = epoch_rows(mixed).entries()
    whole = epoch_rows(mixed, units="physical").read_batch(entries)
    assert whole.flags.writeable and whole.dtype == np.float32
    assert np.array_equal(whole, np.stack([expected(e["logical_id"]) for e in entries]))
    for kwargs, loader_kwargs in ((dict(batch_size=len(entries)), dict(batch_size=None)),
                                  (dict(batch_size=5), dict(batch_size=None, num_workers=2)),
                                  (dict(loader_batch_size=3), dict(batch_size=3, num_workers=2)),
                                  (dict(writable=True), dict(batch_size=None))):
        delivered = items_by_position(DataLoader(adapter(mixed, units="physical", **kwargs), **loader_kwargs))
        assert sorted(delivered) == [e["global_index"] for e in entries]
        for e in entries:
            x = delivered[e["global_index"]][0]
            assert x.dtype == torch.float32 and np.array_equal(x.numpy(), expected(e["logical_id"])), kwargs


def test_digital_units_refuse_recordings_of_different_scaling_and_name_them(scalings):
    recordings, _, mixed, alike = scalings
    first, second = sorted(("a", "b"), key=lambda name: recordings[name].content_id)
    scale = {"a": "1/10", "b": "1/5"}
    message = (f"{mixed.path}: units='digital' would deliver the stored samples of recordings that differ: signal 0 "
               f"'Fp1' has scale {scale[first]} in {first}.edf and {scale[second]} in {second}.edf, so one digital "
               f"value would mean two physical values; deliver units='physical' (digital x scale + offset of each "
               f"row's recording), or seal recordings of one scaling together")
    for deliver in (lambda: list(epoch_rows(mixed)), lambda: epoch_rows(mixed).read(epoch_rows(mixed).entries()),
                    lambda: list(adapter(mixed)), lambda: list(adapter(mixed, batch_size=4)),
                    lambda: list(DataLoader(adapter(mixed, batch_size=4), batch_size=None, num_workers=2))):
        with pytest.raises(EdfIngestError) as refused:
            deliver()
        assert message in str(refused.value)  # a loader worker's failure comes back with its traceback
    # Recordings of one scaling deliver their digital samples, and physical values alike.
    digital = {r.logical_id: r.array for r in epoch_rows(alike)}
    physical = {r.logical_id: r.array for r in epoch_rows(alike, units="physical")}
    assert digital.keys() == physical.keys() and len(digital) == 2 * (SECONDS - 1)
    for logical_id, array in digital.items():
        assert array.dtype == np.int16 and np.array_equal(physical[logical_id], (array * 0.1).astype(np.float32))


def test_physical_units_refuse_recordings_whose_signals_differ_in_unit(tmp_path):
    n = SECONDS * RATE
    names = {}
    window_sets = []
    for name, unit in (("uv", "uV"), ("mv", "mV")):
        path = write(tmp_path / f"{name}.edf", signals=[(unit, -100, 100, -1000, 1000, np.arange(n) % 100)] * 2)
        recording = read_edf(path)
        names[recording.content_id] = (f"{name}.edf", unit)
        window_sets.append(cut_windows(recording, window=2, hop=1))
    snapshot = seal_windows(window_sets, tmp_path / "sealed", epoch_multiple=2).snapshots[0]
    (first, first_unit), (second, second_unit) = (names[root] for root in sorted(names))
    what = f"signal 0 'Fp1' has unit {first_unit!r} in {first} and {second_unit!r} in {second}"
    with pytest.raises(EdfIngestError, match=re.escape(
            f"units='physical' cannot deliver its rows as one input: {what}, so one physical value would mean two "
            f"quantities; seal recordings of one unit per signal together")):
        list(epoch_rows(snapshot, units="physical"))
    with pytest.raises(EdfIngestError, match=re.escape(f"units='digital' would deliver the stored samples of "
                                                       f"recordings that differ: {what}")):
        list(adapter(snapshot, batch_size=3))


@pytest.mark.parametrize("units", ["Physical", "float", b"physical", None, 1])
def test_units_other_than_digital_or_physical_are_refused(single, units):
    _, _, sealed = single
    (snapshot,) = sealed.snapshots
    with pytest.raises(EdfIngestError, match=re.escape(f"units must be 'digital' or 'physical', not {units!r}")):
        epoch_rows(snapshot, units=units)
    with pytest.raises(ValueError, match="units must be 'digital' or 'physical'"):
        adapter(snapshot, units=units)


class LyingUnits(str):
    def __eq__(self, other):
        return True

    def __hash__(self):
        return 0


def test_units_are_taken_as_the_characters_they_hold(single):
    _, _, sealed = single
    (snapshot,) = sealed.snapshots
    assert epoch_rows(snapshot, units=LyingUnits("physical")).units == "physical"
    with pytest.raises(EdfIngestError, match="units must be"):
        epoch_rows(snapshot, units=LyingUnits("volts"))


def test_a_resumed_physical_loader_delivers_the_rest_with_labels(scalings):
    StatefulDataLoader = pytest.importorskip("torchdata.stateful_dataloader",
                                             reason="torchdata is not installed").StatefulDataLoader
    _, _, mixed, _ = scalings
    whole = {e["global_index"]: e for e in epoch_rows(mixed).entries()}
    reference = items_by_position(adapter(mixed, units="physical"))

    def loader():
        return StatefulDataLoader(adapter(mixed, units="physical", batch_size=4), batch_size=None, num_workers=2)

    first = loader()
    delivered = {}
    for step, batch in enumerate(first):
        delivered.update(items_by_position([batch]))
        if step == 2:
            break
    state = first.state_dict()
    again = loader()
    again.load_state_dict(state)
    rest = items_by_position(again)
    assert not set(rest) & set(delivered) and sorted({**delivered, **rest}) == sorted(whole)
    for g, (x, label) in {**delivered, **rest}.items():
        assert torch.equal(x, reference[g][0]) and int(label) == int(reference[g][1])


# --- world sizes -------------------------------------------------------------------------------------


def test_a_world_size_that_does_not_divide_the_epoch_is_refused_with_those_that_do(single, tmp_path):
    _, windows, _ = single
    assert len(windows) == SECONDS - 1  # 29 windows: a prime epoch with epoch_multiple=1
    (snapshot,) = seal_windows([windows], tmp_path / "prime").snapshots
    (even,) = seal_windows([windows], tmp_path / "even", epoch_multiple=12).snapshots
    message = ("global training epoch with 29 rows cannot be divided across 2 ranks without changing selected "
               "examples: the epoch of 29 rows divides evenly over world sizes 1, 29 (those up to 64); to train on 2 "
               "ranks, seal with epoch_multiple= a multiple of 2")
    for deliver in (lambda: epoch_rows(snapshot, rank=1, world_size=2).entries(),
                    lambda: len(adapter(snapshot, rank=0, world_size=2)),
                    lambda: list(adapter(snapshot, rank=0, world_size=2, batch_size=3))):
        with pytest.raises(EdfIngestError, match="^" + re.escape(message) + "$"):
            deliver()
    with pytest.raises(EdfIngestError, match=re.escape("divides evenly over world sizes 1, 2, 3, 4, 6, 9, 12, 18, "
                                                       "36 (those up to 64); to train on 5 ranks")):
        epoch_rows(even, rank=0, world_size=5).entries()
    assert len(epoch_rows(even, rank=1, world_size=4)) == 9


def recording_entry(window_set, signals, group=None):
    return {"dataset": window_set.dataset_root, "group": group or window_set.group, "source": "a.edf",
            "signals": [{"index": i, "label": label, "offset": offset, "scale": scale, "unit": "uV"}
                        for i, (label, scale, offset) in enumerate(signals)]}


@pytest.mark.parametrize("case, message", [
    ("one group twice", "a.edf and a.edf share group"),
    ("the rows' group missing", r"row [0-9a-f]{16} is of group [0-9a-f]{16}, which no recording of its view document "
                                r"has"),
    ("a signal missing", r"row [0-9a-f]{16} has shape \[2, 20\], not one row per signal of its recording a.edf "
                         r"\(1 signals\)"),
    ("a scale that is not exact text", "units='physical' needs the scaling of each recording"),
    ("a recording without signals", "units='physical' needs the scaling of each recording"),
])
def test_a_view_document_that_does_not_place_every_row_refuses_physical_values(single, tmp_path, case, message):
    _, windows, _ = single
    two = [("Fp1", "1/10", "0"), ("Fp2", "1/10", "0")]
    recordings = {
        "one group twice": [recording_entry(windows, two), recording_entry(windows, two)],
        "the rows' group missing": [recording_entry(windows, two, group="ab" * 32)],
        "a signal missing": [recording_entry(windows, two[:1])],
        "a scale that is not exact text": [recording_entry(windows, [("Fp1", "0.1", "0"), ("Fp2", "1/10", "0")])],
        "a recording without signals": [recording_entry(windows, [])],
    }[case]
    path, digest = seal_by_hand(windows, tmp_path / "foreign.bcs2", {"view": {"recordings": recordings}})
    with pytest.raises(EdfIngestError, match=message):
        list(EpochRows(path, digest, units="physical"))
    # Digital samples need no scaling: nothing says these recordings differ.
    assert len(list(EpochRows(path, digest))) == len(windows)


@pytest.mark.launches_torch
def test_the_training_example_trains_on_bdf_and_refuses_recordings_of_different_scaling(bdf, scalings):
    from test_edf_training import launch_ddp

    _, _, sealed = bdf
    (snapshot,) = sealed.snapshots
    out = launch_ddp(2, snapshot.path)
    assert "rank 0: 15 rows" in out and "union of 2 ranks = the world-size-1 epoch (30 rows" in out
    _, _, mixed, _ = scalings
    err = launch_ddp(1, mixed.path, fails=True)
    assert "units='digital' would deliver the stored samples of recordings that differ" in err
