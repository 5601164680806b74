// The in-memory decoder: one table of single changes to a valid artifact,
// each with the exact error text the first failing check must give, in the
// order of the checks; the view of a valid artifact; and a sweep showing
// that no single-byte change or truncation is ever accepted.
#include <gtest/gtest.h>

#include <functional>

#include "bcs/decode.h"
#include "fixtures.h"

namespace kova::bcs::testing {
namespace {

using H = std::size_t;

// One table row. It starts from a fresh copy of the base image, applies change, and compares the
// decode text with expected. "ok" marks an image that must decode.
struct Case {
  std::string name;
  // name becomes the test name in the instantiation below, so it must be unique and usable as a
  // test identifier.
  std::function<void(Bytes&)> change;
  std::string expected;
};

// Writes v in w bytes at offset off through put_le; the widths used in the table are 2, 4 or 8 to
// match each header field.
void hdr(Bytes& b, H off, std::uint64_t v, std::size_t w) { put_le(b, off, v, w); }
// Offset of the index entry that holds the frame of kind k, so cases can target a frame by kind
// instead of by its position in identity order.
std::size_t ent(const Bytes& b, FrameKind k) { return entry_offset(b, entry_of_kind(b, k)); }
std::uint64_t u64(const Bytes& b, H off) { return get_le(b, off, 8); }

// Catalog variants: the image is rebuilt around the given catalog bytes.
Bytes with_catalog(Bytes catalog) {
  // Rebuilding the whole image keeps the catalog length, catalog digest and frame offsets
  // consistent with the new catalog, so only the catalog decode can fail.
  ImageSpec s = base_spec();
  s.catalog = std::move(catalog);
  return build_image(s);
}

// Builds a three-entry CBOR map up to and including key 3: key 1 with the document as a byte
// string and key 2 with a 32-byte root. Callers append only the key 3 value.
Bytes catalog_prefix_to_key3(const Bytes& doc, const ContentId& root) {
  Bytes c{0xA3, 0x01};
  cbor_head(c, 2, doc.size());
  c.insert(c.end(), doc.begin(), doc.end());
  c.insert(c.end(), {0x02, 0x58, 0x20});
  c.insert(c.end(), root.bytes.begin(), root.bytes.end());
  c.push_back(0x03);
  return c;
}

// These equal the root identity and document of the base image, as ValidArtifactView checks, so
// catalogs built from them pass the root identity check.
const ContentId kRoot = ContentId::filled(0x42);
const Bytes kDoc = bytes_of("{\"root\":true}");

std::vector<Case> cases() {
  std::vector<Case> v;
  auto add = [&v](std::string name, std::function<void(Bytes&)> change, std::string expected) {
    v.push_back({std::move(name), std::move(change), std::move(expected)});
  };
  // Length, magic, version, header length.
  add("zeros_175", [](Bytes& b) { b.assign(175, 0); }, "TooShort");
  add("truncated_to_175", [](Bytes& b) { b.resize(175); }, "TooShort");
  add("zeros_176", [](Bytes& b) { b.assign(176, 0); }, "BadMagic");
  add("magic_last_byte", [](Bytes& b) { b[7] = '3'; }, "BadMagic");
  // The error reports minor 0 here and major 2 in the next row, which shows the base image carries
  // version 2.0.
  add("major_3", [](Bytes& b) { hdr(b, header::kMajor, 3, 2); }, "UnsupportedVersion { major: 3, minor: 0 }");
  add("minor_1", [](Bytes& b) { hdr(b, header::kMinor, 1, 2); }, "UnsupportedVersion { major: 2, minor: 1 }");
  // Two faults at once: the version error wins, so the version is checked before the privacy mode.
  // Each *_before_* row below pins one such order.
  add("version_before_privacy", [](Bytes& b) { hdr(b, header::kMajor, 1, 2); b[header::kPrivacyMode] = 2; },
      "UnsupportedVersion { major: 1, minor: 0 }");
  // Both 127 and 129 are refused; the header is 128 bytes, as the root document offset in
  // ValidArtifactView shows.
  add("header_length_127", [](Bytes& b) { hdr(b, header::kHeaderLength, 127, 4); }, "NonCanonicalLayout");
  add("header_length_before_privacy", [](Bytes& b) { hdr(b, header::kHeaderLength, 129, 4); b[header::kPrivacyMode] = 2; },
      "NonCanonicalLayout");
  // Privacy, before the profile.
  add("privacy_2", [](Bytes& b) { b[header::kPrivacyMode] = 2; }, "PrivacyModeNotImplemented(EncryptedOpaque)");
  add("privacy_3", [](Bytes& b) { b[header::kPrivacyMode] = 3; }, "PrivacyModeNotImplemented(EncryptedDiscoverable)");
  add("privacy_0", [](Bytes& b) { b[header::kPrivacyMode] = 0; }, "UnknownPrivacyMode(0)");
  add("privacy_200", [](Bytes& b) { b[header::kPrivacyMode] = 200; }, "UnknownPrivacyMode(200)");
  add("privacy_before_profile", [](Bytes& b) { b[header::kPrivacyMode] = 2; hdr(b, header::kProfile, 7, 4); },
      "PrivacyModeNotImplemented(EncryptedOpaque)");
  add("privacy_before_contract", [](Bytes& b) { b[header::kPrivacyMode] = 9; b[header::kStorageContract] = 9; },
      "UnknownPrivacyMode(9)");
  // Profile, semantic generation, capabilities, root kind, admission.
  add("profile_7", [](Bytes& b) { hdr(b, header::kProfile, 7, 4); }, "UnknownProfile(7)");
  // The profile is printed in decimal: 0x00030007 = 3 * 65536 + 7 = 196615, and 0x00050003 below
  // is 5 * 65536 + 3 = 327683.
  add("profile_after_training", [](Bytes& b) { hdr(b, header::kProfile, 0x00030007, 4); }, "UnknownProfile(196615)");
  add("profile_0x00050003", [](Bytes& b) { hdr(b, header::kProfile, 0x00050003, 4); }, "UnknownProfile(327683)");
  add("profile_before_generation", [](Bytes& b) { hdr(b, header::kProfile, 0, 4); hdr(b, header::kSemanticGeneration, 2, 4); },
      "UnknownProfile(0)");
  // The base generation is 1 (see ValidArtifactView); both 2 and 0 in the next row are refused.
  add("semantic_generation_2", [](Bytes& b) { hdr(b, header::kSemanticGeneration, 2, 4); }, "UnsupportedSemanticGeneration(2)");
  add("generation_before_capabilities", [](Bytes& b) { hdr(b, header::kSemanticGeneration, 0, 4); hdr(b, header::kCapabilities, 1, 8); },
      "UnsupportedSemanticGeneration(0)");
  // The error carries the declared capability bits. The top bit prints as 2^63 =
  // 9223372036854775808.
  add("capabilities_5", [](Bytes& b) { hdr(b, header::kCapabilities, 5, 8); }, "UnsupportedCapabilities(5)");
  add("capabilities_top_bit", [](Bytes& b) { hdr(b, header::kCapabilities, 1ull << 63, 8); },
      "UnsupportedCapabilities(9223372036854775808)");
  add("capabilities_before_root_kind", [](Bytes& b) { hdr(b, header::kCapabilities, 2, 8); b[header::kRootKind] = 7; },
      "UnsupportedCapabilities(2)");
  // Kinds 0 and 7 are unknown, while 4 is a known kind that profile 0x00030001 does not admit, so
  // it gets the mismatch error instead.
  add("root_kind_0", [](Bytes& b) { b[header::kRootKind] = 0; }, "UnknownRootKind(0)");
  add("root_kind_7", [](Bytes& b) { b[header::kRootKind] = 7; }, "UnknownRootKind(7)");
  add("root_kind_4", [](Bytes& b) { b[header::kRootKind] = 4; }, "ProfileRootMismatch");
  // Profile 0x00010001 admits kinds 1, 2 and 6 in ProfileAdmissionTable, so kind 3 is a mismatch.
  add("profile_general_root_3", [](Bytes& b) { hdr(b, header::kProfile, 0x00010001, 4); b[header::kRootKind] = 3; },
      "ProfileRootMismatch");
  // Kind 2 is not admitted by the base profile, and the mismatch is reported ahead of the storage
  // contract fault.
  add("admission_before_contract", [](Bytes& b) { b[header::kRootKind] = 2; b[header::kStorageContract] = 3; },
      "ProfileRootMismatch");
  // Contract, integrity, declared bounds.
  add("contract_3", [](Bytes& b) { b[header::kStorageContract] = 3; }, "StorageContractNotImplemented(UnsealedWorkspace)");
  add("contract_4", [](Bytes& b) { b[header::kStorageContract] = 4; }, "StorageContractNotImplemented(RewriteCompact)");
  add("contract_0", [](Bytes& b) { b[header::kStorageContract] = 0; }, "UnknownStorageContract(0)");
  add("contract_5", [](Bytes& b) { b[header::kStorageContract] = 5; }, "UnknownStorageContract(5)");
  add("contract_before_integrity", [](Bytes& b) { b[header::kStorageContract] = 5; b[header::kIntegrity] = 2; },
      "UnknownStorageContract(5)");
  // Integrity values 0, 2 and 3 are all refused; only the base value decodes.
  add("integrity_2", [](Bytes& b) { b[header::kIntegrity] = 2; }, "UnsupportedIntegrity(2)");
  add("integrity_0", [](Bytes& b) { b[header::kIntegrity] = 0; }, "UnsupportedIntegrity(0)");
  add("integrity_before_bounds", [](Bytes& b) { b[header::kIntegrity] = 3; hdr(b, header::kCatalogBound, 0, 4); },
      "UnsupportedIntegrity(3)");
  // A zero bound in any of the three fields is refused.
  add("catalog_bound_0", [](Bytes& b) { hdr(b, header::kCatalogBound, 0, 4); }, "BoundsExceeded");
  add("index_bound_0", [](Bytes& b) { hdr(b, header::kIndexBound, 0, 4); }, "BoundsExceeded");
  add("frame_bound_0", [](Bytes& b) { hdr(b, header::kFrameBound, 0, 4); }, "BoundsExceeded");
  // Each value is one above the bound the base image declares and the standard limits allow:
  // 16,777,216, 1,000,000 and 67,108,864.
  add("catalog_bound_over_limit", [](Bytes& b) { hdr(b, header::kCatalogBound, 16'777'217, 4); }, "BoundsExceeded");
  add("index_bound_over_limit", [](Bytes& b) { hdr(b, header::kIndexBound, 1'000'001, 4); }, "BoundsExceeded");
  add("frame_bound_over_limit", [](Bytes& b) { hdr(b, header::kFrameBound, 67'108'865, 4); }, "BoundsExceeded");
  add("bounds_before_generation_offset", [](Bytes& b) { hdr(b, header::kFrameBound, 0, 4); hdr(b, header::kGenerationOffset, 8, 8); },
      "BoundsExceeded");
  // Generation offset, catalog bound, extents, layout.
  add("immutable_generation_offset", [](Bytes& b) { hdr(b, header::kGenerationOffset, 8, 8); }, "NonCanonicalLayout");
  // The declared catalog bound is one byte smaller than the catalog actually present.
  add("catalog_over_declared_bound", [](Bytes& b) { hdr(b, header::kCatalogBound, u64(b, header::kCatalogLength) - 1, 4); },
      "BoundsExceeded");
  add("catalog_bound_before_extent", [](Bytes& b) { hdr(b, header::kCatalogBound, 1, 4); hdr(b, header::kCatalogOffset, ~0ull, 8); },
      "BoundsExceeded");
  // Offset plus length wraps around 64 bits, which is refused as an invalid extent before any
  // layout comparison.
  add("catalog_extent_overflow", [](Bytes& b) { hdr(b, header::kCatalogOffset, ~0ull - 3, 8); }, "InvalidExtent");
  add("index_extent_overflow", [](Bytes& b) { hdr(b, header::kIndexLength, ~0ull, 8); }, "InvalidExtent");
  // The catalog must start right after the 128-byte header; 136 leaves an 8-byte gap.
  add("catalog_offset_136", [](Bytes& b) { hdr(b, header::kCatalogOffset, 136, 8); }, "NonCanonicalLayout");
  // The catalog end becomes 128 + (index offset - 127) = index offset + 1, one byte inside the
  // index.
  add("catalog_past_index", [](Bytes& b) { hdr(b, header::kCatalogLength, u64(b, header::kIndexOffset) - 127, 8); },
      "NonCanonicalLayout");
  // A frameless index is 48 bytes (see RootOnlyArtifactWithoutFrames), so 47 is too short for any
  // entry count.
  add("index_length_47", [](Bytes& b) { hdr(b, header::kIndexLength, 47, 8); }, "NonCanonicalLayout");
  // The image must end exactly at the end of the index; one extra or one missing byte is a layout
  // fault.
  add("trailing_byte", [](Bytes& b) { b.push_back(0); }, "NonCanonicalLayout");
  add("missing_last_byte", [](Bytes& b) { b.pop_back(); }, "NonCanonicalLayout");
  add("index_end_past_image", [](Bytes& b) { hdr(b, header::kIndexLength, u64(b, header::kIndexLength) + 128, 8); },
      "NonCanonicalLayout");
  // Index block.
  add("index_magic", [](Bytes& b) { b[u64(b, header::kIndexOffset) + 6] = 'Y'; }, "CatalogCorrupt");
  add("index_magic_nul", [](Bytes& b) { b[u64(b, header::kIndexOffset) + 7] = 1; }, "CatalogCorrupt");
  add("index_reserved", [](Bytes& b) { b[u64(b, header::kIndexOffset) + index::kReserved + 3] = 1; }, "CatalogCorrupt");
  // Byte 130 lies in the catalog, but the index magic fault is reported first, so the index header
  // is checked before the catalog digest.
  add("index_magic_before_digest", [](Bytes& b) { b[u64(b, header::kIndexOffset)] = 'b'; b[130] ^= 1; }, "CatalogCorrupt");
  // Byte 140 is inside the catalog, so its digest no longer matches the one stored in the index.
  add("catalog_byte", [](Bytes& b) { b[140] ^= 1; }, "CatalogDigestMismatch");
  add("catalog_digest_byte", [](Bytes& b) { b[u64(b, header::kIndexOffset) + index::kCatalogDigest + 31] ^= 0x80; },
      "CatalogDigestMismatch");
  // An index bound of 1 against three entries would be BoundsExceeded, but the digest fault comes
  // first.
  add("digest_before_count", [](Bytes& b) { b[140] ^= 1; hdr(b, header::kIndexBound, 1, 4); }, "CatalogDigestMismatch");
  // The base image has three entries, so a declared index bound of 2 is too small.
  add("entries_over_index_bound", [](Bytes& b) { hdr(b, header::kIndexBound, 2, 4); }, "BoundsExceeded");
  // With the index length fixed, an entry count of 2 or 4 disagrees with the three entries
  // present.
  add("entry_count_short", [](Bytes& b) { hdr(b, u64(b, header::kIndexOffset) + index::kEntryCount, 2, 4); },
      "NonCanonicalLayout");
  add("entry_count_long", [](Bytes& b) { hdr(b, u64(b, header::kIndexOffset) + index::kEntryCount, 4, 4); },
      "NonCanonicalLayout");
  // Entries, in the order of the per-entry checks.
  add("frame_kind_0", [](Bytes& b) { b[ent(b, FrameKind::RawBlob) + entry::kFrameKind] = 0; }, "CatalogCorrupt");
  add("frame_kind_4", [](Bytes& b) { b[ent(b, FrameKind::RawBlob) + entry::kFrameKind] = 4; }, "CatalogCorrupt");
  // Raw and embedded frames refuse encoding 1, and semantic frames refuse 0 and 16.
  // EmptyPayloadsAndEveryElement shows 15 element types decode.
  add("raw_encoding_1", [](Bytes& b) { b[ent(b, FrameKind::RawBlob) + entry::kEncoding] = 1; }, "CatalogCorrupt");
  add("embedded_encoding_1", [](Bytes& b) { b[ent(b, FrameKind::EmbeddedBcs2) + entry::kEncoding] = 1; }, "CatalogCorrupt");
  add("semantic_encoding_0", [](Bytes& b) { b[ent(b, FrameKind::SemanticPayload) + entry::kEncoding] = 0; }, "CatalogCorrupt");
  add("semantic_encoding_16", [](Bytes& b) { b[ent(b, FrameKind::SemanticPayload) + entry::kEncoding] = 16; }, "CatalogCorrupt");
  // A frame capability bit that the header does not declare is corruption, matching the covering
  // rule tested in CapabilitiesMustBeSupportedAndCoverEveryFrame.
  add("entry_capabilities_outside_header", [](Bytes& b) { b[ent(b, FrameKind::RawBlob) + entry::kCapabilities] = 1; },
      "CatalogCorrupt");
  add("entry_reserved", [](Bytes& b) { b[ent(b, FrameKind::RawBlob) + entry::kReserved + 5] = 1; }, "CatalogCorrupt");
  // Entry identities must strictly ascend; a copy of the previous identity is refused even though
  // both entries are otherwise valid.
  add("entry_identity_equal_to_previous", [](Bytes& b) {
        const auto e0 = entry_offset(b, 0), e1 = entry_offset(b, 1);
        std::memcpy(&b[e1], &b[e0], 32);
      }, "CatalogCorrupt");
  // Makes entry 1's identity one less than entry 0's. If the last byte of entry 0 is 0x00,
  // decrementing gives 0xFF, so byte 30 is decremented too as the borrow.
  add("entry_identity_below_previous", [](Bytes& b) {
        const auto e0 = entry_offset(b, 0), e1 = entry_offset(b, 1);
        std::memcpy(&b[e1], &b[e0], 32);
        b[e1 + 31] -= 1;
        if (b[e0 + 31] == 0) b[e1 + 30] -= 1;
      }, "CatalogCorrupt");
  // The equal identity is reported as corruption before the bad payload offset in the same entry.
  add("identity_order_before_offset", [](Bytes& b) {
        const auto e0 = entry_offset(b, 0), e1 = entry_offset(b, 1);
        std::memcpy(&b[e1], &b[e0], 32);
        hdr(b, e1 + entry::kPayloadOffset, 1, 8);
      }, "CatalogCorrupt");
  // Payloads must follow each other exactly, so moving entry 1's payload one byte later breaks the
  // layout.
  add("payload_offset_plus_1", [](Bytes& b) { const auto e = entry_offset(b, 1); hdr(b, e + entry::kPayloadOffset, u64(b, e + entry::kPayloadOffset) + 1, 8); },
      "NonCanonicalLayout");
  // 63 is below the 300-byte raw payload, and this is reported as layout, not as a bounds error.
  add("payload_over_frame_bound", [](Bytes& b) { hdr(b, header::kFrameBound, 63, 4); }, "NonCanonicalLayout");
  // An embedded frame must have a non-empty payload.
  add("embedded_length_0", [](Bytes& b) { hdr(b, ent(b, FrameKind::EmbeddedBcs2) + entry::kPayloadLength, 0, 8); },
      "NonCanonicalLayout");
  // The length is one more than the bytes left after the payload offset, so the payload would end
  // one byte past the image.
  add("payload_past_image", [](Bytes& b) {
        const auto e = entry_offset(b, 2);
        hdr(b, e + entry::kPayloadLength, b.size() - u64(b, e + entry::kPayloadOffset) + 1, 8);
      }, "InvalidExtent");
  // A changed payload byte or a changed stored content digest gives a digest mismatch.
  add("payload_byte", [](Bytes& b) { const auto e = ent(b, FrameKind::RawBlob); b[u64(b, e + entry::kPayloadOffset) + 5] ^= 1; },
      "FrameDigestMismatch");
  add("content_digest_byte", [](Bytes& b) { b[ent(b, FrameKind::SemanticPayload) + entry::kContentDigest] ^= 1; },
      "FrameDigestMismatch");
  // Changing the identity or storage digest leaves the content digest valid, so the identity check
  // is the one that fails.
  add("raw_identity_byte", [](Bytes& b) { b[ent(b, FrameKind::RawBlob) + 31] ^= 1; }, "FrameIdentityMismatch");
  add("semantic_identity_byte", [](Bytes& b) { b[ent(b, FrameKind::SemanticPayload) + 31] ^= 1; }, "FrameIdentityMismatch");
  add("raw_storage_byte", [](Bytes& b) { b[ent(b, FrameKind::RawBlob) + entry::kStorageDigest] ^= 1; }, "FrameIdentityMismatch");
  add("semantic_storage_byte", [](Bytes& b) { b[ent(b, FrameKind::SemanticPayload) + entry::kStorageDigest + 9] ^= 1; },
      "FrameIdentityMismatch");
  // Encoding 12 is a valid element type, but the identity was derived for the original element
  // type, so only the identity check fails.
  add("semantic_other_element", [](Bytes& b) { b[ent(b, FrameKind::SemanticPayload) + entry::kEncoding] = 12; },
      "FrameIdentityMismatch");
  // The payload is changed and resign_entry is called with false, which the case name describes as
  // refreshing only the content digest; the content check passes and the identity check refuses
  // it.
  add("payload_resigned_content_only", [](Bytes& b) {
        const auto i = entry_of_kind(b, FrameKind::RawBlob);
        b[u64(b, entry_offset(b, i) + entry::kPayloadOffset)] ^= 1;
        resign_entry(b, i, false);
      }, "FrameIdentityMismatch");
  add("embedded_storage_byte", [](Bytes& b) { b[ent(b, FrameKind::EmbeddedBcs2) + entry::kStorageDigest] ^= 1; },
      "FrameIdentityMismatch");
  // The inner artifact is re-signed with a major version of 9, and its own decode error comes back
  // as is, not wrapped in a frame error.
  add("embedded_error_returned_unchanged", [](Bytes& b) {
        const auto i = entry_of_kind(b, FrameKind::EmbeddedBcs2);
        b[u64(b, entry_offset(b, i) + entry::kPayloadOffset) + header::kMajor] = 9;
        resign_entry(b, i, true);
      }, "UnsupportedVersion { major: 9, minor: 0 }");
  // The inner header's root identity no longer matches its catalog, so the inner decode reports a
  // root mismatch.
  add("embedded_root_not_identity", [](Bytes& b) {
        const auto i = entry_of_kind(b, FrameKind::EmbeddedBcs2);
        const auto at = u64(b, entry_offset(b, i) + entry::kPayloadOffset);
        b[at + header::kRootIdentity] ^= 1;  // the inner catalog still names the old root
        resign_entry(b, i, true);
      }, "RootIdentityMismatch");
  add("embedded_identity_byte", [](Bytes& b) { b[ent(b, FrameKind::EmbeddedBcs2) + 31] ^= 1; }, "FrameIdentityMismatch");
  // Payloads must fill the space up to the index.
  add("gap_before_index", [](Bytes& b) {
        // Inserting a zero byte before the index and moving the index offset past it leaves a gap
        // after the last payload.
        const auto ix = u64(b, header::kIndexOffset);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(ix), 0);
        hdr(b, header::kIndexOffset, ix + 1, 8);
      }, "NonCanonicalLayout");
  // A zero byte is inserted before entry 1's payload, and the index offset and the payload offsets
  // of entries 1 and 2 are all shifted. Every offset stays in range, and only the gap after entry
  // 0's payload is wrong.
  add("gap_between_payloads", [](Bytes& b) {
        const auto e1 = entry_offset(b, 1);
        const auto at = u64(b, e1 + entry::kPayloadOffset);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 0);
        hdr(b, header::kIndexOffset, u64(b, header::kIndexOffset) + 1, 8);
        for (std::size_t i = 1; i < 3; ++i) {
          const auto e = entry_offset(b, i);
          hdr(b, e + entry::kPayloadOffset, u64(b, e + entry::kPayloadOffset) + 1, 8);
        }
      }, "NonCanonicalLayout");
  // The catalog, decoded last.
  add("catalog_key1_two_byte_head_accepted", [](Bytes& b) {
        Bytes c{0xA3, 0x18, 0x01};
        Bytes rest = canonical_catalog(kDoc, kRoot);
        c.insert(c.end(), rest.begin() + 2, rest.end());
        b = with_catalog(c);
      }, "ok");
  // Every head here uses a wider length field than its value needs: the map count, the keys, the
  // string lengths and the empty array. All are accepted.
  add("catalog_wide_heads_accepted", [](Bytes& b) {
        Bytes c{0xBB, 0, 0, 0, 0, 0, 0, 0, 3, 0x19, 0x00, 0x01, 0x5A, 0, 0, 0, static_cast<std::uint8_t>(kDoc.size())};
        c.insert(c.end(), kDoc.begin(), kDoc.end());
        c.insert(c.end(), {0x1A, 0, 0, 0, 2, 0x59, 0x00, 0x20});
        c.insert(c.end(), kRoot.bytes.begin(), kRoot.bytes.end());
        c.insert(c.end(), {0x1B, 0, 0, 0, 0, 0, 0, 0, 3, 0x98, 0x00});
        b = with_catalog(c);
      }, "ok");
  // Indefinite-length items are refused: the map here, then a chunked document and an indefinite
  // reference array.
  add("catalog_indefinite_map", [](Bytes& b) { Bytes c = canonical_catalog(kDoc, kRoot); c[0] = 0xBF; c.push_back(0xFF); b = with_catalog(c); },
      "CatalogCorrupt");
  add("catalog_indefinite_document", [](Bytes& b) {
        Bytes c{0xA3, 0x01, 0x5F};
        cbor_head(c, 2, kDoc.size());
        c.insert(c.end(), kDoc.begin(), kDoc.end());
        c.push_back(0xFF);
        // Skipping 3 bytes of the catalog with an empty document (map head, key 1, empty string
        // head) leaves key 2 onward to follow the chunked document.
        Bytes rest = canonical_catalog({}, kRoot);
        c.insert(c.end(), rest.begin() + 3, rest.end());
        b = with_catalog(c);
      }, "CatalogCorrupt");
  add("catalog_indefinite_refs", [](Bytes& b) { Bytes c = catalog_prefix_to_key3(kDoc, kRoot); c.insert(c.end(), {0x9F, 0xFF}); b = with_catalog(c); },
      "CatalogCorrupt");
  // Additional information 28 is reserved in CBOR, so this head is corrupt.
  add("catalog_reserved_info", [](Bytes& b) { Bytes c = canonical_catalog(kDoc, kRoot); c[1] = 0x1C; b = with_catalog(c); },
      "CatalogCorrupt");
  // The catalog must be a map of exactly three entries; an array, four entries or two entries are
  // all refused.
  add("catalog_not_map", [](Bytes& b) { Bytes c = canonical_catalog(kDoc, kRoot); c[0] = 0x83; b = with_catalog(c); }, "CatalogCorrupt");
  add("catalog_map_of_4", [](Bytes& b) { Bytes c = canonical_catalog(kDoc, kRoot); c[0] = 0xA4; c.insert(c.end(), {0x04, 0x40}); b = with_catalog(c); },
      "CatalogCorrupt");
  add("catalog_map_of_2", [](Bytes& b) { Bytes c = canonical_catalog(kDoc, kRoot); c[0] = 0xA2; b = with_catalog(c); }, "CatalogCorrupt");
  add("catalog_first_key_2", [](Bytes& b) { Bytes c = canonical_catalog(kDoc, kRoot); c[1] = 0x02; b = with_catalog(c); }, "CatalogCorrupt");
  // Keys must be 1, 2, 3 in order; a second key, a negative key or any other first key is corrupt.
  add("catalog_negative_key", [](Bytes& b) { Bytes c = canonical_catalog(kDoc, kRoot); c[1] = 0x20; b = with_catalog(c); }, "CatalogCorrupt");
  // The document must be a byte string; the same bytes as a text string are refused.
  add("catalog_document_text", [](Bytes& b) { Bytes c = canonical_catalog(kDoc, kRoot); c[2] = static_cast<std::uint8_t>(0x60 | kDoc.size()); b = with_catalog(c); },
      "CatalogCorrupt");
  // The byte string claims 255 bytes with 1 present, and the next row's head needs 8 length bytes
  // with 2 present. Both run past the catalog.
  add("catalog_truncated_document", [](Bytes& b) { Bytes c{0xA3, 0x01, 0x58, 0xFF, 'x'}; b = with_catalog(c); }, "CatalogCorrupt");
  add("catalog_truncated_head", [](Bytes& b) { Bytes c{0xA3, 0x01, 0x5B, 0, 0}; b = with_catalog(c); }, "CatalogCorrupt");
  add("catalog_empty", [](Bytes& b) { b = with_catalog({}); }, "CatalogCorrupt");
  // A root of 31 or 33 bytes is a root mismatch, not corruption, unlike a reference of the wrong
  // length below.
  add("catalog_root_31_bytes", [](Bytes& b) {
        Bytes c{0xA3, 0x01, 0x40, 0x02, 0x58, 0x1F};
        c.insert(c.end(), kRoot.bytes.begin(), kRoot.bytes.end() - 1);
        c.insert(c.end(), {0x03, 0x80});
        b = with_catalog(c);
      }, "RootIdentityMismatch");
  // A well-formed catalog naming a different root than the header.
  add("catalog_root_other", [](Bytes& b) { b = with_catalog(canonical_catalog(kDoc, ContentId::filled(0x43))); }, "RootIdentityMismatch");
  add("catalog_root_33_bytes", [](Bytes& b) {
        Bytes c{0xA3, 0x01, 0x40, 0x02, 0x58, 0x21};
        c.insert(c.end(), kRoot.bytes.begin(), kRoot.bytes.end());
        c.insert(c.end(), {0x42, 0x03, 0x80});
        b = with_catalog(c);
      }, "RootIdentityMismatch");
  // A key-2 string whose bytes run past the catalog is a truncated catalog,
  // not a wrong identity.
  add("catalog_root_truncated", [](Bytes& b) {
        Bytes c{0xA3, 0x01, 0x40, 0x02, 0x58, 0x20};
        c.insert(c.end(), kRoot.bytes.begin(), kRoot.bytes.begin() + 10);
        b = with_catalog(c);
      }, "CatalogCorrupt");
  // Index 3 + 13 + 1 = 17 is the head of the key-2 value, because the 13-byte document has a
  // one-byte head; the byte-string head becomes a text-string head.
  add("catalog_root_text_string", [](Bytes& b) { Bytes c = canonical_catalog(kDoc, kRoot); c[3 + kDoc.size() + 1] = 0x78; b = with_catalog(c); },
      "CatalogCorrupt");
  // Four references against an index bound of 3, so references count against the index bound.
  add("catalog_refs_over_index_bound", [](Bytes& b) {
        ImageSpec s = base_spec();
        s.index_bound = 3;
        s.refs = {ContentId::filled(1), ContentId::filled(2), ContentId::filled(3), ContentId::filled(4)};
        b = build_image(s);
      }, "BoundsExceeded");
  add("catalog_refs_count_checked_before_items", [](Bytes& b) {
        Bytes c = catalog_prefix_to_key3(kDoc, kRoot);
        c.insert(c.end(), {0x9A, 0x00, 0x0F, 0x42, 0x41});  // 1,000,001 references, none present
        b = with_catalog(c);
      }, "BoundsExceeded");
  // 1,000,000 passes the count check (the standard index limit) and then fails because the items
  // are missing.
  add("catalog_refs_truncated", [](Bytes& b) {
        Bytes c = catalog_prefix_to_key3(kDoc, kRoot);
        c.insert(c.end(), {0x9A, 0x00, 0x0F, 0x42, 0x40});  // 1,000,000 references, none present
        b = with_catalog(c);
      }, "CatalogCorrupt");
  // A 31-byte reference is corruption, while a 31-byte root gives a root mismatch.
  add("catalog_ref_31_bytes", [](Bytes& b) {
        Bytes c = catalog_prefix_to_key3(kDoc, kRoot);
        c.insert(c.end(), {0x81, 0x58, 0x1F});
        c.insert(c.end(), 31, 7);
        b = with_catalog(c);
      }, "CatalogCorrupt");
  // References must strictly ascend; reversed or repeated ids are corrupt.
  add("catalog_refs_descending", [](Bytes& b) { b = with_catalog(canonical_catalog(kDoc, kRoot, {ContentId::filled(2), ContentId::filled(1)})); },
      "CatalogCorrupt");
  add("catalog_refs_duplicate", [](Bytes& b) { b = with_catalog(canonical_catalog(kDoc, kRoot, {ContentId::filled(2), ContentId::filled(2)})); },
      "CatalogCorrupt");
  add("catalog_byte_after_map", [](Bytes& b) { Bytes c = canonical_catalog(kDoc, kRoot); c.push_back(0); b = with_catalog(c); }, "CatalogCorrupt");
  // A catalog with the wrong root and a frame digest fault together report the frame fault, so
  // frames are checked before the catalog.
  add("catalog_checked_after_frames", [](Bytes& b) {
        b = with_catalog(canonical_catalog(kDoc, ContentId::filled(0x43)));
        b[ent(b, FrameKind::RawBlob) + entry::kContentDigest] ^= 1;
      }, "FrameDigestMismatch");
  return v;
}

