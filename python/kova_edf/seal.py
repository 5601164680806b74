"""Training windows sealed into a verified set of snapshot-v4 artifacts.

``seal_windows`` takes the window sets of one or more recordings (all cut with
the same windowing), groups them by split, packs each split's rows into as
many snapshots as the catalog of one snapshot admits (a snapshot never holds
two splits), and seals each part as a replay-ready snapshot-v4:

- a training spec naming eleven semantic documents that describe the
  cohort, the windowing, the view (the signals of every recording with their
  exact scaling, the sampler and the epoch), the feature, the preprocessing
  (none: digital samples as recorded), the labelling rule and the class list,
  the grouping and split rules and the snapshot's split, the policy and the
  augmentation;
- the executable sampler: "stratified" by label (the default) or "shuffle";
- one stochastic node, the seeded augmentation, whose per-row seeds every
  compiled epoch carries;
- an empty decision log, so the profile's own plan is in force.

Every part of a set seals the same class list, so a class index means one
label text in every split. Each part is written beside a ``.sha256`` file
(the ``sha256sum`` format) after it was verified with ``open_verified_path``;
the set is complete when its manifest (see ``manifest``) names every part. How
a run replaces an earlier set in the same directory without ever leaving
neither is told in :func:`seal_windows`.
"""

from __future__ import annotations

import hashlib
import logging
import math
import os
import re
import time
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any

import kova

from ._errors import KovaEdfError, SealingError
from ._keys import (
    GROUP_DOMAIN,
    LABEL_DOMAIN,
    SPLIT_DOMAIN,
    SPLIT_DRAW_DOMAIN,
    WINDOW_DOMAIN,
    label_key,
    split_key,
    stochastic_node_key,
)
from ._files import (
    DirectoryLock,
    copy_to_temporary,
    fsync_directory,
    new_temporary_path,
    read_sha256_file,
    remove_quietly,
    remove_stale_temporaries,
    replace_atomically,
    sha256_line,
    write_temporary,
)
from .ingest import EdfRecording, canonical_bytes
from .manifest import (
    MANIFEST_SUFFIX,
    CorpusPolicy,
    CorpusSchedule,
    manifest_bytes,
    manifest_document,
    manifest_file_name,
    parse_manifest,
    plain_file_name_problem,
    read_manifest_bytes,
    read_set_manifest,
    split_name_problem,
)
from .windows import (
    CATALOG_BYTES,
    CATALOG_RESERVE_BYTES,
    Channel,
    SnapshotPart,
    WindowSet,
    pack_rows,
    snapshot_notice,
)

_NAMES = kova.name_tables()
# The semantic roles of a training spec, in the module's order, and the spec
# member naming each role's document.
ROLES = _NAMES["semantic_roles"]
_SPEC_KEYS = dict(zip(ROLES, _NAMES["semantic_role_spec_keys"]))
# The sampler strategies this package builds (see _draws), as the module names them.
SAMPLERS = tuple(kind for kind in ("stratified", "shuffle") if kind in _NAMES["sampler_kinds"])
PROFILES = _NAMES["profiles"]
# The seeded augmentation every row's stochastic seed is drawn for.
AUGMENTATION_NODE = "edf.augment.gain-and-shift-v1"
DEFAULT_PURPOSE = "research training on EDF windows"
ARTIFACT_SUFFIX = ".bcs2"
# The longest set name, in UTF-8 bytes: its longest file, a digest-named part's
# SHA-256 file "<name>-<k>.<64 hex>.bcs2.sha256", stays within the 255-byte
# file-name limit of common file systems.
NAME_BYTES = 100
# The canonical partitions of a corpus epoch asked for by default, and how many
# parts a partition interleaves at a time (see kova_edf.corpus).
PARTITIONS = 64
INTERLEAVE = 16

# What sealing decides (how a set is split into snapshots, where it is placed), for
# callers that configure logging; the returned values say the same.
log = logging.getLogger("kova_edf.seal")


@dataclass(frozen=True)
class SealedSnapshot:
    """One sealed, written and verified snapshot artifact."""

    path: str
    sha256_path: str
    sha256: str
    snapshot_id: str
    spec_id: str
    training_program_id: str
    decision_log_id: str
    stochastic_node_id: str
    dataset_roots: tuple[str, ...]
    profile: str
    row_count: int
    epoch_rows: int  # rows of one epoch over all ranks (the sampler's draws)
    artifact_bytes: int
    seal_seconds: float
    verify_seconds: float
    split: str = ""  # the split every row of this snapshot belongs to

    @property
    def verify_mb_per_second(self) -> float:
        return self.artifact_bytes / 1e6 / self.verify_seconds if self.verify_seconds else math.inf

    def __repr__(self) -> str:
        return (f"SealedSnapshot({os.path.basename(self.path)!r}, split {self.split!r}, {self.row_count} rows, "
                f"epoch {self.epoch_rows} rows, {self.artifact_bytes} bytes, sha256 {self.sha256[:12]}...)")


@dataclass(frozen=True)
class SealedSet:
    """Every snapshot a set of recordings was sealed into (in sealing order:
    splits by name, then parts), the class list every snapshot seals (None
    for "no label", then the label texts in class order), how it was split,
    and the manifest that names them (its path and SHA-256)."""

    snapshots: tuple[SealedSnapshot, ...]
    window_count: int
    notice: str
    manifest_path: str
    manifest_sha256: str
    classes: tuple[str | None, ...] = (None,)
    corpus_id: str = ""  # the identity of the corpus its manifest describes
    partitions: int = 1  # the canonical partitions of a corpus epoch: world sizes dividing it are admitted
    skipped: tuple[tuple[str, str], ...] = ()  # (file, reason) of each input seal_corpus left out, as its manifest records them
    reused: int = 0  # the parts seal_corpus took, verified, from an earlier run instead of sealing them
    seconds: float = 0.0  # how long seal_corpus ran

    @property
    def split(self) -> bool:
        """Whether the windows needed more than one snapshot (any split)."""
        return len(self.snapshots) > 1

    @property
    def splits(self) -> tuple:
        """The split names, in sealing order."""
        return tuple(dict.fromkeys(s.split for s in self.snapshots))

    def snapshots_of(self, split: str) -> tuple:
        """The snapshots holding the rows of ``split``, in sealing order (empty
        for a split the set does not have)."""
        return tuple(s for s in self.snapshots if s.split == split)

    def __repr__(self) -> str:
        splits = ", ".join(f"{split}: {len(self.snapshots_of(split))}" for split in self.splits)
        plural = "" if len(self.snapshots) == 1 else "s"
        return (f"SealedSet({self.window_count} windows in {len(self.snapshots)} snapshot{plural} ({splits}), "
                f"{len(self.classes)} classes, manifest {self.manifest_path!r})")


