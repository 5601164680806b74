// The writers: hand-written canonical bytes, canonical CBOR heads, bundles
// equal byte for byte to the independently built image, determinism over
// input order and duplicates, and every writer error.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bcs/decode.h"
#include "bcs/writer.h"
#include "fixtures.h"

namespace kova::bcs::testing {
namespace {

// The root identity used by every writer test, matching ImageSpec's default root.
const ContentId kRoot = ContentId::filled(0x42);

// Renders a writer result as "ok" or as its error text.
std::string text(const Bcs2Result<Bytes>& r) { return r ? std::string("ok") : r.error().text(); }

// Reads two hex digits at a time. A space steps i back by one, so the next pair starts just after
// it. Spaces must fall between pairs, and a trailing odd digit is ignored.
Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') { --i; continue; }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A 3-byte document gives a 128-byte header, a 43-byte catalog at 128, and a 48-byte index with no
// entries at 171. The bytes must also equal the independently built image.
TEST(EncodeRoot, HandWrittenBytes) {
  const Bytes doc = bytes_of("abc");
  const auto r = encode_bcs2_root(1, 0x00030002, kRoot, doc, kStandard);
  ASSERT_TRUE(r) << r.error().text();
  Bytes expected = hex_bytes(
      "4b4f5641424353 32"        // "KOVABCS2"
      "0200 0000 80000000"       // major 2, minor 0, header length 128
      "02000300 01000000"        // profile 0x00030002, semantic generation 1
      "0000000000000000"         // capabilities
      "0000000000000000"         // reserved
      "01 01 01 01"              // root kind 1, SealedImmutable, Plaintext, BLAKE3
      "00000001 40420f00 00000004"  // 16 MiB, 1,000,000, 64 MiB
      "8000000000000000"         // catalog offset 128
      "2b00000000000000"         // catalog length 43
      "ab00000000000000"         // index offset 171
      "3000000000000000"         // index length 48
      "0000000000000000");       // generation offset
  expected.insert(expected.end(), 32, 0x42);  // root identity
  // The map of three (a3), key 1, a 3-byte string head (43) with "abc", then key 2 and a 32-byte
  // string head.
  const Bytes catalog_head = hex_bytes("a3 01 43 616263 02 5820");
  Bytes catalog = catalog_head;
  catalog.insert(catalog.end(), 32, 0x42);
  catalog.push_back(0x03);
  catalog.push_back(0x80);
  ASSERT_EQ(catalog.size(), 43u);
  expected.insert(expected.end(), catalog.begin(), catalog.end());
  // Index magic "BCS2IDX" plus a zero byte, an entry count of 0 and four zero bytes. The catalog
  // digest follows.
  const Bytes index_head = hex_bytes("4243533249445800 00000000 00000000");
  expected.insert(expected.end(), index_head.begin(), index_head.end());
  const ContentId digest = blake3_plain(catalog);
  expected.insert(expected.end(), digest.bytes.begin(), digest.bytes.end());
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(*r, build_image([] {
              ImageSpec s;
              s.profile = 0x00030002;
              s.root_kind = 1;
              s.document = bytes_of("abc");
              return s;
            }()));
}

// Each length must get the shortest CBOR byte-string head. The boundaries at 24, 256 and 65536 are
// where the head grows.
TEST(EncodeRoot, ShortestCatalogHeads) {
  const std::vector<std::pair<std::size_t, std::string>> table{
      {0, "40"}, {23, "57"}, {24, "5818"}, {255, "58ff"}, {256, "590100"}, {65535, "59ffff"}, {65536, "5a00010000"}};
  for (const auto& [length, head] : table) {
    const auto r = encode_bcs2_root(6, 0x00030001, kRoot, Bytes(length, 'x'), kStandard);
    ASSERT_TRUE(r) << length;
    const Bytes expected = hex_bytes(head);
    // The catalog starts at 128, and its first two bytes are a3 01, so the document's head begins
    // at 130.
    EXPECT_EQ(Bytes(r->begin() + 130, r->begin() + 130 + static_cast<std::ptrdiff_t>(expected.size())), expected) << length;
    // 39 fixed bytes: a3 01, key 02, 58 20, the 32-byte root, key 03 and the empty array 80.
    EXPECT_EQ(get_le(*r, header::kCatalogLength, 8), length + expected.size() + 39);
  }
}

TEST(EncodeRoot, Errors) {
  EXPECT_EQ(text(encode_bcs2_root(3, 0x00010001, kRoot, {}, kStandard)), "ProfileRootMismatch");
  EXPECT_EQ(text(encode_bcs2_root(4, 0x00020001, kRoot, {}, kStandard)), "ProfileRootMismatch");
  EXPECT_EQ(text(encode_bcs2_root(7, 0x00020001, kRoot, {}, kStandard)), "ProfileRootMismatch");
  EXPECT_EQ(text(encode_bcs2_root(6, 0x00060001, kRoot, {}, kStandard)), "ProfileRootMismatch");
  EXPECT_EQ(text(encode_bcs2_root(6, 0x00060001, kRoot, {}, Bcs2Limits{})), "ProfileRootMismatch");
  // Zeroing any one of the four limits refuses even a root-only image, the generation limit
  // included.
  for (int zero = 0; zero < 4; ++zero) {
    Bcs2Limits limits = kStandard;
    (zero == 0 ? limits.catalog_bytes : zero == 1 ? limits.index_entries : zero == 2 ? limits.frame_bytes : limits.generations) = 0;
    EXPECT_EQ(text(encode_bcs2_root(6, 0x00030001, kRoot, {}, limits)), "BoundsExceeded") << zero;
  }
  // The catalog limit is inclusive. A 60-byte document needs a 2-byte head: 60 + 2 + 39 = 101, one
  // over. A 59-byte document gives exactly 100.
  Bcs2Limits small = kStandard;
  small.catalog_bytes = 100;
  EXPECT_EQ(text(encode_bcs2_root(6, 0x00030001, kRoot, Bytes(101, 'x'), small)), "BoundsExceeded");
  EXPECT_EQ(text(encode_bcs2_root(6, 0x00030001, kRoot, Bytes(100 - 40, 'x'), small)), "BoundsExceeded");
  EXPECT_EQ(text(encode_bcs2_root(6, 0x00030001, kRoot, Bytes(100 - 41, 'x'), small)), "ok");
  // Limits are the caller's: the header carries them and the self-check
  // decodes with the same limits.
  Bcs2Limits large = kStandard;
  // A frame limit far above the standard one is still accepted.
  large.frame_bytes = 0xffffffff;
  EXPECT_EQ(text(encode_bcs2_root(6, 0x00030001, kRoot, {}, large)), "ok");
}

TEST(EncodeRoot, DocumentAtTheCatalogLimit) {
  // The document fits the limit but its catalog (heads and identity) does not.
  EXPECT_EQ(text(encode_bcs2_root(6, 0x00030001, kRoot, Bytes(16'777'216, 'd'), kStandard)), "BoundsExceeded");
  // A document of 65536 bytes or more needs a 5-byte head, so its catalog is the document plus 44
  // bytes, here exactly 16,777,216.
  const auto r = encode_bcs2_root(6, 0x00030001, kRoot, Bytes(16'777'216 - 44, 'd'), kStandard);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(get_le(*r, header::kCatalogLength, 8), 16'777'216u);
}

// Pairs each payload with its element. Capabilities default to 0 when caps is empty, and identity
// is left unset for the writer to derive.
std::vector<Bcs2PayloadDescriptor> descriptors(const std::vector<Bytes>& payloads, std::vector<ElementType> elements,
                                               std::vector<std::uint64_t> caps = {}) {
  std::vector<Bcs2PayloadDescriptor> out;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    out.push_back({payloads[i], elements[i], caps.empty() ? 0 : caps[i], std::nullopt});
  }
  return out;
}

// Five semantic payloads of mixed sizes and elements, one of them empty, with capability bits 0,
// 4, 1, 0 and 16.
TEST(SealBundle, EqualsIndependentlyBuiltImage) {
  const std::vector<Bytes> payloads{pattern(1000, 1), pattern(200'017, 2), {}, pattern(65536, 3), bytes_of("text")};
  const std::vector<ElementType> elements{ElementType::F32, ElementType::I16, ElementType::U8, ElementType::F64, ElementType::Utf8};
  const std::vector<std::uint64_t> caps{0, 4, 1, 0, 16};
  const auto d = descriptors(payloads, elements, caps);
  const Bytes doc = bytes_of("{\"snapshot\":1}");
  const auto r = seal_bcs2_bundle(kRoot, doc, 0x00030004, d, kStandard);
  ASSERT_TRUE(r) << r.error().text();

  ImageSpec s;
  s.profile = 0x00030004;
  s.document = doc;
  // The header's capabilities are the union of the frame bits, 4 | 1 | 16 = 21.
  s.capabilities = 4 | 1 | 16;
  for (std::size_t i = 0; i < payloads.size(); ++i) s.frames.push_back(TestFrame::semantic(elements[i], payloads[i], caps[i]));
  EXPECT_EQ(*r, build_image(s));

  // Decoding is given 21, the union of the frame bits. With 0 it refuses and names those bits, as
  // the last check shows.
  const auto view = decode_bcs2(*r, 21, kStandard);
  ASSERT_TRUE(view) << view.error().text();
  ASSERT_EQ(view->frames.size(), payloads.size());
  for (const auto& f : view->frames) {
    EXPECT_EQ(f.frame_kind, FrameKind::SemanticPayload);
    const auto p = view->payload(f);
    EXPECT_EQ(f.identity, payload_content_id(*f.element, p));
    // Each element appears only once in d, so it finds the frame's source descriptor.
    const auto it = std::find_if(d.begin(), d.end(), [&](const auto& x) { return x.element == *f.element; });
    ASSERT_NE(it, d.end());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), it->bytes.begin(), it->bytes.end()));
    EXPECT_EQ(f.capabilities, it->capabilities);
  }
  EXPECT_EQ(decode_text(*r, 0), "UnsupportedCapabilities(21)");
}

