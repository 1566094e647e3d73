// Every file operation and every allocation of create, open and sync is made
// to fail in turn: each failure yields its code, leaks no descriptor and no
// memory, and leaves the handle (for sync) usable.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>

#include "engine/executor.h"
#include "engine/native_store.h"
#include "support/process_counts.h"
#include "support/store_ops.h"
#include "support/test_allocator.h"
#include "support/test_dir.h"

namespace vantrel::engine {
namespace {

using namespace testing;

std::atomic<int64_t> g_countdown{-1};
std::atomic<int> g_errno{EIO};

// Fails exactly the operation the countdown reaches.
int countdown_hook(FileOp) { return g_countdown.fetch_sub(1) == 0 ? g_errno.load() : 0; }

class FaultWalk : public ::testing::Test {
 protected:
  void SetUp() override { set_file_fault_hook(countdown_hook); }
  void TearDown() override {
    set_file_fault_hook(nullptr);
    g_countdown.store(-1);
    g_errno.store(EIO);
  }

  // Calls op with the k-th file operation failing, k = 0, 1, ... until op
  // succeeds; returns the codes seen. op returns 0 on success.
  template <class Op>
  std::set<int32_t> walk(Op op, int err = EIO) {
    std::set<int32_t> codes;
    g_errno.store(err);
    for (int64_t k = 0; k < 2000; ++k) {
      int fds = open_fd_count();
      g_countdown.store(k);
      int32_t code = op();
      bool injected = g_countdown.load() < 0;
      g_countdown.store(-1);
      EXPECT_EQ(open_fd_count(), fds) << "operation " << k;
      if (!injected) {
        EXPECT_EQ(code, 0) << "operation " << k << " was never reached, yet the call failed";
        return codes;
      }
      // A missing "dict.qd" is no failure for the codecs without a dictionary.
      if (err == EIO) {
        EXPECT_NE(code, 0) << "failure of operation " << k << " reported as success";
      }
      if (code != 0) codes.insert(code);
    }
    ADD_FAILURE() << "the walk did not end";
    return codes;
  }

  TestAllocator alloc_;
  NativeExecutor* ex_ = executor_create_with(alloc_.allocator(), 2, nullptr);
  TestDir dir_;
  int attempt_ = 0;
};

TEST_F(FaultWalk, CreateReportsEveryFileFailureAsAnIoError) {
  for (uint8_t codec : {0, 2}) {
    auto codes = walk([&] {
      // A fresh path each time: a failed create leaves its files behind.
      auto r = create(ex_, dir_.sub("c/" + std::to_string(attempt_++)), codec, 3, {1, 2, 3});
      return r.store ? 0 : r.code;
    });
    EXPECT_EQ(codes, std::set<int32_t>{-2}) << int(codec);
  }
  executor_destroy(ex_);
  EXPECT_EQ(alloc_.live_blocks.load(), 0);
}

TEST_F(FaultWalk, OpenReportsEveryFileFailure) {
  for (uint8_t codec : {0, 2}) {
    std::string path = dir_.sub("o" + std::to_string(codec));
    {
      auto r = create(ex_, path, codec, 3, {1, 2, 3});
      commit_raw(r.store.get(), {{1}, {2}});
      ASSERT_EQ(store_sync(r.store.get()), 0);
    }
    auto io = walk([&] {
      auto r = open(ex_, path);
      return r.store ? 0 : r.code;
    });
    EXPECT_EQ(io, std::set<int32_t>{-2}) << int(codec);
    // A file that vanishes at the wrong moment is a missing store or a damaged one.
    auto missing = walk(
        [&] {
          auto r = open(ex_, path);
          return r.store ? 0 : r.code;
        },
        ENOENT);
    for (int32_t code : missing) EXPECT_TRUE(code == -11 || code == -8 || code == -2) << code;
    EXPECT_TRUE(missing.contains(-11));
    EXPECT_TRUE(missing.contains(-8));
  }
  executor_destroy(ex_);
  EXPECT_EQ(alloc_.live_blocks.load(), 0);
}

TEST_F(FaultWalk, AFailedSyncLeavesTheHandleUsable) {
  std::string path = dir_.sub("s");
  auto r = create(ex_, path, 0, 4);
  commit_raw(r.store.get(), {{1, 2, 3}, {4}});
  auto codes = walk([&] { return store_sync(r.store.get()); });
  EXPECT_EQ(codes, std::set<int32_t>{-2});
  EXPECT_EQ(store_length(r.store.get()), 2u);
  r.store.reset();
  auto opened = open(ex_, path);
  ASSERT_NE(opened.store, nullptr);
  EXPECT_EQ(store_length(opened.store.get()), 2u);
  opened.store.reset();
  executor_destroy(ex_);
}

TEST_F(FaultWalk, AllocationFailuresAreOutOfMemory) {
  std::string path = dir_.sub("d");
  ASSERT_NE(create(ex_, path, 2, 1, {1, 2, 3, 4}).store, nullptr);
  for (int64_t k = 0;; ++k) {
    alloc_.fail_from.store(alloc_.calls.load() + k);
    auto r = open(ex_, path);
    alloc_.fail_from.store(INT64_MAX);
    if (r.store) break;
    EXPECT_EQ(r.code, -1) << "allocation " << k;
    ASSERT_LT(k, 10);
  }
  alloc_.fail_from.store(alloc_.calls.load());
  EXPECT_EQ(create(ex_, dir_.sub("never"), 0, 1).code, -1);
  alloc_.fail_from.store(INT64_MAX);
  EXPECT_FALSE(exists(dir_.sub("never"))) << "nothing is made without the store";
  executor_destroy(ex_);
  EXPECT_EQ(alloc_.live_blocks.load(), 0);
}

TEST(ExecutorCreate, AnExecutorThatCannotBeAllocatedReportsOutOfMemory) {
  for (int64_t k = 0; k < 2; ++k) {  // the executor, then its runtime
    TestAllocator alloc;
    alloc.fail_from.store(k);
    int32_t code = -2;
    EXPECT_EQ(executor_create_with(alloc.allocator(), 4, &code), nullptr);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(executor_create_with(alloc.allocator(), 4, nullptr), nullptr);
    EXPECT_EQ(alloc.live_blocks.load(), 0);
  }
  int32_t code = 5;
  NativeExecutor* ex = executor_create(0, &code);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(code, 5) << "success leaves the preset alone";
  executor_destroy(ex);
}

}  // namespace
}  // namespace vantrel::engine
