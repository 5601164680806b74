"""The files seal_windows leaves in an output directory: the set manifest, the
commit order, used directories, failures, killed runs and concurrent runs."""

import errno
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys

import pytest

import kova

pyedflib = pytest.importorskip("pyedflib")
from kova_edf import (  # noqa: E402
    EdfIngestError,
    SetManifest,
    cut_windows,
    plan_snapshots,
    read_edf,
    read_set_manifest,
    seal_windows,
    snapshot_notice,
)
from kova_edf import _files  # noqa: E402

from edf_util import write_small_edf  # noqa: E402

TWO_PARTS = dict(catalog_bytes=40_000, reserve_bytes=10_000)
SCHEMA = "org.glenhaven.kova.edf.corpus-v1"
CLASSES = [None, "arousal", "sleep stage 1"]  # every label text of the small recording, after "no label"


@pytest.fixture(scope="module")
def edf_path(tmp_path_factory):
    """Sixty seconds of two 10 Hz signals: 59 windows of 2 s."""
    return write_small_edf(tmp_path_factory.mktemp("edf") / "small.edf")


@pytest.fixture(scope="module")
def windows(edf_path):
    return cut_windows(read_edf(edf_path), window=2, hop=1)


@pytest.fixture(scope="module")
def old_set(windows, tmp_path_factory):
    """A complete two-part set (seed 1): the directory to copy, its listing and digests."""
    directory = tmp_path_factory.mktemp("old") / "set"
    sealed = seal_windows([windows], directory, seed=1, **TWO_PARTS)
    return str(directory), sorted(os.listdir(directory)), [s.sha256 for s in sealed.snapshots]


@pytest.fixture(scope="module")
def new_digests(windows, tmp_path_factory):
    """The digests of the same windows sealed with seed 2, in a fresh directory."""
    sealed = seal_windows([windows], tmp_path_factory.mktemp("new"), seed=2, **TWO_PARTS)
    return [s.sha256 for s in sealed.snapshots]


def copy_of(old_set, tmp_path):
    directory = tmp_path / "set"
    shutil.copytree(old_set[0], directory)
    return str(directory)


def verified(manifest_path) -> SetManifest:
    """The set read through its manifest, every part hashed here and opened verified."""
    manifest = read_set_manifest(manifest_path)
    for part in manifest.parts:
        data = open(part.path, "rb").read()
        assert (hashlib.sha256(data).hexdigest(), len(data)) == (part.sha256, part.bytes)
        store = kova.TrainingWindowStore.open_verified_path(part.path, part.sha256)
        assert (store.snapshot_id, store.row_count, tuple(store.dataset_roots)) == (
            part.snapshot_id, part.rows, part.dataset_roots)
        del store
    return manifest


def kova_edf_node_id() -> str:
    """The augmentation node's identity, by an independent BLAKE3 over its domain and name."""
    import blake3

    return blake3.blake3(b"org.glenhaven.kova.edf.stochastic-node-v1\x00edf.augment.gain-and-shift-v1").hexdigest()


def leftovers(directory):
    """Files of this package that a finished run must not leave behind."""
    return [n for n in os.listdir(directory) if n.startswith(".kova-edf")]


def final_listing(name="windows", parts=2, split="train"):
    files = [f"{name}.manifest.json", f"{name}.manifest.json.sha256"]
    for k in range(parts):
        files += [f"{name}-{split}-{k}.bcs2", f"{name}-{split}-{k}.bcs2.sha256"]
    return sorted(files)


# ---------------------------------------------------------------------------
# The manifest


