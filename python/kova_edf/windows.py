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
One snapshot's catalog holds at most 16 MiB of canonical JSON; ``plan_snapshots``
packs rows into as many snapshots as that bound requires, by a per-row estimate
of the catalog bytes.
"""

from __future__ import annotations

import json
import math
import numbers
import warnings
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, Callable, Iterable

import numpy as np

from ._errors import EdfIngestError
from ._header import exact_decimal
from ._keys import SPLIT_DRAW_DOMAIN, domain_hash, group_key, label_key, split_key, window_key
from .ingest import EdfRecording

ANNOTATION_CONCEPT = "edf.annotation"
# The catalog bound of one snapshot.
CATALOG_BYTES = 16_777_216
# Catalog bytes kept free for everything of a snapshot that is not a row or a
# label association: the training spec, the program with its semantic
# descriptors and sampler, the decision log.
CATALOG_RESERVE_BYTES = 1_048_576
# Bytes of one dataset root in the catalog: 64 hex digits, quotes and a comma.
ROOT_CATALOG_BYTES = 67
# Slack per row for a catalog encoder that writes slightly more than this
# estimate (for example an escape), so the estimate stays an upper bound.
ROW_CATALOG_SLACK = 64
# The largest payload one row may carry.
FRAME_BYTES = 67_108_864

LabelRule = Callable[[Fraction, Fraction, tuple], "str | None"]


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
    signals: tuple  # labels of the selected signals, in row order
    signal_indices: tuple  # their indices among the file's signals, in row order
    sample_rate: Fraction
    window_samples: int
    hop_samples: int
    element: str
    windows: tuple
    rows: list
    label_payloads: list
    label_rule: str
    channels: tuple = ()  # of Channel, in row order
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
    """The sealing input of one snapshot: roots, rows and label associations."""

    dataset_roots: list = field(default_factory=list)
    rows: list = field(default_factory=list)
    label_payloads: list = field(default_factory=list)
    estimated_catalog_bytes: int = 0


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
    raise EdfIngestError(f"{what} must be exact: give an integer, a Fraction or a decimal string")


def _text(value, what: str) -> str:
    """``value`` as a plain string of valid Unicode (UTF-8 encodable)."""
    if not isinstance(value, str):
        raise EdfIngestError(f"{what} must be a string")
    text = str.__str__(value)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise EdfIngestError(f"{what} must be valid Unicode (it holds a lone surrogate)") from None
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
        raise EdfIngestError("recording must be an EdfRecording (from read_edf)")
    window_seconds = exact_seconds(window, "window")
    hop_seconds = exact_seconds(hop, "hop")
    if window_seconds <= 0 or hop_seconds <= 0:
        raise EdfIngestError("window and hop must be positive")
    if not isinstance(split, str) or not split:
        raise EdfIngestError("split must be a non-empty string")
    split = _text(split, "split")
    concept = _text(concept, "concept")
    if not callable(label_rule):
        raise EdfIngestError("label_rule must be callable")
    rule_name = _text(label_rule_name(label_rule), "the label rule's name")
    chosen = _select(recording, signals)
    rate = chosen[0].sample_rate
    length, step = window_seconds * rate, hop_seconds * rate
    if length.denominator != 1 or step.denominator != 1:
        raise EdfIngestError(f"window and hop must be whole numbers of samples at {rate} samples per second")
    length, step = int(length), int(step)
    width = 3 if chosen[0].element == "i24" else 2
    row_bytes = len(chosen) * length * width
    if row_bytes > FRAME_BYTES:
        raise EdfIngestError(f"a window of {row_bytes} bytes exceeds the {FRAME_BYTES}-byte payload frame bound")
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
        raise EdfIngestError("a label rule must return a string or None")
    window = f"the window [{start}, {end}) s"
    text = str.__str__(text)
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError:
        raise EdfIngestError(f"the label rule gave text that is not valid Unicode (a lone surrogate) for {window}") from None
    if size == 0:
        raise EdfIngestError(
            f"the label rule gave the empty text for {window}: a label is non-empty text; return None for no label")
    if size > FRAME_BYTES:
        raise EdfIngestError(f"the label rule gave {size} bytes of text for {window}, more than one {FRAME_BYTES}-byte frame")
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
            raise EdfIngestError("signals must be a list of labels or file indices")
        chosen = []
        for wanted in list(signals):
            index = exact_integer(wanted)
            if index is not None:
                matches = [s for s in recording.signals if s.index == index]
            elif isinstance(wanted, str):
                wanted = str.__str__(wanted)
                matches = [s for s in recording.signals if s.label == wanted]
            else:
                raise EdfIngestError("signals must be a list of labels or file indices")
            shown = wanted if index is None else index
            if len(matches) != 1:
                hint = _available(recording, wanted) if not matches else (
                    ": select them by index (" + ", ".join(str(s.index) for s in matches) + ")")
                raise EdfIngestError(f"{recording.source_name}: signal {shown!r} names {len(matches)} signals "
                                     f"of the recording, not one{hint}")
            if any(s.index == matches[0].index for s in chosen):
                raise EdfIngestError(f"{recording.source_name}: signal {shown!r} is selected twice")
            chosen.append(matches[0])
        if not chosen:
            raise EdfIngestError(f"{recording.source_name}: no signal selected")
    rates = sorted({s.sample_rate for s in chosen})
    if len(rates) != 1:
        shown = ", ".join(f"{s.label!r} {s.sample_rate}" for s in chosen)
        raise EdfIngestError(f"{recording.source_name}: the selected signals have different sampling rates "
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
        raise EdfIngestError("split weights must be a non-empty dict of split names to positive integers")
    checked: dict[str, int] = {}
    for name, weight in weights.items():
        name = _text(name, "a split name")
        whole = exact_integer(weight)
        if not name or whole is None or whole <= 0:
            raise EdfIngestError("split weights must be positive integers, by non-empty split names")
        if name in checked:
            raise EdfIngestError(f"split {name!r} is given twice")
        checked[name] = whole
    divisor = math.gcd(*checked.values())
    return {name: weight // divisor for name, weight in checked.items()}


def _split_key_bytes(key) -> bytes:
    if not isinstance(key, str) or not key:
        raise EdfIngestError("a split key must be a non-empty string (a subject or session identifier, "
                             "or a recording's content identity)")
    try:
        return key.encode("utf-8")
    except UnicodeEncodeError:
        raise EdfIngestError(f"split key {key!r} is not encodable as UTF-8") from None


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
    for name in sorted(set(reduced) - set(drawn.values())):
        warnings.warn(f"split {name!r} received none of the {len(drawn)} keys drawn with weights "
                      f"{dict(sorted(weights.items()))}", UserWarning, stacklevel=2)
    return drawn


def _catalog_json(value) -> int:
    return len(json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))


_PLACEHOLDER_ID = "0" * 64


def _row_bytes(row: dict) -> int:
    return _catalog_json({
        "byte_order": row["byte_order"], "element": row["element"], "group": row["group"],
        "label": row["label"], "logical_bytes": len(row["payload"]), "logical_id": row["logical_id"],
        "payload": _PLACEHOLDER_ID, "shape": row["shape"], "split": row["split"],
    }) + 1 + ROW_CATALOG_SLACK


def _association_bytes(association: dict) -> int:
    payload = None
    if association["presence"] == "present":
        payload = {
            "byte_order": association["byte_order"], "element": association["element"],
            "logical_bytes": len(association["payload"]), "payload": _PLACEHOLDER_ID,
            "shape": association["shape"],
        }
    return _catalog_json({
        "concept": association["concept"], "logical_id": association["logical_id"],
        "payload": payload, "presence": association["presence"],
    }) + 1 + ROW_CATALOG_SLACK


def row_catalog_estimate(row: dict, associations: Iterable = ()) -> int:
    """An upper bound of the catalog bytes of one row and its label associations."""
    return _row_bytes(row) + sum(_association_bytes(a) for a in associations)


def plan_snapshots(
    window_sets: Iterable[WindowSet],
    *,
    catalog_bytes: int = CATALOG_BYTES,
    reserve_bytes: int = CATALOG_RESERVE_BYTES,
) -> list:
    """Pack the rows of several recordings into snapshots whose catalogs fit.

    Rows are taken in order (recording by recording, window by window); a
    snapshot is closed when the next row, its label associations and, for a
    new recording, its dataset root would take its estimated catalog above
    ``catalog_bytes - reserve_bytes``. Each part is sealed on its own.
    """
    budget = catalog_bytes - reserve_bytes
    if budget <= 0:
        raise EdfIngestError("the catalog reserve leaves no room for rows")
    parts = [SnapshotPart()]
    for window_set in window_sets:
        by_row: dict[str, list[dict[str, Any]]] = {}
        for association in window_set.label_payloads:
            by_row.setdefault(association["logical_id"], []).append(association)
        for row in window_set.rows:
            associations = by_row.get(row["logical_id"], [])
            cost = row_catalog_estimate(row, associations)
            part = parts[-1]
            new_root = window_set.dataset_root not in part.dataset_roots
            needed = cost + (ROOT_CATALOG_BYTES if new_root else 0)
            if part.rows and part.estimated_catalog_bytes + needed > budget:
                part = SnapshotPart()
                parts.append(part)
                new_root, needed = True, cost + ROOT_CATALOG_BYTES
            if needed > budget:
                raise EdfIngestError("one row alone exceeds the catalog bound of a snapshot")
            if new_root:
                part.dataset_roots.append(window_set.dataset_root)
            part.rows.append(row)
            part.label_payloads.extend(associations)
            part.estimated_catalog_bytes += needed
    for part in parts:
        part.dataset_roots.sort()
    return [p for p in parts if p.rows]


def snapshot_notice(parts: list, rows: int, *, catalog_bytes: int = CATALOG_BYTES) -> str:
    """A one-line account of how the rows were packed under the catalog bound
    ``catalog_bytes`` the plan used."""
    if len(parts) <= 1:
        return f"{rows} windows fit one snapshot"
    return (
        f"{rows} windows exceed one snapshot's {catalog_bytes}-byte catalog: "
        f"split into {len(parts)} snapshots, each sealed and verified on its own"
    )
