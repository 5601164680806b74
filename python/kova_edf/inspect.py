"""``python -m kova_edf inspect FILE [--sha256 HEX] [--rows N] [--json]``: verify and describe an artifact or a set.

An artifact is verified completely before anything is printed: against the
given SHA-256 (or the digest in ``FILE.sha256`` when that file exists) with
``open_verified_path``, otherwise with ``open_path``, which verifies the
content but cannot tell whose file it is. A ``FILE.sha256`` that exists but
holds no usable digest (a directory, bytes that are not a digest) is refused,
never skipped. A set manifest (``NAME.manifest.json``) is read with
``read_set_manifest`` and every part it names is opened with
``open_verified_path`` against the digest the manifest records; each part
must seal the split and the class list the manifest records.

What is shown comes from the verified store: its identities and rows, and
what its sealed semantic documents (``semantic_descriptors``) say: the split,
the class list, each label's text and row count, the signals, sample rate,
window and hop, every recording's file name and its signals' units and exact
scaling, and the epoch's rows with the world sizes that divide it. An artifact
whose documents do not record some of this (sealed by an earlier version, or
by other code) shows what it has. ``--json`` prints the same as one JSON
object (ASCII, keys sorted).

A damaged, foreign or unreadable file gives one line on standard error, in
words, with the module's precise reason in parentheses, and exit status 1. A
reader that stops reading (``inspect ... | head``) ends the command quietly.
"""

from __future__ import annotations

import argparse
import dataclasses
import collections
import json
import os
import re
import sys

import kova

from ._errors import KovaEdfError
from ._files import is_sha256_hex, read_sha256_file
from ._keys import label_key
from .manifest import MANIFEST_SUFFIX, SET_SCHEMA, read_set_manifest
from .windows import ANNOTATION_CONCEPT

_NO_LABEL = label_key(None)

_NOT_ARTIFACT = "not a kova training artifact"
_UNSUPPORTED = "unsupported artifact"
_DAMAGED = "damaged artifact"
# What each failure of the artifact container means to someone holding the
# file, by the name the module's message starts with. {0} is the payload the
# message carries in parentheses, if any.
_CONTAINER_FAILURES = {
    "TooShort": (_NOT_ARTIFACT, "the file is shorter than any artifact"),
    "BadMagic": (_NOT_ARTIFACT, "it does not start with the artifact signature"),
    "UnsupportedSemanticGeneration": (_UNSUPPORTED, "it uses semantic generation {0}, which this kova does not read"),
    "UnsupportedCapabilities": (_UNSUPPORTED, "it needs capabilities this kova does not have"),
    "UnknownProfile": (_UNSUPPORTED, "it names storage profile {0}, which this kova does not know"),
    "UnknownRootKind": (_UNSUPPORTED, "its header names a root kind this kova does not know"),
    "UnknownStorageContract": (_UNSUPPORTED, "its header names a storage contract this kova does not know"),
    "UnknownPrivacyMode": (_UNSUPPORTED, "its header names a privacy mode this kova does not know"),
    "StorageContractNotImplemented": (_UNSUPPORTED, "its storage contract {0} is not implemented in this kova"),
    "PrivacyModeNotImplemented": (_UNSUPPORTED, "it is encrypted ({0}), which this kova does not read"),
    "UnsupportedIntegrity": (_UNSUPPORTED, "its integrity scheme is not one this kova checks"),
    "FileFrameKindNotSupported": (_UNSUPPORTED, "it holds a {0} frame, which this kova does not read from a file"),
    "ProfileRootMismatch": (_DAMAGED, "its header's profile and root kind do not go together"),
    "ProfileNotPortable": (_DAMAGED, "its profile does not admit the frames it holds"),
    "DuplicateFrame": (_DAMAGED, "a frame is listed twice"),
    "IncompletePortableClosure": (_DAMAGED, "a frame it refers to is missing"),
    "ExtraPortableFrame": (_DAMAGED, "it holds a frame nothing refers to"),
    "InvalidEncryptedEnvelope": (_DAMAGED, "its encrypted envelope is malformed"),
    "AuthenticationFailed": (_DAMAGED, "its encrypted content fails authentication"),
    "BoundsExceeded": ("damaged or unsupported artifact", "a size or count it records exceeds the bounds this "
                                                          "kova accepts"),
    "InvalidExtent": (_DAMAGED, "a region it records lies outside the file"),
    "NonCanonicalLayout": (_DAMAGED, "its layout is not the one it was sealed with (cut short, extended "
                                     "or rearranged)"),
    "CatalogCorrupt": (_DAMAGED, "its catalog is malformed"),
    "CatalogDigestMismatch": (_DAMAGED, "its catalog does not match its recorded digest"),
    "FrameDigestMismatch": (_DAMAGED, "a payload frame does not match its recorded digest"),
    "FrameIdentityMismatch": (_DAMAGED, "a frame does not match its recorded identity"),
    "RootIdentityMismatch": (_DAMAGED, "its root does not match its recorded identity"),
    "GenerationRootMismatch": (_DAMAGED, "its newest generation does not match the root its header records"),
    "SemanticEncoding": (_DAMAGED, "its semantic catalog is not validly encoded"),
    "MissingPayload": (_DAMAGED, "a payload it describes is missing"),
    "PayloadDescriptorMismatch": (_DAMAGED, "a payload does not match its descriptor"),
}
_CONTAINER_TEXT = re.compile(r"BCS2 error: (?P<reason>(?P<kind>[A-Za-z]+)(?:\((?P<value>[^()]*)\)|"
                             r" \{ major: (?P<major>\d+), minor: (?P<minor>\d+) \})?)")