class DecodeSteps : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeSteps, FirstFailingCheckDecides) {
  // base_image returns a shared image by reference; this copy keeps each case's change from
  // reaching other cases.
  Bytes image = base_image();
  GetParam().change(image);
  EXPECT_EQ(decode_text(image), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeSteps, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Decode, ValidArtifactView) {
  const Bytes& image = base_image();
  // 0 is passed as the caller's capabilities, the same argument
  // CapabilitiesMustBeSupportedAndCoverEveryFrame varies.
  const auto r = decode_bcs2(image, 0, kStandard);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->profile, 0x00030001u);
  EXPECT_EQ(r->root_kind, 6);
  EXPECT_EQ(r->storage_contract, StorageContract::SealedImmutable);
  EXPECT_EQ(r->semantic_generation, 1u);
  EXPECT_EQ(r->catalog_bound, 16'777'216u);
  EXPECT_EQ(r->index_bound, 1'000'000u);
  EXPECT_EQ(r->frame_bound, 67'108'864u);
  EXPECT_EQ(r->generation_limit, 4096u);
  EXPECT_EQ(r->root_identity, ContentId::filled(0x42));
  EXPECT_EQ(std::string(r->root_document.begin(), r->root_document.end()), "{\"root\":true}");
  // The view borrows the image.
  EXPECT_EQ(r->root_document.data(), image.data() + 128 + 3);
  EXPECT_EQ(r->image.data(), image.data());
  EXPECT_TRUE(r->external_references.empty());
  EXPECT_TRUE(r->generations.empty());
  ASSERT_EQ(r->frames.size(), 3u);
  // Frames come back in strictly ascending identity order, as the index stores them.
  for (std::size_t i = 1; i < 3; ++i) EXPECT_LT(r->frames[i - 1].identity, r->frames[i].identity);
  for (const auto& f : r->frames) {
    const auto p = r->payload(f);
    EXPECT_GE(p.data(), image.data());
    switch (f.frame_kind) {
      case FrameKind::RawBlob:
        // A raw frame's identity is the raw-content hash of its payload, and it has no element
        // type.
        EXPECT_EQ(Bytes(p.begin(), p.end()), pattern(300, 7));
        EXPECT_EQ(f.identity, content_id(domain::kBcs2RawContent, p));
        EXPECT_FALSE(f.element);
        break;
      case FrameKind::SemanticPayload:
        EXPECT_EQ(f.element, ElementType::F32);
        // A semantic identity depends on the element type as well as the bytes, while the storage
        // digest hashes the bytes alone.
        EXPECT_EQ(f.identity, payload_content_id(ElementType::F32, p));
        EXPECT_EQ(f.storage_digest, content_id(domain::kBcs2RawStorage, p));
        break;
      case FrameKind::EmbeddedBcs2:
        // The embedded frame's identity is the inner artifact's root, not a hash of its bytes, and
        // its payload is the inner image byte for byte.
        EXPECT_EQ(f.identity, ContentId::filled(0x11));
        EXPECT_EQ(Bytes(p.begin(), p.end()), build_image(inner_spec()));
        break;
    }
  }
}

