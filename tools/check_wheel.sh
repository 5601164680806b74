#!/usr/bin/env bash
# Installs the release wheel in a fresh virtual environment and runs the wheel
# checks (tests/wheel) and the Python suite where the build machine's
# libcrypto and libsimdjson cannot be loaded:
#
#   tools/check_wheel.sh DIST_DIR TOOLS_PYTHON PLATFORM
#
# DIST_DIR holds the wheel that tools/build_wheel.sh made; the tests are those
# of the commit it was built from (the checkout under build/release/src).
# The environment uses the oldest CPython the wheel claims (3.10) where the
# machine has one, and gets the wheel's declared dependencies and the suite's
# tools from the package index, nothing from the developer's environment.
# Torch and mypy are not installed there: the tests that launch torch or
# type-check the sources skip (the delivery to torch is pure Python over calls
# the rest of the suite makes); TOOLS_PYTHON's mypy checks the installed stubs.
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 DIST_DIR TOOLS_PYTHON PLATFORM" >&2
  exit 2
fi
root=$(git rev-parse --show-toplevel)
dist=$(realpath -ms "$1")
tools_python=$(realpath -ms "$2")
platform=$3
src=$root/build/release/src
venv=$root/build/release/venv
# The revision the module must report is that of the worktree's HEAD: a wheel
# left from an earlier commit fails the check.
revision=$(git -C "$root" rev-parse HEAD)
wheel=$(ls "$dist"/kova-*-cp310-abi3-"$platform".whl)

oldest_python() {
  local version candidate
  for version in 3.10 3.11 3.12 3.13 3.14; do
    for candidate in "python$version" "$(pyenv root 2>/dev/null)/versions/$version".*/bin/"python$version"; do
      if "$candidate" -c 'import ensurepip, ssl, venv' >/dev/null 2>&1; then
        command -v "$candidate"
        return
      fi
    done
  done
  command -v python3
}

start=$(date +%s)
python=$(oldest_python)
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --only-binary :all: "$wheel" pytest cbor2 orjson blake3
echo "installed $(basename "$wheel") into a fresh $("$venv/bin/python" -V) environment in $(( $(date +%s) - start )) s"

start=$(date +%s)
cd "$src"
status=0
KOVA_WHEEL=$wheel KOVA_WHEEL_REVISION=$revision KOVA_WHEEL_PLATFORM=$platform KOVA_WHEEL_MYPY=$tools_python \
  "$src/tools/without_system_libs.sh" "$venv/bin/pytest" -q -rs -p no:cacheprovider tests/wheel tests/python || status=$?
echo "wheel checks and Python suite against the wheel: $(( $(date +%s) - start )) s"
exit $status
