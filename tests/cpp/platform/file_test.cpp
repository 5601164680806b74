// The platform file layer against real files: every failure is a value that
// names the operation and the file and carries the system's text; nothing
// it creates is ever visible in a directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/byte_source.h"
#include "platform/file.h"
#include "platform/mapping.h"

namespace kova::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is (i*31+7) mod 256, giving 7, 38, 69, ...; a read from the wrong offset therefore shows
// up as a mismatch.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// A fresh directory, removed with what is left in it.
class TempDir {
 public:
  // mkdtemp rewrites the XXXXXX in place in the buffer. EXPECT is used instead of ASSERT because a
  // constructor cannot return early from a test.
  TempDir() {
    std::string templ = ::testing::TempDir() + "kova-platform-XXXXXX";
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    path_ = templ;
  }
  // Unlinks only the top-level names before removing the directory, so the rmdir succeeds only
  // when tests leave plain files behind.
  ~TempDir() {
    for (const std::string& name : entries()) ::unlink((path_ + "/" + name).c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Lists names other than "." and ".."; returns an empty list when the directory cannot be
  // opened.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path_.c_str());
    if (dir == nullptr) return names;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
  }
  // Creates or truncates the file with mode 0600 and returns its full path; a single write call is
  // expected to write every byte.
  std::string write(const std::string& name, const Bytes& bytes) const {
    const std::string file = path_ + "/" + name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return file;
  }

 private:
  std::string path_;
};

bool closes_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// text() is the context, ": " and the system text; an empty context gives the system text alone,
// and error number 0 stands for end of file. with_context keeps the error number but replaces the
// context.
TEST(PosixError, TextNamesContextAndSystemText) {
  const PosixError missing("open /no/such", ENOENT);
  EXPECT_EQ(missing.text(), "open /no/such: No such file or directory");
  EXPECT_EQ(missing.system_text(), "No such file or directory");
  EXPECT_EQ(PosixError("", EBADF).text(), "Bad file descriptor");
  EXPECT_EQ(PosixError("read a", 0).text(), "read a: unexpected end of file");
  const PosixError reworded = missing.with_context("acquire nonblocking shared lock for training artifact /no/such");
  EXPECT_EQ(reworded.error_number(), ENOENT);
  EXPECT_EQ(reworded.text(), "acquire nonblocking shared lock for training artifact /no/such: No such file or directory");
  EXPECT_EQ(failure_kind_of(missing), FailureKind::Io);
}

TEST(OpenReadOnly, RegularFileClosesOnExecAndReports) {
  TempDir dir;
  const Bytes content = pattern(1000);
  const std::string path = dir.write("a", content);
  auto file = File::open_read_only(path);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_TRUE(closes_on_exec(file->fd()));
  // O_ACCMODE masks out the status flags so only the access mode is compared.
  EXPECT_EQ(::fcntl(file->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
  const auto status = file->status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->regular);
  EXPECT_EQ(status->size, content.size());
  Bytes got(content.size());
  ASSERT_TRUE(file->reader().read_exact_at(0, got));
  EXPECT_EQ(got, content);
}

TEST(OpenReadOnly, MissingFileAndDirectory) {
  TempDir dir;
  const auto missing = File::open_read_only(dir.path() + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_number(), ENOENT);
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/absent: No such file or directory");

  // A directory opens for reading, but is not a regular file, cannot be read
  // as bytes and cannot be mapped.
  auto directory = File::open_read_only(dir.path());
  ASSERT_TRUE(directory);
  const auto status = directory->status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->regular);
  std::uint8_t byte = 0;
  // A positioned read on a directory descriptor fails with EISDIR, reported under the directory's
  // path.
  const auto read = directory->reader().read_exact_at(0, std::span(&byte, 1));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "read " + dir.path() + ": Is a directory");
  // Mapping a directory fails, and the error's context names the map operation and the path.
  const auto mapped = ReadOnlyMapping::map(*directory);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().context(), "map " + dir.path());
}