@dataclass
class _Authority:
    spec: dict
    descriptors: list
    sampler: dict
    node: str
    epoch_rows: int
    extra: dict = field(default_factory=dict)


def _fraction_text(value) -> str:
    return f"{value.numerator}/{value.denominator}" if value.denominator != 1 else str(value.numerator)


def _document(role: str, definition) -> bytes:
    return canonical_bytes({"definition": definition, "schema": f"org.glenhaven.kova.training.semantic.{role}-v1"})


def _source(window_set: WindowSet) -> str:
    return window_set.source_name or f"the recording {window_set.dataset_root[:16]}"


# What recordings sealed together must share, by the name a refusal gives it.
_WINDOWING = (
    ("sampling rate", lambda w: w.sample_rate),
    ("window length in samples", lambda w: w.window_samples),
    ("hop in samples", lambda w: w.hop_samples),
    ("element", lambda w: w.element),
    ("label rule", lambda w: w.label_rule),
    ("label concept", lambda w: w.concept),
)


def _common_windowing(window_sets: list) -> WindowSet:
    """The first window set, once every other one is found to select the same
    signals (labels, count and order) with the same windowing; otherwise an
    KovaEdfError naming both files and the field that differs."""
    first = window_sets[0]
    for other in window_sets[1:]:
        where = f"recordings sealed together must share their windowing: {_source(other)}"
        if len(other.signals) != len(first.signals):
            raise SealingError(f"{where} selects {len(other.signals)} signals {list(other.signals)}, "
                                 f"{_source(first)} selects {len(first.signals)} {list(first.signals)}")
        for k, (mine, theirs) in enumerate(zip(other.signals, first.signals)):
            if mine != theirs:
                order = (" (the same signals in another order: select them in one order)"
                         if sorted(other.signals) == sorted(first.signals) else "")
                raise SealingError(f"{where} has signal {mine!r} in row {k}, {_source(first)} has "
                                     f"{theirs!r}{order}")
        for field_name, value in _WINDOWING:
            if value(other) != value(first):
                raise SealingError(f"{where} has {field_name} {value(other)}, {_source(first)} has "
                                     f"{value(first)}")
    return first


def _channels(window_set: WindowSet, recording: EdfRecording | None) -> tuple:
    """The window set's selected signals with their scaling, checked against
    its recording when one is given (or taken from it, for a window set that
    carries none)."""
    channels = tuple(window_set.channels)
    if recording is None:
        described = len(channels) == len(window_set.signals) and all(
            isinstance(c, Channel) and type(c.index) is int and type(c.label) is str and type(c.unit) is str
            and type(c.scale) is Fraction and type(c.offset) is Fraction for c in channels)
        if not described or [(c.index, c.label) for c in channels] != list(zip(window_set.signal_indices,
                                                                               window_set.signals)):
            raise SealingError(f"the windows of {_source(window_set)} do not describe their signals' scaling: "
                                 f"cut them with cut_windows, or give their recording in recordings=")
        return channels
    where = f"{recording.source_name}: the recording given in recordings= does not match the windows cut from it"
    if window_set.source_name and recording.source_name != window_set.source_name:
        raise SealingError(f"{where}: the windows name the file {window_set.source_name!r}")
    by_index = {s.index: s for s in recording.signals}
    derived = []
    for k, index in enumerate(window_set.signal_indices):
        signal = by_index.get(index)
        if signal is None:
            raise SealingError(f"{where}: it has no signal {index}")
        derived.append(Channel(index=index, label=signal.label, unit=signal.unit, scale=signal.scale,
                               offset=signal.offset))
        if signal.sample_rate != window_set.sample_rate:
            raise SealingError(f"{where}: signal {index} sample rate is {signal.sample_rate}, the windows' "
                                 f"{window_set.sample_rate}")
        if k < len(window_set.signals) and signal.label != window_set.signals[k]:
            raise SealingError(f"{where}: signal {index} label is {signal.label!r}, the windows' "
                                 f"{window_set.signals[k]!r}")
    if channels:
        for mine, theirs in zip(channels, derived):
            for field_name in ("index", "label", "unit", "scale", "offset"):
                if getattr(mine, field_name) != getattr(theirs, field_name):
                    raise SealingError(f"{where}: signal {theirs.index} {field_name} is "
                                         f"{getattr(theirs, field_name)!r}, the windows' {getattr(mine, field_name)!r}")
        if len(channels) != len(derived):
            raise SealingError(f"{where}: the windows describe {len(channels)} signals, they select {len(derived)}")
    return tuple(derived)


def _split_name(window_set: WindowSet) -> str:
    """The window set's split as a plain string that can name its files."""
    split = window_set.split
    if not isinstance(split, str):
        raise SealingError(f"the split of {_source(window_set)} must be a string")
    split = str.__str__(split)
    problem = split_name_problem(split)
    if problem:
        raise SealingError(f"split {split!r} of {_source(window_set)} cannot be part of a file name "
                             f"(a split's snapshots are <name>-<split>-<k>.bcs2): {problem}")
    return split


