// Gathers while another thread rewrites the caller's ids (the caller's
// fault, which must stay safe): each id is read once, so every record that
// comes back is the stored record of an id that was in its slot, whole, and
// a plan's records keep the lengths it reported.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/batch_store.h"

namespace vantrel::engine::testing {
namespace {

constexpr uint64_t kSlots = 24;
constexpr uint64_t kDenseLen = 64;

// Slot i holds one of two ids whose records lie in different shards at
// different offsets (and have different lengths in a ragged store), so that
// an entry of one read from the shard of the other is neither record.
uint64_t choice(uint64_t slot, uint64_t pick) {
  return pick == 0 ? 2 * slot : 2 * ((slot + 5) % kSlots) + 1;
}

// Flips slots between their two ids, with atomic stores so that only the
// engine's reads of the array are in question, until told to stop.
class IdRewriter {
 public:
  explicit IdRewriter(std::vector<uint64_t>& ids)
      : ids_(ids), thread_([this] { run(); }) {}
  ~IdRewriter() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void run() {
    uint64_t x = 0x9e3779b97f4a7c15;
    while (!stop_.load(std::memory_order_relaxed)) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const uint64_t slot = x % kSlots;
      __atomic_store_n(&ids_[slot], choice(slot, (x >> 32) & 1), __ATOMIC_RELAXED);
    }
  }

  std::vector<uint64_t>& ids_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class GatherIdsConcurrent : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    executor_ = make_executor(4);
    store_ = create_store(executor_.get(), dir_.sub("s"), GetParam(), 2);
    ASSERT_NE(store_, nullptr);
    for (uint64_t slot = 0; slot < kSlots; ++slot) ids_.push_back(choice(slot, 0));
  }

  TestDir dir_;
  ExecutorPtr executor_;
  StorePtr store_;
  std::vector<uint64_t> ids_;
};

TEST_P(GatherIdsConcurrent, DenseRecordsAreThoseOfAnIdOfTheirSlot) {
  std::vector<Bytes> rows;
  for (uint64_t id = 0; id < 2 * kSlots; ++id) rows.push_back(record_content(id, kDenseLen));
  ASSERT_EQ(append_dense(store_.get(), rows), 0);
  int wrong = 0, failed = 0;
  {
    IdRewriter rewriter(ids_);
    for (int round = 0; round < 1000; ++round) {
      Bytes dst(kSlots * kDenseLen);
      if (store_dense_gather(store_.get(), ids_.data(), kSlots, dst.data(), kDenseLen) != 0) {
        ++failed;
        continue;
      }
      for (uint64_t slot = 0; slot < kSlots; ++slot) {
        const Bytes got(dst.begin() + slot * kDenseLen, dst.begin() + (slot + 1) * kDenseLen);
        if (got != rows[choice(slot, 0)] && got != rows[choice(slot, 1)]) ++wrong;
      }
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
}

TEST_P(GatherIdsConcurrent, PlannedRecordsAreThoseOfAnIdOfTheirSlot) {
  std::vector<RaggedRecord> records;
  for (uint64_t id = 0; id < 2 * kSlots; ++id) {
    records.push_back(ragged_record(id, 2, 20 + 7 * id));
  }
  ASSERT_EQ(append_ragged(store_.get(), records), 0);
  int wrong = 0, failed = 0;
  {
    IdRewriter rewriter(ids_);
    for (int round = 0; round < 200; ++round) {
      const uint64_t header_len = round % 2 == 0 ? 16 : 0;
      // The plan reads the ids while they change; its execution must not
      // read them again.
      RaggedGathered g = gather_ragged(store_.get(), ids_, header_len);
      if (g.code != 0) {
        ++failed;
        continue;
      }
      for (uint64_t slot = 0; slot < kSlots; ++slot) {
        const uint64_t begin = slot == 0 ? 0 : g.ends[slot - 1];
        Bytes got(g.headers.begin() + slot * header_len,
                  g.headers.begin() + (slot + 1) * header_len);
        got.insert(got.end(), g.values.begin() + begin, g.values.begin() + g.ends[slot]);
        if (got != records[choice(slot, 0)].whole() && got != records[choice(slot, 1)].whole()) {
          ++wrong;
        }
      }
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, GatherIdsConcurrent, ::testing::Values<uint8_t>(0, 1, 2));

}  // namespace
}  // namespace vantrel::engine::testing
