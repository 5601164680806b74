"""The release wheel, installed in a fresh virtual environment, on a machine
without the build machine's libraries.

`make wheel-check` (part of `make test`) builds the wheel of HEAD, installs it
in a new environment and runs these tests, then the Python suite, under
tools/without_system_libs.sh, which makes the system's libcrypto and
libsimdjson unloadable. It passes:

- KOVA_WHEEL: the wheel file that was installed;
- KOVA_WHEEL_REVISION: `git rev-parse HEAD` of the commit it was built from;
- KOVA_WHEEL_PLATFORM: the manylinux tag the wheel promises;
- KOVA_WHEEL_MYPY: an interpreter that has mypy, for the type-checking test.

ROOT is the checkout of that commit, whose files the wheel must carry.
"""

import ctypes
import email.parser
import hashlib
import importlib.metadata
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import textwrap
import zipfile

import pytest

if "KOVA_WHEEL" not in os.environ:
    pytest.skip("checks an installed release wheel: run by `make wheel-check`", allow_module_level=True)

import kova
import kova_edf

ROOT = pathlib.Path(__file__).resolve().parents[2]
WHEEL = pathlib.Path(os.environ["KOVA_WHEEL"])
PLATFORM = os.environ["KOVA_WHEEL_PLATFORM"]
SITE = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
MODULE = pathlib.Path(kova.__file__).resolve()

# What a manylinux wheel may take from the system (auditwheel's policy keeps
# to these; libstdc++ is linked into the module, so it needs none of it).
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2", "libpthread.so.0",
                    "libdl.so.2", "librt.so.1"}


def members():
    with zipfile.ZipFile(WHEEL) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist() if not info.is_dir()}


def readelf(*args, path=MODULE):
    return subprocess.run(["readelf", "-W", *args, str(path)], check=True, capture_output=True, text=True).stdout


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", path=path))


def test_the_build_machine_libraries_cannot_be_loaded():
    # Without this the rest proves nothing: a module that still needed them
    # would load them. The loader's cache still names them.
    cache = subprocess.run(["ldconfig", "-p"], check=True, capture_output=True, text=True).stdout
    names = set(re.findall(r"^\s+(lib(?:crypto|simdjson|blake3)\.so\S*)", cache, re.MULTILINE))
    assert {"libcrypto", "libsimdjson"} <= {name.split(".")[0] for name in names}, names
    for name in names:
        with pytest.raises(OSError):
            ctypes.CDLL(name)


def test_the_module_and_package_come_from_the_environment_not_the_checkout():
    for path in (MODULE, pathlib.Path(kova_edf.__file__).resolve()):
        assert path.is_relative_to(SITE), path
        assert not path.is_relative_to(ROOT), path


def test_revision_and_version_are_the_release_ones():
    assert kova.implementation_revision() == os.environ["KOVA_WHEEL_REVISION"]
    assert kova.version() == importlib.metadata.version("kova")


def test_wheel_name_and_tag():
    version = importlib.metadata.version("kova")
    assert WHEEL.name == f"kova-{version}-cp310-abi3-{PLATFORM}.whl"
    wheel_info = email.parser.Parser().parsestr(members()[f"kova-{version}.dist-info/WHEEL"].decode())
    assert wheel_info.get_all("Tag") == [f"cp310-abi3-{PLATFORM}"]
    assert wheel_info["Root-Is-Purelib"] == "false"


def test_dependencies_are_declared():
    meta = importlib.metadata.metadata("kova")
    assert meta["Requires-Python"] == ">=3.10"
    requires = set(meta.get_all("Requires-Dist"))
    assert {"numpy", "pyedflib", "tqdm"} <= requires
    assert {'torch; extra == "torch"', 'dask[distributed]; extra == "dask"'} <= requires
    assert set(meta.get_all("Provides-Extra")) == {"torch", "dask"}


