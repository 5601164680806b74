"""EDF, EDF+ and BDF files ingested as exact datasets, and windows cut from them."""

import json
import numbers
import os
import stat
import threading
from fractions import Fraction

import blake3
import numpy as np
import pytest

import kova

pyedflib = pytest.importorskip("pyedflib")
import kova_edf  # noqa: E402
from kova_edf import EdfIngestError, cut_windows, plan_snapshots, read_edf  # noqa: E402

BUNDLED = os.path.join(os.path.dirname(pyedflib.__file__), "data", "test_generator.edf")


def domain_hash(domain, content):
    return blake3.blake3(domain.encode() + b"\x00" + content).hexdigest()


def payload_oracle(element, payload):
    return domain_hash("kova.semantic-v1.payload", element.encode() + b"\x00" + payload)


def write_file(path, file_type, headers, samples, annotations=()):
    writer = pyedflib.EdfWriter(str(path), len(headers), file_type=file_type)
    writer.setSignalHeaders([
        dict(transducer="", prefilter="", **h) for h in headers
    ])
    for onset, duration, text in annotations:
        writer.writeAnnotation(onset, duration, text)
    writer.writeSamples([np.asarray(s, dtype=np.int32) for s in samples], digital=True)
    writer.close()
    return path


def header_fields(path, count):
    """The per-signal numeric header texts, read straight from the file's bytes."""
    data = open(path, "rb").read()
    base = 256 + count * (16 + 80 + 8)
    fields = {}
    for name in ("physical_minimum", "physical_maximum", "digital_minimum", "digital_maximum"):
        fields[name] = [data[base + 8 * i: base + 8 * i + 8].decode().strip() for i in range(count)]
        base += 8 * count
    return fields


EEG = dict(label="EEG Fpz-Cz", dimension="uV", sample_frequency=10,
           physical_max=187.5, physical_min=-187.5, digital_max=2047, digital_min=-2048)
ECG = dict(label="ECG", dimension="mV", sample_frequency=10,
           physical_max=3.3, physical_min=-3.3, digital_max=32767, digital_min=-32768)


@pytest.fixture
def edf_file(tmp_path):
    """Twenty seconds of two 10 Hz signals with three annotations."""
    eeg = (np.arange(200) * 7 % 4096) - 2048
    ecg = np.linspace(-32768, 32767, 200).astype(np.int32)
    annotations = [(2, 4, "Sleep stage W"), (10, 6, "Sleep stage 1"), (17.5, -1, "arousal é")]
    path = write_file(tmp_path / "two.edf", pyedflib.FILETYPE_EDFPLUS, [EEG, ECG], [eeg, ecg], annotations)
    return path, [eeg, ecg]


def test_edf_payloads_are_the_recorded_digital_samples(edf_file):
    path, samples = edf_file
    recording = read_edf(path)
    assert recording.file_type == "EDF+C"
    assert [s.label for s in recording.signals] == ["EEG Fpz-Cz", "ECG"]
    for signal, expected in zip(recording.signals, samples):
        assert signal.element == "i16"
        assert signal.payload == np.asarray(expected, dtype="<i2").tobytes()
        assert signal.payload_id == payload_oracle("i16", signal.payload)
        assert signal.sample_rate == 10 and signal.sample_count == 200
        np.testing.assert_array_equal(signal.digital_samples(), expected)
    assert recording.payloads == {s.payload_id: s.payload for s in recording.signals}


def test_edf_scaling_is_exact_from_the_header_text(edf_file):
    path, _ = edf_file
    recording = read_edf(path)
    text = header_fields(path, 3)  # two signals and the annotation signal
    atoms = {a["id"]: a for a in json.loads(recording.dataset.canonical_json())["atoms"]}
    for i, signal in enumerate(recording.signals):
        pmin, pmax = Fraction(text["physical_minimum"][i]), Fraction(text["physical_maximum"][i])
        dmin, dmax = int(text["digital_minimum"][i]), int(text["digital_maximum"][i])
        scale = (pmax - pmin) / (dmax - dmin)
        assert signal.scale == scale
        assert signal.offset == pmin - dmin * scale
        calibration = atoms[signal.atom_id]["calibration"]
        assert calibration["unit"] == ("uV", "mV")[i]
        for key, value in (("scale", scale), ("offset", pmin - dmin * scale)):
            expected = ({"$integer": str(value.numerator)} if value.denominator == 1
                        else {"$rational": [str(value.numerator), str(value.denominator)]})
            assert calibration[key] == expected
    # 3.3 over a 16-bit range is no binary fraction: a float would have lost it.
    assert recording.signals[1].scale == Fraction("6.6") / 65535


