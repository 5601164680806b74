"""training_semantic_content_id: role domains, canonical-form refusals, argument conversion."""

import subprocess
import sys

import blake3
import pytest

import kova

ROLES = {
    "augmentation": "org.glenhaven.kova.training.semantic.augmentation-v1",
    "cohort": "org.glenhaven.kova.training.semantic.cohort-v1",
    "feature": "org.glenhaven.kova.training.semantic.feature-v1",
    "fitted-state": "org.glenhaven.kova.training.semantic.fitted-state-v1",
    "grouping": "org.glenhaven.kova.training.semantic.grouping-v1",
    "label": "org.glenhaven.kova.training.semantic.label-v1",
    "policy": "org.glenhaven.kova.training.semantic.policy-v1",
    "preprocessing": "org.glenhaven.kova.training.semantic.preprocessing-v1",
    "split": "org.glenhaven.kova.training.semantic.split-v1",
    "view": "org.glenhaven.kova.training.semantic.view-v1",
    "window": "org.glenhaven.kova.training.semantic.window-v1",
}
MISMATCH = "training program does not match its semantic authority"
LIMIT = 16 * 1024 * 1024


def doc(role: str, definition: bytes) -> bytes:
    """A semantic document written by hand in canonical form."""
    return b'{"definition":' + definition + b',"schema":"' + ROLES[role].encode() + b'"}'


def oracle(role: str, document: bytes) -> str:
    return blake3.blake3(ROLES[role].encode() + b"\x00" + document).hexdigest()


@pytest.mark.parametrize("role", list(ROLES))
def test_identity_under_each_role_domain(role):
    document = doc(role, b'{"bands":[[1,40],[-3,0]],"name":"notch \\"50\\"\\n","on":true,"x":null}')
    assert kova.training_semantic_content_id(role, document) == oracle(role, document)


def test_same_document_differs_between_roles():
    # The schema ties a document to one role: another role refuses it.
    document = doc("label", b"1")
    with pytest.raises(ValueError, match=f"^{MISMATCH}$"):
        kova.training_semantic_content_id("split", document)


@pytest.mark.parametrize(
    "definition",
    [
        b"null",
        b"18446744073709551615",
        b"-9223372036854775808",
        b'"\\u0000\\u001f\\b\\f\\n\\r\\t\\"\\\\/\x7f\xc3\xa9\xf0\x9f\x98\x80"',
        b'{"":[],"A":{},"a":0,"aa":1,"b":2,"\xc3\xa9":3}',
    ],
)
def test_canonical_documents_accepted(definition):
    document = doc("view", definition)
    assert kova.training_semantic_content_id("view", document) == oracle("view", document)


