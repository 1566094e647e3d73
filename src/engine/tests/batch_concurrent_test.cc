// Appends and gathers on one store from several threads at once: encodes
// overlap, commits serialise into consecutive id ranges, and gathers read
// committed records while other commits publish.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include "support/batch_store.h"

namespace vantrel::engine::testing {
namespace {

// Record contents are rebuilt from a number with record_content, so threads can check what they
// read without sharing expected data. In the first test two threads meet at a barrier each round,
// append, and leave their first ids in separate slots, which the main thread examines after
// joining them. In the second the main thread is the sole appender, while three readers draw ids
// below the length they last read and count mismatches in an atomic that is checked after their
// join.
constexpr uint64_t kRecordBytes = 48;

// Tags give disjoint content as long as count stays at or below 1000: tag 2 with 37 rows uses the
// numbers 2000 to 2036.
std::vector<Bytes> batch_rows(uint64_t tag, uint64_t count) {
  std::vector<Bytes> rows;
  for (uint64_t i = 0; i < count; ++i) rows.push_back(record_content(tag * 1000 + i, kRecordBytes));
  return rows;
}

class BatchConcurrent : public ::testing::TestWithParam<uint8_t> {};

TEST_P(BatchConcurrent, TwoAppendsGetConsecutiveIdRanges) {
  TestDir dir;
  ExecutorPtr executor = make_executor(4);
  StorePtr store = create_store(executor.get(), dir.sub("s"), GetParam(), 3);
  ASSERT_NE(store, nullptr);
  constexpr uint64_t kBatch = 37, kRounds = 8;
  // Each slot is written by one thread, so no lock is needed, and it is read only after the joins.
  std::vector<int64_t> firsts(2 * kRounds, -1);
  std::barrier start(2);
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t round = 0; round < kRounds; ++round) {
        // The rows are built before the barrier so that the two appends start close together. 2 *
        // round + t is both tag and slot: round 3, thread 1 is batch 7.
        std::vector<Bytes> rows = batch_rows(2 * round + t, kBatch);
        start.arrive_and_wait();
        firsts[2 * round + t] = append_dense(store.get(), rows);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::set<int64_t> starts(firsts.begin(), firsts.end());
  std::set<int64_t> want;
  // The starts must be 0, 37, ... 555 in whatever order the threads committed. A repeated or
  // negative first id makes the sets differ.
  for (uint64_t b = 0; b < 2 * kRounds; ++b) want.insert(b * kBatch);
  EXPECT_EQ(starts, want);
  ASSERT_EQ(store_length(store.get()), 2 * kRounds * kBatch);
  for (uint64_t b = 0; b < 2 * kRounds; ++b) {
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < kBatch; ++i) ids.push_back(firsts[b] + i);
    Bytes dst(kBatch * kRecordBytes);
    ASSERT_EQ(store_dense_gather(store.get(), ids.data(), kBatch, dst.data(), kRecordBytes), 0);
    std::vector<Bytes> rows = batch_rows(b, kBatch);
    for (uint64_t i = 0; i < kBatch; ++i) {
      ASSERT_EQ(Bytes(dst.begin() + i * kRecordBytes, dst.begin() + (i + 1) * kRecordBytes),
                rows[i])
          << "batch " << b << " record " << i;
    }
  }
}

// Record id k holds content_of_id(k), so a reader can check any id it sees.
Bytes content_of_id(uint64_t id) { return record_content(id, kRecordBytes); }

TEST_P(BatchConcurrent, GathersReadCommittedRecordsDuringCommits) {
  TestDir dir;
  ExecutorPtr executor = make_executor(4);
  StorePtr store = create_store(executor.get(), dir.sub("s"), GetParam(), 5);
  ASSERT_NE(store, nullptr);
  // Readers take ids modulo the length, so one record has to exist before they start, or they
  // would divide by zero.
  ASSERT_EQ(append_dense(store.get(), {content_of_id(0)}), 0);
  constexpr uint64_t kBatches = 40, kBatch = 9;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> failures{0};
  std::vector<std::thread> readers;
  for (uint64_t r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      uint64_t state = r + 1;
      while (!done.load()) {
        const uint64_t len = store_length(store.get());
        std::vector<uint64_t> ids;
        for (int i = 0; i < 16; ++i) {
          state = state * 6364136223846793005ULL + 1442695040888963407ULL;
          // The high bits are used because the low bits of such a generator repeat after short
          // periods.
          ids.push_back((state >> 33) % len);
        }
        // One reader takes the ragged path over the same dense records; its values are checked at
        // a fixed stride of 48 bytes.
        if (r == 2) {
          RaggedGathered g = gather_ragged(store.get(), ids, 0);
          if (g.code != 0) ++failures;
          for (size_t i = 0; g.code == 0 && i < ids.size(); ++i) {
            if (Bytes(g.values.begin() + i * kRecordBytes,
                      g.values.begin() + (i + 1) * kRecordBytes) != content_of_id(ids[i])) {
              ++failures;
            }
          }
          continue;
        }
        Bytes dst(ids.size() * kRecordBytes);
        if (store_dense_gather(store.get(), ids.data(), ids.size(), dst.data(), kRecordBytes) != 0) {
          ++failures;
          continue;
        }
        for (size_t i = 0; i < ids.size(); ++i) {
          if (Bytes(dst.begin() + i * kRecordBytes, dst.begin() + (i + 1) * kRecordBytes) !=
              content_of_id(ids[i])) {
            ++failures;
          }
        }
      }
    });
  }
  for (uint64_t b = 0; b < kBatches; ++b) {
    std::vector<Bytes> rows;
    const uint64_t first = 1 + b * kBatch;
    for (uint64_t i = 0; i < kBatch; ++i) rows.push_back(content_of_id(first + i));
    const int64_t got = append_dense(store.get(), rows);
    // An ASSERT here would return while the readers are still joinable, and destroying them would
    // terminate the process. Breaking out still reaches the store to done, without which the joins
    // would never return.
    if (got != static_cast<int64_t>(first)) {
      ADD_FAILURE() << "batch " << b << " got " << got;
      break;
    }
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, BatchConcurrent, ::testing::Values<uint8_t>(0, 1, 2));

}  // namespace
}  // namespace vantrel::engine::testing