def test_dataset_layout_of_one_recording(edf_file):
    path, _ = edf_file
    recording = read_edf(path, source_name="night-1")
    document = json.loads(recording.dataset.canonical_json())
    assert recording.dataset.recording_count == 1
    assert recording.dataset.stream_count == 2 and recording.dataset.atom_count == 2
    (clock,) = document["clocks"]
    streams = {s["id"]: s for s in document["streams"]}
    bases = {b["id"]: b for b in document["channel_bases"]}
    for signal in recording.signals:
        stream = streams[signal.stream_id]
        assert stream["clock_id"] == clock["id"] and stream["atoms"] == [signal.atom_id]
        keys = {(k["namespace"], k["value"]) for k in bases[stream["channel_basis_id"]]["channels"][0]["source_keys"]}
        assert ("edf.signal", signal.label) in keys
        assert ("edf.signal-index", str(signal.index)) in keys
    assert streams[recording.signals[0].stream_id]["modality"] == "kova:modality/eeg"
    assert streams[recording.signals[1].stream_id]["modality"] == "kova:modality/ecg"
    atom = next(a for a in document["atoms"] if a["id"] == recording.signals[0].atom_id)
    assert atom["time_axis"] == {"regular": {"rate": {"$integer": "10"}, "samples": 200, "start": {"$integer": "0"}}}
    assert atom["payload"]["shape"] == [1, 200] and atom["payload"]["logical_bytes"] == 400
    assert ("edf.file", "night-1") in {(k["namespace"], k["value"]) for k in document["recordings"][0]["source_keys"]}
    assert [e["start"] for e in document["events"]] != []
    events = sorted(document["events"], key=lambda e: Fraction(*map(int, e["start"]["$rational"])))
    assert events[0]["start"] == {"$rational": ["2", "1"]} and events[0]["end"] == {"$rational": ["6", "1"]}
    assert events[-1]["kind"] == "edf:annotation/arousal_20_c3_a9"
    assert [a.text for a in recording.annotations] == ["Sleep stage W", "Sleep stage 1", "arousal é"]
    assert recording.annotations[2].onset == Fraction(35, 2) and recording.annotations[2].duration is None


def test_bdf_payloads_are_packed_24_bit_samples(tmp_path):
    header = dict(label="EEG Cz", dimension="uV", sample_frequency=8,
                  physical_max=262143.9, physical_min=-262144, digital_max=8388607, digital_min=-8388608)
    values = np.array([-8388608, 8388607, -1, 0, 1, 123456, -654321, 4194304] * 3, dtype=np.int32)
    path = write_file(tmp_path / "one.bdf", pyedflib.FILETYPE_BDF, [header], [values])
    recording = read_edf(path)
    (signal,) = recording.signals
    assert recording.file_type == "BDF" and signal.element == "i24"
    assert signal.payload == b"".join((int(v) & 0xFFFFFF).to_bytes(3, "little") for v in values)
    assert signal.payload_id == payload_oracle("i24", signal.payload)
    np.testing.assert_array_equal(signal.digital_samples(), values)
    text = header_fields(path, 1)
    pmin, pmax = Fraction(text["physical_minimum"][0]), Fraction(text["physical_maximum"][0])
    assert signal.scale == (pmax - pmin) / 16777215
    assert signal.offset == pmin + 8388608 * signal.scale


def test_bdf_plus_annotations_are_read_from_their_24_bit_signal(tmp_path):
    header = dict(label="EEG Cz", dimension="uV", sample_frequency=8,
                  physical_max=262143.9, physical_min=-262144, digital_max=8388607, digital_min=-8388608)
    values = np.arange(24, dtype=np.int32) * 1000 - 8388608
    path = write_file(tmp_path / "plus.bdf", pyedflib.FILETYPE_BDFPLUS, [header], [values],
                      [(1.5, 2, "spindle ü"), (0.125, -1, "K")])
    recording = read_edf(path)
    assert recording.file_type == "BDF+C"
    assert [(a.onset, a.duration, a.text) for a in recording.annotations] == [
        (Fraction(1, 8), None, "K"), (Fraction(3, 2), Fraction(2), "spindle ü")]
    np.testing.assert_array_equal(recording.signals[0].digital_samples(), values)


