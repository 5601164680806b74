"""Dataset entry points under hostile input: members given twice, documents
written two ways, lying sequences, deep nesting and exhausted memory. One
dataset has one identity; out of memory is MemoryError; a caller's object
never surfaces an internal fault."""

import json
import subprocess
import sys
import textwrap

import pytest

import kova
from kova import Dataset

ID = {b: bytes([b]).hex() * 16 for b in range(256)}
NOT_CANONICAL = "document is not the exact semantic-v1 canonical debug form at $"


def fixture_document() -> bytes:
    return Dataset.canonical_fixture().canonical_json()


# ---- sets hold each member once ------------------------------------------------


@pytest.mark.parametrize("spacing", ["", " ", "\n  "])
def test_stream_listed_twice_is_refused(spacing):
    document = fixture_document()
    once = b'"streams":["' + ID[0x03].encode() + b'"]'
    assert document.count(once) == 1
    twice = (b'"streams":["' + ID[0x03].encode() + b'",' + spacing.encode() + b'"' + ID[0x03].encode() + b'"]')
    with pytest.raises(ValueError, match=r"^document is not the exact semantic-v1 canonical debug form at \$$"):
        Dataset.from_canonical_json(document.replace(once, twice))
    # The set written once is still the same dataset.
    assert Dataset.from_canonical_json(document).content_id() == Dataset.canonical_fixture().content_id()


def test_recording_source_key_listed_twice_is_refused():
    value = json.loads(fixture_document())
    key = {"namespace": "edf", "value": "run-1"}
    value["recordings"][0]["source_keys"] = [key]
    once = json.dumps(value, sort_keys=True, separators=(",", ":")).encode()
    accepted = Dataset.from_canonical_json(once)
    assert accepted.canonical_json() == once
    value["recordings"][0]["source_keys"] = [key, key]
    twice = json.dumps(value, sort_keys=True, separators=(",", ":")).encode()
    with pytest.raises(ValueError) as refusal:
        Dataset.from_canonical_json(twice)
    assert str(refusal.value) == NOT_CANONICAL


# ---- a repeated member keeps its last value ----------------------------------


@pytest.mark.parametrize("earlier", ["-5", "5", "-0", "0", "-0.0", "[-1,{\"a\":-2}]", "\"-0\""])
def test_overwritten_member_is_never_compared(earlier):
    document = fixture_document()
    real = b'"dataset_id":"' + ID[0x01].encode() + b'"'
    assert document.count(real) == 1
    repeated = document.replace(real, b'"dataset_id":' + earlier.encode() + b"," + real)
    dataset = Dataset.from_canonical_json(repeated)
    assert dataset.content_id() == Dataset.canonical_fixture().content_id()
    assert dataset.canonical_json() == document


# The conformance fixture's channel-basis member sits at position 0: the one
# place where a zero written with a sign is the same integer to the reader.


@pytest.mark.parametrize("written", [b'"position":-0', b'"position":0,"position":-0', b'"position":-0,"position":-0'])
def test_negative_zero_is_refused_where_it_survives(written):
    document = Dataset.semantic_matrix_fixture().canonical_json()
    assert document.count(b'"position":0') == 1
    with pytest.raises(ValueError) as refusal:
        Dataset.from_canonical_json(document.replace(b'"position":0', written))
    assert str(refusal.value) == NOT_CANONICAL


def test_negative_zero_overwritten_by_zero_is_accepted():
    dataset = Dataset.semantic_matrix_fixture()
    document = dataset.canonical_json()
    accepted = Dataset.from_canonical_json(document.replace(b'"position":0', b'"position":-0,"position":0'))
    assert accepted.canonical_json() == document
    assert accepted.content_id() == dataset.content_id()


# ---- out of memory ----------------------------------------------------------------

# Runs in a child process: builds a valid document of about 32 MB, then
# limits the address space to what the process already uses plus a given
# headroom and reads the document. Prints the outcome.
MEMORY_CHILD = textwrap.dedent(
    """
    import resource, sys
    import kova

    headroom = int(sys.argv[1])
    document = kova.Dataset.canonical_fixture().canonical_json()
    entry = b'{"hardware":null,"implementation":"kova","operation":"' + b"a" * (32 << 20) + b'"}'
    document = document.replace(b'"observed_execution":[]', b'"observed_execution":[' + entry + b']')
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))
    try:
        dataset = kova.Dataset.from_canonical_json(document)
        outcome = "accepted" if dataset.canonical_json() == document else "changed"
    except MemoryError:
        outcome = "MemoryError"
    except BaseException as error:
        outcome = type(error).__name__ + ": " + str(error)
    print(outcome, flush=True)
    """
)


