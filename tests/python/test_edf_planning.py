"""Snapshot planning by the module's exact catalog size.

Every planned part's exact sealing request (rows, label associations, roots, spec, semantic documents and
sampler, built as sealing builds them) measures within the catalog bound in force, the next row would not,
and the parts seal. The sizes are the module's (``kova.training_snapshot_catalog_bytes``): no model of the
catalog layout is kept in Python, which the tests show by steering the module's answer."""

import random

import pytest

import kova

pyedflib = pytest.importorskip("pyedflib")
import kova_edf  # noqa: E402
from kova_edf import cut_windows, plan_snapshots, read_edf, seal_windows  # noqa: E402
from kova_edf import seal as seal_module  # noqa: E402
from kova_edf.windows import SnapshotPart  # noqa: E402
from edf_util import write_small_edf  # noqa: E402

LIMITS = kova.limits()
CATALOG_MESSAGE = "training snapshot metadata exceeds the KOVA BCS2 catalog resource bound"


def own_label(start, end, annotations):
    """A label text of 45 characters of its own for every window."""
    return "window starting at second %026d" % int(start)


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    return read_edf(write_small_edf(tmp_path_factory.mktemp("long") / "long.edf", seconds=36_000, rate=1))


def sizes_of(window_sets, **options):
    """(split, part, exact catalog size of its sealing request, size with the next row added) of each
    planned part, the next row being the first row of the split's following part (None for a last part)."""
    planned = seal_module.plan_set(list(window_sets), "windows", **dict(DEFAULTS, **options))
    measured = []
    for index, (split, k, part, authority) in enumerate(planned.parts):
        size = planned.catalog_bytes(split, part)
        following = planned.parts[index + 1] if index + 1 < len(planned.parts) else None
        grown = None
        if following is not None and following[0] == split:
            grown = seal_module.measure_prefix(planned, index, len(part.rows) + 1)
        measured.append((split, part, size, grown))
    return planned, measured


DEFAULTS = dict(sampler="stratified", epoch_multiple=1, seed=0, partitions=64,
                authorized_purpose=seal_module.DEFAULT_PURPOSE, catalog_bytes=kova_edf.CATALOG_BYTES,
                reserve_bytes=0)


def test_windows_with_a_label_each_seal_in_parts_that_fit(long_recording, tmp_path):
    """24,000 windows, each with its own 45-character label: a class entry, a stratum and a label payload
    per window. The plan follows the exact size, and every part seals."""
    windows = cut_windows(long_recording, window=1, hop=1, label_rule=own_label)
    windows = kova_edf.WindowSet(**{**windows.__dict__, "windows": windows.windows[:24_000],
                                    "rows": windows.rows[:24_000], "label_payloads": windows.label_payloads[:24_000]})
    assert len({w.label for w in windows.windows}) == 24_000
    sealed = seal_windows([windows], tmp_path)
    assert sum(s.row_count for s in sealed.snapshots) == 24_000
    assert len(sealed.snapshots) >= 2
    for snapshot in sealed.snapshots:
        with open(snapshot.path, "rb") as artifact:
            header = artifact.read(128)
        assert int.from_bytes(header[64:72], "little") <= LIMITS["catalog_bytes"]
    parts = plan_snapshots([windows])
    assert [len(p.rows) for p in parts] == [s.row_count for s in sealed.snapshots]
    for part in parts:
        assert part.catalog_bytes <= LIMITS["catalog_bytes"]
