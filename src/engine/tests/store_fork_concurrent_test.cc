// Children forked while other threads of the parent are inside store calls,
// as data loaders fork their workers: no call of the child waits for a
// thread the child does not have, its gathers and plans read the records
// committed at the fork through descriptors it holds, and a change through
// an inherited handle is refused without touching the store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "engine/store.h"
#include "support/batch_store.h"
#include "support/child_process.h"

namespace vantrel::engine::testing {
namespace {

constexpr uint32_t kLanes = 8;
constexpr int kChildSeconds = 10;

// Every 8-byte word of a row names its record and its place, so a row read
// from another file or offset shows.
uint64_t word_of(uint64_t id, uint64_t i) { return (id << 24) ^ i ^ 0x5a5a000000000000ull; }

Bytes rows(uint64_t first, uint64_t count, uint64_t row_bytes) {
  Bytes out(count * row_bytes);
  for (uint64_t r = 0; r < count; ++r) {
    for (uint64_t i = 0; i < row_bytes / 8; ++i) {
      const uint64_t w = word_of(first + r, i);
      std::memcpy(out.data() + r * row_bytes + 8 * i, &w, 8);
    }
  }
  return out;
}

bool row_is(uint64_t id, const uint8_t* row, uint64_t row_bytes) {
  for (uint64_t i = 0; i < row_bytes / 8; ++i) {
    uint64_t w;
    std::memcpy(&w, row + 8 * i, 8);
    if (w != word_of(id, i)) return false;
  }
  return true;
}

// What the parent's other threads are inside when the child is forked.
enum class Background { kGather, kFirstGathers, kAppend, kCommit };
// What the child then does with the handle those threads use.
enum class ChildOp { kDenseGather, kRaggedPlan, kAppend, kSync, kClose };
constexpr ChildOp kChildOps[] = {ChildOp::kDenseGather, ChildOp::kRaggedPlan, ChildOp::kAppend,
                                 ChildOp::kSync, ChildOp::kClose};

// A child's exit status.
enum ChildExit : int {
  kPassedInsideCall = 0,   // passed, and a background call was in flight at the fork
  kPassedOutsideCall = 1,  // passed, but the fork fell between background calls
  kLengthChanged = 2,      // the child published records (a parent's commit?)
  kGatherFailed = 3,
  kWrongBytes = 4,
  kNotRefused = 5,
};

struct Child {
  NativeExecutor* executor;
  NativeStore* store;
  uint64_t row_bytes;
  bool writable;
  const std::atomic<int>* inside;  // background calls in flight
  uint64_t known = UINT64_MAX;     // leading records whose rows name their ids
};

int gather_everything(const Child& c, uint64_t length) {
  length = std::min(length, c.known);
  std::vector<uint64_t> ids(length);
  for (uint64_t i = 0; i < length; ++i) ids[i] = length - 1 - i;
  Bytes dst(length * c.row_bytes);
  if (store_dense_gather(c.store, ids.data(), ids.size(), dst.data(), c.row_bytes) != 0) {
    return kGatherFailed;
  }
  for (uint64_t i = 0; i < length; ++i) {
    if (!row_is(ids[i], dst.data() + i * c.row_bytes, c.row_bytes)) return kWrongBytes;
  }
  return 0;
}

int plan_every_third(const Child& c, uint64_t length) {
  length = std::min(length, c.known);
  std::vector<uint64_t> ids;
  for (uint64_t id = length % 3; id < length; id += 3) ids.push_back(id);
  RaggedGathered got = gather_ragged(c.store, ids, 0);
  if (got.code != 0 || got.values.size() != ids.size() * c.row_bytes) return kGatherFailed;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!row_is(ids[i], got.values.data() + i * c.row_bytes, c.row_bytes)) return kWrongBytes;
  }
  return 0;
}

int run_in_child(const Child& c, ChildOp op) {
  const bool inside = c.inside->load() > 0;
  const uint64_t length = store_length(c.store);
  // The parent still writes through the same files under the same lock.
  const int64_t refusal = c.writable ? -13 : -2;
  int code = 0;
  switch (op) {
    case ChildOp::kDenseGather:
      code = gather_everything(c, length);
      break;
    case ChildOp::kRaggedPlan:
      code = plan_every_third(c, length);
      break;
    case ChildOp::kAppend: {
      Bytes row = rows(length, 1, c.row_bytes);
      if (store_dense_append(c.store, row.data(), c.row_bytes, 1) != refusal) code = kNotRefused;
      break;
    }
    case ChildOp::kSync:
      if (store_sync(c.store) != refusal) code = kNotRefused;
      break;
    case ChildOp::kClose:
      store_close(c.store);
      executor_destroy(c.executor);
      break;
  }
  if (code == 0 && op != ChildOp::kClose && store_length(c.store) != length) code = kLengthChanged;
  if (code != 0) return code;
  return inside ? kPassedInsideCall : kPassedOutsideCall;
}

