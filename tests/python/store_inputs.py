"""Sealing inputs of every snapshot version for the store tests, built only from public functions."""

import kova

# The semantic roles in training spec order and their spec keys, from the module's own tables
# (test_native_exports checks the tables against the names written out).
ROLES = kova.name_tables()["semantic_roles"]
SPEC_KEYS = kova.name_tables()["semantic_role_spec_keys"]


def key(byte):
    return bytes([byte]).hex() * 32


def payload(n, seed):
    return bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF for i in range(n))


def rows(count=3, row_bytes=64):
    """Rows 0x10.. with u8 payloads; rows 1 and 2 share one payload object (one frame)."""
    payloads = [payload(row_bytes, i) for i in range(count)]
    if count > 2:
        payloads[2] = payloads[1]
    return [
        {"logical_id": key(0x10 + i), "group": key(0x11), "label": key(0x22), "split": key(0x33),
         "element": "u8", "byte_order": "not-applicable", "shape": [row_bytes], "payload": payloads[i]}
        for i in range(count)
    ]


def labels():
    return [
        {"logical_id": key(0x10), "concept": "kova.stage", "presence": "present", "element": "f32",
         "byte_order": "little", "shape": [2], "payload": payload(8, 0x99)},
        {"logical_id": key(0x10), "concept": "kova.withheld", "presence": "withheld"},
    ]


def documents():
    return [
        ('{"definition":%d,"schema":"org.glenhaven.kova.training.semantic.%s-v1"}' % (i, role)).encode()
        for i, role in enumerate(ROLES)
    ]


SAMPLER = {"kind": "shuffle"}
DECISION = {"knob": "prefetch-depth", "value": {"kind": "rows", "rows": 8}}


def spec():
    out = {name: kova.training_semantic_content_id(role, doc)
           for name, role, doc in zip(SPEC_KEYS, ROLES, documents())}
    out.update(authorized_purpose="sleep staging", seed=9,
               sampler=kova.training_sampler_content_id(SAMPLER),
               allowed_adaptive_knobs=["prefetch-depth", "cache-budget"])
    return out


def request(version, count=3, row_bytes=64, profile="balanced"):
    """Keyword arguments of seal_training_snapshot for a snapshot of `version` (1 to 4)."""
    req = {"dataset_roots": [key(0xD1), key(0xD0)], "profile": profile,
           "rows": rows(count, row_bytes), "label_payloads": [] if version == 1 else labels()}
    if version <= 2:
        req.update(decision_log_id=key(0x66), spec_id=key(0x55))
    elif version == 3:
        req.update(decision_log_id=key(0x66), spec=spec())
    else:
        decision_id = kova.training_execution_decision_content_id(DECISION)
        req.update(
            spec=spec(),
            semantic_descriptors=[{"role": r, "canonical_json": d} for r, d in zip(ROLES, documents())],
            sampler=dict(SAMPLER), stochastic_nodes=[key(0x77)], execution_decisions=[dict(DECISION)],
            decision_records=[{"activation_barrier": 0, "decision": decision_id, "durable_before_activation": True,
                               "knob": "prefetch-depth", "rank": 0, "sequence": 0}])
    return req


def seal(version, **kw):
    return kova.seal_training_snapshot(**request(version, **kw))
