"""Suite-wide hooks.

`make asan-python` runs this suite against a kova built with AddressSanitizer
and UndefinedBehaviorSanitizer, the sanitizer runtime preloaded into the
interpreter, and sets KOVA_UNDER_ASAN=1. A few tests cannot hold there and are
skipped with their reason; everything else runs unchanged.
"""

import os

import pytest

UNDER_ASAN = os.environ.get("KOVA_UNDER_ASAN") == "1"

# Tests that limit a child's address space and expect the failed allocation to
# surface as MemoryError. The sanitizer's operator new reports "allocator is
# out of memory" and aborts the process instead of throwing std::bad_alloc, so
# no allocation failure inside the extension can reach Python there.
REAL_ALLOCATION_FAILURE = {
    "test_dataset_hostile_inputs.py": {
        "test_reader_buffers_beyond_the_limit_are_memory_error",
        "test_running_out_of_memory_anywhere_is_memory_error",
    },
    "test_execute.py": {"test_out_of_memory_is_memory_error"},
    "test_store.py": {"test_sealing_out_of_memory_is_memory_error"},
    "test_training_decision_log.py": {"test_out_of_memory_is_memory_error"},
    "test_training_plans.py": {"test_allocation_failure_is_a_memory_error_not_an_abort"},
    "test_training_semantic.py": {"test_reader_out_of_memory_is_a_memory_error_not_a_verdict_on_the_document"},
}


# Tests that launch torch.distributed: each launch starts several interpreters
# that import torch, within a fixed timeout. Unwinding every allocation exactly
# makes torch's import alone take most of that time, so the launched processes
# unwind by frame pointers and skip the leak check at exit; memory errors and
# undefined behaviour still stop them. The same store reads are leak-checked
# in the test process itself.
LAUNCHES_TORCH = {
    "test_edf_training.py": {"test_ddp_example_trains_on_two_processes_stops_and_resumes_on_one"},
}


def listed(item, table):
    return getattr(item, "originalname", item.name) in table.get(item.path.name, ())


@pytest.fixture(autouse=True)
def _light_sanitizer_for_torch_launches(request, monkeypatch):
    if UNDER_ASAN and listed(request.node, LAUNCHES_TORCH):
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
        if listed(item, REAL_ALLOCATION_FAILURE):
            item.add_marker(skip)
