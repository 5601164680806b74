"""seal_training_decision_log: canonical bytes and identities recomputed
independently, messages first failing rule first, hostile inputs."""

import subprocess
import sys
import textwrap

import blake3
import orjson
import pytest

import kova

ROLE_KEYS = [
    "augmentation", "cohort", "feature", "fitted_state", "grouping", "label",
    "policy", "preprocessing", "sampler", "split", "view", "window",
]
SPEC_DOMAIN = b"org.glenhaven.kova.training.spec-v1\x00"
LOG_DOMAIN = b"org.glenhaven.kova.training.decision-log-v1\x00"
LOG_SCHEMA = "org.glenhaven.kova.training.decision-log-v1"
INDEX_BOUND = "training acceptance decision record count exceeds the KOVA BCS2 index resource bound"


def make_spec(**changes):
    spec = {key: f"{i + 1:02x}" * 32 for i, key in enumerate(ROLE_KEYS)}
    spec.update(authorized_purpose="sleep staging research", seed=7,
                allowed_adaptive_knobs=["prefetch-depth", "cache-budget", "prefetch-depth"])
    spec.update(changes)
    return spec


PREFETCH = {"knob": "prefetch-depth", "value": {"kind": "rows", "rows": 4}}
BUDGET = {"knob": "cache-budget", "value": {"bytes": 1 << 20}}


def make_record(sequence=0, decision=PREFETCH, **changes):
    record = {
        "activation_barrier": 0,
        "decision": kova.training_execution_decision_content_id(decision),
        "durable_before_activation": True,
        "knob": decision["knob"],
        "rank": 0,
        "sequence": sequence,
    }
    record.update(changes)
    return record


def reference_spec_id(spec):
    normalized = dict(spec, allowed_adaptive_knobs=sorted(set(spec["allowed_adaptive_knobs"]), key=str.encode))
    return blake3.blake3(SPEC_DOMAIN + orjson.dumps(normalized, option=orjson.OPT_SORT_KEYS)).hexdigest()


def test_sealed_log_bytes_and_identities_match_an_independent_encoding():
    spec = make_spec()
    records = [make_record(0), make_record(1, BUDGET, activation_barrier=3)]
    result = kova.seal_training_decision_log(spec=spec, records=records)
    assert set(result) == {"spec_id", "decision_log_id", "decision_log"}
    spec_id = reference_spec_id(spec)
    assert result["spec_id"] == spec_id
    expected = orjson.dumps(
        {"records": records, "schema": LOG_SCHEMA, "sealed": True, "spec_id": spec_id},
        option=orjson.OPT_SORT_KEYS,
    )
    assert result["decision_log"] == expected
    assert result["decision_log_id"] == blake3.blake3(LOG_DOMAIN + expected).hexdigest()


def test_empty_log_and_knob_order_do_not_change_identities():
    first = kova.seal_training_decision_log(spec=make_spec(), records=[])
    reordered = make_spec(allowed_adaptive_knobs=["cache-budget", "prefetch-depth"])
    second = kova.seal_training_decision_log(spec=reordered, records=[])
    assert first == second
    assert first["decision_log"].startswith(b'{"records":[],')


class OwnHashStr(str):
    """A str subclass with its own hash: a dict keeps it apart from the plain key."""

    def __hash__(self):
        return 12345

    def __eq__(self, other):
        return str.__eq__(self, other)


def with_duplicate(mapping, name):
    copy = dict(mapping)
    copy[OwnHashStr(name)] = mapping[name]
    return copy


BAD = "ab" * 31 + "AB"

