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

A run whose ranks (or loader workers) stopped unevenly leaves a set of
delivered positions that is not a prefix. ``Delivered`` holds such a set as
"every position below g, plus a sorted list above g" (a stopped run leaves a
prefix and a ragged edge), and ``EpochRows(delivered=...)`` skips it. A
``DeliveryState`` records what one rank, or one loader worker of a rank,
delivered, bound to the artifact and the epoch; ``merge_states`` joins the
states of every rank and worker into one set of global positions that resumes
on any world size. Its plain form (``to_dict``) is what the PyTorch adapter's
``state_dict()`` returns.

Every row that delivery hands out is read by ``read_arrays``, the one place
where rows leave the store: ``batch_numpy_widened``, so an EDF row arrives as
its ``int16`` samples and a BDF row (24-bit samples, element "i24") as
``int32`` arrays of its sign-extended samples, each verified against its sealed
payload identity before it is widened.

What a row means is read once per store from the sealed documents
(``RowCatalog``): its class index, the label key of the row mapped through
the class list of the "label" document (index 0 "no label", then the label
texts), and the scaling of its recording, found by the row's group in the
"view" document's recordings. ``units="digital"`` delivers the stored samples
and refuses a snapshot whose recordings differ in a signal's unit, scale or
offset (one number would mean two values); ``units="physical"`` delivers
``float32`` values, digital x scale + offset with the scaling of each row's
own recording, and refuses recordings whose signals differ in unit.
"""

from __future__ import annotations

import json
import math
import os
import re
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from fractions import Fraction
from typing import TYPE_CHECKING, Any, cast

import numpy as np

import kova

from ._errors import DeliveryError
from ._files import is_sha256_hex
from .inspect import WORLD_SIZE_LIMIT, world_sizes

if TYPE_CHECKING:
    from kova import _CompiledEpoch, _EpochRow, _ObservedReceipt

    class Entry(_EpochRow, total=False):
        """A scheduled row as delivery handles it: the store's epoch row, and for a corpus
        the file name of the shard that holds it."""

        shard: str

# Rows resolved per native call; well inside the store's batch bounds
# (65,536 rows, 256 MiB materialized). A chunk's bytes are what reading it
# makes: the widened rows the store materializes (four bytes per i24 sample)
# and, in physical units, the float64 arithmetic and float32 values of each
# sample.
READ_CHUNK_ROWS = 256
READ_CHUNK_BYTES = 64 << 20
# What a row is delivered as: its stored samples, or float32 physical values.
UNITS = ("digital", "physical")
# Bytes per sample that physical delivery makes beyond the digital row: the
# float64 arithmetic and the float32 result.
PHYSICAL_BYTES_PER_SAMPLE = 8 + 4

# The tags of a delivery state's plain form: over one artifact, and over one split of a corpus.
DELIVERY_STATE_FORMAT = "kova-edf-delivery-state-v1"
CORPUS_DELIVERY_STATE_FORMAT = "kova-edf-corpus-delivery-state-v1"
# How deep merge_states looks into nested containers (a loader's state dict) for delivery states.
STATE_SEARCH_DEPTH = 16


def read_arrays(store: kova.TrainingWindowStore, logical_ids: Sequence[str]) -> list[np.ndarray]:
    """The rows ``logical_ids`` of ``store`` as read-only arrays, each verified against its
    sealed payload identity as it is read, in one native call.

    Every row that ``EpochRows`` and the PyTorch adapter deliver is read here and
    nowhere else, so that how rows are read (and widened) is decided in one place:
    an i24 (BDF) row arrives as ``int32`` sign-extended samples, verified before it
    is widened; every other row as its stored element.
    """
    return store.batch_numpy_widened(logical_ids)


@dataclass(frozen=True)
class Row:
    """One delivered row: its place in the epoch, its seed, its samples and its class."""

    global_index: int
    logical_id: str
    occurrence: int
    stochastic_seed: int
    array: np.ndarray  # read-only, shape [channels, samples]: int16 (EDF), int32 (BDF) or float32 (physical)
    label: int | None = None  # index into the artifact's classes; None when it seals no class list


def _unsigned(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise DeliveryError(f"{what} must be a non-negative integer")
    return value


def seed_bits(entries: Sequence[Mapping[str, Any]]) -> np.ndarray:
    """The entries' unsigned 64-bit stochastic seeds as one ``int64`` array of the same bits
    (what a framework without unsigned 64-bit integers can carry; ``% 2**64`` gives each back)."""
    return np.array([e["stochastic_seed"] for e in entries], dtype=np.uint64).view(np.int64)


@dataclass(frozen=True)
class Delivered:
    """A set of global positions of one epoch: every position below ``below`` and the
    positions of ``above`` (ascending, each above ``below``). A run stopped on several
    ranks or loader workers leaves a delivered prefix and a ragged edge after it, which
    this form holds in a few numbers."""

    below: int = 0
    above: tuple[int, ...] = ()
    _members: frozenset[int] = field(default=frozenset(), init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "_members", frozenset(self.above))

    def __contains__(self, position: object) -> bool:
        return isinstance(position, int) and (0 <= position < self.below or position in self._members)

    def __len__(self) -> int:
        return self.below + len(self.above)

    def union(self, positions: Iterable[int] = (), below: int = 0) -> Delivered:
        """This set with every position below ``below`` and each of ``positions`` added."""
        edge = max(self.below, below)
        extra = {p for p in self.above if p >= edge}
        extra.update(p for p in positions if p >= edge)
        while edge in extra:
            extra.discard(edge)
            edge += 1
        return Delivered(edge, tuple(sorted(extra)))

    def __or__(self, other: Delivered) -> Delivered:
        return self.union(other.above, other.below)


@dataclass(frozen=True)
class WorkerScope:
    """Who delivered under a delivery state and how far: loader worker ``worker`` of
    ``num_workers`` of rank ``rank`` of ``world_size`` (worker 0 of 1 is the whole rank),
    which took every ``num_workers``-th block of ``block_rows`` rows of the rank's rows
    left after the state's base, and delivered the first ``rows_delivered`` of them."""

    rank: int
    world_size: int
    worker: int
    num_workers: int
    block_rows: int
    rows_delivered: int

    @property
    def whole_rank(self) -> bool:
        return self.num_workers == 1

    def describe(self) -> str:
        if self.whole_rank:
            return f"rank {self.rank} of {self.world_size}"
        return f"loader worker {self.worker} of {self.num_workers} of rank {self.rank} of {self.world_size}"


