"""TrainingWindowStore under damage and stress: every single-byte change and every truncation of a
sealed artifact of each snapshot version is refused by all three openers with the message of the
first failing check (named by an independent model of the decoders); threads share one verified
store; files are locked, rewritten and starved of temporary space without anything leaking."""

import collections
import fcntl
import gc
import hashlib
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

import blake3
import numpy
import pytest

import kova
from hardening_util import census, decode_in_memory, expected_refusal, payload_identity, sha256_hex
from store_inputs import key, request, seal

Store = kova.TrainingWindowStore
VERSIONS = (1, 2, 3, 4)
BACKINGS = ("bytes-zero-copy", "path-private-validation", "path-verified-read")
RESERVED = range(32, 40)  # the reserved header bytes, covered by no check
# Header bytes whose value is an enumeration or a registry key (profile, root kind, storage contract,
# privacy mode, integrity): every small value is a different case there.
ENUMERATED_HEADER = {16, 17, 18, 19, 40, 41, 42, 43}
ENUMERATED_ENTRY = {80, 81}  # frame kind and encoding of an index entry


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """A fresh directory that is the process's temporary directory while the test runs; on a memory
    file system where there is one, since the sweep creates thousands of private copies."""
    parent = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else str(tmp_path)
    directory = tempfile.mkdtemp(prefix="kova-hardening-", dir=parent)
    monkeypatch.setenv("TMPDIR", directory)
    monkeypatch.setattr(tempfile, "tempdir", None)
    yield pathlib.Path(directory)
    shutil.rmtree(directory, ignore_errors=True)


def small_artifact(version):
    """Three rows of four bytes (two share one payload), with a label payload from version 2 on."""
    return seal(version, count=3, row_bytes=4)["artifact"]


def regions(artifact):
    """Name of the region of every offset: header, catalog, payload or index."""
    catalog_length, index_offset = struct.unpack_from("<Q", artifact, 64)[0], struct.unpack_from("<Q", artifact, 72)[0]
    catalog_end = 128 + catalog_length

    def region(offset):
        if offset < 128:
            return "reserved" if offset in RESERVED else "header"
        if offset < catalog_end:
            return "catalog"
        return "payload" if offset < index_offset else "index"
    return region


def replacement_values(artifact, offset, region):
    """xor 0x01 everywhere; in the header and the index, where the value decides which check fails,
    also xor 0x80 and 0xFF, and every value up to 16 in enumerated fields."""
    original = artifact[offset]
    values = {original ^ 0x01}
    if region in ("header", "reserved", "index"):
        values |= {original ^ 0x80, 0xFF}
        index_offset, = struct.unpack_from("<Q", artifact, 72)
        in_entry = region == "index" and offset >= index_offset + 48
        if offset in ENUMERATED_HEADER or (in_entry and (offset - index_offset - 48) % 128 in ENUMERATED_ENTRY):
            values |= set(range(17))
    values.discard(original)
    return sorted(values)