// Twelve distinct payloads of length 37i + 1. Each round adds round + 1 exact duplicates and
// shuffles, and the image must not change.
TEST(SealBundle, DeterministicOverOrderAndExactDuplicates) {
  std::vector<Bytes> payloads;
  std::vector<ElementType> elements;
  for (int i = 0; i < 12; ++i) {
    payloads.push_back(pattern(static_cast<std::size_t>(i * 37 + 1), static_cast<std::uint8_t>(i)));
    elements.push_back(static_cast<ElementType>(i % kElementTypeCount));
  }
  const auto d = descriptors(payloads, elements);
  const Bytes doc = bytes_of("doc");
  const auto first = seal_bcs2_bundle(kRoot, doc, 0x00030001, d, kStandard);
  ASSERT_TRUE(first);
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    auto shuffled = d;
    shuffled.insert(shuffled.end(), d.begin(), d.begin() + round + 1);  // exact duplicates
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    const auto again = seal_bcs2_bundle(kRoot, doc, 0x00030001, shuffled, kStandard);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first) << round;
  }
  // Duplicates held in separate buffers (equal bytes, other addresses).
  const Bytes copy = payloads[3];
  auto with_copy = d;
  with_copy.push_back({copy, elements[3], 0, std::nullopt});
  EXPECT_EQ(*seal_bcs2_bundle(kRoot, doc, 0x00030001, with_copy, kStandard), *first);
}

