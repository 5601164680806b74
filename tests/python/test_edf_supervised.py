"""What a supervised learner needs from a sealed set, from the user's side: six
EDF+ recordings of four subjects (written here with pyEDFlib, each with its own
scaling and annotations), split by subject, sealed, and read back through the
store's semantic documents and the inspector."""

import dataclasses
import hashlib
import json
import os
import re
import shutil
from fractions import Fraction

import blake3
import numpy as np
import pytest

import kova

pyedflib = pytest.importorskip("pyedflib")
from kova_edf import (  # noqa: E402
    EdfIngestError,
    EpochRows,
    assign_splits,
    cut_windows,
    read_edf,
    read_set_manifest,
    seal_windows,
)
from kova_edf.inspect import main as inspect_main  # noqa: E402

RATE = 10
SECONDS = 20
SCHEMA = "org.glenhaven.kova.training.semantic.{}-v1"


def key(domain: str, content: bytes) -> str:
    """A package key recomputed here: BLAKE3 over the domain, one 0x00 byte and the content."""
    return blake3.blake3(domain.encode() + b"\x00" + content).hexdigest()


def label_key(text):
    return key("org.glenhaven.kova.edf.no-label-v1", b"") if text is None else key(
        "org.glenhaven.kova.edf.label-v1", text.encode())


def group_key(root):
    return key("org.glenhaven.kova.edf.group-v1", root.encode())


def split_key(split):
    return key("org.glenhaven.kova.edf.split-v1", split.encode())


def canonical(document) -> bytes:
    return json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


# Each recording: subject, per signal (unit, physical min, max, digital min, max) and the
# scale and offset those give (worked out by hand), and its annotations (onset, duration, text).
RECORDINGS = [
    ("sub-01", [("uV", -3276.8, 3276.7, -32768, 32767, "1/10", "0")] * 2, [(6, 6, "seizure")]),
    ("sub-01", [("mV", -500, 500, -1000, 1000, "1/2", "0")] * 2, [(0, 3, "artifact")]),
    ("sub-02", [("uV", 10, 110, 0, 1000, "1/10", "10")] * 2, [(2, 6, "seizure")]),
    ("sub-03", [("uV", -187.5, 187.5, -2048, 2047, "25/273", "25/546")] * 2, [(10, 10, "Ruhe é")]),
    ("sub-04", [("uV", -200, 200, -2000, 2000, "1/10", "0"), ("mV", -1, 1, -1000, 1000, "1/1000", "0")],
     [(12, 4, "seizure"), (0, 2, "artifact")]),
    ("sub-04", [("uV", 0, 255, 0, 255, "1", "0")] * 2, []),
]
CLASSES = [None, "Ruhe é", "artifact", "seizure"]  # all label texts, by UTF-8 bytes, after "no label"
WEIGHTS = {"train": 3, "validation": 1}


def write_recording(path, signals, annotations, seconds=SECONDS):
    writer = pyedflib.EdfWriter(str(path), 2, file_type=pyedflib.FILETYPE_EDFPLUS)
    writer.setSignalHeaders([
        dict(label=label, dimension=unit, sample_frequency=RATE, physical_min=pmin, physical_max=pmax,
             digital_min=dmin, digital_max=dmax, transducer="", prefilter="")
        for label, (unit, pmin, pmax, dmin, dmax, _, _) in zip(("Fp1", "Fp2"), signals)])
    for onset, duration, text in annotations:
        writer.writeAnnotation(onset, duration, text)
    n = seconds * RATE
    lows = [s[3] for s in signals]
    writer.writeSamples([(np.arange(n) % 200 + lows[0]).astype(np.int32),
                         (np.arange(n) * 3 % 250 + lows[1]).astype(np.int32)], digital=True)
    writer.close()


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    """The six recordings, their subjects' splits and their window sets (4 s every 2 s)."""
    directory = tmp_path_factory.mktemp("edf")
    splits = assign_splits(sorted({subject for subject, _, _ in RECORDINGS}), WEIGHTS)
    assert splits == {"sub-01": "train", "sub-02": "validation", "sub-03": "validation", "sub-04": "train"}
    recordings, window_sets = [], []
    for k, (subject, signals, annotations) in enumerate(RECORDINGS):
        write_recording(directory / f"r{k}.edf", signals, annotations)
        recording = read_edf(directory / f"r{k}.edf")
        recordings.append(recording)
        window_sets.append(cut_windows(recording, window=4, hop=2, split=splits[subject]))
    return recordings, window_sets, directory


@pytest.fixture(scope="module")
def sealed(cohort, tmp_path_factory):
    return seal_windows(cohort[1], tmp_path_factory.mktemp("sealed"), epoch_multiple=8)


