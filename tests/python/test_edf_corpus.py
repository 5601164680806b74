"""A sealed corpus: its manifest and identity, one epoch over all its shards for every
admitted world size, resumption across world sizes, verified delivery and receipts, and
the refusal of every inconsistent corpus."""

import hashlib
import json
import os
import random
import shutil

import blake3
import numpy as np
import pytest

import kova

pyedflib = pytest.importorskip("pyedflib")
from kova_edf import EdfIngestError, cut_windows, read_edf, seal_windows  # noqa: E402
from kova_edf.corpus import (  # noqa: E402
    CorpusRows,
    EpochLayout,
    admitted_world_sizes,
    check_corpus_receipt,
    check_union,
    corpus_epoch,
    read_corpus_manifest,
)
from kova_edf.manifest import manifest_bytes  # noqa: E402

from edf_util import write_small_edf  # noqa: E402

# Small catalogs: 6 recordings of 39 to 74 windows become 7 or 8 training shards (their
# packing follows the recordings' identities, which hold the files' start times) and 2
# validation shards.
SHARDS = dict(catalog_bytes=40_000, reserve_bytes=10_000)
SEAL = dict(epoch_multiple=8, partitions=8, **SHARDS)
NODE = blake3.blake3(b"org.glenhaven.kova.edf.stochastic-node-v1\x00edf.augment.gain-and-shift-v1").hexdigest()


@pytest.fixture(scope="module")
def window_sets(tmp_path_factory):
    directory = tmp_path_factory.mktemp("edf")
    sets = []
    for i in range(6):
        path = write_small_edf(directory / f"r{i}.edf", seconds=40 + 7 * i)
        sets.append(cut_windows(read_edf(path), window=2, hop=1, split="train" if i < 5 else "validation"))
    return sets


@pytest.fixture(scope="module")
def sealed(window_sets, tmp_path_factory):
    return seal_windows(window_sets, tmp_path_factory.mktemp("corpus") / "out", **SEAL)


def copy_corpus(sealed, tmp_path):
    directory = tmp_path / "copy"
    shutil.copytree(os.path.dirname(sealed.manifest_path), directory)
    return str(directory / "windows.manifest.json")


def rewrite_manifest(path, edit):
    """Edits the manifest's document, writes it canonically with a matching .sha256 file:
    a manifest another tool wrote consistently, which only the shards can contradict."""
    document = json.loads(open(path, "rb").read())
    edit(document)
    data = manifest_bytes(document)
    open(path, "wb").write(data)
    open(path + ".sha256", "w").write(f"{hashlib.sha256(data).hexdigest()}  {os.path.basename(path)}\n")


def shard_epoch(part, epoch=0):
    store = kova.TrainingWindowStore.open_verified_path(part.path, part.sha256)
    return store.compile_epoch(epoch, NODE, rank=0, world_size=1)["rows"]


# ---------------------------------------------------------------------------
# Manifest and identity


def test_the_manifest_names_every_shard_and_what_they_share(sealed):
    data = open(sealed.manifest_path, "rb").read()
    document = json.loads(data)
    assert document["schema"] == "org.glenhaven.kova.edf.corpus-v1"
    assert document["policy"] == {"augmentation": "edf.augment.gain-and-shift-v1", "epoch_multiple": 8,
                                  "sampler": "stratified", "seed": 0, "stochastic_node_id": NODE}
    assert document["schedule"] == {"interleave": 16, "partitions": 8,
                                    "rule": "org.glenhaven.kova.edf.corpus-epoch-v1"}
    parts = document["parts"]
    train = len(sealed.snapshots_of("train"))
    assert [p["split"] for p in parts] == ["train"] * train + ["validation"] * 2
    assert [p["file"] for p in parts] == [f"windows-train-{k}.bcs2" for k in range(train)] + [
        f"windows-validation-{k}.bcs2" for k in range(2)]
    # Parts are planned from the recordings sorted by dataset identity.
    first_roots = [p["dataset_roots"][0] for p in parts if p["split"] == "train"]
    assert first_roots == sorted(first_roots)
    for p in parts:  # each entry is the shard it names
        raw = open(os.path.join(os.path.dirname(sealed.manifest_path), p["file"]), "rb").read()
        assert (len(raw), hashlib.sha256(raw).hexdigest()) == (p["bytes"], p["sha256"])
        store = kova.TrainingWindowStore.open_verified_path(
            os.path.join(os.path.dirname(sealed.manifest_path), p["file"]), p["sha256"])
        assert (store.snapshot_id, store.row_count, sorted(store.dataset_roots)) == (
            p["snapshot_id"], p["rows"], p["dataset_roots"])
        assert p["epoch_rows"] % 8 == 0
    assert b"/" not in data  # no path: file names are relative to the manifest
    # Identity: BLAKE3 over the corpus domain, 0x00 and the manifest's bytes (independent oracle).
    assert sealed.corpus_id == blake3.blake3(b"org.glenhaven.kova.edf.corpus-v1\x00" + data).hexdigest()
    assert read_corpus_manifest(sealed.manifest_path).corpus_id == sealed.corpus_id


