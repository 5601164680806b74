"""One epoch over a sealed corpus: every shard of a split, one global order.

A corpus is what ``seal_windows`` writes: shards (snapshot-v4 artifacts, the
manifest's parts) named by a corpus-v1 manifest whose canonical bytes give
the corpus identity. An epoch of one split of a corpus is a pure function of
(corpus identity, split, epoch, stochastic node); it never depends on the
world size, the order shards were sealed in, or the machine:

1. Each shard's own epoch is its compiled world-size-1 schedule
   (``store.compile_epoch(epoch, node, rank=0, world_size=1)``): its sampler's
   draws (stratified by label: every window once, padding draws to the
   largest classes) with each draw's stochastic seed, which the store derives.
   Nothing here re-derives a seed: a corpus position carries the seed of the
   shard position it takes.
2. The split's shards are ordered for the epoch by a draw per shard: the
   BLAKE3 domain hash under "org.glenhaven.kova.edf.corpus-epoch-v1" of
   {"corpus","epoch","node","shard","split"} (``shard`` its SHA-256), first 8
   bytes, ties by manifest order. Their epochs laid end to end make a sequence
   of T = sum of the shards' epoch rows.
3. That sequence is cut into P canonical partitions of Q = T / P consecutive
   positions (P is the manifest's ``partitions``; sealing chose it to divide
   every split's T, so no position is padded and none dropped). A partition
   covers about S / P shards, a shard at a cut giving a piece to each side.
4. Within a partition, its pieces are taken in groups of G (``interleave``)
   and each group is interleaved: the k-th of a piece's n positions goes to
   the place (k + phase) / n, phase in [0, 1) from the draw's bytes 8..16
   (20 bits), ties by the piece's place in the group. Consecutive positions of
   a partition thus come from up to G shards in proportion to their sizes,
   while a reader keeps at most G shards of a partition open at a time.
5. Global position g = j * P + p holds the j-th position of partition p.

A world size W is admitted when it divides P; rank r takes the partitions
p = r mod W, which are exactly the positions g = r mod W, and delivers them in
ascending order. So global position g holds the same row, occurrence and seed
for every admitted world size, a rank opens about S / W shards (plus those cut
between two partitions), and a run stopped once every position below g was
delivered resumes on any admitted world size from ``start=g`` and delivers
exactly the rest. What an epoch samples is each shard's own stratified epoch,
composed: class ratios are kept in every shard, and so over the split.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

import kova

from ._errors import DeliveryError
from ._keys import CORPUS_EPOCH_DOMAIN, domain_hash
from .delivery import (Delivered, RowCatalog, RowSource, StateBinding, _differing, check_delivered, check_units, check_union,
                       row_ids_sha256)
from .ingest import canonical_bytes
from .inspect import semantic_definitions
if TYPE_CHECKING:
    from .delivery import Entry
from .manifest import SET_SCHEMA, CorpusPolicy, CorpusSchedule, SetManifest, SetPart, read_set_manifest

# Bits of a piece's interleaving phase: phase = (draw bytes 8..16, little-endian) >> (64 - PHASE_BITS) / 2^PHASE_BITS.
PHASE_BITS = 20
CORPUS_RECEIPT_FORMAT = "kova-edf-corpus-receipt-v1"

__all__ = ["CORPUS_RECEIPT_FORMAT", "CorpusRows", "EpochLayout", "admitted_world_sizes", "check_corpus_receipt", "check_union",
           "corpus_epoch", "read_corpus_manifest", "shard_draws"]


def admitted_world_sizes(partitions: int) -> list[int]:
    """The world sizes a corpus epoch of ``partitions`` partitions admits: its divisors."""
    small = [d for d in range(1, int(partitions ** 0.5) + 1) if partitions % d == 0]
    return sorted(set(small + [partitions // d for d in small]))


def _unsigned(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise DeliveryError(f"{what} must be a non-negative integer")
    return int(value)


def shard_draws(corpus_id: str, split: str, epoch: int, node: str, shard_sha256s: Sequence[str]) -> list[bytes]:
    """Each shard's draw for one epoch: the 32-byte domain hash that orders it and gives its phase."""
    return [domain_hash(CORPUS_EPOCH_DOMAIN, canonical_bytes(
        {"corpus": corpus_id, "epoch": epoch, "node": node, "shard": sha256, "split": split}))
        for sha256 in shard_sha256s]


