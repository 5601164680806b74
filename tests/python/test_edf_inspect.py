"""The inspector: digest files it cannot use, damage in words, sets, and a reader that stops reading."""

import hashlib
import os
import struct
import subprocess
import sys

import pytest

pytest.importorskip("pyedflib")
from kova_edf import cut_windows, read_edf, seal_windows  # noqa: E402
from kova_edf.inspect import main as inspect_main  # noqa: E402
from kova_edf.inspect import plain_reason  # noqa: E402

from edf_util import write_small_edf  # noqa: E402


@pytest.fixture(scope="module")
def windows(tmp_path_factory):
    return cut_windows(read_edf(write_small_edf(tmp_path_factory.mktemp("edf") / "small.edf")), window=2, hop=1)


@pytest.fixture(scope="module")
def sealed(windows, tmp_path_factory):
    return seal_windows([windows], tmp_path_factory.mktemp("sealed"), catalog_bytes=40_000, reserve_bytes=10_000)


@pytest.fixture
def artifact(sealed, tmp_path):
    """A copy of the first part, without its digest file, and its bytes."""
    data = open(sealed.snapshots[0].path, "rb").read()
    path = tmp_path / "artifact.bcs2"
    path.write_bytes(data)
    return str(path), data


def refused(capsys, argv, path):
    """Runs the inspector, expects exit 1 and one line on standard error; returns its reason."""
    assert inspect_main(argv) == 1
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err.count("\n") == 1
    prefix = f"kova_edf inspect: {path}: "
    assert captured.err.startswith(prefix)
    return captured.err[len(prefix):-1]


def make_digest_file(path, kind, data):
    target = path + ".sha256"
    digest = hashlib.sha256(data).hexdigest()
    if kind == "directory":
        os.mkdir(target)
    elif kind == "fifo":
        os.mkfifo(target)
    elif kind == "dangling symlink":
        os.symlink(path + ".nowhere", target)
    else:
        contents = {
            "UTF-16": f"{digest}  artifact.bcs2\n".encode("utf-16"),
            "Latin-1 in the digest": ("é" + digest[1:] + "  artifact.bcs2\n").encode("latin-1"),
            "empty": b"",
            "words": b"this is not a digest\n",
            "short digest": (digest[:63] + "  artifact.bcs2\n").encode(),
            "digest run on": (digest + "0  artifact.bcs2\n").encode(),
            "other digest": ("0" * 64 + "  artifact.bcs2\n").encode(),
            "upper case": (digest.upper() + "  artifact.bcs2\n").encode(),
            "UTF-8 file name": (digest + "  été.bcs2\n").encode(),
            "escaped line": ("\\" + digest + "  arti\\\\fact.bcs2\n").encode(),
            "digest alone": digest.encode(),
        }
        with open(target, "wb") as out:
            out.write(contents[kind])
    return target


@pytest.mark.parametrize("kind, reason", [
    ("directory", "{digest_file} is a directory, so it cannot be a SHA-256 file"),
    ("fifo", "{digest_file} is not a regular file, so it cannot be a SHA-256 file"),
    ("dangling symlink", "{digest_file}: No such file or directory"),
    ("UTF-16", "{digest_file} is not a SHA-256 file: byte 0 (0xff) is not ASCII text, where 64 hexadecimal "
               "digits should be"),
    ("Latin-1 in the digest", "{digest_file} is not a SHA-256 file: byte 0 (0xe9) is not ASCII text"),
    ("empty", "{digest_file} holds no SHA-256 digest: it is empty"),
    ("words", "{digest_file} holds no SHA-256 digest: its first line does not start with 64 hexadecimal digits"),
    ("short digest", "{digest_file} holds no SHA-256 digest"),
    ("digest run on", "{digest_file} holds no SHA-256 digest"),
    ("other digest", "not the artifact expected: its SHA-256 is not the one in artifact.bcs2.sha256 "
                     "(training artifact SHA-256 mismatch: expected 0{{64}}, got {digest})"),
])
def test_a_digest_file_that_cannot_be_used_is_refused_and_named(artifact, capsys, kind, reason):
    path, data = artifact
    digest_file = make_digest_file(path, kind, data)
    expected = reason.format(digest_file=digest_file, digest=hashlib.sha256(data).hexdigest())
    got = refused(capsys, ["inspect", path], path)
    assert got.startswith(expected) if kind != "other digest" else got == expected.replace("0{64}", "0" * 64)


