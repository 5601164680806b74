// Opening: the three backings agree on every getter and every row; every
// damaged artifact is refused; file-system failures carry their exact texts
// and kinds; and no failure leaves a descriptor, a file mapping or a
// temporary file behind.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "bcs/writer.h"
#include "core/hex.h"
#include "store/artifact_file.h"
#include "store/failure.h"
#include "store_fixtures.h"

namespace kova::store {
namespace {

using namespace kova::store::testing;

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  ::SHA256(bytes.data(), bytes.size(), digest);
  return to_hex(std::span<const std::uint8_t>(digest, sizeof digest));
}

SealedSnapshot seal_v4(std::size_t rows = 3, std::size_t row_bytes = 64) {
  const Authority a = authority();
  Fixture f = legacy_fixture(rows, row_bytes);
  make_v4(f, a);
  auto sealed = seal_training_snapshot(f.request);
  EXPECT_TRUE(sealed) << sealed.error().text();
  return std::move(*sealed);
}

SealedSnapshot seal_legacy(std::size_t rows, std::size_t row_bytes, bool labels) {
  Fixture f = legacy_fixture(rows, row_bytes, labels);
  auto sealed = seal_training_snapshot(f.request);
  EXPECT_TRUE(sealed) << sealed.error().text();
  return std::move(*sealed);
}

Bytes row_bytes_of(const TrainingWindowStore& store, const training::TrainingRow& row) {
  const PayloadLocation location = store.row_location(row);
  Bytes out(location.length);
  const auto read = store.read_payload(location, out);
  EXPECT_TRUE(read) << read.error().text();
  return out;
}

void expect_same_getters(const TrainingWindowStore& a, const TrainingWindowStore& b) {
  EXPECT_EQ(a.snapshot(), b.snapshot());
  EXPECT_EQ(a.snapshot_id(), b.snapshot_id());
  EXPECT_EQ(a.spec_id(), b.spec_id());
  EXPECT_EQ(a.spec_semantic_ids().has_value(), b.spec_semantic_ids().has_value());
  EXPECT_EQ(a.training_spec(), b.training_spec());
  EXPECT_EQ(a.dataset_roots(), b.dataset_roots());
  EXPECT_EQ(a.decision_log_id(), b.decision_log_id());
  EXPECT_EQ(a.physical_artifact_sha256(), b.physical_artifact_sha256());
  EXPECT_EQ(a.decision_log_replay_state(), b.decision_log_replay_state());
  EXPECT_EQ(a.training_program_id(), b.training_program_id());
  EXPECT_EQ(*a.stochastic_node_ids(), *b.stochastic_node_ids());
  EXPECT_EQ(*a.training_sampler(), *b.training_sampler());
  EXPECT_EQ(a.profile(), b.profile());
  EXPECT_EQ(a.row_count(), b.row_count());
  EXPECT_EQ(a.frames(), b.frames());
  for (const auto& row : a.rows()) {
    const training::TrainingRow* other = b.find_row(row.logical_id);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(row_bytes_of(a, row), row_bytes_of(b, *other));
  }
}

// ---------------------------------------------------------------------------

TEST(Open, ThreeBackingsGiveEqualGettersAndRows) {
  TempDirs dirs;
  const SealedSnapshot sealed = seal_v4();
  const std::string path = dirs.write("a.bcs2", sealed.artifact);
  const std::string digest = sha256_hex(sealed.artifact);

  const auto bytes = TrainingWindowStore::open_bytes(sealed.artifact);
  const auto copied = TrainingWindowStore::open_path(path);
  const auto verified = TrainingWindowStore::open_verified_path(path, digest);
  ASSERT_TRUE(bytes) << bytes.error().text();
  ASSERT_TRUE(copied) << copied.error().text();
  ASSERT_TRUE(verified) << verified.error().text();

  EXPECT_EQ(bytes->physical_artifact_sha256_hex(), digest);
  EXPECT_EQ(bytes->snapshot_id(), sealed.snapshot_id);
  EXPECT_EQ(bytes->decision_log_replay_state(), "replay-ready");
  EXPECT_EQ(bytes->training_program_id(), sealed.training_program_id);
  EXPECT_EQ(*bytes->stochastic_node_ids(), *sealed.stochastic_node_ids);
  EXPECT_EQ(bytes->decision_log_id(), sealed.decision_log_id);
  EXPECT_EQ(bytes->spec_semantic_ids()->view_id, sealed.spec_semantic_ids->view_id);
  EXPECT_EQ(bytes->row_count(), 3u);
  expect_same_getters(*bytes, *copied);
  expect_same_getters(*bytes, *verified);

  const std::pair<const TrainingWindowStore*, std::string_view> backings[] = {
      {&*bytes, "bytes-zero-copy"}, {&*copied, "path-private-validation"}, {&*verified, "path-verified-read"}};
  for (const auto& [store, name] : backings) {
    EXPECT_EQ(backing_name(store->backing()), name);
    EXPECT_EQ(store->materializes_rows(), name != "bytes-zero-copy");
  }

  // In place for the caller's bytes: a view into them at the frame's offset.
  const PayloadLocation first = bytes->row_location(bytes->rows()[0]);
  const auto view = bytes->payload_in_place(first);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->data(), sealed.artifact.data() + first.offset);
  EXPECT_FALSE(verified->payload_in_place(first));
  EXPECT_EQ(verified->payload_in_place(first).error().kind, FailureKind::Fault);
}

