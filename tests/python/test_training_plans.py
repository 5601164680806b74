"""Execution plans, execution decisions and sampler identities from Python.

Identities are checked against PyPI blake3 over canonical bytes written out
by hand here, so neither the module's writer nor its hasher is its own
oracle.
"""

import collections
import subprocess
import sys

import blake3
import pytest

import kova

PLAN_DOMAIN = b"org.glenhaven.kova.training.execution-plan-v1"
DECISION_DOMAIN = b"org.glenhaven.kova.training.execution-decision-v1"
SAMPLER_DOMAIN = b"org.glenhaven.kova.training.sampler-v1"


def oracle(domain: bytes, canonical: str) -> str:
    return blake3.blake3(domain + b"\x00" + canonical.encode()).hexdigest()


def plan_json(budget, closure, access, prefetch, profile, grouping):
    return (
        f'{{"cache_budget":{budget},"closure":"{closure}","payload_access":"{access}","prefetch":{prefetch},'
        f'"profile":"{profile}","row_grouping":{grouping},'
        f'"schema":"org.glenhaven.kova.training.execution-plan-v1"}}'
    )


EXTERNAL = "allow-verified-external-references"
PROFILES = {
    "speed": plan_json(1073741824, EXTERNAL, "require-mmap", '{"kind":"rows","rows":64}', "speed",
                       '{"bytes":67108864,"kind":"target-bytes"}'),
    "balanced": plan_json(268435456, EXTERNAL, "prefer-mmap", '{"kind":"rows","rows":16}', "balanced",
                          '{"bytes":16777216,"kind":"target-bytes"}'),
    "memory": plan_json(33554432, EXTERNAL, "prefer-mmap", '{"kind":"rows","rows":1}', "memory",
                        '{"kind":"fixed-rows","rows":1}'),
    "compact": plan_json(134217728, "portable", "materialize", '{"kind":"rows","rows":4}', "compact",
                         '{"bytes":8388608,"kind":"target-bytes"}'),
    "ultra-compact": plan_json(16777216, "portable", "stream", '{"kind":"disabled"}', "ultra-compact",
                               '{"bytes":67108864,"kind":"target-bytes"}'),
    "stream": plan_json(8388608, EXTERNAL, "stream", '{"kind":"rows","rows":2}', "stream",
                        '{"kind":"fixed-rows","rows":1}'),
}

# ---------------------------------------------------------------------------
# compile_training_execution_plan


@pytest.mark.parametrize("profile", list(PROFILES))
def test_every_profile_compiles_to_its_canonical_text(profile):
    result = kova.compile_training_execution_plan(profile)
    assert list(result) == ["canonical_json", "plan_id", "profile"]
    assert result["canonical_json"] == PROFILES[profile]
    assert result["plan_id"] == oracle(PLAN_DOMAIN, PROFILES[profile])
    assert result["profile"] == profile
    assert kova.compile_training_execution_plan(profile=profile) == result


def test_balanced_plan_is_the_published_text():
    published = (
        '{"cache_budget":268435456,"closure":"allow-verified-external-references","payload_access":"prefer-mmap",'
        '"prefetch":{"kind":"rows","rows":16},"profile":"balanced","row_grouping":{"bytes":16777216,'
        '"kind":"target-bytes"},"schema":"org.glenhaven.kova.training.execution-plan-v1"}'
    )
    result = kova.compile_training_execution_plan("balanced")
    assert result["canonical_json"] == published
    assert result["plan_id"] == "a05c3f06f749ef396e4ce638ac4abdbb41088145eb001ced42ddc6ca00a90a01"


@pytest.mark.parametrize("name", ["Balanced", "ultra_compact", "ultracompact", "", " speed", "stream\x00"])
def test_unknown_profile_is_a_value_error(name):
    with pytest.raises(ValueError, match="^unknown training profile$"):
        kova.compile_training_execution_plan(name)