TEST(FileReader, ExactShortAndFailingReads) {
  TempDir dir;
  const Bytes content = pattern(300);
  const std::string path = dir.write("a", content);
  auto file = File::open_read_only(path);
  ASSERT_TRUE(file);
  const FileReader reader = file->reader();
  const auto length = reader.length();
  ASSERT_TRUE(length);
  EXPECT_EQ(*length, 300u);
  // Moves the descriptor's own offset to 5, so the check below can show that positioned reads
  // never move it.
  ASSERT_EQ(::lseek(file->fd(), 5, SEEK_SET), 5);

  Bytes middle(100);
  ASSERT_TRUE(reader.read_exact_at(150, middle));
  EXPECT_EQ(middle, Bytes(content.begin() + 150, content.begin() + 250));
  Bytes tail(100);
  // read_at returns the count it got: 250 + 100 runs past the 300-byte end, leaving 50.
  const auto some = reader.read_at(250, tail);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, 50u);
  // read_exact_at treats the same short count as a failure, with error number 0.
  const auto exact = reader.read_exact_at(250, tail);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().error_number(), 0);
  EXPECT_EQ(exact.error().text(), "read " + path + ": unexpected end of file");
  // An offset no off_t can hold names no position.
  const auto far = reader.read_at(std::numeric_limits<std::uint64_t>::max() - 10, tail);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().error_number(), EINVAL);
  // Reads are positioned: the descriptor's own offset never moves.
  EXPECT_EQ(::lseek(file->fd(), 0, SEEK_CUR), 5);

  // Without a name the failure is the system's text alone.
  const int write_only = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  // A reader built from a bare descriptor carries no name; reading a write-only descriptor fails
  // with EBADF.
  const auto refused = FileReader(write_only).read_exact_at(0, middle);
  ::close(write_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Bad file descriptor");

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // length() seeks, so a pipe fails with ESPIPE under the name "pipe".
  const auto pipe_length = FileReader(pipe_fds[0], "pipe").length();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_FALSE(pipe_length);
  EXPECT_EQ(pipe_length.error().text(), "seek pipe: Illegal seek");
}

// The retry loop under the faults a real descriptor rarely shows: signals
// interrupting a call and calls that move fewer bytes than asked.
TEST(TransferFully, RetriesInterruptionsAndContinuesShortCounts) {
  std::vector<std::size_t> offsets;
  int call = 0;
  // The callback receives the bytes moved so far. Trace: EINTR at 0 is retried, 3 at 0, EINTR at 3
  // is retried, 4 at 3 reaches 7, then min(4, 3) = 3 at 7 reaches 10 and stops, giving offsets 0,
  // 0, 3, 3, 7.
  const auto moved = transfer_fully(10, [&](std::size_t done) -> ssize_t {
    offsets.push_back(done);
    switch (call++) {
      case 0: errno = EINTR; return -1;
      case 1: return 3;
      case 2: errno = EINTR; return -1;
      default: return static_cast<ssize_t>(std::min<std::size_t>(4, 10 - done));
    }
  });
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 10u);
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 0, 3, 3, 7}));

  // Any error other than EINTR ends the loop at once, and the errno value becomes the result.
  const auto failed = transfer_fully(10, [&](std::size_t) -> ssize_t {
    errno = EIO;
    return -1;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EIO);

  // A return of 0 ends the loop with success and the partial count: 6 of 10.
  const auto ended = transfer_fully(10, [&](std::size_t done) -> ssize_t { return done == 0 ? 6 : 0; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 6u);
}

// flock locks belong to an open file description, so a second open of the same path competes with
// the first.
TEST(SharedLock, ContentionWithAnotherOpenFileDescription) {
  TempDir dir;
  const std::string path = dir.write("a", pattern(10));
  // A second open file description holds an exclusive lock.
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  {
    auto file = File::open_read_only(path);
    ASSERT_TRUE(file);
    // The nonblocking shared lock fails at once with EWOULDBLOCK while the exclusive lock is held.
    const auto refused = file->lock_shared_nonblocking();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_number(), EWOULDBLOCK);
    EXPECT_EQ(refused.error().text(), "lock " + path + ": Resource temporarily unavailable");
  }
  // The exclusive lock must be dropped before the shared locks below can be taken.
  ASSERT_EQ(::flock(other, LOCK_UN), 0);

  {
    auto first = File::open_read_only(path);
    auto second = File::open_read_only(path);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->lock_shared_nonblocking());
    ASSERT_TRUE(second->lock_shared_nonblocking());  // shared locks coexist
    // Two shared holders block a new exclusive lock.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // Moving leaves the source descriptor at -1; the lock stays with the moved descriptor until
    // the end of the scope.
    File moved = std::move(*first);  // the lock moves with the descriptor
    EXPECT_EQ(first->fd(), -1);
  }
  // Closing the files released their locks.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

// The parameter chooses the creator: true for the anonymous one, false for the unlinked fallback.
class TemporaryFile : public ::testing::TestWithParam<bool> {
 protected:
  PosixResult<File> create(const std::string& directory) const {
    return GetParam() ? File::create_anonymous_temporary(directory) : File::create_unlinked_temporary(directory);
  }
};