# The keys naming what a state is of, by format: an artifact, or a split of a corpus.
_BINDING_KEYS = {DELIVERY_STATE_FORMAT: ("snapshot_id", "artifact_sha256"),
                 CORPUS_DELIVERY_STATE_FORMAT: ("corpus_id", "split")}
_COMMON_KEYS = ("stochastic_node_id", "epoch", "global_rows", "delivered_below", "delivered_above", "rank",
                "world_size", "worker", "num_workers", "block_rows", "rows_delivered")
_SCOPE_KEYS = ("rank", "world_size", "worker", "num_workers", "block_rows", "rows_delivered")
_HEX = frozenset("0123456789abcdef")


def _state_error(text: str) -> DeliveryError:
    return DeliveryError(f"delivery state: {text}")


def _state_int(state: dict[str, object], key: str, least: int = 0) -> int:
    value = state[key]
    if type(value) is not int or value < least:  # exactly int: no bool, no int-like object
        raise _state_error(f"{key} must be an integer of at least {least}")
    return value


def _state_hex(state: dict[str, object], key: str) -> str:
    value = state[key]
    if type(value) is not str or len(value) != 64 or not _HEX.issuperset(value):
        raise _state_error(f"{key} must be 64 lowercase hexadecimal digits")
    return value


@dataclass(frozen=True)
class StateBinding:
    """What a delivery state is of: one artifact (``kind`` "artifact": its snapshot identity
    and SHA-256) or one split of a corpus (``kind`` "corpus": the corpus identity and the
    split's name). Positions mean rows only within what the state is bound to."""

    kind: str
    identity: str
    detail: str

    @property
    def format(self) -> str:
        return DELIVERY_STATE_FORMAT if self.kind == "artifact" else CORPUS_DELIVERY_STATE_FORMAT

    def fields(self) -> dict[str, str]:
        first, second = _BINDING_KEYS[self.format]
        return {first: self.identity, second: self.detail}

    def describe(self) -> str:
        if self.kind == "artifact":
            return f"snapshot {self.identity[:16]} (artifact SHA-256 {self.detail[:16]})"
        return f"corpus {self.identity[:16]} (split {self.detail!r})"


@dataclass(frozen=True)
class DeliveryState:
    """What was delivered of one epoch of one artifact: the positions delivered before the
    run began (``base``) and, unless the state is global (``scope`` None, as
    ``merge_states`` makes), the progress of the one rank or loader worker that recorded it.

    Its plain form (``to_dict``/``from_dict``) holds only strings, integers, a list of
    integers and None:

        format              "kova-edf-delivery-state-v1" (an artifact's epoch) or
                            "kova-edf-corpus-delivery-state-v1" (a corpus split's epoch)
        snapshot_id         the artifact's snapshot identity, and
        artifact_sha256     its SHA-256 (an artifact's state); or
        corpus_id, split    the corpus identity and the split (a corpus's state)
        stochastic_node_id  the node whose seeds the epoch delivers
        epoch, global_rows  the epoch and its number of positions
        delivered_below     every position below it was delivered before the run began,
        delivered_above     and so were these (ascending, each above delivered_below)
        rank, world_size    the rank that recorded the state (None in a global state)
        worker, num_workers its loader worker (0 of 1: the rank's one process)
        block_rows          the rows per block the rank's remaining rows were split by
        rows_delivered      how many rows of its share that worker delivered, in order
    """

    binding: StateBinding
    stochastic_node_id: str
    epoch: int
    global_rows: int
    base: Delivered
    scope: WorkerScope | None

    def to_dict(self) -> dict[str, Any]:
        scope = self.scope
        return {
            "format": self.binding.format,
            **self.binding.fields(),
            "stochastic_node_id": self.stochastic_node_id,
            "epoch": self.epoch,
            "global_rows": self.global_rows,
            "delivered_below": self.base.below,
            "delivered_above": list(self.base.above),
            **{key: (None if scope is None else getattr(scope, key)) for key in _SCOPE_KEYS},
        }

    @staticmethod
    def from_dict(state: object) -> DeliveryState:
        """The state of a plain form, every field checked; a bad one is refused in one line."""
        if type(state) is not dict:
            raise _state_error(f"expected a dictionary made by state_dict(), not {type(state).__name__}")
        tag = state.get("format")
        if type(tag) is not str or tag not in _BINDING_KEYS:
            raise _state_error(f"format must be {DELIVERY_STATE_FORMAT!r} or {CORPUS_DELIVERY_STATE_FORMAT!r}: "
                               f"not a state made by state_dict()")
        keys = ("format",) + _BINDING_KEYS[tag] + _COMMON_KEYS
        missing = [key for key in keys if key not in state]
        unknown = sorted(repr(key) for key in state if key not in keys)
        if missing or unknown:
            raise _state_error("; ".join(([f"missing {', '.join(missing)}"] if missing else [])
                                         + ([f"unknown {', '.join(unknown)}"] if unknown else [])))
        global_rows = _state_int(state, "global_rows")
        below = _state_int(state, "delivered_below")
        if below > global_rows:
            raise _state_error(f"delivered_below {below} is beyond the epoch's {global_rows} positions")
        above = state["delivered_above"]
        if type(above) not in (list, tuple) or len(above) > global_rows - below:
            raise _state_error("delivered_above must be a list of positions")
        previous = below
        for position in above:
            if type(position) is not int or not previous < position < global_rows:
                raise _state_error(f"delivered_above must hold ascending positions above delivered_below {below} "
                                   f"and below {global_rows}")
            previous = position
        scope = None
        present = [key for key in _SCOPE_KEYS if state[key] is not None]
        if present and len(present) != len(_SCOPE_KEYS):
            raise _state_error(f"{', '.join(_SCOPE_KEYS)} are all integers (a rank's or worker's state) or all None "
                               f"(a global state)")
        if present:
            scope = WorkerScope(_state_int(state, "rank"), _state_int(state, "world_size", 1),
                                _state_int(state, "worker"), _state_int(state, "num_workers", 1),
                                _state_int(state, "block_rows", 1), _state_int(state, "rows_delivered"))
            if scope.rank >= scope.world_size or scope.worker >= scope.num_workers:
                raise _state_error(f"rank {scope.rank} of {scope.world_size}, worker {scope.worker} of "
                                   f"{scope.num_workers} is not a place in a run")
        if tag == DELIVERY_STATE_FORMAT:
            binding = StateBinding("artifact", _state_hex(state, "snapshot_id"), _state_hex(state, "artifact_sha256"))
        else:
            split = state["split"]
            if type(split) is not str or not split:
                raise _state_error("split must be a non-empty string")
            binding = StateBinding("corpus", _state_hex(state, "corpus_id"), split)
        return DeliveryState(binding, _state_hex(state, "stochastic_node_id"), _state_int(state, "epoch"),
                             global_rows, Delivered(below, tuple(above)), scope)


