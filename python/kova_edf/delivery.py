"""One rank's rows of one compiled epoch, read from a verified artifact.

``EpochRows`` opens a sealed artifact with ``open_verified_path`` (the file
itself, locked for the store's life, every row verified against its sealed
identity when it is read), compiles the epoch for one rank and world size with
the store's ``compile_epoch``, and yields the rank's rows in schedule order with
each row's stochastic seed. It needs no deep-learning framework; the PyTorch
adapter (``kova_edf.torch_data``) is a thin layer over it.

The compiled schedule does not depend on the world size: global position g of
an epoch holds the same row, occurrence and seed for every world size that
divides the epoch, and rank r delivers the positions g with g % world_size == r.
A run stopped once every position below g was delivered therefore resumes with
any world size by compiling again and skipping the positions below g
(``start=g``): exactly the remaining examples are delivered, none twice.
"""

from __future__ import annotations

import hashlib
import os
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

import kova

from ._errors import EdfIngestError

if TYPE_CHECKING:
    from kova import _CompiledEpoch, _EpochRow, _ObservedReceipt

# Rows resolved per native call; well inside the store's batch bounds
# (65,536 rows, 256 MiB materialized).
READ_CHUNK_ROWS = 256
READ_CHUNK_BYTES = 64 << 20


@dataclass(frozen=True)
class Row:
    """One delivered row: its place in the epoch, its seed and its samples."""

    global_index: int
    logical_id: str
    occurrence: int
    stochastic_seed: int
    array: np.ndarray  # read-only, shape [channels, samples]