// Identities the caller already derived are taken as given; the right ones
// give the same image, and a wrong one never reaches an artifact.
TEST(SealBundle, GivenIdentitiesAreCheckedByTheWritersOwnDecoding) {
  // The payloads are 70000 and 33 bytes, with elements U8 and I16.
  const std::vector<Bytes> payloads = {pattern(70000, 1), pattern(33, 2)};
  const std::vector<ElementType> elements = {ElementType::U8, ElementType::I16};
  auto d = descriptors(payloads, elements);
  const Bytes doc = bytes_of("doc");
  const auto plain = seal_bcs2_bundle(kRoot, doc, 0x00030001, d, kStandard);
  ASSERT_TRUE(plain);
  // Supplying the correct identities changes nothing.
  for (std::size_t i = 0; i < d.size(); ++i) d[i].identity = payload_content_id(elements[i], payloads[i]);
  const auto given = seal_bcs2_bundle(kRoot, doc, 0x00030001, d, kStandard);
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, *plain);
  // The second identity is derived as U8 although its element is I16, so the writer's own decoding
  // refuses the image.
  d[1].identity = payload_content_id(ElementType::U8, payloads[1]);
  EXPECT_EQ(text(seal_bcs2_bundle(kRoot, doc, 0x00030001, d, kStandard)), "FrameIdentityMismatch");
}

