"""The PyTorch dataset over a sealed corpus: batches and rows of every shard, loader
workers, exact resumption from states bound to the corpus on any admitted world size,
receipts, and the refusal of states and arguments that do not belong."""

import json

import numpy as np
import pytest

pyedflib = pytest.importorskip("pyedflib")
torch = pytest.importorskip("torch", reason="torch is not installed")
from torch.utils.data import DataLoader  # noqa: E402

from kova_edf import EdfIngestError, EpochRows, cut_windows, read_edf, seal_windows  # noqa: E402
from kova_edf.corpus import CorpusRows, check_corpus_receipt, check_union, corpus_epoch, read_corpus_manifest  # noqa: E402
from kova_edf.delivery import CORPUS_DELIVERY_STATE_FORMAT  # noqa: E402
from kova_edf.torch_data import WindowIterableDataset, seed_value  # noqa: E402

from edf_util import write_small_edf  # noqa: E402

pytestmark = [
    pytest.mark.filterwarnings("ignore:This DataLoader will create:UserWarning"),
    pytest.mark.filterwarnings("ignore:'set_vital' is deprecated:UserWarning"),
]

SEAL = dict(epoch_multiple=8, partitions=8, catalog_bytes=40_000, reserve_bytes=10_000)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    directory = tmp_path_factory.mktemp("edf")
    sets = [cut_windows(read_edf(write_small_edf(directory / f"r{i}.edf", seconds=30 + 9 * i)), window=2, hop=1,
                        split="train" if i < 4 else "validation") for i in range(5)]
    sealed = seal_windows(sets, tmp_path_factory.mktemp("corpus") / "out", **SEAL)
    assert len(sealed.snapshots_of("train")) >= 4  # several shards: rows of a batch come from several
    return sealed


def dataset(corpus, **kwargs):
    return WindowIterableDataset(corpus.manifest_path, **{"split": "train", "rank": 0, "world_size": 1, **kwargs})


def positions(items):
    out = []
    for item in items:
        index = item["global_index"]
        out += index.tolist() if torch.is_tensor(index) else [index]
    return out


def schedule(corpus, rank=0, world=1, epoch=0, split="train"):
    return [e["global_index"] for e in CorpusRows(corpus.manifest_path, split=split, epoch=epoch, rank=rank,
                                                  world_size=world).entries()]