@pytest.mark.parametrize("kind", ["upper case", "UTF-8 file name", "escaped line", "digest alone"])
def test_a_digest_file_in_sha256sum_form_is_used(artifact, capsys, kind):
    path, data = artifact
    make_digest_file(path, kind, data)
    assert inspect_main(["inspect", path, "--rows", "1"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("artifact          content and SHA-256 from artifact.bcs2.sha256 verified\n")


@pytest.mark.parametrize("given, status, text", [
    ("A" * 64, 1, "not the artifact expected: its SHA-256 is not the one given"),
    ("xyz", 1, "--sha256 must be 64 hexadecimal digits"),
    ("0" * 65, 1, "--sha256 must be 64 hexadecimal digits"),
    ("upper", 0, "content and SHA-256 given verified"),
])
def test_the_given_digest(artifact, capsys, given, status, text):
    path, data = artifact
    if given == "upper":
        given = hashlib.sha256(data).hexdigest().upper()
    assert inspect_main(["inspect", path, "--sha256", given]) == status
    captured = capsys.readouterr()
    assert text in (captured.err if status else captured.out)


def damaged(data, how):
    data = bytearray(data)
    if how == "version 2.1":
        data[8:12] = struct.pack("<HH", 2, 1)
    elif how == "profile 99":
        data[16:20] = struct.pack("<I", 99)
    elif how == "encrypted":
        data[42] = 2
    elif how == "foreign":
        data = bytearray(b"0       EDF header, not a training artifact " * 20)
    elif how == "too short":
        data = data[:50]
    elif how == "cut short":
        data = data[:-9]
    elif how == "empty":
        data = bytearray()
    return bytes(data)


@pytest.mark.parametrize("how, reason", [
    ("version 2.1", "unsupported artifact: it is written in container version 2.1, which this kova does not read "
                    "(UnsupportedVersion { major: 2, minor: 1 })"),
    ("profile 99", "unsupported artifact: it names storage profile 99, which this kova does not know "
                   "(UnknownProfile(99))"),
    ("encrypted", "unsupported artifact: it is encrypted (EncryptedOpaque), which this kova does not read "
                  "(PrivacyModeNotImplemented(EncryptedOpaque))"),
    ("foreign", "not a kova training artifact: it does not start with the artifact signature (BadMagic)"),
    ("too short", "not a kova training artifact: the file is shorter than any artifact (TooShort)"),
    ("cut short", "damaged artifact: its layout is not the one it was sealed with (cut short, extended or "
                  "rearranged) (NonCanonicalLayout)"),
    ("empty", "training artifact is empty"),
])
@pytest.mark.parametrize("verified", [False, True])
def test_damage_is_said_in_words_with_the_precise_reason(artifact, capsys, how, reason, verified):
    path, data = artifact
    bad = damaged(data, how)
    with open(path, "wb") as out:
        out.write(bad)
    # Without a digest the content is checked; with the damaged file's own digest, the same check follows.
    argv = ["inspect", path] + (["--sha256", hashlib.sha256(bad).hexdigest()] if verified else [])
    assert refused(capsys, argv, path) == reason


def test_a_changed_payload_byte_is_a_frame_that_does_not_match_its_digest(artifact, sealed, windows, capsys):
    path, data = artifact
    payload = next(row["payload"] for row in windows.rows if row["payload"] in data)
    at = data.index(payload) + len(payload) // 2
    bad = bytearray(data)
    bad[at] ^= 0x01
    with open(path, "wb") as out:
        out.write(bad)
    assert refused(capsys, ["inspect", path], path) == (
        "damaged artifact: a payload frame does not match its recorded digest (FrameDigestMismatch)")


@pytest.mark.parametrize("text, plain", [
    ("BCS2 error: CatalogDigestMismatch", "damaged artifact: its catalog does not match its recorded digest "
                                          "(CatalogDigestMismatch)"),
    ("BCS2 error: FrameIdentityMismatch", "damaged artifact: a frame does not match its recorded identity "
                                          "(FrameIdentityMismatch)"),
    ("BCS2 error: MissingPayload(" + "ab" * 32 + ")", "damaged artifact: a payload it describes is missing "
                                                     "(MissingPayload(" + "ab" * 32 + "))"),
    ("BCS2 error: FileFrameKindNotSupported(EmbeddedBcs2)", "unsupported artifact: it holds a EmbeddedBcs2 frame, "
     "which this kova does not read from a file (FileFrameKindNotSupported(EmbeddedBcs2))"),
    ("BCS2 error: BCS2 file I/O error: unexpected end of file", "damaged artifact: the file ends before the end "
     "its header records (BCS2 file I/O error: unexpected end of file)"),
    ("BCS2 error: BCS2 file I/O error: Input/output error", "the file cannot be read (BCS2 file I/O error: "
                                                            "Input/output error)"),
    ("BCS2 error: SomeLaterKind(3)", "the artifact cannot be read (SomeLaterKind(3))"),
    ("training artifact is empty", "training artifact is empty"),
    ("open /x.bcs2: No such file or directory", "open /x.bcs2: No such file or directory"),
])
def test_plain_words_for_the_module_s_messages(text, plain):
    assert plain_reason(text) == plain


def test_a_set_manifest_is_inspected_part_by_part(sealed, capsys):
    assert inspect_main(["inspect", sealed.manifest_path, "--rows", "1"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("set               windows: manifest and SHA-256 from windows.manifest.json.sha256 "
                          "verified, every part verified\n")
    assert f"manifest_sha256   {sealed.manifest_sha256}\n" in out and "windows           59 in 2 parts\n" in out
    for k, s in enumerate(sealed.snapshots):
        assert f"part {k}            windows-train-{k}.bcs2\n" in out
        assert f"  snapshot_id       {s.snapshot_id}\n" in out
    assert inspect_main(["inspect", sealed.manifest_path, "--sha256", sealed.manifest_sha256]) == 0
    assert "manifest and SHA-256 given verified" in capsys.readouterr().out


@pytest.mark.parametrize("how, reason", [
    ("flip", "part windows-train-1.bcs2: not the artifact expected: its SHA-256 is not the one the manifest records "
             "(training artifact SHA-256 mismatch: expected "),
    ("remove", "{manifest}: part windows-train-1.bcs2 is missing"),
    ("other digest", "not the manifest expected: its SHA-256 is "),
])
def test_a_set_with_a_damaged_or_missing_part_is_refused(sealed, tmp_path, capsys, how, reason):
    directory = tmp_path / "set"
    directory.mkdir()
    for file in os.listdir(os.path.dirname(sealed.manifest_path)):
        (directory / file).write_bytes(open(os.path.join(os.path.dirname(sealed.manifest_path), file), "rb").read())
    manifest = str(directory / "windows.manifest.json")
    argv = ["inspect", manifest]
    if how == "flip":
        data = bytearray((directory / "windows-train-1.bcs2").read_bytes())
        data[len(data) // 2] ^= 1
        (directory / "windows-train-1.bcs2").write_bytes(bytes(data))
    elif how == "remove":
        os.unlink(directory / "windows-train-1.bcs2")
    else:
        argv += ["--sha256", "0" * 64]
    assert refused(capsys, argv, manifest).startswith(reason.format(manifest=manifest))


def test_a_reader_that_stops_reading_ends_the_command_quietly(sealed):
    read_end, write_end = os.pipe()
    os.close(read_end)  # the reader is gone before the first line is written
    try:
        done = subprocess.run([sys.executable, "-m", "kova_edf", "inspect", sealed.snapshots[0].path,
                               "--rows", "100"], stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (1, "")


def test_inspect_output_cut_by_head_leaves_no_traceback(sealed):
    done = subprocess.run(f"'{sys.executable}' -m kova_edf inspect '{sealed.manifest_path}' --rows 100 | head -n 1",
                          shell=True, capture_output=True, text=True, timeout=120)
    assert done.stdout.startswith("set ") and done.stdout.count("\n") == 1 and done.stderr == ""
