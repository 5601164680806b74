"""EDF recordings to sealed training windows, delivered across ranks and resumed."""

import hashlib
import json
import os
import signal
import subprocess
import sys
import warnings
from fractions import Fraction

import numpy as np
import pytest

import kova

pyedflib = pytest.importorskip("pyedflib")
from kova_edf import (  # noqa: E402
    EdfIngestError,
    EpochRows,
    check_union,
    cut_windows,
    read_edf,
    read_sha256_file,
    row_ids_sha256,
    seal_windows,
)
from kova_edf import seal as seal_module  # noqa: E402
from kova_edf.delivery import Delivered  # noqa: E402
from kova_edf.inspect import main as inspect_main  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SECONDS = 60
RATE = 10


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Sixty seconds of two 10 Hz signals with known samples and three annotations."""
    path = tmp_path_factory.mktemp("edf") / "small.edf"
    writer = pyedflib.EdfWriter(str(path), 2, file_type=pyedflib.FILETYPE_EDFPLUS)
    writer.setSignalHeaders([
        dict(label="EEG Fpz-Cz", dimension="uV", sample_frequency=RATE, physical_max=187.5,
             physical_min=-187.5, digital_max=2047, digital_min=-2048, transducer="", prefilter=""),
        dict(label="EEG Pz-Oz", dimension="uV", sample_frequency=RATE, physical_max=187.5,
             physical_min=-187.5, digital_max=2047, digital_min=-2048, transducer="", prefilter=""),
    ])
    for onset, duration, text in ((4, 10, "sleep stage 1"), (20, 15, "sleep stage 2"), (40, 6, "arousal")):
        writer.writeAnnotation(onset, duration, text)
    n = SECONDS * RATE
    writer.writeSamples([(np.arange(n) * 7 % 4096 - 2048).astype(np.int32),
                         (np.arange(n) * -3 % 4096 - 2048).astype(np.int32)], digital=True)
    writer.close()
    return read_edf(path)


@pytest.fixture(scope="module")
def windows(recording):
    return cut_windows(recording, window=2, hop=1)


@pytest.fixture(scope="module")
def sealed(windows, recording, tmp_path_factory):
    """The windows sealed so that every epoch divides over 1, 2 and 3 ranks."""
    return seal_windows([windows], tmp_path_factory.mktemp("sealed"), recordings=[recording], epoch_multiple=6)


def entry(row):
    return {"global_index": row.global_index, "logical_id": row.logical_id,
            "occurrence": row.occurrence, "stochastic_seed": row.stochastic_seed}


def test_full_road_from_edf_to_epochs_on_one_two_and_three_ranks(recording, windows, sealed):
    assert len(windows) == SECONDS - 1 and sealed.notice == f"train: {SECONDS - 1} windows fit one snapshot"
    (snapshot,) = sealed.snapshots
    data = open(snapshot.path, "rb").read()
    assert hashlib.sha256(data).hexdigest() == snapshot.sha256 == read_sha256_file(snapshot.sha256_path)
    assert len(data) == snapshot.artifact_bytes and snapshot.epoch_rows == 60

    store = kova.TrainingWindowStore.open_verified_path(snapshot.path, snapshot.sha256)
    assert (store.snapshot_id, store.dataset_roots, store.row_count) == (
        snapshot.snapshot_id, [recording.content_id], len(windows))
    assert store.decision_log_replay_state == "replay-ready" and store.stochastic_node_ids == [snapshot.stochastic_node_id]
    payloads = {row["logical_id"]: row["payload"] for row in windows.rows}

    whole = EpochRows(snapshot.path, snapshot.sha256, epoch=1).schedule()
    assert whole["global_rows"] == 60 and [e["global_index"] for e in whole["rows"]] == list(range(60))
    for world in (1, 2, 3):
        parts, receipts = [], []
        for rank in range(world):
            rows = EpochRows(snapshot.path, snapshot.sha256, epoch=1, rank=rank, world_size=world)
            delivered = list(rows)
            for row in delivered:  # exact samples, as written into the file
                assert row.array.dtype == np.dtype("<i2") and row.array.shape == (2, 2 * RATE)
                assert row.array.tobytes() == payloads[row.logical_id] and not row.array.flags.writeable
            receipt = rows.receipt()
            assert receipt["row_ids_sha256"] == row_ids_sha256(r.logical_id for r in delivered)
            assert receipt["row_count"] == 60 // world and receipt["snapshot_id"] == snapshot.snapshot_id
            assert receipt["global_schedule_id"] == whole["global_schedule_id"]
            parts.append([entry(r) for r in delivered])
            receipts.append(receipt["observed_trace_id"])
        check_union(parts, whole)
        assert len(set(receipts)) == world
    # Every window is in the epoch; the one padded draw repeats a window with occurrence 1.
    assert {e["logical_id"] for e in whole["rows"]} == set(payloads)
    assert sorted(e["occurrence"] for e in whole["rows"])[-2:] == [0, 1]


def test_receipts_of_a_stopped_run_and_its_resumption_state_what_each_delivered(sealed):
    """A run stopped once every position below g was delivered (its receipt made by skipping the
    rest) resumes with start=g on another world size: each part's receipt counts and hashes
    (hashlib) exactly the rows that part delivered and states its segment, and the parts
    together are the epoch, each position once."""
    (s,) = sealed.snapshots
    whole = EpochRows(s.path, s.sha256, epoch=1).schedule()
    g = 22
    for before, after in ((2, 3), (3, 1), (1, 2)):
        parts = []
        for world, kwargs in ((before, {"delivered": Delivered(0, tuple(range(g, 60)))}), (after, {"start": g})):
            for rank in range(world):
                rows = EpochRows(s.path, s.sha256, epoch=1, rank=rank, world_size=world, **kwargs)
                delivered = list(rows)
                receipt = rows.receipt()
                assert receipt["row_count"] == len(delivered) > 0
                assert receipt["row_ids_sha256"] == hashlib.sha256(
                    b"".join(r.logical_id.encode() + b"\0" for r in delivered)).hexdigest()
                start = kwargs.get("start", 0)
                mine = [e["global_index"] for e in rows.schedule()["rows"]]
                skipped = [p for p in mine if p >= g] if start == 0 else []
                assert (receipt["start"], receipt["skipped_positions"]) == (start, skipped)
                trace = json.loads(receipt["observed_trace_json"])
                assert (trace["start"], trace["skipped_positions"], trace["row_count"]) == (
                    start, skipped, len(delivered))
                parts.append([entry(r) for r in delivered])
        check_union(parts, whole)
    # From the epoch's start with nothing delivered, the receipt is the whole share's.
    receipt = EpochRows(s.path, s.sha256, epoch=1, start=0).receipt()
    assert "start" not in receipt and receipt["row_count"] == 60


def test_sealing_is_deterministic_and_the_union_check_notices_a_gap(windows, recording, sealed, tmp_path):
    again = seal_windows([windows], tmp_path, recordings=[recording], epoch_multiple=6)
    assert again.snapshots[0].sha256 == sealed.snapshots[0].sha256
    s = sealed.snapshots[0]
    whole = EpochRows(s.path, s.sha256).schedule()
    rows = [{k: e[k] for k in ("global_index", "logical_id", "occurrence", "stochastic_seed")} for e in whole["rows"]]
    with pytest.raises(EdfIngestError, match="1 missing"):
        check_union([rows[1:]], whole)
    with pytest.raises(EdfIngestError, match="delivered twice"):
        check_union([rows, rows[:1]], whole)


def test_a_set_too_large_for_one_catalog_is_split_and_each_part_verified(windows, tmp_path):
    sealed = seal_windows([windows], tmp_path, catalog_bytes=30_000, reserve_bytes=10_000)
    assert len(sealed.snapshots) > 1 and sealed.split
    assert f"split into {len(sealed.snapshots)} snapshots" in sealed.notice
    ids = []
    for s in sealed.snapshots:
        store = kova.TrainingWindowStore.open_verified_path(s.path, s.sha256)
        ids += store.row_ids
    assert sorted(ids) == sorted(row["logical_id"] for row in windows.rows)


def test_a_refused_request_leaves_no_file(windows, tmp_path):
    with pytest.raises(EdfIngestError, match="not a multiple of 6"):
        seal_windows([windows], tmp_path, sampler="shuffle", epoch_multiple=6)
    with pytest.raises(EdfIngestError, match="given twice"):
        seal_windows([windows, windows], tmp_path)
    assert os.listdir(tmp_path) == []


def test_signals_that_share_a_label_are_sealed_by_index(tmp_path):
    # EDF allows two signals one label; each keeps its own scaling.
    path = tmp_path / "twins.edf"
    writer = pyedflib.EdfWriter(str(path), 2, file_type=pyedflib.FILETYPE_EDFPLUS)
    writer.setSignalHeaders([
        dict(label="EEG", dimension="uV", sample_frequency=RATE, physical_max=187.5, physical_min=-187.5,
             digital_max=2047, digital_min=-2048, transducer="", prefilter=""),
        dict(label="EEG", dimension="mV", sample_frequency=RATE, physical_max=100, physical_min=-100,
             digital_max=2047, digital_min=-2048, transducer="", prefilter=""),
    ])
    writer.writeSamples([np.arange(100, dtype=np.int32), -np.arange(100, dtype=np.int32)], digital=True)
    writer.close()
    twins = read_edf(path)
    both = cut_windows(twins, window=1, hop=1)
    assert both.signals == ("EEG", "EEG") and both.signal_indices == (0, 1)
    second = cut_windows(twins, window=1, hop=1, signals=[1])
    assert second.signals == ("EEG",) and second.signal_indices == (1,)
    assert second.rows[0]["payload"] == (-np.arange(10)).astype("<i2").tobytes()
    with pytest.raises(EdfIngestError, match="signal 'EEG' names 2 signals of the recording, not one"):
        cut_windows(twins, window=1, hop=1, signals=["EEG"])
    assert [(c.index, c.label, c.unit, c.scale) for c in both.channels] == [
        (0, "EEG", "uV", Fraction(375, 4095)), (1, "EEG", "mV", Fraction(200, 4095))]
    for windows, out, expected in ((both, "both", ["uV", "mV"]), (second, "second", ["mV"])):
        sealed = seal_windows([windows], tmp_path / out, recordings=[twins])
        store = kova.TrainingWindowStore.open_verified_path(sealed.snapshots[0].path, sealed.snapshots[0].sha256)
        assert sorted(store.row_ids) == sorted(row["logical_id"] for row in windows.rows)
        view = json.loads(store.semantic_descriptors["view"])["definition"]
        (sealed_recording,) = view["recordings"]
        assert [(s["index"], s["unit"]) for s in sealed_recording["signals"]] == list(
            zip(windows.signal_indices, expected))
        assert view["signals"] == ["EEG"] * len(expected)


def test_windows_without_a_label_have_their_own_key_through_sealing(recording, tmp_path, capsys):
    from kova_edf._keys import label_key

    windows = cut_windows(recording, window=2, hop=1,
                          label_rule=lambda start, end, annotations: None if start < 30 else "late")
    assert {row["label"] for row in windows.rows} == {label_key(None), label_key("late")}
    assert label_key(None) != label_key("")
    sealed = seal_windows([windows], tmp_path, recordings=[recording])
    s = sealed.snapshots[0]
    store = kova.TrainingWindowStore.open_verified_path(s.path, s.sha256)
    for window in windows.windows:
        info = store.row_label_payload_info(window.logical_id, "edf.annotation")
        assert info["presence"] == ("absent-at-source" if window.label is None else "present")
        assert store.row_info(window.logical_id)["label"] == label_key(window.label)
    assert inspect_main(["inspect", s.path]) == 0
    out = capsys.readouterr().out
    assert f"  {label_key(None)[:16]}  {30:>8}  (no label)" in out
    assert f"  {label_key('late')[:16]}  {29:>8}  'late'  class 1\n" in out
    assert sealed.classes == (None, "late")


@pytest.mark.parametrize("before, steps, after", [(2, 7, 1), (3, 4, 2), (1, 13, 3), (2, 0, 3), (3, 20, 1)])
def test_a_stopped_epoch_resumes_with_another_world_size(sealed, before, steps, after):
    s = sealed.snapshots[0]
    whole = EpochRows(s.path, s.sha256, epoch=2).schedule()
    delivered = []
    for rank in range(before):
        rows = iter(EpochRows(s.path, s.sha256, epoch=2, rank=rank, world_size=before))
        delivered.append([entry(next(rows)) for _ in range(steps)])
    start = before * steps
    assert sorted(e["global_index"] for part in delivered for e in part) == list(range(start))
    resumed = [[entry(r) for r in EpochRows(s.path, s.sha256, epoch=2, rank=rank, world_size=after, start=start)]
               for rank in range(after)]
    assert sum(map(len, resumed)) == 60 - start
    check_union(delivered + resumed, whole)


def test_inspector_prints_what_the_artifact_holds(sealed, windows, capsys):
    s = sealed.snapshots[0]
    assert inspect_main(["inspect", s.path, "--sha256", s.sha256, "--rows", "2"]) == 0
    out = capsys.readouterr().out
    for text in (s.snapshot_id, s.spec_id, s.training_program_id, "snapshot-v4 (replay-ready)",
                 "profile           balanced", f"rows              {len(windows)}", "sampler           stratified",
                 "first 2 rows", "i16 2x20", "(no label)"):
        assert text in out
    labels = {}
    for w, row in zip(windows.windows, windows.rows):
        labels[row["label"]] = labels.get(row["label"], 0) + 1
    for key, count in labels.items():
        assert f"  {key[:16]}  {count:>8}  " in out


@pytest.mark.parametrize("damage", ["flip", "truncate", "foreign", "wrong-digest", "missing"])
def test_inspector_refuses_a_damaged_or_foreign_file_in_one_line(sealed, tmp_path, capsys, damage):
    s = sealed.snapshots[0]
    data = bytearray(open(s.path, "rb").read())
    path = tmp_path / "artifact.bcs2"
    argv = ["inspect", str(path)]
    if damage == "flip":
        data[len(data) // 2] ^= 1
    elif damage == "truncate":
        data = data[:-9]
    elif damage == "foreign":
        data = bytearray(b"0 EDF header, not a training artifact\n" * 10)
    elif damage == "wrong-digest":
        argv += ["--sha256", "0" * 64]
    if damage != "missing":
        path.write_bytes(bytes(data))
    assert inspect_main(argv) == 1
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err.count("\n") == 1
    assert captured.err.startswith(f"kova_edf inspect: {path}: ")


def test_importing_the_package_does_not_import_torch():
    code = "import sys, kova_edf; assert 'torch' not in sys.modules; kova_edf.seal_windows"
    subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ))


def test_torch_dataset_yields_zero_copy_rows_with_their_seeds(sealed, windows):
    torch = pytest.importorskip("torch", reason="torch is not installed")
    from kova_edf import WindowIterableDataset
    from kova_edf.torch_data import seed_value

    s = sealed.snapshots[0]
    payloads = {row["logical_id"]: row["payload"] for row in windows.rows}
    rows = EpochRows(s.path, s.sha256, rank=1, world_size=2)
    expected = [entry(r) for r in rows]
    dataset = WindowIterableDataset(s.path, s.sha256, rank=1, world_size=2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        items = list(dataset)
    assert len(items) == len(dataset) == 30
    for item, e in zip(items, expected):
        assert item["global_index"] == e["global_index"] and seed_value(item["seed"]) == e["stochastic_seed"]
        assert item["x"].dtype == torch.int16 and item["x"].numpy().tobytes() == payloads[e["logical_id"]]
    batches = list(torch.utils.data.DataLoader(
        WindowIterableDataset(s.path, s.sha256, rank=1, world_size=2, batch_size=8), batch_size=None))
    assert [len(b["x"]) for b in batches] == [8, 8, 8, 6]
    assert any(e["stochastic_seed"] >= 1 << 63 for e in expected)  # the full 64 bits survive
    assert torch.cat([b["global_index"] for b in batches]).tolist() == [e["global_index"] for e in expected]
    assert [seed_value(x) for b in batches for x in b["seed"]] == [e["stochastic_seed"] for e in expected]


def launch_ddp(world, artifact, *extra, batch_size=4, fails=False):
    """Runs examples/train_ddp.py under torchrun with `world` local processes: its output,
    or with `fails` its standard error, once it has failed."""
    script = os.path.join(ROOT, "examples", "train_ddp.py")
    env = dict(os.environ, OMP_NUM_THREADS="1")
    command = [sys.executable, "-m", "torch.distributed.run", "--standalone", f"--nproc_per_node={world}",
               script, artifact, "--batch-size", str(batch_size), *extra]

    def once():
        # torchrun and its workers run in their own session, so a launch that
        # overruns its time is stopped whole and leaves no worker behind.
        with subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              start_new_session=True) as launch:
            try:
                out, err = launch.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(launch.pid, signal.SIGKILL)
                out, err = launch.communicate()
                pytest.fail(f"torchrun did not finish in 120 s: {err[-3000:]}")
        return launch.returncode, out, err

    code, out, err = once()
    if code != 0 and "Signal 6 (SIGABRT)" in err:
        # gloo occasionally aborts a worker while the process group forms or
        # closes on a loaded machine; that launch is repeated once, and a
        # second failure is reported.
        code, out, err = once()
    if fails:
        assert code != 0 and "rows in" not in out, out  # refused before any step
        return err
    assert code == 0, err[-3000:]
    return out


@pytest.mark.launches_torch
def test_ddp_example_trains_on_two_processes_stops_and_resumes_on_one(sealed, tmp_path):
    pytest.importorskip("torch", reason="torch is not installed")
    s = sealed.snapshots[0]
    checkpoint = str(tmp_path / "checkpoint.pt")
    # Three launches of about 5 s each; every launch is bounded by its own timeout.
    out = launch_ddp(2, s.path)
    assert "union of 2 ranks = the world-size-1 epoch (60 rows" in out
    assert "rank 0: 30 rows" in out and "rank 1: 30 rows" in out
    out = launch_ddp(2, s.path, "--stop-after", "3", "--checkpoint", checkpoint)
    assert "checkpoint" in out and "resumes at 24" in out
    out = launch_ddp(1, s.path, "--resume", checkpoint)
    assert "resumed at 24 on 1 rank(s): 36 remaining rows delivered" in out


@pytest.mark.launches_torch
def test_ddp_example_finishes_when_ranks_hold_different_batch_counts(sealed, tmp_path):
    # Resuming at position 1 leaves 59 rows: one rank takes 30 batches of one
    # row and the other 29, so the training loop must not wait on a gradient
    # all-reduce the shorter rank never joins.
    pytest.importorskip("torch", reason="torch is not installed")
    s = sealed.snapshots[0]
    checkpoint = str(tmp_path / "checkpoint.pt")
    out = launch_ddp(1, s.path, "--stop-after", "1", "--checkpoint", checkpoint, batch_size=1)
    assert "resumes at 1" in out
    out = launch_ddp(2, s.path, "--resume", checkpoint, batch_size=1)
    assert "30 rows in 30 steps" in out and "29 rows in 29 steps" in out
    assert "resumed at 1 on 2 rank(s): 59 remaining rows delivered" in out


@pytest.mark.launches_torch
def test_ddp_example_refuses_a_checkpoint_of_another_artifact_or_one_that_runs_code(
        sealed, windows, recording, tmp_path):
    pytest.importorskip("torch", reason="torch is not installed")
    s = sealed.snapshots[0]
    checkpoint = str(tmp_path / "checkpoint.pt")
    launch_ddp(1, s.path, "--stop-after", "2", "--checkpoint", checkpoint)
    # The same windows sealed with another seed: another artifact of the same epoch size.
    (other,) = seal_windows([windows], tmp_path / "other", recordings=[recording], epoch_multiple=6, seed=1).snapshots
    err = launch_ddp(1, other.path, "--resume", checkpoint, fails=True)
    assert f"{checkpoint} was made on another artifact (snapshot {s.snapshot_id[:16]}" in err
    assert f"not on {other.path} (snapshot {other.snapshot_id[:16]}" in err

    # A pickle that would run a command when loaded without weights_only.
    marker = tmp_path / "code-ran"

    class RunsCode:
        def __reduce__(self):
            return (os.system, (f"touch {marker}",))

    crafted = tmp_path / "crafted.pt"
    import torch

    torch.save({"format": "kova-train-ddp-checkpoint-v1", "model": RunsCode()}, crafted)
    err = launch_ddp(1, s.path, "--resume", str(crafted), fails=True)
    assert f"{crafted}: not a checkpoint of this example: Weights only load failed" in err
    assert not marker.exists()


def test_ddp_example_refuses_a_stop_after_no_steps():
    pytest.importorskip("torch", reason="the example imports torch before it reads its arguments")
    script = os.path.join(ROOT, "examples", "train_ddp.py")
    for steps in ("0", "-3"):
        done = subprocess.run([sys.executable, script, "artifact", "--stop-after", steps], capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 2 and f"--stop-after: {steps} is not a positive number of steps" in done.stderr


@pytest.mark.launches_torch
def test_ddp_example_trains_whole_epochs_when_the_stop_comes_after_them(sealed, tmp_path):
    pytest.importorskip("torch", reason="torch is not installed")
    s = sealed.snapshots[0]
    checkpoint = tmp_path / "checkpoint.pt"
    # 30 rows per rank in batches of 4: 8 steps per epoch.
    out = launch_ddp(2, s.path, "--stop-after", "1000", "--checkpoint", str(checkpoint))
    assert "rank 0: 30 rows in 8 steps" in out and out.count(", receipt ") == 2
    assert "union of 2 ranks = the world-size-1 epoch (60 rows" in out and "stopped" not in out
    assert not checkpoint.exists()
    # Exactly one epoch's steps of two: the first epoch whole, the second checkpointed before its first step.
    out = launch_ddp(2, s.path, "--epochs", "2", "--stop-after", "8", "--checkpoint", str(checkpoint))
    assert "[epoch 0] union of 2 ranks = the world-size-1 epoch" in out and out.count(", receipt ") == 2
    assert "[epoch 1] stopped after 8 steps on 2 ranks: 0 positions delivered" in out and "resumes at 0" in out
    out = launch_ddp(1, s.path, "--resume", str(checkpoint))
    assert "[epoch 1] rank 0: 60 rows in 15 steps" in out and ", receipt " in out
    assert "[epoch 1] resumed at 0 on 1 rank(s): 60 remaining rows delivered" in out


def test_torch_dataset_delivers_later_epochs_through_its_one_verified_store(sealed, windows, monkeypatch):
    torch = pytest.importorskip("torch", reason="torch is not installed")
    from kova_edf import WindowIterableDataset, delivery
    from kova_edf.torch_data import seed_value

    s = sealed.snapshots[0]
    payloads = {row["logical_id"]: row["payload"] for row in windows.rows}
    dataset = WindowIterableDataset(s.path, s.sha256, rank=0, world_size=2, batch_size=7)
    first = list(dataset)
    store = dataset.rows.store
    row_bytes = len(windows.rows[0]["payload"])
    # A byte bound of three rows per native read: runs are cut by bytes, not only by count.
    monkeypatch.setattr(delivery, "READ_CHUNK_BYTES", 3 * row_bytes)
    dataset.set_epoch(1, start=10)
    second = list(dataset)
    assert dataset.rows.store is store
    expected = EpochRows(s.path, s.sha256, epoch=1, rank=0, world_size=2, start=10).entries()
    assert torch.cat([b["global_index"] for b in second]).tolist() == [e["global_index"] for e in expected]
    assert [seed_value(x) for b in second for x in b["seed"]] == [e["stochastic_seed"] for e in expected]
    assert [row.numpy().tobytes() for b in second for row in b["x"]] == [payloads[e["logical_id"]] for e in expected]
    same_positions = EpochRows(s.path, s.sha256, epoch=0, rank=0, world_size=2, start=10).entries()
    assert [e["stochastic_seed"] for e in same_positions] != [e["stochastic_seed"] for e in expected]
    assert len(torch.cat([b["global_index"] for b in first])) == 30
    chunks = list(dataset.rows.chunks(expected))
    assert [e for c in chunks for e in c] == expected and max(len(c) for c in chunks) == 3


def test_torch_dataset_loader_workers_split_the_rank_rows(sealed):
    torch = pytest.importorskip("torch", reason="torch is not installed")
    from kova_edf import WindowIterableDataset

    s = sealed.snapshots[0]
    expected = [e["global_index"] for e in EpochRows(s.path, s.sha256, rank=1, world_size=3).entries()]
    for batch_size, loader_batch in ((None, 4), (4, None)):
        # Single rows for a DataLoader that batches them name its batch size.
        dataset = WindowIterableDataset(s.path, s.sha256, rank=1, world_size=3, batch_size=batch_size,
                                        loader_batch_size=loader_batch)
        loader = torch.utils.data.DataLoader(dataset, batch_size=loader_batch, num_workers=2)
        delivered = torch.cat([b["global_index"] for b in loader]).tolist()
        assert sorted(delivered) == expected


@pytest.mark.parametrize("kwargs, message", [
    (dict(batch_size=0), "batch_size must be a positive integer or None"),
    (dict(batch_size=True), "batch_size must be a positive integer or None"),
    (dict(batch_size=2.0), "batch_size must be a positive integer or None"),
    (dict(rank=0), "give both rank and world_size, or neither"),
    (dict(world_size=2), "give both rank and world_size, or neither"),
])
def test_torch_dataset_refuses_bad_arguments(sealed, kwargs, message):
    pytest.importorskip("torch", reason="torch is not installed")
    from kova_edf import WindowIterableDataset

    s = sealed.snapshots[0]
    with pytest.raises(ValueError, match=message):
        WindowIterableDataset(s.path, s.sha256, **kwargs)


@pytest.mark.parametrize("kwargs, message", [
    (dict(rank=2, world_size=2), "rank 2 is outside a world of size 2"),
    (dict(epoch=-1), "epoch must be a non-negative integer"),
    (dict(start=True), "start must be a non-negative integer"),
])
def test_torch_dataset_refuses_a_bad_position_when_it_opens(sealed, kwargs, message):
    pytest.importorskip("torch", reason="torch is not installed")
    from kova_edf import WindowIterableDataset

    s = sealed.snapshots[0]
    with pytest.raises(EdfIngestError, match=message):
        list(WindowIterableDataset(s.path, s.sha256, **{"rank": 0, "world_size": 1, **kwargs}))


def test_a_row_changed_after_opening_is_refused_not_delivered(sealed, windows, tmp_path):
    torch = pytest.importorskip("torch", reason="torch is not installed")
    from kova_edf import WindowIterableDataset

    s = sealed.snapshots[0]
    path = tmp_path / "copy.bcs2"
    data = open(s.path, "rb").read()
    path.write_bytes(data)
    payloads = {row["logical_id"]: row["payload"] for row in windows.rows}
    dataset = WindowIterableDataset(path, s.sha256, rank=0, world_size=1, batch_size=4)
    rows = EpochRows(path, s.sha256)
    entries = rows.entries()
    assert dataset.rows.store and rows.store  # both stores opened and verified the intact file
    victim = payloads[entries[9]["logical_id"]]
    at = data.index(victim) + len(victim) // 2
    with open(path, "r+b") as out:
        out.seek(at)
        out.write(bytes([data[at] ^ 0x40]))
    delivered = []
    with pytest.raises(ValueError, match="payload changed after validation"):
        for batch in torch.utils.data.DataLoader(dataset, batch_size=None):
            delivered += batch["global_index"].tolist()
    assert delivered == [e["global_index"] for e in entries[:8]]  # the batches before the changed row
    with pytest.raises(ValueError, match="payload changed after validation"):
        list(rows)