def find_delivery_states(container: object, depth: int = STATE_SEARCH_DEPTH) -> list[object]:
    """Every delivery state (a dictionary tagged with the delivery state format) inside
    ``container``: a state itself, or lists, tuples and dictionaries holding states, such as
    the state dict of a ``StatefulDataLoader`` that holds one state per loader worker."""
    if isinstance(container, dict) and type(container.get("format")) is str \
            and container["format"] in _BINDING_KEYS:
        return [container]
    if depth == 0:
        return []
    children = container.values() if isinstance(container, dict) else (
        container if isinstance(container, (list, tuple)) else ())
    found: list[object] = []
    for child in children:
        found += find_delivery_states(child, depth - 1)
    return found


def worker_share(entries: Sequence[Entry], block_rows: int, worker: int, num_workers: int) -> list[Entry]:
    """The entries loader worker ``worker`` of ``num_workers`` delivers: ``entries`` cut in order
    into blocks of ``block_rows``, block k going to worker k % num_workers.

    With a block per batch every worker delivers whole batches, the batches of all
    workers together are as many as those of one process, and a loader that takes
    one batch from each worker in turn delivers them in schedule order.
    """
    if num_workers == 1:
        return list(entries)
    share: list[Entry] = []
    for first in range(worker * block_rows, len(entries), block_rows * num_workers):
        share += entries[first:first + block_rows]
    return share


_EXACT = re.compile(r"-?(?:0|[1-9][0-9]*)(?:/[1-9][0-9]*)?")


def _exact(value: object) -> Fraction | None:
    """An exact number as sealed documents write it ("n" or "n/d"), else None."""
    if type(value) is not str or not _EXACT.fullmatch(value):
        return None
    return Fraction(value)


def _definition(store: kova.TrainingWindowStore, role: str) -> dict[str, Any] | None:
    """The definition of the sealed semantic document ``role``, None when the artifact
    embeds none or it is not a JSON object with an object "definition"."""
    data = (store.semantic_descriptors or {}).get(role)
    if data is None:
        return None
    try:
        document = json.loads(bytes(data).decode("utf-8"))
    except (ValueError, RecursionError):
        return None
    definition = document.get("definition") if isinstance(document, dict) else None
    return definition if isinstance(definition, dict) else None


def _class_list(label: dict[str, Any] | None, source: str) -> tuple[tuple[str | None, ...], dict[str, int]] | None:
    """The sealed class list (None, then the label texts, in index order) and the
    index of each label key; None for an artifact that seals no class list. A list
    this package cannot read as one class per index is refused."""
    if label is None or "classes" not in label:
        return None
    entries = label["classes"]
    problem = None if isinstance(entries, list) and entries else "it is not a non-empty list"
    texts: list[str | None] = []
    index_of: dict[str, int] = {}
    for index, entry in enumerate(entries if problem is None else ()):
        entry = entry if isinstance(entry, dict) else {}
        key, text = entry.get("key"), entry.get("text")
        if type(entry.get("index")) is not int or entry["index"] != index:
            problem = f"entry {index} does not hold index {index}"
        elif not is_sha256_hex(key):
            problem = f"class {index} has no label key of 64 hexadecimal digits"
        elif index == 0 and text is not None:
            problem = "class 0 is not \"no label\""
        elif index > 0 and (type(text) is not str or not text):
            problem = f"class {index} has no label text"
        elif key in index_of:
            problem = f"classes {index_of[key]} and {index} have one label key"
        elif text is not None and text in texts:
            problem = f"classes {texts.index(text)} and {index} have one label text"
        if problem:
            break
        texts.append(text)
        index_of[str(key)] = index
    if problem:
        raise DeliveryError(f"{source}: the class list of its label document cannot be read: {problem} "
                             f"(a damaged or foreign artifact)")
    return tuple(texts), index_of


@dataclass(frozen=True)
class _Recording:
    """One recording of the view document: its file name and its signals' scaling."""

    dataset: str
    group: str
    source: str
    labels: tuple[str, ...]
    units: tuple[str, ...]
    scales: tuple[Fraction, ...]
    offsets: tuple[Fraction, ...]

    @property
    def name(self) -> str:
        """The recording as a message names it: the file name it was sealed with."""
        return self.source or f"the recording {self.dataset[:16]}"


def _recordings(view: dict[str, Any] | None) -> list[_Recording] | None:
    """Every recording of the view document with its signals' scaling, or None when
    the document records none per recording (or not in the form this package writes)."""
    entries = None if view is None else view.get("recordings")
    if not isinstance(entries, list) or not entries:
        return None
    recordings = []
    for entry in entries:
        if not isinstance(entry, dict) or not isinstance(entry.get("signals"), list):
            return None
        dataset, group, source = entry.get("dataset"), entry.get("group"), entry.get("source")
        if type(dataset) is not str or not is_sha256_hex(group) or type(source) is not str:
            return None
        signals = entry["signals"]
        if not all(isinstance(s, dict) for s in signals):
            return None
        labels = tuple(s.get("label") for s in signals)
        units = tuple(s.get("unit") for s in signals)
        scales = tuple(_exact(s.get("scale")) for s in signals)
        offsets = tuple(_exact(s.get("offset")) for s in signals)
        if (not signals or not all(type(t) is str for t in labels + units)
                or None in scales or None in offsets):
            return None
        recordings.append(_Recording(dataset, group, source, labels, units, scales, offsets))  # type: ignore[arg-type]
    return recordings


