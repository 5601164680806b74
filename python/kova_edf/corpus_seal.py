"""A directory of EDF/BDF files sealed into a corpus, in parallel and resumably.

:func:`seal_corpus` seals what ``seal_windows`` would seal for the same
recordings and options, byte for byte (the same parts, the same manifest,
the same corpus identity), but spreads the work over a
``concurrent.futures.Executor`` (a ``ProcessPoolExecutor`` on one machine,
``dask.distributed.Client.get_executor()`` across machines; with none, the
work runs in this process) in three phases:

1. Survey, one task per file: the worker ingests the file, selects the
   signals, draws its split and cuts its windows, and returns only what
   planning needs: the window set with every row's payload replaced by its
   size, and the file's content identity. Payloads never leave the worker.
2. Seal, one task per planned part: the parent plans the parts with the one
   planner of ``seal_windows`` (:func:`kova_edf.seal.plan_set`); a worker
   re-reads the part's recordings one at a time, checks that each file's
   content identity is still the one surveyed (a file changed since is
   refused), cuts the part's rows again, seals the part into a temporary
   file in the output directory, verifies it with ``open_verified_path``
   and renames it to its pending name (below). A worker holds about one
   recording plus one part's payloads at a time.
3. Commit, in the parent under the directory's lock: the pending parts are
   placed and the manifest committed last, by the commit protocol of
   ``seal_windows``.

Resumption. A part is known by its plan digest: the SHA-256 of the canonical
JSON of everything that decides its bytes (profile, training spec, which names
every semantic document by content, sampler, stochastic node, dataset roots,
and each row's and label association's sealing input except the payload
bytes, which the row's content-addressed window key and dataset identity
decide). A finished part waits as ``.kova-edf-part.<plan digest>.<sha256>.bcs2``
in the output directory; the name is given by a rename only after the part was
verified, so a run killed at any moment leaves only finished pending parts
and temporaries (``.kova-edf-<hex>.tmp``, removed by the next run). A run
given the same recordings and options plans the same digests, verifies each
pending part it finds against the SHA-256 in its name and reuses it, and
seals only the rest. A successful run leaves no pending part behind (its own
are placed; any other, from a plan no longer asked for, is removed).

Bad inputs. A file that cannot be ingested or cut (or, with
``missing_signal="error"``, lacks a selected signal) is reported in one line
naming it and the reason, and nothing is written: the run stops before the
output directory is touched. With ``skip_bad=True`` (or, for a missing
signal, ``missing_signal="skip"``) the rest is sealed and the manifest's
``skipped`` member records each file left out and why. Two files holding the
same bytes would seal one recording twice: they are refused the same way
(the later one, in sorted order, is the one skipped).
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import glob
import hashlib
import json
import logging
import os
import re
import time
from dataclasses import dataclass
from typing import Any, Callable

import kova

from ._errors import IngestError, KovaEdfError, SealingError
from ._files import DirectoryLock, fsync_directory, remove_quietly, remove_stale_temporaries
from .ingest import EdfRecording, read_edf
from .seal import (
    CATALOG_BYTES,
    CATALOG_RESERVE_BYTES,
    DEFAULT_PURPOSE,
    PARTITIONS,
    PROFILES,
    SAMPLERS,
    SealedSet,
    _make_directories,
    _remove_empty_directories,
    _set_name,
    _SetWriter,
    _Staged,
    _write_set,
    plan_set,
    seal_part,
)
from .windows import (
    ANNOTATION_OVERLAP_RULE,
    SnapshotPart,
    WindowSet,
    _split_weights,
    annotation_overlap_label,
    assign_split,
    cut_windows,
    exact_seconds,
)

LABEL_RULES = {ANNOTATION_OVERLAP_RULE: annotation_overlap_label}
SUFFIXES = (".edf", ".bdf")
PENDING_PREFIX = ".kova-edf-part."
_PENDING_NAME = re.compile(r"\.kova-edf-part\.([0-9a-f]{64})\.([0-9a-f]{64})\.bcs2")
_PLAN_FORMAT = "org.glenhaven.kova.edf.part-plan-v1"

log = logging.getLogger("kova_edf.seal")


# ---------------------------------------------------------------- inputs


@dataclass(frozen=True)
class InputFile:
    """One recording file to seal: the path to open, the path as the user's
    input named it (for messages), and its name relative to that input (for
    the manifest, which records no absolute path)."""

    path: str
    shown: str
    name: str


def find_inputs(inputs) -> list:
    """The .edf/.bdf files (suffix in any case) that ``inputs`` name: files,
    directories (searched recursively, symbolic links to directories not
    followed) and glob patterns; sorted by path and each real file once. An
    input that names nothing is an KovaEdfError."""
    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    found: list[InputFile] = []
    for given in inputs:
        given = os.fsdecode(os.fspath(given))
        if os.path.isdir(given):
            for root, directories, files in os.walk(given):
                directories.sort()
                for file in files:
                    if file.lower().endswith(SUFFIXES):
                        path = os.path.join(root, file)
                        found.append(InputFile(path, path, os.path.relpath(path, given)))
        elif os.path.lexists(given):
            if not given.lower().endswith(SUFFIXES):
                raise SealingError(f"{given} is not an .edf or .bdf file")
            found.append(InputFile(given, given, os.path.basename(given)))
        elif glob.has_magic(given):
            matches = [m for m in glob.glob(given, recursive=True)
                       if m.lower().endswith(SUFFIXES) and not os.path.isdir(m)]
            if not matches:
                raise SealingError(f"{given} matches no .edf or .bdf file")
            found.extend(InputFile(m, m, os.path.basename(m)) for m in matches)
        else:
            raise SealingError(f"{given}: no such file or directory")
    found.sort(key=lambda f: f.shown)
    unique, seen = [], set()
    for f in found:
        real = os.path.realpath(f.path)
        if real not in seen:
            seen.add(real)
            unique.append(f)
    if not unique:
        raise SealingError("no .edf or .bdf file found in the inputs")
    return unique


# ---------------------------------------------------------------- options


@dataclass(frozen=True)
class CutOptions:
    """How every recording is windowed, which signals are taken and how its
    split is drawn: the same in every worker."""

    window: Any
    hop: Any
    signals: tuple | None = None  # labels, in row order
    signal_pattern: str | None = None  # a regular expression searched in each label
    missing_signal: str = "error"  # or "skip"
    label_rule: str = ANNOTATION_OVERLAP_RULE
    split: str = "train"  # every recording's split, unless split_weights
    split_weights: tuple | None = None  # ((name, weight), ...)
    split_key: str = "recording"  # or "subject-from-name"
    subject_pattern: str | None = None  # for split_key "subject-from-name"


class _MissingSignal(IngestError):
    pass


def _selected(recording: EdfRecording, options: CutOptions, shown: str) -> tuple:
    """The file indices of the signals ``options`` selects, in row order."""
    if options.signal_pattern is not None:
        pattern = re.compile(options.signal_pattern)
        chosen = tuple(s.index for s in recording.signals if pattern.search(s.label))
        if not chosen:
            raise _MissingSignal(f"no signal label matches {options.signal_pattern!r}")
        return chosen
    if options.signals is None:
        return tuple(s.index for s in recording.signals)
    picked = []
    for label in options.signals:
        matches = [s.index for s in recording.signals if s.label == label]
        if not matches:
            raise _MissingSignal(f"it has no signal {label!r}")
        if len(matches) > 1:
            raise SealingError(f"{len(matches)} of its signals are labelled {label!r}")
        picked.append(matches[0])
    return tuple(picked)


def _split_of(recording: EdfRecording, options: CutOptions, file_name: str) -> str:
    if options.split_weights is None:
        return options.split
    if options.split_key == "recording":
        key = recording.content_id
    else:
        match = re.search(str(options.subject_pattern), file_name)
        if match is None:
            raise SealingError(f"its name does not match the subject pattern {options.subject_pattern!r}")
        key = match.group(1) if match.re.groups else match.group(0)
        if not key:
            raise SealingError(f"the subject pattern {options.subject_pattern!r} takes an empty subject "
                                 f"from its name")
    return assign_split(key, dict(options.split_weights))


def _cut(recording: EdfRecording, options: CutOptions, indices: tuple, split: str) -> WindowSet:
    return cut_windows(recording, window=options.window, hop=options.hop, signals=list(indices), split=split,
                       label_rule=LABEL_RULES[options.label_rule])


def _reason(error: KovaEdfError, recording_name: str) -> str:
    """An ingest error's text without the "cannot ingest NAME: " its message starts with."""
    text = " ".join(str(error).split())
    for prefix in (f"cannot ingest {recording_name}: ", f"{recording_name}: "):
        if text.startswith(prefix):
            return text[len(prefix):]
    return text


