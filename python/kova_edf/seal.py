"""Training windows sealed into verified snapshot-v4 artifacts.

``seal_windows`` takes the window sets of one or more recordings (all cut with
the same windowing), packs their rows into as many snapshots as the 16 MiB
catalog of one snapshot admits, and seals each part as a replay-ready
snapshot-v4:

- a training spec naming eleven semantic documents that describe the
  cohort, the windowing, the view and feature (the signals and their exact
  scaling), the preprocessing (none: digital samples as recorded), the labelling
  rule, the grouping and split rules, the policy and the augmentation;
- the executable sampler: "stratified" by label (the default) or "shuffle";
- one stochastic node, the seeded augmentation, whose per-row seeds every
  compiled epoch carries;
- an empty decision log, so the profile's own plan is in force.

Each artifact is written atomically next to a ``.sha256`` file (the
``sha256sum`` format), then opened with ``open_verified_path`` against that
digest before it is reported. A failure leaves no file of that part behind.
"""

from __future__ import annotations

import hashlib
import math
import os
import tempfile
import time
from dataclasses import dataclass, field
from typing import Any

import kova

from ._errors import EdfIngestError
from ._keys import GROUP_DOMAIN, LABEL_DOMAIN, SPLIT_DOMAIN, SPLIT_DRAW_DOMAIN, WINDOW_DOMAIN, stochastic_node_key
from .ingest import EdfRecording, canonical_bytes
from .windows import CATALOG_BYTES, CATALOG_RESERVE_BYTES, WindowSet, plan_snapshots, snapshot_notice

ROLES = ("augmentation", "cohort", "feature", "fitted-state", "grouping", "label",
         "policy", "preprocessing", "split", "view", "window")
SAMPLERS = ("stratified", "shuffle")
PROFILES = ("speed", "balanced", "memory", "compact", "ultra-compact", "stream")
# The seeded augmentation every row's stochastic seed is drawn for.
AUGMENTATION_NODE = "edf.augment.gain-and-shift-v1"
DEFAULT_PURPOSE = "research training on EDF windows"
ARTIFACT_SUFFIX = ".bcs2"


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
    dataset_roots: tuple
    profile: str
    row_count: int
    epoch_rows: int  # rows of one epoch over all ranks (the sampler's draws)
    artifact_bytes: int
    seal_seconds: float
    verify_seconds: float

    @property
    def verify_mb_per_second(self) -> float:
        return self.artifact_bytes / 1e6 / self.verify_seconds if self.verify_seconds else math.inf


@dataclass(frozen=True)
class SealedSet:
    """Every snapshot a set of recordings was sealed into, and how it was split."""

    snapshots: tuple
    window_count: int
    notice: str

    @property
    def split(self) -> bool:
        return len(self.snapshots) > 1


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


def _common_windowing(window_sets: list) -> WindowSet:
    first = window_sets[0]
    shape = lambda w: (w.signals, w.sample_rate, w.window_samples, w.hop_samples, w.element, w.label_rule)  # noqa: E731
    for other in window_sets[1:]:
        if shape(other) != shape(first):
            raise EdfIngestError(
                "recordings sealed together must share signals, sampling rate, window, hop, element and label rule")
    return first


def _signal_table(window_set: WindowSet, recordings: dict) -> list:
    """The exact scaling of each selected signal, when its recording is known.

    Signals are found by their index in the file: two signals may share one label.
    """
    recording = recordings.get(window_set.dataset_root)
    if recording is None:
        return [{"label": label} for label in window_set.signals]
    by_index = {s.index: s for s in recording.signals}
    table = []
    for index in window_set.signal_indices:
        s = by_index[index]
        table.append({"label": s.label, "offset": _fraction_text(s.offset), "scale": _fraction_text(s.scale),
                      "unit": s.unit})
    return table