TEST(Decode, RootOnlyArtifactWithoutFrames) {
  ImageSpec s;
  // A default spec has no frames and no references.
  const Bytes image = build_image(s);
  const auto r = decode_bcs2(image, 0, kStandard);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->frames.empty());
  EXPECT_EQ(get_le(image, header::kIndexLength, 8), 48u);
  // The index follows the catalog directly: 128 header bytes plus the catalog length.
  EXPECT_EQ(get_le(image, header::kIndexOffset, 8), 128 + get_le(image, header::kCatalogLength, 8));
}

TEST(Decode, ExternalReferencesInOrder) {
  ImageSpec s;
  s.refs = {ContentId::filled(1), ContentId::filled(9)};
  const Bytes image = build_image(s);
  const auto r = decode_bcs2(image, 0, kStandard);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->external_references, s.refs);
}

TEST(Decode, CapabilitiesMustBeSupportedAndCoverEveryFrame) {
  ImageSpec s;
  // The header declares bits 0b110 and each frame uses one of them.
  s.capabilities = 0b110;
  s.frames.push_back(TestFrame::raw(pattern(10, 1), 0b100));
  s.frames.push_back(TestFrame::raw(pattern(11, 1), 0b010));
  const Bytes image = build_image(s);
  EXPECT_EQ(decode_text(image, 0b111), "ok");
  // The error reports the declared bits the caller lacks: 0b110 without 0b010 leaves 0b100 = 4,
  // and with no caller bits all of 0b110 = 6 remain.
  EXPECT_EQ(decode_text(image, 0b010), "UnsupportedCapabilities(4)");
  EXPECT_EQ(decode_text(image, 0), "UnsupportedCapabilities(6)");
}

