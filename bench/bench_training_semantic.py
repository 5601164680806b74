"""Cost of training_semantic_content_id on a 16 MiB semantic document.

Reference: the inherent work of the job done by peers, on the same bytes:
one orjson.loads (a fast parse that builds the value) plus one BLAKE3 pass
(PyPI blake3) under the same domain. The native call parses, checks that
the bytes are exactly their own canonical form and hashes them; the target
is at most 1.5x the reference.

Prints the median time of each side over several runs and the ratio
kova / reference.
"""

import statistics
import time

import blake3
import orjson

import kova

ROLE = "feature"
SCHEMA = "org.glenhaven.kova.training.semantic.feature-v1"
DOMAIN = SCHEMA.encode() + b"\x00"
TARGET = 16 * 1024 * 1024
RUNS = 7


def build_document():
    """A canonical document of exactly 16 MiB with a realistic mix of
    objects, arrays, integers, strings (some escaped, some non-ASCII)."""
    head = b'{"definition":{"channels":['
    tail_fmt = b'],"pad":"%s"},"schema":"' + SCHEMA.encode() + b'"}'
    items = []
    size = len(head) + len(tail_fmt) + 64
    i = 0
    while True:
        item = orjson.dumps(
            {
                "gain": -(i * 7919) % 1000003,
                "id": i,
                "label": "EEG Fp%d \u00b5V\tref/avg" % (i % 64),
                "offsets": [i, i + 1, 18446744073709551615 - i],
                "tags": ["raw", "notch-50", {"band": [1, 40]}],
            },
            option=orjson.OPT_SORT_KEYS,
        )
        if size + len(item) + 1 > TARGET:
            break
        items.append(item)
        size += len(item) + 1
        i += 1
    body = head + b",".join(items)
    pad = TARGET - len(body) - len(tail_fmt) + 2
    document = body + tail_fmt % (b"p" * pad)
    assert len(document) == TARGET, len(document)
    return document


def framed(definition_of_size):
    """{"definition":D,"schema":...} of exactly 16 MiB, D filling the rest."""
    head = b'{"definition":'
    tail = b',"schema":"' + SCHEMA.encode() + b'"}'
    document = head + definition_of_size(TARGET - len(head) - len(tail)) + tail
    assert len(document) == TARGET, len(document)
    return document


def one_string(size):
    return b'"' + b"x" * (size - 2) + b'"'


def integer_array(size):
    count = (size - 1) // 8
    body = b",".join([b"1234567"] * count)
    return b"[" + body + b"1" * (size - 2 - len(body)) + b"]"


def median_time(function):
    samples = []
    for _ in range(RUNS):
        start = time.perf_counter()
        function()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def measure(label, document):
    expected = blake3.blake3(DOMAIN + document).hexdigest()
    assert kova.training_semantic_content_id(ROLE, document) == expected

    def reference():
        orjson.loads(document)
        blake3.blake3(DOMAIN + document).hexdigest()

    def native():
        kova.training_semantic_content_id(ROLE, document)

    ref = median_time(reference)
    ours = median_time(native)
    print(f"{label:46} {ours * 1e3:9.2f} {ref * 1e3:9.2f} {ours / ref:6.2f}x")


def main():
    print(f"{'training_semantic_content_id, 16 MiB document':46} {'kova ms':>9} {'ref ms':>9} {'ratio':>7}"
          "  (target <= 1.50x; ref = orjson.loads + one blake3 pass)")
    measure("mixed records (objects, strings, integers)", build_document())
    measure("one long string", framed(one_string))
    measure("array of integers", framed(integer_array))


if __name__ == "__main__":
    main()
