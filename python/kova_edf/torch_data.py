"""A PyTorch ``IterableDataset`` over one rank's rows of a verified artifact.

Importing this module imports torch; ``import kova_edf`` alone does not.

Each item is a dictionary ``{"x": tensor, "seed": int, "global_index": int}``:
"x" has the row's shape ``[channels, samples]`` and its stored element type
(``int16`` for EDF), "seed" is the row's stochastic seed for the snapshot's
augmentation node (an ``int64`` tensor holding the seed's 64 bits, since
PyTorch converts no ``uint64`` value above 2**63 - 1 to a Python int:
``seed_value(t)`` gives the unsigned seed back), and "global_index" its position in the epoch (what a
resumable run records).

Zero copy: "x" is made with ``torch.from_numpy`` over the store's read-only
row array, so it shares that array's memory (for a verified-path store, the
private copy the store read and verified for this row). PyTorch warns about
non-writable arrays because a tensor cannot be marked read-only; this adapter
silences that one warning and treats the tensor as read-only by contract: in
place operations on "x" are not allowed (compute physical values, normalize or
augment into new tensors, as ``x.float()`` already does). ``writable=True``
copies each row instead. With ``batch_size`` set, the dataset yields ready
batches whose "x" is one freshly stacked, writable tensor (the one copy a
``DataLoader``'s collation would make anyway); use it with
``DataLoader(dataset, batch_size=None)``.

Rank and world size default to those of the initialized default process group
(``torch.distributed``), else 0 and 1. Loader workers split the rank's rows by
position (worker w of n takes every n-th row); resumption by global position
(``start``) assumes one process per rank delivers in schedule order, that is
``num_workers=0``.
"""

from __future__ import annotations

import warnings

import numpy as np
import torch
import torch.distributed as dist
from torch.utils.data import IterableDataset, get_worker_info

from .delivery import EpochRows

_NOT_WRITABLE = "The given NumPy array is not writable"


def _tensor(array: np.ndarray, writable: bool) -> torch.Tensor:
    if writable:
        return torch.from_numpy(np.array(array))
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=_NOT_WRITABLE, category=UserWarning)
        return torch.from_numpy(array)


def _seed_bits(seed: int) -> int:
    return seed - (1 << 64) if seed >= 1 << 63 else seed


def seed_value(seed) -> int:
    """The unsigned 64-bit stochastic seed held by an ``int64`` seed tensor (or int)."""
    return int(seed) % (1 << 64)


def default_rank_and_world() -> tuple[int, int]:
    if dist.is_available() and dist.is_initialized():
        return dist.get_rank(), dist.get_world_size()
    return 0, 1


class WindowIterableDataset(IterableDataset):
    """The rows of one epoch for this rank, as tensors with their stochastic seeds."""

    def __init__(self, path, sha256: str, *, epoch: int = 0, rank: int | None = None,
                 world_size: int | None = None, start: int = 0, batch_size: int | None = None,
                 writable: bool = False, stochastic_node_id: str | None = None):
        super().__init__()
        if (rank is None) != (world_size is None):
            raise ValueError("give both rank and world_size, or neither")
        if rank is None:
            rank, world_size = default_rank_and_world()
        if batch_size is not None and (isinstance(batch_size, bool) or not isinstance(batch_size, int)
                                       or batch_size < 1):
            raise ValueError("batch_size must be a positive integer or None")
        self.path, self.sha256 = path, sha256
        self.epoch, self.rank, self.world_size, self.start = epoch, rank, world_size, start
        self.batch_size, self.writable, self.stochastic_node_id = batch_size, writable, stochastic_node_id
        self._rows: EpochRows | None = None

    @property
    def rows(self) -> EpochRows:
        """The epoch's rows for this rank; the store opens on first use (also in each worker)."""
        if self._rows is None or (self._rows.epoch, self._rows.start) != (self.epoch, self.start):
            self._rows = EpochRows(self.path, self.sha256, epoch=self.epoch, rank=self.rank,
                                   world_size=self.world_size, start=self.start,
                                   stochastic_node_id=self.stochastic_node_id)
        return self._rows

    def set_epoch(self, epoch: int, start: int = 0) -> None:
        """Deliver another epoch (from global position ``start``) on the next iteration."""
        self.epoch, self.start = epoch, start

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_rows"] = None  # a store is not pickled; each worker opens its own
        return state

    def __len__(self) -> int:
        count = len(self.rows)
        return count if self.batch_size is None else -(-count // self.batch_size)

    def __iter__(self):
        rows = iter(self.rows)
        worker = get_worker_info()
        if worker is not None and worker.num_workers > 1:
            rows = (row for i, row in enumerate(rows) if i % worker.num_workers == worker.id)
        if self.batch_size is None:
            for row in rows:
                yield {"x": _tensor(row.array, self.writable),
                       "seed": torch.tensor(_seed_bits(row.stochastic_seed), dtype=torch.int64),
                       "global_index": row.global_index}
            return
        batch = []
        for row in rows:
            batch.append(row)
            if len(batch) == self.batch_size:
                yield self._stack(batch)
                batch = []
        if batch:
            yield self._stack(batch)

    @staticmethod
    def _stack(batch: list) -> dict:
        return {
            "x": torch.from_numpy(np.stack([row.array for row in batch])),
            "seed": torch.tensor([_seed_bits(row.stochastic_seed) for row in batch], dtype=torch.int64),
            "global_index": torch.tensor([row.global_index for row in batch], dtype=torch.int64),
        }
