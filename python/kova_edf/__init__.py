"""EDF, EDF+ and BDF recordings into exact kova datasets and training windows.

``read_edf`` ingests one file as a validated :class:`kova.Dataset` plus the
payload bytes of its atoms; ``cut_windows`` cuts fixed-length windows with a
hop and labels them; ``plan_snapshots`` packs the rows of several recordings
into as many training snapshots as their catalogs require.
"""

from ._errors import EdfIngestError
from .ingest import Annotation, EdfRecording, Signal, read_edf
from .windows import (
    ANNOTATION_CONCEPT,
    CATALOG_BYTES,
    CATALOG_RESERVE_BYTES,
    SnapshotPart,
    Window,
    WindowSet,
    annotation_overlap_label,
    assign_split,
    cut_windows,
    plan_snapshots,
    row_catalog_estimate,
    snapshot_notice,
)

__all__ = [
    "ANNOTATION_CONCEPT",
    "CATALOG_BYTES",
    "CATALOG_RESERVE_BYTES",
    "Annotation",
    "EdfIngestError",
    "EdfRecording",
    "Signal",
    "SnapshotPart",
    "Window",
    "WindowSet",
    "annotation_overlap_label",
    "assign_split",
    "cut_windows",
    "plan_snapshots",
    "read_edf",
    "row_catalog_estimate",
    "snapshot_notice",
]
