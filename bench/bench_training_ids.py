"""Per-call cost of the decision and sampler identity functions.

Reference: the same identity computed in Python glue, i.e. the canonical
bytes built with orjson (sorted keys, compact) and hashed with the PyPI
blake3 package under the same domain. The native call does strictly more
work (strict conversion, range and sampler checks), so a ratio above 1.0x
means the native path costs more than Python glue and is a defect; decision
identities aim at 0.35x. Stratified samplers of 64 and more strata are
guarded against regression at 0.9x: their floor in this design is about
0.51x (the sampler record must be written whole and hashed once, as the
reference does, and the conversion of each stratum from Python costs what
orjson's does), so a tighter goal would only print a verdict that means
nothing.

Prints the median time per call of each side over several runs and the
ratio kova / reference.
"""

import statistics
import time

import blake3
import orjson

import kova

DECISION_DOMAIN = b"org.glenhaven.kova.training.execution-decision-v1\x00"
SAMPLER_DOMAIN = b"org.glenhaven.kova.training.sampler-v1\x00"
SAMPLER_SCHEMA = "org.glenhaven.kova.training.sampler-v1"


def reference_decision_id(decision):
    return blake3.blake3(DECISION_DOMAIN + orjson.dumps(decision, option=orjson.OPT_SORT_KEYS)).hexdigest()


def reference_sampler_id(strategy):
    record = {"schema": SAMPLER_SCHEMA, "sealed": True, "strategy": strategy}
    return blake3.blake3(SAMPLER_DOMAIN + orjson.dumps(record, option=orjson.OPT_SORT_KEYS)).hexdigest()


def per_call(function, argument, calls):
    start = time.perf_counter()
    for _ in range(calls):
        function(argument)
    return (time.perf_counter() - start) / calls


def measure(name, ours, reference, argument, calls, target=1.0, runs=7):
    assert ours(argument) == reference(argument), name
    ours_times, reference_times = [], []
    for _ in range(runs):
        # Interleave the two sides so that machine noise hits both alike.
        ours_times.append(per_call(ours, argument, calls))
        reference_times.append(per_call(reference, argument, calls))
    ours_median = statistics.median(ours_times)
    reference_median = statistics.median(reference_times)
    ratio = ours_median / reference_median
    print(
        f"{name:<44} kova {ours_median * 1e9:9.0f} ns   python {reference_median * 1e9:9.0f} ns   "
        f"ratio {ratio:5.2f}x {'ok' if ratio <= target else f'SLOWER THAN TARGET (<= {target}x)'}"
    )
    return ratio / target


def main():
    decisions = {
        "decision prefetch-depth rows": {"knob": "prefetch-depth", "value": {"kind": "rows", "rows": 8}},
        "decision row-grouping target-bytes": {
            "knob": "row-grouping",
            "value": {"kind": "target-bytes", "bytes": 16777216},
        },
        "decision closure": {"knob": "closure", "value": "allow-verified-external-references"},
        "decision cache-budget": {"knob": "cache-budget", "value": {"bytes": 1048576}},
    }
    strata_64 = [{"draws": 3, "value": f"{i:064x}"} for i in range(64)]
    strata_4096 = [{"draws": 1, "value": f"{i:064x}"} for i in range(4096)]
    samplers = {
        "sampler shuffle": {"kind": "shuffle"},
        "sampler stratified, 1 stratum": {"kind": "stratified", "key": "label", "strata": strata_64[:1]},
        "sampler stratified, 64 strata": {"kind": "stratified", "key": "label", "strata": strata_64},
        "sampler stratified, 4096 strata": {"kind": "stratified", "key": "group", "strata": strata_4096},
    }
    # Targets: decision identities at most 0.35x; stratified samplers of
    # 64 and 4,096 strata guarded at 0.9x (their floor is about 0.51x);
    # everything else at most 1.0x.
    shares = []
    for name, decision in decisions.items():
        shares.append(
            measure(
                name, kova.training_execution_decision_content_id, reference_decision_id, decision, 50000, 0.35
            )
        )
    for name, strategy in samplers.items():
        strata = len(strategy.get("strata", ()))
        calls = 200 if strata > 1000 else 20000
        target = 0.9 if strata >= 64 else 1.0
        shares.append(
            measure(name, kova.training_sampler_content_id, reference_sampler_id, strategy, calls, target)
        )
    print(f"worst ratio against its target {max(shares):.2f} (1.0 = at the target)")


if __name__ == "__main__":
    main()