class Sweep:
    """Opens each damaged image through the three openers and compares the outcome with the model."""

    def __init__(self, artifact, path):
        self.artifact = artifact
        self.original = decode_in_memory(artifact)
        self.path = path
        self.counts = {b: collections.Counter() for b in BACKINGS}
        self.by_region = collections.Counter()
        self.disagreements = []  # memory and file validation report different first checks
        self.faults = []

    def open(self, backing, image):
        if backing == "bytes-zero-copy":
            return Store.open_bytes(image)
        if backing == "path-private-validation":
            return Store.open_path(self.path)
        return Store.open_verified_path(str(self.path), sha256_hex(image))

    def case(self, label, image, region):
        messages = {}
        in_memory = expected_refusal(image, self.original, "bytes-zero-copy")
        for backing in BACKINGS:
            if backing == "bytes-zero-copy" or (backing == "path-private-validation" and image):
                expected = in_memory
            else:
                expected = expected_refusal(image, self.original, backing)
            counts = self.counts[backing]
            counts["tried"] += 1
            try:
                store = self.open(backing, image)
            except (ValueError, OSError) as error:
                counts["refused"] += 1
                messages[backing] = str(error)
                if expected is None or type(error) is not expected.kind or str(error) != expected.message:
                    self.faults.append((label, backing, region, repr(error), expected and expected.message))
                continue
            if region == "reserved":
                counts["accepted-reserved"] += 1
            if expected is not None or not self.same_content(store, image):
                self.faults.append((label, backing, region, "accepted", expected and expected.message))
        self.by_region[region] += 1
        if messages.get("bytes-zero-copy") != messages.get("path-private-validation") and image:
            self.faults.append((label, "bytes/path", region, messages.get("bytes-zero-copy"),
                                messages.get("path-private-validation")))
        if messages.get("path-verified-read") != messages.get("bytes-zero-copy"):
            self.disagreements.append((label, messages.get("bytes-zero-copy"), messages.get("path-verified-read")))

    def same_content(self, store, image):
        reference = Store.open_bytes(self.artifact)
        return (store.snapshot_id == reference.snapshot_id and store.physical_artifact_sha256 == sha256_hex(image)
                and [store.row_numpy(i).tobytes() for i in store.row_ids]
                == [reference.row_numpy(i).tobytes() for i in reference.row_ids])


@pytest.mark.parametrize("version", VERSIONS)
def test_every_byte_change_and_truncation_is_refused_by_its_first_failing_check(version, tmp_path, private_tmp):
    artifact = small_artifact(version)
    region = regions(artifact)
    path = tmp_path / "damaged.bcs2"
    path.write_bytes(artifact)
    sweep = Sweep(artifact, path)
    started = time.perf_counter()
    fd = os.open(path, os.O_RDWR)
    try:
        sweep.case("warm-up", artifact, "none")  # lazy imports settle before the census
        before = census(private_tmp)
        for offset in range(len(artifact)):
            where = region(offset)
            for value in replacement_values(artifact, offset, where):
                damaged = artifact[:offset] + bytes([value]) + artifact[offset + 1:]
                os.pwrite(fd, damaged[offset:offset + 1], offset)
                sweep.case("byte %d = 0x%02x" % (offset, value), damaged, where)
                os.pwrite(fd, artifact[offset:offset + 1], offset)
        for length in range(len(artifact) - 1, -1, -1):  # shortening only: the kept bytes stay the artifact's
            os.ftruncate(fd, length)
            sweep.case("truncated to %d" % length, artifact[:length], "truncation")
        os.ftruncate(fd, 0)
        os.pwrite(fd, artifact, 0)
        after = census(private_tmp)
    finally:
        os.close(fd)
    elapsed = time.perf_counter() - started
    assert not sweep.faults, "%d faults, first ones: %s" % (len(sweep.faults), sweep.faults[:10])
    assert after == before
    for backing, counts in sweep.counts.items():
        # Only the reserved bytes are ever accepted, and every change to them is.
        assert counts["accepted-reserved"] == sweep.by_region["reserved"]
        assert counts["tried"] == counts["refused"] + counts["accepted-reserved"] + 1  # + the warm-up
    print("\nversion %d, %d bytes, %.2f s; cases per region %s" % (version, len(artifact), elapsed,
                                                                    dict(sweep.by_region)))
    for backing, counts in sweep.counts.items():
        print("  %-24s tried %6d  refused %6d  accepted-reserved %3d" % (
            backing, counts["tried"] - 1, counts["refused"], counts["accepted-reserved"]))
    print("  memory and file validation name different first checks in %d cases, e.g. %s" % (
        len(sweep.disagreements), sweep.disagreements[:3]))