def test_samples_outside_the_declared_digital_range_are_kept(edf_file, tmp_path):
    path, samples = edf_file
    data = bytearray(open(path, "rb").read())
    header_bytes = int(data[184:192])
    data[header_bytes:header_bytes + 2] = np.array([-30000], dtype="<i2").tobytes()  # EEG's range is -2048..2047
    patched = tmp_path / "patched.edf"
    patched.write_bytes(bytes(data))
    signal = read_edf(patched).signals[0]
    assert signal.digital_samples()[0] == -30000
    assert signal.payload[2:] == np.asarray(samples[0][1:], dtype="<i2").tobytes()


def test_bundled_recording_ingests_and_round_trips():
    recording = read_edf(BUNDLED)
    dataset = recording.dataset
    assert recording.file_type == "EDF+C"
    assert dataset.stream_count == 11 and dataset.atom_count == 11 and dataset.recording_count == 1
    assert all(s.sample_rate == 200 and s.sample_count == 120000 for s in recording.signals)
    document = dataset.canonical_json()
    again = kova.Dataset.from_canonical_json(document)
    assert again.canonical_json() == document and again.content_id() == dataset.content_id()
    # The package writes the canonical bytes itself: the parser accepted them unchanged.
    parsed = json.loads(document)
    assert kova_edf.ingest.canonical_bytes(parsed) == document
    assert read_edf(BUNDLED).content_id == recording.content_id
    for signal in recording.signals:
        assert signal.payload_id == kova.payload_content_id("i16", signal.payload)
    assert [a.text for a in recording.annotations] == ["Recording starts", "Recording ends"]


def test_content_does_not_depend_on_the_path(edf_file, tmp_path):
    path, _ = edf_file
    copy = tmp_path / "elsewhere.edf"
    copy.write_bytes(open(path, "rb").read())
    assert read_edf(copy, source_name="two.edf").content_id == read_edf(path).content_id
    assert read_edf(copy).content_id != read_edf(path).content_id  # the source name is a source key


def test_windows_count_hop_and_labels(edf_file):
    path, samples = edf_file
    recording = read_edf(path)
    windows = cut_windows(recording, window=4, hop="2.0", split="test")
    # 200 samples, 40 per window, 20 per hop: starts 0, 20, ..., 160.
    assert len(windows) == 9 and windows.window_samples == 40 and windows.hop_samples == 20
    assert [w.start_sample for w in windows.windows] == list(range(0, 161, 20))
    assert [w.label for w in windows.windows] == [
        "Sleep stage W",  # [0,4): W covers 2..4
        "Sleep stage W",  # [2,6): W covers all of it
        "Sleep stage W",  # [4,8): W covers 4..6
        None,             # [6,10): nothing
        "Sleep stage 1",  # [8,12)
        "Sleep stage 1",  # [10,14)
        "Sleep stage 1",  # [12,16)
        "Sleep stage 1",  # [14,18): stage 1 overlaps 2 s, the arousal is an instant
        "arousal é",      # [16,20): the arousal at 17.5 and stage 1 for 0 s
    ]
    expected = np.stack([np.asarray(s, dtype="<i2") for s in samples])
    for window, row in zip(windows.windows, windows.rows):
        assert row["shape"] == [2, 40] and row["element"] == "i16" and row["byte_order"] == "little"
        assert row["payload"] == expected[:, window.start_sample:window.start_sample + 40].tobytes()
        assert row["label"] == (domain_hash("org.glenhaven.kova.edf.no-label-v1", b"") if window.label is None
                                else domain_hash("org.glenhaven.kova.edf.label-v1", window.label.encode()))
        assert row["split"] == domain_hash("org.glenhaven.kova.edf.split-v1", b"test")
        assert row["group"] == domain_hash("org.glenhaven.kova.edf.group-v1", recording.content_id.encode())
        assert set(row) == {"logical_id", "group", "label", "split", "element", "byte_order", "shape", "payload"}
    assert len({r["logical_id"] for r in windows.rows}) == 9
    associations = {a["logical_id"]: a for a in windows.label_payloads}
    assert associations[windows.windows[3].logical_id] == {
        "presence": "absent-at-source", "logical_id": windows.windows[3].logical_id, "concept": "edf.annotation"}
    present = associations[windows.windows[8].logical_id]
    assert present["payload"] == "arousal é".encode() and present["shape"] == [len("arousal é".encode())]
    assert present["element"] == "utf8" and present["byte_order"] == "not-applicable"


