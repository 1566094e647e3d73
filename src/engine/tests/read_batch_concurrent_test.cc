// Threads reading at once through one executor's ring pool, and reads whose
// waits signals keep interrupting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <barrier>
#include <random>
#include <thread>
#include <vector>

#include "engine/read_batch.h"
#include "engine/ring_pool.h"
#include "engine/ring_reads.h"
#include "support/executor_ptr.h"
#include "support/pattern_file.h"
#include "support/test_dir.h"

namespace vantrel::engine {
namespace {

using testing::pattern_byte;

constexpr uint64_t kFileSize = 8u << 20;

// Reads `rounds` batches of random requests (the last one past the end of
// the file) and checks every outcome and byte; the number of wrong ones.
int read_and_count_wrong(NativeExecutor& executor, int fd, int rounds, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> buf(kReadBatchMax * 65536);
  int wrong = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<ReadRequest> requests;
    for (size_t i = 0; i < kReadBatchMax; ++i) {
      uint64_t len = 1 + rng() % 65536;
      requests.push_back({fd, buf.data() + i * 65536, len, rng() % (kFileSize - len)});
    }
    requests.back().offset = kFileSize - 100;
    requests.back().len = 65536;
    std::vector<ReadOutcome> outcomes(requests.size());
    read_batch(executor, requests, outcomes, ReadPath::kRing);
    for (size_t i = 0; i < requests.size(); ++i) {
      const ReadRequest& r = requests[i];
      const bool last = i + 1 == requests.size();
      if (outcomes[i] != (last ? ReadOutcome::kShort : ReadOutcome::kDone)) ++wrong;
      const uint64_t bytes = last ? 100 : r.len;
      for (uint64_t k = 0; k < bytes; ++k) {
        if (r.buf[k] != pattern_byte(r.offset + k)) {
          ++wrong;
          break;
        }
      }
    }
  }
  return wrong;
}

// The test files live below the working directory, not in a tmpfs temp
// directory whose files the ring would leave to the plain loop.
TEST(ReadBatchConcurrent, ThreadsShareOneExecutorsRings) {
  testing::TestDir dir(".");
  Fd file = testing::make_pattern_file(dir.sub("data"), kFileSize);
  auto executor = testing::make_executor(3);
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      wrong += read_and_count_wrong(*executor, file.get(), 20, t);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(executor->ring_count, 4u) << "at most lanes + 1 rings stay pooled";
}

// The executor's SIGIO handler has no SA_RESTART: a wait for completions that
// a signal cuts short is resumed, and reads cut into parts go on.
TEST(ReadBatchConcurrent, SignalsInterruptingReads) {
  testing::TestDir dir(".");
  Fd file = testing::make_pattern_file(dir.sub("data"), kFileSize);
  auto executor = testing::make_executor(2);
  for (uint32_t limit : {0u, 4096u}) {
    SCOPED_TRACE(limit);
    set_ring_read_limit(limit);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<pthread_t> reader_id{};
    std::atomic<bool> ready{false};
    std::thread reader([&] {
      reader_id = pthread_self();
      ready = true;
      // Evicted pages make the reads wait for the disk, where signals land.
      for (int i = 0; i < 10; ++i) {
        posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
        wrong += read_and_count_wrong(*executor, file.get(), 2, 100 + i);
      }
      done = true;
    });
    while (!ready) std::this_thread::yield();
    int sent = 0;
    while (!done) {
      pthread_kill(reader_id.load(), SIGIO);
      ++sent;
      std::this_thread::yield();
    }
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(sent, 0);
  }
  set_ring_read_limit(0);
}

}  // namespace
}  // namespace vantrel::engine