def _draws(rows: list, sampler: str, epoch_multiple: int) -> tuple:
    """The sampler strategy and the epoch length it yields.

    Stratified by label: every window is drawn once per epoch; when the window
    count is not a multiple of ``epoch_multiple``, the missing draws go one each
    to the largest strata (ties by label key), so the epoch divides evenly over
    every world size that divides ``epoch_multiple``.
    """
    if sampler == "shuffle":
        if len(rows) % epoch_multiple:
            raise EdfIngestError(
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


def _authority(part, window_sets: list, recordings: dict, *, sampler: str, epoch_multiple: int, seed: int,
               purpose: str, labels: dict) -> _Authority:
    common = _common_windowing(window_sets)
    in_part = [w for w in window_sets if w.dataset_root in part.dataset_roots]
    strategy, epoch_rows = _draws(part.rows, sampler, epoch_multiple)
    rate = common.sample_rate
    definitions = {
        "augmentation": {
            "node": AUGMENTATION_NODE,
            "rule": "per row, a gain in [0.9, 1.1) and a circular shift in [0, window samples), "
                    "drawn from a generator seeded with the row's stochastic seed; applied to the "
                    "physical values of a copy, never to the sealed samples",
        },
        "cohort": {"dataset_roots": sorted(part.dataset_roots),
                   "recordings": len(part.dataset_roots)},
        "feature": {"element": common.element, "layout": "channels x samples, dense row-major",
                    "values": "digital samples as recorded; physical = digital * scale + offset"},
        "fitted-state": {"kind": "none", "reason": "no statistic is fitted on the training data"},
        "grouping": {"domain": GROUP_DOMAIN, "rule": "one group per recording, over its dataset identity"},
        "label": {
            "concept": "edf.annotation", "domain": LABEL_DOMAIN, "rule": common.label_rule,
            "labels": [{"key": key, "text": text} for key, text in sorted(labels.items())],
        },
        "policy": {"authorized_purpose": purpose, "source": "EDF recordings ingested byte for byte"},
        "preprocessing": {"steps": [], "rule": "none: samples are the file's digital values, not rescaled, "
                                               "filtered or resampled"},
        "split": {
            "domain": SPLIT_DOMAIN, "draw_domain": SPLIT_DRAW_DOMAIN, "rule": "one split per recording",
            "recordings": [{"dataset": w.dataset_root, "split": w.split}
                           for w in sorted(in_part, key=lambda w: w.dataset_root)],
        },
        "view": {
            "epoch": {"multiple": epoch_multiple, "rows": epoch_rows,
                      "rule": "every window once per epoch, missing draws to the largest labels"},
            "sampler": strategy["kind"],
            "signals": _signal_table(common, recordings),
        },
        "window": {
            "domain": WINDOW_DOMAIN, "hop_samples": common.hop_samples,
            "hop_seconds": _fraction_text(common.hop_samples / rate),
            "rule": "windows start at 0, hop, 2*hop, ... and end inside the recording",
            "sample_rate": _fraction_text(rate), "window_samples": common.window_samples,
            "window_seconds": _fraction_text(common.window_samples / rate),
        },
    }
    documents = [(role, _document(role, definitions[role])) for role in ROLES]
    spec: dict[str, Any] = {role.replace("-", "_"): kova.training_semantic_content_id(role, doc)
                            for role, doc in documents}
    spec.update(authorized_purpose=purpose, seed=seed, sampler=kova.training_sampler_content_id(strategy),
                allowed_adaptive_knobs=[])
    return _Authority(
        spec=spec, descriptors=[{"role": role, "canonical_json": doc} for role, doc in documents],
        sampler=strategy, node=stochastic_node_key(AUGMENTATION_NODE), epoch_rows=epoch_rows,
    )


def _write_atomically(path: str, data: bytes) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".kova-", dir=directory)
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def read_sha256_file(path: str) -> str:
    """The digest of a ``sha256sum``-format file written beside an artifact."""
    with open(path, "r", encoding="ascii") as handle:
        text = handle.read().split()
    if not text or len(text[0]) != 64:
        raise EdfIngestError(f"{path} holds no SHA-256 digest")
    return text[0]