def test_windows_with_a_declared_rule_and_selected_signals(edf_file):
    recording = read_edf(edf_file[0])
    windows = cut_windows(recording, window=Fraction(1, 2), hop=1, signals=["ECG"],
                          label_rule=lambda start, end, annotations: "early" if start < 10 else "late")
    assert len(windows) == 20 and windows.rows[0]["shape"] == [1, 5] and windows.signals == ("ECG",)
    assert [w.label for w in windows.windows].count("early") == 10


@pytest.mark.parametrize("kwargs, message", [
    (dict(window=0.5, hop=1), "window must be exact"),
    (dict(window="0.25", hop=1), "whole numbers of samples"),
    (dict(window=1, hop=0), "must be positive"),
    (dict(window=1, hop=1, signals=["ECG", "ECG"]), "selected twice"),
    (dict(window=1, hop=1, signals=["missing"]), "names 0 signals"),
    (dict(window=1, hop=1, split=""), "split must be"),
    (dict(window=1, hop=1, signals=[True]), "labels or file indices"),
    (dict(window=1, hop=1, signals="ECG"), "labels or file indices"),
    (dict(window=1, hop=1, label_rule=lambda *a: 3), "string or None"),
    (dict(window=1, hop=1, label_rule=lambda *a: "\udc80"), r"label rule gave text that is not valid Unicode .*\[0, 1\)"),
    (dict(window=1, hop=1, label_rule=lambda *a: ""), r"label rule gave the empty text for the window \[0, 1\)"),
    (dict(window=1, hop=1, label_rule=None), "label_rule must be callable"),
    (dict(window=np.float64(2.0), hop=1), "window must be exact"),
    (dict(window=np.True_, hop=1), "window must be exact"),
    (dict(window=1, hop=True), "hop must be exact"),
    (dict(window=1, hop=1, split="\udc80"), "split must be"),
    (dict(window=1, hop=1, split=b"train"), "split must be"),
    (dict(window=1, hop=1, concept=5), "concept must be"),
    (dict(window=1, hop=1, signals=[np.float64(0)]), "labels or file indices"),
    (dict(window="1" * 5000, hop=1), "window is outside the exact number range"),
])
def test_window_requests_that_do_not_fit_are_refused(edf_file, kwargs, message):
    with pytest.raises(EdfIngestError, match=message):
        cut_windows(read_edf(edf_file[0]), **kwargs)


class LyingIndex(int):
    """An integral type whose conversion to an index fails or lies."""

    def __index__(self):
        raise RuntimeError("no index today")


class LyingIntegral:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


numbers.Integral.register(LyingIntegral)


def test_integral_types_are_exact_integers(edf_file):
    recording = read_edf(edf_file[0])
    plain = cut_windows(recording, window=2, hop=1, signals=[1])
    for window, hop, index in ((np.int64(2), np.int32(1), np.int64(1)), (np.uint8(2), 1, np.int16(1)),
                               (LyingIntegral(2), LyingIntegral(1), LyingIntegral(1))):
        windows = cut_windows(recording, window=window, hop=hop, signals=[index])
        assert windows.rows == plain.rows and windows.signal_indices == (1,)
    class LyingFraction(Fraction):
        @property
        def numerator(self):
            return 2.5

    assert cut_windows(recording, window=Fraction(2), hop=Fraction(1), signals=[1]).rows == plain.rows
    for lying in (LyingIndex(2), LyingIntegral(2.5), LyingIntegral(True), LyingFraction(2)):
        with pytest.raises(EdfIngestError, match="window must be exact"):
            cut_windows(recording, window=lying, hop=1)


def test_label_rule_text_is_taken_as_a_plain_string(edf_file):
    class Text(str):
        def encode(self, *args, **kwargs):
            return b"lie"

        def __hash__(self):
            return 0

    windows = cut_windows(read_edf(edf_file[0]), window=1, hop=1, label_rule=lambda *a: Text("stage"))
    assert all(type(w.label) is str and w.label == "stage" for w in windows.windows)
    assert {a["payload"] for a in windows.label_payloads} == {b"stage"}
    assert {r["label"] for r in windows.rows} == {domain_hash("org.glenhaven.kova.edf.label-v1", b"stage")}


