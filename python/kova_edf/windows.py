"""Training windows cut from an ingested recording, as sealing input rows.

A window is a fixed number of consecutive samples of every selected signal (all
of one sampling rate), starting every ``hop`` samples; its row payload is the
digital samples of those signals in that span, shape ``[channels, samples]``,
element ``i16`` (EDF) or ``i24`` (BDF), little-endian, byte for byte as stored.

Each row carries four content keys (see ``_keys`` for the domains):
``logical_id`` names the window (dataset, signals, start, length); ``group``
names the recording, so every window of one recording shares one group;
``label`` names the window's label text, or says that it has none (a key of
its own, never the key of any text); ``split`` names the split the caller
assigns to the recording. The label text itself travels as a label payload
association of concept ``edf.annotation`` (UTF-8 bytes), or as an association
with presence ``absent-at-source`` when the window has no label. A label is
non-empty text: the store keeps no empty label payload, so a label rule that
gives the empty text is refused rather than sealed as "no label".

Windows name their signals by file index (``WindowSet.signal_indices``) as well
as by label, since EDF lets two signals share one label.

The rows and associations have exactly the form that snapshot sealing takes.
One snapshot's catalog is bounded (``CATALOG_BYTES``, the module's bound);
``plan_snapshots`` packs rows into as many snapshots as that bound requires,
each part the longest run of rows whose exact sealing request the module
measures within the bound (``kova.training_snapshot_catalog_bytes``).
"""

from __future__ import annotations

import logging
import math
import numbers
import warnings
from dataclasses import dataclass, field
from fractions import Fraction
from bisect import bisect_right
from typing import Any, Callable, Iterable

import numpy as np

import kova

from ._errors import IngestError
from ._header import exact_decimal
from ._keys import SPLIT_DRAW_DOMAIN, domain_hash, group_key, label_key, split_key, window_key
from .ingest import EdfRecording

ANNOTATION_CONCEPT = "edf.annotation"
_LIMITS = kova.limits()
# The catalog bound of one snapshot, as the module enforces it.
CATALOG_BYTES = _LIMITS["catalog_bytes"]
# Catalog bytes a plan keeps free by default. Parts are planned by the exact
# catalog size of their sealing request, so none need be kept.
CATALOG_RESERVE_BYTES = 0
# The largest payload one row may carry, as the module enforces it.
FRAME_BYTES = _LIMITS["frame_bytes"]
# What the module says when a sealing request's catalog would outgrow the bound.
CATALOG_BOUND_MESSAGE = "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound"

LabelRule = Callable[[Fraction, Fraction, tuple], "str | None"]

# What windowing decides (split assignments), for callers that configure logging.
log = logging.getLogger("kova_edf.windows")


def annotation_overlap_label(start: Fraction, end: Fraction, annotations: tuple) -> str | None:
    """The labelling rule "annotation-overlap-v1".

    An annotation covers [onset, onset + duration) when it has a positive
    duration, and the single instant onset otherwise. A window [start, end)
    takes the text of the annotation that overlaps it longest; an instant
    inside the window overlaps by zero and still counts. Ties go to the earlier
    onset, then to the smaller text (by UTF-8 bytes). No annotation inside the
    window: no label (None).
    """
    best = None
    for a in annotations:
        if a.duration and a.duration > 0:
            overlap = min(end, a.end) - max(start, a.onset)
            if overlap <= 0:
                continue
        elif start <= a.onset < end:
            overlap = Fraction(0)
        else:
            continue
        rank = (-overlap, a.onset, a.text.encode("utf-8"))
        if best is None or rank < best[0]:
            best = (rank, a.text)
    return None if best is None else best[1]


ANNOTATION_OVERLAP_RULE = "annotation-overlap-v1"


def label_rule_name(rule: LabelRule) -> str:
    """The name a window set records for its labelling rule: "annotation-overlap-v1" for
    :func:`annotation_overlap_label`, else the rule's ``rule_name`` attribute or its
    qualified name."""
    if rule is annotation_overlap_label:
        return ANNOTATION_OVERLAP_RULE
    name = getattr(rule, "rule_name", None) or getattr(rule, "__qualname__", None)
    return name if isinstance(name, str) else "custom"


def _short(key: str) -> str:
    return key[:12] + "..."


