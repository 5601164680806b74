// One way to reach frame payloads: an image in memory and the same artifact
// behind a descriptor give the same bytes for every frame of either view.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "bcs/file.h"
#include "bcs/frame_source.h"
#include "fixtures.h"
#include "platform/file.h"

namespace kova::bcs::testing {
namespace {

ImageSpec source_spec() {
  ImageSpec s;
  s.frames.push_back(TestFrame::raw(pattern(300, 7)));
  s.frames.push_back(TestFrame::semantic(ElementType::U8, {}));
  s.frames.push_back(TestFrame::semantic(ElementType::I16, pattern(2 * 65536 + 11, 5)));
  return s;
}

platform::File file_of(const Bytes& image) {
  auto file = platform::File::create_anonymous_temporary();
  EXPECT_TRUE(file) << file.error().text();
  EXPECT_TRUE(file->write_all_at(0, image));
  return std::move(*file);
}

TEST(FrameSource, MemoryAndDescriptorGiveTheSamePayloads) {
  const Bytes image = build_image(source_spec());
  const auto decoded = decode_bcs2(image, 0, kStandard);
  ASSERT_TRUE(decoded);
  const platform::File file = file_of(image);
  const auto validated = validate_bcs2_file(file.fd(), 0, kStandard);
  ASSERT_TRUE(validated) << validated.error().text();
  // The two views report the same header facts and frames.
  EXPECT_EQ(static_cast<const Bcs2HeaderFacts&>(*validated), static_cast<const Bcs2HeaderFacts&>(*decoded));
  ASSERT_EQ(validated->frames, decoded->frames);

  const FrameSource memory = FrameSource::memory(image);
  const FrameSource descriptor = FrameSource::descriptor(file.fd(), "artifact");
  EXPECT_TRUE(memory.in_memory());
  EXPECT_FALSE(descriptor.in_memory());
  std::vector<std::uint8_t> scratch;
  for (const Bcs2Frame& frame : decoded->frames) {
    scratch.clear();
    const auto in_place = memory.payload(frame, scratch);
    ASSERT_TRUE(in_place);
    EXPECT_EQ(in_place->data(), decoded->payload(frame).data());  // borrowed, not copied
    EXPECT_EQ(in_place->size(), frame.payload_length);
    EXPECT_TRUE(scratch.empty());
    const Bytes expected(in_place->begin(), in_place->end());
    const auto copied = descriptor.payload(frame, scratch);
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_EQ(Bytes(copied->begin(), copied->end()), expected);

    if (frame.payload_length >= 10) {
      Bytes part(7);
      for (const FrameSource* source : {&memory, &descriptor}) {
        const auto r = source->read(frame, 3, part);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(part, Bytes(expected.begin() + 3, expected.begin() + 10));
      }
    }
  }
}

TEST(FrameSource, ReadsOutsideThePayloadAreFaultsAndFailedReadsAreIo) {
  const Bytes image = build_image(source_spec());
  const auto decoded = decode_bcs2(image, 0, kStandard);
  ASSERT_TRUE(decoded);
  // The 300-byte raw frame.
  const Bcs2Frame& frame = *std::find_if(decoded->frames.begin(), decoded->frames.end(),
                                         [](const Bcs2Frame& f) { return f.payload_length == 300; });
  Bytes part(8);
  constexpr std::uint64_t kFar = std::numeric_limits<std::uint64_t>::max() - 3;
  for (const std::uint64_t offset : {frame.payload_length - 7, frame.payload_length + 1, kFar}) {
    const auto r = FrameSource::memory(image).read(frame, offset, part);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::Fault);
    EXPECT_EQ(r.error().text(), "frame read outside its payload");
  }
  // A frame that does not belong to the image is refused, not read.
  const auto foreign = FrameSource::memory(std::span(image).first(200)).read(frame, 0, part);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, FailureKind::Fault);

  // A descriptor that cannot be read: the system's text, as an input/output failure.
  const platform::File file = file_of(image);
  const int write_only = ::open(("/proc/self/fd/" + std::to_string(file.fd())).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  const auto refused = FrameSource::descriptor(write_only, "artifact").read(frame, 0, part);
  ::close(write_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::Io);
  EXPECT_EQ(refused.error().text(), "read artifact: Bad file descriptor");
  // A file cut short after validation: the end of the file comes first.
  ASSERT_EQ(::ftruncate(file.fd(), static_cast<off_t>(frame.payload_offset + 2)), 0);
  const auto cut = FrameSource::descriptor(file.fd(), "artifact").read(frame, 0, part);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "read artifact: unexpected end of file");
}

}  // namespace
}  // namespace kova::bcs::testing