class RowCatalog:
    """What delivery needs of every row of a store, gathered once per store from one
    ``row_table`` call (the bytes reading each row makes, its samples, shape, label key
    and group, with no per-row lookup), the class list and each row's class index, and
    each row's recording with its signals' scaling, from the sealed documents."""

    def __init__(self, store: kova.TrainingWindowStore, source: str):
        self.source = source
        materializes = store.materializes_rows
        # The bytes a digital read of each row makes: four per sample of a widened i24
        # row (always a fresh array), its stored bytes for any other row read into a
        # copy, nothing for a row viewed in place (open_bytes).
        table = store.row_table()
        ids = table["logical_id"]
        self.row_samples: dict[str, int] = {i: math.prod(shape) for i, shape in zip(ids, table["shape"])}
        self.row_bytes: dict[str, int] = {
            i: 4 * self.row_samples[i] if element == "i24" else (size if materializes else 0)
            for i, element, size in zip(ids, table["element"], table["logical_bytes"].tolist())}
        shapes: dict[str, tuple[int, ...]] = dict(zip(ids, (tuple(shape) for shape in table["shape"])))
        labels: dict[str, str] = dict(zip(ids, table["label"]))
        groups: dict[str, str] = dict(zip(ids, table["group"]))
        # One layout for all rows is one value in each of the three columns.
        uniform = all(len(set(table[column])) <= 1 for column in ("element", "byte_order", "shape"))
        self.max_bytes = max(self.row_bytes.values(), default=0)
        self.max_samples = max(self.row_samples.values(), default=0)
        self.uniform = uniform
        # (element, byte order, shape) when every row shares it, else None.
        self.layout = ((table["element"][0], table["byte_order"][0], tuple(table["shape"][0]))
                       if uniform and ids else None)

        classes = _class_list(_definition(store, "label"), source)
        self.classes: tuple[str | None, ...] | None = None
        self.class_of: dict[str, int] | None = None
        if classes is not None:
            self.classes, index_of = classes
            self.class_of = {}
            for logical_id, key in labels.items():
                if key not in index_of:
                    raise DeliveryError(
                        f"{source}: row {logical_id[:16]} carries label key {key[:16]}, which is not in the class "
                        f"list its label document seals (a damaged or foreign artifact)")
                self.class_of[logical_id] = index_of[key]

        self.digital_problem: str | None = None
        self.physical_problem: str | None = None
        self._recording_of: dict[str, int] = {}
        self._scales: list[np.ndarray] = []
        self._offsets: list[np.ndarray] = []
        self._read_scaling(_recordings(_definition(store, "view")), shapes, groups)

    def _read_scaling(self, recordings: list[_Recording] | None, shapes: dict[str, tuple[int, ...]],
                      groups: dict[str, str]) -> None:
        """Which recording each row comes from, the float64 scaling of each, and why either
        unit cannot be delivered, if it cannot."""
        source = self.source
        if recordings is None:
            # Nothing says the recordings differ, so their stored samples are delivered as
            # they are; physical values need each recording's scaling.
            self.physical_problem = (
                f"{source}: units='physical' needs the scaling of each recording, which this artifact does not "
                f"record (it was sealed before kova_edf recorded it per recording, or by other code); deliver "
                f"units='digital' or seal the recordings again")
            return
        by_group: dict[str, int] = {}
        for k, recording in enumerate(recordings):
            if recording.group in by_group:
                self.physical_problem = (
                    f"{source}: {recordings[by_group[recording.group]].name} and "
                    f"{recording.name} share group {recording.group[:16]} in its view document, so a "
                    f"row's scaling is not known (a damaged or foreign artifact)")
                return
            by_group[recording.group] = k
        used: list[int] = []
        for logical_id, group in groups.items():
            if group not in by_group:
                self.physical_problem = (
                    f"{source}: row {logical_id[:16]} is of group {group[:16]}, which no recording of its view "
                    f"document has, so its scaling is not known (a damaged or foreign artifact)")
                return
            k = by_group[group]
            shape = shapes[logical_id]
            if not shape or shape[0] != len(recordings[k].scales):
                self.physical_problem = (
                    f"{source}: row {logical_id[:16]} has shape {list(shape)}, not one row per signal of its "
                    f"recording {recordings[k].name} ({len(recordings[k].scales)} signals)")
                return
            self._recording_of[logical_id] = k
            if k not in used:
                used.append(k)
        used.sort()
        self.used_recordings = [recordings[k] for k in used]
        self.digital_problem = _differing(source, [recordings[k] for k in used], ("unit", "scale", "offset"))
        self.physical_problem = _differing(source, [recordings[k] for k in used], ("unit",))
        self._scales = [np.array([float(v) for v in r.scales], dtype=np.float64) for r in recordings]
        self._offsets = [np.array([float(v) for v in r.offsets], dtype=np.float64) for r in recordings]
        if len({len(r.scales) for r in recordings}) == 1:  # one table [recording, signal] of each
            self._scale_table, self._offset_table = np.stack(self._scales), np.stack(self._offsets)

    _scale_table: np.ndarray | None = None
    _offset_table: np.ndarray | None = None
    # The recordings the rows come from, with their scaling (empty when the artifact records none).
    used_recordings: list[_Recording] = []

    def labels(self, logical_ids: Iterable[str]) -> np.ndarray:
        """The class index of each row, as int64 (the artifact must seal a class list)."""
        assert self.class_of is not None
        class_of = self.class_of
        return np.array([class_of[i] for i in logical_ids], dtype=np.int64)

    def physical(self, logical_ids: Sequence[str], arrays: Sequence[np.ndarray]) -> list[np.ndarray] | np.ndarray:
        """The rows' physical values, digital x scale + offset per signal of each row's own
        recording: float64 arithmetic rounded once to float32. Rows of one shape come back
        as one stacked array [rows, signals, ...], computed in a few whole-array steps;
        rows of different shapes as a list, one array each."""
        if any(array.dtype.kind not in "iu" for array in arrays):
            raise DeliveryError(f"{self.source}: units='physical' scales digital samples; its rows hold "
                                 f"{sorted({a.dtype.name for a in arrays if a.dtype.kind not in 'iu'})[0]} values")
        which = [self._recording_of[i] for i in logical_ids]
        scale_table, offset_table = self._scale_table, self._offset_table
        if self.uniform and arrays and scale_table is not None and offset_table is not None:
            values = np.stack(arrays, dtype=np.float64)
            shape = (len(which), -1) + (1,) * (values.ndim - 2)
            if len(set(which)) == 1:  # one recording: its scaling broadcasts over every row
                values *= scale_table[which[0]].reshape(shape[1:])
                values += offset_table[which[0]].reshape(shape[1:])
            else:
                values *= scale_table[which].reshape(shape)
                values += offset_table[which].reshape(shape)
            return values.astype(np.float32)
        out = []
        for k, array in zip(which, arrays):
            shape = (-1,) + (1,) * (array.ndim - 1)
            values = array.astype(np.float64)
            values *= self._scales[k].reshape(shape)
            values += self._offsets[k].reshape(shape)
            out.append(values.astype(np.float32))
        return out


