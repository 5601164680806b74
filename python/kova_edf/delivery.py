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
from dataclasses import dataclass

import numpy as np

import kova

from ._errors import EdfIngestError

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


def _unsigned(value, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise EdfIngestError(f"{what} must be a non-negative integer")
    return value


class EpochRows:
    """The rows of epoch ``epoch`` that rank ``rank`` of ``world_size`` delivers.

    ``start`` skips every global position below it (resumption); the node is
    the snapshot's only stochastic node unless ``stochastic_node_id`` names one.
    """

    def __init__(self, path, sha256: str, *, epoch: int = 0, rank: int = 0, world_size: int = 1,
                 start: int = 0, stochastic_node_id: str | None = None):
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
        self._schedule: dict | None = None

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

    def schedule(self) -> dict:
        """The compiled epoch of this rank (the store's ``compile_epoch`` dictionary)."""
        if self._schedule is None:
            self._schedule = self.store.compile_epoch(self.epoch, self.stochastic_node_id,
                                                      rank=self.rank, world_size=self.world_size)
        return self._schedule

    def entries(self) -> list:
        """This rank's schedule entries at or after ``start``, in delivery order."""
        return [e for e in self.schedule()["rows"] if e["global_index"] >= self.start]

    def __len__(self) -> int:
        return len(self.entries())

    def _chunks(self, entries: list):
        chunk: list = []
        chunk_bytes = 0
        for entry in entries:
            size = self.store.row_info(entry["logical_id"])["logical_bytes"] if self.store.materializes_rows else 0
            if chunk and (len(chunk) == READ_CHUNK_ROWS or chunk_bytes + size > READ_CHUNK_BYTES):
                yield chunk
                chunk, chunk_bytes = [], 0
            chunk.append(entry)
            chunk_bytes += size
        if chunk:
            yield chunk

    def __iter__(self):
        for chunk in self._chunks(self.entries()):
            arrays = self.store.batch_numpy([e["logical_id"] for e in chunk])
            for entry, array in zip(chunk, arrays):
                yield Row(entry["global_index"], entry["logical_id"], entry["occurrence"],
                          entry["stochastic_seed"], array)

    def receipt(self, activation_barrier=None) -> dict:
        """The store's observed receipt for this rank's whole epoch (every row re-verified)."""
        return self.store.execute_training_epoch(self.epoch, self.stochastic_node_id,
                                                 activation_barrier=activation_barrier,
                                                 rank=self.rank, world_size=self.world_size)


def row_ids_sha256(logical_ids) -> str:
    """SHA-256 over each id's hex text and one zero byte, in order: what a receipt's
    "row_ids_sha256" states about the rows it delivered."""
    digest = hashlib.sha256()
    for logical_id in logical_ids:
        digest.update(logical_id.encode("ascii") + b"\x00")
    return digest.hexdigest()


def check_union(rank_entries, whole_epoch: dict) -> None:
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
