// The ring layer of a build without liburing: no ring can be made, so every
// reader takes the plain path.
#include <cerrno>

#include "engine/platform/uring.h"
#include "engine/platform/uring_hook.h"

namespace vantrel::engine {

SysResult<Ring*> ring_create(const Allocator&, unsigned) {
  if (int e = ring_injected(RingOp::kSetup)) return std::unexpected(e);
  return std::unexpected(ENOSYS);
}

int rings_refused() { return ENOSYS; }
void refuse_rings(int) {}
void ring_destroy(const Allocator&, Ring*) {}
void ring_forget(const Allocator&, Ring*) {}
bool ring_suits_file(int, uint64_t) { return false; }
bool ring_queue_read(Ring&, int, uint8_t*, uint32_t, uint64_t, uint64_t) { return false; }
SysResult<unsigned> ring_submit(Ring&, unsigned) { return std::unexpected(ENOSYS); }
void ring_wait(Ring&) {}
size_t ring_take(Ring&, std::span<RingCompletion>) { return 0; }

}  // namespace vantrel::engine
