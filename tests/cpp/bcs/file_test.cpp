// Streaming validation through a file descriptor: its own order of checks
// (privacy after the contract, catalog over its bound as a layout error,
// embedded frames refused), input/output failures, and agreement with the
// in-memory decoder on valid artifacts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "bcs/decode.h"
#include "bcs/file.h"
#include "fixtures.h"

namespace kova::bcs::testing {
namespace {

// Owns an anonymous in-memory file made with memfd_create and filled with the given bytes. The
// file is closed on destruction. Copying is deleted so that two objects never close the same
// descriptor.
class MemFile {
 public:
  explicit MemFile(const Bytes& bytes) : fd_(::memfd_create("bcs2-test", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    std::size_t done = 0;
    // write may store fewer bytes than asked, so the loop resumes from `done` until every byte is
    // written.
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      EXPECT_GT(n, 0);
      // A zero or negative result would otherwise loop forever, or add a huge value once cast to
      // size_t. The test has already recorded a failure, and the file is left short.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Each call builds a fresh MemFile and returns either "ok" or the full error text. The table
// compares plain strings, so one expectation covers both outcomes.
std::string file_text(const Bytes& image, std::uint64_t supported = 0, const Bcs2Limits& limits = kStandard) {
  MemFile file(image);
  const auto r = validate_bcs2_file(file.fd(), supported, limits);
  return r ? std::string("ok") : r.error().text();
}

// A file-validatable artifact: no embedded frame; one payload spans several
// 64 KiB reads.
ImageSpec file_spec() {
  ImageSpec s;
  // No embedded frame is included, because file validation refuses that kind (see
  // EmbeddedFrameValidatesOnlyInMemory).
  s.frames.push_back(TestFrame::raw(pattern(300, 7)));
  s.frames.push_back(TestFrame::semantic(ElementType::F32, pattern(64, 3)));
  // 3 * 65536 + 1001 = 197,609 bytes, which is three full 64 KiB pieces and a 1,001-byte tail.
  s.frames.push_back(TestFrame::semantic(ElementType::I16, pattern(3 * 65536 + 1001, 5)));
  return s;
}

// Built once and shared by every test. Tests that mutate it copy it first (FileSteps copies into a
// local Bytes).
const Bytes& file_image() {
  static const Bytes image = build_image(file_spec());
  return image;
}

// The file result must carry the same view the in-memory decoder derives. Fields the decoder
// result is not compared on are pinned to fixed values instead.
TEST(FileValidation, AgreesWithDecoderOnValidArtifact) {
  const Bytes& image = file_image();
  MemFile file(image);
  const auto r = validate_bcs2_file(file.fd(), 0, kStandard);
  ASSERT_TRUE(r) << r.error().text();
  const auto d = decode_bcs2(image, 0, kStandard);
  ASSERT_TRUE(d);
  EXPECT_EQ(r->frames, d->frames);
  EXPECT_EQ(r->profile, d->profile);
  EXPECT_EQ(r->root_kind, d->root_kind);
  EXPECT_EQ(r->storage_contract, StorageContract::SealedImmutable);
  EXPECT_EQ(r->catalog_bound, d->catalog_bound);
  EXPECT_EQ(r->index_bound, d->index_bound);
  EXPECT_EQ(r->frame_bound, d->frame_bound);
  EXPECT_EQ(r->generation_limit, 4096u);
  EXPECT_EQ(r->root_identity, d->root_identity);
  // The decoder's root document is a range into the image, so it is copied into Bytes before
  // comparing it with the file result's owned bytes.
  EXPECT_EQ(r->root_document, Bytes(d->root_document.begin(), d->root_document.end()));
  EXPECT_EQ(r->external_references, d->external_references);
  EXPECT_EQ(r->file_length, image.size());
  // The catalog starts at byte 128, right after the header.
  EXPECT_EQ(r->catalog_offset, 128u);
  EXPECT_EQ(r->catalog_length, get_le(image, header::kCatalogLength, 8));
  EXPECT_EQ(r->index_offset, get_le(image, header::kIndexOffset, 8));
  // The index is 432 bytes: a 48-byte index header plus 128 bytes for each of the three entries.
  EXPECT_EQ(r->index_length, 48u + 3 * 128);
}

TEST(FileValidation, PayloadLengthsAroundThePieceSize) {
  // These lengths sit on and around the 64 KiB piece size and its double: empty, one byte, one
  // below, exact, one above, 131,041 and 131,108. A read loop that mishandles a piece edge fails
  // on one of them, and `<< n` names the length.
  for (std::size_t n : {0ul, 1ul, 65535ul, 65536ul, 65537ul, 131072ul - 31, 131072ul + 36}) {
    ImageSpec s;
    s.frames.push_back(TestFrame::raw(pattern(n, 1)));
    s.frames.push_back(TestFrame::semantic(ElementType::Bytes, pattern(n, 2)));
    EXPECT_EQ(file_text(build_image(s)), "ok") << n;
  }
}

// One table row. `change` mutates a private copy of file_image(), and `expected` is the complete
// error text. `name` becomes the test-name suffix, so it must be unique and a valid identifier.
struct Case {
  std::string name;
  std::function<void(Bytes&)> change;
  std::string expected;
};

// Short aliases keep the table rows on one line. hdr writes `v` little-endian in `w` bytes at
// `off`, u64 reads an 8-byte little-endian field, and ent gives the offset of index entry `i`.
void hdr(Bytes& b, std::size_t off, std::uint64_t v, std::size_t w) { put_le(b, off, v, w); }
std::uint64_t u64(const Bytes& b, std::size_t off) { return get_le(b, off, 8); }
std::size_t ent(const Bytes& b, std::size_t i) { return entry_offset(b, i); }

// Each row breaks one check. Rows named "_before_" break two, and the expected text names the one
// checked first, which pins the validator's order.
std::vector<Case> cases() {
  std::vector<Case> v;
  auto add = [&v](std::string n, std::function<void(Bytes&)> f, std::string e) { v.push_back({std::move(n), std::move(f), std::move(e)}); };
  // 175 bytes fails on length, while 176 passes the length check and fails on magic. So 176 bytes
  // is the minimum, and length is checked before magic.
  add("zeros_175", [](Bytes& b) { b.assign(175, 0); }, "BCS2 error: TooShort");
  add("zeros_176", [](Bytes& b) { b.assign(176, 0); }, "BCS2 error: BadMagic");
  add("major_3", [](Bytes& b) { hdr(b, header::kMajor, 3, 2); }, "BCS2 error: UnsupportedVersion { major: 3, minor: 0 }");
  add("header_length", [](Bytes& b) { hdr(b, header::kHeaderLength, 0, 4); }, "BCS2 error: NonCanonicalLayout");
  add("profile", [](Bytes& b) { hdr(b, header::kProfile, 9, 4); }, "BCS2 error: UnknownProfile(9)");
  // Profile 9 and privacy mode 2 are both bad, and the profile error wins, so profile is checked
  // before privacy.
  add("profile_before_privacy", [](Bytes& b) { hdr(b, header::kProfile, 9, 4); b[header::kPrivacyMode] = 2; },
      "BCS2 error: UnknownProfile(9)");
  add("semantic_generation", [](Bytes& b) { hdr(b, header::kSemanticGeneration, 3, 4); }, "BCS2 error: UnsupportedSemanticGeneration(3)");
  add("capabilities", [](Bytes& b) { hdr(b, header::kCapabilities, 8, 8); }, "BCS2 error: UnsupportedCapabilities(8)");
  add("root_kind_7", [](Bytes& b) { b[header::kRootKind] = 7; }, "BCS2 error: UnknownRootKind(7)");
  // Unlike 7, root kind 4 is a known kind, but the profile does not allow it.
  add("root_kind_4", [](Bytes& b) { b[header::kRootKind] = 4; }, "BCS2 error: ProfileRootMismatch");
  add("contract_generational", [](Bytes& b) { b[header::kStorageContract] = 2; },
      "BCS2 error: StorageContractNotImplemented(SealedGenerational)");
  add("contract_3", [](Bytes& b) { b[header::kStorageContract] = 3; }, "BCS2 error: StorageContractNotImplemented(UnsealedWorkspace)");
  add("contract_4", [](Bytes& b) { b[header::kStorageContract] = 4; }, "BCS2 error: StorageContractNotImplemented(RewriteCompact)");
  add("contract_0", [](Bytes& b) { b[header::kStorageContract] = 0; }, "BCS2 error: UnknownStorageContract(0)");
  // In this path the storage contract is checked before privacy. OrderDiffersFromMemory shows that
  // the in-memory decoder checks them the other way round.
  add("contract_before_privacy", [](Bytes& b) { b[header::kStorageContract] = 9; b[header::kPrivacyMode] = 9; },
      "BCS2 error: UnknownStorageContract(9)");
  add("privacy_2", [](Bytes& b) { b[header::kPrivacyMode] = 2; }, "BCS2 error: PrivacyModeNotImplemented(EncryptedOpaque)");
  add("privacy_3", [](Bytes& b) { b[header::kPrivacyMode] = 3; }, "BCS2 error: PrivacyModeNotImplemented(EncryptedDiscoverable)");
  add("privacy_0", [](Bytes& b) { b[header::kPrivacyMode] = 0; }, "BCS2 error: UnknownPrivacyMode(0)");
  add("privacy_before_integrity", [](Bytes& b) { b[header::kPrivacyMode] = 0; b[header::kIntegrity] = 0; }, "BCS2 error: UnknownPrivacyMode(0)");
  add("integrity", [](Bytes& b) { b[header::kIntegrity] = 2; }, "BCS2 error: UnsupportedIntegrity(2)");
  add("integrity_before_bounds", [](Bytes& b) { b[header::kIntegrity] = 2; hdr(b, header::kIndexBound, 0, 4); }, "BCS2 error: UnsupportedIntegrity(2)");
  add("index_bound_0", [](Bytes& b) { hdr(b, header::kIndexBound, 0, 4); }, "BCS2 error: BoundsExceeded");
  add("catalog_bound_over_limit", [](Bytes& b) { hdr(b, header::kCatalogBound, 1u << 25, 4); }, "BCS2 error: BoundsExceeded");
  add("generation_offset", [](Bytes& b) { hdr(b, header::kGenerationOffset, 1, 8); }, "BCS2 error: NonCanonicalLayout");
  add("catalog_offset_136", [](Bytes& b) { hdr(b, header::kCatalogOffset, 136, 8); }, "BCS2 error: NonCanonicalLayout");
  // The bound is set one below the real catalog length. A catalog over its bound is reported as a
  // layout error, not BoundsExceeded.
  add("catalog_over_bound_is_layout", [](Bytes& b) { hdr(b, header::kCatalogBound, u64(b, header::kCatalogLength) - 1, 4); },
      "BCS2 error: NonCanonicalLayout");
  // With an index offset of all ones, offset plus length overflows 64 bits, which is reported as
  // an invalid extent.
  add("index_extent_overflow", [](Bytes& b) { hdr(b, header::kIndexOffset, ~0ull, 8); }, "BCS2 error: InvalidExtent");
  // The catalog starts at 128, so a length of ix - 127 makes it end at ix + 1, one byte inside the
  // index.
  add("index_below_catalog_end", [](Bytes& b) { hdr(b, header::kCatalogLength, u64(b, header::kIndexOffset) - 127, 8); },
      "BCS2 error: NonCanonicalLayout");
  // 47 is below the 48-byte index header.
  add("index_length_47", [](Bytes& b) { hdr(b, header::kIndexLength, 47, 8); }, "BCS2 error: NonCanonicalLayout");
  // The file must end exactly at the index end. One byte more or one byte less are both layout
  // errors.
  add("trailing_byte", [](Bytes& b) { b.push_back(0); }, "BCS2 error: NonCanonicalLayout");
  add("missing_last_byte", [](Bytes& b) { b.pop_back(); }, "BCS2 error: NonCanonicalLayout");
  add("index_magic", [](Bytes& b) { b[u64(b, header::kIndexOffset)] = 0; }, "BCS2 error: CatalogCorrupt");
  add("index_reserved", [](Bytes& b) { b[u64(b, header::kIndexOffset) + index::kReserved] = 1; }, "BCS2 error: CatalogCorrupt");
  // Byte 135 lies inside the catalog, which starts at 128, so only the catalog digest can catch
  // the change.
  add("catalog_byte", [](Bytes& b) { b[135] ^= 1; }, "BCS2 error: CatalogDigestMismatch");
  // An index bound of 2 is below the artifact's three entries.
  add("entries_over_bound", [](Bytes& b) { hdr(b, header::kIndexBound, 2, 4); }, "BCS2 error: BoundsExceeded");
  // An entry count of 1 disagrees with an index length sized for three entries.
  add("entry_count", [](Bytes& b) { hdr(b, u64(b, header::kIndexOffset) + index::kEntryCount, 1, 4); }, "BCS2 error: NonCanonicalLayout");
  // Frame kind 1 (EmbeddedBcs2) is refused as soon as the kind is read. The next row shows this
  // happens before the entry's encoding byte is looked at.
  add("kind_embedded", [](Bytes& b) { b[ent(b, 0) + entry::kFrameKind] = 1; }, "BCS2 error: FileFrameKindNotSupported(EmbeddedBcs2)");
  add("kind_embedded_before_encoding", [](Bytes& b) { b[ent(b, 0) + entry::kFrameKind] = 1; b[ent(b, 0) + entry::kEncoding] = 77; },
      "BCS2 error: FileFrameKindNotSupported(EmbeddedBcs2)");
  // Kinds 0 and 4 lie outside the accepted kinds, so they count as catalog corruption rather than
  // an unsupported kind.
  add("kind_0", [](Bytes& b) { b[ent(b, 1) + entry::kFrameKind] = 0; }, "BCS2 error: CatalogCorrupt");
  add("kind_4", [](Bytes& b) { b[ent(b, 1) + entry::kFrameKind] = 4; }, "BCS2 error: CatalogCorrupt");
  add("raw_encoding", [](Bytes& b) {
        const auto e = ent(b, entry_of_kind(b, FrameKind::RawBlob));
        b[e + entry::kEncoding] = 1;
      }, "BCS2 error: CatalogCorrupt");
  // Encoding 16 is refused as catalog corruption. Encoding 15 (semantic_other_element below)
  // passes that check and only fails later, when the frame identity is recomputed.
  add("semantic_encoding_16", [](Bytes& b) { const auto e = ent(b, entry_of_kind(b, FrameKind::SemanticPayload)); b[e + entry::kEncoding] = 16; },
      "BCS2 error: CatalogCorrupt");
  add("entry_reserved", [](Bytes& b) { b[ent(b, 2) + entry::kReserved] = 1; }, "BCS2 error: CatalogCorrupt");
  add("entry_capabilities", [](Bytes& b) { b[ent(b, 2) + entry::kCapabilities + 7] = 1; }, "BCS2 error: CatalogCorrupt");
  // Copying entry 1's first 32 bytes onto entry 2 gives two entries the same identity, which the
  // catalog checks refuse.
  add("identity_order", [](Bytes& b) { std::memcpy(&b[ent(b, 2)], &b[ent(b, 1)], 32); }, "BCS2 error: CatalogCorrupt");
  // Moving the first payload back by one byte breaks the layout, where payloads must sit back to
  // back.
  add("payload_offset", [](Bytes& b) { hdr(b, ent(b, 0) + entry::kPayloadOffset, u64(b, ent(b, 0) + entry::kPayloadOffset) - 1, 8); },
      "BCS2 error: NonCanonicalLayout");
  // 65,536 is below the 197,609-byte payload. A payload over the frame bound is a layout error,
  // not BoundsExceeded.
  add("payload_over_frame_bound", [](Bytes& b) { hdr(b, header::kFrameBound, 65536, 4); }, "BCS2 error: NonCanonicalLayout");
  // Lengthening entry 2's payload by one byte makes it run into the index, which is reported as an
  // invalid extent.
  add("payload_into_index", [](Bytes& b) {
        hdr(b, ent(b, 2) + entry::kPayloadLength, u64(b, ent(b, 2) + entry::kPayloadLength) + 1, 8);
      }, "BCS2 error: InvalidExtent");
  // Taking 70000 modulo entry 1's payload length keeps the flipped byte inside that payload
  // whatever its length, so the frame digest check decides.
  add("payload_byte", [](Bytes& b) { b[u64(b, ent(b, 1) + entry::kPayloadOffset) + 70000 % (u64(b, ent(b, 1) + entry::kPayloadLength))] ^= 4; },
      "BCS2 error: FrameDigestMismatch");
  // The byte just before the index is the last byte of the last payload. This exercises the final,
  // partial read.
  add("last_payload_byte", [](Bytes& b) { b[u64(b, header::kIndexOffset) - 1] ^= 4; }, "BCS2 error: FrameDigestMismatch");
  // The last identity byte (the first 32 bytes of the entry) is flipped, as is a byte of the
  // storage digest. Either change yields an identity mismatch once the digests are recomputed.
  add("identity_byte", [](Bytes& b) { b[ent(b, 2) + 31] ^= 1; }, "BCS2 error: FrameIdentityMismatch");
  add("storage_byte", [](Bytes& b) { b[ent(b, 0) + entry::kStorageDigest + 31] ^= 1; }, "BCS2 error: FrameIdentityMismatch");
  add("semantic_other_element", [](Bytes& b) { const auto e = ent(b, entry_of_kind(b, FrameKind::SemanticPayload)); b[e + entry::kEncoding] = 15; },
      "BCS2 error: FrameIdentityMismatch");
  // The zero byte is inserted before the index and the index offset is moved with it, so extents
  // stay valid. The only fault is the one-byte gap.
  add("gap_before_index", [](Bytes& b) {
        const auto ix = u64(b, header::kIndexOffset);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(ix), 0);
        hdr(b, header::kIndexOffset, ix + 1, 8);
      }, "BCS2 error: NonCanonicalLayout");
  // The catalog names a root other than the spec's own root, and everything else is rebuilt
  // consistently.
  add("catalog_root_other", [](Bytes& b) {
        ImageSpec s = file_spec();
        s.catalog = canonical_catalog(s.document, ContentId::filled(1));
        b = build_image(s);
      }, "BCS2 error: RootIdentityMismatch");
  add("catalog_refs_over_bound", [](Bytes& b) {
        ImageSpec s = file_spec();
        // Four references against an index bound of 3 are refused, so catalog references count
        // against the index bound.
        s.index_bound = 3;
        s.refs = {ContentId::filled(1), ContentId::filled(2), ContentId::filled(3), ContentId::filled(4)};
        b = build_image(s);
      }, "BCS2 error: BoundsExceeded");
  add("catalog_trailing_byte", [](Bytes& b) {
        ImageSpec s = file_spec();
        s.catalog = canonical_catalog(s.document, s.root);
        // A canonical catalog followed by one extra byte counts as corruption, not as a layout
        // error.
        s.catalog->push_back(0);
        b = build_image(s);
      }, "BCS2 error: CatalogCorrupt");
  return v;
}

class FileSteps : public ::testing::TestWithParam<Case> {};

// Each instance runs against its own copy of the shared image, so rows never affect one another.
TEST_P(FileSteps, FirstFailingCheckDecides) {
  Bytes image = file_image();
  GetParam().change(image);
  EXPECT_EQ(file_text(image), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, FileSteps, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(FileValidation, OrderDiffersFromMemory) {
  Bytes image = file_image();
  image[header::kPrivacyMode] = 9;
  image[header::kStorageContract] = 9;
  // The decoder's error text has no prefix, while the file path wraps it as "BCS2 error: ..." (see
  // the last lines of InputOutputErrors).
  EXPECT_EQ(decode_text(image), "UnknownPrivacyMode(9)");
  EXPECT_EQ(file_text(image), "BCS2 error: UnknownStorageContract(9)");
}

TEST(FileValidation, EmbeddedFrameValidatesOnlyInMemory) {
  EXPECT_EQ(decode_text(base_image()), "ok");
  // The same base artifact, which holds an embedded frame, decodes in memory but is refused from a
  // file.
  EXPECT_EQ(file_text(base_image()), "BCS2 error: FileFrameKindNotSupported(EmbeddedBcs2)");
}

TEST(FileValidation, GenerationalRefusedFromFileDecodedInMemory) {
  ImageSpec s;
  // Two default specs are used as the generations. The result decodes in memory, but its storage
  // contract is refused from a file.
  const GenerationalImage g = build_generational({s, s});
  EXPECT_EQ(decode_text(g.bytes), "ok");
  EXPECT_EQ(file_text(g.bytes), "BCS2 error: StorageContractNotImplemented(SealedGenerational)");
}

TEST(FileValidation, InputOutputErrors) {
  // Descriptor -1 fails with EBADF and is flagged as an input/output error rather than a format
  // error.
  const auto r = validate_bcs2_file(-1, 0, kStandard);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(r.error().text(), "BCS2 file I/O error: Bad file descriptor");

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe cannot be positioned, so validation fails with ESPIPE. Both ends are closed before
  // ASSERT_FALSE, which could otherwise return early and leak them.
  const auto p = validate_bcs2_file(pipe_fds[0], 0, kStandard);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "BCS2 file I/O error: Illegal seek");

  // A descriptor open for writing only cannot be read.
  char path[] = "/tmp/bcs2-file-test-XXXXXX";
  const int wfd = ::mkstemp(path);
  ASSERT_GE(wfd, 0);
  ::unlink(path);
  ASSERT_EQ(::write(wfd, file_image().data(), file_image().size()), static_cast<ssize_t>(file_image().size()));
  // Reopening the file through /proc/self/fd with O_WRONLY gives a descriptor whose reads fail
  // with EBADF, even though the file holds a valid image.
  const int wronly = ::open(("/proc/self/fd/" + std::to_string(wfd)).c_str(), O_WRONLY);
  ASSERT_GE(wronly, 0);
  const auto w = validate_bcs2_file(wronly, 0, kStandard);
  ::close(wronly);
  ::close(wfd);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "BCS2 file I/O error: Bad file descriptor");

  // These lines pin both text formats: I/O errors use the "file I/O error" prefix, and wrapped
  // format errors use "BCS2 error: ".
  EXPECT_EQ(Bcs2FileError::unexpected_end_of_file().text(), "BCS2 file I/O error: unexpected end of file");
  EXPECT_EQ(Bcs2FileError(Bcs2Error::of(Bcs2ErrorKind::TooShort)).text(), "BCS2 error: TooShort");
}

// Every single-byte change and every truncation of a small file is refused
// (reserved header bytes aside; see the decoder's sweep for why the header
// is made tight).
TEST(FileSweep, NoSingleByteChangeOrTruncationIsAccepted) {
  ImageSpec s;
  s.profile = 0x00050002;
  s.frames.push_back(TestFrame::raw(pattern(40, 1)));
  s.frames.push_back(TestFrame::semantic(ElementType::U16, pattern(24, 2)));
  // The catalog, index and frame bounds are set to the artifact's exact sizes, and the limits
  // passed in repeat them. A flipped size or bound field then either exceeds a limit or no longer
  // covers the content.
  s.catalog_bound = static_cast<std::uint32_t>(canonical_catalog(s.document, s.root).size());
  s.index_bound = 2;
  s.frame_bound = 40;
  const Bcs2Limits tight{s.catalog_bound, 2, 40, 1};
  const Bytes valid = build_image(s);
  MemFile file(valid);
  ASSERT_TRUE(validate_bcs2_file(file.fd(), 0, tight));
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // These eight reserved header bytes are never read, so a flip there is the only one that must
    // still validate.
    const bool never_read = i >= header::kReserved && i < header::kReserved + 8;
    const std::uint8_t flipped = valid[i] ^ 0x01;
    // Each byte is flipped in place, validated and restored. The ASSERT on the restoring write
    // stops the sweep if the file could not be put back.
    ASSERT_EQ(::pwrite(file.fd(), &flipped, 1, static_cast<off_t>(i)), 1);
    EXPECT_EQ(static_cast<bool>(validate_bcs2_file(file.fd(), 0, tight)), never_read) << i;
    ASSERT_EQ(::pwrite(file.fd(), &valid[i], 1, static_cast<off_t>(i)), 1);
  }
  // `n-- > 0` starts at size - 1 and ends at 0, so every strictly shorter prefix, including the
  // empty file, must be refused.
  for (std::size_t n = valid.size(); n-- > 0;) {
    ASSERT_EQ(::ftruncate(file.fd(), static_cast<off_t>(n)), 0);
    EXPECT_FALSE(validate_bcs2_file(file.fd(), 0, tight)) << n;
  }
}

// The structure reader through a ByteSource: the same view as validation,
// the same verdict on every byte outside the payloads and the entries'
// payload digests, and no verdict on those (it never reads them).
TEST(StructureRead, AgreesWithValidationAndReadsNoPayload) {
  const Bytes& image = file_image();
  MemFile file(image);
  const auto full = validate_bcs2_file(file.fd(), 0, kStandard);
  // The structure reader goes through a ByteSource over the same descriptor that validation used.
  const platform::FileByteSource source(file.fd());
  const auto structure = read_bcs2_structure(source, 0, kStandard);
  ASSERT_TRUE(full && structure) << structure.error().text();
  EXPECT_EQ(structure->frames, full->frames);
  EXPECT_EQ(structure->root_document, full->root_document);
  EXPECT_EQ(structure->root_identity, full->root_identity);
  EXPECT_EQ(structure->file_length, full->file_length);
  EXPECT_EQ(structure->index_offset, full->index_offset);

  // A source that fails every read inside a payload: never touched.
  struct NoPayloads final : platform::ByteSource {
    const platform::ByteSource& inner;
    std::uint64_t first = 0, end = 0;
    NoPayloads(const platform::ByteSource& i, std::uint64_t f, std::uint64_t e) : inner(i), first(f), end(e) {}
    platform::PosixResult<std::uint64_t> size() const override { return inner.size(); }
    platform::PosixResult<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
      // The request [offset, offset + size) overlaps [first, end) exactly when it starts before
      // `end` and ends after `first`.
      if (offset < end && offset + out.size() > first) return platform::posix_error("payload read", EIO);
      return inner.read_at(offset, out);
    }
  };
  // Payloads start right after the catalog, which itself starts at header::kSize, and they end at
  // the index offset.
  const std::uint64_t payloads = header::kSize + get_le(image, header::kCatalogLength, 8);
  EXPECT_TRUE(read_bcs2_structure(NoPayloads(source, payloads, structure->index_offset), 0, kStandard));
}

// Outside the index entries the structure reader decides every byte as
// validation does, with the same text; it accepts every payload byte and
// every byte of the entries' payload digests (it reads neither); and it
// refuses nothing in an entry that validation accepts (an entry's identity
// and element are bound to the catalog's rows by the store, not here).
TEST(StructureRead, EveryByteOutsideThePayloadsDecides) {
  ImageSpec s;
  s.frames.push_back(TestFrame::raw(pattern(40, 1)));
  s.frames.push_back(TestFrame::semantic(ElementType::U16, pattern(24, 2)));
  const Bytes valid = build_image(s);
  MemFile file(valid);
  const platform::FileByteSource source(file.fd());
  const std::uint64_t payloads = header::kSize + get_le(valid, header::kCatalogLength, 8);
  const std::uint64_t index = get_le(valid, header::kIndexOffset, 8);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // A byte is classified as payload, as inside an index entry (past the index header), or
    // elsewhere. `at` is its offset within its 128-byte entry.
    const bool payload = i >= payloads && i < index;
    const bool in_entry = i >= index + index::kSize;
    const std::uint64_t at = in_entry ? (i - index - index::kSize) % entry::kSize : 0;
    // The payload digests are the 32-byte storage digest and everything from the content digest to
    // the end of the entry.
    const bool payload_digest =
        in_entry && ((at >= entry::kStorageDigest && at < entry::kStorageDigest + 32) || at >= entry::kContentDigest);
    const std::uint8_t flipped = valid[i] ^ 0x01;
    ASSERT_EQ(::pwrite(file.fd(), &flipped, 1, static_cast<off_t>(i)), 1);
    const auto structure = read_bcs2_structure(source, 0, kStandard);
    const auto full = validate_bcs2_file(file.fd(), 0, kStandard);
    // The structure reader must accept flips in bytes it never reads. Outside the entries it must
    // match validation exactly, including the error text.
    if (payload || payload_digest) {
      EXPECT_TRUE(structure) << i << " " << structure.error().text();
    } else if (!in_entry) {
      ASSERT_EQ(static_cast<bool>(structure), static_cast<bool>(full)) << i;
      if (!structure) {
        EXPECT_EQ(structure.error().text(), full.error().text()) << i;
      }
    } else {
      // Inside an entry, validation accepting the image implies that the structure reader also
      // accepts it. The reverse need not hold.
      EXPECT_TRUE(structure || !full) << i;
    }
    ASSERT_EQ(::pwrite(file.fd(), &valid[i], 1, static_cast<off_t>(i)), 1);
  }
  // Every truncation must be refused by the structure reader too, even though it skips the
  // payloads.
  for (std::size_t n = valid.size(); n-- > 0;) {
    ASSERT_EQ(::ftruncate(file.fd(), static_cast<off_t>(n)), 0);
    EXPECT_FALSE(read_bcs2_structure(source, 0, kStandard)) << n;
  }
}

}  // namespace
}  // namespace kova::bcs::testing
