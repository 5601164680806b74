"""The manifest of a sealed corpus: which parts (shards) make it complete.

A corpus sealed by ``seal_windows(..., name=NAME)`` is complete only when
``NAME.manifest.json`` names its parts. The manifest is canonical JSON (members
sorted by their UTF-8 bytes, no white space, raw UTF-8, integers only):

    {"classes": [null, TEXT, ...],
     "name": NAME,
     "parts": [{"bytes": N, "dataset_roots": [ROOT, ...], "epoch_rows": N,
                "file": "NAME-SPLIT-0.bcs2", "rows": N, "sha256": HEX,
                "snapshot_id": HEX, "split": SPLIT}, ...],
     "policy": {"augmentation": NODE NAME, "epoch_multiple": M,
                "sampler": "stratified" | "shuffle", "seed": N,
                "stochastic_node_id": HEX},
     "schedule": {"interleave": G, "partitions": P,
                  "rule": "org.glenhaven.kova.edf.corpus-epoch-v1"},
     "schema": "org.glenhaven.kova.edf.corpus-v1",
     "skipped": [{"file": PATH, "reason": TEXT}, ...],   (optional)
     "windows": N}

``policy`` is what every part's training spec shares: the seed, the seeded
augmentation (its name and stochastic node identity), the sampler kind and
the epoch multiple every part's epoch was padded to. ``schedule`` is how one
epoch over a split's parts is laid out (``kova_edf.corpus``): ``partitions``
canonical partitions of equal length (P divides every split's epoch, so the
admitted world sizes are the divisors of P), each interleaving its parts in
groups of ``interleave`` parts. The corpus identity is the BLAKE3 domain hash
of these bytes under "org.glenhaven.kova.edf.corpus-v1", less the
``skipped`` member. Nothing in the
manifest varies between runs over the same recordings: no time, no absolute
path, and parts in a canonical order (splits by name, then recordings by
dataset identity), so sealing the same recordings again in any order gives
the same bytes and the same identity.

``skipped`` (present only when an input was left out, by
``seal_corpus(..., skip_bad=True)`` or a recording without the selected
signals) names each input file left out, as the run found it (relative to the
input that named it), and why, sorted by file. It is the run's account of
its inputs, not the corpus's content: it does not enter the corpus
identity, so the same recordings sealed with the same options have one
identity whether or not an unreadable file sat beside them (and whatever the
reason's wording), and a corpus sealed by ``seal_windows`` from the same
windows has the same identity.

``classes`` is the class list every part seals: index 0 (``null``) is "no
label", then the label texts in class order. ``file`` is a plain file name (one
path component) relative to the manifest's directory; each part has its
``sha256sum``-format file ``<file>.sha256`` beside it. ``bytes`` is the part's
size, ``sha256`` the SHA-256 of its bytes, ``snapshot_id`` the snapshot it
opens as, ``split`` the split all its rows belong to, ``rows`` its windows,
``epoch_rows`` the rows of one of its epochs over all ranks, ``dataset_roots``
its recordings (sorted); ``windows`` is the sum of the parts' rows. Parts are
in sealing order (splits in the order of their names' UTF-8 bytes). The
manifest's SHA-256 is in ``NAME.manifest.json.sha256``.

A reader accepts exactly this form, and the earlier forms
"org.glenhaven.kova.edf.set-v2" (the same without ``policy`` and
``schedule``) and "org.glenhaven.kova.edf.set-v1" (also without ``classes``
and ``split``):
unknown or missing members, floats, duplicate members, names with a path
separator and documents that are not canonical are refused, so one set has
one manifest byte string.
"""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass

from ._errors import KovaEdfError, SealingError
from ._files import is_sha256_hex, read_sha256_file, read_small_file
from ._keys import CORPUS_DOMAIN, domain_hash
from .ingest import canonical_bytes

