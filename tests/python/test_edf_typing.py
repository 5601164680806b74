"""kova_edf, its examples and its benchmark type-check against the module's stub."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.skipif(os.environ.get("KOVA_UNDER_ASAN") == "1", reason="type checking runs no kova code")
def test_kova_edf_and_its_examples_type_check(pytestconfig, tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed")
    pytest.importorskip("torch", reason="torch is not installed: its types are part of the check")
    # The pytest cache keeps mypy's cache between runs where the cache plugin is on.
    cache = pytestconfig.cache.mkdir("mypy") if getattr(pytestconfig, "cache", None) else tmp_path
    env = dict(os.environ, MYPYPATH=os.pathsep.join([os.path.join(ROOT, "src", "python"), os.path.join(ROOT, "python")]))
    targets = [os.path.join(ROOT, *p) for p in (("python", "kova_edf"), ("examples", "edf_demo.py"),
                                                 ("examples", "train_ddp.py"), ("examples", "demo.py"),
                                                 ("bench", "bench_edf.py"))]
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(cache), *targets],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]
