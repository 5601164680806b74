"""Builds the native BCS2 benchmark (Release) in build/bench and runs it.

Arguments are passed on: frames, bytes per frame, runs (default 4096 x 256 KiB, 5 runs).
"""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"


def main() -> int:
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DKOVA_BUILD_PYTHON=OFF", "-DKOVA_BUILD_TESTS=OFF", "-DKOVA_BUILD_BENCH=ON"],
        check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "-j", "2", "--target", "kova_bcs2_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    return subprocess.run([str(BUILD / "bench" / "kova_bcs2_bench"), *sys.argv[1:]]).returncode


if __name__ == "__main__":
    sys.exit(main())
