"""Helpers of the hardening tests: an independent model of the BCS2 decoders that names the first
failing check of a damaged artifact, and a census of descriptors, mappings and temporary files."""

import gc
import hashlib
import json
import os
import struct

import blake3

ELEMENTS = ("i8", "i16", "i24", "i32", "i64", "u8", "u16", "u32", "u64", "f16", "f32", "f64", "bool", "utf8",
            "bytes")
ROOT_KINDS = {65537: {1, 2, 6}, 131073: {1, 2, 3, 6}, 262145: {3, 6}, 327681: {1, 6}, 327682: {5, 6}}
ROOT_KINDS.update({p: {1, 6} for p in range(196609, 196615)})
TRAINING_PROFILES = {196609: "balanced", 196610: "compact", 196611: "speed", 196612: "memory",
                     196613: "ultra-compact", 196614: "stream"}
CATALOG_LIMIT, INDEX_LIMIT, FRAME_LIMIT = 16777216, 1000000, 67108864
CONTRACTS = {2: "SealedGenerational", 3: "UnsealedWorkspace", 4: "RewriteCompact"}
PRIVACY = {2: "EncryptedOpaque", 3: "EncryptedDiscoverable"}
HEADER, INDEX_BLOCK, ENTRY, MINIMUM = 128, 48, 128, 176
U64 = 1 << 64


class Refused(Exception):
    """The first failing check of the model: the exception type the store raises and its message."""

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind, self.message = kind, message


class Unmodelled(Exception):
    """A damaged artifact that the model does not decide (it would need the snapshot parser)."""


def bcs2(text):
    return Refused(ValueError, "BCS2 error: " + text)


def training(text):
    return Refused(ValueError, text)


def domain_digest(domain, data):
    return blake3.blake3(domain.encode() + b"\0" + data).digest()


def payload_identity(element, data):
    return blake3.blake3(b"kova.semantic-v1.payload\0" + element.encode() + b"\0" + data).digest()


class Header:
    def __init__(self, b):
        (self.major, self.minor, self.header_length, self.profile, self.generation,
         self.capabilities) = struct.unpack_from("<HHIIIQ", b, 8)
        self.root_kind, self.contract, self.privacy, self.integrity = b[40], b[41], b[42], b[43]
        self.catalog_bound, self.index_bound, self.frame_bound = struct.unpack_from("<III", b, 44)
        (self.catalog_offset, self.catalog_length, self.index_offset, self.index_length,
         self.generation_offset) = struct.unpack_from("<QQQQQ", b, 56)
        self.root = bytes(b[96:128])


def check_registration(h):
    if h.profile not in ROOT_KINDS:
        raise bcs2("UnknownProfile(%d)" % h.profile)
    if h.generation != 1:
        raise bcs2("UnsupportedSemanticGeneration(%d)" % h.generation)
    if h.capabilities:
        raise bcs2("UnsupportedCapabilities(%d)" % h.capabilities)  # the store supports no capability bit
    if not 1 <= h.root_kind <= 6:
        raise bcs2("UnknownRootKind(%d)" % h.root_kind)
    if h.root_kind not in ROOT_KINDS[h.profile]:
        raise bcs2("ProfileRootMismatch")


def check_privacy(h):
    if h.privacy in PRIVACY:
        raise bcs2("PrivacyModeNotImplemented(%s)" % PRIVACY[h.privacy])
    if h.privacy != 1:
        raise bcs2("UnknownPrivacyMode(%d)" % h.privacy)


def check_bounds(h):
    bounds = (h.catalog_bound, h.index_bound, h.frame_bound)
    if 0 in bounds or any(b > limit for b, limit in zip(bounds, (CATALOG_LIMIT, INDEX_LIMIT, FRAME_LIMIT))):
        raise bcs2("BoundsExceeded")


def check_index_block(b, h, catalog):
    block = b[h.index_offset:h.index_offset + INDEX_BLOCK]
    if block[:8] != b"BCS2IDX\0" or struct.unpack_from("<I", block, 12)[0] != 0:
        raise bcs2("CatalogCorrupt")
    if blake3.blake3(catalog).digest() != block[16:48]:
        raise bcs2("CatalogDigestMismatch")
    count, = struct.unpack_from("<I", block, 8)
    if count > h.index_bound:
        raise bcs2("BoundsExceeded")
    if h.index_length != INDEX_BLOCK + ENTRY * count:
        raise bcs2("NonCanonicalLayout")
    return count


