/*
 * Exercises the file layer against real files in a temporary directory: path checks, directory
 * creation and walking, locks, positional and vectored I/O, creation modes and the fault hook.
 * Calls return either a value or an errno code, and the tests compare both. Most tests open a
 * directory first and then reach files relative to its descriptor. Three pieces of process-wide
 * state come into play: the file size limit, changed only in a forked child, and the umask and
 * fault hook, which are set and then put back.
 */
#include "engine/platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/test_dir.h"

namespace vantrel::engine {
namespace {

using testing::TestDir;

TEST(File, PathsMustBeOneTo4095BytesWithoutAZeroByte) {
  EXPECT_EQ(check_path("").error(), ENOENT);
  EXPECT_EQ(check_path(std::string_view("a\0b", 3)).error(), EINVAL);
  // A path of 4095 bytes plus its terminator fills Linux's PATH_MAX of 4096, so 4096 bytes is the
  // first length refused.
  EXPECT_EQ(check_path(std::string(4096, 'a')).error(), ENAMETOOLONG);
  EXPECT_TRUE(check_path(std::string(4095, 'a')).has_value());
  // The view includes the zero byte. Handed on unchecked, the path would end there for the kernel
  // and /tmp would open.
  EXPECT_EQ(open_directory(std::string_view("/tmp\0", 5)).error(), EINVAL);
}

TEST(File, PathsNeedNoTerminator) {
  TestDir dir;
  std::string padded = dir.path() + "XYZ";
  // The view stops before XYZ with no zero after it, so passing its pointer straight to the system
  // would look up the padded name and fail.
  auto fd = open_directory(std::string_view(padded).substr(0, dir.path().size()));
  EXPECT_TRUE(fd.has_value());
}

TEST(File, MakeDirectoriesCreatesEveryMissingParent) {
  TestDir dir;
  // The doubled and trailing slashes make empty components, which must not count as directories to
  // create.
  std::string deep = dir.sub("a/b//c/d/");
  ASSERT_TRUE(make_directories(deep).has_value());
  EXPECT_TRUE(open_directory(dir.sub("a/b/c/d")).has_value());
  EXPECT_TRUE(make_directories(deep).has_value()) << "existing directories are fine";
  testing::write_file(dir.sub("file"), {1});
  EXPECT_EQ(make_directories(dir.sub("file/x")).error(), ENOTDIR);
  EXPECT_EQ(open_directory(dir.sub("file")).error(), ENOTDIR);
}

TEST(File, WalksEveryEntryButTheDots) {
  TestDir dir;
  auto d = open_directory(dir.path()).value();
  std::vector<std::string> names;
  auto collect = [&](std::string_view name) {
    names.emplace_back(name);
    return true;
  };
  ASSERT_TRUE(for_each_entry(d, collect).has_value());
  EXPECT_TRUE(names.empty());
  // Names long enough that the entries take several reads of the directory.
  const std::string stem(40, 'n');
  for (int i = 0; i < 300; ++i) testing::write_file(dir.sub(stem + std::to_string(i)), {});
  mkdir(dir.sub("sub").c_str(), 0777);
  // A directory's read position belongs to the open descriptor, so a walk that did not rewind
  // would find nothing on the second pass.
  for (int pass = 0; pass < 2; ++pass) {  // a second walk starts from the top again
    names.clear();
    ASSERT_TRUE(for_each_entry(d, collect).has_value());
    // Sorting brings duplicates side by side for unique and is required by binary_search. The 300
    // files and one subdirectory make 301 names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "each entry once";
    EXPECT_EQ(names.size(), 301u);
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "sub"));
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), stem + "299"));
  }
  int visited = 0;
  // The visitor returns true for the first four entries and false at the fifth, which is still
  // counted.
  ASSERT_TRUE(for_each_entry(d, [&](std::string_view) { return ++visited < 5; }).has_value());
  EXPECT_EQ(visited, 5) << "the visitor stops the walk";
}

// Each open_at makes an open file of its own, and the locks must belong to those: classic fcntl
// record locks belong to the process and would not conflict here. The second argument of try_lock
// asks for an exclusive lock, and a conflict comes back as the value false, not as an error.
TEST(File, LocksConflictBetweenOpenFilesOfOneProcess) {
  TestDir dir;
  auto d = open_directory(dir.path()).value();
  auto a = open_at(d, "m", O_RDWR | O_CREAT, 0666).value();
  auto b = open_at(d, "m", O_RDONLY).value();
  auto c = open_at(d, "m", O_RDONLY).value();
  EXPECT_TRUE(try_lock(b, false).value());
  EXPECT_TRUE(try_lock(c, false).value()) << "shared locks coexist";
  EXPECT_FALSE(try_lock(a, true).value());
  b.reset();
  c.reset();
  EXPECT_TRUE(try_lock(a, true).value()) << "closing releases the lock";
  auto e = open_at(d, "m", O_RDONLY).value();
  EXPECT_FALSE(try_lock(e, false).value());
}