_CONTAINER_IO_TEXT = re.compile(r"BCS2 error: (?P<reason>BCS2 file I/O error: (?P<text>.*))")
_DIGEST_MISMATCH_TEXT = re.compile(r"training artifact SHA-256 mismatch: expected [0-9a-f]{64}, got [0-9a-f]{64}")


def plain_reason(text: str, expected: str = "the one expected") -> str:
    """A store's failure message in words a user understands, keeping the
    module's own text in parentheses; other messages are returned as they
    are. ``expected`` says where an expected SHA-256 came from."""
    if _DIGEST_MISMATCH_TEXT.fullmatch(text):
        return f"not the artifact expected: its SHA-256 is not {expected} ({text})"
    match = _CONTAINER_IO_TEXT.fullmatch(text)
    if match:
        if match["text"] == "unexpected end of file":
            return f"{_DAMAGED}: the file ends before the end its header records ({match['reason']})"
        return f"the file cannot be read ({match['reason']})"
    match = _CONTAINER_TEXT.fullmatch(text)
    if match is None:
        return text
    if match["kind"] == "UnsupportedVersion" and match["major"] is not None:
        return (f"{_UNSUPPORTED}: it is written in container version {match['major']}.{match['minor']}, "
                f"which this kova does not read ({match['reason']})")
    if match["kind"] not in _CONTAINER_FAILURES:
        return f"the artifact cannot be read ({match['reason']})"
    category, phrase = _CONTAINER_FAILURES[match["kind"]]
    return f"{category}: {phrase.format(match['value'])} ({match['reason']})"


def _given_digest(text: str) -> str:
    digest = text.lower()
    if not is_sha256_hex(digest):
        raise KovaEdfError("--sha256 must be 64 hexadecimal digits")
    return digest


def expected_digest(path: str, sha256: str | None) -> tuple:
    """The SHA-256 the artifact at ``path`` must have and where it comes from:
    the one given, else the one in ``path.sha256`` when that name exists (a
    file there that holds no digest is refused), else None."""
    if sha256 is not None:
        return _given_digest(sha256), "the one given"
    digest_file = path + ".sha256"
    if os.path.lexists(digest_file):
        return read_sha256_file(digest_file), f"the one in {os.path.basename(digest_file)}"
    return None, None


