/*
 * Wraps store_create and store_open so that tests get owned handles and result codes, and commits
 * records without the store's append calls. commit_raw works on the handle's own fields and files
 * under store_lock, and leaves page zero as it was.
 */
#include "support/store_ops.h"

#include <gtest/gtest.h>

#include "engine/native_store.h"

namespace vantrel::engine::testing {

CreateResult create(NativeExecutor* ex, const std::string& path, uint8_t codec, uint8_t shards,
                    const std::vector<uint8_t>& dict, const std::vector<uint8_t>& schema) {
  CreateResult r;
  r.store.reset(store_create(ex, reinterpret_cast<const uint8_t*>(path.data()), path.size(),
                             codec, shards, dict.data(), dict.size(), schema.data(),
                             schema.size(), &r.code));
  return r;
}

OpenResult open(NativeExecutor* ex, const std::string& path, size_t schema_cap) {
  OpenResult r;
  // The fill byte and the odd length are markers: on failure both must still be there, which shows
  // that the call wrote neither output.
  std::vector<uint8_t> buf(schema_cap, 0xee);
  uint64_t len = 0xdead;
  r.store.reset(store_open(ex, reinterpret_cast<const uint8_t*>(path.data()), path.size(),
                           buf.data(), buf.size(), &len, &r.code));
  if (r.store) {
    EXPECT_LE(len, schema_cap);
    buf.resize(len);
    r.schema = buf;
  } else {
    EXPECT_EQ(len, 0xdeadu) << "schema length written on failure";
    for (uint8_t b : buf) EXPECT_EQ(b, 0xee) << "schema written on failure";
  }
  return r;
}

void commit_raw(NativeStore* store, const std::vector<std::vector<uint8_t>>& records) {
  store->store_lock.lock();
  uint64_t first = store->record_count.load();
  std::array<uint64_t, kMaxDataShards> ends;
  for (unsigned s = 0; s < kMaxDataShards; ++s) ends[s] = store->shard_sizes[s].load();
  std::vector<uint8_t> index(records.size() * kIndexEntrySize);
  for (size_t i = 0; i < records.size(); ++i) {
    // Counting from first keeps the round robin going across calls: with 2 shards and 3 records
    // committed, the next goes to shard 1.
    unsigned s = static_cast<unsigned>((first + i) % store->data_shards);
    ASSERT_TRUE(write_at(store->shard_files[s], records[i], ends[s]).has_value());
    auto len = static_cast<uint32_t>(records[i].size());
    // Stored and raw length are equal because the bytes are written as given, with no compression.
    encode_index_entry({ends[s], len, len}, index.data() + i * kIndexEntrySize);
    // Moves only the local end, so a later record of this call in the same shard follows this one.
    ends[s] += records[i].size();
  }
  ASSERT_TRUE(
      write_at(store->meta_file, index, kMetaPageSize + kIndexEntrySize * first).has_value());
  for (unsigned s = 0; s < kMaxDataShards; ++s) store->shard_sizes[s].store(ends[s]);
  // Stored last and with release order: a thread that reads this count with acquire also sees the
  // shard sizes stored above.
  store->record_count.store(first + records.size(), std::memory_order_release);
  store->store_lock.unlock();
}

}  // namespace vantrel::engine::testing