def test_sealing_the_same_recordings_again_in_any_order_gives_the_same_corpus(window_sets, sealed, tmp_path):
    original = open(sealed.manifest_path, "rb").read()
    for trial in range(2):
        shuffled = list(window_sets)
        random.Random(trial).shuffle(shuffled)
        again = seal_windows(shuffled, tmp_path / f"again-{trial}", **SEAL)
        assert open(again.manifest_path, "rb").read() == original
        assert again.corpus_id == sealed.corpus_id
    other_seed = seal_windows(window_sets, tmp_path / "seed", seed=1, **SEAL)
    assert other_seed.corpus_id != sealed.corpus_id


def test_partitions_are_the_greatest_divisor_asked_for_that_divides_every_split(window_sets, tmp_path):
    import math

    for multiple in (1, 2, 3, 16):
        corpus = seal_windows(window_sets, tmp_path / str(multiple), epoch_multiple=multiple, **SHARDS)
        totals = [sum(s.epoch_rows for s in corpus.snapshots_of(split)) for split in corpus.splits]
        assert corpus.partitions == math.gcd(64, *totals)
        assert corpus.partitions % math.gcd(64, multiple) == 0  # epoch_multiple=m gives at least gcd(64, m)
        assert read_corpus_manifest(corpus.manifest_path).schedule.partitions == corpus.partitions
    with pytest.raises(EdfIngestError, match="partitions must be an integer from 1 to"):
        seal_windows(window_sets, tmp_path / "zero", partitions=0)


# ---------------------------------------------------------------------------
# One epoch for every admitted world size


@pytest.mark.parametrize("split", ["train", "validation"])
def test_every_admitted_world_size_delivers_the_same_epoch(sealed, split):
    whole = corpus_epoch(sealed.manifest_path, split=split, epoch=3)
    by_position = {e["global_index"]: e for e in whole["rows"]}
    assert sorted(by_position) == list(range(whole["global_rows"]))
    # The epoch is each shard's own compiled epoch, every shard position exactly once, with its seed.
    manifest = read_corpus_manifest(sealed.manifest_path)
    expected = sorted((p.file, e["logical_id"], e["occurrence"], e["stochastic_seed"])
                      for p in manifest.parts_of(split) for e in shard_epoch(p, 3))
    assert sorted((e["shard"], e["logical_id"], e["occurrence"], e["stochastic_seed"])
                  for e in whole["rows"]) == expected
    for world in admitted_world_sizes(8):
        ranks = [CorpusRows(sealed.manifest_path, split=split, epoch=3, rank=r, world_size=world).entries()
                 for r in range(world)]
        check_union(ranks, whole)
        for r, entries in enumerate(ranks):
            positions = [e["global_index"] for e in entries]
            assert positions == sorted(positions) and all(g % world == r for g in positions)
            assert all(e == by_position[e["global_index"]] for e in entries)
    # Another epoch is another order of the same draws.
    other = corpus_epoch(sealed.manifest_path, split=split, epoch=4)
    assert [e["logical_id"] for e in other["rows"]] != [e["logical_id"] for e in whole["rows"]]


