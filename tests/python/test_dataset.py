"""The Dataset class: constructors, canonical JSON, identity, counts and the NumPy view."""

import gc
import json
import sys

import blake3
import numpy as np
import pytest

import kova
from kova import Dataset

ID = {b: bytes([b]).hex() * 16 for b in range(256)}
CONTENT = {b: bytes([b]).hex() * 32 for b in range(256)}


def oracle_payload_id(element: str, payload: bytes) -> str:
    return blake3.blake3(b"kova.semantic-v1.payload\x00" + element.encode() + b"\x00" + payload).hexdigest()


def tensor(element="f32", byte_order="little", layout="dense-row-major", shape=(2, 3), payload=None, **ids):
    if payload is None:
        width = {"i8": 1, "u8": 1, "bool": 1, "bytes": 1, "i16": 2, "u16": 2, "f16": 2, "i24": 3,
                 "i32": 4, "u32": 4, "f32": 4, "i64": 8, "u64": 8, "f64": 8}.get(element, 1)
        payload = bytes(range(256))[: width * int(np.prod(shape))]
    args = dict(
        dataset_id=ID[0x11], recording_id=ID[0x12], stream_id=ID[0x13], atom_id=ID[0x14],
        content_id=oracle_payload_id(element, payload), modality="kova:modality/eeg",
        element=element, byte_order=byte_order, layout=layout, shape=list(shape), payload=payload,
    )
    args.update(ids)
    return Dataset.from_tensor(**args)


