"""``python -m kova_edf inspect FILE [--sha256 HEX]``: verify an artifact and describe it.

The artifact is verified completely before anything is printed: against the
given SHA-256 (or the digest in ``FILE.sha256`` when that file exists) with
``open_verified_path``, otherwise with ``open_path``, which verifies the
content but cannot tell whose file it is. A damaged, foreign or unreadable
file gives one line on standard error and exit status 1.
"""

from __future__ import annotations

import argparse
import collections
import os
import sys

import kova

from ._errors import EdfIngestError
from ._keys import label_key
from .seal import read_sha256_file
from .windows import ANNOTATION_CONCEPT

_NO_LABEL = label_key(None)


def open_artifact(path: str, sha256: str | None):
    """The verified store and a phrase saying what was verified."""
    if sha256 is None and os.path.isfile(path + ".sha256"):
        sha256 = read_sha256_file(path + ".sha256")
        source = f"SHA-256 from {os.path.basename(path)}.sha256"
    else:
        source = "SHA-256 given"
    if sha256 is None:
        return kova.TrainingWindowStore.open_path(path), "content verified (no expected SHA-256 given)"
    store = kova.TrainingWindowStore.open_verified_path(path, sha256)
    return store, f"content and {source} verified"


def _label_text(store, logical_id: str, key: str) -> str:
    if key == _NO_LABEL:
        return "(no label)"
    try:
        info = store.row_label_payload_info(logical_id, ANNOTATION_CONCEPT)
    except KeyError:
        return "(label not described)"
    if info["presence"] != "present":
        return f"({info['presence']})"
    return f"(annotation text, {info['logical_bytes']} bytes)"


def describe(store, verified: str, *, rows: int = 5) -> list:
    """The lines the inspector prints for an opened store."""
    spec = store.training_spec
    lines = [
        f"artifact          {verified}",
        f"sha256            {store.physical_artifact_sha256}",
        f"version           {'snapshot-v4' if store.training_program_id else 'snapshot-v3' if spec else 'legacy'}"
        f" ({store.decision_log_replay_state})",
        f"snapshot_id       {store.snapshot_id}",
        f"spec_id           {store.spec_id}",
        f"training_program  {store.training_program_id}",
        f"decision_log_id   {store.decision_log_id}",
        f"dataset_roots     {', '.join(store.dataset_roots)}",
        f"profile           {store.profile}",
        f"sampler           {(store.training_sampler or {}).get('kind')}",
        f"stochastic_nodes  {', '.join(store.stochastic_node_ids or [])}",
        f"rows              {store.row_count}",
    ]
    infos = {logical_id: store.row_info(logical_id) for logical_id in store.row_ids}
    counts = collections.Counter(info["label"] for info in infos.values())
    example: dict[str, str] = {}
    for logical_id, info in infos.items():
        example.setdefault(info["label"], logical_id)
    lines.append(f"labels            {len(counts)}")
    for key, count in sorted(counts.items(), key=lambda item: (-item[1], item[0])):
        lines.append(f"  {key[:16]}  {count:>8}  {_label_text(store, example[key], key)}")
    shown = store.row_ids[:max(rows, 0)]
    lines.append(f"first {len(shown)} rows")
    for logical_id in shown:
        info = infos[logical_id]
        shape = "x".join(str(n) for n in info["shape"])
        lines.append(f"  {logical_id[:16]}  {info['element']} {shape:<10} {info['logical_bytes']:>9} bytes"
                     f"  label {info['label'][:8]}  group {info['group'][:8]}  split {info['split'][:8]}")
    return lines


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split()) or type(error).__name__
    if isinstance(error, KeyError):
        text = f"unknown key {text}"
    return text


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m kova_edf", description="kova EDF training artifacts")
    commands = parser.add_subparsers(dest="command", required=True)
    inspect = commands.add_parser("inspect", help="verify an artifact and print what it holds")
    inspect.add_argument("file")
    inspect.add_argument("--sha256", help="the expected SHA-256 of the file (64 lower-case hex digits)")
    inspect.add_argument("--rows", type=int, default=5, help="how many rows to show (default 5)")
    args = parser.parse_args(argv)
    try:
        store, verified = open_artifact(args.file, args.sha256)
        lines = describe(store, verified, rows=args.rows)
    except (ValueError, OSError, KeyError, EdfIngestError) as error:
        print(f"kova_edf inspect: {args.file}: {_one_line(error)}", file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0
