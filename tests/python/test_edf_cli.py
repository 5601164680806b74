"""kova-edf seal: the command line end to end, parallel sealing (process pool,
a real dask LocalCluster) byte for byte as seal_windows, resumption after
SIGKILL, bad and duplicate inputs, used output directories."""

import concurrent.futures
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

pyedflib = pytest.importorskip("pyedflib")
from kova_edf import (  # noqa: E402
    EdfIngestError,
    cut_windows,
    find_inputs,
    read_edf,
    read_set_manifest,
    seal_corpus,
    seal_windows,
)

from edf_util import write_small_edf  # noqa: E402

SMALL = dict(catalog_bytes=40_000, reserve_bytes=10_000)  # several parts from small files
CLI_SMALL = ["--catalog-bytes", "40000", "--reserve-bytes", "10000"]
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """Four recordings of different lengths, two in a subdirectory, one with an upper-case suffix."""
    root = tmp_path_factory.mktemp("in")
    (root / "sub").mkdir()
    names = ["r0.edf", "sub/r1.EDF", "r2.edf", "sub/r3.edf"]
    for i, name in enumerate(names):
        write_small_edf(root / name, seconds=60 + 10 * i)
    return root


@pytest.fixture(scope="module")
def reference(inputs, tmp_path_factory):
    """What seal_windows seals in one process from the same files."""
    window_sets = [cut_windows(read_edf(f.path), window=2, hop=1) for f in find_inputs([inputs])]
    sealed = seal_windows(window_sets, tmp_path_factory.mktemp("ref"), **SMALL)
    return sealed


def digests(directory):
    return {name: hashlib.sha256((directory / name).read_bytes()).hexdigest()
            for name in sorted(os.listdir(directory)) if not name.startswith(".")}


def hidden(directory):
    return sorted(name for name in os.listdir(directory) if name.startswith("."))


def run_cli(*args, check=None):
    done = subprocess.run([sys.executable, "-m", "kova_edf", *map(str, args)], capture_output=True, text=True,
                          env=ENV, timeout=300)
    if check is not None:
        assert done.returncode == check, done.stderr
    return done


def test_find_inputs_sorts_recurses_matches_suffix_in_any_case_and_dedups(inputs, tmp_path):
    (tmp_path / "notes.txt").write_text("x")
    os.symlink(inputs / "r0.edf", tmp_path / "link.edf")
    found = find_inputs([inputs, str(inputs / "r*.edf"), tmp_path / "link.edf"])
    assert [f.name for f in found] == ["r0.edf", "r2.edf", "sub/r1.EDF", "sub/r3.edf"]
    with pytest.raises(EdfIngestError, match="no such file"):
        find_inputs([tmp_path / "missing.edf"])
    with pytest.raises(EdfIngestError, match="not an .edf or .bdf"):
        find_inputs([tmp_path / "notes.txt"])
    with pytest.raises(EdfIngestError, match="matches no"):
        find_inputs([str(tmp_path / "*.bdf")])


@pytest.mark.parametrize("jobs", [1, 2])
def test_process_pool_seals_byte_for_byte_what_seal_windows_seals(inputs, reference, tmp_path, jobs):
    with concurrent.futures.ProcessPoolExecutor(jobs) as executor:
        sealed = seal_corpus([inputs], tmp_path / "out", window="2", hop="1", executor=executor, **SMALL)
    assert sealed.corpus_id == reference.corpus_id
    assert len(sealed.snapshots) > 4
    assert digests(tmp_path / "out") == digests(__import__("pathlib").Path(reference.manifest_path).parent)
    assert hidden(tmp_path / "out") == []


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("dask.distributed")
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None,
                                       worker_dashboard_address=None)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


def test_a_dask_local_cluster_seals_byte_for_byte_what_seal_windows_seals(inputs, reference, tmp_path, dask_client):
    sealed = seal_corpus([inputs], tmp_path / "out", window="2", hop="1",
                         executor=dask_client.get_executor(pure=False), **SMALL)
    assert sealed.corpus_id == reference.corpus_id
    assert digests(tmp_path / "out") == digests(__import__("pathlib").Path(reference.manifest_path).parent)


