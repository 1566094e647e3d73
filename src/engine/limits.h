// Every limit of the store format and of the engine, each with the reason it
// has. Checks against a bound name the constant here; tests spell the numbers
// out, so that a changed limit shows up as a failing test.
#ifndef VANTREL_ENGINE_LIMITS_H_
#define VANTREL_ENGINE_LIMITS_H_

#include <cstddef>
#include <cstdint>

namespace vantrel::engine {

// ---- The store format ----

// Raw and stored lengths are 1 to 2^31 bytes: an index entry keeps each in 32
// bits, and 2^31 itself is allowed.
inline constexpr uint64_t kMaxRecordLen = uint64_t{1} << 31;
// Page 0 counts its shards in one byte and has a size entry for each.
inline constexpr unsigned kMaxDataShards = 255;
// The schema gets what page 0 leaves after its fields and shard sizes.
inline constexpr uint64_t kMaxSchemaLen = 2040;
// File offsets are signed 64-bit: no byte of a store file, no committed
// shard size and no end of the record index lies beyond this one.
inline constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(INT64_MAX);
// The record count and every record id stay below 2^60, so the 16 bytes of
// index entry per record never overflow 64 bits.
inline constexpr uint64_t kRecordCountLimit = uint64_t{1} << 60;

// ---- Paths ----

// A store path is shorter than the system's PATH_MAX, terminator included.
inline constexpr size_t kPathMax = 4096;

// ---- Batch sizes ----

// The fewest records whose array of `bytes_per_record` bytes each would need
// 2^64 bytes or more: a batch that large cannot be had and is refused before
// anything is allocated.
constexpr uint64_t records_addressable(uint64_t bytes_per_record) {
  return UINT64_MAX / bytes_per_record + 1;
}

// Appends: a 4 + 4-byte RecordLength and an 8-byte staging offset per record.
inline constexpr uint64_t kAppendRecordsLimit = records_addressable(8);  // 2^61
// The zstd staging bound reserves 128 bytes per record; past this count the
// bound does not fit in 64 bits and the store counts as full.
inline constexpr uint64_t kStagingRecordsLimit = records_addressable(128);  // 2^57
// Gathers: a 16-byte index entry per record.
inline constexpr uint64_t kGatherRecordsLimit = records_addressable(16);  // 2^60
// Ragged plans: the caller's 8-byte value end per record.
inline constexpr uint64_t kPlanRecordsLimit = records_addressable(8);  // 2^61
// Counts from 2^63 on do not fit in a signed 64-bit value: a compressed dense
// gather of that many records counts as full.
inline constexpr uint64_t kSignedCountLimit = uint64_t{1} << 63;
static_assert(kAppendRecordsLimit == kPlanRecordsLimit &&
              kAppendRecordsLimit == uint64_t{1} << 61 &&
              kStagingRecordsLimit == uint64_t{1} << 57 &&
              kGatherRecordsLimit == uint64_t{1} << 60);
// No object is larger than the largest pointer difference; a longer array is
// refused without asking the allocator.
inline constexpr uint64_t kMaxObjectBytes = static_cast<uint64_t>(PTRDIFF_MAX);

// ---- Scratch and frame batches ----

// A scratch buffer of up to 4 MiB stays with its node when the node goes
// back to the pool; a larger one is freed, so the lanes + 1 pooled nodes keep
// a bounded amount of memory.
inline constexpr uint64_t kScratchKeepLimit = uint64_t{4} << 20;
// A compressed gather decodes a record it splits into header and values in
// its pooled scratch only up to half of what the pool keeps, leaving the rest
// to the frames; a larger record is decoded into a buffer of its own size.
inline constexpr uint64_t kMaxRecordArea = kScratchKeepLimit / 2;
// The most positional reads a task hands over at once (one ring's depth):
// each batch's requests, outcomes and places live on the task's stack.
inline constexpr size_t kReadBatchMax = 64;

// ---- Dictionary training ----

// zstd takes the sample count as an unsigned 32-bit value.
inline constexpr uint64_t kTrainingSamplesLimit = uint64_t{1} << 32;
// zstd's trainer makes no dictionary below 256 bytes: a smaller destination
// is refused before zstd is asked.
inline constexpr size_t kMinDictCapacity = 256;

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_LIMITS_H_