def compact(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def identity_rendering(document: bytes) -> bytes:
    """Rebuilds the identity rendering from the canonical JSON: payloads in
    logical form and no observed execution."""
    value = json.loads(document)
    del value["observed_execution"]
    for atom in value["atoms"]:
        p = atom["payload"]
        if p is not None:
            layout = p["layout"]
            atom["payload"] = {
                "composite": None if isinstance(layout, str) else layout,
                "content_id": p["content_id"], "element": p["element"], "encoding": p["encoding"],
                "media_type": p["media_type"], "shape": p["shape"],
            }
    return compact(value)


def oracle_content_id(dataset: Dataset) -> str:
    identity = identity_rendering(dataset.canonical_json())
    return blake3.blake3(b"org.glenhaven.kova.semantic-v1\x00" + identity).hexdigest()


ALL_DATASETS = {
    "canonical_fixture": Dataset.canonical_fixture,
    "semantic_matrix": Dataset.semantic_matrix_fixture,
    "big_endian_tensor": lambda: tensor(byte_order="big"),
    "column_major_tensor": lambda: tensor(layout="dense-column-major"),
}


def test_no_public_initialiser():
    with pytest.raises(TypeError):
        Dataset()
    assert Dataset.from_tensor.__text_signature__ == (
        "(dataset_id, recording_id, stream_id, atom_id, content_id, modality, element, byte_order, layout, shape, payload)")
    assert Dataset.canonical_fixture.__text_signature__ == "(payload=None)"
    assert Dataset.semantic_matrix_fixture.__text_signature__ == "()"
    assert Dataset.from_canonical_json.__text_signature__ == "(document)"
    for name in ("canonical_json", "content_id", "payload_pointer", "numpy_view"):
        assert getattr(Dataset, name).__text_signature__ == "($self)"
    assert "conformance fixture" in Dataset.semantic_matrix_fixture.__doc__
    assert "typed construction and validation boundary" in Dataset.from_canonical_json.__doc__
    # The class itself publishes no docstring; only its methods carry text.
    assert not Dataset.__doc__
    assert Dataset.__base__ is object


@pytest.mark.parametrize("build", ALL_DATASETS.values(), ids=ALL_DATASETS.keys())
def test_canonical_json_is_compact_sorted_json_and_identity_matches_oracle(build):
    dataset = build()
    document = dataset.canonical_json()
    assert isinstance(document, bytes)
    assert compact(json.loads(document)) == document
    assert dataset.content_id() == oracle_content_id(dataset)


@pytest.mark.parametrize("build", ALL_DATASETS.values(), ids=ALL_DATASETS.keys())
def test_round_trip_through_canonical_json(build):
    dataset = build()
    again = Dataset.from_canonical_json(dataset.canonical_json())
    assert again.canonical_json() == dataset.canonical_json()
    assert again.content_id() == dataset.content_id()
    assert (again.recording_count, again.stream_count, again.atom_count) == (
        dataset.recording_count, dataset.stream_count, dataset.atom_count)
    assert again.semantic_family_counts == dataset.semantic_family_counts


def test_canonical_fixture_payload_is_not_part_of_the_dataset():
    default = Dataset.canonical_fixture()
    assert Dataset.canonical_fixture(None).content_id() == default.content_id()
    ones = Dataset.canonical_fixture(b"\x01" * 8)
    assert ones.canonical_json() == default.canonical_json()
    assert ones.content_id() == default.content_id()
    assert default.numpy_view().tolist() == [0, 0, 0, 0]
    assert ones.numpy_view().tolist() == [257, 257, 257, 257]


def test_canonical_fixture_view_and_pointer():
    dataset = Dataset.canonical_fixture()
    view = dataset.numpy_view()
    assert view.shape == (4,)
    assert view.dtype == np.dtype("<i2")
    assert view.dtype.str == "<i2"
    assert not view.any()
    assert view.__array_interface__["data"][0] == dataset.payload_pointer()
    payload = b"\x02\x00\x03\x00\x04\x00\x05\x00"
    with_payload = Dataset.canonical_fixture(payload=payload)
    assert with_payload.payload_pointer() == np.frombuffer(payload, "u1").__array_interface__["data"][0]


def test_canonical_fixture_counts_and_document():
    dataset = Dataset.canonical_fixture()
    assert dataset.semantic_family_counts == (0, 0, 0, 0, 0, 0)
    assert (dataset.recording_count, dataset.stream_count, dataset.atom_count) == (1, 1, 1)
    doc = json.loads(dataset.canonical_json())
    assert doc["clocks"] == [{
        "id": ID[6], "kind": "kova:clock/device", "offset": {"$rational": ["-1", "3"]}, "parent_id": None,
        "rate": {"$rational": ["256", "1"]}, "uncertainty": {"$rational": ["1", "1000000"]},
    }]
    assert doc["streams"][0]["clock_id"] == ID[6]
    assert doc["atoms"][0]["payload"]["logical_bytes"] == 8
    assert doc["atoms"][0]["payload"]["content_id"] == CONTENT[5]


def test_view_outlives_dataset_and_is_read_only():
    payload = np.arange(6, dtype="<f4").tobytes()
    dataset = tensor(payload=payload)
    view = dataset.numpy_view()
    del dataset
    gc.collect()
    assert view.tolist() == [[0, 1, 2], [3, 4, 5]]
    assert not view.flags.writeable
    with pytest.raises(ValueError):
        view[0, 0] = 1


def test_payload_owner_is_the_given_bytes_object_and_references_balance():
    payload = bytes(range(24))
    before = sys.getrefcount(payload)
    dataset = tensor(payload=payload)
    assert sys.getrefcount(payload) == before + 1
    view = dataset.numpy_view()
    owner = view
    while isinstance(owner, np.ndarray):
        owner = owner.base
    assert owner is payload
    del owner
    for _ in range(50):
        dataset.numpy_view()
        dataset.payload_pointer()
    del view
    gc.collect()
    assert sys.getrefcount(payload) == before + 1
    del dataset
    assert sys.getrefcount(payload) == before
    # Refused constructions keep no reference either.
    for _ in range(20):
        with pytest.raises(ValueError):
            tensor(payload=payload, shape=(5,))
        with pytest.raises(ValueError):
            tensor(payload=payload, modality="EEG")
    assert sys.getrefcount(payload) == before
    fixture = Dataset.canonical_fixture(payload)
    assert sys.getrefcount(payload) == before + 1
    del fixture
    assert sys.getrefcount(payload) == before


DTYPES = [
    ("i8", "little", "i1"), ("u8", "big", "u1"), ("bytes", "little", "u1"), ("bool", "little", "?"),
    ("i16", "little", "<i2"), ("i16", "big", ">i2"), ("i32", "little", "<i4"), ("i64", "big", ">i8"),
    ("u16", "big", ">u2"), ("u32", "little", "<u4"), ("u64", "little", "<u8"), ("f16", "big", ">f2"),
    ("f32", "little", "<f4"), ("f64", "big", ">f8"), ("i16", "not-applicable", ">i2"),
]


@pytest.mark.parametrize(("element", "byte_order", "dtype"), DTYPES)
def test_numpy_view_dtypes(element, byte_order, dtype):
    shape = (2, 2)
    width = np.dtype(dtype).itemsize
    payload = bytes([1, 0, 1, 0, 0, 1, 1, 1] * width)[: 4 * width]
    view = tensor(element=element, byte_order=byte_order, shape=shape, payload=payload).numpy_view()
    assert view.dtype == np.dtype(dtype)
    assert view.shape == shape
    np.testing.assert_array_equal(view, np.frombuffer(payload, dtype).reshape(shape))


def test_column_major_constructs_but_has_no_view():
    dataset = tensor(layout="dense-column-major")
    with pytest.raises(ValueError, match=r"^zero-copy NumPy view currently requires dense row-major layout$"):
        dataset.numpy_view()


def test_i24_constructs_but_has_no_dtype():
    dataset = tensor(element="i24", shape=(2, 5), payload=bytes(30))
    with pytest.raises(ValueError, match=r"^element type has no direct NumPy dtype$"):
        dataset.numpy_view()


def test_wrong_payload_length_fails_validation():
    with pytest.raises(ValueError) as info:
        tensor(element="f32", shape=(2, 3), payload=bytes(20))
    assert str(info.value) == "KOVA-E005 at atoms[0]"


def test_zero_extent_shape_fails_validation():
    with pytest.raises(ValueError, match=r"KOVA-E005 at atoms\[0\]"):
        tensor(shape=(0,), payload=b"")


HEX_UPPER = "A" * 32
FROM_TENSOR_FAILURES = [
    (dict(atom_id=HEX_UPPER), "identifiers must use lower-case hexadecimal"),
    (dict(dataset_id="ab"), "expected 32 lower-case hexadecimal characters"),
    (dict(recording_id="0" * 33), "expected 32 lower-case hexadecimal characters"),
    (dict(content_id="0" * 63), "expected 64 lower-case hexadecimal characters"),
    (dict(content_id="A" * 64), "identifiers must use lower-case hexadecimal"),
    (dict(element="utf8"), "unsupported fixed-width element type"),
    (dict(element="float32"), "unsupported fixed-width element type"),
    (dict(byte_order="native"), "unknown byte order"),
    (dict(layout="ragged"), "Python tensor construction currently supports dense layouts"),
    (dict(modality="EEG"), "concept identifier is not canonical"),
    # The first failing check decides the message.
    (dict(stream_id="x", element="utf8", modality="bad"), "expected 32 lower-case hexadecimal characters"),
    (dict(element="utf8", layout="ragged"), "unsupported fixed-width element type"),
    (dict(layout="sparse-coo", modality="bad"), "Python tensor construction currently supports dense layouts"),
]


@pytest.mark.parametrize(("override", "message"), FROM_TENSOR_FAILURES)
def test_from_tensor_refusals(override, message):
    with pytest.raises(ValueError) as info:
        tensor(**override)
    assert str(info.value) == message


@pytest.mark.parametrize(("override", "fragment"), [
    (dict(shape="23"), "argument 'shape'"),
    (dict(shape=[2, -3]), "argument 'shape'"),
    (dict(shape=[2, "3"]), "argument 'shape'"),
    (dict(payload=bytearray(24)), "argument 'payload': must be bytes, not bytearray"),
    (dict(element=4), "argument 'element': must be str, not int"),
])
def test_from_tensor_type_errors(override, fragment):
    args = dict(
        dataset_id=ID[1], recording_id=ID[2], stream_id=ID[3], atom_id=ID[4], content_id=CONTENT[5],
        modality="kova:modality/eeg", element="f32", byte_order="little", layout="dense-row-major",
        shape=[2, 3], payload=bytes(24),
    )
    args.update(override)
    with pytest.raises(TypeError, match=fragment):
        Dataset.from_tensor(**args)


def test_argument_convention():
    with pytest.raises(TypeError):
        Dataset.canonical_fixture(b"", b"")
    with pytest.raises(TypeError, match="argument 'payload': must be bytes"):
        Dataset.canonical_fixture("00000000")
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        Dataset.canonical_fixture(data=b"")
    with pytest.raises(TypeError):
        Dataset.canonical_fixture().canonical_json(1)
    with pytest.raises(TypeError):
        Dataset.semantic_matrix_fixture(1)
    with pytest.raises(TypeError, match="argument 'document': must be bytes, not str"):
        Dataset.from_canonical_json("{}")
    with pytest.raises(TypeError, match="missing required argument 'document'"):
        Dataset.from_canonical_json()


def test_from_tensor_document_and_identity():
    payload = np.arange(6, dtype="<f4").tobytes()
    dataset = tensor(payload=payload)
    doc = json.loads(dataset.canonical_json())
    (atom,) = doc["atoms"]
    assert atom == {
        "axes": [{"extent": 2, "semantic": "kova:axis/sample"}, {"extent": 3, "semantic": "kova:axis/sample"}],
        "id": ID[0x14], "kind": "tensor", "presence": "present",
        "payload": {
            "byte_order": "little", "content_id": oracle_payload_id("f32", payload), "element": "f32",
            "encoding": "kova:encoding/raw", "layout": "dense-row-major", "logical_bytes": 24,
            "media_type": None, "shape": [2, 3],
        },
    }
    assert doc["recordings"] == [{"id": ID[0x12], "source_keys": [], "streams": [ID[0x13]]}]
    assert doc["streams"] == [{
        "atoms": [ID[0x14]], "channel_basis_id": None, "clock_id": None, "id": ID[0x13],
        "modality": "kova:modality/eeg", "policy_id": None, "recording_id": ID[0x12],
    }]
    # Byte order and dense memory order stay out of the identity.
    assert tensor(payload=payload, byte_order="big").content_id() == dataset.content_id()
    assert tensor(payload=payload, layout="dense-column-major").content_id() == dataset.content_id()
    assert tensor(payload=payload, byte_order="big").canonical_json() != dataset.canonical_json()


def test_semantic_matrix_fixture():
    first = Dataset.semantic_matrix_fixture()
    second = Dataset.semantic_matrix_fixture()
    assert first.canonical_json() == second.canonical_json()
    assert first.content_id() == second.content_id()
    doc = json.loads(first.canonical_json())
    assert doc["subjects"][0]["id"] == "1e" * 16
    assert doc["subjects"][0]["source_keys"] == [{"namespace": "bids.subject", "value": "sub-01"}]
    counts = first.semantic_family_counts
    assert counts == (
        sum(len(doc[k]) for k in ("subjects", "patients", "sessions", "acquisitions", "devices", "sensors", "channels")),
        len(doc["clock_relations"]), len(doc["frame_transforms"]), len(doc["events"]),
        len(doc["derived_artifacts"]), len(doc["concept_dictionaries"]),
    )
    assert first.atom_count == len(doc["atoms"])
    assert first.payload_pointer() != 0
    # The payload owner is empty, so the non-empty view tensor cannot be reshaped.
    with pytest.raises(ValueError, match="reshape"):
        first.numpy_view()


EMPTY_DOCUMENT = compact({
    **{key: [] for key in (
        "acquisitions", "atoms", "channel_bases", "channels", "clock_relations", "clocks", "concept_dictionaries",
        "coordinate_frames", "derivations", "derived_artifacts", "devices", "events", "fidelity",
        "frame_transforms", "observed_execution", "patients", "policies", "proofs", "recordings", "sensors",
        "sessions", "source_capsules", "source_relationships", "streams", "subjects")},
    "dataset_id": ID[0xab], "semantic_version": "1",
})


def test_empty_dataset_from_canonical_json():
    dataset = Dataset.from_canonical_json(EMPTY_DOCUMENT)
    assert dataset.canonical_json() == EMPTY_DOCUMENT
    assert dataset.canonical_json().startswith(b'{"acquisitions":[],"atoms":[],"channel_bases":[],')
    assert dataset.canonical_json().endswith(b',"subjects":[]}')
    assert (dataset.recording_count, dataset.stream_count, dataset.atom_count) == (0, 0, 0)
    assert dataset.semantic_family_counts == (0, 0, 0, 0, 0, 0)
    with pytest.raises(ValueError, match=r"^tensor atom is missing$"):
        dataset.numpy_view()
    identity = EMPTY_DOCUMENT.replace(b'"observed_execution":[],', b"")
    assert dataset.content_id() == blake3.blake3(b"org.glenhaven.kova.semantic-v1\x00" + identity).hexdigest()


def fixture_document(edit) -> bytes:
    value = json.loads(Dataset.canonical_fixture().canonical_json())
    edit(value)
    return compact(value)


def test_parsed_view_atom_states():
    def withhold(value):
        value["atoms"][0]["presence"] = "withheld"
        value["atoms"][0]["payload"] = None

    with pytest.raises(ValueError, match=r"^tensor payload is absent$"):
        Dataset.from_canonical_json(fixture_document(withhold)).numpy_view()

    def empty_tensor(value):
        value["atoms"][0]["payload"]["shape"] = [4]

    # A parsed dataset has an empty payload owner: the fixture's four elements cannot be shown.
    with pytest.raises(ValueError, match="reshape"):
        Dataset.from_canonical_json(fixture_document(empty_tensor)).numpy_view()


def test_parsed_view_atom_is_smallest_tensor_identifier():
    def add_second_tensor(value):
        atom = json.loads(json.dumps(value["atoms"][0]))
        atom["id"] = ID[0x03]
        atom["payload"]["element"] = "u8"
        atom["payload"]["logical_bytes"] = 4
        value["atoms"].insert(0, atom)
        value["streams"][0]["atoms"].append(ID[0x03])

    dataset = Dataset.from_canonical_json(fixture_document(add_second_tensor))
    assert dataset.atom_count == 2
    with pytest.raises(ValueError, match=r"size 0 into shape \(4,\)"):
        dataset.numpy_view()


def test_parse_failures_are_value_errors():
    with pytest.raises(ValueError, match=r"^expected object at \$$"):
        Dataset.from_canonical_json(b"[]")
    with pytest.raises(ValueError, match=r"^invalid JSON: "):
        Dataset.from_canonical_json(b"")

    def unknown_clock(value):
        value["streams"][0]["clock_id"] = ID[0x77]

    with pytest.raises(ValueError, match=r"^KOVA-E006 at streams\[0\]\.clock_id$"):
        Dataset.from_canonical_json(fixture_document(unknown_clock))


def test_reindented_document_is_accepted():
    document = Dataset.semantic_matrix_fixture().canonical_json()
    pretty = json.dumps(json.loads(document), indent=2).encode()
    assert Dataset.from_canonical_json(pretty).canonical_json() == document


def test_dataset_is_immutable():
    dataset = Dataset.canonical_fixture()
    with pytest.raises(AttributeError):
        dataset.atom_count = 3
    with pytest.raises((AttributeError, TypeError)):
        dataset.extra = 1
    with pytest.raises(TypeError):
        Dataset.content_id = None
    assert kova.Dataset is Dataset


class IndexOnlySequence:
    def __init__(self, values):
        self.values = values

    def __len__(self):
        return len(self.values)

    def __getitem__(self, index):
        if not isinstance(index, int):
            raise TypeError("index only")
        return self.values[index]


@pytest.mark.parametrize(("shape", "expected"), [
    ([1] * 33, "KOVA-E005 at atoms[0]"),
    ([1] * 40, "KOVA-E005 at atoms[0]"),
    # So many axes that the metadata estimate passes its bound, as the full
    # shape's dataset would report.
    (range(10**7), "KOVA-E012 at metadata_bytes; KOVA-E005 at atoms[0]"),
    (range(10**12), "KOVA-E012 at metadata_bytes; KOVA-E005 at atoms[0]"),
], ids=["rank33", "rank40", "ten_million", "huge_range"])
def test_shape_beyond_rank_bound_fails_validation_without_building_it(shape, expected):
    args = dict(
        dataset_id=ID[1], recording_id=ID[2], stream_id=ID[3], atom_id=ID[4], content_id=CONTENT[5],
        modality="kova:modality/eeg", element="u8", byte_order="little", layout="dense-row-major",
        shape=shape, payload=b"\x00",
    )
    with pytest.raises(ValueError) as info:
        Dataset.from_tensor(**args)
    assert str(info.value) == expected
    # A sequence that can be indexed but not sliced converts like a list.
    args["shape"] = IndexOnlySequence(shape)
    with pytest.raises(ValueError) as info:
        Dataset.from_tensor(**args)
    assert str(info.value) == expected
    # Identifier checks still come first.
    args["atom_id"] = "x"
    with pytest.raises(ValueError, match="^expected 32 lower-case hexadecimal characters$"):
        Dataset.from_tensor(**args)