def test_manifest_names_every_part_with_its_digest_in_canonical_json(windows, tmp_path):
    sealed = seal_windows([windows], tmp_path, **TWO_PARTS)
    assert sorted(os.listdir(tmp_path)) == final_listing()
    assert sealed.manifest_path == os.path.join(tmp_path, "windows.manifest.json")
    data = open(sealed.manifest_path, "rb").read()
    assert sealed.manifest_sha256 == hashlib.sha256(data).hexdigest()
    assert open(sealed.manifest_path + ".sha256", "rb").read() == (
        f"{sealed.manifest_sha256}  windows.manifest.json\n".encode())
    # Canonical form by hand: sorted members, no white space, integers.
    assert data.startswith(b'{"classes":[null,"arousal","sleep stage 1"],"name":"windows","parts":[{"bytes":')
    node = kova_edf_node_id()
    assert data.endswith(b'"split":"train"}],"policy":{"augmentation":"edf.augment.gain-and-shift-v1",'
                         b'"epoch_multiple":1,"sampler":"stratified","seed":0,"stochastic_node_id":"'
                         + node.encode() + b'"},"schedule":{"interleave":16,"partitions":1,'
                         b'"rule":"org.glenhaven.kova.edf.corpus-epoch-v1"},'
                         b'"schema":"org.glenhaven.kova.edf.corpus-v1","windows":59}')
    assert b"\n" not in data and b"." not in data.replace(b".bcs2", b"").replace(
        b"org.glenhaven.kova.edf.corpus", b"").replace(b"edf.augment.gain-and-shift-v1", b"")
    assert b" " not in data.replace(b"sleep stage 1", b"")
    assert json.loads(data) == {
        "classes": CLASSES, "name": "windows", "schema": SCHEMA, "windows": 59,
        "policy": {"augmentation": "edf.augment.gain-and-shift-v1", "epoch_multiple": 1, "sampler": "stratified",
                   "seed": 0, "stochastic_node_id": node},
        "schedule": {"interleave": 16, "partitions": 1, "rule": "org.glenhaven.kova.edf.corpus-epoch-v1"},
        "parts": [{"bytes": s.artifact_bytes, "dataset_roots": list(s.dataset_roots), "epoch_rows": s.epoch_rows,
                   "file": os.path.basename(s.path), "rows": s.row_count, "sha256": s.sha256,
                   "snapshot_id": s.snapshot_id, "split": "train"} for s in sealed.snapshots],
    }
    assert [os.path.basename(s.path) for s in sealed.snapshots] == ["windows-train-0.bcs2", "windows-train-1.bcs2"]
    manifest = verified(sealed.manifest_path)
    assert (manifest.name, manifest.windows, manifest.sha256) == ("windows", 59, sealed.manifest_sha256)
    assert manifest.classes == tuple(CLASSES) == sealed.classes and manifest.schema == SCHEMA
    # The corpus identity: BLAKE3 over its domain, 0x00 and the manifest's bytes.
    import blake3

    assert manifest.corpus_id == sealed.corpus_id == blake3.blake3(
        b"org.glenhaven.kova.edf.corpus-v1\x00" + data).hexdigest()
    assert [p.split for p in manifest.parts] == ["train", "train"] and manifest.parts_of("train") == manifest.parts
    assert [p.path for p in manifest.parts] == [s.path for s in sealed.snapshots]
    if shutil.which("sha256sum"):  # every digest file in the format of the tool that checks them
        subprocess.run(["sha256sum", "--check", "--quiet", "--strict", *sorted(
            n for n in os.listdir(tmp_path) if n.endswith(".sha256"))], cwd=tmp_path, check=True)


@pytest.mark.parametrize("mask, mode", [(0o022, 0o644), (0o027, 0o640), (0o077, 0o600), (0o002, 0o664)])
def test_files_are_created_with_the_mode_the_umask_gives(windows, tmp_path, mask, mode):
    previous = os.umask(mask)
    try:
        seal_windows([windows], tmp_path, **TWO_PARTS)
    finally:
        os.umask(previous)
    modes = {n: stat.S_IMODE(os.stat(tmp_path / n).st_mode) for n in os.listdir(tmp_path)}
    assert modes == {n: mode for n in final_listing()}


def test_every_rename_is_made_durable_and_parts_before_the_manifest(windows, tmp_path, monkeypatch):
    events = []
    real_replace, real_fsync = os.replace, os.fsync

    def replace(source, target, **kwargs):
        real_replace(source, target, **kwargs)
        events.append(("replace", os.path.basename(target)))

    def fsync(fd):
        real_fsync(fd)
        events.append(("fsync-directory" if stat.S_ISDIR(os.fstat(fd).st_mode) else "fsync-file",))

    monkeypatch.setattr(os, "replace", replace)
    monkeypatch.setattr(os, "fsync", fsync)
    seal_windows([windows], tmp_path, **TWO_PARTS)
    monkeypatch.undo()
    renames = [i for i, e in enumerate(events) if e[0] == "replace"]
    assert len(renames) == 6
    commit = events.index(("replace", "windows.manifest.json"))
    # Every rename is followed by a directory flush; the parts' renames are durable before the commit.
    for i in renames:
        assert ("fsync-directory",) in events[i + 1:]
    last_part = max(i for i in renames if i < commit)
    assert ("fsync-directory",) in events[last_part + 1:commit]
    assert sum(e == ("fsync-file",) for e in events) >= len(renames)


