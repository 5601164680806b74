"""The package's errors: one base, a kind per stage, the former name kept as the base."""

import os

import pytest

import kova_edf
from kova_edf import DeliveryError, EdfIngestError, IngestError, KovaEdfError, SealingError


def test_the_kinds_share_one_base_that_the_former_name_still_catches():
    for kind in (IngestError, SealingError, DeliveryError):
        assert issubclass(kind, KovaEdfError) and issubclass(kind, ValueError)
        assert issubclass(kind, EdfIngestError)
    assert EdfIngestError is KovaEdfError
    assert not issubclass(IngestError, SealingError) and not issubclass(SealingError, DeliveryError)


def test_each_stage_raises_its_own_kind(tmp_path):
    with pytest.raises(IngestError, match="not a regular file"):
        kova_edf.read_edf(tmp_path)
    with pytest.raises(IngestError, match="must be exact"):
        kova_edf.windows.exact_seconds(1.5, "window")
    with pytest.raises(SealingError, match="no window to seal"):
        kova_edf.seal_windows([], tmp_path / "out")
    with pytest.raises(SealingError):
        kova_edf.read_sha256_file(os.fspath(tmp_path))
    with pytest.raises(DeliveryError, match="outside a world"):
        kova_edf.EpochRows(tmp_path / "a.bcs2", "00" * 32, rank=2, world_size=2)
