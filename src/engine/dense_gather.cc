// store_dense_gather: records of one size into one caller buffer.
#include "engine/compressed_gather.h"
#include "engine/format.h"
#include "engine/native_store.h"
#include "engine/owned_array.h"
#include "engine/records.h"

namespace vantrel::engine {
namespace {

// Compressed codecs: find every record once, then read and decode in one
// fan-out, each task through scratch of its own.
Status gather_compressed(NativeStore& store, const uint64_t* ids, uint64_t count, uint8_t* dst,
                         uint64_t dst_len, uint64_t record_bytes) {
  if (count >= kSignedCountLimit) return fail(EngineError::kStoreFull);
  if (count >= kGatherRecordsLimit) return fail(EngineError::kOutOfMemory);
  OwnedArray<FoundRecord> found(store.executor->allocator);
  if (!found.allocate(count, 8)) return fail(EngineError::kOutOfMemory);
  if (auto looked_up = lookup_entries(store, ids, found.span()); !looked_up) return looked_up;
  if (auto total = check_stored_total(found.span()); !total) return total;
  return gather_frames(store, found.span(), DenseDecodeTarget{dst, dst_len, record_bytes});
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
