// The batch tasks' own read descriptors: bounded per store, all closed with
// the store, and always of the store's own files.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/native_store.h"
#include "engine/platform/file.h"
#include "engine/platform/uring.h"
#include "support/batch_store.h"
#include "support/process_counts.h"

namespace vantrel::engine::testing {
namespace {

constexpr uint64_t kRecordBytes = 48;
constexpr uint64_t kRecords = 300;

std::vector<Bytes> rows(uint64_t first, uint64_t count) {
  std::vector<Bytes> out;
  for (uint64_t id = first; id < first + count; ++id) {
    out.push_back(record_content(id, kRecordBytes));
  }
  return out;
}

// Gathers every record and checks each one.
void expect_all_gathered(NativeStore* store) {
  std::vector<uint64_t> ids;
  for (uint64_t id = 0; id < kRecords; ++id) ids.push_back(kRecords - 1 - id);
  Bytes dst(ids.size() * kRecordBytes);
  ASSERT_EQ(store_dense_gather(store, ids.data(), ids.size(), dst.data(), kRecordBytes), 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(Bytes(dst.begin() + i * kRecordBytes, dst.begin() + (i + 1) * kRecordBytes),
              record_content(ids[i], kRecordBytes))
        << "slot " << i;
  }
}

// These tests count the tasks' read descriptors; the executor's io_uring
// rings hold descriptors too (counted by the ring tests), so none is made here.
int no_rings(RingOp op) { return op == RingOp::kSetup ? ENOMEM : 0; }

class LaneFiles : public ::testing::Test {
 protected:
  void SetUp() override { set_ring_fault_hook(no_rings); }
  void TearDown() override { set_ring_fault_hook(nullptr); }
};

struct DescriptorCase {
  uint32_t lanes;
  uint8_t shards;
  bool opens_more;  // whether the tasks read through descriptors of their own
};

TEST_F(LaneFiles, StayWithinTheirBoundAndCloseWithTheStore) {
  const DescriptorCase cases[] = {
      {1, 1, false},  // one lane: the handle's own descriptors
      {4, 1, true},   {4, 7, true},   {8, 4, true},
      {64, 1, true},  // more lanes than the bound allows descriptors
      {8, 255, true},
  };
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE("lanes " + std::to_string(c.lanes) + " shards " + std::to_string(c.shards));
    ScratchStore s(kCodecRaw, c.shards, c.lanes);
    ASSERT_NE(s.get(), nullptr);
    ASSERT_EQ(append_dense(s.get(), rows(0, kRecords)), 0);
    const int before = open_fd_count();
    expect_all_gathered(s.get());
    expect_all_gathered(s.get());
    const int opened = open_fd_count() - before;
    EXPECT_LE(opened, static_cast<int>(kLaneFileSlots));
    EXPECT_EQ(opened > 0, c.opens_more);
    const int with_store = open_fd_count();
    s.store.reset();
    EXPECT_EQ(open_fd_count(), with_store - opened - (2 + c.shards));
  }
}

// Many stores in one process share a budget of a quarter of the descriptor limit.
TEST_F(LaneFiles, AllStoresTogetherKeepWithinAQuarterOfTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 200);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    std::vector<std::unique_ptr<ScratchStore>> stores;
    for (int i = 0; i < 12; ++i) {
      stores.push_back(std::make_unique<ScratchStore>(kCodecRaw, 1, 8));
      ASSERT_NE(stores.back()->get(), nullptr);
      ASSERT_EQ(append_dense(stores.back()->get(), rows(0, kRecords)), 0);
    }
    const int before = open_fd_count();
    for (auto& s : stores) expect_all_gathered(s->get());
    const int opened = open_fd_count() - before;
    EXPECT_GT(opened, 0);
    EXPECT_LE(opened, static_cast<int>(low.rlim_cur / 4));
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

int fail_opens(FileOp op) { return op == FileOp::kOpenAt ? EMFILE : 0; }

TEST_F(LaneFiles, TasksReadThroughTheSharedDescriptorsWhenNoneCanBeOpened) {
  ScratchStore s(kCodecZstd, 3, 4);
  ASSERT_NE(s.get(), nullptr);
  ASSERT_EQ(append_dense(s.get(), rows(0, kRecords)), 0);
  const int before = open_fd_count();
  set_file_fault_hook(fail_opens);
  expect_all_gathered(s.get());
  set_file_fault_hook(nullptr);
  EXPECT_EQ(open_fd_count(), before);
  // A failed open is not retried: the shared descriptors go on serving.
  expect_all_gathered(s.get());
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(LaneFiles, ReadTheStoresOwnFilesWhateverTheirNamesNowHold) {
  ScratchStore s(kCodecRaw, 1, 4);
  ASSERT_NE(s.get(), nullptr);
  ASSERT_EQ(append_dense(s.get(), rows(0, kRecords)), 0);
  ASSERT_EQ(store_sync(s.get()), 0);
  // Another store's files moved in under the same names.
  ScratchStore other(kCodecRaw, 1, 1);
  ASSERT_NE(other.get(), nullptr);
  std::vector<Bytes> foreign;
  for (uint64_t id = 0; id < kRecords; ++id) foreign.push_back(Bytes(kRecordBytes, 0x5A));
  ASSERT_EQ(append_dense(other.get(), foreign), 0);
  ASSERT_EQ(store_sync(other.get()), 0);
  for (const std::string name : {"meta.qd", "data_0.qd"}) {
    const std::string mine = s.path + "/" + name;
    ASSERT_EQ(std::rename(mine.c_str(), (mine + ".moved").c_str()), 0);
    ASSERT_EQ(std::rename((other.path + "/" + name).c_str(), mine.c_str()), 0);
  }
  expect_all_gathered(s.get());
}

}  // namespace
}  // namespace vantrel::engine::testing
