"""Suite-wide hooks.

`make asan-python` runs this suite against a kova built with AddressSanitizer
and UndefinedBehaviorSanitizer, the sanitizer runtime preloaded into the
interpreter, and sets KOVA_UNDER_ASAN=1. Tests that cannot hold there carry a
marker saying why, and are skipped or adjusted; everything else runs unchanged.

- `allocation_failure`: the test limits a child's address space and expects the
  failed allocation to surface as MemoryError. The sanitizer's operator new
  reports "allocator is out of memory" and aborts the process instead of
  throwing std::bad_alloc, so no allocation failure inside the extension can
  reach Python there: skipped under the sanitizers.
- `launches_torch`: the test launches torch.distributed. Each launch starts
  several interpreters that import torch within a fixed timeout, and unwinding
  every allocation exactly makes torch's import alone take most of that time,
  so the launched processes unwind by frame pointers and skip the leak check at
  exit; memory errors and undefined behaviour still stop them. The same store
  reads are leak-checked in the test process itself.
"""

import os

import pytest

UNDER_ASAN = os.environ.get("KOVA_UNDER_ASAN") == "1"


def pytest_configure(config):
    config.addinivalue_line("markers", "allocation_failure: expects a failed allocation to become MemoryError")
    config.addinivalue_line("markers", "launches_torch: launches torch.distributed worker processes")


@pytest.fixture(autouse=True)
def _light_sanitizer_for_torch_launches(request, monkeypatch):
    if UNDER_ASAN and request.node.get_closest_marker("launches_torch"):
        options = os.environ.get("ASAN_OPTIONS", "")
        monkeypatch.setenv("ASAN_OPTIONS", options + ":fast_unwind_on_malloc=1:detect_leaks=0")


def pytest_report_header(config):
    if UNDER_ASAN:
        import kova

        return f"kova under AddressSanitizer: {kova.__file__}"
    return None


def pytest_collection_modifyitems(config, items):
    if not UNDER_ASAN:
        return
    skip = pytest.mark.skip(reason="under AddressSanitizer a failed allocation aborts instead of raising "
                                   "std::bad_alloc, so it cannot become MemoryError")
    for item in items:
        if item.get_closest_marker("allocation_failure"):
            item.add_marker(skip)