def test_label_keys_tell_no_label_from_the_empty_text():
    from kova_edf._keys import label_key

    assert label_key(None) == domain_hash("org.glenhaven.kova.edf.no-label-v1", b"")
    assert label_key("") == domain_hash("org.glenhaven.kova.edf.label-v1", b"") != label_key(None)
    assert label_key("Sleep stage W") == domain_hash("org.glenhaven.kova.edf.label-v1", b"Sleep stage W")


def test_signals_of_different_rates_are_not_mixed_in_one_row(tmp_path):
    slow = dict(EEG, sample_frequency=5)
    path = write_file(tmp_path / "rates.edf", pyedflib.FILETYPE_EDF, [EEG, slow], [np.zeros(100), np.zeros(50)])
    recording = read_edf(path)
    assert [s.sample_rate for s in recording.signals] == [10, 5]
    with pytest.raises(EdfIngestError, match="different sampling rates"):
        cut_windows(recording, window=1, hop=1)
    assert len(cut_windows(recording, window=1, hop=1, signals=[1])) == 10


def with_records(data, count):
    return data[:236] + str(count).encode().ljust(8) + data[244:]


def damaged(edf_file, tmp_path, change):
    data = change(bytearray(open(edf_file[0], "rb").read()))
    path = tmp_path / "damaged.edf"
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("change, message", [
    (lambda d: d[:-100], "truncated file"),
    (lambda d: d[:300], "truncated file: the signal headers are incomplete"),
    (lambda d: d[:100], "shorter than the 256-byte header"),
    (lambda d: b"\x89PNG\r\n\x1a\n" + d[8:], "unknown version field"),
    (lambda d: b"hello, world\n" * 40, "unknown version field"),
    (lambda d: d[:192] + b"EDF+D".ljust(44) + d[236:], "discontinuous"),
    (lambda d: d[:244] + b"1e-40000" + d[252:], "not a decimal number"),
    (lambda d: d[:252] + b"x   " + d[256:], "number of signals is not an integer"),
    (lambda d: d[:168] + b"04:04:11" + d[176:], "the EDF reader refused the file: the file is not EDF(+)"),
    (lambda d: d[:256] + b"\x01" + d[257:], "label of signal 0 holds a byte outside printable ASCII"),
    # Twenty data records of 154 bytes: two signals of 10 samples and 114 bytes of annotations.
    (lambda d: with_records(d, 19), "the file holds 154 bytes beyond the 19 data records of 154 bytes"),
    (lambda d: d + b"\x00", "the file holds 1 byte beyond the 20 data records of 154 bytes"),
    (lambda d: d + d[-154:], "the file holds 154 bytes beyond the 20 data records of 154 bytes"),
    (lambda d: with_records(d, 21), "truncated file: 21 data records of 154 bytes declared, 3080 bytes present"),
    (lambda d: with_records(d, -1), "the number of data records is -1 (unknown)"),
    (lambda d: with_records(d, -2), "the number of data records is negative"),
    (lambda d: with_records(d, 0), "the file declares no data records"),
])
def test_damaged_or_foreign_files_give_one_clear_line(edf_file, tmp_path, change, message):
    path = damaged(edf_file, tmp_path, change)
    with pytest.raises(EdfIngestError) as info:
        read_edf(path)
    text = str(info.value)
    assert "\n" not in text and text.startswith("cannot ingest damaged.edf: ")
    assert message in text


def test_missing_file_gives_one_clear_line(tmp_path):
    with pytest.raises(EdfIngestError, match=r"^cannot ingest nothing.edf: No such file"):
        read_edf(tmp_path / "nothing.edf")