# The schema of the manifests seal_windows writes: a corpus (every split's parts).
SET_SCHEMA = CORPUS_SCHEMA = "org.glenhaven.kova.edf.corpus-v1"
# Manifests of sets sealed before corpora had a shared policy and a schedule.
SET_SCHEMA_V2 = "org.glenhaven.kova.edf.set-v2"
# Manifests of sets sealed before sets had splits and a class list.
SET_SCHEMA_V1 = "org.glenhaven.kova.edf.set-v1"
MANIFEST_SUFFIX = ".manifest.json"
# A manifest lists parts of at most a few hundred bytes plus their dataset
# roots; 64 MiB is far above any real set and bounds what a reader loads.
MANIFEST_BYTES = 64 << 20
_PART_KEYS_V1 = frozenset(("bytes", "dataset_roots", "epoch_rows", "file", "rows", "sha256", "snapshot_id"))
_SET_KEYS_V1 = frozenset(("name", "parts", "schema", "windows"))
_PART_KEYS = _PART_KEYS_V1 | {"split"}
_SET_KEYS_V2 = _SET_KEYS_V1 | {"classes"}
_SET_KEYS = _SET_KEYS_V2 | {"policy", "schedule"}
_SKIPPED_KEYS = frozenset(("file", "reason"))
_POLICY_KEYS = frozenset(("augmentation", "epoch_multiple", "sampler", "seed", "stochastic_node_id"))
_SCHEDULE_KEYS = frozenset(("interleave", "partitions", "rule"))
# The one corpus epoch layout this version computes (kova_edf.corpus).
CORPUS_EPOCH_RULE = "org.glenhaven.kova.edf.corpus-epoch-v1"
_SAMPLER_KINDS = ("stratified", "shuffle")
# The longest split name, in UTF-8 bytes: a digest-named part's SHA-256 file
# "<name>-<split>-<k>.<64 hex>.bcs2.sha256" stays within 255 bytes.
SPLIT_NAME_BYTES = 64
_U64 = 1 << 64


@dataclass(frozen=True)
class SetPart:
    """One part a set manifest names, with its path beside the manifest."""

    file: str
    path: str
    sha256: str
    snapshot_id: str
    bytes: int
    rows: int
    epoch_rows: int
    dataset_roots: tuple[str, ...]
    split: str | None = None  # None in a set-v1 manifest


@dataclass(frozen=True)
class CorpusPolicy:
    """What every part of a corpus shares in its training spec."""

    augmentation: str  # the seeded augmentation's name
    stochastic_node_id: str  # its stochastic node, whose seeds every epoch carries
    sampler: str  # "stratified" or "shuffle"
    seed: int
    epoch_multiple: int  # every part's epoch is a multiple of it


@dataclass(frozen=True)
class CorpusSchedule:
    """How one corpus epoch is laid out: ``partitions`` canonical partitions,
    each interleaving its parts ``interleave`` at a time, by ``rule``."""

    partitions: int
    interleave: int
    rule: str = CORPUS_EPOCH_RULE


@dataclass(frozen=True)
class SetManifest:
    """A set manifest read and checked: its parts in sealing order, and the
    class list its parts seal (None, then the label texts; None for a set-v1
    manifest, which records none). A corpus-v1 manifest also has its shared
    ``policy``, its ``schedule`` and its identity ``corpus_id`` (None for the
    earlier forms)."""

    path: str
    sha256: str
    name: str
    parts: tuple[SetPart, ...]
    windows: int
    classes: tuple[str | None, ...] | None = None
    schema: str = SET_SCHEMA
    policy: CorpusPolicy | None = None
    schedule: CorpusSchedule | None = None
    corpus_id: str | None = None
    skipped: tuple[tuple[str, str], ...] = ()  # (file, reason) of each input the run left out

    def parts_of(self, split: str) -> tuple:
        return tuple(p for p in self.parts if p.split == split)

    @property
    def splits(self) -> tuple:
        """The split names, in manifest order."""
        return tuple(dict.fromkeys(p.split for p in self.parts))


def corpus_identity(data: bytes) -> str:
    """The identity of a corpus: the domain hash of its manifest's canonical bytes."""
    return domain_hash(CORPUS_DOMAIN, data).hex()


def manifest_file_name(name: str) -> str:
    return name + MANIFEST_SUFFIX


def manifest_bytes(document: dict) -> bytes:
    """The manifest's bytes: the one writer of its canonical form."""
    return canonical_bytes(document)


