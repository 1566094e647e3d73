// The lock on "meta.qd": one creator, or any number of readers, per store,
// across handles of one process and across processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/executor_ptr.h"
#include "support/store_ops.h"
#include "support/test_dir.h"

namespace vantrel::engine {
namespace {

using namespace testing;

TEST(StoreLock, BusyAcrossHandlesOfOneProcess) {
  auto ex = make_executor(1);
  TestDir dir;
  std::string path = dir.sub("s");
  auto writer = create(ex.get(), path);
  ASSERT_NE(writer.store, nullptr);
  EXPECT_EQ(open(ex.get(), path).code, -13);
  EXPECT_EQ(create(ex.get(), path).code, -13);
  writer.store.reset();

  auto reader = open(ex.get(), path);
  ASSERT_NE(reader.store, nullptr);
  EXPECT_EQ(create(ex.get(), path).code, -13) << "a reader keeps a creator out";
  reader.store.reset();
  EXPECT_EQ(create(ex.get(), path).code, -12) << "unlocked: an existing store";
}

// Runs fn in a child process and returns its exit status.
template <class Fn>
int in_child(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(StoreLock, BusyAcrossProcesses) {
  auto ex = make_executor(2);
  TestDir dir;
  std::string path = dir.sub("s");
  auto writer = create(ex.get(), path);
  ASSERT_NE(writer.store, nullptr);
  // The child opens its own descriptors, which conflict with the parent's lock.
  EXPECT_EQ(in_child([&] {
              auto child_ex = make_executor(2);
              return -open(child_ex.get(), path).code;
            }),
            13);
  writer.store.reset();
  EXPECT_EQ(in_child([&] {
              auto r = open(ex.get(), path);  // an executor made before the fork
              return r.store ? 0 : -r.code;
            }),
            0);
}

TEST(StoreLock, ACreatingChildKeepsTheParentOut) {
  auto ex = make_executor(1);
  TestDir dir;
  std::string path = dir.sub("s");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    auto r = create(ex.get(), path);
    char c = r.store ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);  // hold the store until the parent has tried
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(open(ex.get(), path).code, -13);
  EXPECT_EQ(create(ex.get(), path).code, -13);
  (void)!write(done[1], &c, 1);
  waitpid(pid, nullptr, 0);
  EXPECT_NE(open(ex.get(), path).store, nullptr) << "the child's exit released the lock";
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

}  // namespace
}  // namespace vantrel::engine
