// Positional reads of one task: through an io_uring ring of the executor's
// pool when one can be had, with every request in flight at once (on data
// that is not in memory the queue depth wins), else one positional read loop
// after the other. Both give the same outcomes and bytes.
#include "engine/read_batch.h"

#include <algorithm>

#include "engine/ring_pool.h"
#include "engine/ring_reads.h"

namespace vantrel::engine {

ReadPath read_path_of(int fd) { return ring_suits_file(fd, 0) ? ReadPath::kRing : ReadPath::kPlain; }

void read_batch(NativeExecutor& executor, std::span<const ReadRequest> requests,
                std::span<ReadOutcome> outcomes, ReadPath path) {
  if (requests.empty()) return;
  size_t at = 0;
  if (RingLease lease = path == ReadPath::kRing ? ring_acquire(executor) : RingLease{}) {
    // A ring holds kReadBatchMax reads; a longer batch goes in parts.
    while (at < requests.size()) {
      const size_t n = std::min(kReadBatchMax, requests.size() - at);
      const bool healthy =
          read_through_ring(lease.ring(), requests.subspan(at, n), outcomes.subspan(at, n));
      at += n;
      if (!healthy) {
        lease.discard();
        break;
      }
    }
  }
  for (; at < requests.size(); ++at) outcomes[at] = read_remaining(requests[at], 0);
}

}  // namespace vantrel::engine