def test_the_cli_seals_prints_the_identity_and_a_rerun_reuses_nothing_wrongly(inputs, reference, tmp_path):
    done = run_cli("seal", inputs, "--out", tmp_path / "out", "--window", "2", "--hop", "1", "--jobs", "2",
                   *CLI_SMALL, check=0)
    assert f"corpus {reference.corpus_id}" in done.stdout
    assert f"{reference.window_count} windows in {len(reference.snapshots)} shards" in done.stdout
    assert "read 4/4" in done.stderr  # not a terminal: plain log lines
    again = run_cli("seal", inputs, "--out", tmp_path / "out", "--window", "2", "--hop", "1", "--jobs", "1",
                    "--quiet", *CLI_SMALL, check=0)
    assert again.stdout == again.stderr == ""
    assert read_set_manifest(tmp_path / "out" / "windows.manifest.json").corpus_id == reference.corpus_id
    assert hidden(tmp_path / "out") == []
    shown = run_cli("inspect", tmp_path / "out" / "windows.manifest.json", check=0)
    assert "windows" in shown.stdout


@pytest.mark.parametrize("args, message", [
    (["seal", "--out", "x", "--window", "2", "--hop", "1"], "required: INPUT"),
    (["seal", "in", "--out", "x", "--window", "0.0", "--hop", "1"], "--window: '0.0' is not a positive"),
    (["seal", "in", "--out", "x", "--window", "2", "--hop", "1/3"], "--hop: '1/3' is not a positive"),
    (["seal", "in", "--out", "x", "--window", "2", "--hop", "1", "--split-weights", "train=0"], "--split-weights"),
    (["seal", "in", "--out", "x", "--window", "2", "--hop", "1", "--split", "a", "--split-weights", "a=1"],
     "not allowed with"),
    (["seal", "in", "--out", "x", "--window", "2", "--hop", "1", "--split-key", "subject"], "--split-key must"),
    (["seal", "in", "--out", "x", "--window", "2", "--hop", "1", "--jobs", "0"], "--jobs"),
    (["frobnicate"], "invalid choice"),
    ([], "required"),
])
def test_usage_errors_exit_2(args, message):
    done = run_cli(*args, check=2)
    assert message in done.stderr and done.stdout == ""


def test_help_and_version():
    done = run_cli("--help", check=0)
    assert "seal" in done.stdout and "inspect" in done.stdout
    done = run_cli("seal", "--help", check=0)
    for option in ("--window", "--hop", "--signals", "--signal-pattern", "--missing-signal", "--split-weights",
                   "--split-key", "--jobs", "--dask-scheduler", "--skip-bad", "--quiet"):
        assert option in done.stdout
    done = run_cli("--version", check=0)
    assert done.stdout.startswith("kova-edf ")


@pytest.fixture
def with_bad(inputs, tmp_path):
    """The four recordings, a truncated copy of one and a byte-for-byte copy of another."""
    directory = tmp_path / "in"
    shutil.copytree(inputs, directory)
    data = (inputs / "r0.edf").read_bytes()
    (directory / "cut.edf").write_bytes(data[:len(data) - 100])
    return directory


def test_a_truncated_file_stops_the_run_in_one_line_and_writes_nothing(with_bad, tmp_path):
    done = run_cli("seal", with_bad, "--out", tmp_path / "out", "--window", "2", "--hop", "1", "--jobs", "1",
                   "--quiet", check=1)
    errors = [line for line in done.stderr.splitlines() if "cut.edf" in line]
    assert len(errors) == 1 and errors[0].startswith(f"kova-edf seal: {with_bad / 'cut.edf'}: truncated file")
    assert "--skip-bad" in done.stderr
    assert not (tmp_path / "out").exists()


def test_skip_bad_seals_the_rest_and_records_the_file_outside_the_identity(with_bad, reference, tmp_path):
    done = run_cli("seal", with_bad, "--out", tmp_path / "out", "--window", "2", "--hop", "1", "--jobs", "2",
                   "--skip-bad", *CLI_SMALL, check=0)
    assert f"corpus {reference.corpus_id}" in done.stdout and "1 files skipped" in done.stdout
    manifest = read_set_manifest(tmp_path / "out" / "windows.manifest.json")
    assert [file for file, _ in manifest.skipped] == ["cut.edf"]
    assert manifest.corpus_id == reference.corpus_id
    document = json.loads((tmp_path / "out" / "windows.manifest.json").read_bytes())
    assert document["skipped"][0]["file"] == "cut.edf" and document["skipped"][0]["reason"]