def check_entries(b, h, count, in_memory):
    """Every index entry in order; returns the frames (identity, offset, length, element)."""
    cursor = h.catalog_offset + h.catalog_length
    frames = []
    for i in range(count):
        at = h.index_offset + INDEX_BLOCK + ENTRY * i
        e = b[at:at + ENTRY]
        kind, encoding = e[80], e[81]
        if kind == 1 and not in_memory:
            raise bcs2("FileFrameKindNotSupported(EmbeddedBcs2)")
        if not ((kind in (1, 2) and encoding == 0) or (kind == 3 and 1 <= encoding <= 15)):
            raise bcs2("CatalogCorrupt")
        if kind == 1:
            raise Unmodelled("embedded frame")
        capabilities, = struct.unpack_from("<Q", e, 82)
        if capabilities & ~h.capabilities or any(e[90:96]):
            raise bcs2("CatalogCorrupt")
        identity = bytes(e[:32])
        if frames and not frames[-1][0] < identity:
            raise bcs2("CatalogCorrupt")
        offset, length = struct.unpack_from("<QQ", e, 64)
        if offset != cursor or length > h.frame_bound:
            raise bcs2("NonCanonicalLayout")
        end = offset + length
        if end >= U64 or end > (len(b) if in_memory else h.index_offset):
            raise bcs2("InvalidExtent")
        data = bytes(b[offset:end])
        if blake3.blake3(data).digest() != e[96:128]:
            raise bcs2("FrameDigestMismatch")
        element = ELEMENTS[encoding - 1] if kind == 3 else None
        expected = (payload_identity(element, data) if kind == 3
                    else domain_digest("org.glenhaven.kova.bcs2.raw-content", data))
        if expected != identity or domain_digest("org.glenhaven.kova.bcs2.raw-storage", data) != e[32:64]:
            raise bcs2("FrameIdentityMismatch")
        frames.append((identity, offset, length, element))
        cursor = end
    if cursor != h.index_offset:
        raise bcs2("NonCanonicalLayout")
    return frames


def cbor_head(c, at):
    if at >= len(c):
        raise bcs2("CatalogCorrupt")
    major, info = c[at] >> 5, c[at] & 31
    if info < 24:
        return major, info, at + 1
    width = {24: 1, 25: 2, 26: 4, 27: 8}.get(info)
    if width is None or at + 1 + width > len(c):  # reserved, indefinite or cut short
        raise bcs2("CatalogCorrupt")
    return major, int.from_bytes(c[at + 1:at + 1 + width], "big"), at + 1 + width


def cbor_bytes(c, at):
    major, length, at = cbor_head(c, at)
    if major != 2 or at + length > len(c):
        raise bcs2("CatalogCorrupt")
    return bytes(c[at:at + length]), at + length


def read_catalog(c, h):
    """Catalog map {1: document, 2: root identity, 3: [references]}; returns (document, references)."""
    major, size, at = cbor_head(c, 0)
    if major != 5 or size != 3:
        raise bcs2("CatalogCorrupt")
    values = {}
    for expected_key in (1, 2, 3):
        major, k, at = cbor_head(c, at)
        if major != 0 or k != expected_key:
            raise bcs2("CatalogCorrupt")
        if expected_key == 3:
            major, count, at = cbor_head(c, at)
            if major != 4:
                raise bcs2("CatalogCorrupt")
            if count > h.index_bound:
                raise bcs2("BoundsExceeded")
            refs = []
            for _ in range(count):
                ref, at = cbor_bytes(c, at)
                if len(ref) != 32 or (refs and not refs[-1] < ref):
                    raise bcs2("CatalogCorrupt")
                refs.append(ref)
            values[3] = refs
        else:
            values[expected_key], at = cbor_bytes(c, at)
            if expected_key == 2 and values[2] != h.root:
                raise bcs2("RootIdentityMismatch")
    if at != len(c):
        raise bcs2("CatalogCorrupt")
    return values[1], values[3]


def read_header(b):
    """The checks both readers make first, in the same order: size, magic, version, header length."""
    if len(b) < MINIMUM:
        raise bcs2("TooShort")
    if b[:8] != b"KOVABCS2":
        raise bcs2("BadMagic")
    h = Header(b)
    if (h.major, h.minor) != (2, 0):
        raise bcs2("UnsupportedVersion { major: %d, minor: %d }" % (h.major, h.minor))
    if h.header_length != HEADER:
        raise bcs2("NonCanonicalLayout")
    return h


