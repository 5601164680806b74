# Set-up is idempotent: system packages, a virtual environment, the module.
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
JOBS ?= $(shell nproc)

DEBIAN_MAJOR := $(shell cut -d. -f1 /etc/debian_version 2>/dev/null)
# BLAKE3's C implementation: packaged on Debian 13, shipped as the sources
# of the Rust crate on Debian 12.
BLAKE3_PKG := $(if $(filter 12,$(DEBIAN_MAJOR)),librust-blake3-dev,libblake3-dev)
APT_PACKAGES := build-essential cmake ninja-build pkg-config git libssl-dev libsimdjson-dev \
	libgtest-dev libbenchmark-dev $(BLAKE3_PKG)
FUZZ_APT_PACKAGES := clang-19 libclang-rt-19-dev
PY_PACKAGES := pip numpy pytest blake3 cbor2 orjson "scikit-build-core>=0.10" cmake ninja safetensors pyedflib

NATIVE_BUILD := build/native
ASAN_BUILD := build/asan
CMAKE_NATIVE := -G Ninja -DKOVA_BUILD_PYTHON=OFF -DKOVA_BUILD_TESTS=ON

# PyTorch (CPU build) for the distributed training example; installed in about
# a minute, so `make demo` runs it. The demo falls back to plain processes without it.
TORCH := torch==2.13.0

.PHONY: setup system-packages venv torch install native-test asan-test python-test test demo bench fuzz clean

system-packages:
	@if ! dpkg -s $(APT_PACKAGES) >/dev/null 2>&1; then \
		echo "installing system packages: $(APT_PACKAGES)"; \
		export DEBIAN_FRONTEND=noninteractive; \
		apt-get install -y --no-install-recommends $(APT_PACKAGES) >/dev/null 2>&1 || \
		{ apt-get update >/dev/null && apt-get install -y --no-install-recommends $(APT_PACKAGES); }; \
	fi

$(VENV)/.stamp: Makefile
	@test -x $(PY) || python3 -m venv $(VENV)
	$(PIP) install -q --upgrade $(PY_PACKAGES)
	@touch $@

venv: system-packages $(VENV)/.stamp

$(VENV)/.torch-stamp: $(VENV)/.stamp
	@start=$$(date +%s); $(PIP) install -q "$(TORCH)" && echo "installed $(TORCH) in $$(( $$(date +%s) - start )) s"
	@touch $@

torch: $(VENV)/.torch-stamp

install: venv
	$(PIP) install -q --no-build-isolation .

setup: install

native-test: system-packages
	cmake -S . -B $(NATIVE_BUILD) $(CMAKE_NATIVE) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(NATIVE_BUILD) -j $(JOBS)
	ctest --test-dir $(NATIVE_BUILD) --output-on-failure -j $(JOBS)

# The native suites again under AddressSanitizer and UndefinedBehaviorSanitizer.
asan-test: system-packages
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_NATIVE) -DKOVA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

python-test: install torch
	$(PY) -m pytest -q tests/python

test: native-test asan-test python-test

demo: install torch
	$(PY) examples/demo.py

BENCH_BUILD := build/bench
NATIVE_BENCHES := kova_epoch_bench kova_snapshot_bench kova_store_bench

bench: install
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVA_BUILD_PYTHON=OFF -DKOVA_BUILD_BENCH=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target $(NATIVE_BENCHES)
	@for b in $(NATIVE_BENCHES); do echo "== $$b"; $(BENCH_BUILD)/bench/$$b || exit 1; done

fuzz: system-packages
	@if ! dpkg -s $(FUZZ_APT_PACKAGES) >/dev/null 2>&1; then \
		apt-get install -y $(FUZZ_APT_PACKAGES) || { apt-get update && apt-get install -y $(FUZZ_APT_PACKAGES); }; fi
	@if test -f fuzz/run.sh; then bash fuzz/run.sh; else echo "no fuzz targets yet"; fi

clean:
	rm -rf build _skbuild dist *.egg-info