def open_artifact(path: str, sha256: str | None):
    """The verified store and a phrase saying what was verified."""
    digest, source = expected_digest(path, sha256)
    if digest is None:
        return kova.TrainingWindowStore.open_path(path), "content verified (no expected SHA-256 given)"
    try:
        store = kova.TrainingWindowStore.open_verified_path(path, digest)
    except ValueError as error:
        raise KovaEdfError(plain_reason(_one_line(error), source)) from None
    verified = "SHA-256 given" if sha256 is not None else f"SHA-256 from {os.path.basename(path)}.sha256"
    return store, f"content and {verified} verified"


# The largest world size the inspector lists among those that divide an epoch.
WORLD_SIZE_LIMIT = 64


def _int(value) -> int | None:
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _str(value) -> str | None:
    return value if isinstance(value, str) else None


def _dict(value) -> dict:
    return value if isinstance(value, dict) else {}


def _list(value) -> list:
    return value if isinstance(value, list) else []


def semantic_definitions(store) -> dict:
    """The definition of every semantic document the store embeds, by role
    (an empty dict for an artifact without them). A document of another form
    than this package writes gives an empty definition, never a failure."""
    documents = store.semantic_descriptors or {}
    definitions = {}
    for role, data in documents.items():
        try:
            document = json.loads(bytes(data).decode("utf-8"))
        except (ValueError, RecursionError):
            document = None
        definitions[role] = _dict(_dict(document).get("definition"))
    return definitions


def _classes(label: dict) -> list | None:
    """The sealed class list [{"index", "key", "text"}], or None when the label
    document records none (or not in the form this package writes)."""
    classes = label.get("classes")
    if not isinstance(classes, list) or not classes:
        return None
    checked = []
    for index, entry in enumerate(classes):
        entry = _dict(entry)
        text, key = entry.get("text"), _str(entry.get("key"))
        if (_int(entry.get("index")) != index or not is_sha256_hex(key) or not (text is None or isinstance(text, str))
                or (text is None) != (index == 0)):
            return None
        checked.append({"index": index, "key": key, "text": text})
    return checked


def _payload_bytes(store, logical_id: str, concept: str) -> int | None:
    """The length of one row's label payload (the module reads no UTF-8
    payload as an array, so an undescribed label's text stays unknown)."""
    try:
        info = store.row_label_payload_info(logical_id, concept)
    except (KeyError, ValueError):
        return None
    return info["logical_bytes"] if info["presence"] == "present" else None


def _labels(store, infos: dict, label: dict, classes: list | None) -> list:
    """Each label key of the rows with its row count, class index, text and
    the text's length in UTF-8 bytes (from the class list, else from the
    "labels" list artifacts sealed before class lists have, else the text is
    unknown and its length read from a row's label payload)."""
    counts = collections.Counter(info["label"] for info in infos.values())
    example: dict[str, str] = {}
    for logical_id, info in infos.items():
        example.setdefault(info["label"], logical_id)
    by_key = {c["key"]: c for c in classes or ()}
    # Artifacts sealed before class lists name each label key's text in "labels".
    older = {_str(e.get("key")): _str(e.get("text")) for e in map(_dict, _list(label.get("labels")))}
    concept = _str(label.get("concept")) or ANNOTATION_CONCEPT
    entries = []
    for key, count in counts.items():
        known = by_key.get(key)
        no_label = key == _NO_LABEL or (known is not None and known["index"] == 0)
        if known is not None:
            text = known["text"]
        elif no_label:
            text = None
        else:
            text = older.get(key) or None
        size = (None if no_label else len(text.encode("utf-8")) if text is not None
                else _payload_bytes(store, example[key], concept))
        entries.append({"class": None if known is None else known["index"], "key": key, "no_label": no_label,
                        "rows": count, "text": text, "text_bytes": size})
    entries.sort(key=lambda e: (e["class"] is None, e["class"] or 0, -e["rows"], e["key"]))
    return entries


def _span(samples, seconds) -> dict | None:
    samples, seconds = _int(samples), _str(seconds)
    return None if samples is None or seconds is None else {"samples": samples, "seconds": seconds}