def test_snapshot_plan_splits_rows_by_measured_catalog_size(edf_file, tmp_path):
    first = cut_windows(read_edf(edf_file[0]), window=1, hop=1)
    other = write_file(tmp_path / "other.edf", pyedflib.FILETYPE_EDFPLUS, [EEG, ECG], [np.ones(100), np.ones(100)])
    second = cut_windows(read_edf(other), window=1, hop=1)
    (whole,) = plan_snapshots([first, second])
    assert whole.dataset_roots == sorted({first.dataset_root, second.dataset_root})
    assert len(whole.rows) == 30 and len(whole.label_payloads) == 30
    # Rows are planned in the order of the recordings' identities, as sealing plans them.
    ordered = sorted([first, second], key=lambda w: w.dataset_root)
    assert [r["logical_id"] for r in whole.rows] == [r["logical_id"] for w in ordered for r in w.rows]

    budget = whole.catalog_bytes - 1
    parts = plan_snapshots([first, second], catalog_bytes=budget + 100, reserve_bytes=100)
    assert len(parts) > 1
    assert [r["logical_id"] for p in parts for r in p.rows] == [r["logical_id"] for w in ordered for r in w.rows]
    for part in parts:
        assert part.catalog_bytes <= budget
        assert {a["logical_id"] for a in part.label_payloads} == {r["logical_id"] for r in part.rows}
        assert part.dataset_roots == sorted(part.dataset_roots)
        assert set(part.dataset_roots) == {
            first.dataset_root if r in first.rows else second.dataset_root for r in part.rows}
    assert "split into" in kova_edf.windows.snapshot_notice(parts, 30)
    # Another split is planned on its own: a snapshot never holds two splits.
    validation = cut_windows(read_edf(other), window=1, hop=1, split="validation")
    assert [len(p.rows) for p in plan_snapshots([first, validation])] == [len(first.rows), len(validation.rows)]


def test_a_snapshot_holds_thousands_of_edf_windows(edf_file):
    """Windows of the bundled file with their label associations: a full snapshot holds tens of thousands."""
    windows = cut_windows(read_edf(edf_file[0]), window=2, hop=1)
    many = kova_edf.WindowSet(**{**windows.__dict__, "windows": windows.windows * 1000,
                                 "rows": [dict(r, logical_id="%064x" % k) for k, r in
                                          enumerate(windows.rows * 1000)],
                                 "label_payloads": [dict(a, logical_id="%064x" % k) for k, a in
                                                    enumerate(windows.label_payloads * 1000)]})
    parts = kova_edf.windows.pack_rows([many], lambda part: kova.training_snapshot_catalog_bytes(
        dataset_roots=part.dataset_roots, profile="balanced", rows=part.rows, label_payloads=part.label_payloads,
        decision_log_id="0" * 64, spec_id="1" * 64),
        budget=kova_edf.CATALOG_BYTES)
    assert 15_000 < len(parts[0].rows) < 36_000


def test_out_of_memory_is_not_blamed_on_the_file(edf_file, monkeypatch):
    def exhausted(*args):
        raise MemoryError

    monkeypatch.setattr(kova_edf.ingest, "_payload", exhausted)
    with pytest.raises(MemoryError):
        read_edf(edf_file[0])


def test_split_assignment_keeps_a_recording_whole_and_follows_weights():
    roots = [domain_hash("test", i.to_bytes(2, "little")) for i in range(300)]
    drawn = [kova_edf.windows.assign_split(root, {"train": 8, "validation": 1, "test": 1}) for root in roots]
    assert drawn == [kova_edf.windows.assign_split(root, {"test": 1, "validation": 1, "train": 8}) for root in roots]
    assert 200 < drawn.count("train") < 280 and drawn.count("test") > 5 and drawn.count("validation") > 5
    with pytest.raises(EdfIngestError, match="positive integers"):
        kova_edf.windows.assign_split(roots[0], {"train": 0})


def test_a_bytes_path_reads_like_its_text(edf_file, tmp_path):
    path, _ = edf_file
    recording = read_edf(os.fsencode(path))
    assert recording.content_id == read_edf(str(path)).content_id
    odd = tmp_path / os.fsdecode(b"night-\xff.edf")
    odd.write_bytes(open(path, "rb").read())
    with pytest.raises(EdfIngestError, match=r"^cannot ingest night-\\udcff.edf: the file name is not valid UTF-8"):
        read_edf(os.fsencode(odd))
    assert read_edf(os.fsencode(odd), source_name="two.edf").content_id == recording.content_id
    with pytest.raises(EdfIngestError, match=r"^cannot ingest two.edf\\x00: the path holds a NUL character$"):
        read_edf(os.fsencode(path) + b"\0")
    for name in (b"two.edf", 5, "\udcff"):
        with pytest.raises(EdfIngestError, match=r"^cannot ingest two.edf: source_name must be"):
            read_edf(path, source_name=name)