TEST(Open, LegacySnapshotsHaveNoSpecOrProgram) {
  const SealedSnapshot sealed = seal_legacy(2, 16, true);
  const auto store = TrainingWindowStore::open_bytes(sealed.artifact);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_FALSE(store->spec_semantic_ids());
  EXPECT_FALSE(store->training_spec());
  EXPECT_FALSE(store->training_program_id());
  EXPECT_EQ(store->stochastic_node_ids(), nullptr);
  EXPECT_EQ(store->training_sampler(), nullptr);
  EXPECT_EQ(store->decision_log_replay_state(), "identity-bound");
  EXPECT_EQ(store->spec_id(), id(0x55));
  EXPECT_EQ(store->dataset_roots(), (std::vector<ContentId>{id(0xd0), id(0xd1)}));
}

// Every single-byte change outside the header's reserved bytes, and every
// truncation, is refused by the in-memory opener and by the verified path
// opener (given the damaged file's own digest, so validation must catch
// it), and nothing stays behind.
TEST(Open, EveryByteChangeAndTruncationIsRefused) {
  TempDirs dirs;
  const SealedSnapshot sealed = seal_legacy(1, 16, false);
  const Bytes& good = sealed.artifact;
  ASSERT_TRUE(TrainingWindowStore::open_bytes(good));
  const std::string path = dirs.files() + "/damaged.bcs2";
  const Census before = Census::take(dirs.tmp());

  const auto start = std::chrono::steady_clock::now();
  std::size_t checked = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (i >= bcs::header::kReserved && i < bcs::header::kReserved + 8) continue;
    Bytes damaged = good;
    // The lowest and highest bit, all bits, and a mixed pattern in memory.
    for (const std::uint8_t mask : {0x01, 0x80, 0xff, 0x5a}) {
      damaged[i] = good[i] ^ mask;
      const auto in_memory = TrainingWindowStore::open_bytes(damaged);
      ASSERT_FALSE(in_memory) << "byte " << i << " ^ " << int(mask) << " accepted in memory";
      EXPECT_EQ(in_memory.error().kind, FailureKind::Invalid) << i;
    }
    dirs.write("damaged.bcs2", damaged);
    const auto from_file = TrainingWindowStore::open_verified_path(path, sha256_hex(damaged));
    ASSERT_FALSE(from_file) << "byte " << i << " accepted from the file";
    EXPECT_EQ(from_file.error().kind, FailureKind::Invalid) << i << " " << from_file.error().text();
    ++checked;
  }
  for (std::size_t n = 0; n < good.size(); ++n) {
    const std::span<const std::uint8_t> prefix(good.data(), n);
    ASSERT_FALSE(TrainingWindowStore::open_bytes(prefix)) << n;
    dirs.write("damaged.bcs2", prefix);
    const auto from_file = TrainingWindowStore::open_verified_path(path, sha256_hex(prefix));
    ASSERT_FALSE(from_file) << n;
    ASSERT_FALSE(TrainingWindowStore::open_path(path)) << n;
  }
  EXPECT_GT(checked, 1000u);
  EXPECT_EQ(Census::take(dirs.tmp()), before);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(Open, AFlippedPayloadByteNamesTheFrameDigest) {
  const SealedSnapshot sealed = seal_legacy(1, 16, false);
  Bytes damaged = sealed.artifact;
  const auto store = TrainingWindowStore::open_bytes(sealed.artifact);
  ASSERT_TRUE(store);
  damaged[store->row_location(store->rows()[0]).offset] ^= 1;
  const auto refused = TrainingWindowStore::open_bytes(damaged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "BCS2 error: FrameDigestMismatch");
}