// A sink whose region starts with stale bytes of its own.
struct FilledSink final : Bcs2ImageSink {
  // fill is the byte the region holds before the writer runs. skew shortens or lengthens the span
  // handed back.
  explicit FilledSink(std::uint8_t fill, std::ptrdiff_t skew = 0) : fill(fill), skew(skew) {}
  // Records each requested size and fills the region with stale bytes. It returns size + skew
  // bytes of it, so a negative skew hands back less than was asked.
  std::span<std::uint8_t> reserve(std::size_t size) override {
    sizes.push_back(size);
    region.assign(size, fill);
    return std::span(region).first(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size) + skew));
  }
  std::uint8_t fill;
  std::ptrdiff_t skew;
  std::vector<std::size_t> sizes;
  Bytes region;
};

// The image written into a caller's region is the same image, whatever the
// region held before: every byte of it is written, reserved ones included.
TEST(SealBundle, SinkReceivesTheSameImageOnce) {
  const std::vector<Bytes> payloads{pattern(1000, 1), pattern(70'001, 2), {}, bytes_of("text")};
  const std::vector<ElementType> elements{ElementType::F32, ElementType::U8, ElementType::I16, ElementType::Utf8};
  const auto d = descriptors(payloads, elements, {0, 4, 0, 16});
  const Bytes doc = bytes_of("{\"snapshot\":1}");
  const auto plain = seal_bcs2_bundle(kRoot, doc, 0x00030004, d, kStandard);
  ASSERT_TRUE(plain);
  // For each stale fill, the sink must be asked once for exactly the plain image's size and end up
  // holding that image.
  for (const std::uint8_t fill : {0x00, 0xAA, 0xFF}) {
    FilledSink sink(fill);
    const auto r = seal_bcs2_bundle(kRoot, doc, 0x00030004, d, kStandard, sink);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(sink.sizes, std::vector<std::size_t>{plain->size()});
    EXPECT_EQ(sink.region, *plain) << int{fill};
  }
}

TEST(SealBundle, SinkIsNotAskedWhenSealingFailsEarlyAndWrongSizesGiveNoImage) {
  const Bytes payload = pattern(64, 1);
  std::vector<Bcs2PayloadDescriptor> d{{payload, ElementType::U8, 0, std::nullopt},
                                       {payload, ElementType::I16, 0, std::nullopt}};
  // Both descriptors then claim one identity. The conflict is refused before the sink's reserve is
  // ever called.
  d[1].identity = payload_content_id(ElementType::U8, payload);  // conflicts with the first
  FilledSink refused(0);
  const auto conflict = seal_bcs2_bundle(kRoot, bytes_of("doc"), 0x00030001, d, kStandard, refused);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(), "DuplicateFrame");
  EXPECT_TRUE(refused.sizes.empty());
  // With the conflict removed, a region 1 or 64 bytes short of the requested size yields
  // InvalidExtent.
  d.pop_back();
  for (const std::ptrdiff_t skew : {-1, -64}) {
    FilledSink short_sink(0, skew);
    const auto r = seal_bcs2_bundle(kRoot, bytes_of("doc"), 0x00030001, d, kStandard, short_sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "InvalidExtent") << skew;
  }
}

// With no payloads the bundle is the root-only image: a 48-byte index with no entries, no
// capabilities and root kind 6.
TEST(SealBundle, NoPayloadsIsTheRootOnlyBundle) {
  const auto r = seal_bcs2_bundle(kRoot, bytes_of("doc"), 0x00030003, {}, kStandard);
  ASSERT_TRUE(r);
  EXPECT_EQ(get_le(*r, header::kIndexLength, 8), 48u);
  EXPECT_EQ(get_le(*r, header::kCapabilities, 8), 0u);
  EXPECT_EQ((*r)[header::kRootKind], 6);
  EXPECT_EQ(*r, *encode_bcs2_root(6, 0x00030003, kRoot, bytes_of("doc"), kStandard));
}

TEST(SealBundle, DuplicatesAndEqualBytesUnderTwoElements) {
  const Bytes p = pattern(100, 9);
  const Bytes doc = bytes_of("doc");
  // Same identity, other capability bits.
  EXPECT_EQ(text(seal_bcs2_bundle(kRoot, doc, 0x00030001, descriptors({p, p}, {ElementType::U8, ElementType::U8}, {0, 2}), kStandard)),
            "DuplicateFrame");
  // Equal bytes, other elements: two identities, two frames with equal bytes.
  const auto r = seal_bcs2_bundle(kRoot, doc, 0x00030001, descriptors({p, p}, {ElementType::U8, ElementType::I8}), kStandard);
  // Equal payload bytes under two elements give two frames with distinct identities.
  ASSERT_TRUE(r);
  const auto view = decode_bcs2(*r, 0, kStandard);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->frames.size(), 2u);
  EXPECT_NE(view->frames[0].identity, view->frames[1].identity);
  EXPECT_TRUE(std::ranges::equal(view->payload(view->frames[0]), view->payload(view->frames[1])));
  // A conflict is found before the profile can host the bundle ...
  EXPECT_EQ(text(seal_bcs2_bundle(kRoot, doc, 0x00090001, descriptors({p, p}, {ElementType::U8, ElementType::U8}, {0, 2}), kStandard)),
            "DuplicateFrame");
  // ... but after the two refused profiles.
  EXPECT_EQ(text(seal_bcs2_bundle(kRoot, doc, 0x00010001, descriptors({p, p}, {ElementType::U8, ElementType::U8}, {0, 2}), kStandard)),
            "ProfileRootMismatch");
}

