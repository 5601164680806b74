"""TrainingWindowStore on files and damaged bytes: every refusal leaves no descriptor, mapping or
temporary file behind; a locked file is refused at once; a rewrite under a verified store is caught."""

import fcntl
import gc
import hashlib
import os
import subprocess
import sys
import tempfile

import pytest

import kova
from store_inputs import key, seal

Store = kova.TrainingWindowStore


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """A fresh directory that is the process's temporary directory while the test runs."""
    directory = tmp_path / "tmp"
    directory.mkdir()
    monkeypatch.setenv("TMPDIR", str(directory))
    monkeypatch.setattr(tempfile, "tempdir", None)
    return directory


def census(directory):
    # Objects of earlier tests that wait in reference cycles (with a descriptor of theirs) are
    # collected first, so that their release is not counted as this test's doing.
    gc.collect()
    fds = sorted(os.listdir("/proc/self/fd"))
    with open("/proc/self/maps") as maps:
        mapped = sorted(line.split(None, 5)[-1] for line in maps if len(line.split(None, 5)) == 6)
    return fds, mapped, sorted(os.listdir(directory))


def expect_clean_failure(directory, exception, message, call):
    call_once = lambda: pytest.raises(exception, match=message)  # noqa: E731
    with call_once():
        call()  # warm-up: lazy imports and caches settle before the census
    before = census(directory)
    with call_once():
        call()
    assert census(directory) == before


@pytest.fixture
def artifact_file(tmp_path):
    artifact = seal(2)["artifact"]
    path = tmp_path / "artifact.bcs2"
    path.write_bytes(artifact)
    return artifact, path


# ---- file refusals ---------------------------------------------------------------------------------

def test_directory_and_empty_file(tmp_path, private_tmp):
    empty = tmp_path / "empty.bcs2"
    empty.write_bytes(b"")
    digest = hashlib.sha256(b"").hexdigest()
    for opener in (Store.open_path, lambda p: Store.open_verified_path(p, digest)):
        expect_clean_failure(private_tmp, OSError, "^training artifact must be a regular file$",
                             lambda: opener(str(tmp_path)))
        expect_clean_failure(private_tmp, OSError, "^training artifact is empty$", lambda: opener(empty))
    missing = str(tmp_path / "missing")
    expect_clean_failure(private_tmp, OSError, "^open %s: " % missing, lambda: Store.open_path(missing))


def test_exclusively_locked_file_is_refused_at_once(artifact_file, private_tmp):
    artifact, path = artifact_file
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, sys\nf = open(sys.argv[1], 'rb')\nfcntl.flock(f, fcntl.LOCK_EX)\n"
         "print('locked', flush=True)\nsys.stdin.read()\n", str(path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "locked"
        message = "^acquire nonblocking shared lock for training artifact %s: " % path
        digest = hashlib.sha256(artifact).hexdigest()
        expect_clean_failure(private_tmp, OSError, message, lambda: Store.open_path(path))
        expect_clean_failure(private_tmp, OSError, message, lambda: Store.open_verified_path(path, digest))
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    assert Store.open_path(path).row_count == 3


def test_verified_store_holds_its_shared_lock(artifact_file):
    artifact, path = artifact_file
    store = Store.open_verified_path(path, hashlib.sha256(artifact).hexdigest())
    with open(path, "rb") as other:
        with pytest.raises(BlockingIOError):
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        del store
        fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)


def test_private_copy_leaves_no_name_and_releases_the_source(artifact_file, private_tmp):
    _, path = artifact_file
    store = Store.open_path(path)
    assert os.listdir(private_tmp) == []
    with open(path, "rb") as other:
        fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)  # the source lock was released after the copy
    assert store.row_numpy(key(0x10)).size == 64


