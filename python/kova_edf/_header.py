"""Exact reading of the fixed-width EDF / BDF header.

Every numeric header field is an ASCII decimal. The scaling of a signal is
taken from that text as an exact :class:`fractions.Fraction`; no field ever
passes through a float, so the digital-to-physical mapping stored in a dataset
is the one the file declares, digit for digit.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from fractions import Fraction

from ._errors import IngestError

MAIN_HEADER_BYTES = 256
SIGNAL_HEADER_BYTES = 256
EDF_VERSION = b"0       "
BDF_VERSION = b"\xffBIOSEMI"
# The largest magnitude an exact number of a dataset may hold (signed 128 bits).
_I128_LIMIT = 1 << 127

# Width of each per-signal field, in the order the header stores them (all
# values of one field for every signal, then the next field).
_SIGNAL_FIELDS = (
    ("label", 16),
    ("transducer", 80),
    ("physical_dimension", 8),
    ("physical_minimum", 8),
    ("physical_maximum", 8),
    ("digital_minimum", 8),
    ("digital_maximum", 8),
    ("prefilter", 80),
    ("samples_per_record", 8),
    ("reserved", 32),
)

_DECIMAL = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]{1,3})?")
_INTEGER = re.compile(r"[+-]?[0-9]+")
# No exact number of a dataset (128-bit numerator and denominator) needs more
# characters; longer text is refused before any conversion.
_DECIMAL_TEXT_LIMIT = 100


@dataclass(frozen=True)
class SignalHeader:
    """One signal of the header, with its numbers exact."""

    index: int
    label: str
    transducer: str
    physical_dimension: str
    prefilter: str
    physical_minimum: Fraction
    physical_maximum: Fraction
    digital_minimum: int
    digital_maximum: int
    samples_per_record: int
    # The header text of each numeric field, right-trimmed, as evidence.
    text: dict

    @property
    def is_annotation(self) -> bool:
        return self.label in ("EDF Annotations", "BDF Annotations")

    @property
    def scale(self) -> Fraction:
        """Physical units per digital step: (pmax - pmin) / (dmax - dmin)."""
        return (self.physical_maximum - self.physical_minimum) / (
            self.digital_maximum - self.digital_minimum
        )

    @property
    def offset(self) -> Fraction:
        """Physical value of digital 0: pmin - dmin * scale."""
        return self.physical_minimum - self.digital_minimum * self.scale


@dataclass(frozen=True)
class FileHeader:
    """The main header and every signal header of one EDF or BDF file."""

    is_bdf: bool
    file_type: str  # "EDF", "EDF+C", "EDF+D", "BDF", "BDF+C", "BDF+D"
    start_date: str
    start_time: str
    header_bytes: int
    record_count: int
    record_duration: Fraction
    signals: tuple

    @property
    def sample_width(self) -> int:
        return 3 if self.is_bdf else 2

    @property
    def element(self) -> str:
        return "i24" if self.is_bdf else "i16"

    @property
    def record_bytes(self) -> int:
        return self.sample_width * sum(s.samples_per_record for s in self.signals)


def _text(raw: bytes, what: str) -> str:
    # Header fields are printable US-ASCII (0x20 to 0x7e), left-justified and
    # padded with spaces.
    if any(b < 0x20 or b > 0x7E for b in raw):
        raise IngestError(f"header field {what} holds a byte outside printable ASCII")
    return raw.decode("ascii").rstrip(" ")


def exact_decimal(text: str, what: str) -> Fraction:
    """The exact value of an ASCII decimal header field."""
    stripped = text.strip(" ")
    if len(stripped) > _DECIMAL_TEXT_LIMIT:
        raise IngestError(f"header field {what} is outside the exact number range: {len(stripped)} characters")
    if not _DECIMAL.fullmatch(stripped):
        raise IngestError(f"header field {what} is not a decimal number: {text!r}")
    value = Fraction(stripped)
    if abs(value.numerator) >= _I128_LIMIT or value.denominator >= _I128_LIMIT:
        raise IngestError(f"header field {what} is outside the exact number range: {text!r}")
    return value


def _integer(text: str, what: str) -> int:
    stripped = text.strip(" ")
    if not _INTEGER.fullmatch(stripped):
        raise IngestError(f"header field {what} is not an integer: {text!r}")
    return int(stripped)


def parse_header(data: bytes, file_size: int) -> FileHeader:
    """Read and check the header at the start of ``data``.

    ``data`` holds at least the header bytes the file declares (more is
    ignored); ``file_size`` is the size of the whole file, which must be
    exactly the header and the declared data records, checked before any
    sample is read.
    """
    if len(data) < MAIN_HEADER_BYTES:
        raise IngestError("not an EDF or BDF file: shorter than the 256-byte header")
    version = data[:8]
    if version == BDF_VERSION:
        is_bdf = True
    elif version == EDF_VERSION:
        is_bdf = False
    else:
        raise IngestError("not an EDF or BDF file: unknown version field")
    start_date = _text(data[168:176], "startdate")
    start_time = _text(data[176:184], "starttime")
    header_bytes = _integer(_text(data[184:192], "number of header bytes"), "number of header bytes")
    reserved = _text(data[192:236], "reserved")
    record_count = _integer(_text(data[236:244], "number of data records"), "number of data records")
    record_duration = exact_decimal(_text(data[244:252], "duration of a data record"), "duration of a data record")
    signal_count = _integer(_text(data[252:256], "number of signals"), "number of signals")
    if signal_count < 1:
        raise IngestError("not an EDF or BDF file: the number of signals is not positive")
    if header_bytes != MAIN_HEADER_BYTES + SIGNAL_HEADER_BYTES * signal_count:
        raise IngestError("not an EDF or BDF file: the header size disagrees with the number of signals")
    if file_size < header_bytes or len(data) < header_bytes:
        raise IngestError("truncated file: the signal headers are incomplete")

    family = "BDF" if is_bdf else "EDF"
    if reserved.startswith(family + "+C"):
        file_type = family + "+C"
    elif reserved.startswith(family + "+D"):
        file_type = family + "+D"
    else:
        file_type = family

    columns = {}
    position = MAIN_HEADER_BYTES
    for name, width in _SIGNAL_FIELDS:
        columns[name] = [
            _text(data[position + i * width : position + (i + 1) * width], f"{name.replace('_', ' ')} of signal {i}")
            for i in range(signal_count)
        ]
        position += width * signal_count

    signals = []
    for i in range(signal_count):
        text = {name: columns[name][i] for name, _ in _SIGNAL_FIELDS}
        where = f"of signal {i} ({text['label']!r})"
        signals.append(
            SignalHeader(
                index=i,
                label=text["label"],
                transducer=text["transducer"],
                physical_dimension=text["physical_dimension"],
                prefilter=text["prefilter"],
                physical_minimum=exact_decimal(text["physical_minimum"], f"physical minimum {where}"),
                physical_maximum=exact_decimal(text["physical_maximum"], f"physical maximum {where}"),
                digital_minimum=_integer(text["digital_minimum"], f"digital minimum {where}"),
                digital_maximum=_integer(text["digital_maximum"], f"digital maximum {where}"),
                samples_per_record=_integer(text["samples_per_record"], f"samples per data record {where}"),
                text=text,
            )
        )
    header = FileHeader(
        is_bdf=is_bdf,
        file_type=file_type,
        start_date=start_date,
        start_time=start_time,
        header_bytes=header_bytes,
        record_count=record_count,
        record_duration=record_duration,
        signals=tuple(signals),
    )
    _check_extent(header, file_size)
    return header


def _check_extent(header: FileHeader, file_size: int) -> None:
    """The file must be exactly its header and the data records it declares:
    a shorter file lost samples, a longer one holds bytes no signal accounts
    for, and either way the header does not describe the file."""
    if any(s.samples_per_record < 1 for s in header.signals):
        raise IngestError("not an EDF or BDF file: a signal has no samples per data record")
    if header.record_duration < 0:
        raise IngestError("not an EDF or BDF file: the data record duration is negative")
    if header.record_count == -1:
        raise IngestError(
            "the number of data records is -1 (unknown): the file was not finished by its writer")
    if header.record_count < 0:
        raise IngestError("the number of data records is negative")
    if header.record_count == 0:
        raise IngestError("the file declares no data records")
    data_bytes = file_size - header.header_bytes
    expected = header.record_count * header.record_bytes
    if data_bytes < expected:
        raise IngestError(
            f"truncated file: {header.record_count} data records of {header.record_bytes} bytes "
            f"declared, {data_bytes} bytes present"
        )
    if data_bytes > expected:
        extra = data_bytes - expected
        raise IngestError(
            f"the file holds {extra} byte{'s' if extra != 1 else ''} beyond the {header.record_count} data "
            f"records of {header.record_bytes} bytes the header declares"
        )