// Both creators must leave no name in the directory, a link count of 0, mode 0600 and
// close-on-exec.
TEST_P(TemporaryFile, NeverVisibleInTheDirectory) {
  TempDir dir;
  auto file = create(dir.path());
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_TRUE(dir.entries().empty());
  EXPECT_TRUE(closes_on_exec(file->fd()));
  struct stat st {};
  ASSERT_EQ(::fstat(file->fd(), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Bytes content = pattern(200000);
  ASSERT_TRUE(file->write_all_at(0, content));
  // Writes 5 more bytes at the old end, so the size becomes 200005.
  ASSERT_TRUE(file->write_all_at(content.size(), std::span(content).first(5)));
  const auto status = file->status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->regular);
  EXPECT_EQ(status->size, content.size() + 5);
  Bytes back(content.size());
  ASSERT_TRUE(file->reader().read_exact_at(0, back));
  EXPECT_EQ(back, content);
  EXPECT_TRUE(dir.entries().empty());
}

TEST_P(TemporaryFile, MissingDirectory) {
  TempDir dir;
  const std::string absent = dir.path() + "/absent";
  // Both creators are expected to report the same context naming the anonymous temporary file.
  const auto file = create(absent);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().error_number(), ENOENT);
  EXPECT_EQ(file.error().text(), "create anonymous temporary file in " + absent + ": No such file or directory");
}

INSTANTIATE_TEST_SUITE_P(Kinds, TemporaryFile, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Anonymous" : "UnlinkedFallback"; });

TEST(TemporaryFile, DirectoryComesFromTmpdir) {
  // A copy of the old value is kept, because setenv may invalidate the pointer getenv returned.
  const char* saved = std::getenv("TMPDIR");
  const std::string restore = saved != nullptr ? saved : "";
  TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_EQ(File::temporary_directory(), dir.path());
  auto file = File::create_anonymous_temporary();
  EXPECT_TRUE(file);
  EXPECT_TRUE(dir.entries().empty());
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(File::temporary_directory(), "/tmp");
  // Runs even when an EXPECT above failed, since EXPECT does not end the test, so the environment
  // is always restored.
  if (saved != nullptr) {
    ::setenv("TMPDIR", restore.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(ReadOnlyMapping, WholeFileAndEmptyFile) {
  TempDir dir;
  const Bytes content = pattern(70000);
  auto file = File::open_read_only(dir.write("a", content));
  ASSERT_TRUE(file);
  auto mapping = ReadOnlyMapping::map(*file);
  ASSERT_TRUE(mapping) << mapping.error().text();
  EXPECT_EQ(Bytes(mapping->bytes().begin(), mapping->bytes().end()), content);
  // The mapping outlives the descriptor it was made from, and moves.
  file = File::open_read_only(dir.path());
  // The moved-from mapping reports no bytes, while the moved one keeps the contents.
  ReadOnlyMapping moved = std::move(*mapping);
  EXPECT_TRUE(mapping->bytes().empty());
  EXPECT_EQ(Bytes(moved.bytes().begin(), moved.bytes().end()), content);

  // An empty file maps successfully to an empty view.
  auto empty = File::open_read_only(dir.write("empty", {}));
  ASSERT_TRUE(empty);
  const auto none = ReadOnlyMapping::map(*empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->bytes().empty());
}

TEST(ReadOnlyMapping, AnonymousTemporaryCopy) {
  TempDir dir;
  // A file with no name in any directory can still be written and then mapped through its
  // descriptor.
  auto file = File::create_anonymous_temporary(dir.path());
  ASSERT_TRUE(file);
  const Bytes content = pattern(4097);
  ASSERT_TRUE(file->write_all_at(0, content));
  const auto mapping = ReadOnlyMapping::map(*file);
  ASSERT_TRUE(mapping);
  EXPECT_EQ(Bytes(mapping->bytes().begin(), mapping->bytes().end()), content);
}

// A file as a ByteSource: its size, exact reads of any range, the end of
// the file as the failure with error number 0, and a bad descriptor.
TEST(FileByteSource, SizeAndExactRanges) {
  TempDir dir;
  Bytes content(70000);
  // Adding i >> 9 makes bytes differ from one 512-byte block to the next, so i = 512 gives 1 where
  // i = 0 gives 0.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  auto file = File::open_read_only(dir.write("a", content));
  ASSERT_TRUE(file);
  // The name "a" appears in failure messages, and the source is used only through its ByteSource
  // interface.
  const FileByteSource source(file->fd(), "a");
  const ByteSource& bytes = source;
  ASSERT_EQ(bytes.size(), 70000u);
  for (const auto& [offset, length] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 0}, {0, 1}, {69999, 1}, {65530, 100}, {0, 70000}, {70000, 0}}) {
    Bytes out(length);
    ASSERT_TRUE(bytes.read_at(offset, out)) << offset << " " << length;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin() + static_cast<std::ptrdiff_t>(offset)));
  }
  Bytes past(2);
  // Two bytes from 69999 run one past the end, and the failure has error number 0.
  const auto short_read = bytes.read_at(69999, past);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().error_number(), 0);
  EXPECT_EQ(short_read.error().text(), "read a: unexpected end of file");
  // A descriptor of -1 fails both size() and read_at() with EBADF.
  const FileByteSource closed(-1);
  EXPECT_EQ(closed.size().error().error_number(), EBADF);
  EXPECT_EQ(closed.read_at(0, past).error().error_number(), EBADF);
}

}  // namespace
}  // namespace kova::platform