@dataclass(frozen=True)
class Window:
    logical_id: str
    start_sample: int
    samples: int
    start: Fraction  # seconds from the start of the recording
    end: Fraction
    label: str | None

    def __repr__(self) -> str:
        return (f"Window([{self.start}, {self.end}) s, samples {self.start_sample} to "
                f"{self.start_sample + self.samples}, label {self.label!r}, id {_short(self.logical_id)})")


@dataclass(frozen=True)
class Channel:
    """One selected signal of a window set, in row order: its index among the
    file's signals, its label, and its exact scaling (physical = digital *
    scale + offset, in ``unit``)."""

    index: int
    label: str
    unit: str
    scale: Fraction
    offset: Fraction


@dataclass(frozen=True)
class WindowSet:
    """The windows of one recording, with their rows and label associations.

    ``channels`` holds each selected signal's index, label, unit and exact
    scaling, in row order, and ``source_name`` the file name the recording
    records, so sealing describes the windows without the recording itself.
    """

    dataset_root: str
    group: str
    split: str
    signals: tuple[str, ...]  # labels of the selected signals, in row order
    signal_indices: tuple[int, ...]  # their indices among the file's signals, in row order
    sample_rate: Fraction
    window_samples: int
    hop_samples: int
    element: str
    windows: tuple[Window, ...]
    rows: list[dict[str, Any]]
    label_payloads: list[dict[str, Any]]
    label_rule: str
    channels: tuple[Channel, ...] = ()  # in row order
    source_name: str = ""
    concept: str = ANNOTATION_CONCEPT  # the concept of the label associations

    def __len__(self) -> int:
        return len(self.windows)

    def __repr__(self) -> str:
        shown = ", ".join(repr(label) for label in self.signals[:8])
        if len(self.signals) > 8:
            shown += f", ... ({len(self.signals) - 8} more)"
        return (f"WindowSet({self.source_name!r}, split {self.split!r}, {len(self.windows)} windows of "
                f"{self.window_samples} samples every {self.hop_samples} at {self.sample_rate} Hz, "
                f"{len(self.signals)} signals [{shown}], label rule {self.label_rule!r}, "
                f"dataset {_short(self.dataset_root)})")


@dataclass
class SnapshotPart:
    """The sealing input of one snapshot: roots, rows and label associations,
    and the catalog size the module measured for its sealing request."""

    dataset_roots: list[str] = field(default_factory=list)
    rows: list[dict[str, Any]] = field(default_factory=list)
    label_payloads: list[dict[str, Any]] = field(default_factory=list)
    catalog_bytes: int = 0


def exact_integer(value) -> int | None:
    """``value`` as an int when it is of an integral type (int, numpy's
    integers, any registered ``numbers.Integral``; never a bool), else None.
    A value whose own ``__index__`` fails or gives anything but an int (a bool
    included) is no integer: its type does not mean what it says."""
    if isinstance(value, (bool, float)) or not isinstance(value, numbers.Integral):
        return None
    try:
        result = type(value).__index__(value)
    except Exception:
        return None
    return result if type(result) is int else None


def exact_seconds(value, what: str) -> Fraction:
    """An exact duration in seconds from an integer, a Fraction or a decimal string."""
    whole = exact_integer(value)
    if whole is not None:
        return Fraction(whole)
    if isinstance(value, Fraction):
        numerator, denominator = exact_integer(value.numerator), exact_integer(value.denominator)
        if numerator is not None and denominator:
            return Fraction(numerator, denominator)
    elif isinstance(value, str):
        return exact_decimal(str.__str__(value), what)
    raise IngestError(f"{what} must be exact: give an integer, a Fraction or a decimal string")


def _text(value, what: str) -> str:
    """``value`` as a plain string of valid Unicode (UTF-8 encodable)."""
    if not isinstance(value, str):
        raise IngestError(f"{what} must be a string")
    text = str.__str__(value)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise IngestError(f"{what} must be valid Unicode (it holds a lone surrogate)") from None
    return text