class PayloadSize:
    """A row payload's stand-in in a surveyed window set: only its size."""

    __slots__ = ("size",)

    def __init__(self, size: int):
        self.size = size

    def __len__(self) -> int:
        return self.size

    def __reduce__(self):
        return (PayloadSize, (self.size,))


# ---------------------------------------------------------------- phase 1


@dataclass(frozen=True)
class Survey:
    """What a worker found in one file: the windows without payloads, or why
    the file cannot be sealed."""

    file: InputFile
    window_set: WindowSet | None = None
    source_payload_id: str = ""
    payload_bytes: int = 0
    reason: str = ""
    missing_signal: bool = False

    @property
    def windows(self) -> WindowSet:
        """The window set of a file that could be surveyed."""
        assert self.window_set is not None
        return self.window_set


def survey_recording(file: InputFile, options: CutOptions) -> Survey:
    """Phase 1 for one file (runs in a worker)."""
    name = os.path.basename(file.path)
    try:
        recording = read_edf(file.path)
        indices = _selected(recording, options, file.shown)
        window_set = _cut(recording, options, indices, _split_of(recording, options, file.name))
    except _MissingSignal as error:
        return Survey(file, reason=_reason(error, name), missing_signal=True)
    except KovaEdfError as error:
        return Survey(file, reason=_reason(error, name))
    source = recording.source_payload_id
    del recording
    rows = [{**row, "payload": PayloadSize(len(row["payload"]))} for row in window_set.rows]
    size = sum(len(row["payload"]) for row in rows)
    return Survey(file, dataclasses.replace(window_set, rows=rows), source_payload_id=source, payload_bytes=size)