# ---------------------------------------------------------------------------
# Arguments refused before anything is written


class Lying(str):
    """A str that denies holding separators and dots."""

    def __contains__(self, item):
        return False

    def startswith(self, *args):
        return False

    def __str__(self):
        return "innocent"


@pytest.mark.parametrize("name, reason", [
    ("../escaped", "path separator"),
    ("a/b", "path separator"),
    ("a\\b", "path separator"),
    ("", "empty"),
    (".", "names a directory"),
    ("..", "names a directory"),
    (".hidden", "starts with a dot"),
    ("a\0b", "NUL"),
    ("a\nb", "control character"),
    ("x" * 101, "longer than 100 bytes"),
    ("\udc80", "not valid Unicode"),
    (Lying("../escaped"), "path separator"),
])
def test_a_name_that_is_not_a_plain_file_name_stem_is_refused(windows, tmp_path, name, reason):
    out = tmp_path / "out"
    with pytest.raises(EdfIngestError, match=f"is not a plain file-name stem: .*{reason}"):
        seal_windows([windows], out, name=name)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("kwargs, message", [
    (dict(name=b"windows"), "name must be a string"),
    (dict(name=None), "name must be a string"),
    (dict(catalog_bytes=16_777_217), "catalog_bytes must be an integer from 1 to 16777216"),
    (dict(catalog_bytes=True), "catalog_bytes must be an integer"),
    (dict(catalog_bytes=40_000.0), "catalog_bytes must be an integer"),
    (dict(reserve_bytes=-1), "reserve_bytes must be an integer from 0"),
    (dict(sampler="shuffle", epoch_multiple=6), "not a multiple of 6"),
])
def test_refused_arguments_touch_no_directory(windows, tmp_path, kwargs, message):
    with pytest.raises(EdfIngestError, match=message):
        seal_windows([windows], tmp_path / "new" / "deep", **kwargs)
    assert os.listdir(tmp_path) == []


def test_a_plain_unicode_name_is_accepted(windows, tmp_path):
    sealed = seal_windows([windows], tmp_path, name="nuit-été 2")
    assert sorted(os.listdir(tmp_path)) == final_listing("nuit-été 2", 1)
    assert verified(sealed.manifest_path).name == "nuit-été 2"


@pytest.mark.parametrize("catalog_bytes, reserve_bytes", [(40_000, 10_000), (1_400_000, 1_390_000)])
def test_the_split_notice_quotes_the_catalog_bound_in_force(windows, tmp_path, catalog_bytes, reserve_bytes):
    parts = plan_snapshots([windows], catalog_bytes=catalog_bytes, reserve_bytes=reserve_bytes)
    sealed = seal_windows([windows], tmp_path, catalog_bytes=catalog_bytes, reserve_bytes=reserve_bytes)
    assert sealed.notice == (f"train: 59 windows exceed one snapshot's {catalog_bytes}-byte catalog: split into "
                             f"{len(parts)} snapshots, each sealed and verified on its own")
    assert "train: " + snapshot_notice(parts, 59, catalog_bytes=catalog_bytes) == sealed.notice


# ---------------------------------------------------------------------------
# Sealing into a used directory