def _recordings(view: dict, dataset_roots: list) -> list | None:
    """Each recording's source name and signals with their scaling, from the
    view document; an artifact sealed before it recorded them per recording
    may hold one table of signals without naming the recording."""
    entries = []
    for entry in map(_dict, _list(view.get("recordings"))):
        entries.append({
            "dataset": _str(entry.get("dataset")), "group": _str(entry.get("group")),
            "source": _str(entry.get("source")),
            "signals": [_signal(s) for s in map(_dict, _list(entry.get("signals")))],
        })
    if entries:
        return entries
    table = [s for s in map(_dict, _list(view.get("signals"))) if "unit" in s]
    if table:
        return [{"dataset": dataset_roots[0] if len(dataset_roots) == 1 else None, "group": None, "source": None,
                 "signals": [_signal(s) for s in table]}]
    return None


def _signal(entry: dict) -> dict:
    return {"index": _int(entry.get("index")), "label": _str(entry.get("label")), "offset": _str(entry.get("offset")),
            "scale": _str(entry.get("scale")), "unit": _str(entry.get("unit"))}


def _signal_labels(view: dict) -> list | None:
    labels = [e if isinstance(e, str) else _str(_dict(e).get("label")) for e in _list(view.get("signals"))]
    return labels if labels and all(isinstance(label, str) for label in labels) else None


def _epoch_rows(store, view: dict) -> int | None:
    """The rows of one epoch over all ranks: compiled from the store when it
    is replay-ready, else as its view document records it."""
    nodes = store.stochastic_node_ids or []
    if store.training_program_id and nodes:
        try:
            return store.compile_epoch(0, nodes[0])["global_rows"]
        except ValueError:
            pass
    return _int(_dict(view.get("epoch")).get("rows"))


def world_sizes(rows: int, limit: int = WORLD_SIZE_LIMIT) -> list:
    """The world sizes up to ``limit`` over which an epoch of ``rows`` divides evenly."""
    return [n for n in range(1, limit + 1) if rows % n == 0] if rows > 0 else []


def artifact_facts(store, verified: str, *, rows: int = 5, path: str | None = None) -> dict:
    """What the inspector says about an opened store, as one JSON-ready dict
    (the object ``--json`` prints; its keys are listed in the README)."""
    spec = store.training_spec
    definitions = semantic_definitions(store)
    label, view, window = (definitions.get(role, {}) for role in ("label", "view", "window"))
    infos = {logical_id: store.row_info(logical_id) for logical_id in store.row_ids}
    classes = _classes(label)
    epoch_rows = _epoch_rows(store, view)
    element = _str(definitions.get("feature", {}).get("element"))
    if element is None and infos:
        element = next(iter(infos.values()))["element"]
    shown = store.row_ids[:max(rows, 0)]
    return {
        "kind": "artifact",
        "path": path,
        "verified": verified,
        "sha256": store.physical_artifact_sha256,
        "version": "snapshot-v4" if store.training_program_id else "snapshot-v3" if spec else "legacy",
        "replay_state": store.decision_log_replay_state,
        "snapshot_id": store.snapshot_id,
        "spec_id": store.spec_id,
        "training_program_id": store.training_program_id,
        "decision_log_id": store.decision_log_id,
        "dataset_roots": list(store.dataset_roots),
        "profile": store.profile,
        "sampler": (store.training_sampler or {}).get("kind"),
        "stochastic_node_ids": list(store.stochastic_node_ids or []),
        "rows": store.row_count,
        "split": _str(definitions.get("split", {}).get("split")),
        "classes": classes,
        "labels": _labels(store, infos, label, classes),
        "signals": _signal_labels(view),
        "sample_rate": _str(window.get("sample_rate")),
        "window": _span(window.get("window_samples"), window.get("window_seconds")),
        "hop": _span(window.get("hop_samples"), window.get("hop_seconds")),
        "element": element,
        "recordings": _recordings(view, list(store.dataset_roots)),
        "epoch": None if epoch_rows is None else {"rows": epoch_rows, "world_sizes": world_sizes(epoch_rows)},
        "first_rows": [{
            "bytes": infos[i]["logical_bytes"], "element": infos[i]["element"], "group": infos[i]["group"],
            "label": infos[i]["label"], "logical_id": i, "shape": list(infos[i]["shape"]),
            "split": infos[i]["split"],
        } for i in shown],
    }