def manifest_document(name: str, parts, classes, policy: CorpusPolicy, schedule: CorpusSchedule,
                      skipped=()) -> dict:
    """The manifest of corpus ``name`` from its parts (mappings with the members
    of one ``parts`` entry, in canonical order), its class list (None, then the
    label texts), the policy its parts share, its epoch schedule and the
    ``(file, reason)`` of each input left out (the member only when there are)."""
    entries = [{key: part[key] for key in sorted(_PART_KEYS)} for part in parts]
    for entry in entries:
        entry["dataset_roots"] = sorted(entry["dataset_roots"])
    return {"classes": list(classes), "name": name, "parts": entries,
            "policy": {key: getattr(policy, key) for key in sorted(_POLICY_KEYS)},
            "schedule": {key: getattr(schedule, key) for key in sorted(_SCHEDULE_KEYS)},
            "schema": SET_SCHEMA, "windows": sum(e["rows"] for e in entries),
            **({"skipped": [{"file": file, "reason": reason} for file, reason in
                            sorted(skipped, key=lambda item: item[0].encode("utf-8"))]} if skipped else {})}


def _identity_document(document: dict) -> dict:
    """The members of a corpus manifest its identity covers: all but ``skipped``."""
    return {key: value for key, value in document.items() if key != "skipped"}


def _skipped(value: object) -> tuple:
    if not isinstance(value, list) or not value:
        raise ValueError("skipped must be a non-empty list when present")
    entries = []
    for k, entry in enumerate(value):
        if (not isinstance(entry, dict) or set(entry) != _SKIPPED_KEYS
                or not all(isinstance(entry[key], str) and entry[key] for key in _SKIPPED_KEYS)):
            raise ValueError(f"skipped entry {k} must have exactly the members file and reason, non-empty texts")
        entries.append((entry["file"], entry["reason"]))
    files = [file.encode("utf-8") for file, _ in entries]
    if any(a >= b for a, b in zip(files, files[1:])):
        raise ValueError("skipped entries must be sorted by file, each file once")
    return tuple(entries)


def plain_file_name_problem(text: object) -> str | None:
    """Why ``text`` is not a plain file name (one path component that is not
    hidden, no control characters, encodable as UTF-8), or None."""
    if not isinstance(text, str):
        return "it is not a string"
    if not text:
        return "it is empty"
    if text in (".", ".."):
        return "it names a directory"
    if "/" in text or "\\" in text or (os.altsep and os.altsep in text):
        return "it contains a path separator"
    if "\0" in text:
        return "it contains a NUL character"
    if text.startswith("."):
        return "it starts with a dot (a hidden file)"
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in text):
        return "it contains a control character"
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return "it is not valid Unicode text"
    return None


def split_name_problem(split: object) -> str | None:
    """Why ``split`` cannot be the split component of a part's file name
    ``<name>-<split>-<k>.bcs2``, or None. A split name holds no "-", so a file
    name tells its set name, split and part number apart, and one set's files
    never take another set's names."""
    problem = plain_file_name_problem(split)
    if problem is None and "-" in str(split):
        problem = "it contains '-', which separates the set name, the split and the part number in file names"
    if problem is None and len(str(split).encode("utf-8")) > SPLIT_NAME_BYTES:
        problem = f"it is longer than {SPLIT_NAME_BYTES} bytes"
    return problem


def _refuse_pairs(pairs: list) -> dict:
    result = {}
    for key, value in pairs:
        if key in result:
            raise ValueError(f"member {key!r} appears twice")
        result[key] = value
    return result


def _refuse_number(text: str):
    raise ValueError(f"number {text} is not an integer")


