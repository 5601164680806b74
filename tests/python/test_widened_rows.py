"""TrainingWindowStore.row_numpy_widened and batch_numpy_widened: BDF-like i24 rows (both byte orders)
as int32 arrays of their sign-extended samples from every opener, every other row exactly as the
plain methods give it, verification before anything is delivered, and the bounds of batch_numpy with
the byte bound counting what is materialized.

Expected samples come from int.from_bytes(..., signed=True) over the sealed bytes, payload identities
from the blake3 package."""

import gc
import hashlib
import os
import sys
import tempfile

import blake3
import numpy
import pytest

import kova
from store_inputs import key, request

Store = kova.TrainingWindowStore
NO_DTYPE = "^element type has no direct NumPy dtype$"

EDGES = [-(1 << 23), (1 << 23) - 1, -1, 0, 1, -2]


def payload_id(element, data):
    return blake3.blake3(b"kova.semantic-v1.payload\0" + element.encode() + b"\0" + data).hexdigest()


def packed_i24(values, order):
    return b"".join(int(v).to_bytes(3, order, signed=True) for v in values)


def unpacked_i24(data, order):
    return [int.from_bytes(data[i:i + 3], order, signed=True) for i in range(0, len(data), 3)]


def bdf_samples(count, seed):
    """Samples over the whole 24-bit range, the edges first."""
    rng = numpy.random.default_rng(seed)
    drawn = rng.integers(-(1 << 23), 1 << 23, size=count).tolist()
    return (EDGES + drawn)[:count]


def row(byte, element, order, shape, payload):
    return {"logical_id": key(byte), "group": key(1), "label": key(2), "split": key(3), "element": element,
            "byte_order": order, "shape": shape, "payload": payload}


# BDF-like windows: channels x samples, little-endian as BDF writes them, and big-endian; odd counts.
I24_ROWS = [  # id byte, byte order, shape
    (0x20, "little", [3, 7]), (0x21, "big", [2, 5]), (0x22, "little", [1]), (0x23, "big", [5, 1, 3]),
]


def i24_request():
    req = request(1)
    req["rows"] = [row(byte, "i24", order, shape, packed_i24(bdf_samples(int(numpy.prod(shape)), byte), order))
                   for byte, order, shape in I24_ROWS]
    req["rows"].append(row(0x30, "i16", "little", [2, 3], bytes(range(12))))
    req["rows"].append(row(0x31, "utf8", "not-applicable", [5], b"hello"))
    return req


@pytest.fixture(scope="module")
def sealed():
    req = i24_request()
    return req, kova.seal_training_snapshot(**req)["artifact"]


def open_all(artifact, directory):
    path = os.path.join(directory, "artifact.bcs2")
    with open(path, "wb") as f:
        f.write(artifact)
    return [Store.open_bytes(artifact), Store.open_path(path),
            Store.open_verified_path(path, hashlib.sha256(artifact).hexdigest())], path


def test_i24_rows_are_sign_extended_int32_from_every_opener(sealed, tmp_path):
    req, artifact = sealed
    stores, _ = open_all(artifact, tmp_path)
    ids = [key(byte) for byte, _, _ in I24_ROWS]
    for store in stores:
        batch_ids = [ids[2], ids[0], ids[3], ids[1], ids[0]]  # any order, a row twice
        batch = store.batch_numpy_widened(batch_ids)
        assert len(batch) == len(batch_ids)
        for logical_id, array in [(i, store.row_numpy_widened(i)) for i in ids] + list(zip(batch_ids, batch)):
            sealed_row = next(r for r in req["rows"] if r["logical_id"] == logical_id)
            expected = unpacked_i24(sealed_row["payload"], sealed_row["byte_order"])
            assert array.dtype == numpy.dtype(numpy.int32), store.backing
            assert array.shape == tuple(sealed_row["shape"])
            assert array.ravel().tolist() == expected
            assert not array.flags.writeable and array.flags.c_contiguous
            assert type(array.base) is bytes and len(array.base) == 4 * len(expected)
            assert array.base is not artifact
            with pytest.raises(ValueError):
                array.flags.writeable = True
            with pytest.raises(ValueError):
                array[(0,) * array.ndim] = 1
        # The edge samples survive both byte orders exactly.
        assert store.row_numpy_widened(ids[0]).ravel()[:6].tolist() == EDGES
        assert store.row_numpy_widened(ids[1]).ravel()[:6].tolist() == EDGES
    # Arrays own their bytes: they outlive the stores and the artifact.
    kept = [store.row_numpy_widened(ids[0]) for store in stores]
    del stores, artifact
    gc.collect()
    for array in kept:
        assert array.ravel()[:6].tolist() == EDGES