// Files that are not artifacts, named by their exact texts and kinds.
TEST(Open, FileSystemRefusalsCarryTheirTextsAndLeaveNothingBehind) {
  TempDirs dirs;
  const SealedSnapshot sealed = seal_legacy(2, 32, true);
  const std::string digest = sha256_hex(sealed.artifact);
  const std::string good = dirs.write("good.bcs2", sealed.artifact);
  const std::string empty = dirs.write("empty.bcs2", {});
  const std::string missing = dirs.files() + "/missing.bcs2";
  const std::string fifo = dirs.files() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Census before = Census::take(dirs.tmp());

  struct Case {
    std::string path;
    std::string message;
    FailureKind kind;
  };
  const Case cases[] = {
      {dirs.files(), "training artifact must be a regular file", FailureKind::Io},
      {fifo, "training artifact must be a regular file", FailureKind::Io},
      {empty, "training artifact is empty", FailureKind::Io},
      {missing, "open " + missing + ": No such file or directory", FailureKind::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto copied = TrainingWindowStore::open_path(c.path);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text(), c.message);
    EXPECT_EQ(copied.error().kind, c.kind);
    const auto verified = TrainingWindowStore::open_verified_path(c.path, digest);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text(), c.message);
    EXPECT_EQ(verified.error().kind, c.kind);
    EXPECT_EQ(Census::take(dirs.tmp()), before);
  }

  // The digest text is checked before the file is opened.
  const std::string upper = "A" + digest.substr(1);
  for (const std::string& text : {upper, digest.substr(1), digest + "0", std::string()}) {
    const auto r = TrainingWindowStore::open_verified_path(missing, text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "expected_artifact_sha256 must be a lowercase 64-digit SHA-256");
    EXPECT_EQ(r.error().kind, FailureKind::Invalid);
  }
  std::string other = digest;
  other[0] = other[0] == '0' ? '1' : '0';
  const auto mismatch = TrainingWindowStore::open_verified_path(good, other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "training artifact SHA-256 mismatch: expected " + other + ", got " + digest);
  EXPECT_EQ(mismatch.error().kind, FailureKind::Invalid);
  EXPECT_EQ(Census::take(dirs.tmp()), before);
}

// An exclusive lock held through another open file description refuses both
// path openers at once.
// The steps of the path openers whose refusals take a failing system call:
// a descriptor closed under its File (fstat fails), a directory read as the
// source (pread fails), a size no file can have, and a source that is not
// the size it was inspected at.
TEST(ArtifactFile, StepsCarryTheirTextsWhenTheSystemFails) {
  TempDirs dirs;
  const Bytes content = pattern(200000, 3);  // more than three 64 KiB pieces
  const std::string path = dirs.write("source.bcs2", content);

  auto file = platform::File::open_read_only(path);
  ASSERT_TRUE(file);
  const auto status = inspect_source(*file, path);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->regular);
  EXPECT_EQ(status->size, content.size());
  const int fd = file->fd();
  ASSERT_EQ(::close(fd), 0);
  const auto closed = inspect_source(*file, path);
  // The number is taken again at once, so the File closes its own number.
  const int stand_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stand_in, 0);
  if (stand_in != fd) {
    ASSERT_EQ(::dup2(stand_in, fd), fd);
    ::close(stand_in);
  }
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, FailureKind::Io);
  EXPECT_EQ(closed.error().text(), "inspect " + path + ": Bad file descriptor");

  const auto source = platform::File::open_read_only(path);
  ASSERT_TRUE(source);
  const platform::FileReader reader(source->fd());
  Bytes buffer(kArtifactPieceBytes);
  const auto whole = hash_whole_file(reader, buffer);
  ASSERT_TRUE(whole);
  EXPECT_EQ(to_hex(*whole), sha256_hex(span_of(content)));

  const int directory = ::open(dirs.files().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  const platform::FileReader unreadable(directory);
  const auto hashed = hash_whole_file(unreadable, buffer);
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error().kind, FailureKind::Io);
  EXPECT_EQ(hashed.error().text(), "read training artifact: Is a directory");

  struct Case {
    const platform::FileReader* from;
    std::uint64_t size;
    const char* message;  // nullptr: copied
  };
  const Case cases[] = {
      {&reader, content.size(), nullptr},
      {&reader, content.size() - 1, "training artifact changed size during validation"},
      {&reader, content.size() + 1, "training artifact changed size during validation"},
      {&reader, UINT64_MAX, "training artifact size exceeds u64"},
      {&unreadable, 10, "read training artifact: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto copy = platform::File::create_anonymous_temporary(dirs.tmp());
    ASSERT_TRUE(copy);
    const auto copied = copy_into_private(*c.from, c.size, *copy);
    if (c.message == nullptr) {
      ASSERT_TRUE(copied) << copied.error().text();
      EXPECT_EQ(to_hex(*copied), sha256_hex(span_of(content)));
      Bytes back(content.size());
      ASSERT_TRUE(copy->reader().read_exact_at(0, back));
      EXPECT_EQ(back, content);
    } else {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().kind, FailureKind::Io);
      EXPECT_EQ(copied.error().text(), c.message);
    }
  }
  ::close(directory);
}