def test_resealing_replaces_the_set_and_removes_only_its_unnamed_parts(windows, old_set, new_digests, tmp_path):
    directory = copy_of(old_set, tmp_path)
    # Files that are not this set's parts stay; a part of an earlier run no manifest names goes.
    others = {"notes.txt": b"mine", "other-0.bcs2": b"another set", "windows-07.bcs2": b"not a part name",
              "windows-0.bcs2.bak": b"a copy", ".kova-abc12345": b"not this package's temporary name"}
    for file, data in others.items():
        open(os.path.join(directory, file), "wb").write(data)
    # Left by earlier runs: parts of a set sealed before splits, of a split no longer sealed, digest-named.
    for file in ("windows-5.bcs2", "windows-5.bcs2.sha256", "windows-1." + "0" * 64 + ".bcs2", "windows-test-0.bcs2",
                 "windows-test-0.bcs2.sha256", "windows-train-3." + "0" * 64 + ".bcs2"):
        open(os.path.join(directory, file), "wb").write(b"left by an earlier run")
    os.mkdir(os.path.join(directory, "windows-6.bcs2"))  # a directory of a part's name is not removed

    same = seal_windows([windows], directory, seed=1, **TWO_PARTS)
    assert [s.sha256 for s in same.snapshots] == old_set[2]
    expected = sorted(final_listing() + list(others) + ["windows-6.bcs2"])
    assert sorted(os.listdir(directory)) == expected

    other = seal_windows([windows], directory, seed=2, **TWO_PARTS)
    assert [s.sha256 for s in other.snapshots] == new_digests != old_set[2]
    assert [os.path.basename(s.path) for s in other.snapshots] == ["windows-train-0.bcs2", "windows-train-1.bcs2"]
    assert sorted(os.listdir(directory)) == expected
    assert [p.sha256 for p in verified(other.manifest_path).parts] == new_digests

    one = seal_windows([windows], directory, seed=2)  # one part over two: windows-1 goes
    assert len(one.snapshots) == 1
    assert sorted(os.listdir(directory)) == sorted(final_listing(parts=1) + list(others) + ["windows-6.bcs2"])
    assert verified(one.manifest_path).windows == 59
    for file, data in others.items():
        assert open(os.path.join(directory, file), "rb").read() == data


def test_a_set_from_before_manifests_is_kept_until_the_new_manifest_lands(windows, tmp_path, monkeypatch):
    # Artifacts without a manifest (an earlier version of the package) are not replaced in place.
    for file in ("windows-0.bcs2", "windows-0.bcs2.sha256", "windows-1.bcs2"):
        (tmp_path / file).write_bytes(b"sealed before manifests existed")
    monkeypatch.setattr(_files, "write_all", failing_write(3))
    with pytest.raises(OSError):
        seal_windows([windows], tmp_path, **TWO_PARTS)
    monkeypatch.undo()
    assert sorted(os.listdir(tmp_path)) == ["windows-0.bcs2", "windows-0.bcs2.sha256", "windows-1.bcs2"]
    assert (tmp_path / "windows-0.bcs2").read_bytes() == b"sealed before manifests existed"
    sealed = seal_windows([windows], tmp_path, **TWO_PARTS)
    assert sorted(os.listdir(tmp_path)) == final_listing()
    verified(sealed.manifest_path)


def test_a_file_system_without_hard_links_gets_verified_copies(windows, old_set, new_digests, tmp_path,
                                                              monkeypatch):
    directory = copy_of(old_set, tmp_path)

    def no_link(*args, **kwargs):
        raise PermissionError(errno.EPERM, "Operation not permitted")

    monkeypatch.setattr(os, "link", no_link)
    sealed = seal_windows([windows], directory, seed=2, **TWO_PARTS)
    assert sorted(os.listdir(directory)) == final_listing()
    assert [p.sha256 for p in verified(sealed.manifest_path).parts] == new_digests


def failing_write(at, error=errno.ENOSPC):
    """A write_all that fails the at-th time it is called, as a full disk does."""
    real = _files.write_all
    calls = [0]

    def write(fd, data):
        calls[0] += 1
        if calls[0] == at:
            raise OSError(error, os.strerror(error))
        real(fd, data)

    return write


def writes_before_commit(windows, old_set, tmp_path, monkeypatch):
    """How many writes a re-seal of the old set (seed 2) makes, and how many before its first commit."""
    directory = copy_of(old_set, tmp_path / "count")
    events = []
    real_write, real_replace = _files.write_all, os.replace
    monkeypatch.setattr(_files, "write_all", lambda fd, data: (events.append("write"), real_write(fd, data)))
    monkeypatch.setattr(os, "replace", lambda a, b: (events.append(os.path.basename(b)), real_replace(a, b)))
    seal_windows([windows], directory, seed=2, **TWO_PARTS)
    monkeypatch.undo()
    writes = events.count("write")
    return writes, events[:events.index("windows.manifest.json")].count("write")