def _shown(text) -> str:
    """A text as one printable line: as it is when printable, else quoted with escapes."""
    return text if isinstance(text, str) and text.isprintable() else repr(text)


def _label_phrase(entry: dict) -> str:
    if entry["no_label"]:
        text = "(no label)"
    elif entry["text"] is None and entry["text_bytes"] is not None:
        text = f"(label text of {entry['text_bytes']} bytes, not described)"
    elif entry["text"] is None:
        text = "(label not described)"
    else:
        text = repr(entry["text"])
    return text if entry["class"] is None else f"{text}  class {entry['class']}"


def _class_lines(classes: list) -> list:
    lines = [f"classes           {len(classes)} (index 0: no label)"]
    lines += [f"  {c['index']:>3}  {'(no label)' if c['text'] is None else repr(c['text'])}" for c in classes]
    return lines


def _label_lines(labels: list, indent: str = "  ") -> list:
    return [f"{indent}{e['key'][:16]}  {e['rows']:>8}  {_label_phrase(e)}" for e in labels]


def artifact_lines(facts: dict, *, set_classes: list | None = None) -> list:
    """The lines the inspector prints for an artifact's facts; within a set
    whose manifest records ``set_classes``, a part's equal class list is not
    repeated."""
    lines = [
        f"artifact          {facts['verified']}",
        f"sha256            {facts['sha256']}",
        f"version           {facts['version']} ({facts['replay_state']})",
        f"snapshot_id       {facts['snapshot_id']}",
        f"spec_id           {facts['spec_id']}",
        f"training_program  {facts['training_program_id']}",
        f"decision_log_id   {facts['decision_log_id']}",
        f"dataset_roots     {', '.join(facts['dataset_roots'])}",
        f"profile           {facts['profile']}",
        f"sampler           {facts['sampler']}",
        f"stochastic_nodes  {', '.join(facts['stochastic_node_ids'])}",
        f"rows              {facts['rows']}",
    ]
    if facts["split"] is not None:
        lines.append(f"split             {_shown(facts['split'])}")
    if facts["signals"] is not None:
        lines.append(f"signals           {len(facts['signals'])}: {', '.join(repr(s) for s in facts['signals'])}")
    if facts["sample_rate"] is not None:
        lines.append(f"sample_rate       {facts['sample_rate']} Hz")
    if facts["window"] is not None and facts["hop"] is not None:
        w, h = facts["window"], facts["hop"]
        lines.append(f"window            {w['seconds']} s ({w['samples']} samples), "
                     f"hop {h['seconds']} s ({h['samples']} samples)")
    if facts["element"] is not None:
        lines.append(f"element           {facts['element']}")
    if facts["epoch"] is not None:
        epoch = facts["epoch"]
        lines.append(f"epoch             {epoch['rows']} rows over all ranks")
        lines.append(f"world_sizes       {', '.join(map(str, epoch['world_sizes']))} "
                     f"(those up to {WORLD_SIZE_LIMIT} that divide the epoch)")
    if facts["classes"] is not None:
        if set_classes is not None and facts["classes"] == set_classes:
            lines.append(f"classes           the set's {len(set_classes)}")
        else:
            lines += _class_lines(facts["classes"])
    lines.append(f"labels            {len(facts['labels'])}")
    lines += _label_lines(facts["labels"])
    if facts["recordings"] is not None:
        lines.append(f"recordings        {len(facts['recordings'])}")
        for r in facts["recordings"]:
            source = "(file not named)" if r["source"] is None else _shown(r["source"])
            dataset = "" if r["dataset"] is None else f"  dataset {r['dataset'][:16]}"
            group = "" if r["group"] is None else f"  group {r['group'][:16]}"
            lines.append(f"  {source}{dataset}{group}")
            for s in r["signals"]:
                index = "?" if s["index"] is None else s["index"]
                lines.append(f"    {index:>3}  {s['label']!r}  unit {s['unit']!r}  scale {s['scale']}  "
                             f"offset {s['offset']}")
    lines.append(f"first {len(facts['first_rows'])} rows")
    for r in facts["first_rows"]:
        shape = "x".join(str(n) for n in r["shape"])
        lines.append(f"  {r['logical_id'][:16]}  {r['element']} {shape:<10} {r['bytes']:>9} bytes"
                     f"  label {r['label'][:8]}  group {r['group'][:8]}  split {r['split'][:8]}")
    return lines