def test_rewrite_under_verified_store_is_caught(artifact_file, private_tmp):
    artifact, path = artifact_file
    store = Store.open_verified_path(path, hashlib.sha256(artifact).hexdigest())
    row = store.row_numpy(key(0x10)).tobytes()
    offset = artifact.index(row)
    damaged = bytearray(artifact)
    damaged[offset] ^= 0xFF
    with open(path, "r+b") as writer:  # a writer that ignores the advisory lock
        writer.write(damaged)
    sealed = store.row_info(key(0x10))["payload"]
    message = "^training row payload changed after validation: expected %s, got [0-9a-f]{64}$" % sealed
    expect_clean_failure(private_tmp, ValueError, message, lambda: store.row_numpy(key(0x10)))
    with pytest.raises(ValueError, match="payload changed after validation"):
        store.batch_numpy([key(0x11), key(0x10)])
    assert store.row_numpy(key(0x11)).size == 64  # unchanged rows still read


def test_digest_refusals(artifact_file, private_tmp):
    artifact, path = artifact_file
    digest = hashlib.sha256(artifact).hexdigest()
    expect_clean_failure(private_tmp, ValueError,
                         "^expected_artifact_sha256 must be a lowercase 64-digit SHA-256$",
                         lambda: Store.open_verified_path(tmp_missing(path), digest.upper()))
    wrong = "0" * 64
    expect_clean_failure(private_tmp, ValueError,
                         "^training artifact SHA-256 mismatch: expected %s, got %s$" % (wrong, digest),
                         lambda: Store.open_verified_path(path, wrong))


def tmp_missing(path):
    return str(path) + ".missing"  # never opened: the digest is checked first


@pytest.mark.parametrize("bad", [b"a\0b", "a\0b", 5, None])
def test_path_arguments(bad):
    with pytest.raises(TypeError, match="argument 'path'"):
        Store.open_path(bad)


# ---- corruption sweep ------------------------------------------------------------------------------

def small_artifact():
    return seal(1, count=1, row_bytes=4)["artifact"]


def test_every_single_byte_change_is_refused(tmp_path, private_tmp):
    artifact = small_artifact()
    path = tmp_path / "damaged.bcs2"
    fd = os.open(path, os.O_RDWR | os.O_CREAT)
    try:
        os.write(fd, artifact)
        before = census(private_tmp)
        for offset in range(len(artifact)):
            if 32 <= offset < 40:
                continue  # the reserved header bytes are never read
            damaged = bytearray(artifact)
            damaged[offset] ^= 0x01 if offset % 2 else 0x80
            damaged = bytes(damaged)
            with pytest.raises(ValueError):
                Store.open_bytes(damaged)
            os.pwrite(fd, damaged[offset:offset + 1], offset)
            with pytest.raises(ValueError):
                Store.open_verified_path(path, hashlib.sha256(damaged).hexdigest())
            os.pwrite(fd, artifact[offset:offset + 1], offset)
        assert census(private_tmp) == before
    finally:
        os.close(fd)
    # The reserved bytes are covered by no digest: changing them is accepted.
    reserved = bytearray(artifact)
    reserved[32:40] = b"\xff" * 8
    assert Store.open_bytes(bytes(reserved)).row_count == 1


def test_every_truncation_is_refused(tmp_path, private_tmp):
    artifact = small_artifact()
    path = tmp_path / "short.bcs2"
    before = census(private_tmp)
    for length in range(1, len(artifact)):
        short = artifact[:length]
        with pytest.raises(ValueError):
            Store.open_bytes(short)
        path.write_bytes(short)
        with pytest.raises(ValueError):
            Store.open_verified_path(path, hashlib.sha256(short).hexdigest())
        with pytest.raises(ValueError):
            Store.open_path(path)
    assert census(private_tmp) == before


def test_flipped_payload_byte_names_the_frame_digest():
    artifact = seal(1)["artifact"]
    store = Store.open_bytes(artifact)
    offset = artifact.index(store.row_numpy(key(0x10)).tobytes())
    damaged = bytearray(artifact)
    damaged[offset] ^= 0x01
    with pytest.raises(ValueError, match="^BCS2 error: .*FrameDigestMismatch"):
        Store.open_bytes(bytes(damaged))


def test_same_bytes_same_physical_digest(artifact_file):
    artifact, path = artifact_file
    digest = hashlib.sha256(artifact).hexdigest()
    assert {Store.open_bytes(artifact).physical_artifact_sha256, Store.open_path(path).physical_artifact_sha256,
            Store.open_verified_path(path, digest).physical_artifact_sha256} == {digest}
