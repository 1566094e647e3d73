// The two ways of carrying out a batch of positional reads: through one
// io_uring ring with every request in flight at once, and the positional
// read loop, which also finishes whatever a failing ring leaves undone.
#ifndef VANTREL_ENGINE_RING_READS_H_
#define VANTREL_ENGINE_RING_READS_H_

#include <cstdint>
#include <span>

#include "engine/platform/uring.h"
#include "engine/read_batch.h"

namespace vantrel::engine {

// Reads the bytes of `request` from `done` on with the positional read loop.
ReadOutcome read_remaining(const ReadRequest& request, uint64_t done);

// Reads every request through the ring; false when the ring itself failed
// or the kernel refused a read as unsupported or invalid (the plain loop
// then finished the requests, and the ring must not be used again; after a
// refusal no ring serves reads in the process, see refuse_rings). No read is
// in flight on return.
// Precondition (asserted in debug builds): at most kReadBatchMax requests,
// the ring's depth and the range of its tags; as many outcomes as requests.
bool read_through_ring(Ring& ring, std::span<const ReadRequest> requests,
                       std::span<ReadOutcome> outcomes);

// Test seam: the most bytes one submitted read asks for (at least 1), so
// that tests see the kernel complete reads in parts; 0 restores the default.
void set_ring_read_limit(uint32_t bytes);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_RING_READS_H_