// Forks a child that runs `op` and exits.
pid_t fork_child(const Child& c, ChildOp op) {
  const pid_t pid = fork();
  if (pid == 0) _exit(run_in_child(c, op));
  return pid;
}

// The child's exit status, or kChildHung.
int child_status(pid_t pid) { return pid < 0 ? -100 : wait_child(pid, kChildSeconds); }

const char* op_name(ChildOp op) {
  switch (op) {
    case ChildOp::kDenseGather: return "dense gather";
    case ChildOp::kRaggedPlan: return "ragged plan";
    case ChildOp::kAppend: return "append";
    case ChildOp::kSync: return "sync";
    case ChildOp::kClose: return "close";
  }
  return "?";
}

// Threads of the parent that keep calling `call` until stopped; `inside`
// counts the calls in flight.
class Callers {
 public:
  template <class Call>
  Callers(int threads, Call call) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, call, t] {
        while (!stop_.load()) {
          inside_.fetch_add(1);
          const bool ok = call(t);
          inside_.fetch_sub(1);
          if (!ok) failed_.fetch_add(1);
        }
      });
    }
  }
  ~Callers() { stop(); }
  void stop() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  const std::atomic<int>& inside() const { return inside_; }
  int failed() const { return failed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> inside_{0};
  std::atomic<int> failed_{0};
  std::vector<std::thread> threads_;
};

struct Scenario {
  Background background;
  uint8_t codec;
  uint8_t shards;
  uint64_t row_bytes;
  uint64_t rows;  // committed before the background starts
  int rounds;     // forks per child operation
};

class StoreFork : public ::testing::Test {
 protected:
  void make(const Scenario& s) {
    scenario_ = s;
    path_ = dir_.sub("s");
    writer_ = create_store(ex_.get(), path_, s.codec, s.shards);
    ASSERT_NE(writer_, nullptr);
    Bytes first = rows(0, s.rows, s.row_bytes);
    ASSERT_EQ(store_dense_append(writer_.get(), first.data(), s.row_bytes, s.rows), 0);
  }

  // The readers' scenarios gather through a handle of store_open.
  void reopen_read_only() {
    ASSERT_EQ(store_sync(writer_.get()), 0);
    writer_.reset();
  }

  // A fork after a random short while (counted from the first background
  // call, when `started` counts them), so the children meet the callers at
  // every point of their calls.
  pid_t fork_soon(NativeStore* store, bool writable, const std::atomic<int>& inside, ChildOp op,
                  const std::atomic<int>* started = nullptr) {
    if (started != nullptr) {
      while (started->load() == 0) std::this_thread::yield();
    }
    std::uniform_int_distribution<int> micros(0, started != nullptr ? 300 : 1500);
    std::this_thread::sleep_for(std::chrono::microseconds(micros(rng_)));
    return fork_child({ex_.get(), store, scenario_.row_bytes, writable, &inside, known_}, op);
  }

  // Checks a child's status; false when the test must stop (a child hung).
  bool expect_passed(int status, ChildOp op, int round) {
    if (status == kPassedInsideCall) ++inside_hits_;
    EXPECT_TRUE(status == kPassedInsideCall || status == kPassedOutsideCall)
        << op_name(op) << " in round " << round << ": child status " << status;
    return status != kChildHung;
  }

  // The parent's handle is untouched by its children: it reads, and a
  // writable one still appends, syncs and holds its lock.
  void expect_parent_unharmed(NativeStore* store, bool writable) {
    const uint64_t length = store_length(store);
    Child self{ex_.get(), store, scenario_.row_bytes, writable, &idle_, known_};
    EXPECT_EQ(gather_everything(self, length), 0);
    if (writable) {
      Bytes row = rows(length, 1, scenario_.row_bytes);
      EXPECT_EQ(store_dense_append(store, row.data(), scenario_.row_bytes, 1),
                static_cast<int64_t>(length));
      EXPECT_EQ(store_sync(store), 0);
      EXPECT_EQ(open(ex_.get(), path_).code, -13) << "a child released the parent's lock";
    } else {
      EXPECT_EQ(create(ex_.get(), path_).code, -13) << "a child released the parent's lock";
    }
    // At least one child met a background call in flight.
    EXPECT_GT(inside_hits_, 0);
  }

  ExecutorPtr ex_ = make_executor(kLanes);
  TestDir dir_;
  std::string path_;
  StorePtr writer_;
  Scenario scenario_{};
  std::mt19937 rng_{7};
  std::atomic<int> idle_{0};
  int inside_hits_ = 0;
  uint64_t known_ = UINT64_MAX;
};

std::vector<uint64_t> all_ids(uint64_t count) {
  std::vector<uint64_t> ids(count);
  for (uint64_t i = 0; i < count; ++i) ids[i] = (i * 7) % count;
  return ids;
}

