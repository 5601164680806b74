"""EDF, EDF+ and BDF recordings as exact kova datasets.

One file becomes one dataset with one recording. Each ordinary signal of the
file becomes its own stream, because a signal-block atom carries exactly one
calibration and EDF scales every signal separately: one stream per signal keeps
every signal's scale, offset and unit exact. Every stream refers to the one
clock of the recording (seconds from the start of the file), and has a channel
basis of one channel whose source keys name the EDF signal. The atom of a
stream is a signal block on a regular time axis whose rate is the samples per
data record over the record duration, both exact from the header text; its
payload is the recorded digital samples, ``i16`` little-endian for EDF and
``i24`` little-endian for BDF, byte for byte as the file stores them, so
nothing is rescaled or clipped.

A dataset built from canonical JSON carries no payload bytes, so the payload of
each atom is returned beside the dataset with its payload identity.

The file is read once, into memory, through a descriptor opened only after
the path was found to name a regular file (a FIFO, a device or a directory is
refused before anything could block on it). The header is read by this package
from its text (pyEDFlib reports header numbers as floats), and the file's size
must be exactly the header and the data records it declares: a record count of
-1 ("unknown", as while a file is still being recorded) is refused, since
deriving the count from the size would accept a file whose writer never
finished it. The samples are read with pyEDFlib (EDF, EDF+, BDF and BDF+, the
stored digital values without clipping), from the very file that was opened,
and must equal the file's bytes of each signal, so every payload is the file's
own bytes. The annotations are read by this package from the TALs of every
annotation signal (see ``_tal``), with exact times and texts kept byte for byte.
"""

from __future__ import annotations

import os
import re
import stat
from collections.abc import Sequence
from dataclasses import dataclass
from fractions import Fraction
from typing import Any

import numpy as np

import kova

from ._errors import IngestError, KovaEdfError
from ._header import FileHeader, SignalHeader, parse_header
from ._keys import object_id
from ._tal import read_annotations

# The uncertainty stated for every annotation time in a dataset.
ANNOTATION_TIME_UNIT = Fraction(1, 10_000_000)
CLOCK_KIND = "kova:clock/device"
RAW_ENCODING = "kova:encoding/raw"
CHANNEL_CONCEPT_PREFIX = "edf:signal/"
ANNOTATION_CONCEPT_PREFIX = "edf:annotation/"
DEFAULT_MODALITY = "kova:modality/biosignal"
# EDF+ signal-type prefixes of a label ("EEG Fpz-Cz", "ECG", ...) and the modality they name.
_SIGNAL_TYPES = {
    "EEG": "eeg", "ECG": "ecg", "EOG": "eog", "ERG": "erg", "EMG": "emg", "MEG": "meg",
    "MCG": "mcg", "EP": "ep", "TEMP": "temperature", "RESP": "respiration", "SAO2": "sao2",
    "LIGHT": "light", "SOUND": "sound", "EVENT": "event",
}
_CONCEPT_SAFE = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-./")
_I128_LIMIT = 1 << 127

# A member of a canonical JSON document: its values are JSON values of any kind.
JsonObject = dict[str, Any]


@dataclass(frozen=True)
class Annotation:
    """One EDF+ annotation, with exact times in seconds from the start of the first data record
    (the recording's first sample), and its text exactly as the file holds it."""

    onset: Fraction
    duration: Fraction | None
    text: str

    @property
    def end(self) -> Fraction:
        return self.onset + (self.duration or 0)