def _check_rows(window_set: WindowSet, split: str) -> None:
    """Each row names its window and carries the keys of the window's label and
    of the set's split, as ``cut_windows`` made them: the class list, the
    sampler's strata and the snapshot's split are derived from these."""
    expected_split = split_key(split)
    if len(window_set.rows) != len(window_set.windows):
        raise SealingError(f"the windows of {_source(window_set)} have {len(window_set.rows)} rows for "
                             f"{len(window_set.windows)} windows")
    for window, row in zip(window_set.windows, window_set.rows):
        if window.label is not None and not isinstance(window.label, str):
            raise SealingError(f"a window of {_source(window_set)} has a label that is not text")
        if row["logical_id"] != window.logical_id or row["label"] != label_key(window.label):
            raise SealingError(f"a row of {_source(window_set)} does not match its window "
                                 f"{window.logical_id[:16]}: its identity or label key differ")
        if row["split"] != expected_split:
            raise SealingError(f"a row of {_source(window_set)} carries another split's key than the "
                                 f"set's split {split!r}: cut the windows again with split={split!r}")


def _class_list(window_sets: list, classes) -> tuple:
    """None ("no label"), then the label texts in class order: ``classes`` as
    given, or every label text of the window sets sorted by UTF-8 bytes."""
    present: dict[str, str] = {}  # label text -> the first recording that has it
    for w in window_sets:
        for window in w.windows:
            if window.label is not None and window.label not in present:
                present[window.label] = _source(w)
    if classes is None:
        return (None, *sorted(present, key=lambda text: text.encode("utf-8")))
    if not isinstance(classes, (list, tuple)):
        raise SealingError("classes must be a list of label texts, in class order")
    texts: list[str] = []
    given: set[str] = set()
    size = 0
    for value in list(classes):
        if not isinstance(value, str):
            raise SealingError("classes must be label texts (strings); class 0, no label, is implied")
        text = str.__str__(value)
        try:
            size += len(text.encode("utf-8"))
        except UnicodeEncodeError:
            raise SealingError(f"class {text!r} is not valid Unicode (it holds a lone surrogate)") from None
        if not text:
            raise SealingError("class '' is not a label: a label is non-empty text (class 0, no label, is implied)")
        if text in given:
            raise SealingError(f"class {text!r} is given twice")
        texts.append(text)
        given.add(text)
    if not texts:
        raise SealingError("classes must name at least one label text")
    if size > CATALOG_BYTES:
        raise SealingError(f"the classes hold {size} bytes of text, more than a {CATALOG_BYTES}-byte catalog")
    missing = [text for text in present if text not in given]
    if missing:
        raise SealingError(f"label {missing[0]!r} of a window of {present[missing[0]]} is not among the classes "
                             f"given ({len(missing)} label text{'' if len(missing) == 1 else 's'} missing)")
    return (None, *texts)


def _draws(rows: list, sampler: str, epoch_multiple: int, *, check: bool = True) -> tuple:
    """The sampler strategy and the epoch length it yields.

    Stratified by label: every window is drawn once per epoch; when the window
    count is not a multiple of ``epoch_multiple``, the missing draws go one each
    to the largest strata (ties by label key), so the epoch divides evenly over
    every world size that divides ``epoch_multiple``.
    """
    if sampler == "shuffle":
        if check and len(rows) % epoch_multiple:
            raise SealingError(
                f"the shuffle sampler delivers each of the {len(rows)} windows once, not a multiple of "
                f"{epoch_multiple}; use the stratified sampler, which pads the epoch")
        return {"kind": "shuffle"}, len(rows)
    counts: dict[str, int] = {}
    for row in rows:
        counts[row["label"]] = counts.get(row["label"], 0) + 1
    missing = -len(rows) % epoch_multiple
    order = sorted(counts, key=lambda value: (-counts[value], value))
    draws = dict(counts)
    for i in range(missing):
        draws[order[i % len(order)]] += 1
    strata = [{"value": value, "draws": draws[value]} for value in sorted(draws)]
    return {"kind": "stratified", "key": "label", "strata": strata}, sum(draws.values())


_EPOCH_RULES = {
    "stratified": "every window once per epoch, missing draws to the largest labels",
    "shuffle": "every window once per epoch",
}


def _recording_entry(window_set: WindowSet, channels: tuple) -> dict:
    return {
        "dataset": window_set.dataset_root, "group": window_set.group, "source": window_set.source_name,
        "signals": [{"index": c.index, "label": c.label, "offset": _fraction_text(c.offset),
                     "scale": _fraction_text(c.scale), "unit": c.unit} for c in channels],
    }


