"""EDF, EDF+ and BDF recordings into exact kova datasets and training windows.

``read_edf`` ingests one file as a validated :class:`kova.Dataset` plus the
payload bytes of its atoms; ``cut_windows`` cuts fixed-length windows with a
hop and labels them; ``plan_snapshots`` packs the rows of several recordings
into as many training snapshots as their catalogs require; ``seal_windows``
seals them as a set of verified snapshot-v4 artifacts named by a manifest,
which ``read_set_manifest`` reads back; ``EpochRows`` delivers one rank's
rows of a compiled epoch, and ``WindowIterableDataset`` (imported on first use,
so that this package needs no torch) does the same as a PyTorch dataset.
"""

from ._errors import DeliveryError, EdfIngestError, IngestError, KovaEdfError, SealingError
from .corpus import CorpusRows, check_corpus_receipt, corpus_epoch
from .corpus_seal import CorpusInputError, SealProgress, find_inputs, seal_corpus
from .delivery import EpochRows, Row, check_union, row_ids_sha256
from .ingest import Annotation, EdfRecording, Signal, read_edf
from .manifest import SET_SCHEMA, SetManifest, SetPart, read_set_manifest
from .seal import SealedSet, SealedSnapshot, read_sha256_file, seal_windows
from .windows import (
    ANNOTATION_CONCEPT,
    CATALOG_BYTES,
    CATALOG_RESERVE_BYTES,
    Channel,
    SnapshotPart,
    Window,
    WindowSet,
    annotation_overlap_label,
    assign_split,
    assign_splits,
    cut_windows,
    plan_snapshots,
    snapshot_notice,
)

__all__ = [
    "ANNOTATION_CONCEPT",
    "CATALOG_BYTES",
    "CATALOG_RESERVE_BYTES",
    "Annotation",
    "Channel",
    "CorpusInputError",
    "CorpusRows",
    "DeliveryError",
    "EdfIngestError",
    "EdfRecording",
    "IngestError",
    "KovaEdfError",
    "EpochRows",
    "Row",
    "SET_SCHEMA",
    "SealProgress",
    "SealedSet",
    "SealingError",
    "SealedSnapshot",
    "SetManifest",
    "SetPart",
    "WindowIterableDataset",
    "Signal",
    "SnapshotPart",
    "Window",
    "WindowSet",
    "annotation_overlap_label",
    "assign_split",
    "assign_splits",
    "check_corpus_receipt",
    "check_union",
    "corpus_epoch",
    "cut_windows",
    "find_inputs",
    "plan_snapshots",
    "read_edf",
    "read_set_manifest",
    "read_sha256_file",
    "row_ids_sha256",
    "seal_corpus",
    "seal_windows",
    "snapshot_notice",
]


def __getattr__(name):
    # The PyTorch adapter imports torch, so it loads only when asked for.
    if name == "WindowIterableDataset":
        from .torch_data import WindowIterableDataset

        return WindowIterableDataset
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
