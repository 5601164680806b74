"""Strict training dictionaries: a key given twice (the same text under two
str objects that a dict keeps apart, such as a str subclass with its own
hash) is refused, never resolved by whichever the dict yields last."""

import pytest

import kova


class Key(str):
    """A str whose hash differs from the plain str of the same text, so that
    a dict holds both as different keys."""

    def __hash__(self):
        return hash(("another", str(self)))

    def __eq__(self, other):
        return type(other) is Key and str.__eq__(self, other)


def twice(name, first, second):
    d = {name: first, Key(name): second}
    assert len(d) == 2
    return d


@pytest.mark.parametrize("first, second", [("shuffle", "sequential"), ("sequential", "shuffle"), ("shuffle", "shuffle")])
def test_sampler_kind_given_twice_is_refused(first, second):
    with pytest.raises(ValueError) as refusal:
        kova.training_sampler_content_id(twice("kind", first, second))
    assert str(refusal.value) == "duplicate training metadata field kind"


def test_decision_keys_given_twice_are_refused():
    value = {"kind": "rows", "rows": 8}
    for decision in (
        {**twice("knob", "prefetch-depth", "closure"), "value": value},
        {"knob": "prefetch-depth", **twice("value", value, {"kind": "disabled"})},
        {"knob": "prefetch-depth", "value": {"kind": "rows", **twice("rows", 8, 9)}},
        {"knob": "cache-budget", "value": twice("bytes", 1, 2)},
    ):
        with pytest.raises(ValueError) as refusal:
            kova.training_execution_decision_content_id(decision)
        assert str(refusal.value).startswith("duplicate training metadata field ")


def test_stratum_key_given_twice_is_refused():
    stratum = {"value": "ab" * 32, **twice("draws", 1, 2)}
    sampler = {"kind": "stratified", "key": "label", "strata": [stratum]}
    with pytest.raises(ValueError) as refusal:
        kova.training_sampler_content_id(sampler)
    assert str(refusal.value) == "duplicate training metadata field draws"


def test_one_key_each_is_accepted():
    # A str subclass that stands alone is read as its text.
    assert kova.training_sampler_content_id({Key("kind"): "shuffle"}) == \
        kova.training_sampler_content_id({"kind": "shuffle"})