TEST(Open, AnExclusiveLockRefusesAtOnce) {
  TempDirs dirs;
  const SealedSnapshot sealed = seal_legacy(1, 16, false);
  const std::string path = dirs.write("locked.bcs2", sealed.artifact);
  const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const Census before = Census::take(dirs.tmp());
  const std::string message =
      "acquire nonblocking shared lock for training artifact " + path + ": Resource temporarily unavailable";

  const auto start = std::chrono::steady_clock::now();
  const auto copied = TrainingWindowStore::open_path(path);
  const auto verified = TrainingWindowStore::open_verified_path(path, sha256_hex(sealed.artifact));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(copied);
  ASSERT_FALSE(verified);
  EXPECT_EQ(copied.error().text(), message);
  EXPECT_EQ(copied.error().kind, FailureKind::Io);
  EXPECT_EQ(verified.error().text(), message);
  EXPECT_EQ(Census::take(dirs.tmp()), before);
  ::close(holder);
  EXPECT_TRUE(TrainingWindowStore::open_path(path));
}

// open_path releases the source and its lock once the copy is made, and its
// private copy never has a name; open_verified_path holds its lock while
// the store lives.
TEST(Open, LocksAndTemporaryFilesLiveAsLongAsTheyShould) {
  TempDirs dirs;
  const SealedSnapshot sealed = seal_legacy(2, 32, true);
  const std::string path = dirs.write("a.bcs2", sealed.artifact);
  const Census before = Census::take(dirs.tmp());
  auto exclusive_possible = [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
  };
  {
    auto copied = TrainingWindowStore::open_path(path);
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_TRUE(exclusive_possible());
    EXPECT_TRUE(TempDirs::entries(dirs.tmp()).empty());
    const Census open = Census::take(dirs.tmp());
    EXPECT_EQ(open.descriptors, before.descriptors + 1);  // the private copy
    EXPECT_EQ(open.mappings, before.mappings + 1);        // its mapping
    // Moving the store keeps one copy of everything.
    TrainingWindowStore moved = std::move(*copied);
    EXPECT_EQ(Census::take(dirs.tmp()), open);
    EXPECT_EQ(row_bytes_of(moved, moved.rows()[1]).size(), 32u);
  }
  EXPECT_EQ(Census::take(dirs.tmp()), before);
  {
    auto verified = TrainingWindowStore::open_verified_path(path, sha256_hex(sealed.artifact));
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_FALSE(exclusive_possible());
    const Census open = Census::take(dirs.tmp());
    EXPECT_EQ(open.descriptors, before.descriptors + 1);
    EXPECT_EQ(open.mappings, before.mappings);
  }
  EXPECT_TRUE(exclusive_possible());
  EXPECT_EQ(Census::take(dirs.tmp()), before);
}