TEST(File, PositionalReadsWritesTruncationAndSize) {
  TestDir dir;
  auto d = open_directory(dir.path()).value();
  auto f = open_at(d, "f", O_RDWR | O_CREAT | O_EXCL, 0666).value();
  EXPECT_EQ(open_at(d, "f", O_RDWR | O_CREAT | O_EXCL, 0666).error(), EEXIST);
  const uint8_t data[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(write_at(f, data, 10).has_value());
  EXPECT_EQ(file_size(f).value(), 15u);
  uint8_t buf[8] = {};
  // Five bytes at offset 10 end the file at 15, so a read of 8 from 12 gets bytes 12 to 14, which
  // hold 3, 4 and 5.
  EXPECT_EQ(read_at(f, buf, 12).value(), 3u) << "short at the end of the file";
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(read_at(f, std::span(buf, 2), 0).value(), 2u);
  EXPECT_EQ(buf[0], 0) << "the hole reads as zeros";
  ASSERT_TRUE(truncate_to(f, 11).has_value());
  EXPECT_EQ(file_size(f).value(), 11u);
  // This offset does not fit a signed 64-bit file offset, so it must be refused, not wrapped to a
  // negative one.
  EXPECT_EQ(read_at(f, buf, 1ull << 63).error(), EINVAL);

  auto ro = open_at(d, "f", O_RDONLY).value();
  EXPECT_FALSE(write_at(ro, data, 0).has_value());
  EXPECT_FALSE(truncate_to(ro, 0).has_value());
}

// Buffers of assorted sizes, empty ones among them, and the bytes they hold
// back to back.
struct Buffers {
  std::vector<std::vector<uint8_t>> parts;
  std::vector<uint8_t> joined;
  // The entries point into parts, so this object must outlive them and its parts must not change
  // meanwhile.
  std::vector<iovec> iovecs() {
    std::vector<iovec> v;
    for (auto& p : parts) v.push_back({p.data(), p.size()});
    return v;
  }
};

Buffers assorted_buffers(size_t count) {
  Buffers b;
  for (size_t i = 0; i < count; ++i) {
    // Sizes run 0, 7, 14, 21, 5 and so on through all of 0 to 22, with an empty buffer at every
    // 23rd place. The fill depends on both buffer and position, so misplaced bytes show up.
    std::vector<uint8_t> part((i * 7) % 23);
    for (size_t k = 0; k < part.size(); ++k) part[k] = static_cast<uint8_t>(i * 31 + k);
    b.joined.insert(b.joined.end(), part.begin(), part.end());
    b.parts.push_back(std::move(part));
  }
  return b;
}

TEST(File, VectoredWritesLayMoreBuffersThanOneCallTakesBackToBack) {
  TestDir dir;
  auto d = open_directory(dir.path()).value();
  auto f = open_at(d, "f", O_RDWR | O_CREAT | O_EXCL, 0666).value();
  // With an IOV_MAX of 1024 this is 3077 buffers, which takes at least four system calls, the last
  // a partial batch.
  Buffers b = assorted_buffers(3 * IOV_MAX + 5);
  std::vector<iovec> v = b.iovecs();
  ASSERT_TRUE(write_vectored_at(f, v, 100).has_value());
  ASSERT_EQ(file_size(f).value(), 100 + b.joined.size());
  std::vector<uint8_t> back(b.joined.size());
  ASSERT_EQ(read_at(f, back, 100).value(), back.size());
  EXPECT_EQ(back, b.joined);
}

// A file size limit cuts a write short, then refuses the rest: the bytes up
// to the limit are right and the failure is reported, not taken for success.
TEST(File, AVectoredWriteCutShortGoesOnAndReportsWhatStopsIt) {
  TestDir dir;
  const std::string path = dir.sub("f");
  Buffers b = assorted_buffers(40);
  constexpr rlim_t kLimit = 200;
  ASSERT_GT(b.joined.size(), kLimit);
  // The limit is set in a child because a lowered hard limit cannot be raised again without
  // privilege. The 40 buffers hold 446 bytes, and the limit of 200 falls three bytes into the
  // buffer at index 18.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of SIGXFSZ would kill the child; with it ignored, the write fails with
    // EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{kLimit, kLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    auto d = open_directory(dir.path());
    if (!d) _exit(11);
    auto f = open_at(*d, "f", O_RDWR | O_CREAT | O_EXCL, 0666);
    if (!f) _exit(12);
    std::vector<iovec> v = b.iovecs();
    auto written = write_vectored_at(*f, v, 0);
    // Exit code 0 means the expected EFBIG, 1 a false success, 2 another error, and 10 to 12 a
    // failed setup step. _exit keeps the child from running the parent's exit handlers.
    _exit(written ? 1 : (written.error() == EFBIG ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto d = open_directory(dir.path()).value();
  auto f = open_at(d, "f", O_RDONLY).value();
  std::vector<uint8_t> back(kLimit);
  ASSERT_EQ(read_at(f, back, 0).value(), kLimit);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), b.joined.begin()));
}

TEST(File, ModesFollowTheUmask) {
  TestDir dir;
  mode_t old = umask(022);
  auto d = open_directory(dir.path()).value();
  open_at(d, "f", O_RDWR | O_CREAT, 0666).value();
  ASSERT_TRUE(make_directories(dir.sub("x/y")).has_value());
  umask(old);
  struct stat st;
  stat(dir.sub("f").c_str(), &st);
  // The umask clears group and other write: 0666 becomes 0644 for the file, and 0755 is left for
  // directories.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  stat(dir.sub("x/y").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The hook returns the errno to fail with, or 0 to let the operation go ahead.
int fail_reads(FileOp op) { return op == FileOp::kRead ? EIO : 0; }

TEST(File, TheFaultHookFailsTheChosenOperation) {
  TestDir dir;
  auto d = open_directory(dir.path()).value();
  auto f = open_at(d, "f", O_RDWR | O_CREAT, 0666).value();
  const uint8_t data[] = {1};
  set_file_fault_hook(fail_reads);
  uint8_t buf[1];
  EXPECT_EQ(read_at(f, buf, 0).error(), EIO);
  EXPECT_TRUE(write_at(f, data, 0).has_value());
  set_file_fault_hook(nullptr);
  EXPECT_EQ(read_at(f, buf, 0).value(), 1u);
}

}  // namespace
}  // namespace vantrel::engine
