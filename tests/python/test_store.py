"""TrainingWindowStore and seal_training_snapshot: sealed artifacts checked with independent tools,
equal answers from the three backings, row lifetime and read-only arrays, lookups and batches."""

import gc
import hashlib
import json
import os
import struct
import subprocess
import sys

import blake3
import cbor2
import numpy
import pytest

import kova
from store_inputs import key, labels, request, rows, seal

Store = kova.TrainingWindowStore
VERSIONS = (1, 2, 3, 4)


def domain_hash(domain, data):
    return blake3.blake3(domain.encode() + b"\0" + data).hexdigest()


def payload_id(element, data):
    return blake3.blake3(b"kova.semantic-v1.payload\0" + element.encode() + b"\0" + data).hexdigest()


def open_all(artifact, tmp_path):
    path = tmp_path / "artifact.bcs2"
    path.write_bytes(artifact)
    return [Store.open_bytes(artifact), Store.open_path(path),
            Store.open_verified_path(str(path), hashlib.sha256(artifact).hexdigest())]


GETTERS = ("snapshot_id", "spec_id", "preprocessing_graph_id", "fitted_state_id", "view_id", "training_spec",
           "dataset_roots", "decision_log_id", "physical_artifact_sha256", "decision_log_replay_state",
           "training_program_id", "stochastic_node_ids", "training_sampler", "profile", "row_count", "row_ids")


# ---- sealing, checked with cbor2, blake3 and hashlib ---------------------------------------------

@pytest.mark.parametrize("version", VERSIONS)
def test_sealed_artifact_matches_independent_oracles(version):
    result = seal(version)
    artifact = result["artifact"]
    assert artifact[:8] == b"KOVABCS2"
    profile, = struct.unpack_from("<I", artifact, 16)
    assert profile == 0x00030001  # "balanced"
    catalog_offset, catalog_length = struct.unpack_from("<QQ", artifact, 56)
    catalog = cbor2.loads(artifact[catalog_offset:catalog_offset + catalog_length])
    assert list(catalog) == [1, 2, 3]
    document, root_identity, external = catalog[1], catalog[2], catalog[3]
    assert external == [] and root_identity == artifact[96:128]
    snapshot = json.loads(document)
    assert snapshot["schema"].endswith("-v%d" % version)
    # The snapshot identity is the domain hash of the canonical catalog document.
    assert result["snapshot_id"] == root_identity.hex() == domain_hash(snapshot["schema"], document)
    assert result["decision_log_replay_state"] == ("replay-ready" if version == 4 else "identity-bound")
    # Frames: one per distinct payload (rows 1 and 2 share bytes), each named by its payload identity.
    sealed_rows = rows()
    expected = {payload_id("u8", r["payload"]) for r in sealed_rows}
    if version > 1:
        expected.add(payload_id("f32", labels()[0]["payload"]))
    index_offset, = struct.unpack_from("<Q", artifact, 72)
    count, = struct.unpack_from("<I", artifact, index_offset + 8)
    assert artifact[index_offset + 16:index_offset + 48] == blake3.blake3(
        artifact[catalog_offset:catalog_offset + catalog_length]).digest()
    frames = {}
    for i in range(count):
        entry = artifact[index_offset + 48 + 128 * i:index_offset + 176 + 128 * i]
        offset, length = struct.unpack_from("<QQ", entry, 64)
        data = artifact[offset:offset + length]
        assert entry[96:128] == blake3.blake3(data).digest()
        assert entry[32:64].hex() == domain_hash("org.glenhaven.kova.bcs2.raw-storage", data)
        frames[entry[:32].hex()] = data
    assert set(frames) == expected
    assert len(frames) == (2 if version == 1 else 3)
    # The store records the SHA-256 of exactly these bytes.
    assert Store.open_bytes(artifact).physical_artifact_sha256 == hashlib.sha256(artifact).hexdigest()


@pytest.mark.parametrize("version", VERSIONS)
def test_sealing_twice_gives_identical_bytes(version):
    assert seal(version) == seal(version)


def test_sealed_v4_result_names_its_program():
    result = seal(4)
    store = Store.open_bytes(result["artifact"])
    assert result["training_program_id"] == store.training_program_id
    assert result["stochastic_node_ids"] == store.stochastic_node_ids == [key(0x77)]
    assert store.training_sampler == {"kind": "shuffle"}
    assert kova.training_sampler_content_id(store.training_sampler) == store.training_spec["sampler"]
    for name in ("preprocessing_graph_id", "fitted_state_id", "view_id", "spec_id", "decision_log_id"):
        assert result[name] == getattr(store, name)


