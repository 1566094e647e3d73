// Positional reads of one task, handed over together so that a reader able
// to keep many in flight at once does so; each read ends as the positional
// read loop ends it (a short transfer continues where it stopped, an
// interrupted call is retried).
#ifndef VANTREL_ENGINE_READ_BATCH_H_
#define VANTREL_ENGINE_READ_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/executor.h"
#include "engine/limits.h"

namespace vantrel::engine {

struct ReadRequest {
  int fd;
  uint8_t* buf;
  uint64_t len;
  uint64_t offset;
};

enum class ReadOutcome : uint8_t {
  kDone,    // every byte was read
  kShort,   // the file ended first
  kFailed,  // a read failed
};

// Whether a batch's files may be read through a ring: files that cannot be
// read without blocking (tmpfs, procfs) take the plain loop, since a ring
// would hand each of their reads to a kernel worker thread. Decided once per
// store, when its files are opened (read_path_of).
enum class ReadPath : uint8_t { kPlain, kRing };

// The path for files on the file system of `fd`.
ReadPath read_path_of(int fd);

// Reads every request whole and writes how it ended to outcomes[i]. Every
// request is attempted whatever became of the others; the buffers of the
// requests do not overlap; requests.size() == outcomes.size().
void read_batch(NativeExecutor& executor, std::span<const ReadRequest> requests,
                std::span<ReadOutcome> outcomes, ReadPath path);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_READ_BATCH_H_
