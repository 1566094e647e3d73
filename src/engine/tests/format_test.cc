/*
 * Pins down the on-disk format: shard file names, the meta page's fixed fields and the 16-byte
 * index entries. Encoded bytes are compared at literal offsets before being decoded again, because
 * a round trip alone would miss a layout change made on both sides.
 */
#include "engine/format.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace vantrel::engine {
namespace {

TEST(ShardFileName, DecimalWithoutLeadingZeros) {
  const std::pair<unsigned, const char*> cases[] = {
      {0, "data_0.qd"},     {7, "data_7.qd"},     {10, "data_10.qd"},  {42, "data_42.qd"},
      {99, "data_99.qd"},   {100, "data_100.qd"}, {105, "data_105.qd"}, {200, "data_200.qd"},
      {254, "data_254.qd"},
  };
  for (const auto& [shard, name] : cases) {
    std::array<char, 16> buf;
    // The filler makes the terminator check meaningful: a zero after the name must have been
    // written by the call.
    buf.fill('#');
    std::string_view got = shard_file_name(buf, shard);
    EXPECT_EQ(got, name);
    EXPECT_EQ(buf[got.size()], '\0') << "terminated for openat";
  }
}

TEST(ShardFileName, EveryShardHasItsOwnName) {
  for (unsigned s = 0; s < kMaxDataShards; ++s) {
    std::array<char, 16> buf;
    EXPECT_EQ(shard_file_name(buf, s), "data_" + std::to_string(s) + ".qd");
  }
}

TEST(MetaPage, FieldsSitAtTheirOffsetsLittleEndian) {
  MetaPage meta;
  // Each byte differs, so a swapped or shifted byte shows: the lowest, 0x08, comes first.
  meta.record_count = 0x0102030405060708;
  meta.schema_len = 0x0a0b;
  meta.data_shards = 0xfe;
  meta.codec = 2;
  meta.reserved = 0;
  for (unsigned s = 0; s < kMaxDataShards; ++s) meta.shard_sizes[s] = 1000 + s;
  std::array<uint8_t, kMetaPageSize> page;
  page.fill(0xcc);
  encode_meta_fields(meta, page);
  EXPECT_EQ(page[0], 0x08);
  EXPECT_EQ(page[7], 0x01);
  EXPECT_EQ(page[8], 0x0b);
  EXPECT_EQ(page[9], 0x0a);
  EXPECT_EQ(page[10], 0xfe);
  EXPECT_EQ(page[11], 2);
  EXPECT_EQ(page[16], 1000 & 0xff);
  // The last size starts at 16 + 8 * 254 = 2048 and ends at 2055. Its value 1254 is 0x4e6, so the
  // first byte is 0xe6.
  EXPECT_EQ(page[16 + 8 * 254], (1000 + 254) & 0xff);
  EXPECT_EQ(page[2055], 0);
  EXPECT_EQ(page[2056], 0xcc) << "the schema region is left alone";

  MetaPage back = decode_meta_fields(page);
  EXPECT_EQ(back.record_count, meta.record_count);
  EXPECT_EQ(back.schema_len, meta.schema_len);
  EXPECT_EQ(back.data_shards, meta.data_shards);
  EXPECT_EQ(back.codec, meta.codec);
  EXPECT_EQ(back.reserved, 0u);
  EXPECT_EQ(back.shard_sizes, meta.shard_sizes);
}

TEST(IndexEntry, OffsetThenStoredThenRaw) {
  uint8_t bytes[16];
  // The stored length takes bytes 8 to 11 and has its top bit set, which must survive decoding as
  // an unsigned value.
  encode_index_entry({0x1122334455667788, 0x80000000, 7}, bytes);
  EXPECT_EQ(bytes[0], 0x88);
  EXPECT_EQ(bytes[7], 0x11);
  EXPECT_EQ(bytes[11], 0x80);
  EXPECT_EQ(bytes[12], 7);
  IndexEntry e = decode_index_entry(bytes);
  EXPECT_EQ(e.offset, 0x1122334455667788u);
  EXPECT_EQ(e.stored_len, 0x80000000u);
  EXPECT_EQ(e.raw_len, 7u);
}

}  // namespace
}  // namespace vantrel::engine