# ---------------------------------------------------------------- phase 2


@dataclass(frozen=True)
class PartRecording:
    path: str
    shown: str
    source_payload_id: str
    dataset_root: str
    signal_indices: tuple
    split: str


@dataclass(frozen=True)
class PartJob:
    """Everything a worker needs to seal one planned part."""

    directory: str
    digest: str
    recordings: tuple  # of PartRecording, in the part's row order
    options: CutOptions
    dataset_roots: tuple
    rows: list  # planned rows, payloads as PayloadSize
    label_payloads: list
    authority: Any
    profile: str


@dataclass(frozen=True)
class PartResult:
    digest: str
    pending: str  # the pending file's name in the directory
    sha256: str
    size: int
    ids: dict
    seal_seconds: float
    verify_seconds: float
    reused: bool = False


def pending_name(digest: str, sha256: str) -> str:
    return f"{PENDING_PREFIX}{digest}.{sha256}.bcs2"


def plan_digest(part: SnapshotPart, authority, profile: str) -> str:
    """The plan digest of a part: the SHA-256 of the canonical JSON of
    everything that decides its bytes (see the module's description)."""
    def plain(value):
        if isinstance(value, (bytes, bytearray, memoryview)):
            return {"bytes": bytes(value).hex()}
        if isinstance(value, PayloadSize):
            return {"payload_bytes": len(value)}
        raise TypeError(f"unexpected {type(value).__name__} in a sealing plan")

    def row(value: dict) -> dict:
        return {key: (len(item) if key == "payload" else item) for key, item in value.items()}

    document = {
        "format": _PLAN_FORMAT, "profile": profile, "spec": authority.spec, "sampler": authority.sampler,
        "stochastic_nodes": [authority.node], "dataset_roots": list(part.dataset_roots),
        "descriptors": [{"role": d["role"], "sha256": hashlib.sha256(d["canonical_json"]).hexdigest()}
                        for d in authority.descriptors],
        "rows": [row(r) for r in part.rows], "label_payloads": part.label_payloads,
    }
    data = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False, default=plain)
    return hashlib.sha256(data.encode("utf-8")).hexdigest()


