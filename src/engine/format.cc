// Encoding of page 0 and index entries, and the shard file names.
#include "engine/format.h"

#include <cstring>

#include "engine/coding.h"
#include "engine/contract.h"

namespace vantrel::engine {
namespace {

// "00" "01" ... "99": two digits at a time.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    // Pair i fills characters 2i and 2i + 1, so 47 lies at 94 and 95.
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// The numeric fields lie back to back; the last, four bytes at 12, ends at 16, where the shard
// sizes begin.
constexpr uint64_t kRecordCountOffset = 0;
constexpr uint64_t kSchemaLenOffset = 8;
constexpr uint64_t kDataShardsOffset = 10;
constexpr uint64_t kCodecOffset = 11;
constexpr uint64_t kReservedOffset = 12;

}  // namespace

void encode_meta_fields(const MetaPage& meta, std::span<uint8_t, kMetaPageSize> page) {
  uint8_t* p = page.data();
  put_le64(p + kRecordCountOffset, meta.record_count);
  put_le16(p + kSchemaLenOffset, meta.schema_len);
  p[kDataShardsOffset] = meta.data_shards;
  p[kCodecOffset] = meta.codec;
  put_le32(p + kReservedOffset, meta.reserved);
  // Every slot is written, whatever data_shards says, so a reused page keeps no old sizes.
  for (unsigned s = 0; s < kMaxDataShards; ++s) {
    put_le64(p + kShardSizesOffset + 8 * s, meta.shard_sizes[s]);
  }
}

MetaPage decode_meta_fields(std::span<const uint8_t, kMetaPageSize> page) {
  const uint8_t* p = page.data();
  MetaPage meta;
  meta.record_count = get_le64(p + kRecordCountOffset);
  meta.schema_len = get_le16(p + kSchemaLenOffset);
  meta.data_shards = p[kDataShardsOffset];
  meta.codec = p[kCodecOffset];
  meta.reserved = get_le32(p + kReservedOffset);
  for (unsigned s = 0; s < kMaxDataShards; ++s) {
    meta.shard_sizes[s] = get_le64(p + kShardSizesOffset + 8 * s);
  }
  return meta;
}

std::optional<uint64_t> index_offset(uint64_t k) {
  uint64_t bytes, offset;
  // Both steps are checked for wrap-around: k = 2^60 would multiply to 0 and pass for offset 4096.
  // The largest k accepted, 2^59 - 257, gives 2^63 - 16.
  if (__builtin_mul_overflow(k, kIndexEntrySize, &bytes) ||
      __builtin_add_overflow(bytes, kMetaPageSize, &offset) || offset > kMaxFileOffset) {
    return std::nullopt;
  }
  return offset;
}

// Writes exactly 16 bytes at out, little-endian on any host, with the stored length before the raw
// one. decode_index_entry must mirror these positions.
void encode_index_entry(const IndexEntry& entry, uint8_t* out) {
  put_le64(out, entry.offset);
  put_le32(out + 8, entry.stored_len);
  put_le32(out + 12, entry.raw_len);
}

IndexEntry decode_index_entry(const uint8_t* in) {
  return IndexEntry{get_le64(in), get_le32(in + 8), get_le32(in + 12)};
}

std::string_view shard_file_name(std::array<char, 16>& buffer, unsigned shard) {
  VANTREL_ASSERT(shard < kMaxDataShards);
  // The buffer holds "data_", at most seven digits, ".qd" and a terminator.
  if (shard > 9'999'999) {
    buffer[0] = '\0';
    return {};
  }
  char digits[8];
  char* end = digits + sizeof digits;
  char* d = end;
  unsigned v = shard;
  // Digits are laid down from the right, two per division. For 254 the loop writes "54" and leaves
  // v = 2, which the single-digit branch puts in front, so d points at "254".
  while (v >= 100) {
    unsigned pair = v % 100;
    v /= 100;
    d -= 2;
    std::memcpy(d, &kDigitPairs[2 * pair], 2);
  }
  // Here v is below 100; splitting off the one-digit case avoids a leading zero, and shard 0 still
  // yields "0".
  if (v >= 10) {
    d -= 2;
    std::memcpy(d, &kDigitPairs[2 * v], 2);
  } else {
    *--d = static_cast<char>('0' + v);
  }
  size_t n = 0;
  std::memcpy(buffer.data(), "data_", 5);
  n += 5;
  std::memcpy(buffer.data() + n, d, static_cast<size_t>(end - d));
  n += static_cast<size_t>(end - d);
  std::memcpy(buffer.data() + n, ".qd", 3);
  n += 3;
  buffer[n] = '\0';
  // The view points into the caller's buffer and leaves out the terminator, so it is valid only
  // while that buffer lives and is not rewritten.
  return std::string_view(buffer.data(), n);
}

}  // namespace vantrel::engine
