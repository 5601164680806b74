"""compile_epoch and execute_training_epoch take rank and world_size together or not at all, and the
prefer-mmap refusal of an open_bytes store names the openers that run the plan."""

import hashlib

import pytest

import kova
import store_inputs as si

NODE = si.key(0x77)
TOGETHER = "^rank and world_size must be given together$"
PREFER_MMAP = ("canonical acceptance execution requires preferred mmap backing: "
               "open the artifact with open_path or open_verified_path")


@pytest.fixture(scope="module")
def artifact():
    return si.seal(4, count=6, profile="compact")["artifact"]


@pytest.fixture
def store(artifact):
    return kova.TrainingWindowStore.open_bytes(artifact)


# (rank, world_size) as keyword arguments; None is the same as leaving one out.
HALF_GIVEN = [
    {"world_size": 2}, {"rank": None, "world_size": 2}, {"rank": 1}, {"rank": 1, "world_size": None},
    {"rank": 0}, {"world_size": 1}, {"rank": 0, "world_size": None},
]


@pytest.mark.parametrize("given", HALF_GIVEN)
def test_one_without_the_other_is_refused(store, given):
    with pytest.raises(ValueError, match=TOGETHER):
        store.compile_epoch(0, NODE, **given)
    with pytest.raises(ValueError, match=TOGETHER):
        store.execute_training_epoch(0, NODE, 0, **given)


def test_positional_halves_are_refused_too(store):
    with pytest.raises(ValueError, match=TOGETHER):
        store.compile_epoch(0, NODE, 1)
    with pytest.raises(ValueError, match=TOGETHER):
        store.compile_epoch(0, NODE, None, 2)
    with pytest.raises(ValueError, match=TOGETHER):
        store.execute_training_epoch(0, NODE, 0, 1)


def test_neither_is_rank_zero_of_one_and_both_are_taken_as_given(store):
    whole = store.compile_epoch(0, NODE)
    assert (whole["rank"], whole["world_size"]) == (0, 1)
    assert store.compile_epoch(0, NODE, rank=None, world_size=None) == whole
    assert store.compile_epoch(0, NODE, rank=0, world_size=1) == whole
    shares = [store.compile_epoch(0, NODE, rank=r, world_size=2) for r in (0, 1)]
    assert [(s["rank"], s["world_size"]) for s in shares] == [(0, 2), (1, 2)]
    assert sorted(row["global_index"] for s in shares for row in s["rows"]) == \
        sorted(row["global_index"] for row in whole["rows"])
    receipt = store.execute_training_epoch(0, NODE, 0, rank=1, world_size=2)
    assert (receipt["rank"], receipt["world_size"]) == (1, 2)
    assert receipt["epoch_id"] == shares[1]["epoch_id"]
    assert store.execute_training_epoch(0, NODE, 0)["epoch_id"] == whole["epoch_id"]


def test_argument_types_are_checked_before_the_pairing(store):
    with pytest.raises(TypeError, match="^argument 'rank': "):
        store.compile_epoch(0, NODE, rank=True)
    with pytest.raises(TypeError, match="^argument 'world_size': "):
        store.compile_epoch(0, NODE, world_size=2**32)
    with pytest.raises(TypeError, match="^argument 'epoch_index': "):
        store.execute_training_epoch(-1, NODE, 0, rank=1)
    # The pairing comes before the store's own checks: a store without epoch authority says so
    # only once the arguments are whole.
    legacy = kova.TrainingWindowStore.open_bytes(si.seal(1)["artifact"])
    with pytest.raises(ValueError, match=TOGETHER):
        legacy.compile_epoch(0, NODE, world_size=2)
    with pytest.raises(ValueError, match="^snapshot lacks embedded TrainingSpec authority$"):
        legacy.compile_epoch(0, NODE, rank=0, world_size=2)


def test_prefer_mmap_refusal_names_the_openers_that_run_it(tmp_path):
    artifact = si.seal(4, profile="balanced")["artifact"]
    store = kova.TrainingWindowStore.open_bytes(artifact)
    for run in (lambda: store.execute_training_plan(0), lambda: store.execute_training_epoch(0, NODE, 0)):
        with pytest.raises(ValueError) as refused:
            run()
        assert str(refused.value) == PREFER_MMAP
    # The remedy works: both named openers run the same artifact's plan.
    path = tmp_path / "artifact.kova"
    path.write_bytes(artifact)
    for opened in (kova.TrainingWindowStore.open_path(path),
                   kova.TrainingWindowStore.open_verified_path(path, hashlib.sha256(artifact).hexdigest())):
        assert opened.execute_training_plan(0)["row_count"] == 3