TEST(Decode, CallerLimits) {
  const Bytes& image = base_image();
  Bcs2Limits limits = kStandard;
  // Zero generations is refused even though the image has none, because the limit is compared with
  // what the header declares.
  limits.generations = 0;
  EXPECT_EQ(decode_text(image, 0, limits), "BoundsExceeded");
  limits = kStandard;
  limits.catalog_bytes = 1'000'000;  // below the declared 16 MiB bound
  EXPECT_EQ(decode_text(image, 0, limits), "BoundsExceeded");
  // All-zero limits fail on the first bound compared.
  limits = Bcs2Limits{0, 0, 0, 0};
  EXPECT_EQ(decode_text(image, 0, limits), "BoundsExceeded");
}

TEST(Decode, RootKindFourUnderEveryProfile) {
  for (std::uint32_t profile : {0x00010001u, 0x00020001u, 0x00030001u, 0x00030002u, 0x00030003u, 0x00030004u,
                                0x00030005u, 0x00030006u, 0x00040001u, 0x00050001u, 0x00050002u}) {
    // Under each listed profile, kind 4 is refused and kind 6 decodes.
    Bytes image = base_image();
    put_le(image, header::kProfile, profile, 4);
    image[header::kRootKind] = 4;
    EXPECT_EQ(decode_text(image), "ProfileRootMismatch") << profile;
    image[header::kRootKind] = 6;
    EXPECT_EQ(decode_text(image), "ok") << profile;  // every profile admits bundles
  }
}

