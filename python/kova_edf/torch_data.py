"""A PyTorch ``IterableDataset`` over one rank's rows of a verified artifact.

Importing this module imports torch; ``import kova_edf`` alone does not.

Each item is a dictionary ``{"x": tensor, "label": tensor, "seed": tensor,
"global_index": int}``:

- "x" has the row's shape ``[channels, samples]``. With ``units="digital"``
  (the default) it holds the stored samples: ``int16`` for EDF, ``int32`` for
  BDF (its 24-bit samples sign-extended); with ``units="physical"`` it holds
  ``float32`` physical values, digital x scale + offset of each signal of the
  row's own recording (see ``kova_edf.delivery``).
- "label" is the row's class: a 0-d ``int64`` tensor indexing ``classes``
  (index 0 is "no label"), read from the row's verified label key and the
  sealed class list. An artifact that seals no class list (sealed before class
  lists were recorded) has ``classes`` None, and its items carry no "label".
- "seed" is the row's stochastic seed for the snapshot's augmentation node (an
  ``int64`` tensor holding the seed's 64 bits, since PyTorch converts no
  ``uint64`` value above 2**63 - 1 to a Python int: ``seed_value(t)`` gives the
  unsigned seed back).
- "global_index" is its position in the epoch (what a resumable run records).

Rows are read with the store's ``batch_numpy_widened``, a chunk of rows per call
(each row read from the file and verified against its sealed payload identity),
and the store is opened once, with ``open_verified_path``, and serves every
later epoch of the dataset (``set_epoch``).

Zero copy: a digital "x" is made with ``torch.from_numpy`` over the store's
read-only row array, so it shares that array's memory (for a verified-path
store, the private copy the store read and verified for this row; for a BDF
row, the widened copy). PyTorch warns about non-writable arrays because a
tensor cannot be marked read-only; this adapter silences that one warning and
treats the tensor as read-only by contract: in place operations on "x" are not
allowed (compute physical values, normalize or augment into new tensors, as
``x.float()`` already does). ``writable=True`` copies each row instead. A
physical "x" is a view of its chunk's float32 values, read-only alike.

Ready batches: with ``batch_size`` set, the dataset yields batches
``{"x": [B, channels, samples], "label": int64 [B], "seed": int64 [B],
"global_index": int64 [B]}`` (the last one may be shorter) whose "x" is one
freshly stacked, writable tensor: the one copy a ``DataLoader``'s collation
would make anyway. Use it with ``DataLoader(dataset, batch_size=None)``; it is
the faster way to deliver, since no per-row tensor or collation is made.

Rank and world size default to those of the initialized default process group
(``torch.distributed``), else 0 and 1.

Loader workers split the rank's rows by whole batches: the rows are cut in
schedule order into blocks of ``batch_size`` rows (of ``loader_batch_size``
rows when the dataset yields single rows for a ``DataLoader`` that batches
them), and worker w of n takes blocks w, w + n, ... So every worker delivers
whole batches, ``len(dataset)`` (and so ``len(DataLoader)``) is the number of
batches that arrive whatever the number of workers, and a loader that takes a
batch from each worker in turn (PyTorch's default, ``in_order=True``) delivers
them in schedule order. Single rows over several workers need
``loader_batch_size``; without it the split cannot know the loader's batches
and iteration is refused.

Resumption. ``state_dict()`` and ``load_state_dict()`` follow PyTorch's
stateful data loading: ``torchdata.stateful_dataloader.StatefulDataLoader``
calls them on the dataset inside each loader worker (on the dataset itself
with ``num_workers=0``), keeps each worker's state with the batches it
delivered, and hands each worker its own state back on resumption. A state
(``kova_edf.delivery.DeliveryState``, plain strings and integers) names the
artifact (snapshot identity and SHA-256), the stochastic node, the epoch, the
positions delivered before the run began ("every position below g, plus a
sorted list above"), and the rank, world size, loader worker and number of
workers that recorded it with the count of rows that worker delivered of its
share. Loading it:

- a worker's state continues that worker's share, so it must be loaded into
  the same worker of the same number of workers, with the same block size;
- a rank's state (``num_workers=0`` or 1) becomes the set of positions that
  rank delivered, and continues on any number of workers and batch size;
- a global state, which ``merge_states`` makes from the states of every rank
  and worker of a stopped run, continues on any rank and world size;
- a state of another artifact, node or epoch, or of another rank or world size
  (other than a global one), is refused.

With loader workers the state is the loader's (``StatefulDataLoader.state_dict()``
gathers each worker's): the dataset object in the main process delivers nothing
itself, and its own ``state_dict()`` says so.

A loaded state, like ``start``, holds until the next ``set_epoch``. Resumption
by global position (``start``) is exact only when each rank's rows come from
one process in schedule order: with more than one loader worker it is refused.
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

from ._errors import DeliveryError
from .delivery import Delivered, DeliveryState, EpochRows, RowSource, WorkerScope, check_units, seed_bits, worker_share

if TYPE_CHECKING:
    from .delivery import Entry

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


def _worker() -> tuple[int, int]:
    """This process's loader worker and the number of workers (0 of 1 outside a worker)."""
    info = get_worker_info()
    return (0, 1) if info is None else (info.id, info.num_workers)


