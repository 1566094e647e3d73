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
#include "engine/store.h"

namespace vantrel::engine {

// A staged batch of at least one record: lengths and offsets per record, and
// the staging area they point into.
struct StagedBatch {
  std::span<const RecordLength> lengths;
  std::span<const uint64_t> offsets;
  std::span<const uint8_t> staging;
};

// A raw batch of at least one record, whose stored bytes are the caller's
// own bytes: the commit writes them from where they lie, which must stay
// readable and unchanged until it returns. Dense rows lie back to back from
// `rows` (each lengths[i].raw_len long); with `rows` null record i is the
// header, then the values of parts[i].
struct RawBatch {
  std::span<const RecordLength> lengths;
  const uint8_t* rows = nullptr;
  const RaggedAppendPart* parts = nullptr;
};

// Both return the first record id of the batch. On failure the store's count
// and sizes are those before the call. Through a handle inherited across
// fork() both fail before they take store_lock (store_changes_allowed).
Result<uint64_t> store_commit(NativeStore& store, const StagedBatch& batch);
Result<uint64_t> store_commit(NativeStore& store, const RawBatch& batch);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_COMMIT_H_