def seal_planned_part(job: PartJob) -> PartResult:
    """Phase 2 for one part (runs in a worker): re-reads and re-cuts the part's
    recordings, seals the part, verifies it and gives it its pending name."""
    position = {row["logical_id"]: k for k, row in enumerate(job.rows)}
    rows: list = [None] * len(job.rows)
    for source in job.recordings:
        recording = read_edf(source.path)
        if recording.source_payload_id != source.source_payload_id or recording.content_id != source.dataset_root:
            raise SealingError(f"{source.shown} changed after it was surveyed: its content is not the one "
                                 f"planned; run again")
        window_set = _cut(recording, job.options, source.signal_indices, source.split)
        del recording
        for row in window_set.rows:
            k = position.get(row["logical_id"])
            if k is None:
                continue
            planned = job.rows[k]
            if (set(planned) != set(row) or len(planned["payload"]) != len(row["payload"])
                    or any(planned[key] != row[key] for key in planned if key != "payload")):
                raise SealingError(f"{source.shown}: its window {row['logical_id'][:16]} is not the one planned")
            rows[k] = row
        del window_set
    if any(row is None for row in rows):
        raise SealingError("a planned row was not found again in its recording")
    part = SnapshotPart(dataset_roots=list(job.dataset_roots), rows=rows, label_payloads=list(job.label_payloads))
    staged = seal_part(job.directory, part, job.authority, job.profile)
    del part, rows
    name = pending_name(job.digest, staged.sha256)
    try:
        os.replace(staged.temporary, os.path.join(job.directory, name))
    except BaseException:
        remove_quietly(staged.temporary)
        raise
    fsync_directory(job.directory)
    return PartResult(digest=job.digest, pending=name, sha256=staged.sha256, size=staged.size, ids=staged.ids,
                      seal_seconds=staged.seal_seconds, verify_seconds=staged.verify_seconds)


def _reuse(directory: str, name: str, sha256: str, rows: int) -> PartResult | None:
    """A pending part found in the directory, verified whole against the
    SHA-256 its name records; None (and the file removed) when it fails."""
    path = os.path.join(directory, name)
    started = time.perf_counter()
    try:
        store = kova.TrainingWindowStore.open_verified_path(path, sha256)
        if store.row_count != rows:
            raise ValueError("another row count")
        ids = {"snapshot_id": store.snapshot_id, "spec_id": store.spec_id,
               "training_program_id": store.training_program_id, "decision_log_id": store.decision_log_id}
        del store
    except (ValueError, OSError) as error:
        log.warning("a pending part %s does not verify (%s): sealing it again", name, " ".join(str(error).split()))
        remove_quietly(path)
        return None
    match = _PENDING_NAME.fullmatch(name)
    assert match is not None
    return PartResult(digest=match.group(1), pending=name, sha256=sha256, size=os.stat(path).st_size, ids=ids,
                      seal_seconds=0.0, verify_seconds=time.perf_counter() - started, reused=True)


def _pending_parts(directory: str) -> dict:
    """Plan digest to pending file name, for the pending parts in ``directory``."""
    found: dict[str, list] = {}
    with os.scandir(directory) as entries:
        for entry in entries:
            match = _PENDING_NAME.fullmatch(entry.name)
            if match and entry.is_file(follow_symlinks=False):
                found.setdefault(match.group(1), []).append((entry.name, match.group(2)))
    return found


# ---------------------------------------------------------------- progress


@dataclass(frozen=True)
class SealProgress:
    """One step of a corpus run, as told to the ``progress`` callback.

    ``phase`` is "survey" (a file was read: ``done`` of ``total`` files,
    ``windows`` cut so far), "seal" (a part was sealed or reused: ``done`` of
    ``total`` parts, ``bytes_done`` of ``bytes_total`` payload bytes), or
    "notice" (``message`` says something worth a line: a file left out, a
    part reused, an empty split)."""

    phase: str
    done: int = 0
    total: int = 0
    windows: int = 0
    bytes_done: int = 0
    bytes_total: int = 0
    file: str = ""
    message: str = ""