def _differing(source: str, recordings: list[_Recording], fields: tuple[str, ...]) -> str | None:
    """Why rows of ``recordings`` cannot share one input when delivered with ``fields``
    (of unit, scale, offset) required equal: the first signal and field where a
    recording differs from the first, naming both recordings and both values; None
    when they agree."""
    if len(recordings) < 2:
        return None
    first = recordings[0]
    for other in recordings[1:]:
        if len(other.units) != len(first.units):
            return (f"{source}: rows of {other.name} have {len(other.units)} signals, rows of "
                    f"{first.name} {len(first.units)}")
    for k, label in enumerate(first.labels):
        for name in fields:
            attribute = {"unit": "units", "scale": "scales", "offset": "offsets"}[name]
            mine = getattr(first, attribute)[k]
            for other in recordings[1:]:
                theirs = getattr(other, attribute)[k]
                if theirs == mine:
                    continue
                shown = (repr(mine), repr(theirs)) if name == "unit" else (_fraction(mine), _fraction(theirs))
                what = (f"signal {k} {label!r} has {name} {shown[0]} in {first.name} and {shown[1]} in "
                        f"{other.name}")
                if fields == ("unit",):
                    return (f"{source}: units='physical' cannot deliver its rows as one input: {what}, so one "
                            f"physical value would mean two quantities; seal recordings of one unit per signal "
                            f"together")
                remedy = ("seal recordings of one unit per signal together" if name == "unit" else
                          "deliver units='physical' (digital x scale + offset of each row's recording), or seal "
                          "recordings of one scaling together")
                return (f"{source}: units='digital' would deliver the stored samples of recordings that differ: "
                        f"{what}, so one digital value would mean two physical values; {remedy}")
    return None


def _fraction(value: Fraction) -> str:
    return str(value.numerator) if value.denominator == 1 else f"{value.numerator}/{value.denominator}"


def check_units(value: object) -> str:
    """``units`` as one of UNITS (the characters of a str, whatever a subclass claims)."""
    text = str.__str__(value) if isinstance(value, str) else None
    if text is None or text not in UNITS:
        raise DeliveryError(f"units must be 'digital' or 'physical', not {value!r}")
    return text


_MIXED_BATCH = "rows of one batch differ in shape or element type: deliver single rows (batch_size=None) instead"


def check_delivered(delivered: object) -> Delivered:
    """``delivered`` as a ``Delivered`` set (None: nothing delivered)."""
    if delivered is not None and not isinstance(delivered, Delivered):
        raise DeliveryError("delivered must be a Delivered set of positions")
    return delivered or Delivered()


_INDIVISIBLE = re.compile(r"global training epoch with (\d+) rows cannot be divided across (\d+) ranks "
                          r"without changing selected examples")


def compile_rank_epoch(store: kova.TrainingWindowStore, epoch: int, node: str, rank: int,
                       world_size: int) -> _CompiledEpoch:
    """The store's ``compile_epoch`` of one rank; a world size that does not divide the
    epoch is refused with the world sizes that do and how to seal for this one."""
    try:
        return store.compile_epoch(epoch, node, rank=rank, world_size=world_size)
    except ValueError as error:
        found = _INDIVISIBLE.search(str(error))
        if found is None:
            raise
        rows, world = int(found.group(1)), int(found.group(2))
        sizes = ", ".join(map(str, world_sizes(rows)))
        raise DeliveryError(
            f"{error}: the epoch of {rows} rows divides evenly over world sizes {sizes} (those up to "
            f"{WORLD_SIZE_LIMIT}); to train on {world} ranks, seal with epoch_multiple= a multiple of {world}") from None