@pytest.mark.parametrize("version", VERSIONS)
def test_region_classification_of_single_byte_changes(version):
    """A coarse expectation, independent of the decoder model: a changed catalog byte is a catalog
    digest mismatch, a changed payload byte a frame digest mismatch, a changed magic byte BadMagic."""
    artifact = small_artifact(version)
    region = regions(artifact)
    expected = {"catalog": "BCS2 error: CatalogDigestMismatch", "payload": "BCS2 error: FrameDigestMismatch"}
    for offset in range(len(artifact)):
        where = region(offset)
        damaged = artifact[:offset] + bytes([artifact[offset] ^ 0x01]) + artifact[offset + 1:]
        if where in expected or offset < 8:
            with pytest.raises(ValueError) as caught:
                Store.open_bytes(damaged)
            assert str(caught.value) == expected.get(where, "BCS2 error: BadMagic"), offset


def with_catalog_digest(image, index_offset, catalog_length):
    """The image with its index's catalog digest recomputed, as a forger who edits the catalog would."""
    digest = blake3.blake3(image[128:128 + catalog_length]).digest()
    return image[:index_offset + 16] + digest + image[index_offset + 48:]


@pytest.mark.parametrize("version", VERSIONS)
def test_snapshot_document_changes_behind_a_recomputed_catalog_digest_are_refused(version, tmp_path, private_tmp):
    """The container no longer notices a changed snapshot document once its digest is recomputed; the
    snapshot checks must: every byte change is refused (never a container error), a document that
    is no longer JSON with a serialization error, and the three openers agree."""
    artifact = small_artifact(version)
    catalog_length, index_offset = struct.unpack_from("<QQ", artifact, 64)[0], struct.unpack_from("<Q", artifact, 72)[0]
    document_at = 128 + artifact[128:128 + catalog_length].index(b'{"')
    document_end = 128 + catalog_length - 3 - 32 - 2  # key 2 (head, 32 bytes), key 3 (empty array)
    assert json.loads(artifact[document_at:document_end])["schema"].endswith("-v%d" % version)
    path = tmp_path / "forged.bcs2"
    before = census(private_tmp)
    seen = collections.Counter()
    for offset in range(document_at, document_end):
        damaged = artifact[:offset] + bytes([artifact[offset] ^ 0x01]) + artifact[offset + 1:]
        forged = with_catalog_digest(damaged, index_offset, catalog_length)
        with pytest.raises(ValueError) as caught:
            Store.open_bytes(forged)
        message = str(caught.value)
        assert not message.startswith("BCS2 error"), (offset, message)
        try:
            json.loads(forged[document_at:document_end])
        except ValueError:
            assert message.startswith("serialization error: "), (offset, message)
        seen[message.split(":")[0]] += 1
        if offset % 16 == 0:  # the file openers on every 16th offset, to stay fast
            path.write_bytes(forged)
            for opener in (lambda: Store.open_path(path),
                           lambda: Store.open_verified_path(path, sha256_hex(forged))):
                with pytest.raises(ValueError) as other:
                    opener()
                assert str(other.value) == message, offset
    assert census(private_tmp) == before
    print("\nversion %d: %d document bytes, refusals %s" % (version, document_end - document_at,
                                                           dict(seen.most_common(6))))


# ---- threads ------------------------------------------------------------------------------------------

THREAD_ELEMENTS = [("u8", "not-applicable", "u1"), ("i16", "little", "<i2"), ("f32", "big", ">f4"),
                   ("f64", "little", "<f8"), ("u64", "big", ">u8"), ("bool", "not-applicable", "?")]


def payload_id(element, data):
    return payload_identity(element, data).hex()


def threaded_request(rows=12):
    """A replay-ready snapshot whose rows have several element types and sizes from 8 bytes to 24 KiB."""
    req = request(4)
    req["rows"] = []
    for i in range(rows):
        element, order, dtype = THREAD_ELEMENTS[i % len(THREAD_ELEMENTS)]
        width = numpy.dtype(dtype).itemsize
        count = (8 << (i % 12)) // width or 1
        data = bytes((j * 31 + i) % 2 if element == "bool" else (j * 31 + i * 7) & 0xFF for j in range(count * width))
        req["rows"].append({"logical_id": key(0x10 + i), "group": key(0x11), "label": key(0x22), "split": key(0x33),
                            "element": element, "byte_order": order, "shape": [count], "payload": data})
    return req