def test_sealed_artifact_is_an_exact_bytes_object_owned_by_the_result():
    result = seal(2, count=4, row_bytes=70000)
    artifact = result["artifact"]
    assert type(artifact) is bytes
    assert sys.getrefcount(artifact) == 3  # the result, the name, the call's argument
    del result
    assert sys.getrefcount(artifact) == 2
    assert artifact == seal(2, count=4, row_bytes=70000)["artifact"]


MEMORY_CHILD = """
import resource, sys
sys.path.insert(0, sys.argv[1])
import kova
from store_inputs import key
rows = [{"logical_id": key(0x10 + i), "group": key(1), "label": key(2), "split": key(3), "element": "u8",
         "byte_order": "not-applicable", "shape": [48 << 20], "payload": bytes([i]) * (48 << 20)} for i in range(4)]
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (96 << 20), resource.RLIM_INFINITY))
try:
    kova.seal_training_snapshot(dataset_roots=[key(9)], profile="speed", rows=rows, label_payloads=[],
                                decision_log_id=key(7), spec_id=key(8))
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.allocation_failure
def test_sealing_out_of_memory_is_memory_error():
    # The inputs fit; their 192 MiB artifact does not.
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, os.path.dirname(__file__)],
                         capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "MemoryError", out.stderr


def test_seal_takes_keywords_only():
    with pytest.raises(TypeError):
        kova.seal_training_snapshot([key(1)], "balanced", [], [])


# ---- the three backings ----------------------------------------------------------------------------

@pytest.mark.parametrize("version", VERSIONS)
def test_three_backings_agree(version, tmp_path):
    artifact = seal(version)["artifact"]
    stores = open_all(artifact, tmp_path)
    assert [s.backing for s in stores] == ["bytes-zero-copy", "path-private-validation", "path-verified-read"]
    assert [s.materializes_rows for s in stores] == [False, True, True]
    first = stores[0]
    assert first.row_ids == sorted(r["logical_id"] for r in rows())
    assert first.dataset_roots == sorted([key(0xD0), key(0xD1)])
    assert first.profile == "balanced" and first.row_count == 3
    assert (first.training_spec is None) == (version < 3)
    for store in stores[1:]:
        assert {g: getattr(store, g) for g in GETTERS} == {g: getattr(first, g) for g in GETTERS}
        for row_id in first.row_ids:
            a, b = first.row_numpy(row_id), store.row_numpy(row_id)
            assert a.dtype == b.dtype and numpy.array_equal(a, b)
            info = store.row_info(row_id)
            assert info == dict(first.row_info(row_id), backing=store.backing, materialized=True)
        arrays = store.batch_numpy(first.row_ids[::-1])
        assert [x.tobytes() for x in arrays] == [first.row_numpy(i).tobytes() for i in first.row_ids[::-1]]


@pytest.mark.parametrize("version", VERSIONS)
def test_rows_are_the_sealed_payloads(version):
    store = Store.open_bytes(seal(version)["artifact"])
    for row in rows():
        array = store.row_numpy(row["logical_id"])
        assert array.tobytes() == row["payload"] and array.shape == (64,) and array.dtype == numpy.uint8
        info = store.row_info(row["logical_id"])
        assert info["payload"] == payload_id("u8", row["payload"]) and info["logical_bytes"] == 64
        assert set(info) == {"logical_id", "group", "label", "split", "element", "byte_order", "shape",
                             "logical_bytes", "payload", "backing", "materialized"}


def test_label_payloads(tmp_path):
    artifact = seal(2)["artifact"]
    present = labels()[0]
    for store in open_all(artifact, tmp_path):
        array = store.row_label_payload_numpy(key(0x10), "kova.stage")
        assert array.dtype == numpy.dtype("<f4") and array.tobytes() == present["payload"]
        assert not array.flags.writeable
        info = store.row_label_payload_info(key(0x10), "kova.stage")
        assert info["payload"] == payload_id("f32", present["payload"]) and info["presence"] == "present"
        withheld = store.row_label_payload_info(key(0x10), "kova.withheld")
        assert withheld["presence"] == "withheld" and withheld["payload"] is None and withheld["shape"] is None
        with pytest.raises(ValueError, match="^label payload kova.withheld for row %s is withheld$" % key(0x10)):
            store.row_label_payload_numpy(key(0x10), "kova.withheld")


# ---- lifetime, read-only arrays, references --------------------------------------------------------

ARRAY_CASES = [  # element, byte order, NumPy dtype, shape
    ("u8", "not-applicable", "u1", [6]), ("i8", "not-applicable", "i1", [2, 3]),
    ("bool", "not-applicable", "?", [1, 1, 6]), ("i16", "big", ">i2", [3, 2]), ("u16", "little", "<u2", [6]),
    ("i32", "little", "<i4", [2, 1, 3]), ("u32", "big", ">u4", [6, 1]), ("f16", "big", ">f2", [3, 2]),
    ("f32", "little", "<f4", [2, 3]), ("f64", "big", ">f8", [3, 2]), ("i64", "little", "<i8", [1, 6]),
    ("u64", "big", ">u8", [6]), ("f32", "little", "<f4", [1, 1, 1, 1, 1]),
]


def test_arrays_match_frombuffer_for_every_dtype_and_shape(tmp_path):
    req = request(1)
    req["rows"] = []
    for i, (element, order, dtype, shape) in enumerate(ARRAY_CASES):
        width = numpy.dtype(dtype).itemsize
        data = bytes((i * 7 + j) % 2 if element == "bool" else (i * 7 + j) & 0xFF
                     for j in range(width * int(numpy.prod(shape))))
        req["rows"].append({"logical_id": key(0x40 + i), "group": key(1), "label": key(2), "split": key(3),
                            "element": element, "byte_order": order, "shape": shape, "payload": data})
    artifact = kova.seal_training_snapshot(**req)["artifact"]
    for store in open_all(artifact, tmp_path):
        batch = store.batch_numpy([key(0x40 + i) for i in range(len(ARRAY_CASES))])
        for i, (element, order, dtype, shape) in enumerate(ARRAY_CASES):
            payload = req["rows"][i]["payload"]
            expected = numpy.frombuffer(payload, dtype=dtype).reshape(shape)
            for array in (store.row_numpy(key(0x40 + i)), batch[i]):
                assert array.dtype == numpy.dtype(dtype) and array.shape == tuple(shape)
                assert array.tobytes() == payload and numpy.array_equal(array, expected)
                assert not array.flags.writeable and array.flags.c_contiguous
                assert type(array.base) is bytes  # the retained bytes object, never an intermediate array
                if store.backing == "bytes-zero-copy":
                    assert array.base is artifact
                else:
                    assert array.base == payload
                with pytest.raises(ValueError):
                    array.flags.writeable = True


NO_DTYPE_CASES = [  # element, byte order, shape, payload
    ("i24", "little", [2, 2], bytes(range(12))), ("i24", "big", [3], bytes(range(9))),
    ("utf8", "not-applicable", [1], "h\u00e9llo".encode()),
]


def test_elements_without_a_numpy_dtype_are_described_but_not_arrays(tmp_path):
    """i24 and utf8 rows and label payloads seal and describe themselves; their arrays are refused."""
    req = request(2)
    req["rows"] = [{"logical_id": key(0x50 + i), "group": key(1), "label": key(2), "split": key(3),
                    "element": element, "byte_order": order, "shape": shape, "payload": data}
                   for i, (element, order, shape, data) in enumerate(NO_DTYPE_CASES)]
    req["label_payloads"] = [{"logical_id": key(0x50 + i), "concept": "kova.raw", "presence": "present",
                              "element": element, "byte_order": order, "shape": shape, "payload": data}
                             for i, (element, order, shape, data) in enumerate(NO_DTYPE_CASES)]
    artifact = kova.seal_training_snapshot(**req)["artifact"]
    message = "^element type has no direct NumPy dtype$"
    for store in open_all(artifact, tmp_path):
        for i, (element, order, shape, data) in enumerate(NO_DTYPE_CASES):
            row_id = key(0x50 + i)
            info = store.row_info(row_id)
            assert (info["element"], info["byte_order"], info["shape"]) == (element, order, shape)
            assert info["logical_bytes"] == len(data) and info["payload"] == payload_id(element, data)
            label = store.row_label_payload_info(row_id, "kova.raw")
            assert label["element"] == element and label["payload"] == payload_id(element, data)
            with pytest.raises(ValueError, match=message):
                store.row_numpy(row_id)
            with pytest.raises(ValueError, match=message):
                store.row_label_payload_numpy(row_id, "kova.raw")
            with pytest.raises(ValueError, match=message):
                store.batch_numpy([key(0x50 + j) for j in range(len(NO_DTYPE_CASES))])


def test_catalog_past_the_estimate_but_over_its_bound_names_the_bound():
    """Rows pass the first estimate (256 bytes each) but their canonical catalog outgrows 16 MiB."""
    req = request(1)
    req["rows"] = [{"logical_id": (i + 1).to_bytes(32, "big").hex(), "group": key(1), "label": key(2),
                    "split": key(3), "element": "u8", "byte_order": "not-applicable", "shape": [1], "payload": b"x"}
                   for i in range(40000)]
    with pytest.raises(ValueError, match="^training snapshot metadata exceeds the KOVA BCS2 catalog resource bound$"):
        kova.seal_training_snapshot(**req)


def test_open_bytes_row_outlives_store_and_name():
    artifact = seal(3)["artifact"]
    expected = rows()[0]["payload"]
    store = Store.open_bytes(artifact)
    array = store.row_numpy(key(0x10))
    assert array.base is artifact  # a zero-copy view of the caller's bytes
    del store, artifact
    gc.collect()
    assert array.tobytes() == expected
    with pytest.raises(ValueError):
        array[0] = 1
    assert not array.flags.writeable


def test_path_rows_own_exactly_their_bytes(tmp_path):
    artifact = seal(3)["artifact"]
    for store in open_all(artifact, tmp_path)[1:]:
        array = store.row_numpy(key(0x11))
        assert type(array.base) is bytes and len(array.base) == 64
        del store
        gc.collect()
        assert array.tobytes() == rows()[1]["payload"] and not array.flags.writeable


ROW_INFO_COLUMNS = ("logical_id", "group", "label", "split", "element", "byte_order", "shape", "logical_bytes")


def test_row_table_is_row_info_of_every_row_in_columns(tmp_path):
    """Rows of every element (i24 and utf8 too), shapes and groups, on every backing: entry i of
    each column is row_info(row_ids[i]); logical_bytes is a read-only uint64 array that owns
    its bytes and outlives the store."""
    req = request(2)
    req["rows"] = []
    for i, (element, order, dtype, shape) in enumerate(ARRAY_CASES):
        data = bytes(numpy.dtype(dtype).itemsize * int(numpy.prod(shape)))
        req["rows"].append({"logical_id": key(0x40 + i), "group": key(1 + i % 3), "label": key(0x20 + i % 2),
                            "split": key(0x30 + i % 4), "element": element, "byte_order": order, "shape": shape,
                            "payload": data})
    for i, (element, order, shape, data) in enumerate(NO_DTYPE_CASES):
        req["rows"].append({"logical_id": key(0x90 + i), "group": key(1), "label": key(2), "split": key(3),
                            "element": element, "byte_order": order, "shape": shape, "payload": data})
    req["label_payloads"] = []
    artifact = kova.seal_training_snapshot(**req)["artifact"]
    for store in open_all(artifact, tmp_path):
        table = store.row_table()
        assert list(table) == list(ROW_INFO_COLUMNS)
        infos = [store.row_info(i) for i in store.row_ids]
        assert table["logical_id"] == store.row_ids
        for column in ROW_INFO_COLUMNS[1:6]:
            assert table[column] == [info[column] for info in infos], column
        assert table["shape"] == [tuple(info["shape"]) for info in infos]
        assert all(type(shape) is tuple for shape in table["shape"])
        sizes = table["logical_bytes"]
        assert sizes.dtype == numpy.dtype(numpy.uint64) and sizes.shape == (store.row_count,)
        assert sizes.tolist() == [info["logical_bytes"] for info in infos]
        assert not sizes.flags.writeable and type(sizes.base) is bytes and sizes.base is not artifact
        with pytest.raises(ValueError):
            sizes[0] = 1
        with pytest.raises(TypeError, match="takes no arguments"):
            store.row_table(0)
        with pytest.raises(TypeError):
            store.row_table(logical_id=store.row_ids[0])
        del store
        gc.collect()
        assert sizes.tolist() == [info["logical_bytes"] for info in infos]


def test_reference_counts_balance():
    artifact = seal(4)["artifact"]
    before = sys.getrefcount(artifact)
    store = Store.open_bytes(artifact)
    assert sys.getrefcount(artifact) == before + 1
    ids = store.row_ids
    ids_before = [sys.getrefcount(i) for i in ids]
    for _ in range(50):
        store.row_numpy(ids[0])
        store.batch_numpy(ids)
        store.row_info(ids[1])
        store.row_table()
        store.row_label_payload_numpy(key(0x10), "kova.stage")
        with pytest.raises(KeyError):
            store.row_numpy(key(0x99))
    assert sys.getrefcount(artifact) == before + 1
    assert [sys.getrefcount(i) for i in ids] == ids_before
    del store
    assert sys.getrefcount(artifact) == before


# ---- lookups and batches ---------------------------------------------------------------------------

def test_unknown_row_and_concept_raise_key_error_with_the_key():
    store = Store.open_bytes(seal(2)["artifact"])
    for text in (key(0x99), "not an id", ""):
        with pytest.raises(KeyError) as caught:
            store.row_numpy(text)
        assert caught.value.args == (text,)
    with pytest.raises(KeyError) as caught:
        store.row_label_payload_numpy(key(0x99), "kova.stage")
    assert caught.value.args == (key(0x99),)
    with pytest.raises(KeyError) as caught:
        store.row_label_payload_info(key(0x11), "kova.stage")
    assert caught.value.args == ("kova.stage",)
    with pytest.raises(KeyError) as caught:
        store.batch_numpy([key(0x10), key(0x98), key(0x97)])
    assert caught.value.args == (key(0x98),)


def test_batch_bounds_and_element_types():
    store = Store.open_bytes(seal(1)["artifact"])
    with pytest.raises(ValueError, match="^training batch exceeds the KOVA native batch row bound$"):
        store.batch_numpy([key(0x99)] * 65537)
    assert len(store.batch_numpy([key(0x10)] * 65536)) == 65536
    with pytest.raises(ValueError, match="^batch logical IDs must be strings$"):
        store.batch_numpy([key(0x10), 7, key(0x99)])
    with pytest.raises(TypeError):
        store.batch_numpy(key(0x10))
    with pytest.raises(TypeError):
        store.batch_numpy(5)
    assert store.batch_numpy(()) == []


class LyingSequence:
    """Claims one length, then yields more items and changes itself while indexed."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return 2

    def __getitem__(self, i):
        self.items.append(key(0x99))
        if i >= len(self.items):
            raise IndexError(i)
        return self.items[i]


