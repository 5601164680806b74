"""``python -m kova_edf inspect FILE [--sha256 HEX]``: verify an artifact or a set and describe it.

An artifact is verified completely before anything is printed: against the
given SHA-256 (or the digest in ``FILE.sha256`` when that file exists) with
``open_verified_path``, otherwise with ``open_path``, which verifies the
content but cannot tell whose file it is. A ``FILE.sha256`` that exists but
holds no usable digest (a directory, bytes that are not a digest) is refused,
never skipped. A set manifest (``NAME.manifest.json``) is read with
``read_set_manifest`` and every part it names is opened with
``open_verified_path`` against the digest the manifest records.

A damaged, foreign or unreadable file gives one line on standard error, in
words, with the module's precise reason in parentheses, and exit status 1. A
reader that stops reading (``inspect ... | head``) ends the command quietly.
"""

from __future__ import annotations

import argparse
import collections
import os
import re
import sys

import kova

from ._errors import EdfIngestError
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
        raise EdfIngestError("--sha256 must be 64 hexadecimal digits")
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
        raise EdfIngestError(plain_reason(_one_line(error), source)) from None
    verified = "SHA-256 given" if sha256 is not None else f"SHA-256 from {os.path.basename(path)}.sha256"
    return store, f"content and {verified} verified"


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


def describe_set(path: str, sha256: str | None, *, rows: int = 5) -> list:
    """The lines the inspector prints for a set manifest, once the manifest
    and every part it names are verified."""
    manifest = read_set_manifest(path)
    source = f"SHA-256 from {os.path.basename(path)}.sha256"
    if sha256 is not None:
        if _given_digest(sha256) != manifest.sha256:
            raise EdfIngestError(f"not the manifest expected: its SHA-256 is {manifest.sha256}, "
                                 f"not the one given")
        source = "SHA-256 given"
    lines = [
        f"set               {manifest.name}: manifest and {source} verified, every part verified",
        f"manifest_sha256   {manifest.sha256}",
        f"schema            {SET_SCHEMA}",
        f"windows           {manifest.windows} in {len(manifest.parts)} part{'' if len(manifest.parts) == 1 else 's'}",
    ]
    for k, part in enumerate(manifest.parts):
        try:
            store = kova.TrainingWindowStore.open_verified_path(part.path, part.sha256)
            if (store.snapshot_id, store.row_count) != (part.snapshot_id, part.rows):
                raise EdfIngestError(f"it opens as snapshot {store.snapshot_id} with {store.row_count} rows, "
                                     f"the manifest records {part.snapshot_id} with {part.rows}")
            described = describe(store, "content and SHA-256 from the manifest verified", rows=rows)
            del store
        except (ValueError, OSError, KeyError) as error:
            raise EdfIngestError(f"part {part.file}: "
                                 f"{plain_reason(_one_line(error), 'the one the manifest records')}") from None
        lines += ["", f"part {k}            {part.file}", *("  " + line for line in described)]
    return lines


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


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m kova_edf", description="kova EDF training artifacts")
    commands = parser.add_subparsers(dest="command", required=True)
    inspect = commands.add_parser("inspect", help="verify an artifact or a set and print what it holds")
    inspect.add_argument("file", help="an artifact (.bcs2) or a set manifest (.manifest.json)")
    inspect.add_argument("--sha256", help="the expected SHA-256 of the file (64 hexadecimal digits)")
    inspect.add_argument("--rows", type=int, default=5, help="how many rows to show (default 5)")
    args = parser.parse_args(argv)
    try:
        if args.file.endswith(MANIFEST_SUFFIX):
            lines = describe_set(args.file, args.sha256, rows=args.rows)
        else:
            store, verified = open_artifact(args.file, args.sha256)
            lines = describe(store, verified, rows=args.rows)
    except (ValueError, OSError, KeyError) as error:  # EdfIngestError is a ValueError
        _print_error(f"kova_edf inspect: {args.file}: {plain_reason(_one_line(error))}")
        return 1
    try:
        sys.stdout.write("\n".join(lines) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader stopped reading (``| head``): nothing more to say. Standard
        # output is pointed at /dev/null so the flush at exit cannot fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 1
    return 0