TEST(SealBundle, Errors) {
  const Bytes doc = bytes_of("doc");
  const Bytes p = pattern(100, 9);
  EXPECT_EQ(text(seal_bcs2_bundle(kRoot, doc, 0x00010001, {}, kStandard)), "ProfileRootMismatch");
  EXPECT_EQ(text(seal_bcs2_bundle(kRoot, doc, 0x00020001, {}, kStandard)), "ProfileRootMismatch");
  EXPECT_EQ(text(seal_bcs2_bundle(kRoot, doc, 0x00090001, {}, kStandard)), "ProfileRootMismatch");
  EXPECT_EQ(text(seal_bcs2_bundle(kRoot, doc, 0x00050002, {}, kStandard)), "ok");
  // Limits aggregate-initialised to 1, 1, 1, 0 refuse even an empty bundle.
  EXPECT_EQ(text(seal_bcs2_bundle(kRoot, doc, 0x00030001, {}, Bcs2Limits{1, 1, 1, 0})), "BoundsExceeded");
  Bcs2Limits limits = kStandard;
  // The index limit is inclusive: three distinct frames are refused, the first two accepted.
  limits.index_entries = 2;
  const std::vector<Bytes> three_payloads{p, p, p};
  const auto three = descriptors(three_payloads, {ElementType::U8, ElementType::I8, ElementType::U16});
  EXPECT_EQ(text(seal_bcs2_bundle(kRoot, doc, 0x00030001, three, limits)), "BoundsExceeded");
  EXPECT_EQ(text(seal_bcs2_bundle(kRoot, doc, 0x00030001, std::span(three).first(2), limits)), "ok");
  limits = kStandard;
  // The frame limit is inclusive against the 100-byte payloads: 99 refuses, 100 accepts.
  limits.frame_bytes = 99;
  EXPECT_EQ(text(seal_bcs2_bundle(kRoot, doc, 0x00030001, three, limits)), "BoundsExceeded");
  limits.frame_bytes = 100;
  EXPECT_EQ(text(seal_bcs2_bundle(kRoot, doc, 0x00030001, three, limits)), "ok");
  // An element outside the table has no encoding byte.
  const std::vector<Bcs2PayloadDescriptor> bad{{p, static_cast<ElementType>(15), 0, std::nullopt}};
  EXPECT_EQ(text(seal_bcs2_bundle(kRoot, doc, 0x00030001, bad, kStandard)), "SemanticEncoding");
}

}  // namespace
}  // namespace kova::bcs::testing