@pytest.mark.parametrize("value", [b"balanced", None, 1, ["balanced"]])
def test_profile_of_another_type_is_a_type_error(value):
    with pytest.raises(TypeError, match="argument 'profile'"):
        kova.compile_training_execution_plan(value)


def test_text_signatures():
    assert kova.compile_training_execution_plan.__text_signature__ == "(profile)"
    assert kova.training_sampler_content_id.__text_signature__ == "(sampler)"
    assert kova.training_execution_decision_content_id.__text_signature__ == "(decision)"
    assert "plan_id" in kova.compile_training_execution_plan.__doc__


def test_argument_errors():
    with pytest.raises(TypeError):
        kova.compile_training_execution_plan()
    with pytest.raises(TypeError):
        kova.compile_training_execution_plan("speed", "memory")
    with pytest.raises(TypeError):
        kova.training_execution_decision_content_id(decision={}, extra=1)
    with pytest.raises(TypeError):
        kova.training_sampler_content_id(sampler={"kind": "shuffle"}, other=None)


# ---------------------------------------------------------------------------
# training_execution_decision_content_id

DECISIONS = [
    ({"knob": "prefetch-depth", "value": {"kind": "rows", "rows": 8}},
     '{"knob":"prefetch-depth","value":{"kind":"rows","rows":8}}'),
    ({"knob": "prefetch-depth", "value": {"kind": "disabled"}}, '{"knob":"prefetch-depth","value":{"kind":"disabled"}}'),
    ({"knob": "cache-budget", "value": {"bytes": 1048576}}, '{"knob":"cache-budget","value":{"bytes":1048576}}'),
    ({"knob": "cache-budget", "value": {"bytes": 0}}, '{"knob":"cache-budget","value":{"bytes":0}}'),
    ({"knob": "closure", "value": "portable"}, '{"knob":"closure","value":"portable"}'),
    ({"knob": "closure", "value": EXTERNAL}, '{"knob":"closure","value":"allow-verified-external-references"}'),
    ({"knob": "row-grouping", "value": {"kind": "fixed-rows", "rows": 65536}},
     '{"knob":"row-grouping","value":{"kind":"fixed-rows","rows":65536}}'),
    ({"knob": "row-grouping", "value": {"kind": "target-bytes", "bytes": 4096}},
     '{"knob":"row-grouping","value":{"bytes":4096,"kind":"target-bytes"}}'),
] + [
    ({"knob": "payload-access", "value": access}, f'{{"knob":"payload-access","value":"{access}"}}')
    for access in ["prefer-mmap", "require-mmap", "materialize", "stream"]
]


@pytest.mark.parametrize("decision,canonical", DECISIONS)
def test_decision_identity_matches_blake3_over_hand_written_bytes(decision, canonical):
    assert kova.training_execution_decision_content_id(decision) == oracle(DECISION_DOMAIN, canonical)


def test_decision_identity_ignores_python_key_order():
    forward = {"knob": "row-grouping", "value": {"kind": "target-bytes", "bytes": 8192}}
    backward = {"value": {"bytes": 8192, "kind": "target-bytes"}, "knob": "row-grouping"}
    assert kova.training_execution_decision_content_id(forward) == kova.training_execution_decision_content_id(
        backward
    )
    ordered = collections.OrderedDict(backward)
    assert kova.training_execution_decision_content_id(ordered) == kova.training_execution_decision_content_id(
        forward
    )


def grouping_rows(rows):
    return {"knob": "row-grouping", "value": {"kind": "fixed-rows", "rows": rows}}


def grouping_bytes(size):
    return {"knob": "row-grouping", "value": {"kind": "target-bytes", "bytes": size}}


def prefetch(rows):
    return {"knob": "prefetch-depth", "value": {"kind": "rows", "rows": rows}}


def budget(size):
    return {"knob": "cache-budget", "value": {"bytes": size}}