def test_threads_share_one_verified_store(tmp_path, private_tmp):
    req = threaded_request()
    artifact = kova.seal_training_snapshot(**req)["artifact"]
    path = tmp_path / "shared.bcs2"
    path.write_bytes(artifact)
    digest = sha256_hex(artifact)
    expected = {r["logical_id"]: (r["element"], r["payload"]) for r in req["rows"]}
    ids = sorted(expected)
    plan_digests = (hashlib.sha256(b"".join(expected[i][1] for i in ids)).hexdigest(),
                    hashlib.sha256(b"".join(i.encode() + b"\0" for i in ids)).hexdigest())

    def check(logical_id, array):
        element, data = expected[logical_id]
        assert not array.flags.writeable and type(array.base) is bytes
        assert payload_id(element, array.tobytes()) == payload_id(element, data)

    store = Store.open_verified_path(path, digest)
    store.execute_training_plan(activation_barrier=0)  # warm-up: lazy names and imports
    before = census(private_tmp)
    receipts, errors = [], []
    start = threading.Barrier(6)

    def reader(seed):
        try:
            start.wait()
            for step in range(30):
                logical_id = ids[(seed * 5 + step) % len(ids)]
                check(logical_id, store.row_numpy(logical_id))
                order = ids[seed:] + ids[:seed]
                for logical_id, array in zip(order, store.batch_numpy(order)):
                    check(logical_id, array)
                if step % 10 == seed % 10:
                    receipts.append(store.execute_training_plan(activation_barrier=0))
                if seed == 0 and step % 5 == 0:  # more stores of the same file share its lock meanwhile
                    other = Store.open_verified_path(str(path), digest)
                    check(ids[-1], other.row_numpy(ids[-1]))
        except BaseException as error:  # noqa: BLE001 -- reported by the main thread
            errors.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter allows
    try:
        threads = [threading.Thread(target=reader, args=(n,)) for n in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
    finally:
        sys.setswitchinterval(interval)
    assert not errors, errors[:3]
    assert receipts and all(r == receipts[0] for r in receipts)
    assert (receipts[0]["logical_payload_sha256"], receipts[0]["row_ids_sha256"]) == plan_digests
    assert receipts[0]["row_count"] == len(ids) and receipts[0]["physical_artifact_sha256"] == digest
    gc.collect()
    assert census(private_tmp) == before
    del store
    gc.collect()
    with open(path, "rb") as probe:  # every shared lock was released with its store
        fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)


# ---- files: locks, writers that ignore them, temporary space -------------------------------------------

LOCK_HOLDER = """
import fcntl, sys
f = open(sys.argv[1], "rb")
fcntl.flock(f, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()
"""

LOCKED_OPENER = """
import signal, sys, time
sys.path[:0] = sys.argv[1:3]
import kova
from hardening_util import census
signal.alarm(20)  # a blocking lock would hang here; the alarm ends the child instead
path, digest = sys.argv[3], sys.argv[4]
for opener in (lambda: kova.TrainingWindowStore.open_path(path),
               lambda: kova.TrainingWindowStore.open_verified_path(path, digest)):
    before = census()
    started = time.monotonic()
    try:
        opener()
        print("accepted")
    except OSError as error:
        print("%.3f %s" % (time.monotonic() - started, error))
    assert census() == before
"""


def test_exclusive_lock_of_another_process_refuses_at_once(tmp_path):
    """Both path openers, in a child that a blocking lock would leave hanging, refuse a file that a
    second process holds under an exclusive lock, at once and with the lock message."""
    artifact = small_artifact(1)
    path = tmp_path / "locked.bcs2"
    path.write_bytes(artifact)
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "locked"
        here = os.path.dirname(__file__)
        child = subprocess.run([sys.executable, "-c", LOCKED_OPENER, os.path.dirname(kova.__file__), here, str(path),
                                sha256_hex(artifact)], capture_output=True, text=True, timeout=60)
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    lines = child.stdout.splitlines()
    assert child.returncode == 0 and len(lines) == 2, child.stderr
    for line in lines:
        elapsed, message = line.split(" ", 1)
        assert message.startswith("acquire nonblocking shared lock for training artifact %s: " % path)
        assert "temporarily unavailable" in message or "would block" in message.lower()
        assert float(elapsed) < 5.0  # refused without waiting for the holder