class EpochLayout:
    """Where each global position of a corpus epoch comes from: shard and position in the
    shard's own epoch. Pure arithmetic over the shards' epoch lengths and draws (no file is
    opened), so it can be checked, simulated and benchmarked without artifacts."""

    def __init__(self, shard_rows: Sequence[int], draws: Sequence[bytes], partitions: int, interleave: int):
        if len(shard_rows) != len(draws) or not shard_rows:
            raise DeliveryError("an epoch layout needs one draw per shard, and at least one shard")
        if partitions < 1 or interleave < 1 or any(n < 1 for n in shard_rows):
            raise DeliveryError("partitions, interleave and every shard's epoch rows must be positive")
        order = sorted(range(len(shard_rows)), key=lambda i: (draws[i][:8], i))
        self.order = np.array(order, dtype=np.int64)  # epoch order -> shard index
        self.lengths = np.array([shard_rows[i] for i in order], dtype=np.int64)
        self.ends = np.cumsum(self.lengths)
        self.starts = self.ends - self.lengths
        self.phase = np.array([(int.from_bytes(draws[i][8:16], "little") >> (64 - PHASE_BITS)) / (1 << PHASE_BITS)
                               for i in order], dtype=np.float64)
        self.global_rows = int(self.ends[-1])
        self.partitions, self.interleave = partitions, interleave
        if self.global_rows % partitions:
            raise DeliveryError(f"an epoch of {self.global_rows} rows does not divide into {partitions} partitions")
        self.partition_rows = self.global_rows // partitions

    def pieces(self, partition: int) -> list[tuple[int, int, int]]:
        """Partition ``partition``'s pieces in epoch order: (place in the epoch's shard order,
        first and end position in that shard's epoch)."""
        low = partition * self.partition_rows
        high = low + self.partition_rows
        k = int(np.searchsorted(self.ends, low, side="right"))
        pieces = []
        while k < len(self.ends) and self.starts[k] < high:
            start = int(self.starts[k])
            pieces.append((k, max(low, start) - start, min(high, int(self.ends[k])) - start))
            k += 1
        return pieces

    def partition(self, partition: int) -> tuple[np.ndarray, np.ndarray]:
        """Partition ``partition`` in order: the shard index (into the shards as given) and the
        position in that shard's epoch of each of its ``partition_rows`` positions."""
        shards = np.empty(self.partition_rows, dtype=np.int32)
        positions = np.empty(self.partition_rows, dtype=np.int64)
        pieces = self.pieces(partition)
        filled = 0
        for first in range(0, len(pieces), self.interleave):
            group = pieces[first:first + self.interleave]
            keys, places, owners, where = [], [], [], []
            for place, (k, a, b) in enumerate(group):
                n = b - a
                index = np.arange(n, dtype=np.int64)
                keys.append((index + self.phase[k]) / n)  # IEEE-754 sums and quotients: the same everywhere
                places.append(np.full(n, place, dtype=np.int32))
                owners.append(np.full(n, self.order[k], dtype=np.int32))
                where.append(a + index)
            ranked = np.lexsort((np.concatenate(places), np.concatenate(keys)))
            size = len(ranked)
            shards[filled:filled + size] = np.concatenate(owners)[ranked]
            positions[filled:filled + size] = np.concatenate(where)[ranked]
            filled += size
        return shards, positions

    def check_world(self, rank: int, world_size: int, what: str = "the corpus epoch") -> None:
        if world_size < 1 or self.partitions % world_size:
            admitted = admitted_world_sizes(self.partitions)
            raise DeliveryError(
                f"world size {world_size} is not admitted by {what}: it has {self.partitions} partitions, and the "
                f"admitted world sizes are those dividing it: {', '.join(map(str, admitted))}")
        if rank >= world_size:
            raise DeliveryError(f"rank {rank} is outside a world of size {world_size}")

    def rank_positions(self, rank: int, world_size: int, start: int = 0) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Rank ``rank`` of ``world_size``'s positions at or after ``start``, ascending: the global
        positions, their shard indices and their positions in the shards' epochs."""
        self.check_world(rank, world_size)
        if start > self.global_rows:
            raise DeliveryError(f"start {start} is past the end of the epoch ({self.global_rows} positions)")
        mine = np.arange(rank, self.partitions, world_size, dtype=np.int64)
        table = np.empty((len(mine), self.partition_rows), dtype=np.int32)
        places = np.empty((len(mine), self.partition_rows), dtype=np.int64)
        for i, p in enumerate(mine):
            table[i], places[i] = self.partition(int(p))
        # Column j holds the j-th position of each of the rank's partitions: g = j * P + p, ascending.
        globals_ = (np.arange(self.partition_rows, dtype=np.int64)[:, None] * self.partitions + mine[None, :]).ravel()
        shards, positions = table.T.ravel(), places.T.ravel()
        first = int(np.searchsorted(globals_, start))
        return globals_[first:], shards[first:], positions[first:]