@pytest.mark.parametrize(
    "decision,message",
    [
        (grouping_rows(0), "row group row count 0 is out of range"),
        (grouping_rows(1), None),
        (grouping_rows(65536), None),
        (grouping_rows(65537), "row group row count 65537 is out of range"),
        (grouping_rows(2**32 - 1), "row group row count 4294967295 is out of range"),
        (grouping_bytes(4095), "row group target 4095 bytes is out of range"),
        (grouping_bytes(4096), None),
        (grouping_bytes(1073741824), None),
        (grouping_bytes(1073741825), "row group target 1073741825 bytes is out of range"),
        (grouping_bytes(2**64 - 1), "row group target 18446744073709551615 bytes is out of range"),
        (prefetch(0), "prefetch row count 0 is out of range"),
        (prefetch(1), None),
        (prefetch(4096), None),
        (prefetch(4097), "prefetch row count 4097 is out of range"),
        (budget(17179869184), None),
        (budget(17179869185), "cache budget 17179869185 exceeds the execution limit"),
    ],
)
def test_decision_ranges_at_their_boundaries(decision, message):
    if message is None:
        assert len(kova.training_execution_decision_content_id(decision)) == 64
    else:
        with pytest.raises(ValueError) as raised:
            kova.training_execution_decision_content_id(decision)
        assert str(raised.value) == message


@pytest.mark.parametrize(
    "decision,message",
    [
        ({"knob": "closure"}, "missing required field value"),
        ({"value": "portable"}, "missing required field knob"),
        ({"knob": "closure", "value": "portable", "note": 1}, "unknown training metadata field note"),
        ({1: "x", "knob": "closure", "value": "portable"}, "training metadata keys must be strings"),
        ({"knob": 3, "value": "portable"}, "field knob must be a string"),
        ({"knob": "turbo", "value": 1}, "unknown execution decision knob turbo"),
        ({"knob": "row-grouping", "value": [1]}, "row-grouping value must be a dictionary"),
        ({"knob": "row-grouping", "value": {"kind": "rows", "rows": 1}}, "unknown row-grouping kind rows"),
        ({"knob": "row-grouping", "value": {"rows": 1}}, "missing required field kind"),
        ({"knob": "row-grouping", "value": {"kind": "fixed-rows"}}, "missing required field rows"),
        ({"knob": "row-grouping", "value": {"kind": "fixed-rows", "rows": 1, "bytes": 4096}},
         "unknown training metadata field bytes"),
        ({"knob": "row-grouping", "value": {"kind": "target-bytes", "rows": 1, "bytes": 4096}},
         "unknown training metadata field rows"),
        ({"knob": "row-grouping", "value": {"kind": 1, "rows": 1}}, "field kind must be a string"),
        ({"knob": "prefetch-depth", "value": "disabled"}, "prefetch value must be a dictionary"),
        ({"knob": "prefetch-depth", "value": {"kind": "all"}}, "unknown prefetch kind all"),
        ({"knob": "prefetch-depth", "value": {"kind": "disabled", "rows": 1}}, "unknown training metadata field rows"),
        ({"knob": "prefetch-depth", "value": {"kind": "rows"}}, "missing required field rows"),
        ({"knob": "payload-access", "value": {"kind": "stream"}}, "payload-access value must be a string"),
        ({"knob": "payload-access", "value": "mmap"}, "unknown payload-access value mmap"),
        ({"knob": "cache-budget", "value": 5}, "cache-budget value must be a dictionary"),
        ({"knob": "cache-budget", "value": {}}, "missing required field bytes"),
        ({"knob": "cache-budget", "value": {"bytes": 5, "kind": "x"}}, "unknown training metadata field kind"),
        ({"knob": "closure", "value": None}, "closure value must be a string"),
        ({"knob": "closure", "value": "Portable"}, "unknown closure value Portable"),
    ],
)
def test_decision_conversion_refusals(decision, message):
    with pytest.raises(ValueError) as raised:
        kova.training_execution_decision_content_id(decision)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "decision",
    [
        grouping_rows(2**32),
        grouping_rows(-1),
        grouping_rows("8"),
        grouping_rows(True),
        grouping_rows(8.0),
        prefetch(2**32),
        grouping_bytes(2**64),
        budget(-1),
        budget(None),
    ],
)
def test_integer_of_wrong_type_or_width_is_a_type_error(decision):
    with pytest.raises(TypeError, match="^argument 'decision': field (rows|bytes) must be an unsigned"):
        kova.training_execution_decision_content_id(decision)