def test_batches_and_rows_are_the_corpus_rows_of_every_shard(corpus):
    manifest = read_corpus_manifest(corpus.manifest_path)
    parts = {p.file: p for p in manifest.parts}
    for rank in range(2):
        rows = CorpusRows(corpus.manifest_path, split="train", epoch=1, rank=rank, world_size=2)
        expected = list(rows)
        entries = {e["global_index"]: e for e in rows.entries()}
        assert len({entries[r.global_index]["shard"] for r in expected[:32]}) > 1  # batches span shards
        assert all(r.label is not None for r in expected)
        batched = dataset(corpus, rank=rank, world_size=2, epoch=1, batch_size=7)
        assert batched.classes == manifest.classes == corpus.classes
        batches = list(DataLoader(batched, batch_size=None))
        assert len(batches) == len(batched) == -(-len(expected) // 7)
        x = torch.cat([b["x"] for b in batches])
        assert x.dtype == torch.int16 and np.array_equal(x.numpy(), np.stack([r.array for r in expected]))
        assert torch.cat([b["label"] for b in batches]).tolist() == [r.label for r in expected]
        assert [seed_value(s) for b in batches for s in b["seed"]] == [r.stochastic_seed for r in expected]
        assert positions(batches) == [r.global_index for r in expected]
        single = list(dataset(corpus, rank=rank, world_size=2, epoch=1))
        assert [int(i["label"]) for i in single] == [r.label for r in expected]
        assert all(np.array_equal(i["x"].numpy(), r.array) for i, r in zip(single, expected))
    # Physical values are each shard's own physical rows (independently: EpochRows over the shard).
    physical = list(dataset(corpus, units="physical", batch_size=16))
    x = torch.cat([b["x"] for b in physical])
    ids = [e for e in CorpusRows(corpus.manifest_path, split="train").entries()]
    for shard in {e["shard"] for e in ids}:
        part = parts[shard]
        own = {r.logical_id: r.array for r in EpochRows(part.path, part.sha256, units="physical")}
        for k, e in enumerate(ids):
            if e["shard"] == shard:
                assert x.dtype == torch.float32 and np.array_equal(x[k].numpy(), own[e["logical_id"]])


@pytest.mark.parametrize("world, workers, batch", [(2, 2, 5), (1, 3, 8), (4, 0, 3)])
def test_loader_workers_split_a_corpus_rank_by_whole_batches(corpus, world, workers, batch):
    for rank in range(world):
        loader = DataLoader(dataset(corpus, rank=rank, world_size=world, batch_size=batch), batch_size=None,
                            num_workers=workers)
        batches = list(loader)
        assert len(loader) == len(batches)
        assert positions(batches) == schedule(corpus, rank, world)


@pytest.mark.parametrize("num_workers", [0, 2])
def test_a_stateful_loader_resumes_a_corpus_epoch_exactly(corpus, num_workers):
    StatefulDataLoader = pytest.importorskip("torchdata.stateful_dataloader").StatefulDataLoader

    def loader():
        return StatefulDataLoader(dataset(corpus, rank=1, world_size=2, epoch=2, batch_size=6), batch_size=None,
                                  num_workers=num_workers)

    first, delivered = loader(), []
    for step, batch in enumerate(first):
        delivered += positions([batch])
        if step == 3:
            break
    state = json.loads(json.dumps(first.state_dict()))
    again = loader()
    again.load_state_dict(state)
    delivered += positions(again)
    assert delivered == schedule(corpus, rank=1, world=2, epoch=2)


def test_a_stopped_corpus_run_resumes_on_other_admitted_world_sizes_from_the_merged_states(corpus):
    StatefulDataLoader = pytest.importorskip("torchdata.stateful_dataloader").StatefulDataLoader
    delivered, states = [], []
    for rank, steps in ((0, 3), (1, 1)):
        loader = StatefulDataLoader(dataset(corpus, rank=rank, world_size=2, batch_size=4), batch_size=None,
                                    num_workers=2)
        for step, batch in enumerate(loader):
            delivered += positions([batch])
            if step + 1 == steps:
                break
        states.append(loader.state_dict())
    merged = dataset(corpus).merge_states(states)
    assert merged["format"] == CORPUS_DELIVERY_STATE_FORMAT and merged["split"] == "train"
    assert merged["corpus_id"] == corpus.corpus_id and "snapshot_id" not in merged
    whole = corpus_epoch(corpus.manifest_path, split="train")
    for world, workers, batch in ((4, 2, 3), (1, 0, 5), (8, 0, 2)):
        rest = []
        for rank in range(world):
            adapter = dataset(corpus, rank=rank, world_size=world, batch_size=batch)
            adapter.load_state_dict(merged)
            loader = DataLoader(adapter, batch_size=None, num_workers=workers)
            batches = list(loader)
            assert len(loader) == len(batches)
            rest += positions(batches)
        assert sorted(delivered + rest) == list(range(whole["global_rows"])), (world, workers)


def test_the_receipt_of_a_rank_covers_what_the_dataset_delivered(corpus):
    adapter = dataset(corpus, rank=1, world_size=2, batch_size=16)
    delivered = positions(adapter)
    receipt = adapter.rows.receipt()
    assert receipt["row_count"] == len(delivered) == len(schedule(corpus, 1, 2))
    assert len(receipt["shards"]) > 1
    check_corpus_receipt(receipt, corpus.manifest_path)
    ranks = [CorpusRows(corpus.manifest_path, split="train", rank=r, world_size=2).entries() for r in range(2)]
    check_union(ranks, corpus_epoch(corpus.manifest_path, split="train"))


def test_states_and_arguments_that_do_not_belong_to_the_corpus_are_refused(corpus):
    part = corpus.snapshots_of("train")[0]
    artifact = WindowIterableDataset(part.path, part.sha256, rank=0, world_size=1, batch_size=4)
    next(iter(artifact))
    artifact_state = artifact.state_dict()
    source = dataset(corpus, batch_size=4)
    next(iter(source))
    state = source.state_dict()
    assert state["format"] == CORPUS_DELIVERY_STATE_FORMAT and state["rows_delivered"] == 4
    cases = [
        (dataset(corpus), artifact_state, r"delivery state is bound to snapshot [0-9a-f]{16} \(artifact SHA-256 "
                                          r"[0-9a-f]{16}\), not to .*windows.manifest.json \(split 'train'\): corpus"),
        (artifact, state, r"delivery state is bound to corpus [0-9a-f]{16} \(split 'train'\), not to .*\.bcs2: "
                          r"snapshot"),
        (dataset(corpus, split="validation"), state, r"bound to corpus [0-9a-f]{16} \(split 'train'\), not to .* "
                                                     r"\(split 'validation'\)"),
        (dataset(corpus, epoch=1), state, r"call set_epoch\(0\)"),
        (dataset(corpus), dict(state, split=""), "split must be a non-empty string"),
        (dataset(corpus), dict(state, snapshot_id="ab" * 32), "unknown 'snapshot_id'"),
        (dataset(corpus, rank=0, world_size=2), state, "to resume on another rank or world size, load the merge"),
    ]
    for target, bad, message in cases:
        before = positions(target)
        with pytest.raises(EdfIngestError, match=message):
            target.load_state_dict(bad)
        assert positions(target) == before
    with pytest.raises(EdfIngestError, match=r"world size 3 is not admitted by corpus .* 1, 2, 4, 8$"):
        len(dataset(corpus, rank=0, world_size=3))
    with pytest.raises(EdfIngestError, match="the corpus has no split 'test'"):
        len(dataset(corpus, split="test"))
    for kwargs in (dict(split="train", sha256=part.sha256), dict(split=None)):
        with pytest.raises(ValueError, match=r"give an artifact's sha256, or split= for a corpus manifest"):
            WindowIterableDataset(corpus.manifest_path, rank=0, world_size=1, **kwargs)


@pytest.mark.launches_torch
def test_the_corpus_demo_trains_stops_and_resumes_exactly():
    import os
    import signal
    import subprocess
    import sys

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, OMP_NUM_THREADS="1")
    with subprocess.Popen([sys.executable, os.path.join(root, "examples", "corpus_demo.py")], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True) as run:
        try:
            out, err = run.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            out, err = run.communicate()
            pytest.fail(f"the corpus demo did not finish in 300 s: {err[-3000:]}")
    assert run.returncode == 0, err[-3000:]
    assert "120 recordings written" in out and "corpus identity" in out
    shards = [int(line.split()[2]) for line in out.splitlines() if line.startswith("split train")]
    assert shards and shards[0] > 2
    assert out.count("receipt over") == 2 and "union of 2 ranks = the world-size-1 epoch" in out
    assert "stopped after 3 steps on 2 ranks: 48 positions delivered" in out
    assert "resumed at 48 on 1 rank(s)" in out and "exactly the epoch's" in out
