"""Identities derived by the EDF companion package.

Every identity is a domain hash of the module (``kova.domain_hash``), the one
the core derives its own identities with. The domains below are this package's
own and name nothing else:

- ``OBJECT_DOMAIN`` "org.glenhaven.kova.edf.object-id-v1": object identifiers
  of a recording's dataset, the first 16 bytes of the hash of the source file's
  payload identity (32 bytes), the object kind (ASCII), 0x00, and the decimal
  index within that kind;
- ``WINDOW_DOMAIN`` "org.glenhaven.kova.edf.window-v1": a window's logical
  identity, over the compact JSON {"dataset","length","signals","start"};
- ``GROUP_DOMAIN`` "org.glenhaven.kova.edf.group-v1": the group of a row, over
  the 64-hex content identity of the recording's dataset;
- ``LABEL_DOMAIN`` "org.glenhaven.kova.edf.label-v1": the label of a row that
  has a label text, over its UTF-8 bytes (the empty text included);
- ``NO_LABEL_DOMAIN`` "org.glenhaven.kova.edf.no-label-v1": the label of a row
  without a label, over no content, so that "no label" and the empty text have
  different keys;
- ``SPLIT_DOMAIN`` "org.glenhaven.kova.edf.split-v1": the split of a row, over
  the UTF-8 split name;
- ``SPLIT_DRAW_DOMAIN`` "org.glenhaven.kova.edf.split-draw-v1": the draw that
  assigns a recording to a split by weight, over the 64-hex content identity of
  the recording's dataset (the first 8 bytes, little-endian, modulo the total
  weight, walk the split names in sorted order);
- ``STOCHASTIC_NODE_DOMAIN`` "org.glenhaven.kova.edf.stochastic-node-v1": the
  identity of a seeded transformation, over its UTF-8 name;
- ``CORPUS_DOMAIN`` "org.glenhaven.kova.edf.corpus-v1": the identity of a
  sealed corpus, over its manifest's canonical bytes;
- ``CORPUS_EPOCH_DOMAIN`` "org.glenhaven.kova.edf.corpus-epoch-v1": the draw
  that orders a split's parts in one corpus epoch and gives each its
  interleaving phase, over the compact JSON
  {"corpus","epoch","node","shard","split"} (``shard`` the part's SHA-256).
"""

from __future__ import annotations

import kova

OBJECT_DOMAIN = "org.glenhaven.kova.edf.object-id-v1"
WINDOW_DOMAIN = "org.glenhaven.kova.edf.window-v1"
GROUP_DOMAIN = "org.glenhaven.kova.edf.group-v1"
LABEL_DOMAIN = "org.glenhaven.kova.edf.label-v1"
NO_LABEL_DOMAIN = "org.glenhaven.kova.edf.no-label-v1"
SPLIT_DOMAIN = "org.glenhaven.kova.edf.split-v1"
SPLIT_DRAW_DOMAIN = "org.glenhaven.kova.edf.split-draw-v1"
STOCHASTIC_NODE_DOMAIN = "org.glenhaven.kova.edf.stochastic-node-v1"
CORPUS_DOMAIN = "org.glenhaven.kova.edf.corpus-v1"
CORPUS_EPOCH_DOMAIN = "org.glenhaven.kova.edf.corpus-epoch-v1"


def domain_hash(domain: str, content: bytes) -> bytes:
    return bytes.fromhex(kova.domain_hash(domain, content))


def object_id(source_payload_id: str, kind: str, index: int) -> str:
    content = bytes.fromhex(source_payload_id) + kind.encode("ascii") + b"\x00" + str(index).encode("ascii")
    return domain_hash(OBJECT_DOMAIN, content)[:16].hex()


def window_key(dataset_id: str, signal_indices: tuple, start: int, length: int) -> str:
    """The window's identity. Its content holds only a hex identity and
    integers (signals by file index), so the module's canonical writer gives
    the same bytes the compact ASCII JSON of earlier versions gave."""
    content = kova.training_canonical_json(
        {"dataset": dataset_id, "length": length, "signals": [int(i) for i in signal_indices], "start": start})
    return kova.domain_hash(WINDOW_DOMAIN, content)


def group_key(dataset_id: str) -> str:
    return domain_hash(GROUP_DOMAIN, dataset_id.encode("ascii")).hex()


def label_key(label: str | None) -> str:
    if label is None:
        return domain_hash(NO_LABEL_DOMAIN, b"").hex()
    return domain_hash(LABEL_DOMAIN, label.encode("utf-8")).hex()


def split_key(split: str) -> str:
    return domain_hash(SPLIT_DOMAIN, split.encode("utf-8")).hex()


def stochastic_node_key(name: str) -> str:
    return domain_hash(STOCHASTIC_NODE_DOMAIN, name.encode("utf-8")).hex()
