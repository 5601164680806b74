"""Split assignment: drawn from a caller's key, one assignment per weight ratio."""

import warnings

import blake3
import numpy as np
import pytest

import kova_edf
from kova_edf import EdfIngestError, assign_split, assign_splits


def reference_split(key: str, weights: dict) -> str:
    # Independent oracle: BLAKE3 over the domain, 0x00 and the key's UTF-8 bytes; the first
    # 8 bytes little-endian modulo the reduced total weight, walking names in sorted order.
    from math import gcd
    from functools import reduce

    divisor = reduce(gcd, weights.values())
    reduced = {name: w // divisor for name, w in weights.items()}
    digest = blake3.blake3(b"org.glenhaven.kova.edf.split-draw-v1\x00" + key.encode("utf-8")).digest()
    point = int.from_bytes(digest[:8], "little") % sum(reduced.values())
    for name in sorted(reduced):
        if point < reduced[name]:
            return name
        point -= reduced[name]
    raise AssertionError


SUBJECTS = [f"subject-{i:03d}" for i in range(200)]


def test_a_subject_key_decides_the_split_and_matches_the_oracle():
    weights = {"train": 3, "validation": 1, "test": 1}
    drawn = assign_splits(SUBJECTS, weights)
    assert drawn == {s: reference_split(s, weights) for s in SUBJECTS}
    assert set(drawn.values()) == {"train", "validation", "test"}
    # A recording's content identity is a key like any other (the draw it always had).
    root = "ab" * 32
    assert assign_split(root, weights) == reference_split(root, weights)


@pytest.mark.parametrize("ratio", [({"train": 4, "validation": 1}, {"train": 80, "validation": 20}),
                                   ({"a": 2, "b": 2}, {"a": 7, "b": 7}),
                                   ({"x": 3, "y": 6, "z": 9}, {"x": 1, "y": 2, "z": 3})])
def test_one_ratio_gives_one_assignment(ratio):
    first, second = ratio
    assert assign_splits(SUBJECTS, first) == assign_splits(SUBJECTS, second)


def test_integral_weights_of_other_types_are_integers():
    assert assign_split("s1", {"train": np.int64(4), "validation": 1}) == assign_split("s1", {"train": 4, "validation": 1})


def test_an_empty_split_is_warned_about():
    with pytest.warns(UserWarning, match="split 'test' received none of the 2 keys"):
        assign_splits(["only-a", "only-b"], {"train": 1000, "test": 1})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assign_splits(SUBJECTS, {"train": 1, "test": 1})


@pytest.mark.parametrize("key, weights, message", [
    ("s", {"train": 0}, "positive integers"),
    ("s", {"train": 1.0}, "positive integers"),
    ("s", {"train": True}, "positive integers"),
    ("s", {}, "non-empty dict"),
    ("s", [("train", 1)], "non-empty dict"),
    ("s", {"": 1}, "non-empty split names"),
    ("s", {"train": 1, type("S", (str,), {"__hash__": lambda self: 1})("train"): 2}, "given twice"),
    ("", {"train": 1}, "non-empty string"),
    (None, {"train": 1}, "non-empty string"),
    ("\udc80", {"train": 1}, "not encodable"),
    (b"subject", {"train": 1}, "non-empty string"),
])
def test_bad_keys_and_weights_are_refused(key, weights, message):
    with pytest.raises(EdfIngestError, match=message):
        assign_split(key, weights)


def test_exported():
    assert kova_edf.assign_splits is assign_splits