def rewrite(path, offset, value):
    """A writer that ignores the advisory lock: one byte, in place."""
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, bytes([value]), offset)
    finally:
        os.close(fd)


def test_rewrite_under_open_stores(tmp_path, private_tmp):
    """A changed payload under a verified-read store is caught by every row road (row, batch, plan
    execution); the private copy of open_path does not see the change; a truncated file is a read error."""
    req = threaded_request(rows=6)
    artifact = kova.seal_training_snapshot(**req)["artifact"]
    path = tmp_path / "rewritten.bcs2"
    path.write_bytes(artifact)
    verified = Store.open_verified_path(path, sha256_hex(artifact))
    private = Store.open_path(path)
    target = req["rows"][3]
    logical_id, sealed = target["logical_id"], payload_id(target["element"], target["payload"])
    offset = artifact.index(target["payload"])
    verified.execute_training_plan(activation_barrier=0)  # warm-up before the census
    before = census(private_tmp)
    rewrite(path, offset + 1, artifact[offset + 1] ^ 0x40)
    actual = payload_id(target["element"], target["payload"][:1] + bytes([target["payload"][1] ^ 0x40])
                        + target["payload"][2:])
    changed = "training row payload changed after validation: expected %s, got %s" % (sealed, actual)
    for call in (lambda: verified.row_numpy(logical_id), lambda: verified.batch_numpy(verified.row_ids)):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == changed
    with pytest.raises(ValueError) as caught:
        verified.execute_training_plan(activation_barrier=0)
    assert str(caught.value) == "held training payload mismatch: expected %s, got %s" % (sealed, actual)
    assert private.row_numpy(logical_id).tobytes() == target["payload"]  # its own copy, verified once
    assert private.execute_training_plan(activation_barrier=0)["row_count"] == 6
    # Cut the file inside the payloads: a read of a row past the end is an input/output failure.
    os.truncate(path, offset + 1)
    with pytest.raises(OSError) as caught:
        verified.row_numpy(logical_id)
    assert str(caught.value).startswith("read training row: ")
    with pytest.raises(OSError) as caught:
        verified.execute_training_plan(activation_barrier=0)
    assert str(caught.value).startswith("read training row: ")
    gc.collect()
    assert census(private_tmp) == before


RACING_WRITER = """
import os, sys
path, action, offset, opener, threshold = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])

def bytes_read():
    with open("/proc/%s/io" % opener) as io:
        return next(int(line.split()[1]) for line in io if line.startswith("rchar:"))

sys.stdin.readline()
base = bytes_read()
print("armed", flush=True)
while bytes_read() - base < threshold:
    pass
fd = os.open(path, os.O_RDWR)  # ignores the advisory lock
if action == "flip":
    os.pwrite(fd, bytes([os.pread(fd, 1, offset)[0] ^ 0x01]), offset)
elif action == "append":
    os.pwrite(fd, b"\\0", offset)
else:
    os.ftruncate(fd, offset)
os.close(fd)
print("written", flush=True)
"""

RACE_SIZE = 32 << 20


