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
