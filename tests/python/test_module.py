"""The module surface: registration, the three core functions, argument conventions."""

import os
import re
import subprocess
import sys

import blake3
import pytest

import kova

ELEMENTS = ["i8", "i16", "i24", "i32", "i64", "u8", "u16", "u32", "u64", "f16", "f32", "f64", "bool", "bytes"]


def oracle_payload_id(element: str, payload: bytes) -> str:
    return blake3.blake3(b"kova.semantic-v1.payload\x00" + element.encode() + b"\x00" + payload).hexdigest()


def test_version_and_revision():
    assert kova.version() == "0.1.0"
    revision = kova.implementation_revision()
    assert re.fullmatch(r"[0-9a-f]{40}", revision)


REIMPORT = """
import importlib, sys
import kova
first = kova
del sys.modules["kova"]
second = importlib.import_module("kova")
assert second is not first, "the execution step did not run again"
assert second.Dataset is first.Dataset
assert second.InternalFault is first.InternalFault
assert second.payload_content_id("u8", b"") == first.payload_content_id("u8", b"")
assert importlib.import_module("kova") is second
print(sorted(name for name in vars(second) if not name.startswith("__")))
"""


def test_import_again_reuses_the_process_wide_types():
    # A second import of the extension in one process runs the execution
    # step on a new module object; the type objects are created only once,
    # so instances and exceptions of both imports are interchangeable.
    result = subprocess.run([sys.executable, "-c", REIMPORT], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert result.returncode == 0, result.stderr
    published = sorted(name for name in vars(kova) if not name.startswith("__"))
    assert result.stdout.strip() == repr(published)


def test_fault_exception_is_not_an_exception():
    assert issubclass(kova.InternalFault, BaseException)
    assert not issubclass(kova.InternalFault, Exception)


@pytest.mark.parametrize("element", ELEMENTS)
@pytest.mark.parametrize("payload", [b"", b"\x00", bytes(range(256)) * 37])
def test_payload_content_id_matches_blake3(element, payload):
    assert kova.payload_content_id(element, payload) == oracle_payload_id(element, payload)


def test_payload_content_id_large_payload_and_keywords():
    payload = bytes(5 * 1024 * 1024 + 3)
    expected = oracle_payload_id("f32", payload)
    assert kova.payload_content_id("f32", payload) == expected
    assert kova.payload_content_id(payload=payload, element="f32") == expected


def test_payload_content_id_accepts_bytes_subclass():
    class Sub(bytes):
        pass

    assert kova.payload_content_id("u8", Sub(b"ab")) == oracle_payload_id("u8", b"ab")


@pytest.mark.parametrize("element", ["utf8", "I16", "int16", "", "u8 "])
def test_payload_content_id_refuses_non_fixed_width(element):
    with pytest.raises(ValueError, match="^unsupported fixed-width element type$"):
        kova.payload_content_id(element, b"")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: kova.payload_content_id(1, b""), "argument 'element': must be str, not int"),
        (lambda: kova.payload_content_id("u8", bytearray()), "argument 'payload': must be bytes, not bytearray"),
        (lambda: kova.payload_content_id("u8", memoryview(b"")), "argument 'payload': must be bytes, not memoryview"),
        (lambda: kova.payload_content_id("u8"), "missing required argument 'payload'"),
        (lambda: kova.payload_content_id(), "missing required argument 'element'"),
        (lambda: kova.payload_content_id("u8", b"", b""), "takes at most 2 positional arguments"),
        (lambda: kova.payload_content_id("u8", b"", element="u8"), "given by name \\('element'\\) and position"),
        (lambda: kova.payload_content_id(element="u8", payload=b"", extra=1), "unexpected keyword argument 'extra'"),
        (lambda: kova.version(1), "version\\(\\) takes no arguments \\(1 given\\)"),
        (lambda: kova.implementation_revision(x=1), "unexpected keyword argument 'x'"),
    ],
)
def test_argument_errors_are_type_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_element_checked_before_payload_type():
    # Arguments are converted in declaration order: a bad element type wins.
    with pytest.raises(TypeError, match="'element'"):
        kova.payload_content_id(None, None)


def test_text_signatures():
    assert kova.payload_content_id.__text_signature__ == "(element, payload)"
    assert kova.version.__text_signature__ == "()"
    assert kova.implementation_revision.__text_signature__ == "()"