@pytest.mark.parametrize("value", [None, [], ("knob", "closure"), "closure"])
def test_decision_must_be_a_dict(value):
    with pytest.raises(TypeError, match="argument 'decision'"):
        kova.training_execution_decision_content_id(value)


# ---------------------------------------------------------------------------
# training_sampler_content_id

SAMPLER_HEAD = '{"schema":"org.glenhaven.kova.training.sampler-v1","sealed":true,"strategy":'
A = "ab" * 32
B = "cd" * 32


@pytest.mark.parametrize(
    "sampler,strategy",
    [
        ({"kind": "shuffle"}, '{"kind":"shuffle"}'),
        ({"kind": "sequential"}, '{"kind":"sequential"}'),
        ({"kind": "stratified", "key": "label", "strata": [{"value": A, "draws": 3}]},
         f'{{"key":"label","kind":"stratified","strata":[{{"draws":3,"value":"{A}"}}]}}'),
        ({"strata": [{"draws": 999999, "value": A}, {"value": B, "draws": 1}], "key": "group", "kind": "stratified"},
         f'{{"key":"group","kind":"stratified","strata":[{{"draws":999999,"value":"{A}"}},'
         f'{{"draws":1,"value":"{B}"}}]}}'),
        ({"kind": "stratified", "key": "split", "strata": [{"value": A, "draws": 1000000}]},
         f'{{"key":"split","kind":"stratified","strata":[{{"draws":1000000,"value":"{A}"}}]}}'),
    ],
)
def test_sampler_identity_matches_blake3_over_hand_written_bytes(sampler, strategy):
    assert kova.training_sampler_content_id(sampler) == oracle(SAMPLER_DOMAIN, SAMPLER_HEAD + strategy + "}")


def test_published_shuffle_sampler_identity():
    assert kova.training_sampler_content_id({"kind": "shuffle"}) == (
        "47d511f6b88a32d5d9a740132de92ebdb325eea3d5ad35b90c0edbb97b42908c"
    )


def stratified(*strata, key="label"):
    return {"kind": "stratified", "key": key, "strata": [{"value": v, "draws": d} for v, d in strata]}


@pytest.mark.parametrize(
    "sampler",
    [
        stratified(),
        stratified((A, 0)),
        stratified((A, 999999), (B, 2)),
        stratified((A, 1000001)),
        stratified((A, 1), (A, 1)),
        stratified((B, 1), (A, 1)),
        stratified((A, 2**64 - 1), (B, 2)),
    ],
)
def test_invalid_stratified_samplers(sampler):
    with pytest.raises(ValueError, match="^invalid executable training sampler$"):
        kova.training_sampler_content_id(sampler)


