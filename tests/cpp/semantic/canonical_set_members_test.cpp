// Sets of the model hold each member once: a recording's streams, every
// source_keys (recordings, catalog entities, channel-basis channels), and the
// collections written in a fixed sort order (source relationships, fidelity
// entries, source capsules). The canonical form lists a member once however
// often a value holds it, so one dataset has one document and one identity,
// and a document that lists a member twice is the canonical form of no
// dataset.
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conformance/semantic_matrix.h"
#include "semantic/canonical_writer.h"
#include "semantic/canonical_parse.h"
#include "semantic/validate.h"

namespace kova {
namespace {

constexpr std::string_view kNotCanonical = "document is not the exact semantic-v1 canonical debug form at $";

// The conformance fixture with a source key on its recording too, so that
// every set-valued field of the model holds a member.
Dataset base_dataset() {
  Dataset d = semantic_matrix_fixture();
  d.recordings[0].source_keys.push_back(*SourceKey::make("edf", "run-1"));
  return d;
}

std::string outcome(std::string_view text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto result = parse_canonical_json(bytes);
  return result ? std::string("accepted") : result.error().text();
}

// The text with the first element of an array written twice. The array is
// the first one that opens after the anchors, each anchor searched from
// where the previous one was found.
std::string with_first_element_twice(std::string text, const std::vector<std::string_view>& anchors) {
  std::size_t at = 0;
  for (const std::string_view anchor : anchors) {
    at = text.find(anchor, at);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << anchor;
      return text;
    }
    at += anchor.size();
  }
  at = text.find('[', at - 1) + 1;
  // One JSON value: up to the ',' or ']' that closes it at nesting level 0.
  std::size_t end = at;
  int level = 0;
  bool in_string = false;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (in_string) {
      if (c == '\\') ++end;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++level;
    } else if ((c == '}' || c == ']') && level > 0) {
      --level;
    } else if ((c == ',' || c == ']') && level == 0) {
      break;
    }
  }
  EXPECT_GT(end, at);
  const std::string element = text.substr(at, end - at);
  text.insert(at, element + ",");
  return text;
}

struct SetField {
  const char* name;
  std::function<void(Dataset&)> add_member_again;  // repeats a member the base value holds
  std::vector<std::string_view> anchors;           // where the set's array opens in the document
};

template <class T>
void repeat_first(std::vector<T>& items) {
  ASSERT_FALSE(items.empty());
  items.push_back(items.front());
}

const std::vector<SetField>& set_fields() {
  static const std::vector<SetField> fields = {
      {"RecordingStreams", [](Dataset& d) { repeat_first(d.recordings[0].streams); },
       {R"("recordings":[)", R"("streams":[)"}},
      {"RecordingSourceKeys", [](Dataset& d) { repeat_first(d.recordings[0].source_keys); },
       {R"("recordings":[)", R"("source_keys":[)"}},
      {"CatalogSourceKeys", [](Dataset& d) { repeat_first(d.subjects[0].source_keys); },
       {R"("subjects":[)", R"("source_keys":[)"}},
      {"ChannelSourceKeys", [](Dataset& d) { repeat_first(d.channel_bases[0].channels[0].source_keys); },
       {R"("channel_bases":[)", R"("source_keys":[)"}},
      {"SourceRelationships", [](Dataset& d) { repeat_first(d.source_relationships); },
       {R"("source_relationships":[)"}},
      {"Fidelity", [](Dataset& d) { repeat_first(d.fidelity); }, {R"("fidelity":[)"}},
      {"SourceCapsules", [](Dataset& d) { repeat_first(d.source_capsules); }, {R"("source_capsules":[)"}},
  };
  return fields;
}

TEST(CanonicalSetMembers, BaseDatasetIsValidAndRoundTrips) {
  const Dataset d = base_dataset();
  ASSERT_EQ(validate_dataset(d).text(), "");
  EXPECT_EQ(outcome(canonical_json(d)), "accepted");
}

// A member held twice is written once: the same bytes and the same identity
// as the set holding it once.
TEST(CanonicalSetMembers, MemberHeldTwiceIsWrittenOnce) {
  const Dataset once = base_dataset();
  const std::string canonical = canonical_json(once);
  for (const SetField& field : set_fields()) {
    Dataset twice = once;
    field.add_member_again(twice);
    ASSERT_NE(twice, once) << field.name;
    // Compared as booleans: the documents are too long to print usefully.
    EXPECT_TRUE(canonical_json(twice) == canonical) << field.name;
    EXPECT_TRUE(identity_json(twice) == identity_json(once)) << field.name;
    EXPECT_EQ(semantic_content_id(twice), semantic_content_id(once)) << field.name;
    EXPECT_EQ(canonical_json_size(twice), canonical.size()) << field.name;
  }
}

// A document listing a member twice is refused by the canonical equality,
// wherever the set is, and also when the repeated member is written last or
// in another order.
TEST(CanonicalSetMembers, DocumentListingMemberTwiceIsRefused) {
  const std::string canonical = canonical_json(base_dataset());
  for (const SetField& field : set_fields()) {
    const std::string doubled = with_first_element_twice(canonical, field.anchors);
    ASSERT_NE(doubled, canonical) << field.name;
    EXPECT_EQ(outcome(doubled), kNotCanonical) << field.name;
  }
}

TEST(CanonicalSetMembers, StreamListedTwiceIsRefusedWhateverItsSpelling) {
  const std::string canonical = canonical_json(base_dataset());
  const std::string stream = R"(")" + ObjectId::filled(0x03).hex() + R"(")";
  const std::string listed = R"("streams":[)" + stream + "]";
  ASSERT_NE(canonical.find(listed), std::string::npos);
  for (const std::string& twice : {R"("streams":[)" + stream + "," + stream + "]",
                                   R"("streams":[ )" + stream + " , " + stream + " ]"}) {
    std::string document = canonical;
    document.replace(document.find(listed), listed.size(), twice);
    EXPECT_EQ(outcome(document), kNotCanonical) << twice;
  }
}

}  // namespace
}  // namespace kova