# (spec, records, exception, message): the first failing rule decides.
CASES = [
    ("spec not a dict", [], [], TypeError, "argument 'spec': must be dict, not list"),
    ("spec key not str", {**make_spec(), 1: 2}, [], ValueError, "training metadata keys must be strings"),
    ("spec extra key", make_spec(note="x"), [], ValueError, "unknown training metadata field note"),
    ("spec missing seed", {k: v for k, v in make_spec().items() if k != "seed"}, [], ValueError,
     "missing required field seed"),
    ("spec duplicate key", with_duplicate(make_spec(), "seed"), [], ValueError,
     "duplicate training metadata field seed"),
    ("spec upper-case key", make_spec(cohort=BAD), [], ValueError, "invalid 64-digit lowercase content key"),
    ("spec purpose not str", make_spec(authorized_purpose=b"x"), [], ValueError,
     "field authorized_purpose must be a string"),
    ("spec seed bool", make_spec(seed=True), [], TypeError,
     "argument 'spec': field seed must be an unsigned 64-bit integer, not bool"),
    ("spec seed huge", make_spec(seed=2**64), [], TypeError,
     "argument 'spec': field seed must be an unsigned 64-bit integer"),
    ("spec seed negative", make_spec(seed=-1), [], TypeError,
     "argument 'spec': field seed must be an unsigned 64-bit integer"),
    ("knobs not list", make_spec(allowed_adaptive_knobs=("a",)), [], ValueError,
     "allowed_adaptive_knobs must be a list"),
    ("knob not str", make_spec(allowed_adaptive_knobs=["a", 1]), [], ValueError,
     "allowed_adaptive_knobs must contain only strings"),
    ("knob invalid", make_spec(allowed_adaptive_knobs=["Bad"]), [], ValueError, "invalid adaptive knob Bad"),
    ("purpose invalid", make_spec(authorized_purpose=" x"), [], ValueError, "invalid authorized purpose"),
    ("spec error before records", make_spec(seed="7"), None, TypeError,
     "argument 'spec': field seed must be an unsigned 64-bit integer, not str"),
    ("records not list", make_spec(), (make_record(),), TypeError, "argument 'records': must be list, not tuple"),
    ("record not dict", make_spec(), [make_record(), None], ValueError, "each decision record must be a dictionary"),
    ("record extra key", make_spec(), [make_record(note=1)], ValueError, "unknown training metadata field note"),
    ("record missing rank", make_spec(), [{k: v for k, v in make_record().items() if k != "rank"}], ValueError,
     "missing required field rank"),
    ("record duplicate key", make_spec(), [with_duplicate(make_record(), "knob")], ValueError,
     "duplicate training metadata field knob"),
    ("record barrier bool", make_spec(), [make_record(activation_barrier=False)], TypeError,
     "argument 'records': field activation_barrier must be an unsigned 64-bit integer, not bool"),
    ("record decision bad", make_spec(), [make_record() | {"decision": BAD}], ValueError,
     "invalid 64-digit lowercase content key"),
    ("record durable int", make_spec(), [make_record(durable_before_activation=1)], TypeError,
     "argument 'records': field durable_before_activation must be a bool, not int"),
    ("record knob not str", make_spec(), [make_record(knob=3)], ValueError, "field knob must be a string"),
    ("record rank 2**32", make_spec(), [make_record(rank=2**32)], TypeError,
     "argument 'records': field rank must be an unsigned 32-bit integer"),
    ("record rank huge", make_spec(), [make_record(rank=10**100)], TypeError,
     "argument 'records': field rank must be an unsigned 32-bit integer"),
    ("record rank non-zero", make_spec(), [make_record(rank=1)], ValueError,
     "pre-activation decision was recorded on rank 1"),
    ("record sequence gap", make_spec(), [make_record(sequence=1)], ValueError,
     "decision sequence is not consecutive: expected 0, got 1"),
    ("record not durable", make_spec(), [make_record(durable_before_activation=False)], ValueError,
     "decision was not durable before its activation barrier"),
    ("record knob not allowed", make_spec(allowed_adaptive_knobs=["cache-budget"]), [make_record()], ValueError,
     "invalid adaptive knob prefetch-depth"),
]


@pytest.mark.parametrize("spec, records, exception, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_messages_first_failing_rule_first(spec, records, exception, message):
    with pytest.raises(exception) as caught:
        kova.seal_training_decision_log(spec=spec, records=records)
    assert str(caught.value) == message


def test_arguments_are_keyword_only_and_required():
    with pytest.raises(TypeError):
        kova.seal_training_decision_log(make_spec(), [])
    with pytest.raises(TypeError):
        kova.seal_training_decision_log(spec=make_spec())
    assert kova.seal_training_decision_log.__text_signature__ == "(*, spec, records)"


def test_record_count_is_bounded_before_any_record_is_read():
    with pytest.raises(ValueError) as caught:
        kova.seal_training_decision_log(spec=make_spec(), records=[None] * 1_000_001)
    assert str(caught.value) == INDEX_BOUND


def test_lying_containers_are_read_by_their_contents():
    class LyingList(list):
        def __len__(self):
            return 10**9

        def __iter__(self):
            raise AssertionError("not iterated through Python")

    class LyingDict(dict):
        def __len__(self):
            return 0

        def items(self):
            raise AssertionError("not read through Python")

    expected = kova.seal_training_decision_log(spec=make_spec(), records=[make_record()])
    result = kova.seal_training_decision_log(spec=LyingDict(make_spec()), records=LyingList([LyingDict(make_record())]))
    assert result == expected


def test_keys_with_mutating_hash_or_eq_cannot_change_the_dictionary_mid_walk():
    spec = make_spec()
    calls = []

    class Mutating(str):
        def __hash__(self):
            calls.append("hash")
            spec.clear()
            return str.__hash__(self)

        def __eq__(self, other):
            calls.append("eq")
            spec.clear()
            return str.__eq__(self, other)

    del spec["seed"]
    spec[Mutating("seed")] = 7  # hashed once here, before the call
    spec.update({k: v for k, v in make_spec().items() if k != "seed"})
    before = len(calls)
    # The walk compares key text natively: no key code runs, nothing changes.
    kova.seal_training_decision_log(spec=spec, records=[])
    assert len(calls) == before and len(spec) == 15


def test_dictionary_changed_during_iteration_by_a_key_is_never_a_crash():
    class Clearing(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            record.clear()
            return str.__eq__(self, other)

    record = make_record()
    record[Clearing("note")] = 1
    with pytest.raises(ValueError) as caught:
        kova.seal_training_decision_log(spec=make_spec(), records=[record])
    assert str(caught.value) == "unknown training metadata field note"


@pytest.mark.allocation_failure
def test_out_of_memory_is_memory_error():
    code = textwrap.dedent(
        """
        import resource, kova
        spec = {k: "ab" * 32 for k in %r}
        spec.update(authorized_purpose="p", seed=1, allowed_adaptive_knobs=[])
        record = {"activation_barrier": 0, "decision": "cd" * 32, "durable_before_activation": True,
                  "knob": "prefetch-depth", "rank": 0, "sequence": 0}
        records = [record] * 1_000_000
        with open("/proc/self/status") as status:
            vm = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (24 << 20), vm + (24 << 20)))
        try:
            kova.seal_training_decision_log(spec=spec, records=records)
        except MemoryError:
            print("MemoryError")
        except BaseException as error:
            print(type(error).__name__, error)
        """
        % (ROLE_KEYS,)
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == "MemoryError", result.stdout + result.stderr