def read_corpus_manifest(path: str | os.PathLike[str]) -> SetManifest:
    """The corpus manifest at ``path``, read and checked by ``read_set_manifest``; a set
    manifest of an earlier form (no policy, no schedule) is refused."""
    manifest = read_set_manifest(path)
    if manifest.schema != SET_SCHEMA or manifest.policy is None or manifest.schedule is None:
        raise DeliveryError(f"{manifest.path} is a set manifest of the earlier form {manifest.schema}: it records no "
                             f"corpus policy or epoch schedule; seal the recordings again to deliver it as a corpus")
    return manifest


class _Shard:
    """One shard of a corpus: opened verified and checked against the manifest when first
    needed, released after its last position of an iteration and opened (and verified)
    again if it is needed once more; its compiled epoch and row catalog are kept."""

    def __init__(self, manifest: SetManifest, policy: CorpusPolicy, part: SetPart):
        self.manifest, self.policy, self.part = manifest, policy, part
        self.where = f"{manifest.path}: shard {part.file}"
        self._store: kova.TrainingWindowStore | None = None
        self._catalog: RowCatalog | None = None
        self._epoch: tuple[int, list[Any]] | None = None
        self.store  # noqa: B018 (opened and checked now: a bad shard is refused where it is first named)

    @property
    def store(self) -> kova.TrainingWindowStore:
        if self._store is None:
            self._store = self._open()
        return self._store

    def release(self) -> None:
        self._store = None

    def _open(self) -> kova.TrainingWindowStore:
        part, policy, manifest, where = self.part, self.policy, self.manifest, self.where
        try:
            store = kova.TrainingWindowStore.open_verified_path(part.path, part.sha256)
        except (ValueError, OSError) as error:
            raise DeliveryError(f"{where} does not open as the artifact the manifest names "
                                 f"(SHA-256 {part.sha256}): {error}") from None
        spec: Mapping[str, Any] = store.training_spec or {}
        definitions = semantic_definitions(store)
        classes = definitions.get("label", {}).get("classes")
        class_list = tuple(c.get("text") if isinstance(c, dict) else c for c in classes) if isinstance(classes, list) else None
        sampler: Mapping[str, Any] = store.training_sampler or {}
        facts: list[tuple[str, object, object]] = [
            ("snapshot identity", store.snapshot_id, part.snapshot_id),
            ("row count", store.row_count, part.rows),
            ("dataset roots", tuple(sorted(store.dataset_roots)), part.dataset_roots),
            ("stochastic nodes", tuple(store.stochastic_node_ids or ()), (policy.stochastic_node_id,)),
            ("seed", spec.get("seed"), policy.seed),
            ("sampler", sampler.get("kind"), policy.sampler),
            ("augmentation", definitions.get("augmentation", {}).get("node"), policy.augmentation),
            ("class list", class_list, manifest.classes),
            ("split", definitions.get("split", {}).get("split"), part.split),
        ]
        for field_name, actual, recorded in facts:
            if actual != recorded:
                raise DeliveryError(f"{where}: its {field_name} is {actual!r}, the manifest records {recorded!r}")
        return store

    def rows(self, epoch: int) -> list[Any]:
        """The shard's compiled world-size-1 epoch ``epoch`` (the last one asked is kept)."""
        if self._epoch is None or self._epoch[0] != epoch:
            compiled = self.store.compile_epoch(epoch, self.policy.stochastic_node_id, rank=0, world_size=1)
            if compiled["global_rows"] != self.part.epoch_rows:
                raise DeliveryError(f"{self.where}: its epoch {epoch} has {compiled['global_rows']} rows, the "
                                     f"manifest records {self.part.epoch_rows}")
            self._epoch = (epoch, compiled["rows"])
        return self._epoch[1]

    @property
    def catalog(self) -> RowCatalog:
        if self._catalog is None:
            self._catalog = RowCatalog(self.store, self.where)
        return self._catalog


