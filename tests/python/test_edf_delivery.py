"""Delivery of sealed windows to PyTorch: loader workers, lengths and exact resumption."""

import json
import types

import numpy as np
import pytest

pyedflib = pytest.importorskip("pyedflib")
torch = pytest.importorskip("torch", reason="torch is not installed")
from torch.utils.data import DataLoader  # noqa: E402

from kova_edf import EdfIngestError, EpochRows, cut_windows, delivery, read_edf, seal_windows  # noqa: E402
from kova_edf import torch_data  # noqa: E402
from kova_edf.delivery import DELIVERY_STATE_FORMAT, Delivered  # noqa: E402
from kova_edf.torch_data import WindowIterableDataset  # noqa: E402

POSITIONS = 60  # 59 windows, the stratified epoch padded to a multiple of 12

pytestmark = [
    pytest.mark.filterwarnings("ignore:This DataLoader will create:UserWarning"),  # 3 workers on 2 cores
    pytest.mark.filterwarnings("ignore:'set_vital' is deprecated:UserWarning"),  # torchdata on this torch
]


@pytest.fixture(scope="module")
def artifacts(tmp_path_factory):
    """Sixty seconds of two 10 Hz signals cut into 2 s windows every second, sealed twice
    (seeds 0 and 1: the same rows in two artifacts) with 60 positions per epoch."""
    folder = tmp_path_factory.mktemp("delivery")
    path = folder / "small.edf"
    writer = pyedflib.EdfWriter(str(path), 2, file_type=pyedflib.FILETYPE_EDFPLUS)
    writer.setSignalHeaders([
        dict(label=f"EEG {i}", dimension="uV", sample_frequency=10, physical_max=187.5, physical_min=-187.5,
             digital_max=2047, digital_min=-2048, transducer="", prefilter="") for i in range(2)])
    writer.writeAnnotation(10, 20, "sleep stage 2")
    writer.writeSamples([(np.arange(600) * k % 4096 - 2048).astype(np.int32) for k in (7, -3)], digital=True)
    writer.close()
    recording = read_edf(path)
    windows = cut_windows(recording, window=2, hop=1)
    return [seal_windows([windows], folder / f"seed-{seed}", recordings=[recording], epoch_multiple=12,
                         seed=seed).snapshots[0] for seed in (0, 1)]


@pytest.fixture
def art(artifacts):
    return artifacts[0]


def dataset(art, **kwargs):
    return WindowIterableDataset(art.path, art.sha256, **{"rank": 0, "world_size": 1, **kwargs})


def positions(items):
    """The global positions of delivered batches or single rows, in delivery order."""
    out = []
    for item in items:
        index = item["global_index"]
        out += index.tolist() if torch.is_tensor(index) else [index]
    return out


def schedule(art, rank=0, world=1, epoch=0):
    return [e["global_index"] for e in EpochRows(art.path, art.sha256, epoch=epoch, rank=rank, world_size=world).entries()]


def as_worker(monkeypatch, worker, workers):
    """This process acts as loader worker `worker` of `workers` (what the adapter asks torch)."""
    monkeypatch.setattr(torch_data, "get_worker_info", lambda: types.SimpleNamespace(id=worker, num_workers=workers))


def stateful_loader():
    return pytest.importorskip("torchdata.stateful_dataloader", reason="torchdata is not installed").StatefulDataLoader


# --- reading -----------------------------------------------------------------------------------------


class OnlyThroughReadArrays:
    """A store whose rows may be read only by delivery.read_arrays."""

    def __init__(self, store):
        self.inner = store

    def __getattr__(self, name):
        if name in ("batch_numpy", "batch_numpy_widened", "row_numpy", "row_numpy_widened"):
            raise AssertionError("a row was read outside read_arrays")
        return getattr(self.inner, name)