def cut_windows(
    recording: EdfRecording,
    *,
    window,
    hop,
    signals: Iterable | None = None,
    split: str = "train",
    label_rule: LabelRule = annotation_overlap_label,
    concept: str = ANNOTATION_CONCEPT,
) -> WindowSet:
    """Cut windows of ``window`` seconds every ``hop`` seconds.

    ``signals`` selects signals by label or by file index (default: all), all
    of one sampling rate; both durations must be whole numbers of samples at
    that rate. Windows start at 0, hop, 2*hop, ... and must end inside the
    recording. ``label_rule(start, end, annotations)`` gives a window's label
    text or None; the default is :func:`annotation_overlap_label`.
    """
    if not isinstance(recording, EdfRecording):
        raise IngestError("recording must be an EdfRecording (from read_edf)")
    window_seconds = exact_seconds(window, "window")
    hop_seconds = exact_seconds(hop, "hop")
    if window_seconds <= 0 or hop_seconds <= 0:
        raise IngestError("window and hop must be positive")
    if not isinstance(split, str) or not split:
        raise IngestError("split must be a non-empty string")
    split = _text(split, "split")
    concept = _text(concept, "concept")
    if not callable(label_rule):
        raise IngestError("label_rule must be callable")
    rule_name = _text(label_rule_name(label_rule), "the label rule's name")
    chosen = _select(recording, signals)
    rate = chosen[0].sample_rate
    length, step = window_seconds * rate, hop_seconds * rate
    if length.denominator != 1 or step.denominator != 1:
        raise IngestError(f"window and hop must be whole numbers of samples at {rate} samples per second")
    length, step = int(length), int(step)
    width = 3 if chosen[0].element == "i24" else 2
    row_bytes = len(chosen) * length * width
    if row_bytes > FRAME_BYTES:
        raise IngestError(f"a window of {row_bytes} bytes exceeds the {FRAME_BYTES}-byte payload frame bound")
    total = chosen[0].sample_count
    count = 0 if total < length else (total - length) // step + 1

    root = recording.content_id
    indices = tuple(s.index for s in chosen)
    group, split_value = group_key(root), split_key(split)
    # Samples of the chosen signals as [signal, sample, byte]; empty when no window fits.
    block = (np.stack([np.frombuffer(s.payload, dtype=np.uint8).reshape(-1, width) for s in chosen]) if count
             else np.empty((len(chosen), 0, width), dtype=np.uint8))
    windows, rows, associations = [], [], []
    for k in range(count):
        first = k * step
        start, end = Fraction(first) / rate, Fraction(first + length) / rate
        text = _label(label_rule(start, end, recording.annotations), start, end)
        logical_id = window_key(root, indices, first, length)
        windows.append(Window(logical_id, first, length, start, end, text))
        rows.append({
            "logical_id": logical_id,
            "group": group,
            "label": label_key(text),
            "split": split_value,
            "element": chosen[0].element,
            "byte_order": "little",
            "shape": [len(chosen), length],
            "payload": block[:, first:first + length].tobytes(),
        })
        associations.append(_association(logical_id, concept, text))
    return WindowSet(
        dataset_root=root, group=group, split=split, signals=tuple(s.label for s in chosen), signal_indices=indices,
        sample_rate=rate, window_samples=length, hop_samples=step, element=chosen[0].element,
        windows=tuple(windows), rows=rows, label_payloads=associations,
        label_rule=rule_name,
        channels=tuple(Channel(index=s.index, label=s.label, unit=s.unit, scale=s.scale, offset=s.offset)
                       for s in chosen),
        source_name=recording.source_name, concept=concept,
    )


def _label(text, start: Fraction, end: Fraction) -> str | None:
    """A label rule's answer as a plain string or None, or a clear refusal."""
    if text is None:
        return None
    if not isinstance(text, str):
        raise IngestError("a label rule must return a string or None")
    window = f"the window [{start}, {end}) s"
    text = str.__str__(text)
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError:
        raise IngestError(f"the label rule gave text that is not valid Unicode (a lone surrogate) for {window}") from None
    if size == 0:
        raise IngestError(
            f"the label rule gave the empty text for {window}: a label is non-empty text; return None for no label")
    if size > FRAME_BYTES:
        raise IngestError(f"the label rule gave {size} bytes of text for {window}, more than one {FRAME_BYTES}-byte frame")
    return text


def _available(recording: EdfRecording, wanted) -> str:
    """The recording's signals, and the one a label differing only in case or
    surrounding white space probably meant."""
    listed = ", ".join(f"{s.index} {s.label!r}" for s in recording.signals)
    text = f"; its signals are {listed}"
    if isinstance(wanted, str):
        folded = wanted.strip().casefold()
        near = [s for s in recording.signals if s.label.strip().casefold() == folded]
        if near:
            text += f" (did you mean {' or '.join(repr(s.label) for s in near)}?)"
    return text