class RowSource:
    """One rank's rows of one epoch, wherever they are sealed: what ``EpochRows`` (one
    artifact) and ``kova_edf.corpus.CorpusRows`` (every shard of a corpus split) share, and
    what the PyTorch dataset reads through.

    A source gives its schedule entries (``rank_rows``: dictionaries with "global_index",
    "logical_id", "occurrence", "stochastic_seed" and, in a corpus, "shard", the file the
    row is read from), the store and ``RowCatalog`` each entry is read through
    (``store_for``/``catalog_for`` of the entry's "shard", None for one artifact), the class
    list, and what its delivery states are bound to. Everything else is here, once: which
    entries are left (``start``, ``delivered``), reading them in bounded chunks, physical
    units, labels, and the delivery states of ranks and loader workers.
    """

    units: str
    epoch: int
    rank: int
    world_size: int
    start: int
    delivered: Delivered
    _entries: list[Entry] | None

    # --- what each source provides ---------------------------------------------------------------

    @property
    def source_name(self) -> str:
        raise NotImplementedError

    @property
    def stochastic_node_id(self) -> str:
        raise NotImplementedError

    @property
    def global_rows(self) -> int:
        raise NotImplementedError

    @property
    def classes(self) -> tuple[str | None, ...] | None:
        raise NotImplementedError

    def rank_rows(self, rank: int, world_size: int, start: int = 0) -> list[Entry]:
        """The schedule entries of rank ``rank`` of ``world_size`` (at least those at or after
        global position ``start``), in delivery order."""
        raise NotImplementedError

    def for_epoch(self, epoch: int, start: int = 0, delivered: Delivered | None = None) -> RowSource:
        """The same rank's rows of another epoch, through this source's verified stores."""
        raise NotImplementedError

    def store_for(self, shard: str | None) -> kova.TrainingWindowStore:
        raise NotImplementedError

    def catalog_for(self, shard: str | None) -> RowCatalog:
        raise NotImplementedError

    def receipt(self, *args: Any, **kwargs: Any) -> Any:
        """The receipt of the rows this source delivers (each source states its own form)."""
        raise NotImplementedError

    def delivery_problem(self) -> str | None:
        """Why these rows cannot be delivered in this source's units, if they cannot."""
        raise NotImplementedError

    def binding(self) -> StateBinding:
        raise NotImplementedError

    def begin(self, entries: Sequence[Entry]) -> None:
        """An iteration over ``entries`` (in this order) begins."""

    def observed(self, shard: str | None, entries: Sequence[Entry]) -> None:
        """``entries`` of ``shard`` were read and verified by its store."""

    # --- the rows left -------------------------------------------------------------------------

    def entries(self) -> list[Entry]:
        """This rank's schedule entries not yet delivered (at or after ``start`` and not in
        ``delivered``), in delivery order."""
        if self._entries is None:
            skip, rows = self.delivered, self.rank_rows(self.rank, self.world_size, self.delivered.below)
            if skip.above:
                self._entries = [e for e in rows if e["global_index"] not in skip]
            else:  # a delivered prefix alone: one comparison per entry
                self._entries = [e for e in rows if e["global_index"] >= skip.below]
        return self._entries

    def __len__(self) -> int:
        return len(self.entries())

    def deliverable(self) -> None:
        """Refuse rows that this source's units cannot deliver, before the first is read."""
        problem = self.delivery_problem()
        if problem:
            raise DeliveryError(problem)

    # --- reading -------------------------------------------------------------------------------

    @staticmethod
    def _by_shard(entries: Sequence[Entry]) -> dict[str | None, list[int]]:
        """The places in ``entries`` of each shard's entries, shards in order of first use."""
        groups: dict[str | None, list[int]] = {}
        for i, e in enumerate(entries):
            groups.setdefault(e.get("shard"), []).append(i)
        return groups

    def chunks(self, entries: Sequence[Entry], max_rows: int = READ_CHUNK_ROWS) -> Iterator[list[Entry]]:
        """``entries`` cut in order into runs of at most ``max_rows`` rows that one chunk of
        ``read_arrays`` calls may read: at most ``READ_CHUNK_BYTES`` of what reading them
        makes (the widened rows, four bytes per i24 sample, and in physical units the
        float64 and float32 values of every sample), or a single larger row."""
        if isinstance(max_rows, bool) or not isinstance(max_rows, int) or max_rows < 1:
            raise DeliveryError("max_rows must be a positive integer")
        extra = PHYSICAL_BYTES_PER_SAMPLE if self.units == "physical" else 0
        catalogs = {shard: self.catalog_for(shard) for shard in self._by_shard(entries)}
        if all((c.max_bytes + extra * c.max_samples) * max_rows <= READ_CHUNK_BYTES for c in catalogs.values()):
            # No run of max_rows rows can pass the byte bound: cut by count alone.
            for first in range(0, len(entries), max_rows):
                yield list(entries[first:first + max_rows])
            return
        chunk: list[Entry] = []
        chunk_bytes = 0
        for entry in entries:
            catalog = catalogs[entry.get("shard")]
            size = catalog.row_bytes[entry["logical_id"]] + extra * catalog.row_samples[entry["logical_id"]]
            if chunk and (len(chunk) == max_rows or chunk_bytes + size > READ_CHUNK_BYTES):
                yield chunk
                chunk, chunk_bytes = [], 0
            chunk.append(entry)
            chunk_bytes += size
        if chunk:
            yield chunk

    def _values(self, chunk: Sequence[Entry], stacking: bool) -> list[np.ndarray] | np.ndarray:
        """The rows of ``chunk`` in this source's units, in order: one ``read_arrays`` call per
        shard of the chunk (each row verified by its store), physical values computed after
        it. A list of row arrays, or one stacked array when one computation made them all.
        With ``stacking``, rows of different shapes or element types are refused."""
        groups = self._by_shard(chunk)
        physical = self.units == "physical"
        if len(groups) == 1:
            (shard,) = groups
            catalog = self.catalog_for(shard)
            ids = [e["logical_id"] for e in chunk]
            arrays = read_arrays(self.store_for(shard), ids)
            self.observed(shard, chunk)
            if stacking and not catalog.uniform and len({(a.shape, a.dtype.str) for a in arrays}) > 1:
                raise DeliveryError(_MIXED_BATCH)
            return catalog.physical(ids, arrays) if physical else arrays
        out: list[np.ndarray] = [None] * len(chunk)  # type: ignore[list-item]
        layouts = {self.catalog_for(shard).layout for shard in groups}
        stacking = stacking and (None in layouts or len(layouts) > 1)  # else every row has the one layout
        for shard, places in groups.items():
            members = [chunk[i] for i in places]
            ids = [e["logical_id"] for e in members]
            arrays = read_arrays(self.store_for(shard), ids)
            self.observed(shard, members)
            values = self.catalog_for(shard).physical(ids, arrays) if physical else arrays
            for i, array in zip(places, values):
                out[i] = array
        if stacking and len({(a.shape, a.dtype.str) for a in out}) > 1:
            raise DeliveryError(_MIXED_BATCH)
        return out

    def read_chunks(self, entries: Sequence[Entry]) -> Iterator[tuple[list[Entry], list[np.ndarray]]]:
        """Each chunk of ``entries`` with its rows in this source's units, read by
        ``read_arrays`` one chunk at a time (physical values computed after the store
        verified the chunk; each row a read-only view of its chunk's float32 array)."""
        self.deliverable()
        self.begin(entries)
        for chunk in self.chunks(entries):
            values = self._values(chunk, stacking=False)
            if self.units == "physical":
                if isinstance(values, np.ndarray):
                    values.flags.writeable = False
                else:
                    for array in values:
                        array.flags.writeable = False
            yield chunk, list(values)

    def read(self, entries: Sequence[Entry]) -> list[np.ndarray]:
        """The rows of ``entries`` as read-only arrays in this source's units, each verified
        by its store as it is read (one ``read_arrays`` call per chunk and shard)."""
        arrays: list[np.ndarray] = []
        for _, chunk_arrays in self.read_chunks(entries):
            arrays += chunk_arrays
        return arrays

    def read_batch(self, entries: Sequence[Entry]) -> np.ndarray:
        """The rows of ``entries`` stacked into one new, writable array [rows, ...] in this
        source's units (one ``read_arrays`` call per chunk and shard); rows of different
        shapes or element types are refused."""
        self.deliverable()
        parts = []
        for chunk in self.chunks(entries):
            values = self._values(chunk, stacking=True)
            parts.append(values if isinstance(values, np.ndarray) else np.stack(values))
        if not parts:
            raise DeliveryError("a batch holds at least one row")
        if len(parts) == 1:
            return parts[0]
        if len({(p.shape[1:], p.dtype.str) for p in parts}) > 1:
            raise DeliveryError(_MIXED_BATCH)
        return np.concatenate(parts)

    def labels(self, entries: Sequence[Entry]) -> np.ndarray:
        """The class index of each entry's row, as int64 (the source must seal a class list)."""
        out = np.empty(len(entries), dtype=np.int64)
        for shard, places in self._by_shard(entries).items():
            class_of = self.catalog_for(shard).class_of
            assert class_of is not None
            out[places] = [class_of[entries[i]["logical_id"]] for i in places]
        return out

    def __iter__(self) -> Iterator[Row]:
        labelled = self.classes is not None
        for chunk, arrays in self.read_chunks(self.entries()):
            labels = self.labels(chunk).tolist() if labelled else [None] * len(chunk)
            for entry, array, label in zip(chunk, arrays, labels):
                yield Row(entry["global_index"], entry["logical_id"], entry["occurrence"],
                          entry["stochastic_seed"], array, label)

    # --- delivery states ---------------------------------------------------------------------------

    def state(self, scope: WorkerScope | None) -> DeliveryState:
        """The delivery state of this epoch whose base is ``delivered`` (the positions skipped)."""
        return DeliveryState(self.binding(), self.stochastic_node_id, self.epoch, self.global_rows, self.delivered,
                             scope)

    def check_binding(self, state: DeliveryState) -> None:
        """Refuse a state made over other rows (another artifact or corpus split), node or
        epoch than these."""
        mine = self.binding()
        if state.binding != mine:
            raise DeliveryError(f"delivery state is bound to {state.binding.describe()}, not to "
                                 f"{self.source_name}: {mine.describe()}")
        if state.stochastic_node_id != self.stochastic_node_id:
            raise DeliveryError(f"delivery state is of stochastic node {state.stochastic_node_id[:16]}, "
                                 f"the dataset delivers node {self.stochastic_node_id[:16]}")
        if state.epoch != self.epoch:
            raise DeliveryError(f"delivery state is of epoch {state.epoch}, the dataset delivers epoch "
                                 f"{self.epoch}: call set_epoch({state.epoch}) before loading it")
        if state.global_rows != self.global_rows:
            raise DeliveryError(f"delivery state says epoch {state.epoch} has {state.global_rows} positions; "
                                 f"it has {self.global_rows}")

    def share(self, state: DeliveryState) -> list[Entry]:
        """The entries the worker of ``state`` delivers, in order: its blocks of the rank's
        rows left after the state's base."""
        scope = state.scope
        if scope is None:
            raise DeliveryError("a global delivery state belongs to no worker")
        base = state.base
        left = [e for e in self.rank_rows(scope.rank, scope.world_size, base.below) if e["global_index"] not in base]
        share = worker_share(left, scope.block_rows, scope.worker, scope.num_workers)
        if scope.rows_delivered > len(share):
            raise DeliveryError(f"delivery state of {scope.describe()} claims {scope.rows_delivered} delivered rows "
                                 f"of a share of {len(share)}")
        return share

    def delivered_by(self, state: DeliveryState) -> Delivered:
        """Every position ``state`` knows to be delivered: its base and, for a rank's or a
        worker's state, the rows of its share it delivered."""
        self.check_binding(state)
        if state.scope is None:
            return state.base
        done = self.share(state)[:state.scope.rows_delivered]
        return state.base.union(e["global_index"] for e in done)

    def merge_states(self, states: Iterable[object]) -> DeliveryState:
        """One global state of this epoch from the states of a stopped run (``merge_states``)."""
        return merge_states(self, states)