@pytest.fixture(scope="module")
def large_artifact():
    """One row of 32 MiB: reading it takes long enough for a writer to strike inside a chosen pass."""
    data = bytes(range(256)) * (RACE_SIZE // 256)
    req = request(1, count=1, row_bytes=4)
    req["rows"][0].update(shape=[RACE_SIZE], payload=data)
    artifact = kova.seal_training_snapshot(**req)["artifact"]
    return artifact, artifact.index(data[:4096])


# opener, what the writer does, where, when (bytes the opener has read, in artifact lengths), message.
# The reads of open_verified_path are: the first hash (one length), the validation pass (one
# length), the second hash; open_path reads the file once while copying it.
RACES = [
    ("verified", "flip", "payload", 1.125,
     "training artifact changed during validation: expected {first}, got {second}"),
    ("verified", "append", "end", 1.125, "training artifact changed size during validation"),
    ("private", "append", "end", 0.125, "training artifact changed size during validation"),
    ("private", "truncate", "end-1", 0.125, "training artifact changed size during validation"),
]


@pytest.mark.parametrize("opener,action,where,when,message", RACES, ids=["-".join(r[:2]) for r in RACES])
def test_writer_striking_while_a_store_opens_is_refused(opener, action, where, when, message, large_artifact,
                                                        tmp_path, private_tmp):
    """A writer that ignores the lock changes the file while a store is being opened: a payload byte
    after the validation pass has read it and before the second full hash does (only the second hash
    can see it), or the length during the validation or during the private copy. The writer watches
    the opener's read count (/proc/<pid>/io) to strike inside the chosen pass; a strike that lands too
    late (the open succeeds) is retried."""
    if not os.path.exists("/proc/self/io"):
        pytest.skip("no per-process read accounting (/proc/<pid>/io) to time the writer")
    artifact, payload_at = large_artifact
    offset = {"payload": payload_at + 16, "end": len(artifact), "end-1": len(artifact) - 1}[where]
    if action == "flip":
        changed = artifact[:offset] + bytes([artifact[offset] ^ 0x01]) + artifact[offset + 1:]
    else:
        changed = artifact + b"\0" if action == "append" else artifact[:-1]
    expected = message.format(first=sha256_hex(artifact), second=sha256_hex(changed))
    path = tmp_path / "raced.bcs2"
    before = None
    for attempt in range(3):
        path.write_bytes(artifact)
        writer = subprocess.Popen(
            [sys.executable, "-c", RACING_WRITER, str(path), action, str(offset), str(os.getpid()),
             str(int(len(artifact) * when))], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            writer.stdin.write("go\n")
            writer.stdin.flush()
            assert writer.stdout.readline().strip() == "armed"
            before = before or census(private_tmp)
            try:
                if opener == "verified":
                    store = Store.open_verified_path(path, sha256_hex(artifact))
                else:
                    store = Store.open_path(path)
            except OSError as error:
                refusal = str(error)
                break
            del store  # the writer struck after the opener was done: try again
        finally:
            assert writer.stdout.readline().strip() == "written"
            writer.wait(timeout=60)
    else:
        pytest.skip("the writer never struck inside the opening pass it aimed at")
    assert refusal == expected
    assert path.read_bytes() == changed
    assert census(private_tmp) == before
    with open(path, "rb") as probe:  # the refused opener released its shared lock
        fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("\nstruck on attempt %d" % (attempt + 1))


TEMPORARY_SPACE_CHILD = """
import fcntl, json, os, resource, signal, subprocess, sys
sys.path[:0] = sys.argv[1:3]
mode, source, directory = sys.argv[3:6]
if mode == "read-only":
    subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "kova-hardening", directory], check=True)
elif mode == "full":
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "kova-hardening", directory], check=True)
elif mode == "file-size-limit":
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
elif mode == "unwritable":
    os.chmod(directory, 0o555)
os.environ["TMPDIR"] = directory
import kova
from hardening_util import census

def attempt():
    try:
        kova.TrainingWindowStore.open_path(source)
        return "accepted"
    except OSError as error:
        return str(error)

attempt()  # warm-up
before, free = census(directory), os.statvfs(directory).f_bfree
message = attempt()
with open(source, "rb") as probe:
    fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)  # the source lock was released
print(json.dumps({"message": message, "clean": census(directory) == before,
                  "space_returned": os.statvfs(directory).f_bfree == free}))
"""


def can_mount_privately():
    if os.geteuid() != 0:
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
    return probe.returncode == 0


TEMPORARY_SPACE_CASES = [  # mode, needs a private mount, expected message
    ("read-only", True, "create private validation file: Read-only file system"),
    ("unwritable", False, "create private validation file: Permission denied"),
    ("full", True, "copy training artifact into private file: No space left on device"),
    ("file-size-limit", False, "copy training artifact into private file: File too large"),
]


@pytest.mark.parametrize("mode,mounts,message", TEMPORARY_SPACE_CASES, ids=[c[0] for c in TEMPORARY_SPACE_CASES])
def test_temporary_directory_unwritable_or_full(mode, mounts, message, tmp_path):
    """open_path in a child whose temporary directory is a read-only or a tiny (64 KiB) memory file
    system in a private mount namespace, a directory without write permission, or whose file-size
    limit stops the copy: it fails with its message, leaves no name and no used space behind,
    keeps no descriptor or mapping and releases the source's lock."""
    if mounts and not can_mount_privately():
        pytest.skip("mounting a file system needs root and a private mount namespace")
    if mode == "unwritable" and os.geteuid() == 0:
        pytest.skip("permission bits do not bind root; the read-only file system case covers it")
    req = request(1, count=4, row_bytes=64 << 10)  # a 256 KiB artifact: larger than the full file system
    for i, row in enumerate(req["rows"]):
        row["payload"] = bytes([i]) * (64 << 10)
    source = tmp_path / "artifact.bcs2"
    source.write_bytes(kova.seal_training_snapshot(**req)["artifact"])
    directory = tmp_path / "tmp"
    directory.mkdir()
    command = [sys.executable, "-c", TEMPORARY_SPACE_CHILD, os.path.dirname(kova.__file__),
               os.path.dirname(__file__), mode, str(source), str(directory)]
    if mounts:
        command = ["unshare", "--mount", "--propagation", "private"] + command
    child = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout.splitlines()[-1])
    assert result == {"message": message, "clean": True, "space_returned": True}
    assert os.listdir(directory) == []


def test_temporary_directory_missing_or_not_a_directory(tmp_path, monkeypatch):
    source = tmp_path / "artifact.bcs2"
    source.write_bytes(small_artifact(2))
    not_a_directory = tmp_path / "plain-file"
    not_a_directory.write_bytes(b"")
    for directory, text in ((tmp_path / "missing", "No such file or directory"),
                            (not_a_directory, "Not a directory")):
        monkeypatch.setenv("TMPDIR", str(directory))
        for attempt in range(2):  # the first settles lazy state before the census
            before = census(tmp_path)
            with pytest.raises(OSError) as caught:
                Store.open_path(source)
            assert str(caught.value) == "create private validation file: " + text
            assert attempt == 0 or census(tmp_path) == before
    with open(source, "rb") as probe:
        fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)


def test_special_files_and_links(tmp_path, private_tmp):
    """A FIFO (which a blocking open would wait on forever), a character device and a symbolic link
    loop are refused at once with their messages; a symbolic link to an artifact opens it."""
    artifact = small_artifact(1)
    target = tmp_path / "artifact.bcs2"
    target.write_bytes(artifact)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    loop = tmp_path / "loop"
    os.symlink(loop, loop)
    link = tmp_path / "link.bcs2"
    os.symlink(target, link)
    digest = sha256_hex(artifact)
    openers = (Store.open_path, lambda p: Store.open_verified_path(p, digest))
    for attempt in range(2):  # the first settles lazy state before the census
        before = census(private_tmp)
        for opener in openers:
            for path in (fifo, "/dev/null"):
                with pytest.raises(OSError) as caught:
                    opener(path)
                assert str(caught.value) == "training artifact must be a regular file"
            with pytest.raises(OSError) as caught:
                opener(loop)
            assert str(caught.value) == "open %s: Too many levels of symbolic links" % loop
            assert opener(link).physical_artifact_sha256 == digest
        gc.collect()
        assert attempt == 0 or census(private_tmp) == before
