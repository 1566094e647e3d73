// Records at the size limit of 2^31 bytes, for real. They need about 6 GiB
// of memory and several seconds, so they are disabled by default; run them
// with --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/batch_store.h"

namespace vantrel::engine::testing {
namespace {

constexpr uint64_t k2G = uint64_t{1} << 31;

Bytes noise(uint64_t len) {
  Bytes out(len);
  uint64_t x = 88172645463325252ULL;
  for (uint64_t i = 0; i + 8 <= len; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

TEST(LargeRecord, DISABLED_RawRecordOfTheLimitRoundTrips) {
  ScratchStore db(0, 1, 2);
  ASSERT_NE(db.store, nullptr);
  Bytes record = noise(k2G);
  ASSERT_EQ(store_dense_append(db.get(), record.data(), k2G, 1), 0);
  ASSERT_EQ(store_dense_append(db.get(), record.data(), k2G + 1, 1), -4);
  const uint64_t id = 0;
  Bytes dst(k2G);
  ASSERT_EQ(store_dense_gather(db.get(), &id, 1, dst.data(), k2G), 0);
  EXPECT_TRUE(dst == record);
}

TEST(LargeRecord, DISABLED_IncompressibleRecordOfTheLimitMakesAFrameTooLarge) {
  ScratchStore db(1, 1, 1);
  ASSERT_NE(db.store, nullptr);
  Bytes record = noise(k2G);
  EXPECT_EQ(store_dense_append(db.get(), record.data(), k2G, 1), -4);
  EXPECT_EQ(store_length(db.get()), 0u);
}

}  // namespace
}  // namespace vantrel::engine::testing
