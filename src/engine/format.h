// The store directory format: file names, the metadata page and index entries.
#ifndef VANTREL_ENGINE_FORMAT_H_
#define VANTREL_ENGINE_FORMAT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/limits.h"

namespace vantrel::engine {

inline constexpr char kMetaFileName[] = "meta.qd";
inline constexpr char kDictFileName[] = "dict.qd";
inline constexpr uint64_t kMetaPageSize = 4096;
inline constexpr uint64_t kIndexEntrySize = 16;
inline constexpr uint64_t kShardSizesOffset = 16;
inline constexpr uint64_t kSchemaOffset = 2056;
inline constexpr uint8_t kCodecRaw = 0;
inline constexpr uint8_t kCodecZstd = 1;
inline constexpr uint8_t kCodecZstdDict = 2;
// The compression level of every frame: the level the compression
// dictionary is made at, and zstd's default, which the encode contexts keep.
inline constexpr int kZstdLevel = 3;

// The page holds the numbers, the shard sizes and the longest schema exactly.
static_assert(kShardSizesOffset + 8 * kMaxDataShards == kSchemaOffset);
static_assert(kSchemaOffset + kMaxSchemaLen == kMetaPageSize);

// Page 0 of "meta.qd" as numbers; the schema bytes stay in the page buffer.
struct MetaPage {
  uint64_t record_count = 0;
  uint16_t schema_len = 0;
  uint8_t data_shards = 0;
  uint8_t codec = 0;
  uint32_t reserved = 0;
  std::array<uint64_t, kMaxDataShards> shard_sizes{};
};

// Writes the numeric fields into page bytes 0..2055; the schema region is untouched.
void encode_meta_fields(const MetaPage& meta, std::span<uint8_t, kMetaPageSize> page);
MetaPage decode_meta_fields(std::span<const uint8_t, kMetaPageSize> page);

// The 16-byte entry of record k at kMetaPageSize + 16 k of "meta.qd".
struct IndexEntry {
  uint64_t offset;
  uint32_t stored_len;
  uint32_t raw_len;
};
static_assert(sizeof(IndexEntry) == kIndexEntrySize);

// Where the entry of record k begins in "meta.qd", which is also where an
// index of k entries ends: 4096 + 16 k, or nothing when that lies beyond the
// largest file offset (true of every k above 2^59 - 257).
std::optional<uint64_t> index_offset(uint64_t k);

void encode_index_entry(const IndexEntry& entry, uint8_t* out);
IndexEntry decode_index_entry(const uint8_t* in);

// "data_" + decimal shard number + ".qd", built into a 16-byte buffer and
// terminated there. Precondition: shard < kMaxDataShards.
std::string_view shard_file_name(std::array<char, 16>& buffer, unsigned shard);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_FORMAT_H_