WRITES = 10  # 2 parts, their 2 digest files, the manifest and its digest file; then 2 digest files, 2 again


def test_a_failed_reseal_never_removes_the_complete_set(windows, old_set, new_digests, tmp_path, monkeypatch):
    writes, before_commit = writes_before_commit(windows, old_set, tmp_path, monkeypatch)
    assert (writes, before_commit) == (WRITES, 6)
    for at in range(1, writes + 1):
        directory = copy_of(old_set, tmp_path / str(at))
        monkeypatch.setattr(_files, "write_all", failing_write(at))
        with pytest.raises(OSError) as failure:
            seal_windows([windows], directory, seed=2, **TWO_PARTS)
        monkeypatch.undo()
        assert failure.value.errno == errno.ENOSPC
        assert leftovers(directory) == [], at  # no temporary, no lock file
        manifest = verified(os.path.join(directory, "windows.manifest.json"))
        if at <= before_commit:
            assert [p.sha256 for p in manifest.parts] == old_set[2], at
            assert sorted(os.listdir(directory)) == old_set[1], at
        else:  # the new set was committed under its digest names; the run failed making them plain
            assert [p.sha256 for p in manifest.parts] == new_digests, at
        again = seal_windows([windows], directory, seed=2, **TWO_PARTS)
        assert sorted(os.listdir(directory)) == final_listing(), at
        assert [p.sha256 for p in verified(again.manifest_path).parts] == new_digests


def test_a_manifest_whose_digest_file_is_stale_still_protects_its_parts(windows, old_set, new_digests, tmp_path,
                                                                      monkeypatch):
    directory = copy_of(old_set, tmp_path)
    # The new set committed under its digest names (the run failed making them plain), and then
    # the manifest's digest file made stale, as a run killed between the commit's two renames leaves it.
    monkeypatch.setattr(_files, "write_all", failing_write(7))
    with pytest.raises(OSError):
        seal_windows([windows], directory, seed=2, **TWO_PARTS)
    manifest_path = os.path.join(directory, "windows.manifest.json")
    named = [p.file for p in verified(manifest_path).parts]
    assert named == [f"windows-train-{k}.{d}.bcs2" for k, d in enumerate(new_digests)]
    with open(manifest_path + ".sha256", "w") as out:
        out.write("0" * 64 + "  windows.manifest.json\n")
    before = {n: open(os.path.join(directory, n), "rb").read() for n in os.listdir(directory)}
    # A run sealing the same set fails before its commit: what the manifest names stays.
    monkeypatch.setattr(_files, "write_all", failing_write(5))
    with pytest.raises(OSError):
        seal_windows([windows], directory, seed=2, **TWO_PARTS)
    monkeypatch.undo()
    assert {n: open(os.path.join(directory, n), "rb").read() for n in os.listdir(directory)} == before
    sealed = seal_windows([windows], directory, seed=2, **TWO_PARTS)
    assert sorted(os.listdir(directory)) == final_listing()
    assert [p.sha256 for p in verified(sealed.manifest_path).parts] == new_digests


def test_a_failed_first_seal_removes_the_directories_it_created(windows, tmp_path, monkeypatch):
    monkeypatch.setattr(_files, "write_all", failing_write(2))
    with pytest.raises(OSError):
        seal_windows([windows], tmp_path / "new" / "deep", **TWO_PARTS)
    assert os.listdir(tmp_path) == []


CHILD_LIMITED = r"""
import errno, os, resource, signal, sys
from kova_edf import cut_windows, read_edf, seal_windows
edf, out, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
windows = cut_windows(read_edf(edf), window=2, hop=1)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    seal_windows([windows], out, seed=2, catalog_bytes=40_000, reserve_bytes=10_000)
except OSError as error:
    print(errno.errorcode[error.errno])
"""