def documents(snapshot) -> dict:
    store = kova.TrainingWindowStore.open_verified_path(snapshot.path, snapshot.sha256)
    return store.semantic_descriptors


def expected_recording(recording, k):
    return {"dataset": recording.content_id, "group": group_key(recording.content_id), "source": f"r{k}.edf",
            "signals": [{"index": i, "label": label, "offset": offset, "scale": scale, "unit": unit}
                        for i, (label, (unit, _, _, _, _, scale, offset)) in
                        enumerate(zip(("Fp1", "Fp2"), RECORDINGS[k][1]))]}


def test_sealed_documents_say_classes_split_signals_and_scaling(cohort, sealed):
    recordings, window_sets, _ = cohort
    assert sealed.splits == ("train", "validation") and sealed.classes == tuple(CLASSES)
    assert sealed.notice == "train: 36 windows fit one snapshot; validation: 18 windows fit one snapshot"
    classes = [{"index": i, "key": label_key(text), "text": text} for i, text in enumerate(CLASSES)]
    members = {"train": [0, 1, 4, 5], "validation": [2, 3]}
    for split, epoch_rows in (("train", 40), ("validation", 24)):
        (snapshot,) = sealed.snapshots_of(split)
        assert os.path.basename(snapshot.path) == f"windows-{split}-0.bcs2" and snapshot.split == split
        assert snapshot.epoch_rows == epoch_rows
        docs = documents(snapshot)
        assert sorted(docs) == ["augmentation", "cohort", "feature", "fitted-state", "grouping", "label", "policy",
                                "preprocessing", "split", "view", "window"]
        mine = sorted(members[split], key=lambda k: recordings[k].content_id)
        expected = {
            "label": {"classes": classes, "concept": "edf.annotation", "domain": "org.glenhaven.kova.edf.label-v1",
                      "rule": "annotation-overlap-v1"},
            "split": {"domain": "org.glenhaven.kova.edf.split-v1",
                      "draw_domain": "org.glenhaven.kova.edf.split-draw-v1",
                      "recordings": [{"dataset": recordings[k].content_id, "split": split} for k in mine],
                      "rule": "one split per recording", "split": split},
            "view": {"epoch": {"multiple": 8, "rows": epoch_rows,
                               "rule": "every window once per epoch, missing draws to the largest labels"},
                     "recordings": [expected_recording(recordings[k], k) for k in mine],
                     "sampler": "stratified", "signals": ["Fp1", "Fp2"]},
            "window": {"domain": "org.glenhaven.kova.edf.window-v1", "hop_samples": 20, "hop_seconds": "2",
                       "rule": "windows start at 0, hop, 2*hop, ... and end inside the recording",
                       "sample_rate": "10", "window_samples": 40, "window_seconds": "4"},
            "cohort": {"dataset_roots": [recordings[k].content_id for k in mine], "recordings": len(mine)},
        }
        for role, definition in expected.items():
            assert docs[role] == canonical({"definition": definition, "schema": SCHEMA.format(role)}), role
        members_of = {
            "augmentation": ["node", "rule"], "feature": ["element", "layout", "values"],
            "fitted-state": ["kind", "reason"], "grouping": ["domain", "rule"],
            "policy": ["authorized_purpose", "source"], "preprocessing": ["rule", "steps"],
        }
        for role, keys in members_of.items():
            document = json.loads(docs[role])
            assert document["schema"] == SCHEMA.format(role) and sorted(document["definition"]) == keys, role
    # The scaling the documents state turns the sealed digital samples into the physical values pyEDFlib reads.
    (train,) = sealed.snapshots_of("train")
    view = json.loads(documents(train)["view"])["definition"]
    store = kova.TrainingWindowStore.open_verified_path(train.path, train.sha256)
    for k in members["train"]:
        entry = next(r for r in view["recordings"] if r["source"] == f"r{k}.edf")
        window = window_sets[k].windows[3]
        row = store.row_numpy(window.logical_id)
        reader = pyedflib.EdfReader(str(cohort[2] / f"r{k}.edf"))
        try:
            for signal, samples in zip(entry["signals"], row):
                expected = reader.readSignal(signal["index"], start=window.start_sample, n=window.samples)
                physical = [float(s * Fraction(signal["scale"]) + Fraction(signal["offset"])) for s in samples.tolist()]
                assert np.allclose(physical, expected, rtol=0, atol=1e-9), (k, signal)
                assert signal["unit"] == reader.getPhysicalDimension(signal["index"])
        finally:
            reader.close()


