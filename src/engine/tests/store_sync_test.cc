/*
 * Commits records with commit_raw, which writes bytes and index entries without store_sync, then
 * checks what the sync adds. File lengths and raw bytes of meta.qd are compared with numbers
 * worked out from the record sizes. The record count and shard sizes in page zero are expected to
 * move only at a sync, so the tests that reopen a store see just what the last sync recorded.
 * Those tests drop the creating handle first and then open the same path again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/coding.h"
#include "engine/format.h"
#include "engine/native_store.h"
#include "support/store_fixture.h"
#include "support/store_ops.h"
#include "support/test_dir.h"

namespace vantrel::engine {
namespace {

using namespace testing;

using StoreSync = StoreFixture;

TEST_F(StoreSync, WritesCountAndSizesOfOneShard) {
  std::string path = dir_.sub("s");
  auto r = create(ex_.get(), path, 0, 1);
  commit_raw(r.store.get(), {{1, 1, 1, 1, 1}, {2}, {3, 3, 3, 3, 3, 3, 3}});
  ASSERT_EQ(store_sync(r.store.get()), 0);
  // The single shard holds all three records back to back: 5 + 1 + 7 = 13 bytes.
  EXPECT_EQ(file_length(path + "/data_0.qd"), 13u);
  auto meta = read_file(path + "/meta.qd");
  // One index entry takes 16 bytes, so three of them add 48 after the meta page.
  ASSERT_EQ(meta.size(), kMetaPageSize + 48);
  EXPECT_EQ(get_le64(&meta[0]), 3u);
  EXPECT_EQ(get_le64(&meta[16]), 13u);
  // Entries start at 4096 and step by 16, each opening with the record's offset in its shard: 0,
  // then 5, then 5 + 1 = 6.
  EXPECT_EQ(get_le64(&meta[4096]), 0u);
  EXPECT_EQ(get_le64(&meta[4112]), 5u);
  EXPECT_EQ(get_le64(&meta[4128]), 6u);
  EXPECT_EQ(std::vector<uint8_t>(meta.begin() + 2056, meta.begin() + 2059), kSchema);
}

TEST_F(StoreSync, WritesEveryShardsSize) {
  std::string path = dir_.sub("s");
  auto r = create(ex_.get(), path, 0, 2);
  commit_raw(r.store.get(), {{1, 1, 1, 1, 1}, {2}, {3, 3, 3, 3, 3, 3, 3}});
  ASSERT_EQ(store_sync(r.store.get()), 0);
  // Records go round robin by id, so shard 0 takes records 0 and 2 (5 + 7 = 12 bytes) and shard 1
  // takes record 1.
  EXPECT_EQ(file_length(path + "/data_0.qd"), 12u);
  EXPECT_EQ(file_length(path + "/data_1.qd"), 1u);
  auto meta = read_file(path + "/meta.qd");
  EXPECT_EQ(get_le64(&meta[16]), 12u);
  EXPECT_EQ(get_le64(&meta[24]), 1u);
  EXPECT_EQ(get_le64(&meta[4128]), 5u) << "record 2 follows record 0 in shard 0";
}

TEST_F(StoreSync, CutsShardsBackToTheirCommittedSize) {
  std::string path = dir_.sub("s");
  auto r = create(ex_.get(), path, 0, 3);
  commit_raw(r.store.get(), {{1, 2}, {3}});
  // Bytes a failed commit left past the committed ends.
  const uint8_t junk[] = {9, 9, 9, 9};
  // Shard 0 has 2 committed bytes and grows to 6 here; shard 2 has none and grows to 4, which
  // covers a cut down to an empty file.
  ASSERT_TRUE(write_at(r.store->shard_files[0], junk, 2).has_value());
  ASSERT_TRUE(write_at(r.store->shard_files[2], junk, 0).has_value());
  ASSERT_EQ(store_sync(r.store.get()), 0);
  EXPECT_EQ(file_length(path + "/data_0.qd"), 2u);
  EXPECT_EQ(file_length(path + "/data_1.qd"), 1u);
  EXPECT_EQ(file_length(path + "/data_2.qd"), 0u);
  // Syncing again changes nothing; the store reopens with its records.
  auto page = read_file(path + "/meta.qd");
  ASSERT_EQ(store_sync(r.store.get()), 0);
  EXPECT_EQ(read_file(path + "/meta.qd"), page);
  r.store.reset();
  auto opened = open(ex_.get(), path);
  ASSERT_NE(opened.store, nullptr);
  EXPECT_EQ(store_length(opened.store.get()), 2u);
}

TEST_F(StoreSync, RecordsReachPageZeroOnlyAtTheSync) {
  std::string path = dir_.sub("s");
  auto r = create(ex_.get(), path, 0, 1);
  commit_raw(r.store.get(), {{1}, {2}});
  ASSERT_EQ(store_sync(r.store.get()), 0);
  commit_raw(r.store.get(), {{3}});
  r.store.reset();  // closed without a sync
  auto opened = open(ex_.get(), path);
  ASSERT_NE(opened.store, nullptr);
  // The third record's bytes and index entry are already in the files, but page zero still counts
  // two.
  EXPECT_EQ(store_length(opened.store.get()), 2u);
}

TEST_F(StoreSync, AReadOnlyHandleRefusesAndChangesNoFile) {
  std::string path = dir_.sub("s");
  {
    auto r = create(ex_.get(), path, 0, 2);
    commit_raw(r.store.get(), {{1, 2}, {3}});
    ASSERT_EQ(store_sync(r.store.get()), 0);
    // Record 2 lands in shard 0 (2 % 2) and makes it 3 bytes long, while page zero still says 2.
    commit_raw(r.store.get(), {{4}});  // past the synced size of shard 0
  }
  auto meta = read_file(path + "/meta.qd");
  auto shard = read_file(path + "/data_0.qd");
  auto opened = open(ex_.get(), path);
  ASSERT_NE(opened.store, nullptr);
  EXPECT_EQ(store_sync(opened.store.get()), -2);
  EXPECT_EQ(read_file(path + "/meta.qd"), meta);
  EXPECT_EQ(read_file(path + "/data_0.qd"), shard);
  // Shows that the extra byte really was there, so the unchanged file above means that the refused
  // sync did not cut it.
  EXPECT_EQ(shard.size(), 3u);
}

TEST_F(StoreSync, ANullHandleIsRefused) { EXPECT_EQ(store_sync(nullptr), -2); }

}  // namespace
}  // namespace vantrel::engine
