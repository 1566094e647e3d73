// Read-only descriptors of a store's files for the tasks of a batch.
//
// Every read through a shared open file takes and drops a reference on it in
// the kernel, and with several reader threads that count's cache line bounces
// between them: at 8 threads it halves pread throughput. So each task index
// of a fan-out reads through open files of its own, made on first use from
// the handle's own descriptors. Their number is bounded per store and in the
// whole process, because they come out of the process's descriptor limit; a
// task index beyond the bound, or one whose file cannot be opened, reads
// through the shared one.
//
// A slot is opened and published under one process-wide lock, which the
// fork handlers hold across fork(): a child inherits every slot either
// published, with its descriptor, or not opened yet; never one that names a
// descriptor the child does not hold for that file.
#ifndef VANTREL_ENGINE_LANE_FILES_H_
#define VANTREL_ENGINE_LANE_FILES_H_

#include <cstdint>

#include "engine/native_store.h"

namespace vantrel::engine {

// The descriptor that task w of a batch reads "meta.qd" through.
int lane_meta_file(NativeStore& store, uint32_t w);
// The descriptor that task w of a batch reads shard s through.
int lane_shard_file(NativeStore& store, uint32_t w, unsigned s);
// Closes every descriptor opened for the tasks; no gather may be running.
void close_lane_files(NativeStore& store);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_LANE_FILES_H_