def read_under_limit(headroom: int) -> str:
    result = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(headroom)], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_valid_document_is_accepted_without_a_limit():
    assert read_under_limit(1 << 40) == "accepted"


@pytest.mark.allocation_failure
def test_reader_buffers_beyond_the_limit_are_memory_error():
    # The reader's buffers for 32 MB of text need far more than 64 MB.
    assert read_under_limit(64 << 20) == "MemoryError"


@pytest.mark.allocation_failure
@pytest.mark.parametrize("headroom_mb", [8, 128, 256, 384, 448, 480, 512, 1024])
def test_running_out_of_memory_anywhere_is_memory_error(headroom_mb):
    # Every limit either lets the document through or runs out of memory
    # somewhere in reading, building, validating or comparing it; running out
    # is never a verdict on the document.
    assert read_under_limit(headroom_mb << 20) in ("accepted", "MemoryError")


# ---- sequences whose length lies ------------------------------------------------


class Shape:
    """A sequence of one extent whose __len__ answers from a script of
    lengths, one per call, and counts its calls."""

    def __init__(self, *lengths, items=(4,)):
        self.lengths = list(lengths)
        self.items = list(items)
        self.calls = 0

    def __len__(self):
        self.calls += 1
        return self.lengths[min(self.calls, len(self.lengths)) - 1]

    def __getitem__(self, index):
        if 0 <= index < len(self.items):
            return self.items[index]
        raise IndexError(index)


def from_tensor_with_shape(shape):
    return Dataset.from_tensor(ID[0x11], ID[0x12], ID[0x13], ID[0x14], "05" * 32, "kova:modality/eeg",
                               "i16", "little", "dense-row-major", shape, bytes(8))


def test_shape_length_is_read_once_and_trusted():
    shape = Shape(1, 2**62)
    dataset = from_tensor_with_shape(shape)
    assert shape.calls == 1
    assert json.loads(dataset.canonical_json())["atoms"][0]["payload"]["shape"] == [4]


@pytest.mark.parametrize("lengths", [(1, 2**62), (1, 2**31), (1, 0), (1, 40), (2**62, 1), (40, 1), (2**62,)])
def test_lying_shape_never_surfaces_a_fault(lengths):
    # Whatever the object answers later, the outcome is a dataset or an
    # ordinary exception (the object's own IndexError included), never the
    # module's fault, which `except Exception` does not catch.
    try:
        from_tensor_with_shape(Shape(*lengths))
    except Exception as error:
        assert not isinstance(error, kova.InternalFault)
        assert isinstance(error, (ValueError, TypeError, MemoryError, IndexError)), repr(error)


def test_long_shape_reports_the_rank_bound():
    # A consistent 2**62-entry sequence is refused by the rank bound without
    # reading more than the head.
    shape = Shape(2**62, items=[1] * 64)
    with pytest.raises(ValueError):
        from_tensor_with_shape(shape)
    assert shape.calls == 1


# ---- nesting past the bound: one refusal at every depth ------------------------

TRAINING_MISMATCH = "training program does not match its semantic authority"


@pytest.mark.parametrize("levels", [65, 100, 1022, 1023, 1024, 5000, 100_000])
def test_deep_dataset_document_is_one_refusal(levels):
    document = fixture_document()
    deep = b"[" * levels + b"]" * levels
    for variant in (deep,
                    document.replace(b'"subjects":[', b'"subjects":[' + deep + b",", 1),
                    document.replace(b'"semantic_version":"1"', b'"semantic_version":"1","x":' + deep, 1)):
        with pytest.raises(ValueError) as refusal:
            Dataset.from_canonical_json(variant)
        assert str(refusal.value) == NOT_CANONICAL


@pytest.mark.parametrize("levels", [64, 100, 1021, 1022, 1023, 5000, 100_000])
def test_deep_training_semantic_document_is_one_refusal(levels):
    # The definition sits at depth 1: `levels` arrays put the 0 at depth
    # levels + 1, past the bound of 64 for every case here.
    definition = b"[" * levels + b"0" + b"]" * levels
    document = b'{"definition":' + definition + b',"schema":"org.glenhaven.kova.training.semantic.label-v1"}'
    with pytest.raises(ValueError) as refusal:
        kova.training_semantic_content_id("label", document)
    assert str(refusal.value) == TRAINING_MISMATCH