def logger_progress(logger: logging.Logger) -> Callable[[SealProgress], None]:
    """A progress callback that writes plain log lines to ``logger``."""
    def report(event: SealProgress) -> None:
        if event.phase == "notice":
            logger.warning("%s", event.message)
        elif event.phase == "survey":
            logger.info("read %d/%d %s (%d windows so far)", event.done, event.total, event.file, event.windows)
        elif event.phase == "seal":
            logger.info("sealed %d/%d parts (%d of %d payload bytes)%s", event.done, event.total, event.bytes_done,
                        event.bytes_total, f": {event.message}" if event.message else "")
    return report


class _InlineExecutor(concurrent.futures.Executor):
    """Runs each task at once in this process (when no executor is given)."""

    def submit(self, fn, /, *args, **kwargs):
        future: concurrent.futures.Future = concurrent.futures.Future()
        try:
            future.set_result(fn(*args, **kwargs))
        except BaseException as error:  # delivered through the future, as an executor does
            future.set_exception(error)
        return future


def _results(futures: list, on_done: Callable[[Any], None]) -> None:
    """Waits for every future, handing each result to ``on_done`` as it
    completes; on any failure cancels what has not started, waits for what
    has (so no worker still writes once this returns) and re-raises."""
    try:
        for future in concurrent.futures.as_completed(futures):
            on_done(future.result())
    except BaseException:
        for future in futures:
            future.cancel()
        concurrent.futures.wait(futures)
        raise


# ---------------------------------------------------------------- the run


def _check_options(options: CutOptions) -> CutOptions:
    for what in ("window", "hop"):
        if exact_seconds(getattr(options, what), what) <= 0:
            raise SealingError("window and hop must be positive")
    if options.signals is not None and options.signal_pattern is not None:
        raise SealingError("give signals or signal_pattern, not both")
    if options.signals is not None:
        signals = tuple(options.signals)
        if not signals or not all(isinstance(s, str) and s for s in signals):
            raise SealingError("signals must be a non-empty list of signal labels")
        if len(set(signals)) != len(signals):
            raise SealingError("a signal is selected twice")
        options = dataclasses.replace(options, signals=signals)
    for pattern, what in ((options.signal_pattern, "signal_pattern"), (options.subject_pattern, "subject pattern")):
        if pattern is not None:
            try:
                re.compile(pattern)
            except (re.error, TypeError) as error:
                raise SealingError(f"{what} {pattern!r} is not a regular expression: {error}") from None
    if options.missing_signal not in ("error", "skip"):
        raise SealingError("missing_signal must be error or skip")
    if options.label_rule not in LABEL_RULES:
        raise SealingError(f"label_rule must be one of {', '.join(LABEL_RULES)}")
    if options.split_weights is not None:
        weights = _split_weights(dict(options.split_weights))
        options = dataclasses.replace(options, split_weights=tuple(sorted(dict(options.split_weights).items())))
        names = list(weights)
    else:
        names = [options.split]
    from .manifest import split_name_problem
    for split in names:
        problem = split_name_problem(split)
        if problem:
            raise SealingError(f"split {split!r} cannot be part of a file name: {problem}")
    if options.split_key not in ("recording", "subject-from-name"):
        raise SealingError("split_key must be recording or subject-from-name")
    if options.split_key == "subject-from-name" and options.subject_pattern is None:
        raise SealingError("split_key subject-from-name needs a subject pattern")
    return options