def _select(recording: EdfRecording, signals) -> list:
    if signals is None:
        chosen = list(recording.signals)
    else:
        if isinstance(signals, (str, bytes)):
            raise IngestError("signals must be a list of labels or file indices")
        chosen = []
        for wanted in list(signals):
            index = exact_integer(wanted)
            if index is not None:
                matches = [s for s in recording.signals if s.index == index]
            elif isinstance(wanted, str):
                wanted = str.__str__(wanted)
                matches = [s for s in recording.signals if s.label == wanted]
            else:
                raise IngestError("signals must be a list of labels or file indices")
            shown = wanted if index is None else index
            if len(matches) != 1:
                hint = _available(recording, wanted) if not matches else (
                    ": select them by index (" + ", ".join(str(s.index) for s in matches) + ")")
                raise IngestError(f"{recording.source_name}: signal {shown!r} names {len(matches)} signals "
                                     f"of the recording, not one{hint}")
            if any(s.index == matches[0].index for s in chosen):
                raise IngestError(f"{recording.source_name}: signal {shown!r} is selected twice")
            chosen.append(matches[0])
        if not chosen:
            raise IngestError(f"{recording.source_name}: no signal selected")
    rates = sorted({s.sample_rate for s in chosen})
    if len(rates) != 1:
        shown = ", ".join(f"{s.label!r} {s.sample_rate}" for s in chosen)
        raise IngestError(f"{recording.source_name}: the selected signals have different sampling rates "
                             f"({shown} samples per second); select signals of one rate")
    return chosen


def _association(logical_id: str, concept: str, text: str | None) -> dict:
    if text is None:
        return {"presence": "absent-at-source", "logical_id": logical_id, "concept": concept}
    payload = text.encode("utf-8")
    return {
        "presence": "present", "logical_id": logical_id, "concept": concept,
        "payload": payload, "element": "utf8", "byte_order": "not-applicable", "shape": [len(payload)],
    }