def test_a_run_stopped_at_g_resumes_on_another_world_size_with_exactly_the_rest(sealed):
    whole = corpus_epoch(sealed.manifest_path, split="train", epoch=1)
    end = whole["global_rows"]
    for stop, before, after in [(100, 2, 4), (37, 8, 1), (203, 1, 8), (0, 4, 2), (end, 2, 1), (end - 1, 4, 8)]:
        done = [[e for e in CorpusRows(sealed.manifest_path, split="train", epoch=1, rank=r, world_size=before)
                 .entries() if e["global_index"] < stop] for r in range(before)]
        rest = [CorpusRows(sealed.manifest_path, split="train", epoch=1, rank=r, world_size=after,
                           start=stop).entries() for r in range(after)]
        check_union(done + rest, whole)


def test_a_rank_reads_few_shards_and_consecutive_positions_come_from_many(sealed):
    manifest = read_corpus_manifest(sealed.manifest_path)
    shards = manifest.parts_of("train")
    touched = [CorpusRows(sealed.manifest_path, split="train", rank=r, world_size=8).shard_files() for r in range(8)]
    # The shards laid end to end are cut 7 times into 8 partitions: one more shard per cut at most.
    assert sum(len(files) for files in touched) <= len(shards) + 7
    assert max(len(files) for files in touched) < len(shards)
    assert set().union(*touched) == {p.file for p in shards}
    whole = corpus_epoch(sealed.manifest_path, split="train")["rows"]
    windows = [whole[i:i + 32] for i in range(0, len(whole) - 31)]
    assert min(len({e["shard"] for e in w}) for w in windows) >= len(shards) - 1


def test_the_layout_cuts_interleaves_and_orders_without_files():
    draws = [hashlib.sha256(bytes([i])).digest() for i in range(5)]
    layout = EpochLayout([24, 8, 40, 16, 32], draws, partitions=8, interleave=2)
    assert (layout.global_rows, layout.partition_rows) == (120, 15)
    seen = set()
    for p in range(8):
        shards, positions = layout.partition(p)
        assert len(shards) == 15
        seen.update(zip(shards.tolist(), positions.tolist()))
    assert seen == {(k, q) for k, n in enumerate([24, 8, 40, 16, 32]) for q in range(n)}
    # Each shard's positions keep their order inside a partition (the shard's own epoch order).
    for p in range(8):
        shards, positions = layout.partition(p)
        for k in set(shards.tolist()):
            mine = positions[shards == k]
            assert (np.diff(mine) == 1).all()
    with pytest.raises(EdfIngestError, match="does not divide into 7 partitions"):
        EpochLayout([24, 8, 40, 16, 32], draws, partitions=7, interleave=2)


# ---------------------------------------------------------------------------
# Delivery and receipts


def test_rows_are_the_shards_verified_rows_and_the_receipt_checks(sealed):
    manifest = read_corpus_manifest(sealed.manifest_path)
    stores = {p.file: kova.TrainingWindowStore.open_verified_path(p.path, p.sha256) for p in manifest.parts}
    receipts = []
    for rank in range(2):
        rows = CorpusRows(sealed.manifest_path, split="train", epoch=2, rank=rank, world_size=2, start=50)
        entries = rows.entries()
        delivered = list(rows)
        assert [(r.global_index, r.logical_id, r.occurrence, r.stochastic_seed) for r in delivered] == [
            (e["global_index"], e["logical_id"], e["occurrence"], e["stochastic_seed"]) for e in entries]
        for row, e in zip(delivered, entries):
            assert not row.array.flags.writeable
            np.testing.assert_array_equal(row.array, stores[e["shard"]].row_numpy(row.logical_id))
        receipt = rows.receipt()
        assert receipt["row_count"] == len(delivered) and sum(s["row_count"] for s in receipt["shards"]) == len(delivered)
        check_corpus_receipt(receipt, sealed.manifest_path)
        receipts.append(receipt)
    for key, value in [("row_ids_sha256", "0" * 64), ("row_count", 1), ("logical_bytes", 3), ("rank", 1 - 0)]:
        forged = dict(receipts[0], **{key: value})
        with pytest.raises(EdfIngestError, match="corpus receipt of rank"):
            check_corpus_receipt(forged, sealed.manifest_path)
    forged = dict(receipts[0], shards=receipts[0]["shards"][:-1])
    with pytest.raises(EdfIngestError, match="its shards differs"):
        check_corpus_receipt(forged, sealed.manifest_path)


