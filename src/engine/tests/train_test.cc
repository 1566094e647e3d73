// Dictionary training: the consistency checks, zstd's refusals, and a
// trained dictionary serving a zstd_dict store.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "support/batch_store.h"

namespace vantrel::engine::testing {
namespace {

// Records laid end to end in bytes, with sizes[i] giving the length of the i-th, the layout
// train_dictionary takes.
struct Samples {
  Bytes bytes;
  std::vector<uint64_t> sizes;
};

Samples make_samples(uint64_t count, uint64_t len) {
  Samples s;
  for (uint64_t id = 0; id < count; ++id) {
    Bytes r = record_content(id, len);
    s.bytes.insert(s.bytes.end(), r.begin(), r.end());
    s.sizes.push_back(len);
  }
  return s;
}

TEST(TrainDictionary, RefusalsAllReportTheTrainingCode) {
  const Samples good = make_samples(400, 256);
  const Samples six = make_samples(6, 256);
  struct Case {
    const char* what;
    const Samples* samples;
    // Added with unsigned wraparound: 400 records of 256 bytes make 102400, so 1 claims 102401 and
    // uint64_t(-1) claims 102399. The six samples keep a true total of 1536, so it is zstd that
    // turns them down.
    uint64_t samples_len_delta;  // added to the true length
    uint64_t count;
    uint64_t capacity;
  } cases[] = {
      {"no samples", &good, 0, 0, 4096},
      {"sizes one byte short of the samples", &good, 1, 400, 4096},
      {"sizes one byte over the samples", &good, uint64_t(-1), 400, 4096},
      {"capacity below 256", &good, 0, 400, 255},
      {"six samples", &six, 0, 6, 4096},
  };
  Bytes dict(4096);
  for (const Case& c : cases) {
    // Starts at a value other than -9, so the check below proves that the call wrote it.
    int32_t code = -1;
    EXPECT_EQ(train_dictionary(c.samples->bytes.data(), c.samples->bytes.size() + c.samples_len_delta,
                               c.samples->sizes.data(), c.count, dict.data(), c.capacity, &code),
              -1)
        << c.what;
    EXPECT_EQ(code, -9) << c.what;
  }
  // A count that does not fit 32 bits is refused before sizes is read.
  int32_t code = -1;
  EXPECT_EQ(train_dictionary(good.bytes.data(), good.bytes.size(), nullptr, uint64_t{1} << 32,
                             dict.data(), dict.size(), &code),
            -1);
  EXPECT_EQ(code, -9);
  // A null code_out is allowed; the return value alone then tells of the failure.
  EXPECT_EQ(train_dictionary(good.bytes.data(), good.bytes.size(), good.sizes.data(), 0,
                             dict.data(), dict.size(), nullptr),
            -1);
}

TEST(TrainDictionary, TrainedDictionaryServesAStore) {
  const Samples samples = make_samples(400, 256);
  Bytes dict(8192);
  // An arbitrary marker: success must leave it as it was.
  int32_t code = 5;
  int64_t len = train_dictionary(samples.bytes.data(), samples.bytes.size(), samples.sizes.data(),
                                 samples.sizes.size(), dict.data(), dict.size(), &code);
  ASSERT_GT(len, 0);
  ASSERT_LE(len, 8192);
  EXPECT_EQ(code, 5);
  // Training may fill less than the capacity, and only the first len bytes are the dictionary.
  dict.resize(len);

  TestDir dir;
  ExecutorPtr executor = make_executor(2);
  const std::string path = dir.sub("s");
  {
    CreateResult made = create(executor.get(), path, 2, 2, dict);
    ASSERT_NE(made.store, nullptr) << made.code;
    // Owned inside this block, so the store is released before the same path is opened again
    // below.
    StorePtr store = std::move(made.store);
    std::vector<Bytes> rows;
    // Ids 500 to 519 lie outside the 0 to 399 used for training, so the dictionary meets records
    // it has not seen.
    for (uint64_t id = 500; id < 520; ++id) rows.push_back(record_content(id, 256));
    ASSERT_EQ(append_dense(store.get(), rows), 0);
    ASSERT_EQ(store_sync(store.get()), 0);
  }
  StorePtr store = open_store(executor.get(), path);
  ASSERT_NE(store, nullptr);
  std::vector<uint64_t> ids(20);
  // Filling through reverse iterators gives 19, 18, ... 0, so the gather has to follow the order
  // of the ids rather than that of the rows.
  std::iota(ids.rbegin(), ids.rend(), 0);
  Bytes dst(20 * 256);
  ASSERT_EQ(store_dense_gather(store.get(), ids.data(), ids.size(), dst.data(), 256), 0);
  // Slot i holds row ids[i], which was appended from record 500 + ids[i]: slot 0 holds row 19,
  // record 519.
  for (uint64_t i = 0; i < 20; ++i) {
    EXPECT_EQ(Bytes(dst.begin() + i * 256, dst.begin() + (i + 1) * 256),
              record_content(500 + ids[i], 256));
  }
}

}  // namespace
}  // namespace vantrel::engine::testing