def _positive_or_none(value: object, name: str) -> None:
    if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < 1):
        raise ValueError(f"{name} must be a positive integer or None")


class _Progress:
    """How far one iteration has delivered its worker's share (rows, in order)."""

    def __init__(self, scope: WorkerScope):
        self.scope = scope
        self.rows = scope.rows_delivered


class WindowIterableDataset(IterableDataset):
    """The rows of one epoch for this rank, as tensors with their stochastic seeds: of one
    artifact (``WindowIterableDataset(path, sha256)``) or of one split of a corpus
    (``WindowIterableDataset(manifest_path, split="train")``)."""

    def __init__(self, path: str | os.PathLike[str], sha256: str | None = None, *, split: str | None = None,
                 epoch: int = 0, rank: int | None = None, world_size: int | None = None, start: int = 0,
                 batch_size: int | None = None, loader_batch_size: int | None = None, writable: bool = False,
                 stochastic_node_id: str | None = None, units: str = "digital"):
        super().__init__()
        self.units = check_units(units)
        if (sha256 is None) == (split is None):
            raise ValueError("give an artifact's sha256, or split= for a corpus manifest (whose .sha256 file "
                             "vouches for it), not both")
        self.split = split
        if rank is None and world_size is None:
            rank, world_size = default_rank_and_world()
        elif rank is None or world_size is None:
            raise ValueError("give both rank and world_size, or neither")
        _positive_or_none(batch_size, "batch_size")
        _positive_or_none(loader_batch_size, "loader_batch_size")
        if batch_size is not None and loader_batch_size is not None:
            raise ValueError("give batch_size (the dataset batches) or loader_batch_size (the DataLoader "
                             "batches single rows), not both")
        self.path, self.sha256 = path, sha256
        self.epoch, self.rank, self.world_size, self.start = epoch, rank, world_size, start
        self.batch_size, self.loader_batch_size = batch_size, loader_batch_size
        self.writable, self.stochastic_node_id = writable, stochastic_node_id
        self._delivered: Delivered | None = None  # positions a loaded state delivered, else those below start
        self._pending: WorkerScope | None = None  # a worker's loaded progress, for its next iteration
        self._progress: _Progress | None = None
        self._rows: RowSource | None = None
        self._rows_key: tuple[object, object, Delivered | None] | None = None

    @property
    def rows(self) -> RowSource:
        """The epoch's rows for this rank (``EpochRows`` of the artifact, or ``CorpusRows`` of
        the corpus split); stores open (and are verified) on first use, also in each loader
        worker, and serve later epochs."""
        key = (self.epoch, self.start, self._delivered)
        if self._rows is None and self.split is not None:
            from .corpus import CorpusRows

            self._rows = CorpusRows(self.path, split=self.split, epoch=self.epoch, rank=self.rank,
                                    world_size=self.world_size, start=self.start, delivered=self._delivered,
                                    units=self.units, stochastic_node_id=self.stochastic_node_id,
                                    release=False)  # the shards serve every later epoch
        elif self._rows is None:
            assert self.sha256 is not None
            self._rows = EpochRows(self.path, self.sha256, epoch=self.epoch, rank=self.rank,
                                   world_size=self.world_size, start=self.start,
                                   stochastic_node_id=self.stochastic_node_id, delivered=self._delivered,
                                   units=self.units)
        elif self._rows_key != key:
            self._rows = self._rows.for_epoch(self.epoch, self.start, self._delivered)
        self._rows_key = key
        return self._rows

    @property
    def classes(self) -> tuple[str | None, ...] | None:
        """The sealed class list that every item's "label" indexes: None ("no label"),
        then the label texts, in index order; None for an artifact that seals none."""
        return self.rows.classes

    def set_epoch(self, epoch: int, start: int = 0) -> None:
        """Deliver another epoch (from global position ``start``) on the next iteration;
        a loaded state is dropped."""
        self.epoch, self.start = epoch, start
        self._delivered, self._pending, self._progress = None, None, None

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["_rows"] = None  # a store is not pickled; each worker opens its own
        state["_progress"] = None  # an iteration stays in its process
        return state

    def _block_rows(self, num_workers: int, refuse: bool = True) -> int:
        """The rows per block that loader workers split the rank's rows by: a batch."""
        block = self.batch_size or self.loader_batch_size
        if block is None:
            if num_workers > 1 and refuse:
                raise DeliveryError(
                    f"single rows split over {num_workers} loader workers need loader_batch_size= (the DataLoader's "
                    f"batch_size, or 1 if it does not batch), so that each worker delivers whole batches; or let "
                    f"the dataset batch (batch_size=) under DataLoader(batch_size=None)")
            return 1
        return block

    def __len__(self) -> int:
        """What one iteration delivers: batches (rows with ``batch_size=None``) of the rank's
        rows not yet delivered when the epoch (or the loaded state) began. Workers split the
        rows by whole batches, so this does not depend on the number of workers."""
        count = len(self.rows)
        return count if self.batch_size is None else -(-count // self.batch_size)

    # --- resumption ------------------------------------------------------------------------------

    def state_dict(self) -> dict[str, Any]:
        """What this process has delivered of the epoch, as plain values (see the module
        documentation); inside a loader worker, that worker's share."""
        rows = self.rows
        if self._progress is not None:
            scope = self._progress.scope
            scope = WorkerScope(scope.rank, scope.world_size, scope.worker, scope.num_workers, scope.block_rows,
                                self._progress.rows)
        elif self._pending is not None:
            scope = self._pending
        else:
            worker, workers = _worker()
            scope = WorkerScope(self.rank, self.world_size, worker, workers, self._block_rows(workers, False), 0)
        return rows.state(scope).to_dict()

    def load_state_dict(self, state_dict: dict[str, Any]) -> None:
        """Continue from ``state_dict`` (made by ``state_dict``, or by ``merge_states``) on
        the next iteration; a state that does not belong here is refused (see the module
        documentation)."""
        state = DeliveryState.from_dict(state_dict)
        rows = self.rows  # the epoch as set: the state must be of it
        rows.check_binding(state)
        scope = state.scope
        if scope is None:
            delivered, pending = state.base, None
        else:
            if (scope.rank, scope.world_size) != (self.rank, self.world_size):
                raise DeliveryError(
                    f"delivery state is {scope.describe()}'s, but the dataset is rank {self.rank} of {self.world_size}: "
                    f"to resume on another rank or world size, load the merge of every rank's states (merge_states)")
            worker, workers = _worker()
            if scope.whole_rank:
                delivered, pending = rows.delivered_by(state), None
            else:
                block = self._block_rows(workers, False)
                if (scope.worker, scope.num_workers) != (worker, workers):
                    where = "the main process" if workers == 1 else f"loader worker {worker} of {workers}"
                    raise DeliveryError(
                        f"delivery state is {scope.describe()}'s, but it is loaded into {where}: resume with the same "
                        f"num_workers (a StatefulDataLoader hands each worker its own state), or load the merge of "
                        f"every worker's states (merge_states)")
                if scope.block_rows != block:
                    raise DeliveryError(
                        f"delivery state splits rank {scope.rank}'s rows among {scope.num_workers} loader workers in "
                        f"blocks of {scope.block_rows} rows, this dataset in blocks of {block}: resume with the same "
                        f"batch size, or load the merge of every worker's states (merge_states)")
                rows.share(state)  # refuses a count of rows beyond the worker's share
                delivered, pending = state.base, scope
        self.start, self._delivered, self._pending, self._progress = 0, delivered, pending, None

    def merge_states(self, states: Sequence[Any]) -> dict[str, Any]:
        """One global state of this dataset's epoch from the states of every rank and loader
        worker of a stopped run (their ``state_dict()``s, or the ``StatefulDataLoader`` state
        dicts holding them): load it into a dataset of any rank, world size and number of
        workers to deliver exactly the positions they did not."""
        return self.rows.merge_states(states).to_dict()

    # --- delivery --------------------------------------------------------------------------------

    def __iter__(self) -> Iterator[dict[str, Any]]:
        worker, workers = _worker()
        rows = self.rows
        if workers > 1 and self._delivered is None and rows.start:
            raise DeliveryError(
                f"start={rows.start} resumes by global position, which is exact only when one process delivers each "
                f"rank's rows in schedule order: with {workers} loader workers resume from a delivery state "
                f"(state_dict()/load_state_dict(), as torchdata's StatefulDataLoader does), or use num_workers=0")
        block = self._block_rows(workers)
        share = worker_share(rows.entries(), block, worker, workers)
        scope = WorkerScope(self.rank, self.world_size, worker, workers, block, 0)
        pending, self._pending = self._pending, None
        if pending is not None:
            if (pending.worker, pending.num_workers, pending.block_rows) != (worker, workers, block):
                raise DeliveryError(f"delivery state is {pending.describe()}'s, but loader worker {worker} of "
                                     f"{workers} iterates it: resume with the same num_workers and batch size")
            scope = pending
        progress = self._progress = _Progress(scope)
        if self.batch_size is None:
            return self._single(rows, share[scope.rows_delivered:], progress)
        return self._batches(rows, share, scope.rows_delivered, self.batch_size, progress)

    def _single(self, rows: RowSource, entries: list[Entry], progress: _Progress) -> Iterator[dict[str, Any]]:
        labelled = rows.classes is not None
        for chunk, arrays in rows.read_chunks(entries):
            tensors = _tensors(arrays, self.writable)
            seeds = torch.from_numpy(seed_bits(chunk)).unbind()
            if not labelled:
                for entry, x, seed in zip(chunk, tensors, seeds):
                    progress.rows += 1  # counted before the row leaves: a state taken now includes it
                    yield {"x": x, "seed": seed, "global_index": entry["global_index"]}
                continue
            labels = torch.from_numpy(rows.labels(chunk)).unbind()
            for entry, x, label, seed in zip(chunk, tensors, labels, seeds):
                progress.rows += 1  # counted before the row leaves: a state taken now includes it
                yield {"x": x, "label": label, "seed": seed, "global_index": entry["global_index"]}

    def _batches(self, rows: RowSource, share: list[Entry], done: int, size: int,
                 progress: _Progress) -> Iterator[dict[str, Any]]:
        """The share's rows from ``done`` on, in batches whose bounds are multiples of ``size``
        from the share's start, so that a resumed worker keeps its batches."""
        rows.deliverable()  # rows its units cannot deliver are refused before the first batch
        rows.begin(share[done:])
        seeds = torch.from_numpy(seed_bits(share))
        positions = torch.tensor([e["global_index"] for e in share], dtype=torch.int64)
        labels = None
        if rows.classes is not None:
            labels = torch.from_numpy(rows.labels(share))
        first = done
        while first < len(share):
            end = (first // size + 1) * size
            batch = share[first:end]
            x = torch.from_numpy(rows.read_batch(batch))
            progress.rows += len(batch)  # counted before the batch leaves: a state taken now includes it
            item = {"x": x}
            if labels is not None:
                item["label"] = labels[first:end]
            item.update(seed=seeds[first:end], global_index=positions[first:end])
            yield item
            first = end