@pytest.mark.parametrize(
    "sampler,message",
    [
        ({"kind": "shuffle", "key": "group"}, "unknown training metadata field key"),
        ({"kind": "sequential", "strata": []}, "unknown training metadata field strata"),
        ({"kind": "shuffle", "seed": 1}, "unknown training metadata field seed"),
        ({}, "missing required field kind"),
        ({"kind": None}, "field kind must be a string"),
        ({"kind": "random"}, "unknown training sampler kind random"),
        ({(1,): 2, "kind": "shuffle"}, "training metadata keys must be strings"),
        ({"kind": "stratified", "strata": []}, "missing required field key"),
        ({"kind": "stratified", "key": "label"}, "missing required field strata"),
        ({"kind": "stratified", "key": "subject", "strata": []}, "unknown sampler stratum key subject"),
        ({"kind": "stratified", "key": 1, "strata": []}, "field key must be a string"),
        ({"kind": "stratified", "key": "label", "strata": ()}, "sampler strata must be a list"),
        ({"kind": "stratified", "key": "label", "strata": [A]}, "each sampler stratum must be a dictionary"),
        ({"kind": "stratified", "key": "label", "strata": [{"value": A}]}, "missing required field draws"),
        ({"kind": "stratified", "key": "label", "strata": [{"draws": 1}]}, "missing required field value"),
        ({"kind": "stratified", "key": "label", "strata": [{"value": A, "draws": 1, "weight": 2}]},
         "unknown training metadata field weight"),
        ({"kind": "stratified", "key": "label", "strata": [{"value": A.upper(), "draws": 1}]},
         "invalid 64-digit lowercase content key"),
        ({"kind": "stratified", "key": "label", "strata": [{"value": A[:-1], "draws": 1}]},
         "invalid 64-digit lowercase content key"),
        ({"kind": "stratified", "key": "label", "strata": [{"value": A[:-1] + "g", "draws": 1}]},
         "invalid 64-digit lowercase content key"),
        ({"kind": "stratified", "key": "label", "strata": [{"value": A.encode(), "draws": 1}]},
         "invalid 64-digit lowercase content key"),
        ({"kind": "stratified", "key": "label", "strata": [{"value": "é" * 32, "draws": 1}]},
         "invalid 64-digit lowercase content key"),
    ],
)
def test_sampler_conversion_refusals(sampler, message):
    with pytest.raises(ValueError) as raised:
        kova.training_sampler_content_id(sampler)
    assert str(raised.value) == message


def test_strata_list_is_bounded_before_it_is_read():
    # The elements are not even dictionaries: the bound must be reported first.
    sampler = {"kind": "stratified", "key": "label", "strata": [None] * 1_000_001}
    with pytest.raises(ValueError) as raised:
        kova.training_sampler_content_id(sampler)
    assert str(raised.value) == "training acceptance sampler stratum count exceeds the KOVA BCS2 index resource bound"


def test_stratum_draws_of_wrong_type_is_a_type_error():
    with pytest.raises(TypeError, match="^argument 'sampler': field draws must be an unsigned 64-bit integer"):
        kova.training_sampler_content_id(stratified((A, "3")))
    with pytest.raises(TypeError, match="^argument 'sampler'"):
        kova.training_sampler_content_id(stratified((A, -3)))


@pytest.mark.parametrize("value", [None, "shuffle", [("kind", "shuffle")]])
def test_sampler_must_be_a_dict(value):
    with pytest.raises(TypeError, match="argument 'sampler'"):
        kova.training_sampler_content_id(value)


def test_sampler_encoding_above_16_mib_is_refused():
    # 200000 one-draw strata pass the draw bound but encode to about 17.4 MB.
    strata = [{"value": f"{i:064x}", "draws": 1} for i in range(200_000)]
    with pytest.raises(ValueError, match="^invalid executable training sampler$"):
        kova.training_sampler_content_id({"kind": "stratified", "key": "group", "strata": strata})


def test_dict_subclass_is_accepted():
    class Sampler(dict):
        pass

    assert kova.training_sampler_content_id(Sampler(kind="shuffle")) == kova.training_sampler_content_id(
        {"kind": "shuffle"}
    )


def test_non_interned_keys_are_matched_by_text():
    # Keys built at run time are distinct string objects from the literals.
    kind_key = "".join(["ki", "nd"])
    value_key = "".join(["val", "ue"])
    draws_key = "".join(["dra", "ws"])
    sampler = {kind_key: "stratified", "key": "label", "strata": [{value_key: A, draws_key: 3}]}
    assert kova.training_sampler_content_id(sampler) == kova.training_sampler_content_id(stratified((A, 3)))


