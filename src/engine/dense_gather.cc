// store_dense_gather: records of one size into one caller buffer.
#include "engine/decode.h"
#include "engine/format.h"
#include "engine/native_store.h"
#include "engine/owned_array.h"
#include "engine/records.h"
#include "engine/scratch.h"
#include "engine/stored_ends.h"

namespace vantrel::engine {
namespace {

// Compressed codecs: look the lengths up, read the stored bytes back to back
// into one pooled scratch buffer, then decode every record into its slot.
Status gather_compressed(NativeStore& store, const uint64_t* ids, uint64_t count, uint8_t* dst,
                         uint64_t dst_len, uint64_t record_bytes) {
  if (count >= (uint64_t{1} << 63)) return fail(EngineError::kStoreFull);
  if (count >= (uint64_t{1} << 60)) return fail(EngineError::kOutOfMemory);
  NativeExecutor& executor = *store.executor;
  OwnedArray<uint64_t> lengths(executor.allocator);  // raw lengths, then stored lengths
  if (!lengths.allocate(2 * count, 8)) return fail(EngineError::kOutOfMemory);
  std::span<uint64_t> raw = lengths.span().first(count);
  std::span<uint64_t> stored_ends = lengths.span().subspan(count);
  if (auto found = lookup_record_lengths(store, ids, count, raw, stored_ends); !found) {
    return found;
  }
  auto stored_total = to_stored_ends(stored_ends);
  if (!stored_total) return fail(stored_total.error());

  auto node = scratch_acquire(executor);
  if (!node) return fail(EngineError::kOutOfMemory);
  ScratchLease lease(executor, *node, ScratchLease::Mode::kReturn);
  auto scratch = scratch_reserve(lease.node(), *stored_total);
  if (!scratch) return fail(EngineError::kOutOfMemory);

  if (auto read = read_stored_records(store, ids, count, *scratch, {}); !read) return read;
  return decode_dense(store, scratch->data(), *stored_total, stored_ends.data(), count,
                      {dst, dst_len, record_bytes});
}

}  // namespace
}  // namespace vantrel::engine

using namespace vantrel::engine;

extern "C" int32_t store_dense_gather(NativeStore* store, const uint64_t* ids, size_t count,
                                      uint8_t* dst, size_t record_bytes) {
  if (store == nullptr) return to_code32(EngineError::kIoFailed);
  uint64_t dst_len;
  if (__builtin_mul_overflow(uint64_t{count}, uint64_t{record_bytes}, &dst_len)) {
    return to_code32(EngineError::kStoreFull);
  }
  if (count == 0) return 0;
  if (ids == nullptr) return to_code32(EngineError::kIoFailed);
  if (dst == nullptr && dst_len > 0) return to_code32(EngineError::kBufferTooSmall);
  Status done;
  if (store->codec == kCodecRaw) {
    // Straight into dst; every record must fill its slot exactly, so a record
    // of another length is refused before anything is read.
    ReadPlacement placement{.exact_len = record_bytes};
    done = read_stored_records(*store, ids, count, {dst, static_cast<size_t>(dst_len)}, placement);
  } else {
    done = gather_compressed(*store, ids, count, dst, dst_len, record_bytes);
  }
  return done ? 0 : to_code32(done.error());
}