// A writer that ignores the lock rewrites a row under a verified-read store:
// the next read of that row fails, other rows still read; the private copy
// of open_path is not affected.
TEST(Open, ARewrittenFileFailsTheNextReadOfAChangedRow) {
  TempDirs dirs;
  const SealedSnapshot sealed = seal_legacy(3, 64, false);
  const std::string path = dirs.write("a.bcs2", sealed.artifact);
  auto verified = TrainingWindowStore::open_verified_path(path, sha256_hex(sealed.artifact));
  auto copied = TrainingWindowStore::open_path(path);
  ASSERT_TRUE(verified && copied);
  const training::TrainingRow& row = verified->rows()[0];
  const PayloadLocation location = verified->row_location(row);

  Bytes changed(sealed.artifact.begin() + static_cast<std::ptrdiff_t>(location.offset),
                sealed.artifact.begin() + static_cast<std::ptrdiff_t>(location.offset + location.length));
  changed[5] ^= 0xff;
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::pwrite(writer, changed.data(), changed.size(), static_cast<off_t>(location.offset)),
            static_cast<ssize_t>(changed.size()));

  Bytes out(location.length);
  const auto read = verified->read_payload(location, out);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "training row payload changed after validation: expected " + row.payload.hex() +
                                     ", got " + payload_content_id(ElementType::U8, changed).hex());
  EXPECT_EQ(read.error().kind, FailureKind::Invalid);
  EXPECT_EQ(row_bytes_of(*verified, verified->rows()[1]).size(), 64u);
  EXPECT_EQ(row_bytes_of(*copied, copied->rows()[0]).size(), 64u);

  // Cut short: the read itself fails, as an input/output failure.
  ASSERT_EQ(::ftruncate(writer, static_cast<off_t>(location.offset)), 0);
  ::close(writer);
  const auto cut = verified->read_payload(location, out);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "read training row: unexpected end of file");
  EXPECT_EQ(cut.error().kind, FailureKind::Io);
}

// ---------------------------------------------------------------------------
// Content that is a valid BCS2 image but not a sealed training bundle.

struct BundleParts {
  std::string document;
  ContentId root;
  std::vector<Bytes> payloads;
};

BundleParts parts_of(const SealedSnapshot& sealed) {
  const auto store = TrainingWindowStore::open_bytes(sealed.artifact);
  EXPECT_TRUE(store);
  BundleParts p;
  p.document = training::encode_snapshot(store->snapshot())->canonical_json;
  p.root = sealed.snapshot_id;
  for (const auto& frame : store->frames()) {
    PayloadLocation where;
    where.offset = frame.offset;
    where.length = frame.length;
    const auto bytes = store->payload_in_place(where);
    p.payloads.emplace_back(bytes->begin(), bytes->end());
  }
  return p;
}

Bytes bundle(const BundleParts& p, std::uint32_t profile, std::size_t skip = SIZE_MAX, const Bytes* extra = nullptr) {
  std::vector<bcs::Bcs2PayloadDescriptor> descriptors;
  for (std::size_t i = 0; i < p.payloads.size(); ++i)
    if (i != skip) descriptors.push_back({span_of(p.payloads[i]), ElementType::U8, 0, std::nullopt});
  if (extra != nullptr) descriptors.push_back({span_of(*extra), ElementType::U8, 0, std::nullopt});
  const auto image = bcs::seal_bcs2_bundle(
      p.root, {reinterpret_cast<const std::uint8_t*>(p.document.data()), p.document.size()}, profile, descriptors,
      bcs::Bcs2Limits::standard());
  EXPECT_TRUE(image) << image.error().text();
  return *image;
}

TEST(Open, BundlesThatAreNotTheirSnapshotAreRefused) {
  TempDirs dirs;
  const SealedSnapshot sealed = seal_legacy(2, 16, false);
  BundleParts p = parts_of(sealed);
  ASSERT_EQ(p.payloads.size(), 2u);
  const Bytes extra = pattern(8, 0xee);
  const auto first_row_payload = TrainingWindowStore::open_bytes(sealed.artifact)->frames()[0].identity;

  struct Case {
    Bytes image;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({bundle(p, 0x00030001), ""});
  cases.push_back({bundle(p, 0x00030003), "catalog and BCS2 profiles differ"});
  cases.push_back({bundle(p, 0x00030001, 0), "missing payload frame " + first_row_payload.hex()});
  cases.push_back({bundle(p, 0x00030001, SIZE_MAX, &extra),
                   "extra payload frame " + payload_content_id(ElementType::U8, extra).hex()});
  BundleParts wrong_root = p;
  wrong_root.root = id(0x42);
  cases.push_back({bundle(wrong_root, 0x00030001), "training content identity mismatch"});
  BundleParts spaced = p;
  spaced.document.insert(1, " ");
  cases.push_back({bundle(spaced, 0x00030001), "training catalog is not canonical JSON"});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    const std::string path = dirs.write("case.bcs2", c.image);
    const auto bytes = TrainingWindowStore::open_bytes(c.image);
    const auto copied = TrainingWindowStore::open_path(path);
    const auto verified = TrainingWindowStore::open_verified_path(path, sha256_hex(c.image));
    if (c.message.empty()) {
      EXPECT_TRUE(bytes && copied && verified);
      continue;
    }
    for (const auto* r : {&bytes, &copied, &verified}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().text(), c.message);
      EXPECT_EQ(r->error().kind, FailureKind::Invalid);
    }
  }
}