def test_a_write_the_system_refuses_leaves_the_complete_set(edf_path, old_set, tmp_path):
    # The operating system refuses writes past a file-size limit (EFBIG), as a full disk refuses them.
    directory = copy_of(old_set, tmp_path)
    done = subprocess.run([sys.executable, "-c", CHILD_LIMITED, edf_path, directory, "10000"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout == "EFBIG\n", done.stderr
    assert sorted(os.listdir(directory)) == old_set[1]
    assert [p.sha256 for p in verified(os.path.join(directory, "windows.manifest.json")).parts] == old_set[2]


# ---------------------------------------------------------------------------
# Killed and concurrent runs


CHILD_STOPPING = r"""
import os, sys, time
from kova_edf import _files, cut_windows, read_edf, seal_windows
edf, out, stop_at = sys.argv[1], sys.argv[2], int(sys.argv[3])
windows = cut_windows(read_edf(edf), window=2, hop=1)
write_all, calls = _files.write_all, [0]
def stopping(fd, data):
    calls[0] += 1
    if calls[0] == stop_at:  # half the bytes on disk, then wait to be killed
        view = memoryview(data).cast("B")
        write_all(fd, view[:len(view) // 2])
        os.fsync(fd)
        print("stopped", flush=True)
        time.sleep(300)
    write_all(fd, data)
_files.write_all = stopping
seal_windows([windows], out, seed=2, catalog_bytes=40_000, reserve_bytes=10_000)
print("finished", flush=True)
"""


class StoppedRun:
    """A child process sealing the set (seed 2) into a directory, stopped in its at-th write."""

    def __init__(self, edf_path, directory, at):
        self.process = subprocess.Popen([sys.executable, "-c", CHILD_STOPPING, edf_path, directory, str(at)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if line != "stopped\n":
            self.kill()
            pytest.fail(f"the sealing child did not stop: {line!r} {self.process.stderr.read()[-2000:]}")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate(timeout=60)
        assert self.process.returncode in (-9, 0, 1)


@pytest.mark.parametrize("at", range(1, WRITES + 1))
def test_a_run_killed_mid_write_leaves_a_complete_set_and_the_next_run_cleans_up(
        edf_path, windows, old_set, new_digests, tmp_path, at):
    directory = copy_of(old_set, tmp_path)
    StoppedRun(edf_path, directory, at).kill()
    left = leftovers(directory)
    assert ".kova-edf.lock" in left and any(n.endswith(".tmp") for n in left)  # the killed run's own files
    manifest = verified(os.path.join(directory, "windows.manifest.json"))
    if at <= 6:  # before the commit: the earlier set, complete and verifying
        assert [p.sha256 for p in manifest.parts] == old_set[2]
        assert set(os.listdir(directory)) >= set(old_set[1])
    else:  # after it: the new set, complete under its digest names
        assert [p.sha256 for p in manifest.parts] == new_digests
    again = seal_windows([windows], directory, seed=2, **TWO_PARTS)
    assert sorted(os.listdir(directory)) == final_listing()
    assert [p.sha256 for p in verified(again.manifest_path).parts] == new_digests


def test_a_second_run_in_the_same_directory_is_refused_while_the_first_lives(edf_path, windows, old_set,
                                                                            new_digests, tmp_path):
    directory = copy_of(old_set, tmp_path)
    first = StoppedRun(edf_path, directory, 2)  # part 0 written, part 1 half written
    try:
        during = sorted(os.listdir(directory))
        with pytest.raises(EdfIngestError, match=f"^{directory} is in use by another run: process "
                                                 f"{first.process.pid} \\(seal_windows\\) holds its lock"):
            seal_windows([windows], directory, seed=3, **TWO_PARTS)
        assert sorted(os.listdir(directory)) == during  # its temporaries and lock untouched
        assert [p.sha256 for p in verified(os.path.join(directory, "windows.manifest.json")).parts] == old_set[2]
    finally:
        first.kill()
    again = seal_windows([windows], directory, seed=2, **TWO_PARTS)
    assert sorted(os.listdir(directory)) == final_listing()
    assert [s.sha256 for s in again.snapshots] == new_digests


@pytest.mark.parametrize("file, kind, removed", [
    (".kova-edf-0123456789abcdef.tmp", "file", True),
    (".kova-edf-0123456789abcdef.tmp", "directory", False),
    (".kova-edf-0123456789abcdef.tmp", "symlink", False),
    (".kova-edf-0123.tmp", "file", False),
    (".kova-edf-0123456789ABCDEF.tmp", "file", False),
    (".kova-x0123456", "file", False),
    (".kova-edf.lock", "file", True),  # an unlocked lock file of a killed run
])
def test_only_this_package_s_temporaries_are_cleaned(windows, tmp_path, file, kind, removed):
    path = tmp_path / file
    if kind == "file":
        path.write_bytes(b"x")
    elif kind == "directory":
        path.mkdir()
    else:
        (tmp_path / "target").write_bytes(b"kept")
        path.symlink_to(tmp_path / "target")
    seal_windows([windows], tmp_path)
    assert os.path.lexists(path) != removed


def test_the_lock_is_released_and_removed_after_an_error(windows, tmp_path):
    with pytest.raises(EdfIngestError, match="shuffle"):
        seal_windows([windows], tmp_path, sampler="shuffle", epoch_multiple=2)
    with _files.DirectoryLock(str(tmp_path), "a test"):
        with pytest.raises(EdfIngestError, match=f"in use by another run: process {os.getpid()} \\(a test\\)"):
            seal_windows([windows], tmp_path)
        assert os.listdir(tmp_path) == [".kova-edf.lock"]
    assert os.listdir(tmp_path) == []
    seal_windows([windows], tmp_path)
    assert sorted(os.listdir(tmp_path)) == final_listing(parts=1)


# ---------------------------------------------------------------------------
# Reading a manifest


def rewrite(manifest_path, data, *, digest=True):
    with open(manifest_path, "wb") as out:
        out.write(data)
    if digest:
        with open(manifest_path + ".sha256", "wb") as out:
            out.write(f"{hashlib.sha256(data).hexdigest()}  windows.manifest.json\n".encode())


def edited(document, change):
    document = json.loads(json.dumps(document))
    change(document)
    return json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def set_part(key, value, k=0):
    return lambda d: d["parts"][k].__setitem__(key, value)


@pytest.mark.parametrize("change, message", [
    (lambda d: d.__setitem__("schema", "org.glenhaven.kova.edf.set-v3"), "its schema is not"),
    (lambda d: d.__setitem__("schema", "org.glenhaven.kova.edf.set-v1"), "exactly the members name, parts, schema, windows"),
    (lambda d: d.pop("classes"), "exactly the members"),
    (lambda d: d.__setitem__("classes", ["arousal"]), "classes must be a list whose first member is null"),
    (lambda d: d.__setitem__("classes", []), "classes must be a list whose first member is null"),
    (lambda d: d.__setitem__("classes", [None, "a", "a"]), "distinct non-empty label texts"),
    (lambda d: d.__setitem__("classes", [None, ""]), "distinct non-empty label texts"),
    (lambda d: d.__setitem__("classes", [None, None]), "distinct non-empty label texts"),
    (set_part("split", "a/b"), "part 0 split is not a split name: it contains a path separator"),
    (set_part("split", "held-out"), "part 0 split is not a split name: it contains '-'"),
    (set_part("split", None), "part 0 split is not a split name: it is not a string"),
    (lambda d: d["parts"][0].pop("split"), "part 0 must have exactly the members"),
    (lambda d: d.__setitem__("extra", 1), "exactly the members"),
    (lambda d: d.pop("windows"), "exactly the members"),
    (lambda d: d.__setitem__("windows", 60), "windows is 60, but its parts hold 59 rows"),
    (lambda d: d.__setitem__("windows", True), "windows must be an integer"),
    (lambda d: d.__setitem__("parts", []), "parts must be a non-empty list"),
    (lambda d: d.__setitem__("name", "../windows"), "name is not a plain file-name stem"),
    (set_part("file", "../windows-0.bcs2"), "part 0 file is not a plain file name: it contains a path separator"),
    (set_part("file", "/etc/passwd"), "path separator"),
    (set_part("file", ".windows-0.bcs2"), "starts with a dot"),
    (set_part("file", "windows-train-1.bcs2"), "part 1 file windows-train-1.bcs2 is named twice"),
    (set_part("rows", 0), "part 0 rows must be an integer from 1"),
    (set_part("bytes", 1 << 64), "part 0 bytes must be an integer"),
    (set_part("sha256", "A" * 64), "part 0 sha256 must be 64 lower-case hexadecimal digits"),
    (set_part("dataset_roots", []), "dataset_roots must be a non-empty sorted list"),
    (set_part("dataset_roots", ["b" * 64, "a" * 64]), "dataset_roots must be a non-empty sorted list"),
    (lambda d: d["parts"][0].pop("epoch_rows"), "part 0 must have exactly the members"),
])
def test_a_manifest_that_is_not_exactly_a_set_manifest_is_refused(windows, tmp_path, change, message):
    sealed = seal_windows([windows], tmp_path, **TWO_PARTS)
    document = json.loads(open(sealed.manifest_path, "rb").read())
    rewrite(sealed.manifest_path, edited(document, change))
    with pytest.raises(EdfIngestError, match=f"^{sealed.manifest_path} is not a set manifest: .*{message}"):
        read_set_manifest(sealed.manifest_path)


@pytest.mark.parametrize("data, message", [
    (lambda d: json.dumps(json.loads(d), indent=1, sort_keys=True).encode(), "not in canonical form"),
    (lambda d: json.dumps(json.loads(d)).encode(), "not in canonical form"),
    (lambda d: d.replace(b'"windows":59}', b'"windows":59.0}'), "number 59.0 is not an integer"),
    (lambda d: d.replace(b'"windows":59}', b'"windows":NaN}'), "number NaN is not an integer"),
    (lambda d: d.replace(b'"name":"windows",', b'"name":"windows","name":"windows",'), "'name' appears twice"),
    (lambda d: b"\xff" + d, "can't decode"),
    (lambda d: b"[" * 100_000 + b"]" * 100_000, "exactly the members|recursion"),
])
def test_manifest_bytes_that_are_not_canonical_json_are_refused(windows, tmp_path, data, message):
    sealed = seal_windows([windows], tmp_path, **TWO_PARTS)
    rewrite(sealed.manifest_path, data(open(sealed.manifest_path, "rb").read()))
    with pytest.raises(EdfIngestError, match=f"is not a set manifest: .*({message})"):
        read_set_manifest(sealed.manifest_path)


def remove(path):
    os.unlink(path)


def damage_first_part(tmp_path, sealed, how):
    part = sealed.snapshots[0].path
    if how == "part missing":
        remove(part)
    elif how == "part truncated":
        os.truncate(part, 100)
    elif how == "part digest file missing":
        remove(part + ".sha256")
    elif how == "part digest file differs":
        open(part + ".sha256", "w").write("0" * 64 + "  windows-train-0.bcs2\n")
    elif how == "manifest changed":
        data = open(sealed.manifest_path, "rb").read()
        rewrite(sealed.manifest_path, data.replace(b'"windows":59', b'"windows":58'), digest=False)
    elif how == "manifest digest file missing":
        remove(sealed.manifest_path + ".sha256")
    elif how == "manifest is a directory":
        remove(sealed.manifest_path)
        os.mkdir(sealed.manifest_path)
    elif how == "manifest too large":
        os.truncate(sealed.manifest_path, (64 << 20) + 1)


@pytest.mark.parametrize("how, error, message", [
    ("part missing", EdfIngestError, "part windows-train-0.bcs2 is missing"),
    ("part truncated", EdfIngestError, r"part windows-train-0.bcs2 has 100 bytes, the manifest records \d+"),
    ("part digest file missing", EdfIngestError, "the SHA-256 file of part windows-train-0.bcs2 is missing"),
    ("part digest file differs", EdfIngestError, "windows-train-0.bcs2.sha256 holds 0{64}, the manifest records"),
    ("manifest changed", EdfIngestError, "does not match its SHA-256 file windows.manifest.json.sha256"),
    ("manifest digest file missing", FileNotFoundError, "windows.manifest.json.sha256"),
    ("manifest is a directory", EdfIngestError, "is a directory, so it cannot be a set manifest"),
    ("manifest too large", EdfIngestError, "is larger than 67108864 bytes"),
])
def test_a_set_whose_files_do_not_match_its_manifest_is_refused(windows, tmp_path, how, error, message):
    sealed = seal_windows([windows], tmp_path, **TWO_PARTS)
    damage_first_part(tmp_path, sealed, how)
    with pytest.raises(error, match=message):
        read_set_manifest(sealed.manifest_path)
