"""TrainingWindowStore.open_lazy_path: the header, catalog and index are verified at open, every row
and label payload when it is read; the file's shared lock is held for the store's life; every refusal
leaves nothing behind."""

import fcntl
import hashlib
import os
import struct
import threading

import numpy as np
import pytest

import kova
from store_inputs import key, seal
from test_store_files import census, expect_clean_failure, private_tmp  # noqa: F401  (fixture)
from test_store_hardening import payload_id, threaded_request

Store = kova.TrainingWindowStore
CONCEPT = "kova.stage"


@pytest.fixture
def sealed_file(tmp_path):
    sealed = seal(4)
    path = tmp_path / "artifact.bcs2"
    path.write_bytes(sealed["artifact"])
    return sealed, path


def stores(sealed, path):
    verified = Store.open_verified_path(path, hashlib.sha256(sealed["artifact"]).hexdigest())
    return verified, Store.open_lazy_path(path, sealed["snapshot_id"])


def test_every_read_path_delivers_what_the_verified_store_does(sealed_file):
    sealed, path = sealed_file
    verified, lazy = stores(sealed, path)
    assert lazy.backing == "path-lazy-verified"
    assert lazy.materializes_rows is True
    assert lazy.physical_artifact_sha256 is None
    for name in ("snapshot_id", "spec_id", "row_ids", "row_count", "profile", "dataset_roots", "decision_log_id",
                 "training_program_id", "training_spec", "semantic_descriptors", "training_sampler"):
        assert getattr(lazy, name) == getattr(verified, name), name
    table, want = lazy.row_table(), verified.row_table()
    assert table.keys() == want.keys()
    for column in table:
        assert all(np.array_equal(a, b) for a, b in zip(table[column], want[column], strict=True)) \
            if isinstance(table[column], list) else np.array_equal(table[column], want[column]), column
    ids = lazy.row_ids
    for logical_id in ids:
        info = lazy.row_info(logical_id)
        assert info["backing"] == "path-lazy-verified"
        assert {k: v for k, v in info.items() if k != "backing"} == \
            {k: v for k, v in verified.row_info(logical_id).items() if k != "backing"}
        for read in (lambda s: s.row_numpy(logical_id), lambda s: s.row_numpy_widened(logical_id)):
            got, want = read(lazy), read(verified)
            assert got.dtype == want.dtype and np.array_equal(got, want) and not got.flags.writeable
    for read in (lambda s: s.batch_numpy(ids[::-1]), lambda s: s.batch_numpy_widened(ids)):
        assert all(np.array_equal(a, b) for a, b in zip(read(lazy), read(verified), strict=True))
    label = lazy.row_label_payload_numpy(key(0x10), CONCEPT)
    assert np.array_equal(label, verified.row_label_payload_numpy(key(0x10), CONCEPT))
    assert lazy.row_label_payload_info(key(0x10), CONCEPT)["payload"] == \
        verified.row_label_payload_info(key(0x10), CONCEPT)["payload"]
    assert lazy.compile_epoch(0, key(0x77)) == verified.compile_epoch(0, key(0x77))


def test_execution_is_refused_without_a_physical_digest(sealed_file):
    sealed, path = sealed_file
    lazy = Store.open_lazy_path(path, sealed["snapshot_id"])
    message = ("^training plan execution requires the artifact's physical SHA-256, which a path-lazy-verified "
               "store does not hash: open the artifact with open_path or open_verified_path$")
    with pytest.raises(ValueError, match=message):
        lazy.execute_training_plan(0)
    with pytest.raises(ValueError, match=message):
        lazy.execute_training_epoch(0, key(0x77), 0)


def test_the_shared_lock_lives_as_long_as_the_store(sealed_file):
    sealed, path = sealed_file
    store = Store.open_lazy_path(os.fsencode(path), sealed["snapshot_id"])
    with open(path, "rb") as other:
        with pytest.raises(BlockingIOError):
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        del store
        fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)