def test_every_delivered_row_is_read_through_read_arrays(art, monkeypatch):
    read = []
    real = delivery.read_arrays

    def spy(store, logical_ids):
        read.extend(logical_ids)
        return real(store.inner, logical_ids)

    monkeypatch.setattr(delivery, "read_arrays", spy)
    rows = EpochRows(art.path, art.sha256, rank=1, world_size=2)
    rows._store = OnlyThroughReadArrays(rows.store)
    physical = EpochRows(art.path, art.sha256, rank=1, world_size=2, units="physical")
    physical._store = OnlyThroughReadArrays(physical.store)
    expected = [e["logical_id"] for e in rows.entries()]
    deliveries = {
        "EpochRows.__iter__": lambda: [r.logical_id for r in rows],
        "EpochRows.read": lambda: [a.tobytes() for a in rows.read(rows.entries())],
        "EpochRows.read_batch": lambda: list(rows.read_batch(rows.entries())),
        "EpochRows units='physical'": lambda: [r.logical_id for r in physical],
    }
    for batch_size in (None, 7):
        for units in ("digital", "physical"):
            adapter = dataset(art, rank=1, world_size=2, batch_size=batch_size, units=units)
            adapter.rows._store = OnlyThroughReadArrays(adapter.rows.store)
            deliveries[f"WindowIterableDataset batch_size={batch_size} units={units}"] = (
                lambda adapter=adapter: positions(adapter))
    for name, deliver in deliveries.items():
        read.clear()
        assert len(deliver()) == len(expected), name
        assert read == expected, name


# --- loader workers and lengths ----------------------------------------------------------------------