def describe(store, verified: str, *, rows: int = 5) -> list:
    """The lines the inspector prints for an opened store."""
    return artifact_lines(artifact_facts(store, verified, rows=rows))


def _merged_labels(parts: list) -> list:
    """The label entries of several parts, their rows summed by key."""
    merged: dict[str, dict] = {}
    for facts in parts:
        for entry in facts["labels"]:
            if entry["key"] in merged:
                merged[entry["key"]]["rows"] += entry["rows"]
            else:
                merged[entry["key"]] = dict(entry)
    return sorted(merged.values(), key=lambda e: (e["class"] is None, e["class"] or 0, -e["rows"], e["key"]))


def set_facts(path: str, sha256: str | None, *, rows: int = 5) -> dict:
    """What the inspector says about a set manifest, once the manifest and
    every part it names are verified, as one JSON-ready dict."""
    manifest = read_set_manifest(path)
    source = f"SHA-256 from {os.path.basename(path)}.sha256"
    if sha256 is not None:
        if _given_digest(sha256) != manifest.sha256:
            raise KovaEdfError(f"not the manifest expected: its SHA-256 is {manifest.sha256}, "
                                 f"not the one given")
        source = "SHA-256 given"
    classes = None if manifest.classes is None else [
        {"index": index, "key": label_key(text), "text": text} for index, text in enumerate(manifest.classes)]
    parts = []
    for part in manifest.parts:
        try:
            store = kova.TrainingWindowStore.open_verified_path(part.path, part.sha256)
            if (store.snapshot_id, store.row_count) != (part.snapshot_id, part.rows):
                raise KovaEdfError(f"it opens as snapshot {store.snapshot_id} with {store.row_count} rows, "
                                     f"the manifest records {part.snapshot_id} with {part.rows}")
            facts = artifact_facts(store, "content and SHA-256 from the manifest verified", rows=rows, path=part.path)
            del store
            if part.split is not None and facts["split"] != part.split:
                raise KovaEdfError(f"it seals split {facts['split']!r}, the manifest records {part.split!r}")
            if classes is not None and facts["classes"] != classes:
                raise KovaEdfError("its class list is not the one the manifest records")
        except (ValueError, OSError, KeyError) as error:
            raise KovaEdfError(f"part {part.file}: "
                                 f"{plain_reason(_one_line(error), 'the one the manifest records')}") from None
        parts.append({"file": part.file, **facts, "split": part.split if part.split is not None else facts["split"]})
    splits = []
    for split in dict.fromkeys(p["split"] for p in parts):
        mine = [p for p in parts if p["split"] == split]
        splits.append({"labels": _merged_labels(mine), "parts": [p["file"] for p in mine], "split": split,
                       "windows": sum(p["rows"] for p in mine)})
    return {
        "kind": "set", "path": path, "name": manifest.name, "schema": manifest.schema,
        "manifest_sha256": manifest.sha256, "verified": f"manifest and {source} verified, every part verified",
        "windows": manifest.windows, "classes": classes, "splits": splits, "parts": parts,
        "corpus_id": manifest.corpus_id,
        "policy": None if manifest.policy is None else dataclasses.asdict(manifest.policy),
        "schedule": None if manifest.schedule is None else dataclasses.asdict(manifest.schedule),
        "world_sizes": None if manifest.schedule is None else world_sizes(manifest.schedule.partitions,
                                                                          manifest.schedule.partitions),
        "skipped": [{"file": file, "reason": reason} for file, reason in manifest.skipped],
    }