def read_in_thread(path):
    """read_edf(path) in a thread: the error it raised, or None while it still runs after 10 s."""
    outcome = []

    def run():
        try:
            read_edf(path)
            outcome.append("accepted")
        except BaseException as error:  # noqa: B036 - handed to the test thread
            outcome.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(10)
    return outcome[0] if outcome else None


@pytest.mark.parametrize("kind, message", [
    ("fifo", "not a regular file but a FIFO"),
    ("directory", "not a regular file but a directory"),
    ("device", "not a regular file but a character device"),
])
def test_a_file_that_is_not_regular_is_refused_before_it_is_opened(tmp_path, kind, message):
    if kind == "fifo":
        path = tmp_path / "pipe.edf"
        os.mkfifo(path)
    elif kind == "directory":
        path = tmp_path / "folder.edf"
        path.mkdir()
    else:
        path = "/dev/null"  # /dev/zero would hand an unguarded reader endless bytes
        assert stat.S_ISCHR(os.stat(path).st_mode)
    outcome = read_in_thread(path)
    if outcome is None and kind == "fifo":
        # Release the blocked reader before failing, so that no thread stays behind.
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
    assert isinstance(outcome, EdfIngestError), f"read_edf({kind}) gave {outcome!r}"
    assert message in str(outcome) and "\n" not in str(outcome)


def edf_plus(signals, records, *, record_count=None, duration=b"1", reserved=b"EDF+C"):
    """An EDF+ file written byte by byte, independent of any EDF writer.

    ``signals`` holds (label, samples per record, physical minimum, physical
    maximum, digital minimum, digital maximum); ``records`` holds, per data
    record, the bytes of each signal.
    """
    def field(value, width):
        value = value if isinstance(value, bytes) else str(value).encode()
        assert len(value) <= width, value
        return value.ljust(width)

    header = (b"0       " + field("X X X X", 80) + field("Startdate 01-JAN-2001 X X X", 80) + b"01.01.0100.00.00"
              + field(256 * (len(signals) + 1), 8) + field(reserved, 44)
              + field(len(records) if record_count is None else record_count, 8) + field(duration, 8)
              + field(len(signals), 4))
    for column, width in ((0, 16), (None, 80), (None, 8), (2, 8), (3, 8), (4, 8), (5, 8), (None, 80), (1, 8), (None, 32)):
        header += b"".join(field(b"" if column is None else s[column], width) for s in signals)
    return header + b"".join(b"".join(record) for record in records)