REFUSED = {
    "keys_reversed": b'{"schema":"org.glenhaven.kova.training.semantic.label-v1","definition":1}',
    "space_after_colon": b'{"definition": 1,"schema":"org.glenhaven.kova.training.semantic.label-v1"}',
    "space_after_comma": b'{"definition":1, "schema":"org.glenhaven.kova.training.semantic.label-v1"}',
    "trailing_newline": doc("label", b"1") + b"\n",
    "third_member": b'{"definition":1,"extra":0,"schema":"org.glenhaven.kova.training.semantic.label-v1"}',
    "other_schema": doc("window", b"1"),
    "missing_definition": b'{"schema":"org.glenhaven.kova.training.semantic.label-v1"}',
    "not_object": b"[1]",
    "float": doc("label", b"1.5"),
    "float_inside": doc("label", b'{"a":[0,1.5]}'),
    "exponent": doc("label", b"1e3"),
    "minus_zero": doc("label", b"-0"),
    "integer_too_large": doc("label", b"18446744073709551616"),
    "integer_too_small": doc("label", b"-9223372036854775809"),
    "unsorted_inner_keys": doc("label", b'{"b":1,"a":2}'),
    "duplicate_inner_key": doc("label", b'{"a":1,"a":1}'),
    "escaped_slash": doc("label", b'"\\/"'),
    "upper_case_unicode_escape": doc("label", b'"\\u001F"'),
    "needless_unicode_escape": doc("label", b'"\\u0041"'),
    "escaped_delete": doc("label", b'"\\u007f"'),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_non_canonical_documents_refused(name):
    with pytest.raises(ValueError) as info:
        kova.training_semantic_content_id("label", REFUSED[name])
    assert str(info.value) == MISMATCH


def test_canonical_rewrite_of_refused_document_succeeds():
    document = doc("label", b"1")
    assert kova.training_semantic_content_id("label", document) == oracle("label", document)


@pytest.mark.parametrize("text", [b"", b"{", b'{"definition":1,', b'"\xff"', b"[1,]", b"nul", doc("label", b"[1e999999,]")])
def test_unreadable_json_is_a_serialization_error(text):
    with pytest.raises(ValueError) as info:
        kova.training_semantic_content_id("label", text)
    assert str(info.value).startswith("serialization error: ")


def nested(levels: int) -> bytes:
    return b"[" * levels + b"0" + b"]" * levels


def test_depth_64_accepted_65_refused():
    # `definition` is at depth 1, so 63 arrays put the innermost 0 at depth 64.
    accepted = doc("cohort", nested(63))
    assert kova.training_semantic_content_id("cohort", accepted) == oracle("cohort", accepted)
    with pytest.raises(ValueError, match=f"^{MISMATCH}$"):
        kova.training_semantic_content_id("cohort", doc("cohort", nested(64)))


def test_size_bound_16_mib():
    frame = doc("grouping", b'""')
    exact = doc("grouping", b'"' + b"x" * (LIMIT - len(frame)) + b'"')
    assert len(exact) == LIMIT
    assert kova.training_semantic_content_id("grouping", exact) == oracle("grouping", exact)
    over = doc("grouping", b'"' + b"x" * (LIMIT - len(frame) + 1) + b'"')
    with pytest.raises(ValueError, match=f"^{MISMATCH}$"):
        kova.training_semantic_content_id("grouping", over)


@pytest.mark.parametrize("role", ["fitted_state", "Label", "", "labels"])
def test_unknown_role(role):
    with pytest.raises(ValueError, match=f"^unknown training semantic role {role}$"):
        kova.training_semantic_content_id(role, doc("label", b"1"))


@pytest.mark.parametrize("value", [doc("label", b"1").decode(), bytearray(doc("label", b"1")), memoryview(doc("label", b"1"))])
def test_canonical_json_must_be_bytes(value):
    with pytest.raises(TypeError, match="canonical_json"):
        kova.training_semantic_content_id("label", value)


def test_role_must_be_str():
    with pytest.raises(TypeError, match="role"):
        kova.training_semantic_content_id(b"label", doc("label", b"1"))


def test_keywords_and_bytes_subclass():
    class Payload(bytes):
        pass

    document = doc("policy", b"[]")
    assert kova.training_semantic_content_id(role="policy", canonical_json=Payload(document)) == oracle("policy", document)
    with pytest.raises(TypeError):
        kova.training_semantic_content_id("policy")
    with pytest.raises(TypeError):
        kova.training_semantic_content_id("policy", document, document)


def test_signature_text():
    assert kova.training_semantic_content_id.__text_signature__ == "(role, canonical_json)"


OUT_OF_MEMORY_SCRIPT = """
import resource, kova
# Not canonical (a space after a comma), so the document is parsed in full.
document = (b'{"definition":"' + b"a" * (16 * 2**20 - 100)
            + b'", "schema":"org.glenhaven.kova.training.semantic.label-v1"}')
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
# Too little address space left for the reader's copy of the document.
resource.setrlimit(resource.RLIMIT_AS, (mapped + 8 * 2**20, resource.RLIM_INFINITY))
try:
    kova.training_semantic_content_id("label", document)
except MemoryError:
    print("memory-error")
except ValueError as error:
    print("value-error", error)
"""


@pytest.mark.allocation_failure
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and RLIMIT_AS")
def test_reader_out_of_memory_is_a_memory_error_not_a_verdict_on_the_document():
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_SCRIPT], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "memory-error"