# ---------------------------------------------------------------------------
# Refusals


def test_world_sizes_splits_and_positions_outside_the_epoch_are_refused(sealed):
    path = sealed.manifest_path
    end = sum(s.epoch_rows for s in sealed.snapshots_of("train"))
    cases = [
        (dict(split="train", rank=0, world_size=3), r"world size 3 is not admitted by corpus [0-9a-f]{16} \(split "
                                                    r"'train'\): it has 8 partitions, .* dividing it: 1, 2, 4, 8$"),
        (dict(split="train", rank=0, world_size=16), "world size 16 is not admitted"),
        (dict(split="train", rank=2, world_size=2), "rank 2 is outside a world of size 2"),
        (dict(split="train", start=end + 1), rf"start {end + 1} is past the end of epoch 0 of split 'train' "
                                              rf"\({end} positions\)"),
        (dict(split="test"), "the corpus has no split 'test'; its splits are 'train', 'validation'"),
        (dict(split="train", epoch=-1), "epoch must be a non-negative integer"),
        (dict(split="train", start=True), "start must be a non-negative integer"),
    ]
    for arguments, message in cases:
        with pytest.raises(EdfIngestError, match=message):
            CorpusRows(path, **arguments)
    assert len(CorpusRows(path, split="train", start=end)) == 0