def _count(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value < _U64:
        raise ValueError(f"{what} must be an integer from 1 to 2^64 - 1")
    return value


def _classes(value: object) -> tuple:
    if not isinstance(value, list) or not value or value[0] is not None:
        raise ValueError("classes must be a list whose first member is null (no label)")
    texts = value[1:]
    if not all(isinstance(t, str) and t for t in texts) or len(set(texts)) != len(texts):
        raise ValueError("classes after the first must be distinct non-empty label texts")
    return (None, *texts)


def _policy(value: object) -> CorpusPolicy:
    if not isinstance(value, dict) or set(value) != _POLICY_KEYS:
        raise ValueError(f"policy must have exactly the members {', '.join(sorted(_POLICY_KEYS))}")
    if not isinstance(value["augmentation"], str) or not value["augmentation"]:
        raise ValueError("policy augmentation must be the name of the seeded augmentation")
    if not is_sha256_hex(value["stochastic_node_id"]):
        raise ValueError("policy stochastic_node_id must be 64 lower-case hexadecimal digits")
    if value["sampler"] not in _SAMPLER_KINDS:
        raise ValueError(f"policy sampler must be one of {', '.join(_SAMPLER_KINDS)}")
    seed = value["seed"]
    if isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed < _U64:
        raise ValueError("policy seed must be an integer from 0 to 2^64 - 1")
    return CorpusPolicy(augmentation=value["augmentation"], stochastic_node_id=value["stochastic_node_id"],
                        sampler=value["sampler"], seed=seed,
                        epoch_multiple=_count(value["epoch_multiple"], "policy epoch_multiple"))


def _schedule(value: object) -> CorpusSchedule:
    if not isinstance(value, dict) or set(value) != _SCHEDULE_KEYS:
        raise ValueError(f"schedule must have exactly the members {', '.join(sorted(_SCHEDULE_KEYS))}")
    if value["rule"] != CORPUS_EPOCH_RULE:
        raise ValueError(f"schedule rule must be {CORPUS_EPOCH_RULE}")
    return CorpusSchedule(partitions=_count(value["partitions"], "schedule partitions"),
                          interleave=_count(value["interleave"], "schedule interleave"))


def parse_manifest(data: bytes, path: str) -> SetManifest:
    """The set described by manifest bytes ``data`` read from ``path``; an
    KovaEdfError naming ``path`` when they are not a canonical corpus-v1 (or
    set-v2, set-v1) manifest. Checks the document only, not the files it names."""
    schemas = (SET_SCHEMA, SET_SCHEMA_V2, SET_SCHEMA_V1)
    try:
        document = json.loads(data.decode("utf-8"), object_pairs_hook=_refuse_pairs,
                              parse_float=_refuse_number, parse_constant=_refuse_number)
        if not isinstance(document, dict) or document.get("schema") not in schemas:
            raise ValueError(f"its schema is not {SET_SCHEMA} (or {SET_SCHEMA_V2}, {SET_SCHEMA_V1})")
        schema = document["schema"]
        set_keys, part_keys = {SET_SCHEMA: (_SET_KEYS, _PART_KEYS), SET_SCHEMA_V2: (_SET_KEYS_V2, _PART_KEYS),
                               SET_SCHEMA_V1: (_SET_KEYS_V1, _PART_KEYS_V1)}[schema]
        skipped = _skipped(document["skipped"]) if schema == SET_SCHEMA and "skipped" in document else ()
        if set(document) - ({"skipped"} if schema == SET_SCHEMA else set()) != set_keys:
            raise ValueError(f"it must be an object with exactly the members {', '.join(sorted(set_keys))}")
        classes = _classes(document["classes"]) if schema != SET_SCHEMA_V1 else None
        policy = _policy(document["policy"]) if schema == SET_SCHEMA else None
        schedule = _schedule(document["schedule"]) if schema == SET_SCHEMA else None
        name = document["name"]
        problem = plain_file_name_problem(name)
        if problem:
            raise ValueError(f"its name is not a plain file-name stem: {problem}")
        if not isinstance(document["parts"], list) or not document["parts"]:
            raise ValueError("parts must be a non-empty list")
        directory = os.path.dirname(path)
        parts, files = [], set()
        for k, entry in enumerate(document["parts"]):
            if not isinstance(entry, dict) or set(entry) != part_keys:
                raise ValueError(f"part {k} must have exactly the members {', '.join(sorted(part_keys))}")
            file = entry["file"]
            problem = plain_file_name_problem(file)
            if problem:
                raise ValueError(f"part {k} file is not a plain file name: {problem}")
            if file in files:
                raise ValueError(f"part {k} file {file} is named twice")
            files.add(file)
            split = entry.get("split")
            if schema != SET_SCHEMA_V1:
                problem = split_name_problem(split)
                if problem:
                    raise ValueError(f"part {k} split is not a split name: {problem}")
            for key in ("sha256", "snapshot_id"):
                if not is_sha256_hex(entry[key]):
                    raise ValueError(f"part {k} {key} must be 64 lower-case hexadecimal digits")
            roots = entry["dataset_roots"]
            if (not isinstance(roots, list) or not roots or not all(is_sha256_hex(r) for r in roots)
                    or any(a >= b for a, b in zip(roots, roots[1:]))):
                raise ValueError(f"part {k} dataset_roots must be a non-empty sorted list of distinct "
                                 f"64-digit content keys")
            parts.append(SetPart(
                file=file, path=os.path.join(directory, file), sha256=entry["sha256"],
                snapshot_id=entry["snapshot_id"], bytes=_count(entry["bytes"], f"part {k} bytes"),
                rows=_count(entry["rows"], f"part {k} rows"),
                epoch_rows=_count(entry["epoch_rows"], f"part {k} epoch_rows"), dataset_roots=tuple(roots),
                split=split,
            ))
        windows = _count(document["windows"], "windows")
        if windows != sum(p.rows for p in parts):
            raise ValueError(f"windows is {windows}, but its parts hold {sum(p.rows for p in parts)} rows")
        for key in ("sha256", "snapshot_id"):
            seen: dict[str, str] = {}
            for part in parts:
                value = getattr(part, key)
                if value in seen:
                    raise ValueError(f"parts {seen[value]} and {part.file} have the same {key} {value}")
                seen[value] = part.file
        if manifest_bytes(document) != data:
            raise ValueError("it is not in canonical form (sorted members, no white space, raw UTF-8)")
    except (ValueError, RecursionError) as error:  # UnicodeDecodeError and JSONDecodeError are ValueErrors
        raise SealingError(f"{path} is not a set manifest: {' '.join(str(error).split())}") from None
    return SetManifest(path=path, sha256=hashlib.sha256(data).hexdigest(), name=name, parts=tuple(parts),
                       windows=windows, classes=classes, schema=schema, policy=policy, schedule=schedule,
                       corpus_id=(corpus_identity(manifest_bytes(_identity_document(document)))
                                  if schema == SET_SCHEMA else None),
                       skipped=skipped)


def read_manifest_bytes(path: str) -> bytes:
    return read_small_file(path, MANIFEST_BYTES, "a set manifest")


def read_set_manifest(path) -> SetManifest:
    """Reads and checks the manifest of a sealed set.

    The manifest must match the digest in ``<path>.sha256`` and be a canonical
    corpus-v1 (or set-v2, set-v1) manifest; every part it names must be a regular file of the
    recorded size beside it, with a ``.sha256`` file holding the recorded
    digest. The parts' contents are not hashed here: open each with
    ``open_verified_path(part.path, part.sha256)``, which verifies it whole.
    A missing file raises OSError; everything else wrong is an
    KovaEdfError naming the file.
    """
    path = os.fspath(path)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    data = read_manifest_bytes(path)
    expected = read_sha256_file(path + ".sha256")
    actual = hashlib.sha256(data).hexdigest()
    if actual != expected:
        raise SealingError(f"{path} does not match its SHA-256 file {os.path.basename(path)}.sha256 "
                             f"(expected {expected}, got {actual})")
    manifest = parse_manifest(data, path)
    for part in manifest.parts:
        try:
            size = os.stat(part.path).st_size
        except FileNotFoundError:
            raise SealingError(f"{path}: part {part.file} is missing") from None
        if size != part.bytes:
            raise SealingError(f"{path}: part {part.file} has {size} bytes, the manifest records {part.bytes}")
        try:
            recorded = read_sha256_file(part.path + ".sha256")
        except FileNotFoundError:
            raise SealingError(f"{path}: the SHA-256 file of part {part.file} is missing") from None
        if recorded != part.sha256:
            raise SealingError(f"{path}: {part.file}.sha256 holds {recorded}, the manifest records {part.sha256}")
    return manifest