class _Authorities:
    """The training authority of each part of one split: its eleven documents,
    spec and sampler. The documents that do not depend on the part's rows (all
    but the cohort, split and view) are written and identified once."""

    def __init__(self, split: str, window_sets: list, common: WindowSet, channels: dict, classes: tuple, *,
                 sampler: str, epoch_multiple: int, seed: int, purpose: str):
        self.split, self.common, self.channels = split, common, channels
        self.sampler, self.epoch_multiple, self.seed, self.purpose = sampler, epoch_multiple, seed, purpose
        self.window_sets = {w.dataset_root: w for w in window_sets}
        rate = common.sample_rate
        fixed = {
            "augmentation": {
                "node": AUGMENTATION_NODE,
                "rule": "per row, a gain in [0.9, 1.1) and a circular shift in [0, window samples), "
                        "drawn from a generator seeded with the row's stochastic seed; applied to the "
                        "physical values of a copy, never to the sealed samples",
            },
            "feature": {"element": common.element, "layout": "channels x samples, dense row-major",
                        "values": "digital samples as recorded; physical = digital * scale + offset"},
            "fitted-state": {"kind": "none", "reason": "no statistic is fitted on the training data"},
            "grouping": {"domain": GROUP_DOMAIN, "rule": "one group per recording, over its dataset identity"},
            "label": {
                "classes": [{"index": index, "key": label_key(text), "text": text}
                            for index, text in enumerate(classes)],
                "concept": common.concept, "domain": LABEL_DOMAIN, "rule": common.label_rule,
            },
            "policy": {"authorized_purpose": purpose, "source": "EDF recordings ingested byte for byte"},
            "preprocessing": {"steps": [], "rule": "none: samples are the file's digital values, not rescaled, "
                                                   "filtered or resampled"},
            "window": {
                "domain": WINDOW_DOMAIN, "hop_samples": common.hop_samples,
                "hop_seconds": _fraction_text(common.hop_samples / rate),
                "rule": "windows start at 0, hop, 2*hop, ... and end inside the recording",
                "sample_rate": _fraction_text(rate), "window_samples": common.window_samples,
                "window_seconds": _fraction_text(common.window_samples / rate),
            },
        }
        self.fixed = {}
        for role, definition in fixed.items():
            document = _document(role, definition)
            self.fixed[role] = (document, kova.training_semantic_content_id(role, document))

    def of(self, part, *, check: bool = True) -> _Authority:
        """The authority of ``part``. Unchecked (for measuring a candidate
        part), a shuffled epoch need not be a multiple of ``epoch_multiple``:
        the documents are the same but for the epoch's row count."""
        strategy, epoch_rows = _draws(part.rows, self.sampler, self.epoch_multiple, check=check)
        in_part = sorted((self.window_sets[root] for root in part.dataset_roots), key=lambda w: w.dataset_root)
        common = self.common
        varying = {
            "cohort": {"dataset_roots": sorted(part.dataset_roots),
                       "recordings": len(part.dataset_roots)},
            "split": {
                "domain": SPLIT_DOMAIN, "draw_domain": SPLIT_DRAW_DOMAIN, "rule": "one split per recording",
                "recordings": [{"dataset": w.dataset_root, "split": self.split} for w in in_part],
                "split": self.split,
            },
            "view": {
                "epoch": {"multiple": self.epoch_multiple, "rows": epoch_rows,
                          "rule": _EPOCH_RULES[strategy["kind"]]},
                "recordings": [_recording_entry(w, self.channels[w.dataset_root]) for w in in_part],
                "sampler": strategy["kind"],
                "signals": list(common.signals),
            },
        }
        documents: list = []
        spec: dict[str, Any] = {}
        for role in ROLES:
            if role in self.fixed:
                document, identity = self.fixed[role]
            else:
                document = _document(role, varying[role])
                identity = kova.training_semantic_content_id(role, document)
            documents.append((role, document))
            spec[_SPEC_KEYS[role]] = identity
        spec.update(authorized_purpose=self.purpose, seed=self.seed,
                    sampler=kova.training_sampler_content_id(strategy), allowed_adaptive_knobs=[])
        return _Authority(
            spec=spec, descriptors=[{"role": role, "canonical_json": doc} for role, doc in documents],
            sampler=strategy, node=stochastic_node_key(AUGMENTATION_NODE), epoch_rows=epoch_rows,
        )


def sealing_request(part, authority: _Authority, profile: str) -> dict:
    """The arguments ``kova.seal_training_snapshot`` seals ``part`` with."""
    return dict(dataset_roots=part.dataset_roots, profile=profile, rows=part.rows,
                label_payloads=part.label_payloads, spec=authority.spec,
                semantic_descriptors=authority.descriptors, sampler=authority.sampler,
                stochastic_nodes=[authority.node], decision_records=[])


class _StandIns:
    """Payload bytes standing in for payloads known only by their size (a
    corpus survey's rows). The catalog names each payload by an identity of
    fixed length, so its size does not depend on the bytes: one zero-filled
    object per size and byte order, different for each byte order so the
    module never sees one payload in two byte orders."""

    def __init__(self):
        self.payloads: dict[tuple, bytes] = {}

    def payload(self, size: int, byte_order: str) -> bytes:
        key = (size, byte_order)
        if key not in self.payloads:
            self.payloads[key] = bytes([len(self.payloads) % 256]) * size
        return self.payloads[key]

    def entries(self, entries: list) -> list:
        return [entry if "payload" not in entry or type(entry["payload"]) is bytes
                else dict(entry, payload=self.payload(len(entry["payload"]), entry["byte_order"]))
                for entry in entries]


def part_catalog_bytes(part, authority: _Authority, profile: str, stand_ins: _StandIns | None = None) -> int:
    """The exact catalog size of sealing ``part``, as the module measures it
    (a request whose catalog the module refuses before measuring raises its
    ValueError)."""
    request = sealing_request(part, authority, profile)
    stand_ins = stand_ins or _StandIns()
    request.update(rows=stand_ins.entries(part.rows), label_payloads=stand_ins.entries(part.label_payloads))
    return kova.training_snapshot_catalog_bytes(**request)


def _set_name(name) -> str:
    """``name`` as a plain str, or an KovaEdfError saying why it cannot name a set."""
    if not isinstance(name, str):
        raise SealingError("name must be a string")
    name = str.__str__(name)  # the characters themselves, whatever a str subclass claims
    problem = plain_file_name_problem(name)
    if problem is None and len(name.encode("utf-8")) > NAME_BYTES:
        problem = f"it is longer than {NAME_BYTES} bytes"
    if problem:
        raise SealingError(f"name {name!r} is not a plain file-name stem: {problem}")
    return name