def test_wheel_carries_the_commit_files_and_nothing_else():
    files = members()
    stub = (ROOT / "src" / "python" / "kova.pyi").read_bytes()
    assert files.pop("kova.pyi") == stub
    assert files.pop("kova-stubs/__init__.pyi") == stub
    assert "kova_edf/py.typed" in files
    package = ROOT / "python" / "kova_edf"
    for source in package.iterdir():
        if source.is_file():
            assert files.pop(f"kova_edf/{source.name}") == source.read_bytes(), source.name
    files.pop("kova.abi3.so")
    bundled = [name for name in files if name.startswith("kova.libs/")]
    assert len(bundled) == 1 and re.fullmatch(r"kova\.libs/libsimdjson-[0-9a-f]{8}\.so(\.\d+)*", bundled[0])
    files.pop(bundled[0])
    rest = {name for name in files if not name.startswith(f"kova-{kova.version()}.dist-info/")}
    assert rest == set()


def test_module_needs_only_the_bundled_simdjson_and_the_system_core():
    bundled = (SITE / "kova.libs").iterdir()
    (simdjson,) = list(bundled)
    assert set(needed(MODULE)) == {simdjson.name} | (set(needed(MODULE)) & SYSTEM_LIBRARIES)
    assert re.search(r"\((?:RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[\$ORIGIN/kova\.libs\]", readelf("-d"))
    # simdjson's own needs: the system C++ runtime, old enough for any
    # manylinux system.
    assert set(needed(simdjson)) <= SYSTEM_LIBRARIES | {"libstdc++.so.6"}


def test_module_is_stripped_and_exports_only_its_initialiser():
    sections = readelf("-S")
    assert ".debug_info" not in sections and ".symtab" not in sections
    exported = set()
    for line in readelf("--dyn-syms").splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0].endswith(":") and fields[6] != "UND" and fields[4] in ("GLOBAL", "WEAK", "UNIQUE"):
            exported.add(fields[7])
    assert exported == {"PyInit_kova"}


def test_loaded_libraries_are_the_wheel_ones(tmp_path):
    # Parsing canonical JSON runs simdjson; opening a verified artifact runs
    # SHA-256, here against hashlib's own (with libcrypto hidden, its built-in).
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    import store_inputs

    fixture = kova.Dataset.canonical_fixture()
    assert kova.Dataset.from_canonical_json(fixture.canonical_json()).content_id() == fixture.content_id()
    artifact = store_inputs.seal(4)["artifact"]
    (tmp_path / "a.bcs2").write_bytes(artifact)
    digest = hashlib.sha256(artifact).hexdigest()
    store = kova.TrainingWindowStore.open_verified_path(str(tmp_path / "a.bcs2"), digest)
    assert store.physical_artifact_sha256 == digest
    mapped = set()
    for line in pathlib.Path("/proc/self/maps").read_text().splitlines():
        fields = line.split(maxsplit=5)
        if len(fields) == 6 and fields[5].startswith("/"):
            mapped.add(pathlib.Path(fields[5]).resolve())
    ours = [p for p in mapped if re.match(r"lib(crypto|ssl|simdjson|blake3)", p.name)]
    assert ours and all(p.is_relative_to(SITE / "kova.libs") for p in ours), ours


@pytest.mark.skipif(not os.environ.get("KOVA_WHEEL_MYPY"), reason="no interpreter with mypy given")
def test_type_checkers_find_the_installed_stubs(tmp_path):
    # mypy looks only in this environment's site-packages (no MYPYPATH, run
    # outside the checkout): kova-stubs and kova_edf's py.typed must be there.
    (tmp_path / "good.py").write_text(textwrap.dedent("""
        import kova
        import kova_edf
        revision: str = kova.implementation_revision()
        store: kova.TrainingWindowStore | None = None
        error: type[Exception] = kova_edf.EdfIngestError
    """))
    (tmp_path / "bad.py").write_text("import kova\ncount: int = kova.version()\n")
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    command = [os.environ["KOVA_WHEEL_MYPY"], "-m", "mypy", "--python-executable", sys.executable,
               "--no-incremental", "--cache-dir", os.devnull, "--no-error-summary"]
    good = subprocess.run([*command, "good.py"], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert good.returncode == 0, good.stdout + good.stderr
    bad = subprocess.run([*command, "bad.py"], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert bad.returncode == 1 and 'expression has type "str", variable has type "int"' in bad.stdout, bad.stdout