def test_duplicate_content_is_refused_or_skipped(inputs, reference, tmp_path):
    directory = tmp_path / "in"
    shutil.copytree(inputs, directory)
    shutil.copy(inputs / "r2.edf", directory / "r2-copy.edf")
    done = run_cli("seal", directory, "--out", tmp_path / "out", "--window", "2", "--hop", "1", "--jobs", "1",
                   check=1)
    assert f"{directory / 'r2.edf'}: it holds the same bytes as {directory / 'r2-copy.edf'}" in done.stderr
    sealed = seal_corpus([directory], tmp_path / "out", window="2", hop="1", skip_bad=True, **SMALL)
    # The copy sorts first and is kept; its file name is part of its recording's identity.
    assert sealed.window_count == reference.window_count and [f for f, _ in sealed.skipped] == ["r2.edf"]


def test_missing_signals_error_or_skip(inputs, tmp_path):
    other = tmp_path / "in"
    other.mkdir()
    shutil.copy(inputs / "r0.edf", other / "a.edf")
    writer = pyedflib.EdfWriter(str(other / "b.edf"), 1, file_type=pyedflib.FILETYPE_EDFPLUS)
    writer.setSignalHeaders([dict(label="ECG", dimension="mV", sample_frequency=10, physical_max=1,
                                  physical_min=-1, digital_max=2047, digital_min=-2048)])
    writer.writeSamples([__import__("numpy").zeros(600, dtype="int32")], digital=True)
    writer.close()
    with pytest.raises(EdfIngestError, match="b.edf: it has no signal 'EEG 1'"):
        seal_corpus([other], tmp_path / "out", window="2", hop="1", signals=["EEG 1"])
    sealed = seal_corpus([other], tmp_path / "out", window="2", hop="1", signal_pattern="^EEG",
                         missing_signal="skip")
    assert [f for f, _ in sealed.skipped] == ["b.edf"] and sealed.window_count == 59


def test_split_weights_by_subject_from_name(inputs, tmp_path):
    sealed = seal_corpus([inputs], tmp_path / "out", window="2", hop="1",
                         split_weights={"train": 1, "test": 1}, split_key="subject-from-name",
                         subject_pattern=r"r(\d)")
    assert set(sealed.splits) <= {"train", "test"} and sealed.window_count == 296


def test_sigkill_mid_run_then_rerun_ends_identical_with_no_temporaries(inputs, reference, tmp_path):
    out = tmp_path / "out"
    command = [sys.executable, "-m", "kova_edf", "seal", str(inputs), "--out", str(out), "--window", "2", "--hop",
               "1", "--jobs", "1", "--quiet", *CLI_SMALL]
    process = subprocess.Popen(command, env=ENV, start_new_session=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:  # kill once some parts are done
        if out.exists() and len([n for n in os.listdir(out) if n.startswith(".kova-edf-part.")]) >= 3:
            break
        time.sleep(0.01)
    os.killpg(process.pid, signal.SIGKILL)
    process.wait()
    pending = [n for n in os.listdir(out) if n.startswith(".kova-edf-part.")]
    assert pending and not (out / "windows.manifest.json").exists()
    sealed = seal_corpus([inputs], out, window="2", hop="1", **SMALL)
    assert sealed.reused >= len(pending) - 1  # the part being renamed at the kill may be the one left
    assert sealed.corpus_id == reference.corpus_id
    assert digests(out) == digests(__import__("pathlib").Path(reference.manifest_path).parent)
    assert hidden(out) == []


def test_a_changed_pending_part_is_sealed_again(inputs, reference, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    sealed = seal_corpus([inputs], tmp_path / "first", window="2", hop="1", **SMALL)
    # A pending part whose bytes are not what its name says is not reused.
    first = sealed.snapshots[0]
    from kova_edf.corpus_seal import pending_name
    fake = out / pending_name("0" * 64, first.sha256)
    fake.write_bytes(b"not an artifact")
    again = seal_corpus([inputs], out, window="2", hop="1", **SMALL)
    assert again.corpus_id == reference.corpus_id and hidden(out) == []


def test_an_output_directory_holding_another_corpus(inputs, reference, tmp_path):
    out = tmp_path / "out"
    other = seal_corpus([inputs / "r0.edf"], out, window="2", hop="1", name="other")
    sealed = seal_corpus([inputs], out, window="2", hop="1", **SMALL)
    assert sealed.corpus_id == reference.corpus_id
    assert read_set_manifest(other.manifest_path).corpus_id == other.corpus_id
    # The same name: the earlier corpus is replaced only when the new manifest lands.
    replaced = seal_corpus([inputs / "r2.edf"], out, window="2", hop="1")
    assert read_set_manifest(replaced.manifest_path).corpus_id == replaced.corpus_id
    assert read_set_manifest(other.manifest_path).corpus_id == other.corpus_id
    assert not any(n.startswith("windows-train-1") for n in os.listdir(out))