class EpochRows(RowSource):
    """The rows of epoch ``epoch`` that rank ``rank`` of ``world_size`` delivers.

    ``start`` skips every global position below it, ``delivered`` (a ``Delivered``
    set) skips its positions too (resumption); the node is the snapshot's only
    stochastic node unless ``stochastic_node_id`` names one. ``units`` is
    "digital" (the stored samples: ``int16`` for EDF, ``int32`` for BDF) or
    "physical" (``float32`` digital x scale + offset of each row's recording).
    """

    def __init__(self, path: str | os.PathLike[str], sha256: str, *, epoch: int = 0, rank: int = 0,
                 world_size: int = 1, start: int = 0, stochastic_node_id: str | None = None,
                 delivered: Delivered | None = None, units: str = "digital"):
        self.units = check_units(units)
        self.path = os.fspath(path)
        self.sha256 = sha256
        self.epoch = _unsigned(epoch, "epoch")
        self.rank = _unsigned(rank, "rank")
        self.world_size = _unsigned(world_size, "world_size")
        self.start = _unsigned(start, "start")
        if self.world_size == 0 or self.rank >= self.world_size:
            raise DeliveryError(f"rank {rank} is outside a world of size {world_size}")
        self.delivered = check_delivered(delivered).union(below=self.start)
        self._node = stochastic_node_id
        self._store: kova.TrainingWindowStore | None = None
        self._schedule: _CompiledEpoch | None = None
        self._entries: list[Entry] | None = None
        self._catalog: RowCatalog | None = None
        self._rank_rows: dict[tuple[int, int], list[Entry]] = {}

    def for_epoch(self, epoch: int, start: int = 0, delivered: Delivered | None = None) -> EpochRows:
        """The same rank's rows of another epoch (from global position ``start``, skipping
        ``delivered``), read through this object's already verified store."""
        other = EpochRows(self.path, self.sha256, epoch=epoch, rank=self.rank, world_size=self.world_size,
                          start=start, stochastic_node_id=self._node, delivered=delivered, units=self.units)
        other._store, other._catalog = self._store, self._catalog
        return other

    @property
    def source_name(self) -> str:
        return self.path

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
                raise DeliveryError(f"{self.path} is not a replay-ready snapshot: it declares no stochastic node")
            if len(nodes) != 1:
                raise DeliveryError(f"{self.path} declares {len(nodes)} stochastic nodes: name one")
            self._node = nodes[0]
        return self._node

    def schedule(self) -> _CompiledEpoch:
        """The compiled epoch of this rank (the store's ``compile_epoch`` dictionary)."""
        if self._schedule is None:
            self._schedule = compile_rank_epoch(self.store, self.epoch, self.stochastic_node_id, self.rank,
                                                self.world_size)
        return self._schedule

    @property
    def global_rows(self) -> int:
        return self.schedule()["global_rows"]

    @property
    def catalog(self) -> RowCatalog:
        """Sizes, shapes, classes and scaling of every row of the snapshot, gathered once
        per store (a class list that does not cover every row's label is refused here)."""
        if self._catalog is None:
            self._catalog = RowCatalog(self.store, self.path)
        return self._catalog

    @property
    def classes(self) -> tuple[str | None, ...] | None:
        """The sealed class list: None ("no label"), then the label texts, in index order;
        a row's ``label`` indexes it. None for an artifact that seals no class list
        (rows then carry no label)."""
        return self.catalog.classes

    def store_for(self, shard: str | None) -> kova.TrainingWindowStore:
        return self.store

    def catalog_for(self, shard: str | None) -> RowCatalog:
        return self.catalog

    def delivery_problem(self) -> str | None:
        catalog = self.catalog
        return catalog.physical_problem if self.units == "physical" else catalog.digital_problem

    def binding(self) -> StateBinding:
        store = self.store
        digest = store.physical_artifact_sha256
        if digest is None:  # only a lazily verified store lacks it; this one is opened by open_verified_path
            raise DeliveryError(f"{self.path}: the store knows no SHA-256 of its artifact to bind the state to")
        return StateBinding("artifact", store.snapshot_id, digest)

    def receipt(self, activation_barrier: int | None = None) -> _ObservedReceipt:
        """The store's observed receipt for exactly the rows these rows deliver (every row
        re-verified): the rank's whole epoch, or, after ``start`` or ``delivered``, the rank's
        positions at or after ``delivered.below`` that are not in ``delivered.above``. The
        receipt of such a segment says so: it has the keys "start" and "skipped_positions",
        which its observed trace states too."""
        skip = self.delivered
        return self.store.execute_training_epoch(self.epoch, self.stochastic_node_id,
                                                 activation_barrier=activation_barrier,
                                                 rank=self.rank, world_size=self.world_size,
                                                 start=skip.below, skip_positions=list(skip.above))

    def rank_rows(self, rank: int, world_size: int, start: int = 0) -> list[Entry]:
        """Every schedule entry of rank ``rank`` of ``world_size`` in this epoch (the store
        compiles a rank's epoch whole, so ``start`` narrows nothing here)."""
        key = (rank, world_size)
        if key == (self.rank, self.world_size):
            return cast("list[Entry]", self.schedule()["rows"])
        if key not in self._rank_rows:
            self._rank_rows[key] = cast("list[Entry]", compile_rank_epoch(
                self.store, self.epoch, self.stochastic_node_id, rank, world_size)["rows"])
        return self._rank_rows[key]