def test_a_validation_window_is_never_in_a_training_snapshot(cohort, sealed):
    _, window_sets, _ = cohort
    windows_of = {split: {w.logical_id for ws in window_sets if ws.split == split for w in ws.windows}
                  for split in ("train", "validation")}
    assert len(windows_of["train"]) == 36 and len(windows_of["validation"]) == 18
    for split in sealed.splits:
        in_split = set()
        for snapshot in sealed.snapshots_of(split):
            store = kova.TrainingWindowStore.open_verified_path(snapshot.path, snapshot.sha256)
            in_split |= set(store.row_ids)
            assert {store.row_info(i)["split"] for i in store.row_ids} == {split_key(split)}
            for rank in range(2):
                rows = EpochRows(snapshot.path, snapshot.sha256, rank=rank, world_size=2, units="physical")
                if split == "train":
                    # r1 records its signals in mV, the other training recordings in uV: no unit
                    # delivers them as one input, so only the schedule can be compared.
                    with pytest.raises(EdfIngestError, match="signal 0 'Fp1' has unit '[um]V' in r[0-5].edf and "
                                                             "'[um]V' in r[0-5].edf"):
                        next(iter(rows))
                    delivered = {e["logical_id"] for e in rows.entries()}
                else:
                    delivered = {row.logical_id for row in rows}
                assert delivered <= windows_of[split]
        assert in_split == windows_of[split]
    manifest = read_set_manifest(sealed.manifest_path)
    assert [(p.file, p.split) for p in manifest.parts] == [("windows-train-0.bcs2", "train"),
                                                            ("windows-validation-0.bcs2", "validation")]
    assert manifest.classes == tuple(CLASSES)


def test_classes_are_identical_across_parts_and_splits(cohort, tmp_path):
    _, window_sets, _ = cohort
    several = seal_windows(window_sets, tmp_path / "several", catalog_bytes=40_000, reserve_bytes=28_000)
    assert len(several.snapshots_of("train")) > 1 and len(several.snapshots_of("validation")) > 1
    labels = {documents(s)["label"] for s in several.snapshots}
    assert len(labels) == 1
    assert [c["text"] for c in json.loads(labels.pop())["definition"]["classes"]] == CLASSES
    assert [os.path.basename(s.path) for s in several.snapshots_of("validation")] == [
        f"windows-validation-{k}.bcs2" for k in range(len(several.snapshots_of("validation")))]
    # A validation set sealed alone with the training set's class list seals the same label document.
    training_classes = list(several.classes[1:])
    alone = seal_windows([w for w in window_sets if w.split == "validation"], tmp_path / "alone",
                         classes=training_classes)
    assert alone.classes == several.classes
    assert documents(alone.snapshots[0])["label"] == documents(several.snapshots[0])["label"]
    # Without it, the class list is that set's own labels: not the training set's indices.
    own = seal_windows([w for w in window_sets if w.split == "validation"], tmp_path / "own")
    assert own.classes == (None, "Ruhe é", "seizure")
    # Extra classes are kept in the order given.
    extra = seal_windows(window_sets[:1], tmp_path / "extra", classes=["seizure", "spike", "artifact", "Ruhe é"])
    label = json.loads(documents(extra.snapshots[0])["label"])["definition"]
    assert label["classes"] == [{"index": i, "key": label_key(t), "text": t}
                                for i, t in enumerate([None, "seizure", "spike", "artifact", "Ruhe é"])]


class LyingText(str):
    def __eq__(self, other):
        return True

    def __hash__(self):
        return 1


@pytest.mark.parametrize("classes, message", [
    (["seizure", "artifact"], "label 'Ruhe é' of a window of r3.edf is not among the classes given "
                              "\\(1 label text missing\\)"),
    (["seizure"], "label 'artifact' of a window of r1.edf is not among the classes given \\(2 label texts missing\\)"),
    (["seizure", "artifact", "Ruhe é", "seizure"], "class 'seizure' is given twice"),
    (["seizure", "", "artifact", "Ruhe é"], "class '' is not a label"),
    (["seizure", None], "classes must be label texts"),
    (["seizure", b"artifact"], "classes must be label texts"),
    (["\udc80"], "is not valid Unicode"),
    ([], "classes must name at least one label text"),
    ({"seizure", "artifact", "Ruhe é"}, "classes must be a list of label texts, in class order"),
    ("seizure", "classes must be a list of label texts, in class order"),
    ([LyingText("seizure"), LyingText("artifact"), LyingText("Ruhe é")], None),
])
def test_a_class_list_that_does_not_fit_the_windows_is_refused_before_anything_is_written(
        cohort, tmp_path, classes, message):
    _, window_sets, _ = cohort
    out = tmp_path / "out"
    if message is None:  # texts are taken as the characters they hold, whatever their type claims
        assert seal_windows(window_sets, out, classes=classes).classes == (None, "seizure", "artifact", "Ruhe é")
        return
    with pytest.raises(EdfIngestError, match=message):
        seal_windows(window_sets, out, classes=classes)
    assert not out.exists()


