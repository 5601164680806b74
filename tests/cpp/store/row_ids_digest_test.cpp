// The row ids digest: SHA-256 (OpenSSL directly) over each id's hex digits
// and a zero byte; the digest that execution receipts state for the rows
// they delivered; and the reader of a list of ids.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "core/hex.h"
#include "store/execute.h"
#include "store/row_ids_digest.h"
#include "store_fixtures.h"
#include "inputs/input_value.h"

namespace kova::store {
namespace {

using namespace kova::store::testing;

// Tests the row-ids digest against a reference SHA-256 built here with OpenSSL, each id's hex
// digits followed by one zero byte, concatenated in list order. It then checks that the digest in
// each epoch and plan execution receipt matches the rows an observer saw delivered, in delivery
// order. The last test covers the input reader, which turns a list of 64-digit lowercase hex
// strings into the same digest and refuses bad lists with set messages and error kinds.
std::string sha256_hex(std::string_view text) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), digest);
  return to_hex(std::span<const std::uint8_t>(digest, sizeof digest));
}

TEST(RowIdsDigest, HashesEachIdsHexDigitsAndAZeroByteInOrder) {
  // An empty list hashes nothing at all, because the zero byte follows each id rather than ending
  // the list.
  EXPECT_EQ(*row_ids_sha256({}), sha256_hex(""));
  // sha256(b"") as every SHA-256 implementation states it.
  EXPECT_EQ(*row_ids_sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The duplicate 0x12 is hashed twice, so repeated ids are not collapsed.
  const std::vector<ContentId> ids = {id(0x12), id(0xab), id(0x12)};
  EXPECT_EQ(*row_ids_sha256(ids), sha256_hex(id(0x12).hex() + '\0' + id(0xab).hex() + '\0' + id(0x12).hex() + '\0'));
  const std::vector<ContentId> swapped = {id(0xab), id(0x12), id(0x12)};
  // The same ids in a different order give a different digest, so order is part of what the digest
  // covers.
  EXPECT_NE(*row_ids_sha256(ids), *row_ids_sha256(swapped));
}

// Records the logical id of each delivered row.
struct Order : DeliveryObserver {
  std::vector<ContentId> ids;
  // Ids are appended in callback order, giving the sequence the receipt digest is meant to cover.
  void delivered(const DeliveryEvent& e) override { ids.push_back(e.row->logical_id); }
};

TEST(RowIdsDigest, IsWhatExecutionReceiptsState) {
  const Authority a = authority();
  Fixture f = legacy_fixture(7);
  make_v4(f, a);
  const auto sealed = seal_training_snapshot(f.request);
  ASSERT_TRUE(sealed) << sealed.error().text();
  const TempDirs dirs;
  const auto store = TrainingWindowStore::open_path(dirs.write("a.bcs2", sealed->artifact));
  ASSERT_TRUE(store) << store.error().text();
  // Each of three epochs gets a fresh observer, so every receipt is compared only with its own
  // epoch's deliveries.
  for (std::uint64_t epoch = 0; epoch < 3; ++epoch) {
    Order order;
    const auto receipt = execute_training_epoch(*store, {epoch, id(0x77), 0, 1}, 0, &order);
    ASSERT_TRUE(receipt) << receipt.error().text();
    // The fixture was built with 7, and every epoch is expected to deliver all 7 rows.
    ASSERT_EQ(order.ids.size(), 7u);
    EXPECT_EQ(receipt->row_ids_sha256, *row_ids_sha256(order.ids));
  }
  Order order;
  const auto plan = execute_training_plan(*store, 0, &order);
  ASSERT_TRUE(plan) << plan.error().text();
  // A whole-plan run must state the digest of everything delivered across the plan, in order.
  EXPECT_EQ(plan->row_ids_sha256, *row_ids_sha256(order.ids));
}

TEST(RowIdsDigest, ReadsAListOfContentKeys) {
  using training::testing::MemorySource;
  using training::testing::Value;
  MemorySource source;
  const Value ids = Value::list({Value::str(id(0x12).hex()), Value::str(id(0xab).hex())});
  EXPECT_EQ(*row_ids_sha256_input(source, &ids), *row_ids_sha256(std::vector{id(0x12), id(0xab)}));
  const struct {
    Value list;
    std::string message;
  } refused[] = {
      {Value::huge_list(1000001), "training acceptance logical id count exceeds the KOVA BCS2 index resource bound"},
      {Value::list({Value::str(id(0x12).hex()), Value::str(std::string(64, 'A'))}),
       "invalid 64-digit lowercase content key"},
      {Value::list({Value::num(1)}), "invalid 64-digit lowercase content key"},
      {Value::list({Value::str(id(0x12).hex().substr(1))}), "invalid 64-digit lowercase content key"},
  };
  for (const auto& c : refused) {
    const auto read = row_ids_sha256_input(source, &c.list);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().kind, training::InputError::Kind::Invalid);
  }
  // A value that is not a list is a type error, and the message names the type it actually got.
  const Value tuple = Value::other("tuple");
  const auto read = row_ids_sha256_input(source, &tuple);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, training::InputError::Kind::WrongType);
  EXPECT_EQ(read.error().message, "must be list, not tuple");
}

}  // namespace
}  // namespace kova::store