def merge_states(source: RowSource, states: Iterable[object]) -> DeliveryState:
    """One global state of ``source``'s epoch from the states of a stopped run: every rank's
    (each rank's own state, or the states of all its loader workers), found in ``states``
    or in the containers they hold (a ``StatefulDataLoader``'s state dict).

    The positions the result holds are exactly those the given states delivered; it
    resumes on any rank, admitted world size and number of loader workers. States of
    different world sizes, and a set that leaves a rank or a worker of a rank uncovered,
    are refused: the merge would not know what that rank delivered.
    """

    # One loader state dict given alone is one container, not a sequence of its keys.
    found = [DeliveryState.from_dict(s)
             for s in find_delivery_states(states if isinstance(states, dict) else list(states))]
    if not found:
        raise DeliveryError("no delivery state among the given states")
    worlds = sorted({s.scope.world_size for s in found if s.scope is not None})
    if len(worlds) > 1:
        raise DeliveryError(f"delivery states of world sizes {', '.join(map(str, worlds))} cannot be merged: "
                             f"give the states of one run")
    delivered = Delivered()
    # A rank is covered by its own state or by the states of all its workers that split
    # the same rows (one base, one block size, one number of workers).
    groups: dict[tuple[int, int, int, Delivered], set[int]] = {}
    covered: set[int] = set()
    for state in found:
        delivered = delivered | source.delivered_by(state)
        scope = state.scope
        if scope is None:
            continue
        if scope.whole_rank:
            covered.add(scope.rank)
        else:
            groups.setdefault((scope.rank, scope.num_workers, scope.block_rows, state.base), set()).add(scope.worker)
    for (rank, workers, _, _), present in groups.items():
        if len(present) == workers:
            covered.add(rank)
    for world in worlds:
        for rank in range(world):
            if rank in covered:
                continue
            partial = sorted({w for (r, _, _, _), present in groups.items() if r == rank for w in present})
            held = f": only loader worker(s) {', '.join(map(str, partial))} of it" if partial else ""
            raise DeliveryError(f"the delivery states do not cover rank {rank} of {world}{held}; give the "
                                 f"state of every rank (or of every loader worker of each rank)")
    first = found[0]  # every state was checked against these rows' artifact, node and epoch
    return DeliveryState(first.binding, first.stochastic_node_id, first.epoch, first.global_rows, delivered, None)


def row_ids_sha256(logical_ids: Iterable[str]) -> str:
    """What a receipt's "row_ids_sha256" states about the rows it delivered, as
    the module computes it (``kova.row_ids_sha256``)."""
    return kova.row_ids_sha256(list(logical_ids))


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
                raise DeliveryError(f"global position {e['global_index']} was delivered twice")
            seen[e["global_index"]] = (e["logical_id"], e["occurrence"], e["stochastic_seed"])
    expected = {e["global_index"]: (e["logical_id"], e["occurrence"], e["stochastic_seed"])
                for e in whole_epoch["rows"]}
    if seen != expected:
        missing = sorted(set(expected) - set(seen))
        extra = sorted(set(seen) - set(expected))
        changed = sorted(g for g in set(seen) & set(expected) if seen[g] != expected[g])
        raise DeliveryError(
            f"delivered rows differ from the epoch: {len(missing)} missing, {len(extra)} extra, {len(changed)} changed")
