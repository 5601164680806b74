"""training_semantic_content_id against an independent model of the rules.

The model parses with the standard library's json module, re-encodes with a
hand-written canonical writer and hashes with PyPI blake3. Random documents,
canonical and not, then randomly damaged, must get the same verdict from both:
an identity, "training program does not match its semantic authority", or a
reader failure ("serialization error: ...").
"""

import json
import random

import blake3
import pytest

import kova

MISMATCH = "training program does not match its semantic authority"
ROLES = ["augmentation", "cohort", "feature", "fitted-state", "grouping", "label", "policy", "preprocessing",
         "split", "view", "window"]
SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def schema(role):
    return f"org.glenhaven.kova.training.semantic.{role}-v1"


class NotCanonical(Exception):
    pass


def encode_string(text):
    out = ['"']
    for ch in text:
        if ch in SHORT_ESCAPES:
            out.append(SHORT_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def encode(value, depth=0):
    if depth > 64:
        raise NotCanonical
    if value is None or isinstance(value, bool):
        return json.dumps(value)
    if isinstance(value, int):
        if not -(2**63) <= value < 2**64:
            raise NotCanonical
        return str(value)
    if isinstance(value, float):
        raise NotCanonical
    if isinstance(value, str):
        return encode_string(value)
    if isinstance(value, list):
        return "[" + ",".join(encode(item, depth + 1) for item in value) + "]"
    members = sorted(value.items(), key=lambda member: member[0].encode("utf-8", "surrogatepass"))
    return "{" + ",".join(encode_string(k) + ":" + encode(v, depth + 1) for k, v in members) + "}"


def refuse_constant(name):
    raise ValueError(name)


def model(role, document):
    try:
        value = json.loads(document.decode("utf-8"), parse_constant=refuse_constant)
    except (ValueError, RecursionError):
        return ("reader",)
    if not (isinstance(value, dict) and len(value) == 2 and value.get("schema") == schema(role)
            and "definition" in value):
        return ("mismatch",)
    try:
        canonical = encode(value).encode("utf-8")
    except (NotCanonical, UnicodeEncodeError):
        return ("mismatch",)
    if canonical != document:
        return ("mismatch",)
    return ("id", blake3.blake3(schema(role).encode() + b"\x00" + document).hexdigest())


def module(role, document):
    try:
        return ("id", kova.training_semantic_content_id(role, document))
    except ValueError as error:
        text = str(error)
        if text == MISMATCH:
            return ("mismatch",)
        if text.startswith("serialization error: "):
            return ("reader",)
        return ("other", text)


ALPHABET = ["a", "Z", "/", '"', "\\", "\n", "\t", "\x00", "\x1f", "\x7f", "\x80", "é", "\u2028", "😀", " ", "{", ":"]
NUMBERS = [0, 1, -1, 7, 2**63 - 1, -(2**63), 2**64 - 1, 2**64, -(2**63) - 1, 10**30, 0.5, 1e3, -0.0, 1.0]
INSERTS = [b"\\u0041", b"\\/", b"\\u001F", b"\\u001f", b"\xff", b"\xed\xa0\x80", b"-0", b"01", b" ", b"\n"]


def random_value(rng, depth):
    pick = rng.randint(0, 9 if depth < 5 else 4)
    if pick == 0:
        return None
    if pick == 1:
        return rng.random() < 0.5
    if pick in (2, 3):
        return rng.choice(NUMBERS)
    if pick == 4:
        return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 5)))
    if pick in (5, 6, 7):
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    return {"".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 3))): random_value(rng, depth + 1)
            for _ in range(rng.randint(0, 3))}


def nested(levels):
    value = 1
    for i in range(levels):
        value = [value] if i % 2 else {"k": value}
    return value


def random_document(rng):
    role = rng.choice(ROLES)
    definition = nested(rng.randint(60, 66)) if rng.random() < 0.1 else random_value(rng, 0)
    document = {"definition": definition, "schema": schema(role if rng.random() < 0.9 else rng.choice(ROLES))}
    if rng.random() < 0.05:
        document["extra"] = 1
    try:
        text = encode(document) if rng.random() < 0.6 else None
    except NotCanonical:
        text = None
    if text is None:
        text = json.dumps(document, ensure_ascii=rng.random() < 0.3, sort_keys=rng.random() < 0.7,
                          separators=(",", ":") if rng.random() < 0.8 else None)
    data = bytearray(text.encode("utf-8", "surrogatepass"))
    if rng.random() < 0.5:
        for _ in range(rng.randint(1, 3)):
            if not data:
                break
            at = rng.randrange(len(data))
            edit = rng.randint(0, 3)
            if edit == 0:
                del data[at]
            elif edit == 1:
                data[at] = rng.choice(b'{}[]",:\\0-1.eE a')
            elif edit == 2:
                data[at:at] = rng.choice(INSERTS)
            else:
                del data[at:]
    return role, bytes(data)


@pytest.mark.parametrize("seed", range(4))
def test_module_agrees_with_the_model(seed):
    rng = random.Random(seed)
    verdicts = set()
    for _ in range(1500):
        role, document = random_document(rng)
        expected, actual = model(role, document), module(role, document)
        # A lone surrogate escape may be refused by the reader itself.
        if expected != actual and b"\\ud" in document.lower() and actual == ("reader",):
            continue
        assert actual == expected, (role, document)
        verdicts.add(actual[0])
    assert verdicts == {"id", "mismatch", "reader"}