// ---------------------------------------------------------------------------
// open_lazy_path: the header, catalog and index are verified at open, each
// payload when it is read.

namespace lazy {

// Byte ranges of a sealed artifact, from its header.
struct Layout {
  std::uint64_t catalog_end = 0;
  std::uint64_t index_offset = 0;
  std::uint64_t size = 0;
};
Layout layout_of(const Bytes& artifact) {
  const std::span<const std::uint8_t> h(artifact.data(), bcs::header::kSize);
  const std::uint64_t catalog_length = bcs::load_u64(h, bcs::header::kCatalogLength);
  return {bcs::header::kSize + catalog_length, bcs::load_u64(h, bcs::header::kIndexOffset), artifact.size()};
}

// The two digests an index entry records of its payload (storage and
// content): checking them takes hashing the payload, which a lazy open
// never does; the payload identity checked at every read is what binds the
// delivered bytes to the catalog.
bool payload_digest_field(const Layout& l, std::uint64_t i) {
  if (i < l.index_offset + bcs::index::kSize) return false;
  const std::uint64_t at = (i - l.index_offset - bcs::index::kSize) % bcs::entry::kSize;
  return (at >= bcs::entry::kStorageDigest && at < bcs::entry::kStorageDigest + ContentId::kSize) ||
         at >= bcs::entry::kContentDigest;
}

}  // namespace lazy

TEST(OpenLazy, GivesTheSameGettersAndRowsAndHoldsTheLock) {
  TempDirs dirs;
  const SealedSnapshot sealed = seal_v4();
  const std::string path = dirs.write("a.bcs2", sealed.artifact);
  const Census before = Census::take(dirs.tmp());
  const auto exclusive_possible = [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
  };
  {
    const auto verified = TrainingWindowStore::open_verified_path(path, sha256_hex(sealed.artifact));
    auto lazy = TrainingWindowStore::open_lazy_path(path, sealed.snapshot_id.hex());
    ASSERT_TRUE(verified) << verified.error().text();
    ASSERT_TRUE(lazy) << lazy.error().text();
    EXPECT_EQ(backing_name(lazy->backing()), "path-lazy-verified");
    EXPECT_TRUE(lazy->materializes_rows());
    EXPECT_FALSE(lazy->physical_artifact_sha256_known());
    EXPECT_TRUE(verified->physical_artifact_sha256_known());
    EXPECT_EQ(lazy->physical_artifact_sha256(), Sha256Digest{});
    EXPECT_EQ(lazy->snapshot(), verified->snapshot());
    EXPECT_EQ(lazy->snapshot_id(), sealed.snapshot_id);
    EXPECT_EQ(lazy->training_program_id(), verified->training_program_id());
    EXPECT_EQ(lazy->frames(), verified->frames());
    for (const auto& row : lazy->rows())
      EXPECT_EQ(row_bytes_of(*lazy, row), row_bytes_of(*verified, *verified->find_row(row.logical_id)));
    EXPECT_EQ(lazy->payload_in_place(lazy->row_location(lazy->rows()[0])).error().kind, FailureKind::Fault);
    EXPECT_EQ(lazy->hold_stream().error().kind, FailureKind::Fault);
    EXPECT_FALSE(exclusive_possible());
    // The verified store holds its descriptor too.
    EXPECT_EQ(Census::take(dirs.tmp()).descriptors, before.descriptors + 2);
    TrainingWindowStore moved = std::move(*lazy);
    EXPECT_EQ(row_bytes_of(moved, moved.rows()[2]).size(), 64u);
  }
  EXPECT_TRUE(exclusive_possible());
  EXPECT_EQ(Census::take(dirs.tmp()), before);
}