def _split_weights(weights) -> dict:
    """Split weights as given, checked, and reduced by their greatest common divisor, so that one
    ratio (4:1, 80:20) gives one assignment."""
    if not isinstance(weights, dict) or not weights:
        raise IngestError("split weights must be a non-empty dict of split names to positive integers")
    checked: dict[str, int] = {}
    for name, weight in weights.items():
        name = _text(name, "a split name")
        whole = exact_integer(weight)
        if not name or whole is None or whole <= 0:
            raise IngestError("split weights must be positive integers, by non-empty split names")
        if name in checked:
            raise IngestError(f"split {name!r} is given twice")
        checked[name] = whole
    divisor = math.gcd(*checked.values())
    return {name: weight // divisor for name, weight in checked.items()}


def _split_key_bytes(key) -> bytes:
    if not isinstance(key, str) or not key:
        raise IngestError("a split key must be a non-empty string (a subject or session identifier, "
                             "or a recording's content identity)")
    try:
        return key.encode("utf-8")
    except UnicodeEncodeError:
        raise IngestError(f"split key {key!r} is not encodable as UTF-8") from None


def assign_split(key: str, weights: dict) -> str:
    """A split drawn deterministically from ``key``.

    ``key`` is what keeps things together: a subject or session identifier
    keeps every recording of that subject or session on one side of the split
    (and keeps it there when a file is re-exported with other header bytes); a
    recording's content identity (``recording.content_id``) keeps just that
    recording whole. ``weights`` maps split names to positive integer weights,
    reduced by their greatest common divisor first, so 4:1 and 80:20 assign
    alike. The draw is the first 8 bytes (little-endian) of the hash of the
    key's UTF-8 bytes under "org.glenhaven.kova.edf.split-draw-v1", modulo the
    total weight, walking the split names in sorted order.
    """
    reduced = _split_weights(weights)
    draw = int.from_bytes(domain_hash(SPLIT_DRAW_DOMAIN, _split_key_bytes(key))[:8], "little")
    point = draw % sum(reduced.values())
    for name in sorted(reduced):
        if point < reduced[name]:
            return name
        point -= reduced[name]
    raise AssertionError("unreachable")


def assign_splits(keys, weights: dict) -> dict:
    """:func:`assign_split` for many keys at once: a dict from each key to its split.

    Warns (``UserWarning``) for every split that a positive weight names but no
    key was drawn into, since an empty validation or test split usually means
    too few subjects for the weights.
    """
    reduced = _split_weights(weights)
    drawn = {key: assign_split(key, reduced) for key in keys}
    counts = {name: 0 for name in sorted(reduced)}
    for split in drawn.values():
        counts[split] += 1
    log.info("split %d keys by weights %s: %s", len(drawn), reduced,
             ", ".join(f"{name} {count}" for name, count in counts.items()))
    for name in sorted(set(reduced) - set(drawn.values())):
        message = f"split {name!r} received none of the {len(drawn)} keys drawn with weights {reduced}"
        log.warning(message)
        warnings.warn(message, UserWarning, stacklevel=2)
    return drawn


def plan_snapshots(
    window_sets: Iterable[WindowSet],
    *,
    catalog_bytes: int = CATALOG_BYTES,
    reserve_bytes: int = CATALOG_RESERVE_BYTES,
    recordings=(),
    classes=None,
    profile: str = "balanced",
    sampler: str = "stratified",
    epoch_multiple: int = 1,
    seed: int = 0,
    authorized_purpose: str | None = None,
) -> list:
    """The snapshots :func:`kova_edf.seal_windows` would seal these window sets
    into with the same options: each split's parts, splits in sealing order.

    Each part is the longest run of its split's rows (taken recording by
    recording, window by window) whose exact sealing request (rows, label
    associations, dataset roots, the training spec with its semantic documents
    and the sampler, built as sealing builds them) the module measures at no
    more than ``catalog_bytes - reserve_bytes`` catalog bytes, within the
    module's bounds on the rows, label associations, index entries and shape
    entries of one snapshot. ``part.catalog_bytes`` is that measured size.
    """
    from . import seal  # seal builds the sealing requests, and imports this module

    return seal.planned_parts(
        window_sets, recordings=recordings, classes=classes, profile=profile, sampler=sampler,
        epoch_multiple=epoch_multiple, seed=seed,
        authorized_purpose=seal.DEFAULT_PURPOSE if authorized_purpose is None else authorized_purpose,
        catalog_bytes=catalog_bytes, reserve_bytes=reserve_bytes)


# The first rows measured to estimate how the catalog grows per row.
_PROBE_ROWS = 256


class _Rows:
    """The rows of window sets in planning order, each with its label
    associations, and running counts of what the module bounds per snapshot."""

    def __init__(self, window_sets: list):
        self.window_sets = window_sets
        self.rows: list = []
        self.labels: list = []
        self.owner: list = []  # per row: the index of its window set
        self.sets = [0]  # per row boundary: window sets with rows so far
        self.label_ends, self.shape_ends, self.index_ends = [0], [0], [0]
        for index, window_set in enumerate(window_sets):
            by_row: dict[str, list[dict[str, Any]]] = {}
            for association in window_set.label_payloads:
                by_row.setdefault(association["logical_id"], []).append(association)
            for k, row in enumerate(window_set.rows):
                associations = by_row.get(row["logical_id"], [])
                carried = [a for a in associations if "payload" in a]
                self.rows.append(row)
                self.labels.extend(associations)
                self.owner.append(index)
                self.sets.append(self.sets[-1] + (k == 0))
                self.label_ends.append(len(self.labels))
                self.shape_ends.append(self.shape_ends[-1] + len(row["shape"]) + sum(len(a["shape"]) for a in carried))
                self.index_ends.append(self.index_ends[-1] + 1 + len(carried))

    def most(self, start: int) -> int:
        """The most rows from ``start`` that one snapshot's count bounds admit."""
        def within(ends: list, bound: int) -> int:
            return bisect_right(ends, ends[start] + bound, lo=start) - 1 - start

        # Window sets started after `start` add a root each; the one of row `start` adds one too.
        return min(len(self.rows) - start, _LIMITS["snapshot_rows"],
                   within(self.label_ends, _LIMITS["snapshot_label_payloads"]),
                   within(self.shape_ends, _LIMITS["snapshot_shape_entries"]),
                   within(self.index_ends, _LIMITS["index_entries"]),
                   within(self.sets, _LIMITS["snapshot_dataset_roots"] - 1))

    def part(self, start: int, count: int) -> SnapshotPart:
        end = start + count
        roots = sorted(self.window_sets[k].dataset_root for k in range(self.owner[start], self.owner[end - 1] + 1)
                       if self.window_sets[k].rows)
        return SnapshotPart(dataset_roots=roots, rows=self.rows[start:end],
                            label_payloads=self.labels[self.label_ends[start]:self.label_ends[end]])


def _longest_fit(fits: Callable[[int], bool], guess: int, most: int) -> int:
    """The largest n in [1, most] with fits(n), fits being monotone, or 0
    when not even one row fits: exponential steps from ``guess`` bracket it,
    bisection finds it."""
    guess = min(max(guess, 1), most)
    step = 1
    if fits(guess):
        low = guess
        while True:
            if low == most:
                return low
            high = min(most, low + step)
            if not fits(high):
                break
            low, step = high, step * 2
    else:
        high = guess
        while True:
            if high == 1:
                return 0
            low = max(1, high - step)
            if fits(low):
                break
            high, step = low, step * 2
    while high - low > 1:
        middle = (low + high) // 2
        if fits(middle):
            low = middle
        else:
            high = middle
    return low


def _guess(size: Callable[[int], int | None], budget: int, most: int, previous: tuple | None) -> tuple:
    """Where the catalog size reaches ``budget``, and the growth per row:
    extrapolated from the part before (``previous``, its row count and growth
    per row) or from two short prefixes, then corrected twice by the secant
    through the last two measurements."""
    if previous is None:
        probe = min(most, _PROBE_ROWS)
        first = size(1)
        if first is None or probe == 1:
            return 1, None
        at = size(probe)
        if at is None:
            return max(1, probe // 2), None
        if at <= first:
            return most, None
        slope = (at - first) / (probe - 1)
    else:
        probe, slope = min(most, previous[0]), previous[1]
        at = size(probe)
        if at is None:
            return max(1, probe // 2), slope
    for _ in range(2):
        guess = min(max(probe + math.floor((budget - at) / slope), 1), most)
        if guess == probe:
            break
        measured = size(guess)
        if measured is None:
            return guess, slope
        if measured > at and guess > probe or measured < at and guess < probe:
            slope = (measured - at) / (guess - probe)
        probe, at = guess, measured
    return probe, slope


def pack_rows(window_sets: list, measure: Callable[[SnapshotPart], int], *, budget: int) -> list:
    """The rows of ``window_sets``, in order, packed into snapshot parts: each
    the longest run of the rows left whose part ``measure`` (the exact catalog
    size of its sealing request) puts within ``budget`` and whose rows, label
    associations, index entries, shape entries and roots are within the
    module's bounds of one snapshot. The size grows with the run, so the
    longest run is searched for from a guess; each measurement is a call to
    the module over the whole run."""
    if budget <= 0:
        raise IngestError("the catalog reserve leaves no room for rows")
    rows = _Rows(window_sets)
    parts: list[SnapshotPart] = []
    start, previous = 0, None
    while start < len(rows.rows):
        most = rows.most(start)
        if most < 1:
            raise IngestError("one row alone exceeds the bounds of a snapshot's rows, index or shape entries")
        sizes: dict[int, int | None] = {}

        def size(count: int) -> int | None:
            if count not in sizes:
                try:
                    sizes[count] = measure(rows.part(start, count))
                except ValueError as error:
                    if str(error) != CATALOG_BOUND_MESSAGE:
                        raise
                    sizes[count] = None  # refused before measuring: over the bound
            return sizes[count]

        def fits(count: int) -> bool:
            measured = size(count)
            return measured is not None and measured <= budget

        guess, slope = _guess(size, budget, most, previous)
        count = _longest_fit(fits, guess, most)
        if count == 0:
            raise IngestError("one row alone exceeds the catalog bound of a snapshot")
        part = rows.part(start, count)
        part.catalog_bytes = sizes[count] or 0
        parts.append(part)
        known = sorted((n, v) for n, v in sizes.items() if v is not None and n <= count)
        if len(known) > 1 and known[-1][1] > known[0][1]:
            slope = (known[-1][1] - known[0][1]) / (known[-1][0] - known[0][0])
        previous = (count, slope) if slope else None
        start += count
    return parts


def snapshot_notice(parts: list, rows: int, *, catalog_bytes: int = CATALOG_BYTES) -> str:
    """A one-line account of how the rows were packed under the catalog bound
    ``catalog_bytes`` the plan used."""
    if len(parts) <= 1:
        return f"{rows} windows fit one snapshot"
    return (
        f"{rows} windows exceed one snapshot's {catalog_bytes}-byte catalog: "
        f"split into {len(parts)} snapshots, each sealed and verified on its own"
    )