// Gathers of 32 MiB keep the parent's threads inside the store nearly all the time.
TEST_F(StoreFork, WhileOtherThreadsGather) {
  make({Background::kGather, kCodecRaw, 4, 16384, 2048, 4});
  reopen_read_only();
  StorePtr reader = open_store(ex_.get(), path_);
  ASSERT_NE(reader, nullptr);
  const std::vector<uint64_t> ids = all_ids(scenario_.rows);
  std::vector<Bytes> dst(2, Bytes(ids.size() * scenario_.row_bytes));
  Callers callers(2, [&](int t) {
    return store_dense_gather(reader.get(), ids.data(), ids.size(), dst[t].data(),
                              scenario_.row_bytes) == 0;
  });
  for (ChildOp op : kChildOps) {
    for (int round = 0; round < scenario_.rounds; ++round) {
      const pid_t child = fork_soon(reader.get(), false, callers.inside(), op);
      ASSERT_TRUE(expect_passed(child_status(child), op, round));
    }
  }
  callers.stop();
  EXPECT_EQ(callers.failed(), 0);
  expect_parent_unharmed(reader.get(), false);
}

// Each round's handle is fresh, so the two gathers at the fork are opening
// the tasks' own descriptors of the store's files.
TEST_F(StoreFork, WhileOtherThreadsRunAStoresFirstGathers) {
  make({Background::kFirstGathers, kCodecRaw, 3, 4096, 512, 10});
  reopen_read_only();
  const std::vector<uint64_t> ids = all_ids(scenario_.rows);
  for (ChildOp op : kChildOps) {
    for (int round = 0; round < scenario_.rounds; ++round) {
      StorePtr fresh = open_store(ex_.get(), path_);
      ASSERT_NE(fresh, nullptr);
      std::atomic<int> started{0};
      std::atomic<int> inside{0};
      std::atomic<int> failed{0};
      std::vector<std::thread> first;
      for (int t = 0; t < 2; ++t) {
        first.emplace_back([&] {
          Bytes dst(ids.size() * scenario_.row_bytes);
          started.fetch_add(1);
          inside.fetch_add(1);
          if (store_dense_gather(fresh.get(), ids.data(), ids.size(), dst.data(),
                                 scenario_.row_bytes) != 0) {
            failed.fetch_add(1);
          }
          inside.fetch_sub(1);
        });
      }
      const pid_t child = fork_soon(fresh.get(), false, inside, op, &started);
      for (auto& t : first) t.join();
      EXPECT_EQ(failed.load(), 0);
      ASSERT_TRUE(expect_passed(child_status(child), op, round));
    }
  }
  StorePtr last = open_store(ex_.get(), path_);
  ASSERT_NE(last, nullptr);
  expect_parent_unharmed(last.get(), false);
}

// Appends of zstd frames: encoding outside store_lock, committing under it.
TEST_F(StoreFork, WhileOtherThreadsAppend) {
  make({Background::kAppend, kCodecZstd, 3, 1024, 512, 4});
  const Bytes batch = rows(0, 256, scenario_.row_bytes);
  // The two appenders' ids follow the order of their commits, so only the
  // records committed before them are checked by content.
  known_ = scenario_.rows;
  for (ChildOp op : kChildOps) {
    for (int round = 0; round < scenario_.rounds; ++round) {
      pid_t child;
      {
        Callers callers(2, [&](int) {
          return store_dense_append(writer_.get(), batch.data(), scenario_.row_bytes, 256) >= 0;
        });
        child = fork_soon(writer_.get(), true, callers.inside(), op);
        callers.stop();
        EXPECT_EQ(callers.failed(), 0);
      }
      ASSERT_TRUE(expect_passed(child_status(child), op, round));
    }
  }
  expect_parent_unharmed(writer_.get(), true);
}

// Raw appends of many small records over eight shards spend nearly all
// their time in the commit, under store_lock, fanned out over the lanes.
TEST_F(StoreFork, WhileAnotherThreadCommits) {
  make({Background::kCommit, kCodecRaw, 8, 4096, 256, 4});
  for (ChildOp op : kChildOps) {
    for (int round = 0; round < scenario_.rounds; ++round) {
      pid_t child;
      {
        Callers callers(1, [&](int) {
          const uint64_t first = store_length(writer_.get());
          const Bytes batch = rows(first, 64, scenario_.row_bytes);
          return store_dense_append(writer_.get(), batch.data(), scenario_.row_bytes, 64) ==
                 static_cast<int64_t>(first);
        });
        child = fork_soon(writer_.get(), true, callers.inside(), op);
        callers.stop();
        EXPECT_EQ(callers.failed(), 0);
      }
      ASSERT_TRUE(expect_passed(child_status(child), op, round));
    }
  }
  expect_parent_unharmed(writer_.get(), true);
}

}  // namespace
}  // namespace vantrel::engine::testing