def test_plain_methods_keep_refusing_i24(sealed, tmp_path):
    _, artifact = sealed
    stores, _ = open_all(artifact, tmp_path)
    for store in stores:
        with pytest.raises(ValueError, match=NO_DTYPE):
            store.row_numpy(key(0x20))
        with pytest.raises(ValueError, match=NO_DTYPE):
            store.batch_numpy([key(0x30), key(0x20)])
        # utf8 has no NumPy dtype, widened or not.
        with pytest.raises(ValueError, match=NO_DTYPE):
            store.row_numpy_widened(key(0x31))
        with pytest.raises(ValueError, match=NO_DTYPE):
            store.batch_numpy_widened([key(0x20), key(0x31)])


# Every element with a direct NumPy dtype: element, byte order, shape, item size.
PLAIN_CASES = [
    ("i8", "not-applicable", [4], 1), ("u8", "not-applicable", [2, 3], 1), ("bool", "not-applicable", [3], 1),
    ("bytes", "not-applicable", [5], 1), ("i16", "big", [3], 2), ("u16", "little", [2, 2], 2),
    ("f16", "big", [2], 2), ("i32", "little", [3], 4), ("u32", "big", [1, 2], 4), ("f32", "little", [2, 3], 4),
    ("i64", "big", [2], 8), ("u64", "little", [1], 8), ("f64", "big", [3, 1], 8),
]


def test_other_elements_are_delivered_as_the_plain_methods_give_them(tmp_path):
    req = request(1)
    req["rows"] = [row(0x40 + i, element, order, shape,
                       bytes((j * 37 + i) % 2 if element == "bool" else (j * 37 + i) & 0xFF
                             for j in range(width * int(numpy.prod(shape)))))
                   for i, (element, order, shape, width) in enumerate(PLAIN_CASES)]
    artifact = kova.seal_training_snapshot(**req)["artifact"]
    ids = [key(0x40 + i) for i in range(len(PLAIN_CASES))]
    stores, _ = open_all(artifact, tmp_path)
    for store in stores:
        plain = store.batch_numpy(ids)
        widened = store.batch_numpy_widened(ids)
        for i, logical_id in enumerate(ids):
            for array in (widened[i], store.row_numpy_widened(logical_id)):
                assert array.dtype == plain[i].dtype and array.shape == plain[i].shape
                assert array.tobytes() == plain[i].tobytes() == req["rows"][i]["payload"]
                assert not array.flags.writeable and type(array.base) is bytes
                if store.backing == "bytes-zero-copy":
                    assert array.base is artifact  # still a zero-copy view
                else:
                    assert array.base == req["rows"][i]["payload"]


def descriptor_links():
    """(path under /proc/self/fd, target) of the process's open descriptors."""
    out = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            out.append(("/proc/self/fd/" + fd, os.readlink("/proc/self/fd/" + fd)))
        except OSError:  # the descriptor listdir itself used
            pass
    return out


def test_a_flipped_byte_is_refused_before_any_array(sealed, tmp_path, monkeypatch):
    req, artifact = sealed
    target = req["rows"][1]  # i24, big-endian
    offset = artifact.index(target["payload"])
    flipped = bytearray(artifact)
    flipped[offset + 4] ^= 0x10
    flipped = bytes(flipped)
    damaged = tmp_path / "damaged.bcs2"
    damaged.write_bytes(flipped)
    # Damaged before opening: every opener refuses, so no row can be delivered.
    with pytest.raises(ValueError, match="^BCS2 error: .*FrameDigestMismatch"):
        Store.open_bytes(flipped)
    with pytest.raises(ValueError, match="^BCS2 error: .*FrameDigestMismatch"):
        Store.open_path(damaged)
    with pytest.raises(ValueError, match="^training artifact SHA-256 mismatch: "):
        Store.open_verified_path(damaged, hashlib.sha256(artifact).hexdigest())

    # Damaged under open path stores (a writer that ignores the lock; the private copy of open_path
    # through its descriptor): the row is read and verified before it is widened.
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(private_tmp))
    monkeypatch.setattr(tempfile, "tempdir", None)
    stores, path = open_all(artifact, str(tmp_path))
    _, private, verified = stores
    actual = payload_id("i24", flipped[offset:offset + len(target["payload"])])
    changed = "^training row payload changed after validation: expected %s, got %s$" % (
        payload_id("i24", target["payload"]), actual)
    fd = os.open(path, os.O_WRONLY)
    os.pwrite(fd, flipped[offset + 4:offset + 5], offset + 4)
    os.close(fd)
    copies = [link for link in descriptor_links() if link[1].startswith(str(private_tmp))]
    assert len(copies) == 1
    fd = os.open(copies[0][0], os.O_WRONLY)
    os.pwrite(fd, flipped[offset + 4:offset + 5], offset + 4)
    os.close(fd)
    for store in (verified, private):
        with pytest.raises(ValueError, match=changed):
            store.row_numpy_widened(target["logical_id"])
        with pytest.raises(ValueError, match=changed):
            store.batch_numpy_widened([key(0x20), target["logical_id"], key(0x22)])
        # A row without a dtype is refused before any row is read, the changed one included.
        with pytest.raises(ValueError, match=NO_DTYPE):
            store.batch_numpy_widened([target["logical_id"], key(0x31)])
        # Unchanged rows still read.
        assert store.row_numpy_widened(key(0x20)).ravel()[:6].tolist() == EDGES
    # The caller's bytes cannot change: the open_bytes store is untouched by any of this.
    assert stores[0].row_numpy_widened(target["logical_id"]).ravel()[:6].tolist() == EDGES