class HostileStr(str):
    def __eq__(self, other):
        raise RuntimeError("compared")

    def __hash__(self):
        raise RuntimeError("hashed")


def test_hostile_sequences_and_strings():
    store = Store.open_bytes(seal(1)["artifact"])
    arrays = store.batch_numpy(LyingSequence([key(0x10), key(0x11), key(0x12)]))
    assert len(arrays) == 2  # only the length read once is taken
    assert store.row_numpy(HostileStr(key(0x10))).tobytes() == rows()[0]["payload"]
    assert len(store.batch_numpy([HostileStr(key(0x11))])) == 1
    with pytest.raises(TypeError):
        store.row_numpy("\udc80")


# ---- argument types -------------------------------------------------------------------------------

@pytest.mark.parametrize("artifact", [bytearray(b"KOVABCS2"), memoryview(b"KOVABCS2"), "KOVABCS2", None])
def test_open_bytes_refuses_other_buffers(artifact):
    with pytest.raises(TypeError, match="argument 'artifact'"):
        Store.open_bytes(artifact)


def test_open_bytes_accepts_a_bytes_subclass():
    class Blob(bytes):
        pass

    artifact = Blob(seal(1)["artifact"])
    store = Store.open_bytes(artifact)
    assert store.row_numpy(key(0x10)).base is artifact


@pytest.mark.parametrize("field", ["payload"])
@pytest.mark.parametrize("wrap", [bytearray, memoryview])
def test_seal_refuses_mutable_payloads(field, wrap):
    req = request(1)
    req["rows"][0][field] = wrap(req["rows"][0][field])
    with pytest.raises(ValueError, match="^payload must be immutable bytes$"):
        kova.seal_training_snapshot(**req)


def test_seal_bounds_before_conversion():
    req = request(1)
    req["dataset_roots"] = [object()] * 1000001
    req["rows"] = [object()] * 10
    with pytest.raises(ValueError, match="^training dataset roots exceed the KOVA BCS2 index resource bound$"):
        kova.seal_training_snapshot(**req)


def test_store_is_created_only_by_its_openers():
    with pytest.raises(TypeError):
        Store()
    assert Store.__doc__.startswith("A validated, immutable view of a sealed KOVA BCS2 training bundle.")
    assert Store.row_numpy.__text_signature__ == "($self, logical_id)"
    assert Store.open_verified_path.__text_signature__ == "(path, expected_artifact_sha256)"
