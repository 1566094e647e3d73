// io_uring rings for positional reads: a thin layer over liburing, so that
// the engine keeps no liburing type in its own headers. Built without
// liburing, every ring_create fails with ENOSYS and callers read the plain way.
//
// Thread contract: a ring is used by one thread at a time; handing it to
// another thread needs the ordering of a mutex (the engine's ring pool).
#ifndef VANTREL_ENGINE_PLATFORM_URING_H_
#define VANTREL_ENGINE_PLATFORM_URING_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/platform/allocator.h"
#include "engine/platform/file.h"

namespace vantrel::engine {

struct Ring;

struct RingCompletion {
  uint64_t tag;
  int32_t result;  // bytes transferred, or a negated errno
};

// A ring with room for `depth` reads in flight at once. Fails with the
// errno of the setup (ENOSYS, EPERM, ENOMEM, EMFILE, ...), or EOPNOTSUPP
// when the kernel's rings cannot read (io_uring before 5.6 knows no plain
// read operation; the kernel is asked once per process). Once the kernel
// has refused rings for good (no io_uring, forbidden by sysctl or seccomp,
// no reads, or a read refused by refuse_rings) later calls fail at once
// without asking again.
SysResult<Ring*> ring_create(const Allocator& allocator, unsigned depth);
// The errno with which the kernel refused rings for good, or 0 while rings
// may serve reads. Pooled rings are not used again once it is set.
int rings_refused();
// A read on a ring was refused as unsupported or invalid (EINVAL,
// EOPNOTSUPP): a kernel that does so refuses every such read, so no ring
// serves reads in this process any more.
void refuse_rings(int error);
// Closes the ring and frees it; null is ignored. No read may be in flight.
void ring_destroy(const Allocator& allocator, Ring* ring);
// Frees a ring made by the parent of a forked process without touching the
// parent's shared ring memory (the child has none of it mapped).
void ring_forget(const Allocator& allocator, Ring* ring);

// Whether reads of the file can be tried without blocking, which lets the
// kernel serve a ring's reads of cached pages at once and wait for the
// others without a helper thread. Files that cannot (tmpfs, procfs, some
// network and FUSE file systems) would have every read handed to a kernel
// worker thread of the process; the plain loop reads them better. Asks the
// kernel with a 1-byte non-blocking read at `offset` into a byte of its own.
bool ring_suits_file(int fd, uint64_t offset);

// Queues a read of len bytes at offset into buf, reported with `tag`; false
// when the submission queue is full.
bool ring_queue_read(Ring& ring, int fd, uint8_t* buf, uint32_t len, uint64_t offset,
                     uint64_t tag);
// Hands the queued reads to the kernel and, when all of them were taken,
// waits until at least `wait` completions are ready. Returns how many
// queued reads the kernel took (the earliest queued first), or an errno
// (EINTR when a signal cut the wait short). A ring whose submission failed
// otherwise than with EINTR, EAGAIN or EBUSY must not be used again.
SysResult<unsigned> ring_submit(Ring& ring, unsigned wait);
// Blocks until at least one completion is ready. Only for a ring with reads
// in flight: the kernel posts their completions whatever becomes of the wait
// call, so a wait that fails for another reason than a signal polls instead.
void ring_wait(Ring& ring);
// Moves up to out.size() ready completions into out without waiting.
size_t ring_take(Ring& ring, std::span<RingCompletion> out);

// Test hook: when set, it is called before every ring setup and submission,
// for every completion taken, and when the kernel is asked whether rings can
// read; a nonzero errno it returns makes that call fail with it, that
// completion report it instead of what the read did, or the kernel's answer
// be that rings cannot read (which, as the kernel's, holds for the process).
enum class RingOp : uint8_t {
  kSetup,
  kSubmit,
  kComplete,
  kProbe,
};
using RingFaultHook = int (*)(RingOp op);
void set_ring_fault_hook(RingFaultHook hook);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_PLATFORM_URING_H_