class _Text(str):
    pass


class _Count(int):
    pass


class _Stratum(dict):
    pass


def _stratum_form(value, draws, form):
    """One stratum written one of five ways: plain, or a form read the general way."""
    if form == 1:
        return {"value": _Text(value), "draws": draws}
    if form == 2:
        return {"value": value, "draws": _Count(draws)}
    if form == 3:
        return _Stratum(value=value, draws=draws)
    if form == 4:
        return {"".join(["dra", "ws"]): draws, "".join(["val", "ue"]): value}
    return {"value": value, "draws": draws}


@pytest.mark.parametrize("forms", [(0,), (0, 1, 2, 3, 4), (1,), (0, 0, 0, 0, 0, 0, 0, 3)])
def test_strata_written_any_way_have_one_identity(forms):
    # Several blocks of strata, plain ones and others mixed in every order.
    count = 700
    strata = [_stratum_form(f"{i:064x}", 1 + i % 3, forms[i % len(forms)]) for i in range(count)]
    body = ",".join(f'{{"draws":{1 + i % 3},"value":"{i:064x}"}}' for i in range(count))
    strategy = '{"key":"group","kind":"stratified","strata":[' + body + "]}"
    sampler = {"kind": "stratified", "key": "group", "strata": strata}
    assert kova.training_sampler_content_id(sampler) == oracle(SAMPLER_DOMAIN, SAMPLER_HEAD + strategy + "}")


@pytest.mark.parametrize(
    "faults,message",
    [
        # The first faulty stratum in list order decides, whichever way the
        # strata around it are read.
        ({150: "upper", 170: "not dict"}, "invalid 64-digit lowercase content key"),
        ({150: "not dict", 170: "upper"}, "each sampler stratum must be a dictionary"),
        ({129: "extra key", 300: "upper"}, "unknown training metadata field extra"),
        ({260: "missing draws"}, "missing required field draws"),
        ({140: "subclass", 141: "upper"}, "invalid 64-digit lowercase content key"),
        ({5: "subclass", 6: "not dict", 7: "upper"}, "each sampler stratum must be a dictionary"),
    ],
)
def test_strata_faults_are_reported_in_list_order(faults, message):
    strata = [{"value": f"{i:064x}", "draws": 1} for i in range(400)]
    for index, fault in faults.items():
        value = f"{index:064x}"
        strata[index] = {
            "upper": {"value": value.upper().replace("0", "A"), "draws": 1},
            "not dict": [value, 1],
            "extra key": {"value": value, "draws": 1, "extra": 0},
            "missing draws": {"value": value},
            "subclass": {"value": _Text(value), "draws": _Count(1)},
        }[fault]
    with pytest.raises(ValueError) as raised:
        kova.training_sampler_content_id({"kind": "stratified", "key": "group", "strata": strata})
    assert str(raised.value) == message


def test_surrogate_key_is_reported_without_crashing():
    with pytest.raises(ValueError, match="^unknown training metadata field "):
        kova.training_sampler_content_id({"kind": "shuffle", "\ud800": 1})


OUT_OF_MEMORY_SCRIPT = """
import resource, kova
strata = [{"value": "ab" * 32, "draws": 1}] * 1000000
sampler = {"kind": "stratified", "key": "label", "strata": strata}
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
# Leave too little address space for the converted stratum list (about 40 MB).
resource.setrlimit(resource.RLIMIT_AS, (mapped + 16 * 2**20, resource.RLIM_INFINITY))
try:
    kova.training_sampler_content_id(sampler)
except MemoryError:
    print("memory-error")
"""


@pytest.mark.allocation_failure
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and RLIMIT_AS")
def test_allocation_failure_is_a_memory_error_not_an_abort():
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_SCRIPT], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "memory-error"