class CorpusRows(RowSource):
    """The rows of epoch ``epoch`` of split ``split`` of the corpus at ``manifest_path`` that
    rank ``rank`` of ``world_size`` delivers, from global position ``start`` on (skipping the
    positions of ``delivered`` too), in ascending position order: ``Row`` values as
    ``EpochRows`` yields them (with ``label``, the class index into the corpus's class
    list), each read from a shard opened with ``open_verified_path`` against the manifest's
    SHA-256 and verified as it is read; ``units`` as for ``EpochRows``.

    Resolving the rank's entries opens (and verifies) every shard they come from; with
    ``release`` (the default) an iteration releases each shard after its last position, and
    a later iteration opens and verifies it again; without, shards stay open for later
    epochs (what the PyTorch dataset does, as it keeps its one store of an artifact). ``receipt()`` states what this
    object delivered (see ``check_corpus_receipt``). It is the row source that
    ``WindowIterableDataset(manifest_path, split=...)`` delivers.
    """

    def __init__(self, manifest_path: str | os.PathLike[str], *, split: str, epoch: int = 0, rank: int = 0,
                 world_size: int = 1, start: int = 0, delivered: Delivered | None = None, units: str = "digital",
                 stochastic_node_id: str | None = None, release: bool = True, _manifest: SetManifest | None = None,
                 _shards: dict[int, _Shard] | None = None):
        self.units = check_units(units)
        self.manifest = _manifest or read_corpus_manifest(manifest_path)
        policy, schedule, corpus_id = self.manifest.policy, self.manifest.schedule, self.manifest.corpus_id
        assert policy is not None and schedule is not None and corpus_id is not None  # a corpus-v1 manifest
        self.policy: CorpusPolicy = policy
        self.schedule: CorpusSchedule = schedule
        self.corpus_id: str = corpus_id
        self.epoch = _unsigned(epoch, "epoch")
        self.rank = _unsigned(rank, "rank")
        self.world_size = _unsigned(world_size, "world_size")
        self.start = _unsigned(start, "start")
        if not isinstance(split, str) or not self.manifest.parts_of(split):
            raise DeliveryError(f"{self.manifest.path}: the corpus has no split {split!r}; its splits are "
                                 f"{', '.join(map(repr, self.manifest.splits))}")
        self.split = str.__str__(split)
        if stochastic_node_id is not None and stochastic_node_id != policy.stochastic_node_id:
            raise DeliveryError(f"{self.manifest.path}: the corpus delivers stochastic node "
                                 f"{policy.stochastic_node_id[:16]}, not {str(stochastic_node_id)[:16]}")
        self.parts = self.manifest.parts_of(self.split)
        self._index = {p.file: k for k, p in enumerate(self.parts)}
        self.layout = EpochLayout([p.epoch_rows for p in self.parts],
                                  shard_draws(self.corpus_id, self.split, self.epoch, self.stochastic_node_id,
                                              [p.sha256 for p in self.parts]),
                                  schedule.partitions, schedule.interleave)
        self.layout.check_world(self.rank, self.world_size,
                                f"corpus {self.corpus_id[:16]} (split {self.split!r})")
        if self.start > self.layout.global_rows:
            raise DeliveryError(f"start {self.start} is past the end of epoch {self.epoch} of split {self.split!r} "
                                 f"({self.layout.global_rows} positions)")
        self.delivered = check_delivered(delivered).union(below=self.start)
        self._positions: dict[tuple[int, int, int], tuple[np.ndarray, np.ndarray, np.ndarray]] = {}
        self._rank_rows: dict[tuple[int, int, int], list[Entry]] = {}
        self._entries: list[Entry] | None = None
        self._shards: dict[int, _Shard] = {} if _shards is None else _shards
        self._problem: tuple[str | None] | None = None
        self.release = bool(release)
        self._release_at: dict[str, int] = {}
        self._delivered: list[tuple[int, str, int, int]] = []  # (global index, logical id, shard, bytes)
        self._observed: list[tuple[int, Sequence[Entry]]] = []  # (shard, entries read) not yet in _delivered

    def for_epoch(self, epoch: int, start: int = 0, delivered: Delivered | None = None) -> CorpusRows:
        """The same rank's rows of another epoch, through this object's manifest and shards."""
        return CorpusRows(self.manifest.path, split=self.split, epoch=epoch, rank=self.rank,
                          world_size=self.world_size, start=start, delivered=delivered, units=self.units,
                          release=self.release, _manifest=self.manifest, _shards=self._shards)

    @property
    def source_name(self) -> str:
        return f"{self.manifest.path} (split {self.split!r})"

    @property
    def stochastic_node_id(self) -> str:
        return self.policy.stochastic_node_id

    @property
    def global_rows(self) -> int:
        return self.layout.global_rows

    @property
    def classes(self) -> tuple[str | None, ...] | None:
        """The corpus's class list (every shard seals it): what a row's ``label`` indexes."""
        return self.manifest.classes

    @property
    def world_sizes(self) -> list[int]:
        """The world sizes this epoch admits."""
        return admitted_world_sizes(self.layout.partitions)

    def _plan_from(self, rank: int, world_size: int, start: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        key = (rank, world_size, start)
        if key not in self._positions:
            self._positions[key] = self.layout.rank_positions(rank, world_size, start)
        return self._positions[key]

    def plan(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """This rank's global positions, shard indices and shard epoch positions from ``start``,
        in delivery order."""
        return self._plan_from(self.rank, self.world_size, self.start)

    def __len__(self) -> int:
        if self._entries is None and not self.delivered.above:  # counted without opening a shard
            return len(self._plan_from(self.rank, self.world_size, self.delivered.below)[0])
        return len(self.entries())

    def shard_files(self) -> list[str]:
        """The shards this rank reads, by file name, in manifest order."""
        return [self.parts[k].file for k in sorted(set(self.plan()[1].tolist()))]

    def _shard(self, k: int) -> _Shard:
        if k not in self._shards:
            self._shards[k] = _Shard(self.manifest, self.policy, self.parts[k])
        return self._shards[k]

    def rank_rows(self, rank: int, world_size: int, start: int = 0) -> list[Entry]:
        key = (rank, world_size, start)
        if key not in self._rank_rows:
            self.layout.check_world(rank, world_size, f"corpus {self.corpus_id[:16]} (split {self.split!r})")
            globals_, shards, positions = self._plan_from(rank, world_size, start)
            out: list[Entry] = []
            for g, k, p in zip(globals_.tolist(), shards.tolist(), positions.tolist()):
                e = self._shard(k).rows(self.epoch)[p]
                out.append({"global_index": g, "logical_id": e["logical_id"], "occurrence": e["occurrence"],
                            "stochastic_seed": e["stochastic_seed"], "shard": self.parts[k].file})
            self._rank_rows[key] = out
        return self._rank_rows[key]

    def store_for(self, shard: str | None) -> kova.TrainingWindowStore:
        return self._shard(self._index[shard]).store  # type: ignore[index]

    def catalog_for(self, shard: str | None) -> RowCatalog:
        return self._shard(self._index[shard]).catalog  # type: ignore[index]

    def delivery_problem(self) -> str | None:
        """A shard's own problem, else recordings of two shards this rank reads that differ
        as ``units`` cannot deliver together (checked over the rank's shards)."""
        if self._problem is None:
            files = sorted({e["shard"] for e in self.entries()}, key=self._index.__getitem__)
            catalogs = [self.catalog_for(f) for f in files]
            problem = next((c.physical_problem if self.units == "physical" else c.digital_problem
                            for c in catalogs if (c.physical_problem if self.units == "physical" else
                                                  c.digital_problem)), None)
            if problem is None:
                seen: dict[tuple[str, str], Any] = {}
                for c in catalogs:
                    for recording in c.used_recordings:
                        seen.setdefault((recording.dataset, recording.group), recording)
                fields = ("unit",) if self.units == "physical" else ("unit", "scale", "offset")
                problem = _differing(self.source_name, list(seen.values()), fields)
            self._problem = (problem,)
        return self._problem[0]

    def binding(self) -> StateBinding:
        return StateBinding("corpus", self.corpus_id, self.split)

    def begin(self, entries: Sequence[Entry]) -> None:
        """Record this iteration's rows afresh, and release each shard after its last
        position in ``entries``; a shard the iteration does not read is released now."""
        self._delivered, self._observed = [], []
        self._release_at = {}
        if not self.release:
            return
        for e in entries:
            self._release_at[e["shard"]] = e["global_index"]
        for k, shard in self._shards.items():
            if self.parts[k].file not in self._release_at:
                shard.release()

    def observed(self, shard: str | None, entries: Sequence[Entry]) -> None:
        k = self._index[shard]  # type: ignore[index]
        self._observed.append((k, entries))  # resolved into the receipt's rows only when one is asked
        last = self._release_at.get(shard)  # type: ignore[arg-type]
        if last is not None and entries[-1]["global_index"] >= last:
            self._shards[k].release()  # its last position of this iteration is read

    def receipt(self) -> dict[str, Any]:
        """What this object's last iteration delivered, every row verified by its shard's store
        as it was read: the rows in delivery order (ascending position: ``row_ids_sha256``)
        and per shard."""
        for k, entries in self._observed:
            sizes = self._shard(k).catalog.row_bytes
            self._delivered += [(e["global_index"], e["logical_id"], k, sizes[e["logical_id"]]) for e in entries]
        self._observed = []
        delivered = sorted(self._delivered)
        per_shard: dict[int, list[tuple[str, int]]] = {}
        for _, logical_id, k, size in delivered:
            per_shard.setdefault(k, []).append((logical_id, size))
        return {
            "format": CORPUS_RECEIPT_FORMAT, "corpus_id": self.corpus_id, "split": self.split, "epoch": self.epoch,
            "stochastic_node_id": self.stochastic_node_id, "rank": self.rank, "world_size": self.world_size,
            "start": self.start, "row_count": len(delivered),
            "row_ids_sha256": row_ids_sha256(e[1] for e in delivered),
            "logical_bytes": sum(e[3] for e in delivered),
            "shards": [{"file": self.parts[k].file, "snapshot_id": self.parts[k].snapshot_id,
                        "artifact_sha256": self.parts[k].sha256, "row_count": len(rows),
                        "row_ids_sha256": row_ids_sha256(r[0] for r in rows),
                        "logical_bytes": sum(r[1] for r in rows)}
                       for k, rows in sorted(per_shard.items())],
        }


def corpus_epoch(manifest_path: str | os.PathLike[str], *, split: str, epoch: int = 0) -> dict[str, Any]:
    """The whole world-size-1 epoch of a corpus split in the form of a compiled epoch
    (``rows``, ``global_rows``, plus ``corpus_id``, ``split``, ``epoch``): what
    ``check_union`` compares the ranks' delivered entries with."""
    whole = CorpusRows(manifest_path, split=split, epoch=epoch)
    return {"corpus_id": whole.corpus_id, "split": whole.split, "epoch": whole.epoch,
            "stochastic_node_id": whole.stochastic_node_id, "global_rows": whole.global_rows,
            "rows": whole.entries()}


def check_corpus_receipt(receipt: Mapping[str, Any], manifest_path: str | os.PathLike[str]) -> None:
    """Raise unless ``receipt`` (from ``CorpusRows.receipt``) states exactly the rows its rank
    delivers of its corpus epoch from its start: the corpus, the rows in order, and each
    shard's rows, counts and bytes, recomputed here from the manifest and the shards."""
    if not isinstance(receipt, Mapping) or receipt.get("format") != CORPUS_RECEIPT_FORMAT:
        raise DeliveryError(f"not a corpus receipt: its format is not {CORPUS_RECEIPT_FORMAT!r}")
    rows = CorpusRows(manifest_path, split=receipt["split"], epoch=receipt["epoch"], rank=receipt["rank"],
                      world_size=receipt["world_size"], start=receipt["start"])
    if receipt["corpus_id"] != rows.corpus_id:
        raise DeliveryError(f"corpus receipt is of corpus {str(receipt['corpus_id'])[:16]}, the manifest is of "
                             f"corpus {rows.corpus_id[:16]}")
    rows._delivered = [(e["global_index"], e["logical_id"], rows._index[e["shard"]],
                        rows.catalog_for(e["shard"]).row_bytes[e["logical_id"]]) for e in rows.entries()]
    expected = rows.receipt()
    for key in ("stochastic_node_id", "row_count", "row_ids_sha256", "logical_bytes", "shards"):
        if receipt.get(key) != expected[key]:
            raise DeliveryError(f"corpus receipt of rank {receipt['rank']} of {receipt['world_size']}: its {key} "
                                 f"differs from the epoch's")