def decode_in_memory(b):
    """The checks of the in-memory decoder, in their order; returns (header, document, refs, frames)."""
    h = read_header(b)
    check_privacy(h)
    check_registration(h)
    if h.contract in (3, 4):
        raise bcs2("StorageContractNotImplemented(%s)" % CONTRACTS[h.contract])
    if h.contract not in (1, 2):
        raise bcs2("UnknownStorageContract(%d)" % h.contract)
    if h.integrity != 1:
        raise bcs2("UnsupportedIntegrity(%d)" % h.integrity)
    check_bounds(h)
    if h.contract == 2:
        if h.generation_offset == 0:
            raise bcs2("BoundsExceeded")  # a generation chain cannot start at offset 0
        raise Unmodelled("generation chain")
    if h.generation_offset != 0:
        raise bcs2("NonCanonicalLayout")
    if h.catalog_length > h.catalog_bound:
        raise bcs2("BoundsExceeded")
    if h.catalog_offset + h.catalog_length >= U64 or h.index_offset + h.index_length >= U64:
        raise bcs2("InvalidExtent")
    if (h.catalog_offset != HEADER or h.catalog_offset + h.catalog_length > h.index_offset
            or h.index_length < INDEX_BLOCK or h.index_offset + h.index_length != len(b)):
        raise bcs2("NonCanonicalLayout")
    catalog = b[h.catalog_offset:h.catalog_offset + h.catalog_length]
    count = check_index_block(b, h, catalog)
    frames = check_entries(b, h, count, in_memory=True)
    document, refs = read_catalog(catalog, h)
    return h, document, refs, frames


def validate_file(b):
    """The checks of the streaming file validation, in their order (they differ from the in-memory ones
    in where the storage contract, privacy mode and catalog length are checked)."""
    if len(b) == 0:
        raise Refused(OSError, "training artifact is empty")
    h = read_header(b)
    check_registration(h)
    if h.contract in CONTRACTS:
        raise bcs2("StorageContractNotImplemented(%s)" % CONTRACTS[h.contract])
    if h.contract != 1:
        raise bcs2("UnknownStorageContract(%d)" % h.contract)
    check_privacy(h)
    if h.integrity != 1:
        raise bcs2("UnsupportedIntegrity(%d)" % h.integrity)
    check_bounds(h)
    if h.generation_offset != 0 or h.catalog_offset != HEADER or h.catalog_length > h.catalog_bound:
        raise bcs2("NonCanonicalLayout")
    if h.index_offset + h.index_length >= U64:
        raise bcs2("InvalidExtent")
    if (h.index_offset < HEADER + h.catalog_length or h.index_length < INDEX_BLOCK
            or h.index_offset + h.index_length != len(b)):
        raise bcs2("NonCanonicalLayout")
    catalog = b[HEADER:HEADER + h.catalog_length]
    count = check_index_block(b, h, catalog)
    frames = check_entries(b, h, count, in_memory=False)
    document, refs = read_catalog(catalog, h)
    return h, document, refs, frames


def check_training_bundle(decoded, original):
    """The store's checks after the container decoded: root kind, contract, profile, the standard
    declared bounds, then the snapshot catalog. A document or frame table that differs from the
    original's is not decided here."""
    h, document, refs, frames = decoded
    if h.root_kind != 6:
        raise training("BCS2 root is not a bundle")
    if h.contract != 1:
        raise training("training snapshot is not sealed")
    if h.profile not in TRAINING_PROFILES:
        raise training("not a registered training profile")
    if (h.catalog_bound, h.index_bound, h.frame_bound) != (CATALOG_LIMIT, INDEX_LIMIT, FRAME_LIMIT):
        raise training("invalid sealed training snapshot")
    _, sealed_document, _, sealed_frames = original
    if document != sealed_document or frames != sealed_frames:
        raise Unmodelled("changed snapshot catalog or frames")
    if json.loads(document)["profile"] != TRAINING_PROFILES[h.profile]:
        raise training("catalog and BCS2 profiles differ")
    schema = json.loads(document)["schema"]
    if domain_digest(schema, document) != h.root:
        raise training("training content identity mismatch")
    if refs:
        raise training("undeclared external reference %s" % refs[0].hex())


def expected_refusal(image, original, backing):
    """The refusal the store must give for `image` under `backing`, or None when it must accept it."""
    try:
        if backing == "path-verified-read":
            decoded = validate_file(image)
        else:
            if backing == "path-private-validation" and len(image) == 0:
                raise Refused(OSError, "training artifact is empty")
            decoded = decode_in_memory(image)
        check_training_bundle(decoded, original)
    except Refused as refused:
        return refused
    return None


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


# ---- census ------------------------------------------------------------------------------------------

def census(directory=None):
    """Open descriptors (with their targets), mapped regions (with their files) and the names in
    `directory`: what a failed or finished operation must leave as it found it. Garbage is collected
    first, so objects of earlier work that wait in reference cycles (a caught exception's frames) are
    not counted."""
    gc.collect()
    fds = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds[fd] = os.readlink("/proc/self/fd/" + fd)
        except FileNotFoundError:
            pass  # the descriptor of the listing itself, already closed
    with open("/proc/self/maps") as maps:
        mapped = sorted(line.split(None, 5)[-1].strip() for line in maps if len(line.split(None, 5)) == 6)
    names = sorted(os.listdir(directory)) if directory is not None else []
    return {"fds": fds, "maps": mapped, "tmp": names}