TEST(Decode, ProfileAdmissionTable) {
  // Each profile maps to the root kinds it admits; every kind from 1 to 6 not listed must be
  // refused.
  const std::vector<std::pair<std::uint32_t, std::vector<int>>> table{
      {0x00010001, {1, 2, 6}}, {0x00020001, {1, 2, 3, 6}}, {0x00030001, {1, 6}}, {0x00030006, {1, 6}},
      {0x00040001, {3, 6}},    {0x00050001, {1, 6}},       {0x00050002, {5, 6}}};
  for (const auto& [profile, admitted] : table) {
    for (int kind = 1; kind <= 6; ++kind) {
      const bool expect = std::find(admitted.begin(), admitted.end(), kind) != admitted.end();
      EXPECT_EQ(profile_admits_root(profile, static_cast<std::uint8_t>(kind)), expect) << profile << " " << kind;
    }
  }
  // Neither value is a registered profile.
  EXPECT_FALSE(is_registered_profile(0x00030000));
  EXPECT_FALSE(is_registered_profile(0x00050003));
}

TEST(Decode, EmbeddingIsOneLevelDeep) {
  // An embedded artifact that itself embeds one.
  ImageSpec middle = inner_spec();
  middle.root = ContentId::filled(0x22);
  middle.root_kind = 6;
  // The middle artifact is a bundle that embeds one inner artifact and decodes alone.
  middle.frames.push_back(TestFrame::embedded(build_image(inner_spec()), inner_spec().root));
  const Bytes middle_image = build_image(middle);
  EXPECT_EQ(decode_text(middle_image), "ok");
  ImageSpec outer;
  outer.frames.push_back(TestFrame::embedded(middle_image, middle.root));
  // Embedding that middle artifact in another one is refused with DuplicateFrame.
  EXPECT_EQ(decode_text(build_image(outer)), "DuplicateFrame");
}

