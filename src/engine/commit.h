// The commit stage of an append: under store_lock it assigns the batch's
// record ids, writes the stored bytes to the shards and the index entries to
// "meta.qd", and only then publishes the new shard sizes and record count.
#ifndef VANTREL_ENGINE_COMMIT_H_
#define VANTREL_ENGINE_COMMIT_H_

#include <cstdint>
#include <span>

#include "engine/append.h"
#include "engine/errors.h"
#include "engine/native_store.h"

namespace vantrel::engine {

// A staged batch of at least one record: lengths and offsets per record, and
// the staging area they point into.
struct StagedBatch {
  std::span<const RecordLength> lengths;
  std::span<const uint64_t> offsets;
  std::span<const uint8_t> staging;
};

// Returns the first record id of the batch. On failure the store's count and
// sizes are those before the call.
Result<uint64_t> store_commit(NativeStore& store, const StagedBatch& batch);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_COMMIT_H_
