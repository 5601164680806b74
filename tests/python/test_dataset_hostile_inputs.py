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
