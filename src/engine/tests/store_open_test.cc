/*
 * Opens stores that were created, filled and synced moments before, then damaged on disk in one
 * chosen way, and checks the code of the refusal. The codes keep the causes apart: -11 for no
 * store at the path, -8 for contents that break the format, -2 for input and output failures, -6
 * for a schema buffer that is too small. A store's creator must be closed before the open, because
 * its lock would otherwise hide the condition under test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/coding.h"
#include "engine/format.h"
#include "engine/native_store.h"
#include "support/executor_ptr.h"
#include "support/process_counts.h"
#include "support/store_fixture.h"
#include "support/store_ops.h"
#include "support/test_dir.h"

namespace vantrel::engine {
namespace {

using namespace testing;

// Builds the store the tests damage. Each test works on a closed store and edits its files
// directly, giving each case its own name so that damage never carries over.
class StoreOpen : public StoreFixture {
 protected:
  // A synced store with 4 shards and 6 records of 1 to 6 bytes.
  std::string make_store(uint8_t codec = 0, const std::string& name = "s") {
    std::string path = dir_.sub(name);
    auto r = create(ex_.get(), path, codec, 4, {1, 2, 3});
    EXPECT_NE(r.store, nullptr);
    // Record i goes to shard i % 4. The lengths 1, 2, 3, 4, 5, 1 therefore leave 6 bytes in shard
    // 0, 3 in shard 1, 3 in shard 2 and 4 in shard 3; the size checks below rest on these sums.
    commit_raw(r.store.get(), {{1}, {1, 2}, {1, 2, 3}, {4, 4, 4, 4}, {5, 5, 5, 5, 5}, {6}});
    // The sync puts the count and shard sizes in the first page; without it the store would reopen
    // empty.
    EXPECT_EQ(store_sync(r.store.get()), 0);
    return path;
  }

  // Rewrites meta.qd after an edit in place. The callback gets the start of the whole file and
  // must stay inside it, as the length is not passed.
  void patch_page(const std::string& path, const std::function<void(uint8_t*)>& edit) {
    auto bytes = read_file(path + "/meta.qd");
    edit(bytes.data());
    write_file(path + "/meta.qd", bytes);
  }
};

TEST_F(StoreOpen, ReadsBackWhatWasSynced) {
  std::string path = make_store();
  auto r = open(ex_.get(), path);
  ASSERT_NE(r.store, nullptr);
  EXPECT_EQ(r.code, -2);
  EXPECT_EQ(r.schema, kSchema);
  EXPECT_EQ(store_length(r.store.get()), 6u);
  EXPECT_EQ(store_data_shards(r.store.get()), 4);
  EXPECT_EQ(store_codec(r.store.get()), 0);
  EXPECT_EQ(r.store->shard_sizes[0].load(), 1u + 5);
  EXPECT_EQ(r.store->shard_sizes[1].load(), 2u + 1);
  EXPECT_EQ(r.store->shard_sizes[3].load(), 4u);
  // The array has entries beyond the four shards in use, and these must read as 0.
  EXPECT_EQ(r.store->shard_sizes[4].load(), 0u);
}

TEST_F(StoreOpen, MissingStores) {
  std::string empty = dir_.sub("empty");
  mkdir(empty.c_str(), 0777);
  // An empty path counts as a missing store here, whereas create reports it as an I/O error.
  for (const std::string& path : {dir_.sub("absent"), dir_.sub("absent/deeper"), empty,
                                  std::string()}) {
    auto r = open(ex_.get(), path);
    EXPECT_EQ(r.store, nullptr);
    EXPECT_EQ(r.code, -11) << path;
  }
  // No out-parameter: still refused, nothing written anywhere.
  EXPECT_EQ(store_open(ex_.get(), reinterpret_cast<const uint8_t*>(empty.data()), empty.size(),
                       nullptr, 0, nullptr, nullptr),
            nullptr);
}

TEST_F(StoreOpen, UnusablePaths) {
  std::string file = dir_.sub("plain");
  write_file(file, {1});
  for (const std::string& path : {std::string("a\0b", 3), std::string(4096, 'x'), file}) {
    EXPECT_EQ(open(ex_.get(), path).code, -2) << path.size();
  }
}

TEST_F(StoreOpen, SchemaCapacity) {
  std::string path = make_store();
  // One byte too little is refused with -6 instead of handing back a cut schema; a buffer of
  // exactly the schema's size is enough.
  EXPECT_EQ(open(ex_.get(), path, kSchema.size() - 1).code, -6);
  auto exact = open(ex_.get(), path, kSchema.size());
  ASSERT_NE(exact.store, nullptr);
  EXPECT_EQ(exact.schema, kSchema);
}

TEST_F(StoreOpen, TwoReadersCoexist) {
  std::string path = make_store();
  auto a = open(ex_.get(), path);
  auto b = open(ex_.get(), path);
  EXPECT_NE(a.store, nullptr);
  EXPECT_NE(b.store, nullptr);
}

TEST_F(StoreOpen, ANeverSyncedStoreOpensEmpty) {
  std::string path = dir_.sub("s");
  {
    auto r = create(ex_.get(), path, 0, 2);
    // Records 0 and 2 share shard 0, which makes 3 + 1 = 4 bytes in its file. Closing without a
    // sync leaves the first page at zero records.
    commit_raw(r.store.get(), {{1, 2, 3}, {4, 5}, {6}});
  }
  auto r = open(ex_.get(), path);
  ASSERT_NE(r.store, nullptr);
  EXPECT_EQ(store_length(r.store.get()), 0u);
  EXPECT_EQ(r.store->shard_sizes[0].load(), 0u);
  EXPECT_EQ(file_length(path + "/data_0.qd"), 4u) << "the bytes are there, not counted";
}

TEST_F(StoreOpen, LongerFilesThanCommittedAreAccepted) {
  std::string path = make_store();
  auto shard = read_file(path + "/data_2.qd");
  shard.resize(shard.size() + 100, 0x77);
  write_file(path + "/data_2.qd", shard);
  auto meta = read_file(path + "/meta.qd");
  // Adds five 16-byte index entries that the committed count doesn't cover. Bytes past the
  // committed sizes are ignored, as an append that was never synced can leave them.
  meta.resize(meta.size() + 16 * 5, 0x11);
  write_file(path + "/meta.qd", meta);
  EXPECT_NE(open(ex_.get(), path).store, nullptr);
}

TEST_F(StoreOpen, ForeignEntriesAreIgnoredExceptShardLookalikes) {
  struct Case {
    const char* name;
    int32_t code;  // 0: opens
  };
  // A name that starts with "data_" must be exactly that of one of the store's shards, here 0 to
  // 3. So data_4.qd is the first number too high, and data_01.qd fails for its leading zero
  // although shard 1 exists. Names without that full prefix are ignored.
  const Case cases[] = {
      {"notes.txt", 0},   {"data", 0},         {"dat_1.qd", 0},   {"xdata_1.qd", 0},
      {"data_7.qd", -8},  {"data_4.qd", -8},   {"data_01.qd", -8}, {"data_00.qd", -8},
      {"data_", -8},      {"data_1.qdx", -8},  {"data_x.qd", -8}, {"data_1", -8},
      {"data_.qd", -8},   {"data_1000.qd", -8}, {"data_-1.qd", -8},
  };
  for (const auto& c : cases) {
    std::string path = make_store(0, std::string("s_") + c.name);
    write_file(path + "/" + c.name, {});
    auto r = open(ex_.get(), path);
    EXPECT_EQ(r.store != nullptr, c.code == 0) << c.name;
    // A successful open leaves the code at its preset of -2, so the code is compared for refusals
    // only.
    if (c.code != 0) {
      EXPECT_EQ(r.code, c.code) << c.name;
    }
  }
  // A directory named like a shard counts too.
  std::string path = make_store(0, "s_dir");
  mkdir((path + "/data_9.qd").c_str(), 0777);
  EXPECT_EQ(open(ex_.get(), path).code, -8);
}

TEST_F(StoreOpen, DamagedFirstPages) {
  struct Case {
    const char* what;
    std::function<void(uint8_t*)> edit;
  };
  // Offsets follow the page layout: 16 + 8 * 4 is the size entry of the first unused shard, and 16
  // + 8 * 254 the last entry. Shard 0 holds 6 bytes and the index 6 records, so 7 is one too many
  // for both. The huge counts aim at the product with the 16-byte entry: 2^60 * 16 wraps to 0 in
  // 64 bits, and 2^59 * 16 is 2^63, too big for a signed offset.
  const Case cases[] = {
      {"codec 3", [](uint8_t* p) { p[11] = 3; }},
      {"codec 255", [](uint8_t* p) { p[11] = 255; }},
      {"no shards", [](uint8_t* p) { p[10] = 0; }},
      {"schema length 0", [](uint8_t* p) { put_le16(p + 8, 0); }},
      {"schema length 2041", [](uint8_t* p) { put_le16(p + 8, 2041); }},
      {"schema length 65535", [](uint8_t* p) { put_le16(p + 8, 65535); }},
      {"reserved", [](uint8_t* p) { p[15] = 1; }},
      {"size beyond the shards", [](uint8_t* p) { put_le64(p + 16 + 8 * 4, 1); }},
      {"size of the last entry", [](uint8_t* p) { put_le64(p + 16 + 8 * 254, 1); }},
      {"committed size past the file", [](uint8_t* p) { put_le64(p + 16, 7); }},
      {"committed size 2^63", [](uint8_t* p) { put_le64(p + 16, uint64_t{1} << 63); }},
      {"committed size 2^64-1", [](uint8_t* p) { put_le64(p + 16, ~uint64_t{0}); }},
      {"count past the index", [](uint8_t* p) { put_le64(p, 7); }},
      {"count 2^60", [](uint8_t* p) { put_le64(p, uint64_t{1} << 60); }},
      {"count 2^59", [](uint8_t* p) { put_le64(p, uint64_t{1} << 59); }},
      {"count 2^64-1", [](uint8_t* p) { put_le64(p, ~uint64_t{0}); }},
  };
  for (const auto& c : cases) {
    std::string path = make_store(0, c.what);
    patch_page(path, c.edit);
    auto r = open(ex_.get(), path);
    EXPECT_EQ(r.store, nullptr) << c.what;
    EXPECT_EQ(r.code, -8) << c.what;
  }
}

TEST_F(StoreOpen, ShortOrMissingFiles) {
  std::string path = make_store(0, "short_meta");
  auto meta = read_file(path + "/meta.qd");
  // One byte less than a full page.
  meta.resize(4095);
  write_file(path + "/meta.qd", meta);
  EXPECT_EQ(open(ex_.get(), path).code, -8);

  path = make_store(0, "short_shard");
  auto shard = read_file(path + "/data_1.qd");
  shard.pop_back();
  write_file(path + "/data_1.qd", shard);
  EXPECT_EQ(open(ex_.get(), path).code, -8);

  path = make_store(0, "missing_shard");
  // With meta.qd in place the store exists, so a lost shard is damage (-8) and not a missing store
  // (-11).
  unlink((path + "/data_3.qd").c_str());
  EXPECT_EQ(open(ex_.get(), path).code, -8);

  path = make_store(0, "short_index");
  meta = read_file(path + "/meta.qd");
  // Six records need 96 bytes of index after the page; this leaves 95.
  meta.resize(kMetaPageSize + 16 * 6 - 1);
  write_file(path + "/meta.qd", meta);
  EXPECT_EQ(open(ex_.get(), path).code, -8);
}

TEST_F(StoreOpen, StoreFilesThatAreNoRegularFilesAreRefusedWithoutWaiting) {
  for (const char* name : {"meta.qd", "data_2.qd", "dict.qd"}) {
    // Codec 2 is used because only its stores have a dict.qd to replace.
    std::string path = make_store(2, std::string("fifo_") + name);
    unlink((path + "/" + name).c_str());
    // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
    // an open that did so would hang the test.
    ASSERT_EQ(mkfifo((path + "/" + name).c_str(), 0666), 0);
    EXPECT_EQ(open(ex_.get(), path).code, -8) << name;
  }
  std::string path = make_store(0, "dir_shard");
  unlink((path + "/data_0.qd").c_str());
  mkdir((path + "/data_0.qd").c_str(), 0777);
  EXPECT_EQ(open(ex_.get(), path).code, -8);
}

TEST_F(StoreOpen, DictionaryFileRules) {
  std::string raw_with_dict = make_store(0, "raw");
  write_file(raw_with_dict + "/dict.qd", {1, 2});
  EXPECT_EQ(open(ex_.get(), raw_with_dict).code, -8);

  std::string zstd_with_empty_dict = make_store(1, "zstd");
  // The mere presence of the file is refused for a codec without a dictionary, even when it is
  // empty.
  write_file(zstd_with_empty_dict + "/dict.qd", {});
  EXPECT_EQ(open(ex_.get(), zstd_with_empty_dict).code, -8);

  std::string dict_without = make_store(2, "dict");
  unlink((dict_without + "/dict.qd").c_str());
  EXPECT_EQ(open(ex_.get(), dict_without).code, -8);

  std::string dict_store = make_store(2, "dict2");
  auto r = open(ex_.get(), dict_store);
  ASSERT_NE(r.store, nullptr);
  EXPECT_NE(r.store->ddict, nullptr);
  EXPECT_EQ(store_codec(r.store.get()), 2);
}

TEST_F(StoreOpen, AnUnreadableMetaFileIsAnIoFailure) {
  // Permission bits don't stop root, so the open would succeed and the expectation would fail.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::string path = make_store();
  chmod((path + "/meta.qd").c_str(), 0);
  EXPECT_EQ(open(ex_.get(), path).code, -2);
}

TEST_F(StoreOpen, NoFailureLeavesADescriptorOpen) {
  std::string path = make_store();
  int before = open_fd_count();
  // This case must come first: once data_9.qd is added, the store is refused with -8. The two
  // failures stop the open for different reasons, and one count at the end covers both.
  EXPECT_EQ(open(ex_.get(), path, 0).code, -6);
  write_file(path + "/data_9.qd", {});
  EXPECT_EQ(open(ex_.get(), path).code, -8);
  EXPECT_EQ(open_fd_count(), before);
}

}  // namespace
}  // namespace vantrel::engine
