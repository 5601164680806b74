"""The annotations of EDF+ and BDF+ files, read exactly from their TALs.

In every data record, each annotation signal holds time-stamped annotation
lists (TALs), then zero bytes up to the signal's end. One TAL is

    onset [0x15 duration] 0x14 (text 0x14)... 0x00

where ``onset`` is "+" or "-" and a decimal number of seconds from the start
time in the header, ``duration`` an unsigned decimal number of seconds, and
each ``text`` one annotation in UTF-8. The TALs of every annotation signal of
a record are read, in signal order.

The first TAL of the first annotation signal of every data record keeps time:
its first text is empty and its onset is the time at which the record starts.
It is not an annotation; texts after its empty one are. A TAL that holds
nothing but a time stamp (no duration, no text or one empty text), as some
writers put at the head of every annotation signal, is not an annotation
either. Every other text is an annotation, kept byte for byte.

Times are exact: onsets and durations are taken from their decimal text, and
onsets are returned relative to the start of the first data record, the time
of the recording's first sample (the header's start time holds whole seconds
only). A record that does not start where a continuous recording puts it,
text that is not UTF-8 or a TAL that does not follow the form above is refused:
nothing is dropped or replaced without notice.
"""

from __future__ import annotations

import re
from fractions import Fraction

from ._errors import IngestError

_ONSET = re.compile(rb"[+-][0-9]+(?:\.[0-9]*)?")
# Most records hold a time stamp and nothing else: read in one step.
_STAMP_ALONE = re.compile(rb"([+-][0-9]{1,40}(?:\.[0-9]{0,40})?)\x14\x14\x00+")
# No exact time of a dataset (128-bit numerator and denominator) needs more
# characters; longer text is refused before any conversion.
_TIME_TEXT_LIMIT = 100
_DURATION = re.compile(rb"[0-9]+(?:\.[0-9]*)?")
_TIME_SEPARATOR = b"\x15"
_TEXT_END = b"\x14"
_TAL_END = b"\x00"


def seconds_text(value: Fraction) -> str:
    """A number of seconds as a decimal when it is one, else as a fraction."""
    rest, twos, fives = value.denominator, 0, 0
    while rest % 2 == 0:
        rest, twos = rest // 2, twos + 1
    while rest % 5 == 0:
        rest, fives = rest // 5, fives + 1
    if rest != 1:
        return str(value)
    digits = max(twos, fives)
    scaled = abs(value.numerator) * 10**digits // value.denominator
    sign, whole = ("-" if value < 0 else ""), str(scaled).rjust(digits + 1, "0")
    return sign + whole if not digits else f"{sign}{whole[:-digits]}.{whole[-digits:]}"


def _shown(raw: bytes) -> str:
    return raw.decode("ascii", "backslashreplace")


def _tals(raw: bytes, record: int) -> list:
    """The TALs of one annotation signal in one record: (onset text, duration, texts)."""
    if raw[-1:] not in (b"", _TAL_END):
        raise IngestError(f"annotation list in data record {record} is not terminated")
    tals = []
    for tal in raw.split(_TAL_END):
        if not tal:
            continue  # the zero bytes after the last TAL
        if not tal.endswith(_TEXT_END):
            raise IngestError(f"annotation list in data record {record} is not terminated")
        stamp, *texts = tal[:-1].split(_TEXT_END)
        onset_text, separator, duration_text = stamp.partition(_TIME_SEPARATOR)
        for what, text in (("onset", onset_text), ("duration", duration_text)):
            if len(text) > _TIME_TEXT_LIMIT:
                raise IngestError(
                    f"annotation {what} in data record {record} is {len(text)} characters long, "
                    "more than an exact time holds")
        if not _ONSET.fullmatch(onset_text):
            raise IngestError(
                f"annotation onset in data record {record} is not a TAL time: {_shown(onset_text)!r}")
        duration = None
        if separator:
            if not _DURATION.fullmatch(duration_text):
                raise IngestError(
                    f"annotation duration in data record {record} is not a TAL duration: {_shown(duration_text)!r}")
            duration = Fraction(duration_text.decode("ascii"))
        try:
            decoded = [text.decode("utf-8") for text in texts]
        except UnicodeDecodeError:
            raise IngestError(f"annotation text in data record {record} is not valid UTF-8") from None
        tals.append((onset_text, duration, decoded))
    return tals


def _scaled(text: bytes) -> tuple:
    """A TAL time as (n, d): the value n / 10**d, in integers only (records are many)."""
    whole, _, fraction = text.partition(b".")
    return int(whole + fraction), len(fraction)


class _Timeline:
    """The start a continuous recording gives each data record, after the first."""

    def __init__(self, first: bytes, record_duration: Fraction):
        self.first = Fraction(first.decode("ascii"))
        self.start, self.digits = _scaled(first)
        step = record_duration * 10**self.digits
        while step.denominator != 1:  # a decimal duration: a few more digits make it whole
            if self.digits > 200:
                raise IngestError("the data record duration is not a decimal number of seconds")
            self.start, self.digits, step = self.start * 10, self.digits + 1, step * 10
        self.step = int(step)

    def check(self, stamp: bytes, record: int) -> None:
        value, digits = _scaled(stamp)
        expected = self.start + record * self.step
        if digits <= self.digits:
            value *= 10 ** (self.digits - digits)
        else:
            expected *= 10 ** (digits - self.digits)
        if value != expected:
            raise IngestError(
                f"data record {record} starts at {seconds_text(Fraction(stamp.decode('ascii')))} s, not at "
                f"{seconds_text(Fraction(expected, 10**max(digits, self.digits)))} s as in a continuous recording")


def read_annotations(records, spans: list, record_duration: Fraction) -> list:
    """The annotations of a continuous recording as (onset, duration, text).

    ``records`` is the data of every record, one row per record (a 2-D uint8
    array); ``spans`` holds the (first, end) byte columns of each annotation
    signal within a record, in signal order. ``record_duration`` is a finite
    decimal (it comes from decimal text).
    """
    if not spans:
        return []
    signals = [(records[:, first:end].tobytes(), end - first) for first, end in spans]
    annotations: list = []
    timeline: _Timeline | None = None
    for record in range(len(records)):
        for position, (data, width) in enumerate(signals):
            raw = data[record * width:(record + 1) * width]
            alone = _STAMP_ALONE.fullmatch(raw)
            if alone and timeline is not None:
                if position == 0:
                    timeline.check(alone.group(1), record)
                continue
            tals = _tals(raw, record)
            if position == 0:
                if not tals or tals[0][2][:1] != [""]:
                    raise IngestError(f"data record {record} does not start with a time-keeping annotation")
                stamp, duration, texts = tals[0]
                tals[0] = (stamp, duration, texts[1:])
                if timeline is None:
                    timeline = _Timeline(stamp, record_duration)
                else:
                    timeline.check(stamp, record)
            assert timeline is not None  # set by the first record's first signal
            for onset, duration, texts in tals:
                if duration is None and texts in ([], [""]):
                    continue  # a time stamp alone
                at = Fraction(onset.decode("ascii")) - timeline.first
                annotations += [(at, duration, text) for text in texts]
    return annotations