ANNOTATION_BYTES = 5120
SAMPLES = (b"EEG", 2, -1, 1, -100, 100)
ANNOTATIONS = (b"EDF Annotations", ANNOTATION_BYTES // 2, -1, 1, -32768, 32767)


def tals(*texts):
    """One annotation signal's bytes in a data record: the TALs, then zeros."""
    data = b"".join(texts)
    assert len(data) <= ANNOTATION_BYTES
    return data.ljust(ANNOTATION_BYTES, b"\x00")


def write_annotated(tmp_path, records, annotation_signals=1):
    path = tmp_path / "annotated.edf"
    samples = np.array([1, -2], dtype="<i2").tobytes()
    signals = [SAMPLES] + [ANNOTATIONS] * annotation_signals
    path.write_bytes(edf_plus(signals, [[samples, *record] for record in records]))
    return path


def test_annotations_of_every_annotation_signal_are_read_exactly(tmp_path):
    long_text = "lights off, " * 50  # 600 bytes: longer than some readers keep
    path = write_annotated(tmp_path, [
        # The first record starts 0.25 s after the header's start time: onsets count from the first sample.
        (tals(b"+0.25\x14\x14\x00", b"+0.5\x151.5\x14Sleep stage W\x14\x00", b"+0.75\x14a\x14b\x14\x00"),
         tals(b"+0.25\x14\x14\x00", b"+1.123456789\x150.000000001\x14caf\xc3\xa9\n\x14\x00")),
        (tals(b"+1.25\x14\x14\x00"),
         tals(b"+1.25\x14\x14\x00", b"+2\x150\x14" + long_text.encode() + b"\x14\x00")),
    ], annotation_signals=2)
    recording = read_edf(path)
    assert [(a.onset, a.duration, a.text) for a in recording.annotations] == [
        (Fraction(1, 4), Fraction(3, 2), "Sleep stage W"),
        (Fraction(1, 2), None, "a"),
        (Fraction(1, 2), None, "b"),
        (Fraction("0.873456789"), Fraction("0.000000001"), "café\n"),
        (Fraction(7, 4), Fraction(0), long_text),
    ]
    assert len(json.loads(recording.dataset.canonical_json())["events"]) == 5


@pytest.mark.parametrize("records, message", [
    ([(tals(b"+0\x14\x14\x00", b"+0.5\x14\xff\xfe\x14\x00"),)],
     "annotation text in data record 0 is not valid UTF-8"),
    ([(tals(b"+0.5\x14Sleep\x14\x00"),)], "data record 0 does not start with a time-keeping annotation"),
    ([(tals(),)], "data record 0 does not start with a time-keeping annotation"),
    ([(tals(b"+0\x14\x14\x00"),), (tals(b"+1.5\x14\x14\x00"),)],
     "data record 1 starts at 1.5 s, not at 1 s as in a continuous recording"),
    ([(tals(b"+0\x14\x14\x00", b"+0.5\x14Sleep"),)], "annotation list in data record 0 is not terminated"),
    ([(tals(b"+0\x14\x14\x00", b"0.5\x14Sleep\x14\x00"),)], "annotation onset in data record 0 is not a TAL time: '0.5'"),
    ([(tals(b"+0\x14\x14\x00", b"+0.5\x15-1\x14Sleep\x14\x00"),)],
     "annotation duration in data record 0 is not a TAL duration: '-1'"),
    ([(tals(b"+0\x14\x14\x00", b"+0.5\x151e3\x14Sleep\x14\x00"),)],
     "annotation duration in data record 0 is not a TAL duration: '1e3'"),
    ([(tals(b"+" + b"1" * 5000 + b"\x14\x14\x00"),)],
     "annotation onset in data record 0 is 5001 characters long, more than an exact time holds"),
])
def test_annotation_lists_that_cannot_be_read_exactly_are_refused(tmp_path, records, message):
    with pytest.raises(EdfIngestError) as info:
        read_edf(write_annotated(tmp_path, records))
    assert str(info.value) == f"cannot ingest annotated.edf: {message}"


def test_an_annotation_with_an_empty_text_is_kept_and_not_taken_as_no_label(tmp_path):
    path = write_annotated(tmp_path, [(tals(b"+0\x14\x14\x00", b"+0.5\x151\x14\x14\x00"),)])
    recording = read_edf(path)
    assert [(a.onset, a.duration, a.text) for a in recording.annotations] == [(Fraction(1, 2), Fraction(1), "")]
    with pytest.raises(EdfIngestError, match=r"the label rule gave the empty text for the window \[0, 1\)"):
        cut_windows(recording, window=1, hop=1)
    windows = cut_windows(recording, window=1, hop=1, label_rule=lambda s, e, a: "event" if a else None)
    assert [w.label for w in windows.windows] == ["event"]


class Name(str):
    """A split name that is not equal to its own text as a dict key."""

    def __hash__(self):
        return 7

    def __eq__(self, other):
        return self is other


def test_split_assignment_refuses_what_it_cannot_draw_from():
    root = domain_hash("test", b"root")
    assert kova_edf.windows.assign_split(root, {"train": np.int64(3), "test": 1}) == \
        kova_edf.windows.assign_split(root, {"train": 3, "test": 1})
    for root_value, weights, message in (
        (root, {"train": True}, "positive integers"),
        (root, {"train": 1.0}, "positive integers"),
        (root, {"": 1}, "positive integers"),
        (root, {1: 1}, "a split name must be a string"),
        (root, {"\udc80": 1}, "a split name must be valid Unicode"),
        (root, [("train", 1)], "non-empty dict"),
        (root, {}, "non-empty dict"),
        (root.encode(), {"train": 1}, "split key must be a non-empty string"),
        ("", {"train": 1}, "split key must be a non-empty string"),
        (root, {"train": 1, Name("train"): 2}, "split 'train' is given twice"),
    ):
        with pytest.raises(EdfIngestError, match=message):
            kova_edf.windows.assign_split(root_value, weights)


def test_a_label_rule_name_must_be_valid_unicode(edf_file):
    def rule(start, end, annotations):
        return None

    rule.rule_name = "night\udc80"
    with pytest.raises(EdfIngestError, match="the label rule's name must be valid Unicode"):
        cut_windows(read_edf(edf_file[0]), window=1, hop=1, label_rule=rule)
