"""seal_corpus with two worker processes against one, on the same recordings, in the same run.

Goal: a ratio of at least 1.7 on two free cores. The machine is shared: the load average
is printed beside the ratio, and a loaded machine lowers it.
"""

import concurrent.futures
import multiprocessing
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from edf_util import write_small_edf  # noqa: E402

from kova_edf import seal_corpus  # noqa: E402

RECORDINGS, SECONDS, RATE, REPEATS = 16, 1800, 100, 3


def run(inputs, out, jobs):
    shutil.rmtree(out, ignore_errors=True)
    context = multiprocessing.get_context("forkserver")
    with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=context) as pool:
        list(pool.map(abs, range(jobs)))  # workers started before the clock
        started = time.perf_counter()
        sealed = seal_corpus([inputs], out, window="2", hop="1", executor=pool, catalog_bytes=2_000_000,
                             reserve_bytes=1_000_000)
        return time.perf_counter() - started, sealed.corpus_id


def main():
    with tempfile.TemporaryDirectory() as root:
        inputs = os.path.join(root, "in")
        os.mkdir(inputs)
        for i in range(RECORDINGS):
            write_small_edf(os.path.join(inputs, f"r{i:02}.edf"), seconds=SECONDS + i, rate=RATE)
        one, two = [], []
        for _ in range(REPEATS):
            t1, id1 = run(inputs, os.path.join(root, "o1"), 1)
            t2, id2 = run(inputs, os.path.join(root, "o2"), 2)
            assert id1 == id2
            one.append(t1)
            two.append(t2)
        m1, m2 = statistics.median(one), statistics.median(two)
        print(f"{'seal_corpus':<24}{'jobs 1 s':>10}{'jobs 2 s':>10}{'ratio':>8}   load average")
        print(f"{f'{RECORDINGS} x {SECONDS} s':<24}{m1:>10.2f}{m2:>10.2f}{m1 / m2:>8.2f}   "
              f"{' '.join(f'{x:.2f}' for x in os.getloadavg())} (goal >= 1.7 on 2 free cores)")


if __name__ == "__main__":
    main()