@dataclass(frozen=True)
class Signal:
    """One ingested signal: its stream, atom, exact scaling and payload."""

    index: int  # position among the file's signals, annotation signals included
    label: str
    unit: str
    scale: Fraction
    offset: Fraction
    sample_rate: Fraction  # samples per second
    sample_count: int
    element: str  # "i16" or "i24"
    stream_id: str
    atom_id: str
    channel_basis_id: str
    payload: bytes  # digital samples, little-endian, as stored
    payload_id: str  # kova.payload_content_id(element, payload)
    header: SignalHeader

    def __repr__(self) -> str:
        # The payload is the whole signal: a repr shows what it is, not its bytes.
        return (f"Signal({self.index}, {self.label!r}, {self.sample_rate} Hz, {self.sample_count} samples, "
                f"{self.element}, unit {self.unit!r}, scale {self.scale}, offset {self.offset})")

    def digital_samples(self) -> np.ndarray:
        """The digital samples as int32 (a copy; the payload stays as stored)."""
        if self.element == "i16":
            return np.frombuffer(self.payload, dtype="<i2").astype(np.int32)
        raw = np.frombuffer(self.payload, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        value = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
        return np.where(value >= 1 << 23, value - (1 << 24), value).astype(np.int32)


@dataclass(frozen=True)
class EdfRecording:
    """A validated kova dataset for one file, with the payload bytes of its atoms."""

    dataset: kova.Dataset
    file_type: str
    record_count: int
    record_duration: Fraction
    signals: tuple[Signal, ...]  # in file order
    annotations: tuple[Annotation, ...]  # in onset order
    source_payload_id: str  # payload identity of the whole file as "bytes"
    clock_id: str
    recording_id: str
    source_name: str  # the file's name as the recording's source keys record it ("edf.file")

    def __repr__(self) -> str:
        seconds = self.record_count * self.record_duration
        return (f"EdfRecording({self.source_name!r}, {self.file_type}, {len(self.signals)} signals, "
                f"{len(self.annotations)} annotations, {seconds} s, content_id {self.content_id[:12]}...)")

    @property
    def content_id(self) -> str:
        return self.dataset.content_id()

    @property
    def payloads(self) -> dict:
        """Payload identity -> payload bytes, one entry per atom."""
        return {s.payload_id: s.payload for s in self.signals}

    def signal(self, label: str) -> Signal:
        matches = [s for s in self.signals if s.label == label]
        if len(matches) != 1:
            raise KeyError(label)
        return matches[0]


def read_edf(path, *, source_name: str | None = None) -> EdfRecording:
    """Ingest one EDF, EDF+ (continuous) or BDF file as a validated dataset.

    ``path`` is a ``str``, ``bytes`` or path-like object (bytes are decoded as
    the file system does). ``source_name`` names the file in the recording's
    source keys (default: the file's base name, which must then be valid
    UTF-8). Any file that cannot be represented exactly raises
    :class:`KovaEdfError` with a one-line message naming the file.
    """
    path = os.fsdecode(os.fspath(path))
    name, problem = os.path.basename(path), None
    if "\0" in path:
        problem = "the path holds a NUL character"
    elif source_name is None:
        if not _is_unicode(name):
            problem = "the file name is not valid UTF-8: give source_name= to name the file"
    elif isinstance(source_name, str) and _is_unicode(source_name):
        name = str.__str__(source_name)
    else:
        problem = "source_name must be a string of valid Unicode"
    shown = name if name.isprintable() and _is_unicode(name) else repr(name)[1:-1]
    try:
        if problem:
            raise IngestError(problem)
        return _read(path, name)
    except KovaEdfError as error:
        raise IngestError(f"cannot ingest {shown}: {error}") from None
    except OSError as error:
        raise IngestError(f"cannot ingest {shown}: {error.strerror or error}") from None


def _is_unicode(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


_FILE_KINDS = (
    (stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"),
)


def _require_regular(mode: int) -> None:
    if not stat.S_ISREG(mode):
        kind = next((text for test, text in _FILE_KINDS if test(mode)), "another kind of file")
        raise IngestError(f"not a regular file but {kind}")


def _open_regular(path: str) -> int:
    """A read-only descriptor of the regular file at ``path``.

    The path is examined before it is opened, and opened without waiting (a
    FIFO put in its place meanwhile does not block the open); what was opened
    is examined again, so only a regular file is ever read.
    """
    _require_regular(os.stat(path).st_mode)
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        _require_regular(os.fstat(descriptor).st_mode)
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


def _descriptor_path(descriptor: int, path: str) -> str:
    # Another reader given this name opens the file already open, not
    # whatever the path names by then.
    opened = f"/proc/self/fd/{descriptor}"
    return opened if os.path.exists(opened) else path


def _read(path: str, source_name: str) -> EdfRecording:
    descriptor = _open_regular(path)
    try:
        with open(descriptor, "rb", closefd=False) as handle:
            data = handle.read()
        header = parse_header(data, len(data))
        if header.file_type.endswith("+D"):
            raise IngestError(
                f"{header.file_type} files are discontinuous; only continuous recordings are ingested"
            )
        # Only EDF+ and BDF+ give the annotation label its meaning.
        plus = "+" in header.file_type
        ordinary = [s for s in header.signals if not (plus and s.is_annotation)]
        if not ordinary:
            raise IngestError("the file holds no ordinary signal")
        if header.record_duration == 0:
            raise IngestError("the data record duration is zero")
        for s in ordinary:
            _check_scaling(s)
        records = np.frombuffer(data, dtype=np.uint8, offset=header.header_bytes).reshape(
            header.record_count, header.record_bytes)
        spans, position = {}, 0
        for s in header.signals:
            spans[s.index] = (position, position + header.sample_width * s.samples_per_record)
            position = spans[s.index][1]
        annotations = [
            Annotation(onset=onset, duration=duration, text=text)
            for onset, duration, text in read_annotations(
                records, [spans[s.index] for s in header.signals if plus and s.is_annotation],
                header.record_duration)
        ]
        annotations.sort(key=lambda a: (a.onset, a.end, a.text.encode("utf-8")))
        # Each signal's samples, as the file stores them: its bytes of every record in turn.
        payloads = [records[:, slice(*spans[s.index])].tobytes() for s in ordinary]
        _check_with_pyedflib(_descriptor_path(descriptor, path), header, ordinary, payloads)
        source_payload_id = kova.payload_content_id("bytes", data)
    finally:
        os.close(descriptor)
    del data, records
    return _build(header, ordinary, payloads, annotations, source_payload_id, source_name)


def _check_scaling(s: SignalHeader) -> None:
    where = f"signal {s.index} ({s.label!r})"
    if s.digital_maximum <= s.digital_minimum:
        raise IngestError(f"{where} has a digital maximum not above its digital minimum")
    if s.physical_maximum == s.physical_minimum:
        raise IngestError(f"{where} has equal physical minimum and maximum")


def _check_with_pyedflib(path: str, header: FileHeader, ordinary: list, payloads: list) -> None:
    """Reads the samples with pyEDFlib and checks that they are the file's bytes of each signal."""
    try:
        import pyedflib
    except ImportError:
        raise IngestError("the EDF reader pyEDFlib is not installed (pip install pyedflib)") from None
    try:
        reader = pyedflib.EdfReader(path)
    except OSError as error:
        # pyEDFlib reports a refused file as OSError with its own explanation.
        message = str(error).strip().splitlines()[-1] if str(error).strip() else "unreadable file"
        message = message.removeprefix(path + ": ")
        raise IngestError(f"the EDF reader refused the file: {message}") from None
    try:
        labels = [str(x) for x in reader.getSignalLabels()]
        if labels != [s.label.strip() for s in ordinary] and labels != [s.label for s in ordinary]:
            raise IngestError("the EDF reader sees other signals than the header declares")
        if reader.datarecords_in_file != header.record_count:
            raise IngestError("the EDF reader sees another number of data records than the header declares")
        for position, (s, payload) in enumerate(zip(ordinary, payloads)):
            expected = header.record_count * s.samples_per_record
            if reader.samples_in_file(position) != expected:
                raise IngestError(f"signal {s.index} ({s.label!r}) holds an unexpected number of samples")
            values = reader.readSignal(position, digital=True)
            if values.shape != (expected,):
                raise IngestError(f"signal {s.index} ({s.label!r}) could not be read completely")
            if _payload(values, header.is_bdf) != payload:
                raise IngestError(
                    f"the EDF reader's samples of signal {s.index} ({s.label!r}) are not the file's bytes; "
                    "was the file changed while it was read?")
    finally:
        reader.close()


def _payload(values: np.ndarray, bdf: bool) -> bytes:
    if not bdf:
        if values.min(initial=0) < -(1 << 15) or values.max(initial=0) >= 1 << 15:
            raise IngestError("a digital sample is outside the 16-bit range")
        return values.astype("<i2").tobytes()
    if values.min(initial=0) < -(1 << 23) or values.max(initial=0) >= 1 << 23:
        raise IngestError("a digital sample is outside the 24-bit range")
    # The low three bytes of each little-endian 32-bit value are the packed 24-bit sample.
    return np.ascontiguousarray(values.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3]).tobytes()


def exact_number(value: Fraction) -> JsonObject:
    """The canonical JSON form of an exact number: an integer or a reduced rational."""
    value = Fraction(value)
    if abs(value.numerator) >= _I128_LIMIT or value.denominator >= _I128_LIMIT:
        raise IngestError(f"the exact number {value} is outside the 128-bit range")
    if value.denominator == 1:
        return {"$integer": str(value.numerator)}
    return {"$rational": [str(value.numerator), str(value.denominator)]}


def _rational(value: Fraction) -> JsonObject:
    value = Fraction(value)
    exact_number(value)  # range check
    return {"$rational": [str(value.numerator), str(value.denominator)]}


def concept_text(prefix: str, text: str) -> str:
    """A concept identifier that names ``text`` injectively: every byte of its
    UTF-8 form outside letters, digits, "-", "." and "/" is written as "_" and
    two lower-case hexadecimal digits."""
    return prefix + "".join(
        chr(b) if b in _CONCEPT_SAFE else f"_{b:02x}" for b in text.encode("utf-8")
    )


def modality_of(label: str) -> str:
    head = re.split(r"[ \-_:]", label.strip(), maxsplit=1)[0].upper()
    kind = _SIGNAL_TYPES.get(head)
    return f"kova:modality/{kind}" if kind else DEFAULT_MODALITY


def _key(namespace: str, value: str) -> JsonObject:
    return {"namespace": namespace, "value": value}


def _sorted_keys(keys: list[JsonObject]) -> list[JsonObject]:
    return sorted(keys, key=lambda k: (k["namespace"].encode("utf-8"), k["value"].encode("utf-8")))


def _by_id(members: list[JsonObject]) -> list[JsonObject]:
    return sorted(members, key=lambda member: str(member["id"]))


def _build(header: FileHeader, ordinary: Sequence[SignalHeader], payloads: Sequence[bytes],
           annotations: Sequence[Annotation], source_payload_id: str, source_name: str) -> EdfRecording:
    def oid(kind: str, index: int = 0) -> str:
        return object_id(source_payload_id, kind, index)

    dataset_id, recording_id, clock_id = oid("dataset"), oid("recording"), oid("clock")
    signals: list[Signal] = []
    streams: list[JsonObject] = []
    atoms: list[JsonObject] = []
    bases: list[JsonObject] = []
    for s, payload in zip(ordinary, payloads):
        stream_id, atom_id, basis_id = oid("stream", s.index), oid("atom", s.index), oid("channel-basis", s.index)
        payload_id = kova.payload_content_id(header.element, payload)
        count = header.record_count * s.samples_per_record
        rate = Fraction(s.samples_per_record) / header.record_duration
        signals.append(Signal(
            index=s.index, label=s.label, unit=s.physical_dimension, scale=s.scale, offset=s.offset,
            sample_rate=rate, sample_count=count, element=header.element, stream_id=stream_id,
            atom_id=atom_id, channel_basis_id=basis_id, payload=payload, payload_id=payload_id, header=s,
        ))
        streams.append({
            "atoms": [atom_id], "channel_basis_id": basis_id, "clock_id": clock_id, "id": stream_id,
            "modality": modality_of(s.label), "policy_id": None, "recording_id": recording_id,
        })
        atoms.append({
            "calibration": {"offset": exact_number(s.offset), "scale": exact_number(s.scale), "unit": s.physical_dimension},
            "id": atom_id,
            "kind": "signal-block",
            "payload": {
                "byte_order": "little", "content_id": payload_id, "element": header.element,
                "encoding": RAW_ENCODING, "layout": "dense-row-major",
                "logical_bytes": len(payload), "media_type": None, "shape": [1, count],
            },
            "presence": "present",
            "time_axis": {"regular": {"rate": exact_number(rate), "samples": count, "start": {"$integer": "0"}}},
        })
        channel_keys = [_key("edf.signal", s.label), _key("edf.signal-index", str(s.index))]
        channel_keys += [_key("edf." + field.replace("_", "-"), s.text[field]) for field in (
            "physical_minimum", "physical_maximum", "digital_minimum", "digital_maximum")]
        if s.transducer:
            channel_keys.append(_key("edf.transducer", s.transducer))
        if s.prefilter:
            channel_keys.append(_key("edf.prefilter", s.prefilter))
        bases.append({
            "channels": [{
                "concept": concept_text(CHANNEL_CONCEPT_PREFIX, s.label),
                "coordinate_frame_id": None,
                "source_keys": _sorted_keys(channel_keys),
            }],
            "construction": None,
            "id": basis_id,
            "reference": "unknown",
        })
    events: list[JsonObject] = [{
        "clock_id": clock_id,
        "end": _rational(a.end),
        "id": oid("event", i),
        "kind": concept_text(ANNOTATION_CONCEPT_PREFIX, a.text),
        "start": _rational(a.onset),
        "uncertainty": _rational(ANNOTATION_TIME_UNIT),
    } for i, a in enumerate(annotations)]
    recording = {
        "id": recording_id,
        "source_keys": _sorted_keys([
            _key("edf.file", source_name), _key("edf.format", header.file_type),
            _key("edf.startdate", header.start_date), _key("edf.starttime", header.start_time),
        ]),
        "streams": sorted(str(s["id"]) for s in streams),
    }
    clock = {
        "id": clock_id, "kind": CLOCK_KIND, "offset": {"$integer": "0"}, "parent_id": None,
        "rate": {"$integer": "1"}, "uncertainty": {"$integer": "0"},
    }
    document = empty_document(dataset_id)
    document.update({
        "recordings": [recording],
        "streams": _by_id(streams),
        "atoms": _by_id(atoms),
        "channel_bases": _by_id(bases),
        "clocks": [clock],
        "events": _by_id(events),
        "source_capsules": [{
            "content_id": source_payload_id,
            "media_type": "application/x-bdf" if header.is_bdf else "application/x-edf",
            "source": _key("edf.file", source_name),
        }],
    })
    try:
        dataset = kova.Dataset.from_canonical_json(canonical_bytes(document))
    except ValueError as error:
        raise IngestError(f"the recording does not form a valid dataset: {' '.join(str(error).split())}") from None
    return EdfRecording(
        dataset=dataset, file_type=header.file_type, record_count=header.record_count,
        record_duration=header.record_duration, signals=tuple(signals), annotations=tuple(annotations),
        source_payload_id=source_payload_id, clock_id=clock_id, recording_id=recording_id,
        source_name=source_name,
    )


_COLLECTIONS = (
    "subjects", "patients", "sessions", "acquisitions", "devices", "sensors", "channels",
    "concept_dictionaries", "source_relationships", "clock_relations", "frame_transforms", "events",
    "derived_artifacts", "recordings", "streams", "atoms", "clocks", "coordinate_frames",
    "channel_bases", "policies", "proofs", "derivations", "fidelity", "source_capsules",
    "observed_execution",
)


def empty_document(dataset_id: str) -> JsonObject:
    document: JsonObject = {name: [] for name in _COLLECTIONS}
    document["semantic_version"] = "1"
    document["dataset_id"] = dataset_id
    return document


def canonical_bytes(document: JsonObject) -> bytes:
    """The module's canonical JSON of ``document`` (compact, members in byte
    order, raw UTF-8): the one writer of every document this package writes."""
    return kova.training_canonical_json(document)