def test_refusals_at_open_leave_nothing_behind(sealed_file, tmp_path, private_tmp):  # noqa: F811
    sealed, path = sealed_file
    artifact, snapshot = sealed["artifact"], sealed["snapshot_id"]
    bad_id = "^expected_snapshot_id must be a lowercase 64-digit content identity$"
    for text in ("", snapshot.upper(), snapshot[:-1], snapshot + "0", "g" * 64):
        expect_clean_failure(private_tmp, ValueError, bad_id, lambda: Store.open_lazy_path(str(path) + ".no", text))
    other = seal(3)["snapshot_id"]
    expect_clean_failure(private_tmp, ValueError,
                         "^training snapshot identity mismatch: expected %s, got %s$" % (other, snapshot),
                         lambda: Store.open_lazy_path(path, other))
    missing = str(tmp_path / "missing")
    expect_clean_failure(private_tmp, OSError, "^open %s: " % missing, lambda: Store.open_lazy_path(missing, snapshot))
    expect_clean_failure(private_tmp, OSError, "^training artifact must be a regular file$",
                         lambda: Store.open_lazy_path(tmp_path, snapshot))
    with open(path, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        expect_clean_failure(private_tmp, OSError,
                             "^acquire nonblocking shared lock for training artifact %s: " % path,
                             lambda: Store.open_lazy_path(path, snapshot))
    damaged = tmp_path / "damaged.bcs2"
    cases = [(artifact[:n], "BCS2 error") for n in (1, 127, 128, 200, len(artifact) - 1)]
    # The magic, the profile, the catalog's first byte, the index block's magic and the last
    # entry's payload offset (the header's u64 at 72 is the index offset).
    index = struct.unpack_from("<Q", artifact, 72)[0]
    for offset in (0, 20, 128, index, len(artifact) - 128 + 64):
        flipped = bytearray(artifact)
        flipped[offset] ^= 0x01
        cases.append((bytes(flipped), "."))
    for data, message in cases:
        damaged.write_bytes(data)
        digest = hashlib.sha256(data).hexdigest()
        with pytest.raises(ValueError) as verified_refusal:
            Store.open_verified_path(damaged, digest)
        expect_clean_failure(private_tmp, ValueError, message, lambda: Store.open_lazy_path(damaged, snapshot))
        if message == ".":  # the same text as the verifying opener
            with pytest.raises(ValueError) as lazy_refusal:
                Store.open_lazy_path(damaged, snapshot)
            assert str(lazy_refusal.value) == str(verified_refusal.value)
    with pytest.raises(TypeError):
        Store.open_lazy_path(path, snapshot.encode())
    with pytest.raises(TypeError):
        Store.open_lazy_path(path)


def row_offset(artifact, store, logical_id):
    return artifact.index(store.row_numpy(logical_id).tobytes())


def test_a_damaged_row_is_refused_at_its_read_and_the_others_delivered(sealed_file, private_tmp):  # noqa: F811
    sealed, path = sealed_file
    artifact = sealed["artifact"]
    good = Store.open_bytes(artifact)
    offset = row_offset(artifact, good, key(0x10))
    damaged = bytearray(artifact)
    damaged[offset + 3] ^= 0x40
    path.write_bytes(damaged)
    store = Store.open_lazy_path(path, sealed["snapshot_id"])  # no payload is read at open
    expected = store.row_info(key(0x10))["payload"]
    message = "^training row payload changed after validation: expected %s, got [0-9a-f]{64}$" % expected
    for read in (lambda: store.row_numpy(key(0x10)), lambda: store.row_numpy_widened(key(0x10)),
                 lambda: store.batch_numpy([key(0x11), key(0x10)]),
                 lambda: store.batch_numpy_widened([key(0x12), key(0x10)])):
        expect_clean_failure(private_tmp, ValueError, message, read)
    for logical_id in (key(0x11), key(0x12)):
        assert np.array_equal(store.row_numpy(logical_id), good.row_numpy(logical_id))
    assert np.array_equal(store.row_label_payload_numpy(key(0x10), CONCEPT),
                          good.row_label_payload_numpy(key(0x10), CONCEPT))


def test_a_label_payload_changed_under_the_store_is_refused(sealed_file, private_tmp):  # noqa: F811
    sealed, path = sealed_file
    artifact = sealed["artifact"]
    store = Store.open_lazy_path(path, sealed["snapshot_id"])
    label = store.row_label_payload_numpy(key(0x10), CONCEPT).tobytes()
    offset = artifact.index(label)
    with open(path, "r+b") as writer:  # a writer that ignores the advisory lock
        writer.seek(offset)
        writer.write(bytes([label[0] ^ 0xFF]))
    expected = store.row_label_payload_info(key(0x10), CONCEPT)["payload"]
    expect_clean_failure(private_tmp, ValueError,
                         "^training label payload payload changed after validation: expected %s, got [0-9a-f]{64}$"
                         % expected, lambda: store.row_label_payload_numpy(key(0x10), CONCEPT))
    assert store.row_numpy(key(0x10)).size == 64
    os.truncate(path, offset)
    expect_clean_failure(private_tmp, OSError, "^read training row: unexpected end of file$",
                         lambda: store.row_numpy(key(0x12)))


def test_threads_share_one_lazy_store(tmp_path, private_tmp):  # noqa: F811
    req = threaded_request()
    sealed = kova.seal_training_snapshot(**req)
    path = tmp_path / "shared.bcs2"
    path.write_bytes(sealed["artifact"])
    expected = {r["logical_id"]: (r["element"], r["payload"]) for r in req["rows"]}
    ids = sorted(expected)
    store = Store.open_lazy_path(path, sealed["snapshot_id"])
    store.batch_numpy(ids)  # warm-up
    before = census(private_tmp)
    errors = []
    start = threading.Barrier(4)

    def reader(seed):
        try:
            start.wait()
            for step in range(30):
                order = ids[seed:] + ids[:seed]
                arrays = [store.row_numpy(order[step % len(order)])] + store.batch_numpy(order)
                for logical_id, array in zip([order[step % len(order)]] + order, arrays):
                    element, data = expected[logical_id]
                    assert not array.flags.writeable and type(array.base) is bytes
                    assert payload_id(element, array.tobytes()) == payload_id(element, data)
        except BaseException as error:  # noqa: BLE001 -- reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=reader, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not errors, errors[:3]
    assert census(private_tmp) == before