@pytest.mark.parametrize("split, problem", [
    ("held-out", "it contains '-'"),
    ("a/b", "it contains a path separator"),
    (".hidden", "it starts with a dot"),
    ("..", "it names a directory"),
    ("tab\there", "it contains a control character"),
    ("x" * 65, "it is longer than 64 bytes"),
])
def test_a_split_name_that_cannot_name_files_is_refused(cohort, tmp_path, split, problem):
    recordings, _, _ = cohort
    windows = cut_windows(recordings[0], window=4, hop=2, split=split)
    message = (f"split {split!r} of r0.edf cannot be part of a file name (a split's snapshots are "
               f"<name>-<split>-<k>.bcs2): {problem}")
    with pytest.raises(EdfIngestError, match="^" + re.escape(message)):
        seal_windows([windows], tmp_path / "out")
    assert not (tmp_path / "out").exists()


class LyingSplit(str):
    """A split that denies holding a path separator."""

    def __contains__(self, item):
        return False


def test_window_sets_changed_after_cutting_are_refused(cohort, tmp_path):
    _, window_sets, _ = cohort
    cases = [
        (dataclasses.replace(window_sets[0], split="validation"),
         "a row of r0.edf carries another split's key than the set's split 'validation'"),
        (dataclasses.replace(window_sets[0], split=LyingSplit("../x")), "split '../x' of r0.edf cannot be part of "
                                                                       "a file name"),
        (dataclasses.replace(window_sets[0], windows=window_sets[0].windows[::-1]),
         "a row of r0.edf does not match its window"),
        (dataclasses.replace(window_sets[0], windows=(dataclasses.replace(window_sets[0].windows[0], label="x"),
                                                      *window_sets[0].windows[1:])),
         "a row of r0.edf does not match its window"),
        (dataclasses.replace(window_sets[0], windows=window_sets[0].windows[1:]), "have 9 rows for 8 windows"),
    ]
    for changed, message in cases:
        with pytest.raises(EdfIngestError, match=re.escape(message)):
            seal_windows([changed, window_sets[2]], tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_a_split_without_windows_is_said_and_seals_nothing(cohort, tmp_path):
    _, window_sets, _ = cohort
    write_recording(tmp_path / "short.edf", RECORDINGS[0][1], [], seconds=3)  # shorter than one window
    short = cut_windows(read_edf(tmp_path / "short.edf"), window=4, hop=2, split="test")
    assert len(short) == 0
    tmp_path = tmp_path / "out"
    sealed = seal_windows([window_sets[0], short], tmp_path)
    assert sealed.notice == "test: no windows, nothing sealed; train: 9 windows fit one snapshot"
    assert sealed.splits == ("train",) and sealed.snapshots_of("test") == ()
    assert not any("-test-" in file for file in os.listdir(tmp_path))


def test_recordings_given_must_match_the_windows(cohort, tmp_path):
    recordings, window_sets, _ = cohort
    # Given or not, the recordings' scaling is what the windows carry: the same artifacts.
    with_recordings = seal_windows(window_sets[:2], tmp_path / "a", recordings=recordings[:2])
    without = seal_windows(window_sets[:2], tmp_path / "b")
    assert [s.sha256 for s in with_recordings.snapshots] == [s.sha256 for s in without.snapshots]
    with pytest.raises(EdfIngestError, match="^r2.edf: the recording given in recordings= has no window set"):
        seal_windows(window_sets[:2], tmp_path / "c", recordings=recordings[:3])
    changed = dataclasses.replace(window_sets[1], channels=(
        window_sets[1].channels[0], dataclasses.replace(window_sets[1].channels[1], unit="uV")))
    with pytest.raises(EdfIngestError, match="^r1.edf: the recording given in recordings= does not match the windows "
                                             "cut from it: signal 1 unit is 'mV', the windows' 'uV'$"):
        seal_windows([window_sets[0], changed], tmp_path / "c", recordings=recordings[:2])
    bare = dataclasses.replace(window_sets[1], channels=())
    channel = window_sets[1].channels[0]
    for broken in (bare, dataclasses.replace(window_sets[1], channels=(channel, channel)),
                   dataclasses.replace(window_sets[1], channels=(dataclasses.replace(channel, scale=0.5),
                                                                 window_sets[1].channels[1]))):
        with pytest.raises(EdfIngestError, match="the windows of r1.edf do not describe their signals' scaling"):
            seal_windows([window_sets[0], broken], tmp_path / "c")
    derived = seal_windows([window_sets[0], bare], tmp_path / "d", recordings=[recordings[1]])
    assert [s.sha256 for s in derived.snapshots] == [s.sha256 for s in without.snapshots]
    assert not (tmp_path / "c").exists()


def test_recordings_sealed_together_must_share_their_windowing_and_the_refusal_names_both(cohort, tmp_path):
    recordings, window_sets, _ = cohort
    cases = [
        (cut_windows(recordings[1], window=4, hop=2, signals=["Fp1"]),
         "r1.edf selects 1 signals \\['Fp1'\\], r0.edf selects 2 \\['Fp1', 'Fp2'\\]"),
        (cut_windows(recordings[1], window=4, hop=2, signals=["Fp2", "Fp1"]),
         "r1.edf has signal 'Fp2' in row 0, r0.edf has 'Fp1' \\(the same signals in another order"),
        (cut_windows(recordings[1], window=4, hop=1), "r1.edf has hop in samples 10, r0.edf has 20"),
        (cut_windows(recordings[1], window=2, hop=2), "r1.edf has window length in samples 20, r0.edf has 40"),
        (cut_windows(recordings[1], window=4, hop=2, label_rule=lambda *a: None),
         "r1.edf has label rule .*<lambda>, r0.edf has annotation-overlap-v1"),
    ]
    for other, message in cases:
        with pytest.raises(EdfIngestError, match="^recordings sealed together must share their windowing: " + message):
            seal_windows([window_sets[0], other], tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_a_signal_selection_that_misses_lists_the_signals_and_the_near_match(cohort):
    recordings, _, _ = cohort
    with pytest.raises(EdfIngestError, match="^r0.edf: signal 'fp1' names 0 signals of the recording, not one; its "
                                             "signals are 0 'Fp1', 1 'Fp2' \\(did you mean 'Fp1'\\?\\)$"):
        cut_windows(recordings[0], window=4, hop=2, signals=["fp1"])
    with pytest.raises(EdfIngestError, match="^r0.edf: signal 7 names 0 signals of the recording, not one; its "
                                             "signals are 0 'Fp1', 1 'Fp2'$"):
        cut_windows(recordings[0], window=4, hop=2, signals=[7])


def test_values_have_short_reprs(cohort, sealed):
    recordings, window_sets, _ = cohort
    values = [recordings[4], recordings[4].signals[1], window_sets[4], window_sets[4].windows[6], sealed,
              sealed.snapshots[0]]
    texts = [repr(v) for v in values]
    assert all(len(text) < 300 for text in texts), texts
    assert texts[0] == (f"EdfRecording('r4.edf', EDF+C, 2 signals, 2 annotations, 20 s, "
                        f"content_id {recordings[4].content_id[:12]}...)")
    assert texts[1] == "Signal(1, 'Fp2', 10 Hz, 200 samples, i16, unit 'mV', scale 1/1000, offset 0)"
    assert texts[2].startswith("WindowSet('r4.edf', split 'train', 9 windows of 40 samples every 20 at 10 Hz, "
                               "2 signals ['Fp1', 'Fp2']")
    assert texts[3].startswith("Window([12, 16) s, samples 120 to 160, label 'seizure', id ")
    assert texts[4].startswith("SealedSet(54 windows in 2 snapshots (train: 1, validation: 1), 4 classes, manifest ")
    assert texts[5].startswith("SealedSnapshot('windows-train-0.bcs2', split 'train', 36 rows, epoch 40 rows, ")
    assert str(window_sets[4]) == texts[2]


def label_counts(window_sets, split):
    counts = {}
    for ws in window_sets:
        if ws.split == split:
            for w in ws.windows:
                counts[w.label] = counts.get(w.label, 0) + 1
    return counts


def test_the_inspector_shows_what_a_learner_needs(cohort, sealed, capsys):
    recordings, window_sets, _ = cohort
    (train,) = sealed.snapshots_of("train")
    assert inspect_main(["inspect", train.path, "--rows", "0"]) == 0
    out = capsys.readouterr().out
    expected_lines = [
        "split             train",
        "signals           2: 'Fp1', 'Fp2'",
        "sample_rate       10 Hz",
        "window            4 s (40 samples), hop 2 s (20 samples)",
        "element           i16",
        "epoch             40 rows over all ranks",
        "world_sizes       1, 2, 4, 5, 8, 10, 20, 40 (those up to 64 that divide the epoch)",
        "classes           4 (index 0: no label)",
        "    0  (no label)",
        "    1  'Ruhe é'",
        "    2  'artifact'",
        "    3  'seizure'",
        "recordings        4",
        "      1  'Fp2'  unit 'mV'  scale 1/1000  offset 0",
    ]
    for line in expected_lines:
        assert line + "\n" in out, line
    counts = label_counts(window_sets, "train")
    assert len(counts) == 3 and "Ruhe é" not in counts
    for text, count in counts.items():
        index = CLASSES.index(text)
        shown = "(no label)" if text is None else repr(text)
        assert f"  {label_key(text)[:16]}  {count:>8}  {shown}  class {index}\n" in out
    for k in (0, 1, 4, 5):
        root = recordings[k].content_id
        assert f"  r{k}.edf  dataset {root[:16]}  group {group_key(root)[:16]}\n" in out


def test_the_inspector_on_a_manifest_counts_labels_per_split(cohort, sealed, capsys):
    _, window_sets, _ = cohort
    assert inspect_main(["inspect", sealed.manifest_path, "--rows", "1"]) == 0
    out = capsys.readouterr().out
    assert "schema            org.glenhaven.kova.edf.corpus-v1\n" in out
    assert "split train       36 windows in 1 part: windows-train-0.bcs2\n" in out
    assert "split validation  18 windows in 1 part: windows-validation-0.bcs2\n" in out
    assert out.count("classes           the set's 4\n") == 2
    blocks = out.split("split validation")
    for split, block in (("train", blocks[0].split("split train")[1]),
                         ("validation", blocks[1].split("\n\n")[0] + "\n")):
        for text, count in label_counts(window_sets, split).items():
            shown = "(no label)" if text is None else repr(text)
            assert f"  {label_key(text)[:16]}  {count:>8}  {shown}  class {CLASSES.index(text)}\n" in block


def test_the_inspector_json_is_one_object_with_the_same_facts(cohort, sealed, capsys):
    recordings, window_sets, _ = cohort
    (validation,) = sealed.snapshots_of("validation")
    assert inspect_main(["inspect", validation.path, "--json", "--rows", "2"]) == 0
    facts = json.loads(capsys.readouterr().out)
    assert sorted(facts) == sorted([
        "kind", "path", "verified", "sha256", "version", "replay_state", "snapshot_id", "spec_id",
        "training_program_id", "decision_log_id", "dataset_roots", "profile", "sampler", "stochastic_node_ids",
        "rows", "split", "classes", "labels", "signals", "sample_rate", "window", "hop", "element", "recordings",
        "epoch", "first_rows"])
    assert facts["kind"] == "artifact" and facts["path"] == validation.path and facts["split"] == "validation"
    assert (facts["sha256"], facts["snapshot_id"], facts["rows"]) == (validation.sha256, validation.snapshot_id, 18)
    assert facts["classes"] == [{"index": i, "key": label_key(t), "text": t} for i, t in enumerate(CLASSES)]
    counts = label_counts(window_sets, "validation")
    assert facts["labels"] == [{"class": CLASSES.index(t), "key": label_key(t), "no_label": t is None,
                                "rows": counts[t], "text": t, "text_bytes": None if t is None else len(t.encode())}
                               for t in sorted(counts, key=CLASSES.index)]
    assert (facts["signals"], facts["sample_rate"], facts["element"]) == (["Fp1", "Fp2"], "10", "i16")
    assert facts["window"] == {"samples": 40, "seconds": "4"} and facts["hop"] == {"samples": 20, "seconds": "2"}
    assert facts["epoch"] == {"rows": 24, "world_sizes": [1, 2, 3, 4, 6, 8, 12, 24]}
    mine = sorted((2, 3), key=lambda k: recordings[k].content_id)
    assert facts["recordings"] == [expected_recording(recordings[k], k) for k in mine]
    assert len(facts["first_rows"]) == 2 and facts["first_rows"][0]["split"] == split_key("validation")
    assert inspect_main(["inspect", sealed.manifest_path, "--json", "--rows", "0"]) == 0
    whole = json.loads(capsys.readouterr().out)
    assert sorted(whole) == ["classes", "corpus_id", "kind", "manifest_sha256", "name", "parts", "path", "policy",
                             "schedule", "schema", "skipped", "splits", "verified", "windows", "world_sizes"]
    assert whole["corpus_id"] == sealed.corpus_id and whole["skipped"] == []
    assert whole["kind"] == "set" and whole["windows"] == 54 and whole["classes"] == facts["classes"]
    assert [(s["split"], s["windows"], s["parts"]) for s in whole["splits"]] == [
        ("train", 36, ["windows-train-0.bcs2"]), ("validation", 18, ["windows-validation-0.bcs2"])]
    assert whole["splits"][1]["labels"] == facts["labels"]
    assert [p["file"] for p in whole["parts"]] == ["windows-train-0.bcs2", "windows-validation-0.bcs2"]
    assert whole["parts"][1]["recordings"] == facts["recordings"]


ROLES = ("augmentation", "cohort", "feature", "fitted-state", "grouping", "label", "policy", "preprocessing",
         "split", "view", "window")


def seal_by_hand(window_set, path, definitions):
    """A snapshot-v4 artifact of one window set with the documents given (an empty
    definition for the others), as earlier versions or other code may seal it."""
    docs = {role: canonical({"definition": definitions.get(role, {}), "schema": SCHEMA.format(role)})
            for role in ROLES}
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
    return str(path)


@pytest.mark.parametrize("definitions", [
    # As the previous version sealed them: "labels" with "" for no label, one signal table.
    {"label": {"concept": "edf.annotation", "labels": [{"key": label_key(None), "text": ""},
                                                       {"key": label_key("seizure"), "text": "seizure"}]},
     "view": {"epoch": {"rows": 9}, "sampler": "shuffle",
              "signals": [{"label": "Fp1", "offset": "0", "scale": "1/10", "unit": "uV"},
                          {"label": "Fp2", "offset": "0", "scale": "1/10", "unit": "uV"}]}},
    {},  # nothing described: the label texts are read from the rows' label payloads
    {"label": {"classes": "not a list"}, "view": {"recordings": [1, None, {"signals": "x"}], "signals": 7},
     "window": {"window_samples": "40", "sample_rate": 10}, "split": {"split": ["train"]}},
])
def test_older_or_foreign_artifacts_still_inspect(cohort, tmp_path, capsys, definitions):
    _, window_sets, _ = cohort
    path = seal_by_hand(window_sets[0], tmp_path / "old.bcs2", definitions)
    assert inspect_main(["inspect", path, "--rows", "1"]) == 0
    out = capsys.readouterr().out
    counts = label_counts(window_sets[:1], "train")
    assert set(counts) == {None, "seizure"}
    described = "labels" in definitions.get("label", {})
    seizure = "'seizure'" if described else "(label text of 7 bytes, not described)"
    assert f"  {label_key(None)[:16]}  {counts[None]:>8}  (no label)\n" in out
    assert f"  {label_key('seizure')[:16]}  {counts['seizure']:>8}  {seizure}\n" in out
    assert "epoch             9 rows over all ranks\n" in out
    assert "split  " not in out and "classes  " not in out
    if described:
        assert "signals           2: 'Fp1', 'Fp2'\n" in out
        assert f"  (file not named)  dataset {window_sets[0].dataset_root[:16]}\n" in out
        assert "      ?  'Fp1'  unit 'uV'  scale 1/10  offset 0\n" in out
    assert inspect_main(["inspect", path, "--json"]) == 0
    facts = json.loads(capsys.readouterr().out)
    assert facts["classes"] is None and facts["split"] is None and facts["epoch"]["rows"] == 9
    assert {(e["text"], e["rows"], e["no_label"], e["text_bytes"]) for e in facts["labels"]} == {
        (None, counts[None], True, None), ("seizure" if described else None, counts["seizure"], False, 7)}


def test_a_legacy_artifact_still_inspects(cohort, tmp_path, capsys):
    _, window_sets, _ = cohort
    result = kova.seal_training_snapshot(
        dataset_roots=[window_sets[0].dataset_root], profile="balanced", rows=window_sets[0].rows,
        label_payloads=window_sets[0].label_payloads, decision_log_id="07" * 32, spec_id="08" * 32)
    path = tmp_path / "legacy.bcs2"
    path.write_bytes(result["artifact"])
    assert inspect_main(["inspect", str(path), "--json"]) == 0
    facts = json.loads(capsys.readouterr().out)
    assert facts["version"] == "legacy" and facts["epoch"] is None and facts["recordings"] is None
    counts = label_counts(window_sets[:1], "train")
    assert {(e["text"], e["rows"], e["text_bytes"]) for e in facts["labels"]} == {
        (None, counts[None], None), (None, counts["seizure"], 7)}


def write_v1_set(directory, name, sealed_part):
    """A set as the previous version wrote it: set-v1 manifest, parts NAME-<k>.bcs2."""
    file = f"{name}-0.bcs2"
    shutil.copyfile(sealed_part.path, directory / file)
    (directory / (file + ".sha256")).write_text(f"{sealed_part.sha256}  {file}\n")
    document = {"name": name, "parts": [{
        "bytes": sealed_part.artifact_bytes, "dataset_roots": list(sealed_part.dataset_roots),
        "epoch_rows": sealed_part.epoch_rows, "file": file, "rows": sealed_part.row_count,
        "sha256": sealed_part.sha256, "snapshot_id": sealed_part.snapshot_id}],
        "schema": "org.glenhaven.kova.edf.set-v1", "windows": sealed_part.row_count}
    data = canonical(document)
    (directory / f"{name}.manifest.json").write_bytes(data)
    (directory / f"{name}.manifest.json.sha256").write_text(
        f"{hashlib.sha256(data).hexdigest()}  {name}.manifest.json\n")


def test_a_set_of_the_earlier_form_reads_and_is_replaced_by_a_new_seal(cohort, sealed, tmp_path):
    _, window_sets, _ = cohort
    directory = tmp_path / "set"
    directory.mkdir()
    write_v1_set(directory, "windows", sealed.snapshots[0])
    old = read_set_manifest(directory / "windows.manifest.json")
    assert old.classes is None and old.parts[0].split is None and old.schema == "org.glenhaven.kova.edf.set-v1"
    new = seal_windows(window_sets, directory)
    assert sorted(os.listdir(directory)) == sorted(
        ["windows.manifest.json", "windows.manifest.json.sha256", "windows-train-0.bcs2",
         "windows-train-0.bcs2.sha256", "windows-validation-0.bcs2", "windows-validation-0.bcs2.sha256"])
    assert read_set_manifest(new.manifest_path).classes == tuple(CLASSES)


def test_another_set_s_files_are_never_taken_or_removed(cohort, sealed, tmp_path):
    # An earlier version's set named "windows-train" holds windows-train-0.bcs2, the name the
    # training part of set "windows" would take: the run is refused and the other set kept.
    _, window_sets, _ = cohort
    directory = tmp_path / "set"
    directory.mkdir()
    write_v1_set(directory, "windows-train", sealed.snapshots[0])
    before = sorted(os.listdir(directory))
    with pytest.raises(EdfIngestError, match="windows-train-0.bcs2 belongs to the set .*windows-train.manifest.json; "
                                             "seal under another name or into another directory"):
        seal_windows(window_sets, directory)
    assert sorted(os.listdir(directory)) == before
    read_set_manifest(directory / "windows-train.manifest.json")
    # A validation-only set of that name is sealed beside it, and resealing removes nothing of it.
    validation = [w for w in window_sets if w.split == "validation"]
    seal_windows(validation, directory)
    seal_windows(validation, directory, seed=5)
    assert set(before) <= set(os.listdir(directory))
    read_set_manifest(directory / "windows-train.manifest.json")


def test_the_inspector_reads_a_set_of_the_earlier_form(cohort, sealed, tmp_path, capsys):
    directory = tmp_path / "set"
    directory.mkdir()
    write_v1_set(directory, "windows", sealed.snapshots[0])
    assert inspect_main(["inspect", str(directory / "windows.manifest.json"), "--rows", "0"]) == 0
    out = capsys.readouterr().out
    assert "schema            org.glenhaven.kova.edf.set-v1\n" in out
    assert "split train       36 windows in 1 part: windows-0.bcs2\n" in out  # the split its part seals
    assert "classes           4 (index 0: no label)\n" in out  # the part's own list, the manifest has none


@pytest.mark.parametrize("change, reason", [
    (lambda d: d["parts"][1].__setitem__("split", "test"), "part windows-validation-0.bcs2: it seals split "
                                                           "'validation', the manifest records 'test'"),
    (lambda d: d.__setitem__("classes", [None, "artifact", "Ruhe é", "seizure"]),
     "part windows-train-0.bcs2: its class list is not the one the manifest records"),
])
def test_the_inspector_refuses_a_set_whose_parts_do_not_seal_what_its_manifest_says(sealed, tmp_path, capsys,
                                                                                 change, reason):
    directory = tmp_path / "set"
    shutil.copytree(os.path.dirname(sealed.manifest_path), directory)
    manifest = directory / "windows.manifest.json"
    document = json.loads(manifest.read_bytes())
    change(document)
    data = canonical(document)
    manifest.write_bytes(data)
    (directory / "windows.manifest.json.sha256").write_text(
        f"{hashlib.sha256(data).hexdigest()}  windows.manifest.json\n")
    read_set_manifest(manifest)  # a well-formed manifest, naming intact parts
    assert inspect_main(["inspect", str(manifest)]) == 1
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err == f"kova_edf inspect: {manifest}: {reason}\n"