TEST(OpenLazy, ArgumentAndIdentityRefusals) {
  TempDirs dirs;
  const SealedSnapshot sealed = seal_legacy(2, 16, true);
  const SealedSnapshot other = seal_v4();
  const std::string path = dirs.write("a.bcs2", sealed.artifact);
  const Census before = Census::take(dirs.tmp());
  const std::string bad_id = "expected_snapshot_id must be a lowercase 64-digit content identity";
  for (const std::string& text : {std::string(), std::string("00"), sealed.snapshot_id.hex() + "0",
                                  [&] { std::string up = sealed.snapshot_id.hex(); for (char& c : up) c = static_cast<char>(std::toupper(c)); return up; }(),
                                  std::string(64, 'g')}) {
    if (text == sealed.snapshot_id.hex()) continue;  // an id without letters
    const auto refused = TrainingWindowStore::open_lazy_path(path, text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().text(), bad_id) << text;
    EXPECT_EQ(refused.error().kind, FailureKind::Invalid);
  }
  // The id is checked before the file is looked at.
  EXPECT_EQ(TrainingWindowStore::open_lazy_path(dirs.files() + "/missing", "x").error().text(), bad_id);

  // A sound artifact of another snapshot.
  const auto foreign = TrainingWindowStore::open_lazy_path(path, other.snapshot_id.hex());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "training snapshot identity mismatch: expected " + other.snapshot_id.hex() +
                                        ", got " + sealed.snapshot_id.hex());
  EXPECT_EQ(foreign.error().kind, FailureKind::Invalid);

  // The file-system refusals of the other path openers, with their texts.
  const auto missing = TrainingWindowStore::open_lazy_path(dirs.files() + "/missing", sealed.snapshot_id.hex());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dirs.files() + "/missing: No such file or directory");
  EXPECT_EQ(missing.error().kind, FailureKind::Io);
  const auto directory = TrainingWindowStore::open_lazy_path(dirs.files(), sealed.snapshot_id.hex());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "training artifact must be a regular file");
  const std::string empty = dirs.write("empty.bcs2", Bytes{});
  EXPECT_EQ(TrainingWindowStore::open_lazy_path(empty, sealed.snapshot_id.hex()).error().text(),
            "training artifact is empty");
  const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(TrainingWindowStore::open_lazy_path(path, sealed.snapshot_id.hex()).error().text(),
            "acquire nonblocking shared lock for training artifact " + path + ": Resource temporarily unavailable");
  ::close(holder);
  EXPECT_EQ(Census::take(dirs.tmp()), before);
}

// Every byte outside the payloads is refused at open, with the text
// open_verified_path gives for the same file up to the index entries; every
// byte of a payload opens and refuses exactly the rows of that payload.
TEST(OpenLazy, EveryDamagedByteIsRefusedAtOpenOrAtItsRow) {
  TempDirs dirs;
  const SealedSnapshot sealed = seal_legacy(3, 24, false);
  const Bytes& good = sealed.artifact;
  const lazy::Layout layout = lazy::layout_of(good);
  const std::string path = dirs.files() + "/damaged.bcs2";
  const std::string id = sealed.snapshot_id.hex();
  const Census before = Census::take(dirs.tmp());
  std::size_t refused_at_open = 0;
  std::size_t refused_at_read = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (i >= bcs::header::kReserved && i < bcs::header::kReserved + 8) continue;
    if (lazy::payload_digest_field(layout, i)) continue;
    Bytes damaged = good;
    damaged[i] ^= 0x01;
    dirs.write("damaged.bcs2", damaged);
    auto store = TrainingWindowStore::open_lazy_path(path, id);
    const bool payload = i >= layout.catalog_end && i < layout.index_offset;
    if (!payload) {
      ASSERT_FALSE(store) << "byte " << i << " accepted at open";
      EXPECT_EQ(store.error().kind, FailureKind::Invalid) << i << " " << store.error().text();
      if (i < layout.index_offset + bcs::index::kSize) {
        const auto verified = TrainingWindowStore::open_verified_path(path, sha256_hex(damaged));
        ASSERT_FALSE(verified);
        EXPECT_EQ(store.error().text(), verified.error().text()) << i;
      }
      ++refused_at_open;
      continue;
    }
    ASSERT_TRUE(store) << i << " " << store.error().text();
    std::size_t refused_rows = 0;
    for (const auto& row : store->rows()) {
      const PayloadLocation location = store->row_location(row);
      Bytes out(location.length);
      const auto read = store->read_payload(location, out);
      const bool inside = i >= location.offset && i < location.offset + location.length;
      if (!inside) {
        EXPECT_TRUE(read) << i << " " << read.error().text();
        EXPECT_TRUE(std::equal(out.begin(), out.end(), good.begin() + static_cast<std::ptrdiff_t>(location.offset)));
        continue;
      }
      ASSERT_FALSE(read) << "row byte " << i << " delivered";
      const std::span<const std::uint8_t> changed(damaged.data() + location.offset, location.length);
      EXPECT_EQ(read.error().text(), "training row payload changed after validation: expected " + row.payload.hex() +
                                         ", got " + payload_content_id(row.element, changed).hex());
      ++refused_rows;
    }
    EXPECT_GE(refused_rows, 1u) << i;
    ++refused_at_read;
  }
  EXPECT_GT(refused_at_open, 500u);
  EXPECT_EQ(refused_at_read, layout.index_offset - layout.catalog_end);
  EXPECT_EQ(Census::take(dirs.tmp()), before);
}

