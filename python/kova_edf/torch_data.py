"""A PyTorch ``IterableDataset`` over one rank's rows of a verified artifact.

Importing this module imports torch; ``import kova_edf`` alone does not.

Each item is a dictionary ``{"x": tensor, "seed": tensor, "global_index": int}``:
"x" has the row's shape ``[channels, samples]`` and its stored element type
(``int16`` for EDF), "seed" is the row's stochastic seed for the snapshot's
augmentation node (an ``int64`` tensor holding the seed's 64 bits, since
PyTorch converts no ``uint64`` value above 2**63 - 1 to a Python int:
``seed_value(t)`` gives the unsigned seed back), and "global_index" its
position in the epoch (what a resumable run records).

Rows are read with the store's ``batch_numpy``, a chunk of rows per call (each
row read from the file and verified against its sealed payload identity), and
the store is opened once, with ``open_verified_path``, and serves every later
epoch of the dataset (``set_epoch``).

Zero copy: "x" is made with ``torch.from_numpy`` over the store's read-only
row array, so it shares that array's memory (for a verified-path store, the
private copy the store read and verified for this row). PyTorch warns about
non-writable arrays because a tensor cannot be marked read-only; this adapter
silences that one warning and treats the tensor as read-only by contract: in
place operations on "x" are not allowed (compute physical values, normalize or
augment into new tensors, as ``x.float()`` already does). ``writable=True``
copies each row instead.

Ready batches: with ``batch_size`` set, the dataset yields batches
``{"x": [B, channels, samples], "seed": int64 [B], "global_index": int64 [B]}``
(the last one may be shorter) whose "x" is one freshly stacked, writable
tensor: the one copy a ``DataLoader``'s collation would make anyway. Use it
with ``DataLoader(dataset, batch_size=None)``; it is the faster way to deliver,
since no per-row tensor or collation is made.

Rank and world size default to those of the initialized default process group
(``torch.distributed``), else 0 and 1. Loader workers split the rank's rows by
position (worker w of n takes every n-th row); resumption by global position
(``start``) assumes one process per rank delivers in schedule order, that is
``num_workers=0``.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import torch
import torch.distributed as dist
from torch.utils.data import IterableDataset, get_worker_info

from ._errors import EdfIngestError
from .delivery import EpochRows, seed_bits

if TYPE_CHECKING:
    from kova import _EpochRow

_NOT_WRITABLE = "The given NumPy array is not writable"


def _tensors(arrays: Sequence[np.ndarray], writable: bool) -> list[torch.Tensor]:
    """One tensor per row array: over the array itself, or over a copy if ``writable``.

    The warning PyTorch gives for a read-only array is silenced once for the
    whole chunk, not per row (entering ``warnings.catch_warnings`` resets the
    warning caches, which costs more than the tensor itself).
    """
    if writable:
        return [torch.from_numpy(np.array(array)) for array in arrays]
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=_NOT_WRITABLE, category=UserWarning)
        return [torch.from_numpy(array) for array in arrays]


def seed_value(seed: int | torch.Tensor) -> int:
    """The unsigned 64-bit stochastic seed held by an ``int64`` seed tensor (or int)."""
    return int(seed) % (1 << 64)


def default_rank_and_world() -> tuple[int, int]:
    if dist.is_available() and dist.is_initialized():
        return dist.get_rank(), dist.get_world_size()
    return 0, 1


class WindowIterableDataset(IterableDataset):
    """The rows of one epoch for this rank, as tensors with their stochastic seeds."""

    def __init__(self, path: str | os.PathLike[str], sha256: str, *, epoch: int = 0, rank: int | None = None,
                 world_size: int | None = None, start: int = 0, batch_size: int | None = None,
                 writable: bool = False, stochastic_node_id: str | None = None):
        super().__init__()
        if rank is None and world_size is None:
            rank, world_size = default_rank_and_world()
        elif rank is None or world_size is None:
            raise ValueError("give both rank and world_size, or neither")
        if batch_size is not None and (isinstance(batch_size, bool) or not isinstance(batch_size, int)
                                       or batch_size < 1):
            raise ValueError("batch_size must be a positive integer or None")
        self.path, self.sha256 = path, sha256
        self.epoch, self.rank, self.world_size, self.start = epoch, rank, world_size, start
        self.batch_size, self.writable, self.stochastic_node_id = batch_size, writable, stochastic_node_id
        self._rows: EpochRows | None = None

    @property
    def rows(self) -> EpochRows:
        """The epoch's rows for this rank; the store opens (and is verified) on first use,
        also in each loader worker, and serves every later epoch."""
        if self._rows is None:
            self._rows = EpochRows(self.path, self.sha256, epoch=self.epoch, rank=self.rank,
                                   world_size=self.world_size, start=self.start,
                                   stochastic_node_id=self.stochastic_node_id)
        elif (self._rows.epoch, self._rows.start) != (self.epoch, self.start):
            self._rows = self._rows.for_epoch(self.epoch, self.start)
        return self._rows

    def set_epoch(self, epoch: int, start: int = 0) -> None:
        """Deliver another epoch (from global position ``start``) on the next iteration."""
        self.epoch, self.start = epoch, start

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["_rows"] = None  # a store is not pickled; each worker opens its own
        return state

    def __len__(self) -> int:
        count = len(self.rows)
        return count if self.batch_size is None else -(-count // self.batch_size)

    def __iter__(self) -> Iterator[dict[str, Any]]:
        rows = self.rows
        entries = rows.entries()
        worker = get_worker_info()
        if worker is not None and worker.num_workers > 1:
            entries = entries[worker.id::worker.num_workers]
        if self.batch_size is None:
            return self._single(rows, entries)
        return self._batches(rows, entries, self.batch_size)

    def _single(self, rows: EpochRows, entries: list[_EpochRow]) -> Iterator[dict[str, Any]]:
        for chunk in rows.chunks(entries):
            tensors = _tensors(rows.store.batch_numpy([e["logical_id"] for e in chunk]), self.writable)
            seeds = torch.from_numpy(seed_bits(chunk)).unbind()
            for entry, x, seed in zip(chunk, tensors, seeds):
                yield {"x": x, "seed": seed, "global_index": entry["global_index"]}

    def _batches(self, rows: EpochRows, entries: list[_EpochRow], size: int) -> Iterator[dict[str, Any]]:
        seeds = torch.from_numpy(seed_bits(entries))
        positions = torch.tensor([e["global_index"] for e in entries], dtype=torch.int64)
        uniform = rows.catalog.uniform
        for first in range(0, len(entries), size):
            batch = entries[first:first + size]
            arrays = rows.read(batch)
            if not uniform and len({(a.shape, a.dtype.str) for a in arrays}) != 1:
                raise EdfIngestError("rows of one batch differ in shape or element type: "
                                     "deliver single rows (batch_size=None) instead")
            yield {"x": torch.from_numpy(np.stack(arrays)),
                   "seed": seeds[first:first + size],
                   "global_index": positions[first:first + size]}