TEST(Decode, TwoEqualIdentitiesAreCorruptNotDuplicate) {
  ImageSpec s;
  s.frames.push_back(TestFrame::raw(pattern(5, 1)));
  s.frames.push_back(TestFrame::raw(pattern(5, 1)));
  // Two raw frames with equal payloads have equal identities, and the ordering check rejects them
  // as corruption first.
  EXPECT_EQ(decode_text(build_image(s)), "CatalogCorrupt");
}

TEST(Decode, EmptyPayloadsAndEveryElement) {
  ImageSpec s;
  s.frames.push_back(TestFrame::raw({}));
  // One empty raw payload plus one semantic frame per element type gives the 16 frames checked
  // below.
  for (int e = 0; e < kElementTypeCount; ++e) s.frames.push_back(TestFrame::semantic(static_cast<ElementType>(e), pattern(8, 5)));
  const auto r = decode_bcs2(build_image(s), 0, kStandard);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->frames.size(), 16u);
}

TEST(Decode, LargePayloadAcrossManyHashWindows) {
  // Payloads longer than the hash window, with lengths that do not divide it.
  ImageSpec s;
  // The lengths are 200,017, 196,608 and 65,507 bytes.
  s.frames.push_back(TestFrame::raw(pattern(200'000 + 17, 9)));
  s.frames.push_back(TestFrame::semantic(ElementType::I16, pattern(3 * 65536, 4)));
  s.frames.push_back(TestFrame::semantic(ElementType::U8, pattern(65536 - 29, 4)));
  EXPECT_EQ(decode_text(build_image(s)), "ok");
}

// Every single-byte change and every truncation of a small valid artifact is
// refused. The header carries no digest of its own, so the artifact is made
// so that no header change can stay valid: a profile none of whose one-byte
// neighbours is registered, no supported capabilities, and declared bounds
// equal both to what the artifact uses and to the caller's limits (any
// increase passes a limit, any decrease is too small). Only the reserved
// header bytes 32..39, which are never read, may change.
TEST(DecodeSweep, NoSingleByteChangeOrTruncationIsAccepted) {
  ImageSpec inner = inner_spec();
  // The inner artifact uses profile 0x00050002 with root kind 5, which that profile admits.
  inner.profile = 0x00050002;
  inner.root_kind = 5;
  ImageSpec s;
  s.profile = 0x00050002;
  s.frames.push_back(TestFrame::raw(pattern(40, 1)));
  s.frames.push_back(TestFrame::semantic(ElementType::U16, pattern(24, 2)));
  // The catalog bound equals the catalog's exact size, so no change to it can still fit.
  s.catalog_bound = static_cast<std::uint32_t>(canonical_catalog(s.document, s.root).size());
  s.index_bound = 3;
  inner.catalog_bound = s.catalog_bound;
  inner.index_bound = 3;
  inner.frame_bound = 40;
  const Bytes inner_image = build_image(inner);
  // Changing frame_bound does not change the image size, so the inner image rebuilt below is the
  // same size, and the outer frame bound equals the largest payload exactly.
  s.frame_bound = static_cast<std::uint32_t>(inner_image.size());
  inner.frame_bound = s.frame_bound;
  s.frames.push_back(TestFrame::embedded(build_image(inner), inner.root));
  // Caller limits equal the declared bounds, and only one generation is allowed.
  const Bcs2Limits tight{s.catalog_bound, s.index_bound, s.frame_bound, 1};
  const Bytes valid = build_image(s);
  ASSERT_EQ(decode_text(valid, 0, tight), "ok");
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const bool never_read = i >= header::kReserved && i < header::kReserved + 8;
    // Each byte is changed by flipping its low bit, its high bit and all eight bits.
    for (std::uint8_t delta : {0x01, 0x80, 0xff}) {
      Bytes changed = valid;
      changed[i] ^= delta;
      // Decoding must succeed exactly when the changed byte is one of the reserved header bytes.
      EXPECT_EQ(static_cast<bool>(decode_bcs2(changed, 0, tight)), never_read) << "byte " << i << " ^ " << int(delta);
    }
  }
  for (std::size_t n = 0; n < valid.size(); ++n) {
    // Every proper prefix is refused, including the empty one.
    EXPECT_FALSE(decode_bcs2(std::span(valid).first(n), 0, tight)) << n;
  }
}

TEST(Bcs2ErrorText, EveryVariant) {
  EXPECT_EQ(Bcs2Error::of(Bcs2ErrorKind::TooShort).text(), "TooShort");
  // Version errors print as a struct; numbers print in decimal, so 2^32 - 1 and 2^64 - 1 appear in
  // full.
  EXPECT_EQ(Bcs2Error::unsupported_version(3, 0).text(), "UnsupportedVersion { major: 3, minor: 0 }");
  EXPECT_EQ(Bcs2Error::unsupported_semantic_generation(4294967295u).text(), "UnsupportedSemanticGeneration(4294967295)");
  EXPECT_EQ(Bcs2Error::unsupported_capabilities(~0ull).text(), "UnsupportedCapabilities(18446744073709551615)");
  EXPECT_EQ(Bcs2Error::unknown_profile(0).text(), "UnknownProfile(0)");
  EXPECT_EQ(Bcs2Error::unknown_root_kind(255).text(), "UnknownRootKind(255)");
  EXPECT_EQ(Bcs2Error::unknown_storage_contract(5).text(), "UnknownStorageContract(5)");
  EXPECT_EQ(Bcs2Error::unknown_privacy_mode(0).text(), "UnknownPrivacyMode(0)");
  EXPECT_EQ(Bcs2Error::storage_contract_not_implemented(StorageContract::SealedGenerational).text(),
            "StorageContractNotImplemented(SealedGenerational)");
  EXPECT_EQ(Bcs2Error::privacy_mode_not_implemented(PrivacyMode::EncryptedOpaque).text(),
            "PrivacyModeNotImplemented(EncryptedOpaque)");
  EXPECT_EQ(Bcs2Error::unsupported_integrity(2).text(), "UnsupportedIntegrity(2)");
  EXPECT_EQ(Bcs2Error::file_frame_kind_not_supported(FrameKind::EmbeddedBcs2).text(),
            "FileFrameKindNotSupported(EmbeddedBcs2)");
  // A content id prints as 64 lowercase hex digits, two per byte.
  EXPECT_EQ(Bcs2Error::missing_payload(ContentId::filled(0xab)).text(),
            "MissingPayload(abababababababababababababababababababababababababababababababab)");
  const std::vector<std::pair<Bcs2ErrorKind, std::string>> plain{
      {Bcs2ErrorKind::BadMagic, "BadMagic"},
      {Bcs2ErrorKind::ProfileRootMismatch, "ProfileRootMismatch"},
      {Bcs2ErrorKind::ProfileNotPortable, "ProfileNotPortable"},
      {Bcs2ErrorKind::DuplicateFrame, "DuplicateFrame"},
      {Bcs2ErrorKind::InvalidEncryptedEnvelope, "InvalidEncryptedEnvelope"},
      {Bcs2ErrorKind::AuthenticationFailed, "AuthenticationFailed"},
      {Bcs2ErrorKind::BoundsExceeded, "BoundsExceeded"},
      {Bcs2ErrorKind::InvalidExtent, "InvalidExtent"},
      {Bcs2ErrorKind::NonCanonicalLayout, "NonCanonicalLayout"},
      {Bcs2ErrorKind::CatalogCorrupt, "CatalogCorrupt"},
      {Bcs2ErrorKind::CatalogDigestMismatch, "CatalogDigestMismatch"},
      {Bcs2ErrorKind::FrameDigestMismatch, "FrameDigestMismatch"},
      {Bcs2ErrorKind::FrameIdentityMismatch, "FrameIdentityMismatch"},
      {Bcs2ErrorKind::RootIdentityMismatch, "RootIdentityMismatch"},
      {Bcs2ErrorKind::GenerationRootMismatch, "GenerationRootMismatch"},
      {Bcs2ErrorKind::SemanticEncoding, "SemanticEncoding"},
  };
  // Every kind in this table prints as its bare name.
  for (const auto& [kind, text] : plain) EXPECT_EQ(Bcs2Error::of(kind).text(), text);
  EXPECT_EQ(frame_kind_name(FrameKind::RawBlob), "RawBlob");
  EXPECT_EQ(storage_contract_name(StorageContract::SealedImmutable), "SealedImmutable");
  EXPECT_EQ(privacy_mode_name(PrivacyMode::EncryptedDiscoverable), "EncryptedDiscoverable");
}

}  // namespace
}  // namespace kova::bcs::testing