// The payload digests of an index entry are not read at open; a change
// there leaves every delivered byte verified against its identity.
TEST(OpenLazy, EntryPayloadDigestsAreLeftToTheReads) {
  TempDirs dirs;
  const SealedSnapshot sealed = seal_legacy(2, 24, false);
  const lazy::Layout layout = lazy::layout_of(sealed.artifact);
  Bytes damaged = sealed.artifact;
  damaged[layout.index_offset + bcs::index::kSize + bcs::entry::kContentDigest] ^= 0x01;
  damaged[layout.index_offset + bcs::index::kSize + bcs::entry::kStorageDigest] ^= 0x01;
  const std::string path = dirs.write("a.bcs2", damaged);
  EXPECT_FALSE(TrainingWindowStore::open_verified_path(path, sha256_hex(damaged)));
  const auto store = TrainingWindowStore::open_lazy_path(path, sealed.snapshot_id.hex());
  ASSERT_TRUE(store) << store.error().text();
  for (const auto& row : store->rows()) EXPECT_EQ(row_bytes_of(*store, row).size(), 24u);
}

TEST(OpenLazy, EveryTruncationIsRefused) {
  TempDirs dirs;
  const SealedSnapshot sealed = seal_legacy(2, 16, true);
  const std::string path = dirs.files() + "/cut.bcs2";
  const Census before = Census::take(dirs.tmp());
  for (std::size_t n = 1; n < sealed.artifact.size(); ++n) {
    dirs.write("cut.bcs2", std::span<const std::uint8_t>(sealed.artifact.data(), n));
    const auto cut = TrainingWindowStore::open_lazy_path(path, sealed.snapshot_id.hex());
    ASSERT_FALSE(cut) << n;
    EXPECT_EQ(cut.error().kind, FailureKind::Invalid) << n << " " << cut.error().text();
  }
  // Bytes appended after the index are refused as well.
  Bytes longer = sealed.artifact;
  longer.push_back(0);
  dirs.write("cut.bcs2", longer);
  EXPECT_FALSE(TrainingWindowStore::open_lazy_path(path, sealed.snapshot_id.hex()));
  EXPECT_EQ(Census::take(dirs.tmp()), before);
}

// Cut short under an open store: the read fails as the verified store's.
TEST(OpenLazy, AFileCutUnderTheStoreFailsItsReads) {
  TempDirs dirs;
  const SealedSnapshot sealed = seal_legacy(3, 64, false);
  const std::string path = dirs.write("a.bcs2", sealed.artifact);
  const auto store = TrainingWindowStore::open_lazy_path(path, sealed.snapshot_id.hex());
  ASSERT_TRUE(store) << store.error().text();
  const PayloadLocation location = store->row_location(store->rows()[2]);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(location.offset)), 0);
  Bytes out(location.length);
  const auto cut = store->read_payload(location, out);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "read training row: unexpected end of file");
  EXPECT_EQ(cut.error().kind, FailureKind::Io);
}

}  // namespace
}  // namespace kova::store
