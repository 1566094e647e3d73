/*
 * Creates stores under a test directory and checks the files, the bytes of the first metadata page
 * and the code of each refusal. Calls go through the create helper, which returns an owning store
 * pointer with the code, or through store_create itself where raw arguments matter. A live creator
 * holds the store's lock, so a test that opens the store again releases its handle first. Refusals
 * are checked for what they leave on disk as well as for their code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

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

using StoreCreate = StoreFixture;

TEST_F(StoreCreate, MakesMissingParentsAndTheStoreFiles) {
  std::string path = dir_.sub("a/b/store");
  auto r = create(ex_.get(), path, 0, 3);
  ASSERT_NE(r.store, nullptr);
  EXPECT_EQ(r.code, -2) << "success leaves the preset alone";
  EXPECT_EQ(store_length(r.store.get()), 0u);
  EXPECT_EQ(store_codec(r.store.get()), 0);
  EXPECT_EQ(store_data_shards(r.store.get()), 3);
  for (const char* f : {"meta.qd", "data_0.qd", "data_1.qd", "data_2.qd"}) {
    EXPECT_TRUE(exists(path + "/" + f)) << f;
  }
  // Shards are numbered from 0, so three shards end at data_2.qd. Codec 0 takes no dictionary and
  // gets no dict.qd.
  EXPECT_FALSE(exists(path + "/data_3.qd"));
  EXPECT_FALSE(exists(path + "/dict.qd"));
  EXPECT_EQ(file_length(path + "/meta.qd"), kMetaPageSize);
  EXPECT_EQ(file_length(path + "/data_0.qd"), 0u);
}

TEST_F(StoreCreate, WritesTheFirstPage) {
  std::vector<uint8_t> schema = {9, 8, 7, 6};
  auto r = create(ex_.get(), dir_.sub("s"), 1, 5, {}, schema);
  ASSERT_NE(r.store, nullptr);
  auto page = read_file(dir_.sub("s/meta.qd"));
  ASSERT_EQ(page.size(), kMetaPageSize);
  // The header is little-endian: record count in bytes 0 to 7, schema length in 8 and 9, shard
  // count in 10, codec in 11, and four reserved zero bytes up to 16.
  EXPECT_EQ(get_le64(&page[0]), 0u);
  EXPECT_EQ(get_le16(&page[8]), 4u);
  EXPECT_EQ(page[10], 5);
  EXPECT_EQ(page[11], 1);
  EXPECT_EQ(get_le32(&page[12]), 0u);
  // Bytes 16 to 2055 are the committed sizes of 255 shards at 8 bytes each (16 + 255 * 8 = 2056).
  // The table has its full length whatever the shard count, so the schema starts at 2056 in each
  // store.
  for (size_t i = 16; i < 2056; ++i) ASSERT_EQ(page[i], 0) << i;
  EXPECT_EQ(std::vector<uint8_t>(page.begin() + 2056, page.begin() + 2060), schema);
  for (size_t i = 2060; i < kMetaPageSize; ++i) ASSERT_EQ(page[i], 0) << i;
}

TEST_F(StoreCreate, SchemaOfOneAndOfTheWholeFreeSpace) {
  std::vector<uint8_t> full(2040);
  // The values run from 1 to 251 and are never 0, so a lost schema byte can't pass for the page's
  // zero padding.
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i % 251 + 1);
  for (const auto& schema : {std::vector<uint8_t>{0x5a}, full}) {
    std::string path = dir_.sub("s" + std::to_string(schema.size()));
    // The temporary result closes the store at the end of this statement; a creator still alive
    // would make the open below fail as busy.
    ASSERT_NE(create(ex_.get(), path, 0, 1, {}, schema).store, nullptr);
    auto page = read_file(path + "/meta.qd");
    EXPECT_EQ(std::vector<uint8_t>(page.begin() + 2056, page.begin() + 2056 + schema.size()),
              schema);
    // For the 2040-byte schema this loop has no turns: 2056 + 2040 is already the end of the page.
    for (size_t i = 2056 + schema.size(); i < kMetaPageSize; ++i) ASSERT_EQ(page[i], 0);
    auto opened = open(ex_.get(), path);
    EXPECT_EQ(opened.schema, schema);
  }
}

TEST_F(StoreCreate, TwoHundredFiftyFiveShards) {
  // 255 is the most that the one-byte shard count can hold and exactly fills the size table; the
  // last file is data_254.qd.
  auto r = create(ex_.get(), dir_.sub("s"), 0, 255);
  ASSERT_NE(r.store, nullptr);
  for (int s = 0; s < 255; ++s) {
    ASSERT_TRUE(exists(dir_.sub("s/data_" + std::to_string(s) + ".qd"))) << s;
  }
  EXPECT_FALSE(exists(dir_.sub("s/data_255.qd")));
  r.store.reset();
  auto opened = open(ex_.get(), dir_.sub("s"));
  ASSERT_NE(opened.store, nullptr);
  EXPECT_EQ(store_data_shards(opened.store.get()), 255);
}

TEST_F(StoreCreate, AnExistingEmptyDirectoryBecomesAStore) {
  ASSERT_EQ(mkdir(dir_.sub("empty").c_str(), 0777), 0);
  EXPECT_NE(create(ex_.get(), dir_.sub("empty")).store, nullptr);
}

// Any entry is enough for a refusal, even a shard file without a meta.qd beside it. The refused
// call must not add a meta.qd, which would make the directory look like a store.
TEST_F(StoreCreate, RefusesADirectoryHoldingSomethingElse) {
  for (const char* entry : {"notes.txt", "subdir", "data_0.qd"}) {
    std::string path = dir_.sub(std::string("x_") + entry);
    mkdir(path.c_str(), 0777);
    if (std::string(entry) == "subdir") {
      mkdir((path + "/subdir").c_str(), 0777);
    } else {
      write_file(path + "/" + entry, {1});
    }
    auto r = create(ex_.get(), path);
    EXPECT_EQ(r.store, nullptr) << entry;
    EXPECT_EQ(r.code, -12) << entry;
    EXPECT_FALSE(exists(path + "/meta.qd"));
  }
}

TEST_F(StoreCreate, RefusesAnExistingStore) {
  std::string path = dir_.sub("s");
  // The first store is closed again at once, so the second create meets an existing store (-12)
  // and not a held lock (-13).
  ASSERT_NE(create(ex_.get(), path).store, nullptr);
  auto again = create(ex_.get(), path);
  EXPECT_EQ(again.store, nullptr);
  EXPECT_EQ(again.code, -12);
  // A store whose first create failed half-way is refused too.
  std::string half = dir_.sub("half");
  mkdir(half.c_str(), 0777);
  write_file(half + "/meta.qd", {});
  EXPECT_EQ(create(ex_.get(), half).code, -12);
}

// The cases are two unknown codecs, no shards, an empty schema and a schema one byte over the 2040
// that fit. That "never" is still absent proves the check runs before any parent directory is
// made, and lets all cases share one path.
TEST_F(StoreCreate, FormatChecksComeBeforeTheFileSystem) {
  std::vector<uint8_t> too_long(2041, 1);
  struct Case {
    uint8_t codec, shards;
    std::vector<uint8_t> schema;
  };
  const Case cases[] = {{3, 1, kSchema}, {255, 1, kSchema}, {0, 0, kSchema}, {0, 1, {}},
                        {0, 1, too_long}};
  for (const auto& c : cases) {
    std::string path = dir_.sub("never/made");
    auto r = create(ex_.get(), path, c.codec, c.shards, {}, c.schema);
    EXPECT_EQ(r.store, nullptr);
    EXPECT_EQ(r.code, -8) << int(c.codec) << " " << int(c.shards) << " " << c.schema.size();
    EXPECT_FALSE(exists(dir_.sub("never")));
  }
}

TEST_F(StoreCreate, UnusablePathsFailWithIoError) {
  std::string file = dir_.sub("plain");
  write_file(file, {1});
  // The explicit length 3 keeps the zero byte inside the second path; without it the string would
  // end after "a".
  const std::string cases[] = {"", std::string("a\0b", 3), std::string(4096, 'x'), file,
                               file + "/below"};
  for (const auto& path : cases) {
    auto r = create(ex_.get(), path);
    EXPECT_EQ(r.store, nullptr);
    EXPECT_EQ(r.code, -2) << path.size();
  }
}

TEST_F(StoreCreate, PathsAreBytesWithALength) {
  std::string path = dir_.sub("s");
  std::string padded = path + "/garbage";
  int32_t code = 0;
  // The buffer goes on with "/garbage" after the given length, so a callee that looked for a
  // terminator, or read too far, would make a different path.
  NativeStore* s = store_create(ex_.get(), reinterpret_cast<const uint8_t*>(padded.data()),
                                path.size(), 0, 1, nullptr, 0, kSchema.data(), kSchema.size(),
                                &code);
  ASSERT_NE(s, nullptr);
  store_close(s);
  EXPECT_TRUE(exists(path + "/meta.qd"));
  EXPECT_FALSE(exists(padded));
}

TEST_F(StoreCreate, DictionaryFileOnlyForTheDictionaryCodec) {
  std::vector<uint8_t> dict = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The same dictionary is passed for all three codecs: 0 and 1 accept the call but store nothing
  // of it, and only codec 2 writes the file and builds both dictionary objects.
  for (uint8_t codec : {0, 1, 2}) {
    std::string path = dir_.sub("c" + std::to_string(codec));
    auto r = create(ex_.get(), path, codec, 1, dict);
    ASSERT_NE(r.store, nullptr);
    EXPECT_EQ(exists(path + "/dict.qd"), codec == 2);
    EXPECT_EQ(r.store->cdict != nullptr, codec == 2);
    EXPECT_EQ(r.store->ddict != nullptr, codec == 2) << "the creator can read back";
    if (codec == 2) {
      EXPECT_EQ(read_file(path + "/dict.qd"), dict);
    }
  }
}

TEST_F(StoreCreate, AnEmptyDictionaryMakesAnEmptyDictFile) {
  auto r = create(ex_.get(), dir_.sub("s"), 2, 2, {});
  ASSERT_NE(r.store, nullptr);
  EXPECT_EQ(file_length(dir_.sub("s/dict.qd")), 0u);
  // Release the creator's lock, or the open below would be refused as busy.
  r.store.reset();
  auto opened = open(ex_.get(), dir_.sub("s"));
  ASSERT_NE(opened.store, nullptr);
  EXPECT_NE(opened.store->ddict, nullptr);
  EXPECT_EQ(opened.store->cdict, nullptr) << "an opened store never compresses";
}

TEST_F(StoreCreate, ModesFollowTheUmask) {
  // The mask is process-wide, so it is put back before the first assertion that could leave the
  // test. With 027, directories asked for as 0777 become 0750 and files asked for as 0666 become
  // 0640.
  mode_t old = umask(027);
  auto r = create(ex_.get(), dir_.sub("p/s"), 2, 1, {1});
  umask(old);
  ASSERT_NE(r.store, nullptr);
  struct stat st;
  for (const char* f : {"p", "p/s"}) {
    stat(dir_.sub(f).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << f;
  }
  for (const char* f : {"p/s/meta.qd", "p/s/data_0.qd", "p/s/dict.qd"}) {
    stat(dir_.sub(f).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << f;
  }
}

TEST_F(StoreCreate, ANullExecutorIsRefused) {
  // Starts at 0, not at the helper's preset of -2, so the -2 expected below must have been written
  // by the call.
  int32_t code = 0;
  EXPECT_EQ(store_create(nullptr, nullptr, 0, 0, 1, nullptr, 0, kSchema.data(), 3, &code),
            nullptr);
  EXPECT_EQ(code, -2);
}

}  // namespace
}  // namespace vantrel::engine