def set_lines(facts: dict) -> list:
    """The lines the inspector prints for a set's facts."""
    count = len(facts["parts"])
    lines = [
        f"set               {facts['name']}: {facts['verified']}",
        f"manifest_sha256   {facts['manifest_sha256']}",
        f"schema            {facts['schema']}",
        f"windows           {facts['windows']} in {count} part{'' if count == 1 else 's'}",
    ]
    if facts.get("corpus_id"):
        schedule, policy = facts["schedule"], facts["policy"]
        lines += [
            f"corpus_id         {facts['corpus_id']}",
            f"corpus epoch      {schedule['partitions']} partitions, interleaving {schedule['interleave']} parts at a "
            f"time ({schedule['rule']}); world sizes {', '.join(map(str, facts['world_sizes']))}",
            f"policy            sampler {policy['sampler']}, seed {policy['seed']}, epoch multiple "
            f"{policy['epoch_multiple']}, augmentation {policy['augmentation']}",
        ]
    for skipped in facts.get("skipped") or ():
        lines.append(f"skipped           {skipped['file']}: {skipped['reason']}")
    if facts["classes"] is not None:
        lines += _class_lines(facts["classes"])
    for split in facts["splits"]:
        name = "(not recorded)" if split["split"] is None else _shown(split["split"])
        parts = len(split["parts"])
        lines.append(f"split {name:<11} {split['windows']} windows in {parts} part{'' if parts == 1 else 's'}: "
                     f"{', '.join(split['parts'])}")
        lines += _label_lines(split["labels"])
    for k, part in enumerate(facts["parts"]):
        described = artifact_lines(part, set_classes=facts["classes"])
        lines += ["", f"{'part ' + str(k):<18}{part['file']}", *("  " + line for line in described)]
    return lines


def describe_set(path: str, sha256: str | None, *, rows: int = 5) -> list:
    """The lines the inspector prints for a set manifest, once the manifest
    and every part it names are verified."""
    return set_lines(set_facts(path, sha256, rows=rows))


def _one_line(error: BaseException) -> str:
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        text = f"{error.filename}: {error.strerror}"  # Python's own, without "[Errno N]"
    else:
        text = str(error)
    text = " ".join(text.split()) or type(error).__name__
    if isinstance(error, KeyError):
        text = f"unknown key {text}"
    return text


def _print_error(text: str) -> None:
    try:
        print(text, file=sys.stderr)
    except BrokenPipeError:
        pass


def add_arguments(inspect: argparse.ArgumentParser) -> None:
    """The arguments of the ``inspect`` command, on its (sub)parser."""
    inspect.add_argument("file", help="an artifact (.bcs2) or a set manifest (.manifest.json)")
    inspect.add_argument("--sha256", help="the expected SHA-256 of the file (64 hexadecimal digits)")
    inspect.add_argument("--rows", type=int, default=5, help="how many rows to show (default 5)")
    inspect.add_argument("--json", action="store_true", help="print one JSON object instead of text")


def main(argv=None) -> int:
    """The whole command line (``kova_edf.cli.main``): ``inspect`` and ``seal``."""
    from .cli import main as command_line

    return command_line(argv)


def run(args) -> int:
    """The ``inspect`` command, given its parsed arguments."""
    try:
        if args.file.endswith(MANIFEST_SUFFIX):
            facts = set_facts(args.file, args.sha256, rows=args.rows)
            lines = None if args.json else set_lines(facts)
        else:
            store, verified = open_artifact(args.file, args.sha256)
            facts = artifact_facts(store, verified, rows=args.rows, path=args.file)
            del store
            lines = None if args.json else artifact_lines(facts)
    except (ValueError, OSError, KeyError) as error:  # KovaEdfError is a ValueError
        _print_error(f"kova_edf inspect: {args.file}: {plain_reason(_one_line(error))}")
        return 1
    text = json.dumps(facts, indent=1, sort_keys=True) if lines is None else "\n".join(lines)
    try:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader stopped reading (``| head``): nothing more to say. Standard
        # output is pointed at /dev/null so the flush at exit cannot fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 1
    return 0