def seal_windows(
    window_sets,
    out_dir,
    *,
    name: str = "windows",
    recordings=(),
    profile: str = "balanced",
    sampler: str = "stratified",
    epoch_multiple: int = 1,
    seed: int = 0,
    authorized_purpose: str = DEFAULT_PURPOSE,
    catalog_bytes: int = CATALOG_BYTES,
    reserve_bytes: int = CATALOG_RESERVE_BYTES,
) -> SealedSet:
    """Seal window sets into snapshot-v4 artifacts ``<name>-<k>.bcs2`` in ``out_dir``.

    ``recordings`` (the :class:`EdfRecording` values the windows were cut from)
    add each signal's exact scale, offset and unit to the view descriptor.
    ``epoch_multiple`` makes every epoch's row count a multiple of it, so it
    divides over every world size that divides it (the stratified sampler pads
    with extra draws; the shuffle sampler refuses a count that does not fit).
    Returns the sealed snapshots and a one-line notice that says whether the
    recordings were split into several snapshots.
    """
    window_sets = list(window_sets)
    if not window_sets or not any(len(w) for w in window_sets):
        raise EdfIngestError("no window to seal")
    if sampler not in SAMPLERS:
        raise EdfIngestError(f"sampler must be one of {', '.join(SAMPLERS)}")
    if profile not in PROFILES:
        raise EdfIngestError(f"profile must be one of {', '.join(PROFILES)}")
    if isinstance(epoch_multiple, bool) or not isinstance(epoch_multiple, int) or epoch_multiple < 1:
        raise EdfIngestError("epoch_multiple must be a positive integer")
    if isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed < 1 << 64:
        raise EdfIngestError("seed must be an unsigned 64-bit integer")
    roots = [w.dataset_root for w in window_sets]
    if len(set(roots)) != len(roots):
        raise EdfIngestError("a recording is given twice")
    by_root = {}
    for recording in recordings:
        if not isinstance(recording, EdfRecording):
            raise EdfIngestError("recordings must be EdfRecording values")
        by_root[recording.content_id] = recording
    labels: dict[str, str] = {}
    for w in window_sets:
        for window, row in zip(w.windows, w.rows):
            labels.setdefault(row["label"], window.label or "")
    out_dir = os.fspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)

    parts = plan_snapshots(window_sets, catalog_bytes=catalog_bytes, reserve_bytes=reserve_bytes)
    window_count = sum(len(p.rows) for p in parts)
    written, sealed = [], []
    try:
        for k, part in enumerate(parts):
            part_labels = {row["label"]: labels[row["label"]] for row in part.rows}
            authority = _authority(part, window_sets, by_root, sampler=sampler, epoch_multiple=epoch_multiple,
                                   seed=seed, purpose=authorized_purpose, labels=part_labels)
            started = time.perf_counter()
            result = kova.seal_training_snapshot(
                dataset_roots=part.dataset_roots, profile=profile, rows=part.rows,
                label_payloads=part.label_payloads, spec=authority.spec,
                semantic_descriptors=authority.descriptors, sampler=authority.sampler,
                stochastic_nodes=[authority.node], decision_records=[],
            )
            artifact = result["artifact"]
            digest = hashlib.sha256(artifact).hexdigest()
            seal_seconds = time.perf_counter() - started
            path = os.path.join(out_dir, f"{name}-{k}{ARTIFACT_SUFFIX}")
            sha_path = path + ".sha256"
            written += [path, sha_path]
            _write_atomically(path, artifact)
            _write_atomically(sha_path, f"{digest}  {os.path.basename(path)}\n".encode("ascii"))
            started = time.perf_counter()
            store = kova.TrainingWindowStore.open_verified_path(path, read_sha256_file(sha_path))
            verify_seconds = time.perf_counter() - started
            if store.snapshot_id != result["snapshot_id"] or store.row_count != len(part.rows):
                raise EdfIngestError(f"{path} does not reopen as the snapshot just sealed")
            sealed.append(SealedSnapshot(
                path=path, sha256_path=sha_path, sha256=digest, snapshot_id=result["snapshot_id"],
                spec_id=result["spec_id"], training_program_id=result["training_program_id"],
                decision_log_id=result["decision_log_id"], stochastic_node_id=authority.node,
                dataset_roots=tuple(part.dataset_roots), profile=profile, row_count=len(part.rows),
                epoch_rows=authority.epoch_rows, artifact_bytes=len(artifact),
                seal_seconds=seal_seconds, verify_seconds=verify_seconds,
            ))
            del store, artifact, result
    except BaseException:
        for path in written:
            if os.path.exists(path):
                os.unlink(path)
        raise
    return SealedSet(snapshots=tuple(sealed), window_count=window_count, notice=snapshot_notice(parts, window_count))