def seal_corpus(
    inputs,
    out_dir,
    *,
    window,
    hop,
    signals=None,
    signal_pattern: str | None = None,
    missing_signal: str = "error",
    label_rule: str = ANNOTATION_OVERLAP_RULE,
    split: str = "train",
    split_weights: dict | None = None,
    split_key: str = "recording",
    subject_pattern: str | None = None,
    name: str = "windows",
    profile: str = "balanced",
    sampler: str = "stratified",
    epoch_multiple: int = 1,
    seed: int = 0,
    partitions: int = PARTITIONS,
    skip_bad: bool = False,
    executor: concurrent.futures.Executor | None = None,
    progress: Callable[[SealProgress], None] | logging.Logger | None = None,
    authorized_purpose: str = DEFAULT_PURPOSE,
    catalog_bytes: int = CATALOG_BYTES,
    reserve_bytes: int = CATALOG_RESERVE_BYTES,
) -> SealedSet:
    """Seal the EDF/BDF files that ``inputs`` name (files, directories,
    globs: see :func:`find_inputs`) into the corpus ``name`` of ``out_dir``.

    The result is byte for byte what ``seal_windows`` seals from
    ``cut_windows(read_edf(path), window=window, hop=hop, signals=...,
    split=...)`` of every file with the same options. ``signals`` (labels)
    or ``signal_pattern`` (a regular expression searched in each label; the
    matching signals in file order) select the signals, default all; a file
    without one is an error, or with ``missing_signal="skip"`` left out.
    Every recording goes to ``split``, or, with ``split_weights`` (split name
    to weight), to the split :func:`kova_edf.assign_split` draws from its
    key: the recording's content identity (``split_key="recording"``) or the
    subject ``subject_pattern`` finds in its file name (group 1 if the
    pattern has a group, else the whole match; ``split_key=
    "subject-from-name"``). ``executor`` runs the work (see the module);
    ``progress`` is a callable taking :class:`SealProgress` events, or a
    ``logging.Logger``. Returns the :class:`SealedSet`, with ``skipped`` the
    files left out and ``reused`` the parts taken from an earlier run.
    """
    started = time.perf_counter()
    report = logger_progress(progress) if isinstance(progress, logging.Logger) else (progress or (lambda e: None))
    options = _check_options(CutOptions(
        window=window, hop=hop, signals=None if signals is None else tuple(signals), signal_pattern=signal_pattern,
        missing_signal=missing_signal, label_rule=label_rule, split=split,
        split_weights=None if split_weights is None else tuple(dict(split_weights).items()),
        split_key=split_key, subject_pattern=subject_pattern))
    name = _set_name(name)
    if sampler not in SAMPLERS:
        raise SealingError(f"sampler must be one of {', '.join(SAMPLERS)}")
    if profile not in PROFILES:
        raise SealingError(f"profile must be one of {', '.join(PROFILES)}")
    out_dir = os.fsdecode(os.fspath(out_dir))
    files = find_inputs(inputs)
    executor = executor or _InlineExecutor()

    # Phase 1: survey every file.
    surveys: list[Survey] = []
    windows = 0

    def surveyed(survey: Survey) -> None:
        nonlocal windows
        surveys.append(survey)
        windows += len(survey.window_set) if survey.window_set is not None else 0
        report(SealProgress("survey", done=len(surveys), total=len(files), windows=windows, file=survey.file.shown))

    _results([executor.submit(survey_recording, f, options) for f in files], surveyed)
    surveys.sort(key=lambda s: s.file.shown)
    skipped: list[tuple] = []
    bad: list[str] = []
    kept: list[Survey] = []
    first_with: dict[str, Survey] = {}
    for survey in surveys:
        reason = survey.reason
        if not reason:
            earlier = first_with.setdefault(survey.source_payload_id, survey)
            if earlier is not survey:
                reason = f"it holds the same bytes as {earlier.file.shown}, so it would seal that recording twice"
        if not reason:
            kept.append(survey)
            continue
        line = f"{survey.file.shown}: {reason}"
        if skip_bad or (survey.missing_signal and options.missing_signal == "skip"):
            skipped.append((survey.file.name, reason))
            report(SealProgress("notice", file=survey.file.shown, message=f"skipped {line}"))
        else:
            bad.append(line)
    if bad:
        more = f" (and {len(bad) - 1} more file{'s' if len(bad) > 2 else ''})" if len(bad) > 1 else ""
        raise CorpusInputError(bad, f"{bad[0]}{more}")
    if not kept or not any(len(s.windows) for s in kept):
        raise SealingError("no window to seal")
    names = [n for n, _ in skipped]
    if len(set(names)) != len(names):
        skipped = _distinct_names(skipped)
    if options.split_weights is not None:
        drawn = {s.windows.split for s in kept}
        for empty in sorted(set(dict(options.split_weights)) - drawn):
            report(SealProgress("notice", message=f"split {empty!r} received none of the {len(kept)} recordings"))

    # Phase 2: plan, then seal the parts no earlier run left finished.
    planned = plan_set([s.windows for s in kept], name, profile=profile, sampler=sampler,
                       epoch_multiple=epoch_multiple, seed=seed, partitions=partitions, authorized_purpose=authorized_purpose,
                       catalog_bytes=catalog_bytes, reserve_bytes=reserve_bytes)
    by_root = {s.windows.dataset_root: s for s in kept}
    digests = [plan_digest(part, authority, profile) for _, _, part, authority in planned.parts]
    reused = 0

    def stage_all(writer: _SetWriter) -> list:
        nonlocal reused
        pending = _pending_parts(out_dir)
        results: dict[str, PartResult] = {}
        bytes_total = sum(len(r["payload"]) for _, _, part, _ in planned.parts for r in part.rows)
        progress_bytes = 0
        jobs = []
        for (split, k, part, authority), digest in zip(planned.parts, digests):
            for file, sha256 in pending.get(digest, []):
                found = results.get(digest) or _reuse(out_dir, file, sha256, len(part.rows))
                if found is not None:
                    results[digest] = found
            if digest in results:
                reused += 1
                progress_bytes += sum(len(r["payload"]) for r in part.rows)
                report(SealProgress("seal", done=len(results), total=len(planned.parts), bytes_done=progress_bytes,
                                    bytes_total=bytes_total, message=f"{split} part {k} reused"))
                continue
            sources = tuple(part.dataset_roots)  # sorted, as the part's rows are ordered
            jobs.append(PartJob(
                directory=out_dir, digest=digest, options=options, dataset_roots=tuple(part.dataset_roots),
                rows=part.rows, label_payloads=part.label_payloads, authority=authority, profile=profile,
                recordings=tuple(PartRecording(
                    path=by_root[root].file.path, shown=by_root[root].file.shown,
                    source_payload_id=by_root[root].source_payload_id, dataset_root=root,
                    signal_indices=tuple(by_root[root].windows.signal_indices),
                    split=by_root[root].windows.split) for root in sources)))
        sizes = {job.digest: sum(len(r["payload"]) for r in job.rows) for job in jobs}

        def sealed(result: PartResult) -> None:
            nonlocal progress_bytes
            results[result.digest] = result
            progress_bytes += sizes[result.digest]
            report(SealProgress("seal", done=len(results), total=len(planned.parts), bytes_done=progress_bytes,
                                bytes_total=bytes_total))

        _results([executor.submit(seal_planned_part, job) for job in jobs], sealed)
        staged = []
        for (_, _, part, authority), digest in zip(planned.parts, digests):
            result = results[digest]
            staged.append(_Staged(part=part, authority=authority, ids=result.ids, sha256=result.sha256,
                                  size=result.size, temporary=os.path.join(out_dir, result.pending),
                                  seal_seconds=result.seal_seconds, verify_seconds=result.verify_seconds))
        return staged

    # Phase 3: place the parts and commit the manifest, under the directory's lock.
    created_directories = _make_directories(out_dir)
    try:
        with DirectoryLock(out_dir, "seal_corpus"):
            remove_stale_temporaries(out_dir)
            writer = _SetWriter(out_dir, name, planned.policy, planned.schedule, skipped=tuple(skipped))
            try:
                manifest, sealed_parts = _write_set(writer, planned.parts, planned.classes, profile,
                                                    stage_all=stage_all)
            except BaseException:
                writer.undo()
                raise
            for files in _pending_parts(out_dir).values():  # parts of plans no longer asked for
                for file, _ in files:
                    remove_quietly(os.path.join(out_dir, file))
    except BaseException:
        _remove_empty_directories(created_directories)
        raise
    return SealedSet(
        snapshots=tuple(sealed_parts), window_count=planned.window_count, notice="; ".join(planned.notices),
        manifest_path=manifest.path, manifest_sha256=manifest.sha256, classes=planned.classes,
        corpus_id=manifest.corpus_id, partitions=planned.schedule.partitions, skipped=tuple(skipped),
        reused=reused, seconds=time.perf_counter() - started,
    )


def _distinct_names(skipped: list) -> list:
    """Skipped entries whose names (relative to different inputs) coincide
    keep one entry per name, their reasons joined."""
    merged: dict[str, list] = {}
    for file, reason in skipped:
        merged.setdefault(file, []).append(reason)
    return [(file, "; ".join(reasons)) for file, reasons in merged.items()]


class CorpusInputError(SealingError):
    """Input files that cannot be sealed: ``lines`` has one line per file
    (its path and the reason)."""

    def __init__(self, lines: list, text: str):
        super().__init__(text)
        self.lines = list(lines)
