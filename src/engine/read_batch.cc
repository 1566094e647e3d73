// Positional reads of one task: through an io_uring ring of the executor's
// pool when one can be had, with every request in flight at once (on data
// that is not in memory the queue depth wins), else one positional read loop
// after the other. Both give the same outcomes and bytes.
#include "engine/read_batch.h"

#include "engine/ring_pool.h"
#include "engine/ring_reads.h"

namespace vantrel::engine {

void read_batch(NativeExecutor& executor, std::span<const ReadRequest> requests,
                std::span<ReadOutcome> outcomes) {
  if (requests.empty()) return;
  if (RingLease lease = ring_acquire(executor)) {
    if (!read_through_ring(lease.ring(), requests, outcomes)) lease.discard();
    return;
  }
  for (size_t i = 0; i < requests.size(); ++i) outcomes[i] = read_remaining(requests[i], 0);
}

}  // namespace vantrel::engine