def test_a_damaged_or_inconsistent_corpus_is_refused_naming_the_shard_or_field(sealed, window_sets, tmp_path):
    other = seal_windows(window_sets, tmp_path / "other", seed=5, **SEAL)
    other_classes = seal_windows(window_sets, tmp_path / "classes", classes=["arousal", "sleep stage 1", "x"], **SEAL)

    def missing(path):
        os.remove(os.path.join(os.path.dirname(path), "windows-train-3.bcs2"))

    def changed(path):  # same size, one byte different
        shard = os.path.join(os.path.dirname(path), "windows-train-2.bcs2")
        data = bytearray(open(shard, "rb").read())
        data[-1] ^= 1
        open(shard, "wb").write(bytes(data))

    def swapped(path):  # two shards and their digest files exchanged
        d = os.path.dirname(path)
        for suffix in ("", ".sha256"):
            a, b = os.path.join(d, "windows-train-0.bcs2" + suffix), os.path.join(d, "windows-train-1.bcs2" + suffix)
            os.rename(a, a + ".x")
            os.rename(b, a)
            os.rename(a + ".x", b)

    def truncated(path):
        data = open(path, "rb").read()[:-10]
        open(path, "wb").write(data)
        open(path + ".sha256", "w").write(f"{hashlib.sha256(data).hexdigest()}  windows.manifest.json\n")

    def edited(path):
        open(path, "ab").write(b" ")

    def foreign_shard(source):  # a shard of another corpus put in place of one, the manifest updated to it
        def edit(path):
            d = os.path.dirname(path)
            for suffix in ("", ".sha256"):
                shutil.copy(os.path.join(os.path.dirname(source.manifest_path), "windows-train-4.bcs2" + suffix),
                            os.path.join(d, "windows-train-4.bcs2" + suffix))
            theirs = json.loads(open(source.manifest_path, "rb").read())["parts"][4]

            def put(doc):  # the window total follows the part, so only the shard itself disagrees
                doc["windows"] += theirs["rows"] - doc["parts"][4]["rows"]
                doc["parts"][4] = theirs
            rewrite_manifest(path, put)
        return edit

    def extra_shard(path):  # a part named that the corpus was not sealed with
        d = os.path.dirname(path)
        src = os.path.dirname(other.manifest_path)
        for suffix in ("", ".sha256"):
            shutil.copy(os.path.join(src, "windows-train-0.bcs2" + suffix), os.path.join(d, "extra-0.bcs2" + suffix))
        theirs = dict(json.loads(open(other.manifest_path, "rb").read())["parts"][0], file="extra-0.bcs2")

        def edit(doc):
            doc["parts"].insert(7, theirs)
            doc["windows"] += theirs["rows"]
        rewrite_manifest(path, edit)

    def field(key, value, part=2):
        return lambda path: rewrite_manifest(path, lambda doc: doc["parts"][part].__setitem__(key, value))

    def policy(key, value):
        return lambda path: rewrite_manifest(path, lambda doc: doc["policy"].__setitem__(key, value))

    def same_shard_twice(path):
        def edit(doc):
            doc["parts"][1] = dict(doc["parts"][0])
        rewrite_manifest(path, edit)

    def old_form(path):
        def edit(doc):
            del doc["policy"], doc["schedule"]
            doc["schema"] = "org.glenhaven.kova.edf.set-v2"
        rewrite_manifest(path, edit)

    cases = [
        (missing, "part windows-train-3.bcs2 is missing"),
        (changed, r"shard windows-train-2.bcs2 does not open as the artifact the manifest names"),
        (swapped, r"part windows-train-[01].bcs2 has \d+ bytes, the manifest records \d+|"
                  r"windows-train-[01].bcs2.sha256 holds"),
        (truncated, "is not a set manifest"),
        (edited, "does not match its SHA-256 file"),
        (foreign_shard(other), r"shard windows-train-4.bcs2: its seed is 5, the manifest records 0"),
        (foreign_shard(other_classes), r"shard windows-train-4.bcs2: its class list is \(None, 'arousal', "
                                       r"'sleep stage 1', 'x'\)"),
        (extra_shard, r"shard extra-0.bcs2: its seed is 5, the manifest records 0"),
        (field("snapshot_id", "ab" * 32), r"shard windows-train-2.bcs2: its snapshot identity is '[0-9a-f]{64}', "
                                          r"the manifest records 'abab"),
        (field("epoch_rows", 48), r"shard windows-train-2.bcs2: its epoch 0 has \d+ rows, the manifest records 48"),
        # A shard moved to another split by the manifest is refused when that split is delivered.
        (field("split", "validation", part=5), r"shard windows-train-5.bcs2: its split is 'train', the manifest "
                                               r"records 'validation'", "validation"),
        (policy("seed", 9), r"its seed is 0, the manifest records 9"),
        (policy("sampler", "shuffle"), r"its sampler is 'stratified', the manifest records 'shuffle'"),
        (policy("stochastic_node_id", "cd" * 32), r"its stochastic nodes is"),
        (same_shard_twice, "file windows-train-0.bcs2 is named twice"),
        (old_form, "is a set manifest of the earlier form org.glenhaven.kova.edf.set-v2"),
    ]
    for k, (damage, message, *split) in enumerate(cases):
        path = copy_corpus(sealed, tmp_path / str(k))
        damage(path)
        with pytest.raises(EdfIngestError, match=message):
            list(CorpusRows(path, split=split[0] if split else "train", world_size=1))


def test_the_inspector_names_the_corpus_its_epoch_and_policy(sealed, capsys):
    from kova_edf.inspect import main

    assert main(["inspect", sealed.manifest_path, "--json"]) == 0
    facts = json.loads(capsys.readouterr().out)
    assert facts["corpus_id"] == sealed.corpus_id
    assert facts["schedule"]["partitions"] == sealed.partitions == 8
    assert facts["world_sizes"] == [1, 2, 4, 8]
    assert facts["policy"]["seed"] == 0 and facts["skipped"] == []
    assert main(["inspect", sealed.manifest_path]) == 0
    text = capsys.readouterr().out
    assert f"corpus_id         {sealed.corpus_id}" in text
    assert "corpus epoch      8 partitions" in text and "world sizes 1, 2, 4, 8" in text