def _bound(value, what: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise SealingError(f"{what} must be an integer from {low} to {high}")
    return int(value)


def _make_directories(path: str) -> list:
    """Creates ``path`` and its missing parents, each made durable in its
    parent; returns the directories created, deepest first."""
    created, head = [], os.path.abspath(path)
    while not os.path.lexists(head):
        created.append(head)
        head = os.path.dirname(head)
    os.makedirs(path, exist_ok=True)
    for directory in reversed(created):
        fsync_directory(os.path.dirname(directory))
    return created


def _remove_empty_directories(created: list) -> None:
    for directory in created:
        try:
            os.rmdir(directory)
        except OSError:
            break


@dataclass
class _Staged:
    """A part sealed, written to a temporary file and verified there."""

    part: Any
    authority: _Authority
    ids: dict  # snapshot_id, spec_id, training_program_id, decision_log_id
    sha256: str
    size: int
    temporary: str
    seal_seconds: float
    verify_seconds: float
    split: str = ""
    file: str = ""


def seal_part(directory: str, part, authority: _Authority, profile: str, *, on_temporary=None) -> _Staged:
    """Seals one planned part into a new temporary file of ``directory``,
    flushed and verified there with ``open_verified_path``. ``on_temporary``
    is told the temporary's path as soon as it exists (so a caller can undo
    it); a failure after that removes it when no caller was told."""
    started = time.perf_counter()
    result = kova.seal_training_snapshot(**sealing_request(part, authority, profile))
    artifact = result["artifact"]
    ids = {key: result[key] for key in ("snapshot_id", "spec_id", "training_program_id", "decision_log_id")}
    del result
    digest = hashlib.sha256(artifact).hexdigest()
    seal_seconds = time.perf_counter() - started
    temporary = write_temporary(directory, artifact)
    size = len(artifact)
    del artifact
    if on_temporary is not None:
        on_temporary(temporary)
    try:
        started = time.perf_counter()
        store = kova.TrainingWindowStore.open_verified_path(temporary, digest)
        verify_seconds = time.perf_counter() - started
        if store.snapshot_id != ids["snapshot_id"] or store.row_count != len(part.rows):
            raise SealingError("a sealed part does not reopen as the snapshot just sealed")
        del store
    except BaseException:
        if on_temporary is None:
            remove_quietly(temporary)
        raise
    return _Staged(part=part, authority=authority, ids=ids, sha256=digest, size=size,
                   temporary=temporary, seal_seconds=seal_seconds, verify_seconds=verify_seconds)


class _SetWriter:
    """One run's files in one locked output directory, and how to undo them.

    ``named`` is every file the newest committed manifest of this set names
    (parts, their digest files, the manifest and its digest file); a failure
    removes the run's temporaries and every file the run created that is not
    in ``named``, so what a committed manifest names is never removed.
    """

    def __init__(self, directory: str, name: str, policy: CorpusPolicy, schedule: CorpusSchedule,
                 skipped: tuple = ()):
        self.directory = directory
        self.skipped = skipped  # (file, reason) of the inputs a corpus run left out
        self.name = name
        self.policy, self.schedule = policy, schedule
        self.manifest_file = manifest_file_name(name)
        self.manifest_path = os.path.join(directory, self.manifest_file)
        # This set's part files: NAME-SPLIT-<k>.bcs2, and NAME-<k>.bcs2 of sets
        # sealed before splits, each also digest-named, with its digest file.
        self.part_pattern = re.compile(re.escape(name) + r"-(?:[^-]+-)?(?:0|[1-9][0-9]*)(?:\.[0-9a-f]{64})?"
                                       + re.escape(ARTIFACT_SUFFIX) + r"(?:\.sha256)?")
        self.committed = self._committed_parts()
        self.named = self._named(self.committed)
        self.others = self._other_sets_files()
        self.temporaries: list[str] = []
        self.created: list[str] = []

    def _committed_parts(self) -> dict:
        """File name to SHA-256 of the parts the manifest now in the directory
        names, whether or not its digest file agrees (a run killed between
        the two renames of a commit leaves the manifest's digest file stale,
        and the parts it names are still the set's). Nothing when there is no
        readable manifest."""
        try:
            manifest = parse_manifest(read_manifest_bytes(self.manifest_path), self.manifest_path)
        except (OSError, KovaEdfError):
            return {}
        return {part.file: part.sha256 for part in manifest.parts}

    def _other_sets_files(self) -> dict:
        """File name to manifest, for every file another set's readable
        manifest in the directory names (its parts and their digest files):
        a run never replaces or removes them, even where an earlier version's
        file names could look like this set's."""
        files: dict[str, str] = {}
        with os.scandir(self.directory) as entries:
            manifests = [e.name for e in entries if e.name.endswith(MANIFEST_SUFFIX) and e.name != self.manifest_file
                         and e.is_file(follow_symlinks=False)]
        for file in sorted(manifests):
            try:
                manifest = parse_manifest(read_manifest_bytes(self.path(file)), self.path(file))
            except (OSError, KovaEdfError):
                continue
            for part in manifest.parts:
                files.setdefault(part.file, file)
                files.setdefault(part.file + ".sha256", file)
        return files

    def _named(self, parts) -> set:
        files = {self.manifest_file, self.manifest_file + ".sha256"} if parts else set()
        for file in parts:
            files.update((file, file + ".sha256"))
        return files

    def path(self, file: str) -> str:
        return os.path.join(self.directory, file)

    def stage(self, part, authority: _Authority, profile: str) -> _Staged:
        """Seals one part into a temporary file and verifies it there."""
        staged = seal_part(self.directory, part, authority, profile, on_temporary=self.temporaries.append)
        return staged

    def _created(self, file: str) -> None:
        if file not in self.named:
            self.created.append(self.path(file))

    def place(self, staged: _Staged, file: str) -> None:
        """Renames a staged part to ``file`` and writes its digest file."""
        self._created(file)
        os.replace(staged.temporary, self.path(file))
        if staged.temporary in self.temporaries:  # a resumable part of seal_corpus is not the run's to undo
            self.temporaries.remove(staged.temporary)
        self.write_digest_file(file, staged.sha256)
        staged.file = file

    def write_digest_file(self, file: str, digest: str) -> None:
        self._created(file + ".sha256")
        replace_atomically(self.directory, file + ".sha256", sha256_line(digest, file))
        if read_sha256_file(self.path(file + ".sha256")) != digest:
            raise SealingError(f"{self.path(file)}.sha256 does not read back as written")

    def copy_part(self, source_file: str, file: str, digest: str) -> None:
        """Gives the part at ``source_file`` a second name ``file``: a hard
        link where the file system has them, else a verified copy."""
        source = self.path(source_file)
        temporary = new_temporary_path(self.directory)
        try:
            os.link(source, temporary)
            copied = digest
        except FileExistsError:
            raise
        except OSError:
            temporary, copied = copy_to_temporary(self.directory, source)
        self.temporaries.append(temporary)
        if copied != digest:
            raise SealingError(f"{source} changed while it was copied to {file}")
        self._created(file)
        os.replace(temporary, self.path(file))
        self.temporaries.remove(temporary)
        self.write_digest_file(file, digest)

    def commit(self, staged: list, classes: tuple) -> str:
        """Writes the manifest naming the staged parts: both files flushed as
        temporaries first, then the manifest renamed into place (the commit),
        then its digest file. Returns the manifest's SHA-256."""
        fsync_directory(self.directory)  # every part and digest file is durable before the set is
        data = manifest_bytes(manifest_document(self.name, [{
            "bytes": s.size, "dataset_roots": list(s.part.dataset_roots), "epoch_rows": s.authority.epoch_rows,
            "file": s.file, "rows": len(s.part.rows), "sha256": s.sha256, "snapshot_id": s.ids["snapshot_id"],
            "split": s.split,
        } for s in staged], classes, self.policy, self.schedule, skipped=self.skipped))
        digest = hashlib.sha256(data).hexdigest()
        manifest = write_temporary(self.directory, data)
        self.temporaries.append(manifest)
        digest_file = write_temporary(self.directory, sha256_line(digest, self.manifest_file))
        self.temporaries.append(digest_file)
        os.replace(manifest, self.manifest_path)
        self.temporaries.remove(manifest)
        self.committed = {s.file: s.sha256 for s in staged}
        self.named = self._named(self.committed)
        fsync_directory(self.directory)
        os.replace(digest_file, self.manifest_path + ".sha256")
        self.temporaries.remove(digest_file)
        fsync_directory(self.directory)
        return digest

    def remove_unnamed_parts(self) -> list:
        """Removes this set's part files (``NAME-<k>.bcs2``, a digest-named
        stage ``NAME-<k>.<sha256>.bcs2``, and their digest files) that the
        committed manifest does not name. Returns the names removed."""
        with os.scandir(self.directory) as entries:
            unnamed = [e.name for e in entries if self.part_pattern.fullmatch(e.name) and e.name not in self.named
                       and e.name not in self.others and not e.is_dir(follow_symlinks=False)]
        for file in unnamed:
            remove_quietly(self.path(file))
        if unnamed:
            fsync_directory(self.directory)
        return unnamed

    def undo(self) -> None:
        """After a failure: removes the run's temporaries and the files it
        created that the committed manifest does not name."""
        for path in self.temporaries + [p for p in self.created if os.path.basename(p) not in self.named]:
            try:
                remove_quietly(path)
            except OSError:
                pass


def seal_windows(
    window_sets,
    out_dir,
    *,
    name: str = "windows",
    recordings=(),
    classes=None,
    profile: str = "balanced",
    sampler: str = "stratified",
    epoch_multiple: int = 1,
    seed: int = 0,
    partitions: int = PARTITIONS,
    authorized_purpose: str = DEFAULT_PURPOSE,
    catalog_bytes: int = CATALOG_BYTES,
    reserve_bytes: int = CATALOG_RESERVE_BYTES,
) -> SealedSet:
    """Seal window sets into the set ``<name>-<split>-<k>.bcs2`` of ``out_dir``,
    named by ``<name>.manifest.json``.

    Window sets are grouped by their split; each split is planned and sealed
    on its own, into snapshots ``<name>-<split>-0.bcs2``, ``-1``, ... that hold
    only that split's rows. A split name must be a plain file-name component
    without "-" (at most 64 bytes). Every snapshot seals one class list:
    index 0 is "no label", then ``classes`` (label texts in their order; every
    window's label must be among them, and more are allowed) or, by default,
    every label text of all the window sets sorted by UTF-8 bytes. Each window
    set carries its signals' exact scale, offset and unit and its file's name
    (from ``cut_windows``); ``recordings`` (the :class:`EdfRecording` values the
    windows were cut from) is optional and, when given, must match the windows.
    ``epoch_multiple`` makes every epoch's row count a multiple of it, so it
    divides over every world size that divides it (the stratified sampler pads
    with extra draws; the shuffle sampler refuses a count that does not fit).
    ``name`` is a plain file-name stem (no path separator, not hidden, at most
    100 bytes). Returns the sealed snapshots, the class list, the manifest and
    a one-line notice that says, per split, whether its windows needed several
    snapshots.

    The manifest describes a corpus (``kova_edf.corpus``): its identity
    ``corpus_id``, the policy every part shares, and ``P`` canonical
    partitions of a corpus epoch, the greatest divisor of ``partitions`` that
    divides every split's epoch (so ``epoch_multiple=partitions`` gives all of
    them); a corpus epoch admits the world sizes that divide ``P``. Parts are
    planned from the window sets sorted by dataset identity, so the same
    recordings in any order seal the same parts and the same manifest.

    Every argument is checked and every part planned before the directory is
    touched. The run then holds the directory's lock (a second run in the same
    directory at the same time is refused), removes the temporaries a killed
    run left there, and writes in this order:

    1. each part is sealed into a temporary file, flushed and verified there
       with ``open_verified_path``; nothing else is written until all are;
    2. each part is renamed to ``<name>-<split>-<k>.bcs2`` when no file has that
       name or the current manifest names it with the same SHA-256; otherwise
       (the name holds a part of another set, with or without a manifest) to
       ``<name>-<split>-<k>.<sha256>.bcs2``, so no file of an earlier set is
       replaced before the commit; then its ``.sha256`` file;
    3. the manifest naming these files is written and renamed into place: the
       commit, after which the new set is complete and the old one is not;
    4. when step 2 used digest names, each part is linked (or copied) to
       ``<name>-<split>-<k>.bcs2`` and a second manifest naming those is
       committed;
    5. this set's part files that the manifest does not name (an earlier
       set's, or a killed run's) are removed; a file another set's manifest
       in the directory names is never replaced or removed.

    So an earlier complete set stays intact and verifiable until the new
    manifest lands; a failure (a full disk, say) removes only the run's own
    temporaries and the files it created that no committed manifest names;
    a run killed at any point leaves either the earlier set or the new one
    complete, plus files the next run removes. Until the commit the old and
    the new set are both on disk, so the directory needs room for both.
    """
    if isinstance(window_sets, WindowSet):
        raise SealingError("window_sets must be a list of WindowSet values (from cut_windows), not one")
    window_sets = list(window_sets)
    if not all(isinstance(w, WindowSet) for w in window_sets):
        raise SealingError("window_sets must be WindowSet values (from cut_windows)")
    if not window_sets or not any(len(w) for w in window_sets):
        raise SealingError("no window to seal")
    name = _set_name(name)
    out_dir = os.fspath(out_dir)
    if isinstance(out_dir, bytes):
        out_dir = os.fsdecode(out_dir)
    planned = _checked_plan(window_sets, name, recordings=recordings, classes=classes, profile=profile,
                            sampler=sampler, epoch_multiple=epoch_multiple, seed=seed, partitions=partitions,
                            authorized_purpose=authorized_purpose, catalog_bytes=catalog_bytes,
                            reserve_bytes=reserve_bytes)
    class_list, policy, schedule = planned.classes, planned.policy, planned.schedule
    plan, notices, window_count = planned.parts, planned.notices, planned.window_count

    created_directories = _make_directories(out_dir)
    try:
        with DirectoryLock(out_dir, "seal_windows"):
            remove_stale_temporaries(out_dir)
            writer = _SetWriter(out_dir, name, policy, schedule)
            try:
                manifest, sealed = _write_set(writer, plan, class_list, profile)
            except BaseException:
                writer.undo()
                raise
    except BaseException:
        _remove_empty_directories(created_directories)
        raise
    log.info("sealed %s: %s; corpus %s, manifest %s", name, "; ".join(notices), manifest.corpus_id,
             manifest.path)
    return SealedSet(
        snapshots=tuple(sealed), window_count=window_count, notice="; ".join(notices),
        manifest_path=manifest.path, manifest_sha256=manifest.sha256, classes=class_list,
        corpus_id=manifest.corpus_id, partitions=schedule.partitions,
    )


def _checked_plan(window_sets: list, name: str, *, recordings, classes, profile, sampler, epoch_multiple, seed,
                  partitions, authorized_purpose, catalog_bytes, reserve_bytes) -> SetPlan:
    """:func:`plan_set` of :func:`seal_windows`'s arguments, once they are checked."""
    if not window_sets or not any(len(w) for w in window_sets):
        raise SealingError("no window to seal")
    if sampler not in SAMPLERS:
        raise SealingError(f"sampler must be one of {', '.join(SAMPLERS)}")
    if profile not in PROFILES:
        raise SealingError(f"profile must be one of {', '.join(PROFILES)}")
    if isinstance(epoch_multiple, bool) or not isinstance(epoch_multiple, int) or epoch_multiple < 1:
        raise SealingError("epoch_multiple must be a positive integer")
    if isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed < 1 << 64:
        raise SealingError("seed must be an unsigned 64-bit integer")
    if isinstance(partitions, bool) or not isinstance(partitions, int) or not 1 <= partitions <= 1 << 20:
        raise SealingError(f"partitions must be an integer from 1 to {1 << 20}")
    epoch_multiple, seed, partitions = int(epoch_multiple), int(seed), int(partitions)
    catalog_bytes = _bound(catalog_bytes, "catalog_bytes", 1, CATALOG_BYTES)
    reserve_bytes = _bound(reserve_bytes, "reserve_bytes", 0, CATALOG_BYTES)
    return plan_set(window_sets, name, recordings=recordings, classes=classes, profile=profile, sampler=sampler,
                    epoch_multiple=epoch_multiple, seed=seed, partitions=partitions,
                    authorized_purpose=authorized_purpose, catalog_bytes=catalog_bytes, reserve_bytes=reserve_bytes)


def planned_parts(window_sets, **options) -> list:
    """The parts :func:`seal_windows` would seal ``window_sets`` into with
    ``options`` (its keyword arguments), splits in sealing order: what
    :func:`kova_edf.plan_snapshots` shows."""
    if isinstance(window_sets, WindowSet):
        raise SealingError("window_sets must be a list of WindowSet values (from cut_windows), not one")
    window_sets = list(window_sets)
    if not all(isinstance(w, WindowSet) for w in window_sets):
        raise SealingError("window_sets must be WindowSet values (from cut_windows)")
    if not any(len(w) for w in window_sets):
        return []
    return [part for _, _, part, _ in _checked_plan(window_sets, "windows", partitions=PARTITIONS, **options).parts]


@dataclass(frozen=True)
class SetPlan:
    """What a set will hold, decided before any file is written: its parts in
    sealing order as ``(split, k, part, authority)``, the class list, the
    policy and schedule its manifest records, and a notice per split."""

    name: str
    parts: list
    classes: tuple
    policy: CorpusPolicy
    schedule: CorpusSchedule
    notices: list
    window_count: int
    profile: str = "balanced"
    authorities: dict = field(default_factory=dict)  # split -> the _Authorities its parts were planned with

    def catalog_bytes(self, split: str, part) -> int:
        """The exact catalog size of sealing ``part`` (planned or not) as a
        part of ``split`` of this set."""
        authorities = self.authorities[split]
        return part_catalog_bytes(part, authorities.of(part, check=False), self.profile)


def plan_set(window_sets: list, name: str, *, recordings=(), classes=None, profile: str = "balanced",
             sampler: str, epoch_multiple: int, seed: int, partitions: int, authorized_purpose: str,
             catalog_bytes: int, reserve_bytes: int) -> SetPlan:
    """The plan :func:`seal_windows` seals, from checked arguments: the one
    planner of a set, which :func:`kova_edf.seal_corpus` runs on windows whose
    rows carry only their payload sizes. Planning reads a row's payload only
    through ``len``.

    Each split's rows, recording by recording, are packed into parts by
    :func:`kova_edf.windows.pack_rows`: each part is the longest run of rows
    whose sealing request (built here exactly as it will be sealed, payloads
    known only by size standing in as bytes of that size) the module measures
    within ``catalog_bytes - reserve_bytes``."""
    roots = [w.dataset_root for w in window_sets]
    if len(set(roots)) != len(roots):
        raise SealingError("a recording is given twice")
    split_of = {w.dataset_root: _split_name(w) for w in window_sets}
    for w in window_sets:
        _check_rows(w, split_of[w.dataset_root])
    common = _common_windowing(window_sets)
    by_root: dict[str, EdfRecording] = {}
    if isinstance(recordings, EdfRecording):
        recordings = [recordings]
    for recording in recordings:
        if not isinstance(recording, EdfRecording):
            raise SealingError("recordings must be EdfRecording values")
        if recording.content_id not in roots:
            raise SealingError(f"{recording.source_name}: the recording given in recordings= has no window set "
                                 f"among the windows sealed")
        by_root[recording.content_id] = recording
    channels = {w.dataset_root: _channels(w, by_root.get(w.dataset_root)) for w in window_sets}
    class_list = _class_list(window_sets, classes)

    by_split: dict[str, list] = {}
    # One canonical order of recordings: the parts, their numbers and the
    # manifest do not depend on the order the window sets were given in.
    for w in sorted(window_sets, key=lambda w: w.dataset_root):
        by_split.setdefault(split_of[w.dataset_root], []).append(w)
    plan, notices, window_count = [], [], 0
    every: dict[str, _Authorities] = {}
    stand_ins = _StandIns()
    for split in sorted(by_split, key=lambda text: text.encode("utf-8")):
        authorities = every[split] = _Authorities(
            split, by_split[split], common, channels, class_list, sampler=sampler, epoch_multiple=epoch_multiple,
            seed=seed, purpose=authorized_purpose)

        def measure(part: SnapshotPart, authorities=authorities) -> int:
            return part_catalog_bytes(part, authorities.of(part, check=False), profile, stand_ins)

        parts = pack_rows(by_split[split], measure, budget=catalog_bytes - reserve_bytes)
        rows = sum(len(p.rows) for p in parts)
        window_count += rows
        notices.append(f"{split}: " + (snapshot_notice(parts, rows, catalog_bytes=catalog_bytes) if parts
                                       else "no windows, nothing sealed"))
        for k, part in enumerate(parts):
            plan.append((split, k, part, authorities.of(part)))
    totals: dict[str, int] = {}
    for split, _, _, authority in plan:
        totals[split] = totals.get(split, 0) + authority.epoch_rows
    policy = CorpusPolicy(augmentation=AUGMENTATION_NODE, stochastic_node_id=stochastic_node_key(AUGMENTATION_NODE),
                          sampler=sampler, seed=seed, epoch_multiple=epoch_multiple)
    schedule = CorpusSchedule(partitions=math.gcd(partitions, *totals.values()), interleave=INTERLEAVE)

    return SetPlan(name=name, parts=plan, classes=class_list, policy=policy, schedule=schedule,
                   notices=notices, window_count=window_count, profile=profile, authorities=every)


def _write_set(writer: _SetWriter, plan: list, classes: tuple, profile: str, stage_all=None) -> tuple:
    """Steps 1 to 5 of :func:`seal_windows` under its lock; the manifest read
    back and the sealed snapshots. ``stage_all(writer)``, when given, does step
    1 (every part of ``plan`` staged, in plan order) in its own way."""
    final = [f"{writer.name}-{split}-{k}{ARTIFACT_SUFFIX}" for split, k, _, _ in plan]
    for file in final:
        for taken in (file, file + ".sha256"):
            if taken in writer.others:
                raise SealingError(f"{writer.path(taken)} belongs to the set {writer.path(writer.others[taken])}; "
                                     f"seal under another name or into another directory")
    if stage_all is None:
        staged = [writer.stage(part, authority, profile) for _, _, part, authority in plan]
    else:
        staged = stage_all(writer)
    for (split, _, _, _), s in zip(plan, staged):
        s.split = split
    for (split, k, _, _), s, file in zip(plan, staged, final):
        if writer.committed.get(file) != s.sha256 and (file in writer.committed or os.path.lexists(writer.path(file))):
            file = f"{writer.name}-{split}-{k}.{s.sha256}{ARTIFACT_SUFFIX}"
            if writer.committed.get(file, s.sha256) != s.sha256:
                raise SealingError(f"{writer.manifest_path} names {file} with another SHA-256; "
                                     f"move that set away or seal under another name")
        writer.place(s, file)
    writer.commit(staged, classes)
    if any(s.file != file for s, file in zip(staged, final)):
        for s, file in zip(staged, final):
            if s.file != file:
                writer.copy_part(s.file, file, s.sha256)
                s.file = file
        writer.commit(staged, classes)
    writer.remove_unnamed_parts()
    manifest = read_set_manifest(writer.manifest_path)
    if ([(p.file, p.sha256, p.split) for p in manifest.parts] != [(s.file, s.sha256, s.split) for s in staged]
            or manifest.classes != classes):
        raise SealingError(f"{writer.manifest_path} does not read back as the set just sealed")
    sealed = [SealedSnapshot(
        path=writer.path(s.file), sha256_path=writer.path(s.file) + ".sha256", sha256=s.sha256,
        snapshot_id=s.ids["snapshot_id"], spec_id=s.ids["spec_id"],
        training_program_id=s.ids["training_program_id"], decision_log_id=s.ids["decision_log_id"],
        stochastic_node_id=s.authority.node, dataset_roots=tuple(s.part.dataset_roots), profile=profile,
        row_count=len(s.part.rows), epoch_rows=s.authority.epoch_rows, artifact_bytes=s.size,
        seal_seconds=s.seal_seconds, verify_seconds=s.verify_seconds, split=s.split,
    ) for s in staged]
    return manifest, sealed