@pytest.mark.parametrize("world, dataset_kwargs, loader_kwargs", [
    (2, dict(batch_size=7), dict(batch_size=None, num_workers=2)),    # 30 rows: 5 batches, not 3 + 3
    (1, dict(batch_size=16), dict(batch_size=None, num_workers=3)),
    (3, dict(batch_size=6), dict(batch_size=None, num_workers=0)),
    (2, dict(loader_batch_size=7), dict(batch_size=7, num_workers=2)),
    (2, dict(loader_batch_size=7), dict(batch_size=7, num_workers=2, drop_last=True)),
    (2, dict(loader_batch_size=1), dict(batch_size=None, num_workers=2)),
    (2, dict(), dict(batch_size=7, num_workers=0)),
])
def test_the_loader_length_is_what_arrives_in_schedule_order(art, world, dataset_kwargs, loader_kwargs):
    for rank in range(world):
        loader = DataLoader(dataset(art, rank=rank, world_size=world, **dataset_kwargs), **loader_kwargs)
        batches = list(loader)
        assert len(loader) == len(batches)
        expected = schedule(art, rank, world)
        if loader_kwargs.get("drop_last"):
            expected = expected[:len(expected) // 7 * 7]
        # Workers take whole batches in turn, so the loader delivers the schedule's order.
        assert positions(batches) == expected


def test_single_rows_over_workers_without_the_loader_batch_size_are_refused(art):
    loader = DataLoader(dataset(art), batch_size=4, num_workers=2)
    with pytest.raises(EdfIngestError, match=r"single rows split over 2 loader workers need loader_batch_size="):
        list(loader)
    with pytest.raises(ValueError, match="not both"):
        dataset(art, batch_size=4, loader_batch_size=4)
    with pytest.raises(ValueError, match="loader_batch_size must be a positive integer or None"):
        dataset(art, loader_batch_size=0)


def test_resuming_by_position_over_several_workers_is_refused(art):
    adapter = dataset(art, batch_size=8)
    adapter.set_epoch(0, start=16)
    with pytest.raises(EdfIngestError, match=r"start=16 resumes by global position, .* with 2 loader workers "
                                             r"resume from a delivery state"):
        list(DataLoader(adapter, batch_size=None, num_workers=2))
    # One process per rank delivers in schedule order: the position is exact.
    for workers in (0, 1):
        assert positions(DataLoader(adapter, batch_size=None, num_workers=workers)) == list(range(16, POSITIONS))


# --- resumption --------------------------------------------------------------------------------------


@pytest.mark.parametrize("num_workers", [0, 1, 2, 3])
@pytest.mark.parametrize("single_rows", [False, True])
def test_a_stateful_loader_resumes_exactly_with_any_number_of_workers(art, num_workers, single_rows):
    StatefulDataLoader = stateful_loader()
    kwargs, loader_batch = (dict(loader_batch_size=4), 4) if single_rows else (dict(batch_size=4), None)

    def loader():
        return StatefulDataLoader(dataset(art, rank=1, world_size=2, epoch=1, **kwargs), batch_size=loader_batch,
                                  num_workers=num_workers)

    first = loader()
    delivered = []
    for step, batch in enumerate(first):
        delivered += positions([batch])
        if step == 2:
            break
    state = json.loads(json.dumps(first.state_dict()))  # plain values only
    resumed = loader()
    resumed.load_state_dict(state)
    delivered += positions(resumed)
    assert delivered == schedule(art, rank=1, world=2, epoch=1)  # every position once, in order


def stop(loader, steps):
    delivered = []
    for step, batch in enumerate(loader):
        delivered += positions([batch])
        if step + 1 == steps:
            break
    return delivered


def test_a_run_stopped_unevenly_resumes_on_other_world_sizes_from_the_merged_states(art):
    StatefulDataLoader = stateful_loader()
    delivered, states = [], []
    for rank, steps in ((0, 3), (1, 1)):  # rank 0 stops after 3 batches of 4, rank 1 after one
        loader = StatefulDataLoader(dataset(art, rank=rank, world_size=2, batch_size=4), batch_size=None,
                                    num_workers=2)
        delivered += stop(loader, steps)
        states.append(loader.state_dict())
    # Evens 0..22 and odds 1..7: every position below 9, and the evens from 10 to 22.
    merged = dataset(art).merge_states(states)
    assert (merged["delivered_below"], merged["delivered_above"]) == (9, list(range(10, 23, 2)))
    assert merged["world_size"] is None and merged["format"] == DELIVERY_STATE_FORMAT
    for world, workers, batch in ((3, 2, 3), (1, 0, 5), (4, 3, 2)):
        rest = []
        for rank in range(world):
            adapter = dataset(art, rank=rank, world_size=world, batch_size=batch)
            adapter.load_state_dict(merged)
            loader = DataLoader(adapter, batch_size=None, num_workers=workers)
            batches = list(loader)
            assert len(loader) == len(batches)
            rest += positions(batches)
        assert sorted(delivered + rest) == list(range(POSITIONS)), (world, workers)


def test_a_state_resumes_without_a_stateful_loader(art, monkeypatch):
    # The protocol by hand: the rank's own state (one process), then a worker's state.
    adapter = dataset(art, rank=0, world_size=2, batch_size=4)
    delivered = stop(DataLoader(adapter, batch_size=None), 2)
    state = adapter.state_dict()
    assert (state["worker"], state["num_workers"], state["rows_delivered"]) == (0, 1, 8)
    for batch in (4, 6):  # a rank's state continues with any batch size
        again = dataset(art, rank=0, world_size=2, batch_size=batch)
        again.load_state_dict(state)
        assert delivered + positions(again) == schedule(art, 0, 2)
        assert len(again) == -(-22 // batch)

    as_worker(monkeypatch, 1, 2)
    adapter = dataset(art, batch_size=5)
    share = positions(adapter)
    assert share == [p for first in range(5, POSITIONS, 10) for p in range(first, first + 5)]
    delivered = stop(adapter, 2)
    state = adapter.state_dict()
    assert state["rows_delivered"] == 10 and state["block_rows"] == 5
    again = dataset(art, batch_size=5)
    again.load_state_dict(state)
    assert delivered + positions(again) == share
    # A new iteration of the same dataset delivers the worker's share again, from the state's base.
    assert positions(again) == share


def test_a_loaded_state_holds_until_the_next_epoch(art):
    adapter = dataset(art, batch_size=10)
    delivered = stop(adapter, 2)
    state = adapter.state_dict()
    again = dataset(art, batch_size=10)
    again.load_state_dict(state)
    assert len(again) == 4 and positions(again) == list(range(20, POSITIONS))
    assert positions(again) == list(range(20, POSITIONS))  # a second pass: still the rest of the epoch
    again.set_epoch(1)
    assert len(again) == 6 and positions(again) == schedule(art, epoch=1)
    assert delivered == list(range(20))


def altered(state, **changes):
    return {**state, **changes}


@pytest.mark.parametrize("case, message", [
    ("other artifact", "delivery state is bound to snapshot"),
    ("other epoch", r"delivery state is of epoch 0, the dataset delivers epoch 1: call set_epoch\(0\) before"),
    ("other rank", "delivery state is rank 1 of 2's, but the dataset is rank 0 of 2: to resume on another rank"),
    ("other world size", "delivery state is rank 1 of 2's, but the dataset is rank 1 of 3"),
    ("worker state in the main process", "delivery state is loader worker 1 of 2 of rank 1 of 2's, but it is "
                                         "loaded into the main process: resume with the same num_workers"),
    ("worker state in another worker", "but it is loaded into loader worker 0 of 2"),
    ("worker state with another batch size", "in blocks of 5 rows, this dataset in blocks of 4: resume with the "
                                             "same batch size"),
    ("more rows than the share", "claims 16 delivered rows of a share of 15"),
    ("not a dictionary", "delivery state: expected a dictionary made by state_dict"),
    ("another format", "delivery state: format must be 'kova-edf-delivery-state-v1'"),
    ("a key missing", "delivery state: missing rows_delivered"),
    ("an unknown key", "delivery state: unknown 'extra'"),
    ("a bool for an integer", "delivery state: epoch must be an integer of at least 0"),
    ("a float for an integer", "delivery state: delivered_below must be an integer of at least 0"),
    ("positions out of order", "delivered_above must hold ascending positions above delivered_below"),
    ("a position beyond the epoch", "delivered_above must hold ascending positions"),
    ("the edge itself above it", "delivered_above must hold ascending positions"),
    ("a scope half given", "are all integers .* or all None"),
    ("a rank outside its world", "rank 2 of 2, worker 1 of 2 is not a place in a run"),
    ("an identity in capitals", "delivery state: snapshot_id must be 64 lowercase hexadecimal digits"),
])
def test_a_state_that_does_not_belong_is_refused_and_changes_nothing(artifacts, monkeypatch, case, message):
    art, other = artifacts
    as_worker(monkeypatch, 1, 2)
    source = dataset(art, rank=1, world_size=2, batch_size=5)
    stop(source, 1)
    state = source.state_dict()  # worker 1 of 2 of rank 1 of 2, 5 rows of a share of 15
    rank_state = altered(state, worker=0, num_workers=1)
    target = dict(rank=1, world_size=2, batch_size=5)
    worker = (1, 2)
    if case == "other artifact":
        state = altered(state, snapshot_id=dataset(other).state_dict()["snapshot_id"],
                        artifact_sha256=other.sha256)
    elif case == "other epoch":
        target["epoch"] = 1
    elif case == "other rank":
        state, target["rank"] = rank_state, 0
    elif case == "other world size":
        state, target["world_size"] = rank_state, 3
    elif case == "worker state in the main process":
        worker = None
    elif case == "worker state in another worker":
        worker = (0, 2)
    elif case == "worker state with another batch size":
        target["batch_size"] = 4
    elif case == "more rows than the share":
        state = altered(state, rows_delivered=16)
    elif case == "not a dictionary":
        state = list(state.items())
    elif case == "another format":
        state = altered(state, format="kova-edf-delivery-state-v0")
    elif case == "a key missing":
        state = {k: v for k, v in state.items() if k != "rows_delivered"}
    elif case == "an unknown key":
        state = altered(state, extra=1)
    elif case == "a bool for an integer":
        state = altered(state, epoch=False)
    elif case == "a float for an integer":
        state = altered(state, delivered_below=0.0)
    elif case == "positions out of order":
        state = altered(state, delivered_above=[9, 7])
    elif case == "a position beyond the epoch":
        state = altered(state, delivered_above=[POSITIONS])
    elif case == "the edge itself above it":
        state = altered(state, delivered_below=3, delivered_above=[3])
    elif case == "a scope half given":
        state = altered(state, worker=None)
    elif case == "a rank outside its world":
        state = altered(state, rank=2)
    elif case == "an identity in capitals":
        state = altered(state, snapshot_id=state["snapshot_id"].upper())
    if worker is None:
        monkeypatch.setattr(torch_data, "get_worker_info", lambda: None)
    else:
        as_worker(monkeypatch, *worker)
    adapter = dataset(art, **target)
    before = positions(adapter)
    with pytest.raises(EdfIngestError, match=message):
        adapter.load_state_dict(state)
    assert positions(adapter) == before


def test_merging_refuses_states_that_leave_a_rank_unknown(art, monkeypatch):
    def state(rank, world, worker=0, workers=1, steps=1):
        as_worker(monkeypatch, worker, workers)
        adapter = dataset(art, rank=rank, world_size=world, batch_size=3)
        stop(adapter, steps)
        return adapter.state_dict()

    merge = dataset(art).merge_states
    with pytest.raises(EdfIngestError, match="no delivery state among the given states"):
        merge([{"some": "loader state"}, []])
    with pytest.raises(EdfIngestError, match=r"do not cover rank 1 of 2; give the state of every rank"):
        merge([state(0, 2), state(0, 2)])  # one rank given twice, the other not at all
    with pytest.raises(EdfIngestError, match=r"do not cover rank 0 of 2: only loader worker\(s\) 1 of it"):
        merge([state(0, 2, 1, 2), state(1, 2)])
    with pytest.raises(EdfIngestError, match="delivery states of world sizes 2, 3 cannot be merged"):
        merge([state(0, 2), state(1, 2), state(0, 3)])
    with pytest.raises(EdfIngestError, match=r"call set_epoch\(0\)"):
        dataset(art, epoch=2).merge_states([state(0, 1)])
    # Complete sets: both workers of rank 0, the whole of rank 1; a global state joins any set.
    parts = [state(0, 2, 0, 2, 2), state(0, 2, 1, 2), state(1, 2, steps=3)]
    merged = merge(parts)
    assert merge([merged]) == merged == merge(parts + [merged, {"nested": [parts[0]]}])
    assert set(range(merged["delivered_below"])) | set(merged["delivered_above"]) == (
        {0, 2, 4, 6, 8, 10, 12, 14, 16} | {1, 3, 5, 7, 9, 11, 13, 15, 17})


@pytest.mark.parametrize("start, above, added, below, expected", [
    (0, (), [], 0, Delivered(0, ())),
    (0, (), [0, 1, 3], 0, Delivered(2, (3,))),
    (4, (6, 9), [5], 0, Delivered(4, (5, 6, 9))),
    (4, (6, 9), [5, 4], 0, Delivered(7, (9,))),
    (4, (6, 9), [], 8, Delivered(8, (9,))),
    (4, (6, 9), [], 9, Delivered(10, ())),
    (2, (5,), [1, 0, 3, 2], 0, Delivered(4, (5,))),
])
def test_delivered_positions_are_a_prefix_and_the_sorted_rest(start, above, added, below, expected):
    union = Delivered(start, above).union(added, below)
    assert union == expected and len(union) == len(set(range(expected.below)) | set(expected.above))
    assert all(p in union for p in range(expected.below)) and all(p in union for p in expected.above)
    assert expected.below not in union and -1 not in union and "0" not in union