def test_batch_bounds_and_arguments_match_batch_numpy(sealed, tmp_path):
    _, artifact = sealed
    stores, _ = open_all(artifact, tmp_path)
    for store in stores:
        for method in (store.batch_numpy, store.batch_numpy_widened):
            with pytest.raises(ValueError, match="^training batch exceeds the KOVA native batch row bound$"):
                method([key(0x99)] * 65537)  # refused before any id is looked up
            with pytest.raises(ValueError, match="^batch logical IDs must be strings$"):
                method([key(0x30), 7, key(0x99)])
            with pytest.raises(KeyError) as caught:
                method([key(0x30), key(0x98), key(0x97)])
            assert caught.value.args == (key(0x98),)
            for wrong in (key(0x30), 5, None):
                with pytest.raises(TypeError, match="^argument 'logical_ids': must be a sequence of str"):
                    method(wrong)
            assert method(()) == []
        with pytest.raises(KeyError) as caught:
            store.row_numpy_widened("not an id")
        assert caught.value.args == ("not an id",)
        with pytest.raises(TypeError, match="^argument 'logical_id'"):
            store.row_numpy_widened(b"\x20" * 32)


def test_byte_bound_counts_the_widened_bytes(tmp_path):
    """4,097 i24 rows of 16,384 samples hold 192 MiB stored but widen to 256 MiB and 64 KiB: refused on
    every backing (widened rows are materialized even from open_bytes), before any row is read. Rows
    delivered in place count nothing."""
    req = request(1)
    req["rows"] = [row(0x50, "i24", "little", [16384], packed_i24(bdf_samples(16384, 5), "little")),
                   row(0x51, "u8", "not-applicable", [65536], bytes(65536))]
    artifact = kova.seal_training_snapshot(**req)["artifact"]
    stores, _ = open_all(artifact, tmp_path)
    for store in stores:
        with pytest.raises(ValueError, match="^training batch exceeds the KOVA native materialization bound$"):
            store.batch_numpy_widened([key(0x50)] * 4097)
        views = [key(0x51)] * 4097  # 256 MiB and 64 KiB of u8 rows
        if store.backing == "bytes-zero-copy":
            assert len(store.batch_numpy_widened(views)) == len(store.batch_numpy(views)) == 4097
        else:
            for method in (store.batch_numpy, store.batch_numpy_widened):
                with pytest.raises(ValueError, match="materialization bound"):
                    method(views)
        assert [a.size for a in store.batch_numpy_widened([key(0x50)] * 3)] == [16384] * 3


class LyingSequence:
    """Claims one length, then grows while indexed."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return 2

    def __getitem__(self, i):
        self.items.append(key(0x99))
        return self.items[i]


class HostileStr(str):
    def __eq__(self, other):
        raise RuntimeError("compared")

    def __hash__(self):
        raise RuntimeError("hashed")


def test_hostile_arguments_and_reference_counts(sealed):
    _, artifact = sealed
    store = Store.open_bytes(artifact)
    arrays = store.batch_numpy_widened(LyingSequence([key(0x20), key(0x30), key(0x21)]))
    assert [a.dtype for a in arrays] == [numpy.dtype(numpy.int32), numpy.dtype("<i2")]
    assert store.row_numpy_widened(HostileStr(key(0x22))).tolist() == EDGES[:1]
    assert len(store.batch_numpy_widened([HostileStr(key(0x23))])) == 1
    with pytest.raises(TypeError):
        store.row_numpy_widened("\udc80")
    del arrays
    gc.collect()
    before = sys.getrefcount(artifact)
    ids = store.row_ids
    id_counts = [sys.getrefcount(i) for i in ids]
    for _ in range(50):
        store.row_numpy_widened(key(0x30))
        store.row_numpy_widened(key(0x20))
        store.batch_numpy_widened([i for i in ids if i != key(0x31)])
        with pytest.raises(KeyError):
            store.row_numpy_widened(key(0x99))
        with pytest.raises(ValueError):
            store.batch_numpy_widened(ids)
    gc.collect()
    assert sys.getrefcount(artifact) == before
    assert [sys.getrefcount(i) for i in ids] == id_counts


def test_text_signatures():
    assert Store.row_numpy_widened.__text_signature__ == "($self, logical_id)"
    assert Store.batch_numpy_widened.__text_signature__ == "($self, logical_ids)"
    assert "int32" in Store.row_numpy_widened.__doc__
    assert "materializ" in Store.batch_numpy_widened.__doc__
