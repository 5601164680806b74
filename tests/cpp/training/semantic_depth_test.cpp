// Nesting beyond the canonical depth bound is one refusal with one message,
// however deep the document goes: within the JSON reader's own depth limit
// and beyond it alike. A document that is not JSON keeps the reader's
// message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "training/semantic_document.h"

namespace kova::training {
namespace {

constexpr std::string_view kMismatch = "training program does not match its semantic authority";

std::string document(std::string_view definition) {
  return R"({"definition":)" + std::string(definition) + R"(,"schema":")" +
         std::string(semantic_role_domain(TrainingSemanticRole::Feature)) + "\"}";
}

std::string outcome(const std::string& text) {
  auto id = semantic_content_id(TrainingSemanticRole::Feature, text);
  return id ? std::string("accepted") : id.error().text();
}

// A definition of `levels` nested arrays around a 0; the definition sits at
// depth 1, so the 0 sits at depth levels + 1.
std::string arrays(std::size_t levels) { return std::string(levels, '[') + "0" + std::string(levels, ']'); }

// The same with objects: {"a":{"a":...0...}}.
std::string objects(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += R"({"a":)";
  return out + "0" + std::string(levels, '}');
}

TEST(SemanticDepth, BeyondTheBoundIsOneMessageAtEveryDepth) {
  EXPECT_EQ(outcome(document(arrays(63))), "accepted");
  EXPECT_EQ(outcome(document(objects(63))), "accepted");
  for (const std::size_t levels : {64, 65, 100, 1021, 1022, 1023, 1024, 1025, 5000, 200000}) {
    EXPECT_EQ(outcome(document(arrays(levels))), kMismatch) << levels << " arrays";
    EXPECT_EQ(outcome(document(objects(levels))), kMismatch) << levels << " objects";
  }
}

TEST(SemanticDepth, DescriptorFromDeepDocumentIsRefusedAlike) {
  for (const std::size_t levels : {64, 2000}) {
    auto descriptor = descriptor_from_document(TrainingSemanticRole::Feature, document(arrays(levels)));
    ASSERT_FALSE(descriptor) << levels;
    EXPECT_EQ(descriptor.error().text(), kMismatch) << levels;
  }
}

TEST(SemanticDepth, DeepTextThatIsNotJsonKeepsTheReaderMessage) {
  // Unclosed, or broken after the deep part: not JSON, so the reader's own
  // message, whatever the depth.
  for (const std::size_t levels : {100, 2000}) {
    const std::string unclosed = R"({"definition":)" + std::string(levels, '[');
    EXPECT_TRUE(outcome(unclosed).starts_with("serialization error: ")) << levels << ": " << outcome(unclosed);
    const std::string broken = document(std::string(levels, '[') + "0" + std::string(levels, ']') + ",]");
    EXPECT_TRUE(outcome(broken).starts_with("serialization error: ")) << levels << ": " << outcome(broken);
  }
}

}  // namespace
}  // namespace kova::training