def _unsigned(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise EdfIngestError(f"{what} must be a non-negative integer")
    return value


def seed_bits(entries: Sequence[Mapping[str, Any]]) -> np.ndarray:
    """The entries' unsigned 64-bit stochastic seeds as one ``int64`` array of the same bits
    (what a framework without unsigned 64-bit integers can carry; ``% 2**64`` gives each back)."""
    return np.array([e["stochastic_seed"] for e in entries], dtype=np.uint64).view(np.int64)


class RowCatalog:
    """The payload size of every row of a store and whether all rows share one shape and
    element type: one ``row_info`` per row, once, so that delivery costs no per-row lookup."""

    def __init__(self, store: kova.TrainingWindowStore):
        self.row_bytes: dict[str, int] = {}
        layouts: set[tuple[str, str, tuple[int, ...]]] = set()
        for logical_id in store.row_ids:
            info = store.row_info(logical_id)
            self.row_bytes[logical_id] = info["logical_bytes"]
            layouts.add((info["element"], info["byte_order"], tuple(info["shape"])))
        self.max_bytes = max(self.row_bytes.values(), default=0)
        self.uniform = len(layouts) <= 1


class EpochRows:
    """The rows of epoch ``epoch`` that rank ``rank`` of ``world_size`` delivers.

    ``start`` skips every global position below it (resumption); the node is
    the snapshot's only stochastic node unless ``stochastic_node_id`` names one.
    """

    def __init__(self, path: str | os.PathLike[str], sha256: str, *, epoch: int = 0, rank: int = 0,
                 world_size: int = 1, start: int = 0, stochastic_node_id: str | None = None):
        self.path = os.fspath(path)
        self.sha256 = sha256
        self.epoch = _unsigned(epoch, "epoch")
        self.rank = _unsigned(rank, "rank")
        self.world_size = _unsigned(world_size, "world_size")
        self.start = _unsigned(start, "start")
        if self.world_size == 0 or self.rank >= self.world_size:
            raise EdfIngestError(f"rank {rank} is outside a world of size {world_size}")
        self._node = stochastic_node_id
        self._store: kova.TrainingWindowStore | None = None
        self._schedule: _CompiledEpoch | None = None
        self._catalog: RowCatalog | None = None

    def for_epoch(self, epoch: int, start: int = 0) -> EpochRows:
        """The same rank's rows of another epoch (from global position ``start``), read
        through this object's already verified store."""
        other = EpochRows(self.path, self.sha256, epoch=epoch, rank=self.rank, world_size=self.world_size,
                          start=start, stochastic_node_id=self._node)
        other._store, other._catalog = self._store, self._catalog
        return other

    @property
    def store(self) -> kova.TrainingWindowStore:
        if self._store is None:
            self._store = kova.TrainingWindowStore.open_verified_path(self.path, self.sha256)
        return self._store

    @property
    def stochastic_node_id(self) -> str:
        if self._node is None:
            nodes = self.store.stochastic_node_ids
            if not nodes:
                raise EdfIngestError(f"{self.path} is not a replay-ready snapshot: it declares no stochastic node")
            if len(nodes) != 1:
                raise EdfIngestError(f"{self.path} declares {len(nodes)} stochastic nodes: name one")
            self._node = nodes[0]
        return self._node

    def schedule(self) -> _CompiledEpoch:
        """The compiled epoch of this rank (the store's ``compile_epoch`` dictionary)."""
        if self._schedule is None:
            self._schedule = self.store.compile_epoch(self.epoch, self.stochastic_node_id,
                                                      rank=self.rank, world_size=self.world_size)
        return self._schedule

    def entries(self) -> list[_EpochRow]:
        """This rank's schedule entries at or after ``start``, in delivery order."""
        return [e for e in self.schedule()["rows"] if e["global_index"] >= self.start]

    def __len__(self) -> int:
        return len(self.entries())

    @property
    def catalog(self) -> RowCatalog:
        """Sizes and shapes of every row of the snapshot, gathered once per store."""
        if self._catalog is None:
            self._catalog = RowCatalog(self.store)
        return self._catalog

    def chunks(self, entries: Sequence[_EpochRow], max_rows: int = READ_CHUNK_ROWS) -> Iterator[list[_EpochRow]]:
        """``entries`` cut in order into runs of at most ``max_rows`` rows that one
        ``batch_numpy`` call may read (at most ``READ_CHUNK_BYTES`` materialized bytes,
        or a single larger row)."""
        if isinstance(max_rows, bool) or not isinstance(max_rows, int) or max_rows < 1:
            raise EdfIngestError("max_rows must be a positive integer")
        if not self.store.materializes_rows or self.catalog.max_bytes * max_rows <= READ_CHUNK_BYTES:
            # No run of max_rows rows can pass the byte bound: cut by count alone.
            for first in range(0, len(entries), max_rows):
                yield list(entries[first:first + max_rows])
            return
        sizes = self.catalog.row_bytes
        chunk: list[_EpochRow] = []
        chunk_bytes = 0
        for entry in entries:
            size = sizes[entry["logical_id"]]
            if chunk and (len(chunk) == max_rows or chunk_bytes + size > READ_CHUNK_BYTES):
                yield chunk
                chunk, chunk_bytes = [], 0
            chunk.append(entry)
            chunk_bytes += size
        if chunk:
            yield chunk

    def read(self, entries: Sequence[_EpochRow]) -> list[np.ndarray]:
        """The rows of ``entries`` as read-only arrays, each verified by the store as it
        is read (one ``batch_numpy`` call per chunk)."""
        arrays: list[np.ndarray] = []
        for chunk in self.chunks(entries):
            arrays += self.store.batch_numpy([e["logical_id"] for e in chunk])
        return arrays

    def __iter__(self) -> Iterator[Row]:
        for chunk in self.chunks(self.entries()):
            arrays = self.store.batch_numpy([e["logical_id"] for e in chunk])
            for entry, array in zip(chunk, arrays):
                yield Row(entry["global_index"], entry["logical_id"], entry["occurrence"],
                          entry["stochastic_seed"], array)

    def receipt(self, activation_barrier: int | None = None) -> _ObservedReceipt:
        """The store's observed receipt for this rank's whole epoch (every row re-verified)."""
        return self.store.execute_training_epoch(self.epoch, self.stochastic_node_id,
                                                 activation_barrier=activation_barrier,
                                                 rank=self.rank, world_size=self.world_size)


def row_ids_sha256(logical_ids: Iterable[str]) -> str:
    """SHA-256 over each id's hex text and one zero byte, in order: what a receipt's
    "row_ids_sha256" states about the rows it delivered."""
    digest = hashlib.sha256()
    for logical_id in logical_ids:
        digest.update(logical_id.encode("ascii") + b"\x00")
    return digest.hexdigest()


def check_union(rank_entries: Iterable[Iterable[Mapping[str, Any]]], whole_epoch: _CompiledEpoch) -> None:
    """Raise unless the ranks' delivered entries together are exactly the epoch.

    ``rank_entries`` is one list per rank (or per run segment) of dictionaries
    with "global_index", "logical_id", "occurrence" and "stochastic_seed";
    ``whole_epoch`` is the world-size-1 compiled epoch.
    """
    seen = {}
    for entries in rank_entries:
        for e in entries:
            if e["global_index"] in seen:
                raise EdfIngestError(f"global position {e['global_index']} was delivered twice")
            seen[e["global_index"]] = (e["logical_id"], e["occurrence"], e["stochastic_seed"])
    expected = {e["global_index"]: (e["logical_id"], e["occurrence"], e["stochastic_seed"])
                for e in whole_epoch["rows"]}
    if seen != expected:
        missing = sorted(set(expected) - set(seen))
        extra = sorted(set(seen) - set(expected))
        changed = sorted(g for g in set(seen) & set(expected) if seen[g] != expected[g])
        raise EdfIngestError(
            f"delivered rows differ from the epoch: {len(missing)} missing, {len(extra)} extra, {len(changed)} changed")
