// The ring layer over liburing.
#include "engine/platform/uring.h"

#include <liburing.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "engine/platform/uring_hook.h"

namespace vantrel::engine {

struct Ring {
  io_uring uring;
};

namespace {

// The errno with which the kernel refused rings for good, or 0.
constinit std::atomic<int> g_refused{0};

bool refused_for_good(int e) { return e == ENOSYS || e == EPERM || e == EACCES || e == EINVAL; }

int setup(unsigned depth, io_uring& uring) {
  // Submission goes on past a read the kernel rejects at once, and
  // completions wait for the next system call instead of interrupting.
  io_uring_params params{};
  params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN;
  int rc = io_uring_queue_init_params(depth, &uring, &params);
  if (rc != -EINVAL) return rc;
  // Kernels before 5.19 refuse the flags.
  params = {};
  return io_uring_queue_init_params(depth, &uring, &params);
}

// What the kernel said of its rings' reads: the same for every ring of the
// process, so asked of the first ring only.
enum class Reads : uint8_t { kUnasked, kSupported, kMissing };
constinit std::atomic<Reads> g_reads{Reads::kUnasked};

// Kernels 5.1 to 5.5 make rings but know no plain read on them (every one
// would complete with EINVAL); they know no probe either, whose refusal
// (EINVAL) says as much, as a probe forbidden by seccomp does. Another
// failure (no memory) says nothing of the kernel: only this ring goes unused.
Reads ask_reads(io_uring& uring, int& failure) {
  if (ring_injected(RingOp::kProbe) != 0) return Reads::kMissing;
  // The kernel fills the entries asked for, which must come zeroed; ours is
  // the last one needed.
  constexpr unsigned kOps = IORING_OP_READ + 1;
  alignas(io_uring_probe) unsigned char space[sizeof(io_uring_probe) +
                                              kOps * sizeof(io_uring_probe_op)]{};
  auto* probe = reinterpret_cast<io_uring_probe*>(space);
  const int rc = io_uring_register_probe(&uring, probe, kOps);
  if (rc < 0 && refused_for_good(-rc)) return Reads::kMissing;
  if (rc < 0) {
    failure = -rc;
    return Reads::kUnasked;
  }
  return io_uring_opcode_supported(probe, IORING_OP_READ) ? Reads::kSupported : Reads::kMissing;
}

// 0 when the new ring can read, else the errno its creation fails with.
int check_reads(io_uring& uring) {
  Reads reads = g_reads.load(std::memory_order_relaxed);
  if (reads == Reads::kUnasked) {
    int failure = 0;
    reads = ask_reads(uring, failure);
    if (reads == Reads::kUnasked) return failure;
    g_reads.store(reads, std::memory_order_relaxed);
  }
  if (reads == Reads::kSupported) return 0;
  refuse_rings(EOPNOTSUPP);
  return EOPNOTSUPP;
}

}  // namespace

SysResult<Ring*> ring_create(const Allocator& allocator, unsigned depth) {
  if (int e = ring_injected(RingOp::kSetup)) return std::unexpected(e);
  if (int e = rings_refused()) return std::unexpected(e);
  Ring* ring = allocator.make<Ring>();
  if (ring == nullptr) return std::unexpected(ENOMEM);
  if (int rc = setup(depth, ring->uring); rc < 0) {
    allocator.destroy(ring);
    if (refused_for_good(-rc)) refuse_rings(-rc);
    return std::unexpected(-rc);
  }
  if (int e = check_reads(ring->uring)) {
    ring_destroy(allocator, ring);
    return std::unexpected(e);
  }
  // A forked child then has none of the ring's memory: it cannot disturb the
  // parent's reads even by mistake. Failing that, nothing is lost.
  (void)io_uring_ring_dontfork(&ring->uring);
  return ring;
}

int rings_refused() { return g_refused.load(std::memory_order_relaxed); }

void refuse_rings(int error) {
  int none = 0;
  g_refused.compare_exchange_strong(none, error, std::memory_order_relaxed);
}

void ring_destroy(const Allocator& allocator, Ring* ring) {
  if (ring == nullptr) return;
  io_uring_queue_exit(&ring->uring);
  allocator.destroy(ring);
}

void ring_forget(const Allocator& allocator, Ring* ring) {
  if (ring == nullptr) return;
  ::close(ring->uring.ring_fd);
  allocator.destroy(ring);
}

bool ring_suits_file(int fd, uint64_t offset) {
  if (offset > kMaxFileOffset) return false;
  uint8_t byte;
  iovec one{&byte, 1};
  ssize_t n;
  do {
    n = ::preadv2(fd, &one, 1, static_cast<off_t>(offset), RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  return n >= 0 || errno == EAGAIN;
}

bool ring_queue_read(Ring& ring, int fd, uint8_t* buf, uint32_t len, uint64_t offset,
                     uint64_t tag) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring.uring);
  if (sqe == nullptr) return false;
  io_uring_prep_read(sqe, fd, buf, len, offset);
  io_uring_sqe_set_data64(sqe, tag);
  return true;
}

SysResult<unsigned> ring_submit(Ring& ring, unsigned wait) {
  if (int e = ring_injected(RingOp::kSubmit)) return std::unexpected(e);
  int rc = io_uring_submit_and_wait(&ring.uring, wait);
  if (rc < 0) return std::unexpected(-rc);
  return static_cast<unsigned>(rc);
}

void ring_wait(Ring& ring) {
  for (;;) {
    io_uring_cqe* cqe = nullptr;
    int rc = io_uring_wait_cqe(&ring.uring, &cqe);
    if (rc == 0) return;
    if (rc != -EINTR) break;
  }
  while (io_uring_cq_ready(&ring.uring) == 0) {
    timespec pause{0, 50'000};
    ::nanosleep(&pause, nullptr);
  }
}

size_t ring_take(Ring& ring, std::span<RingCompletion> out) {
  io_uring_cqe* cqes[64];
  const unsigned want = static_cast<unsigned>(std::min<size_t>(out.size(), std::size(cqes)));
  const unsigned got = io_uring_peek_batch_cqe(&ring.uring, cqes, want);
  for (unsigned i = 0; i < got; ++i) {
    const int injected = ring_injected(RingOp::kComplete);
    out[i] = {io_uring_cqe_get_data64(cqes[i]), injected != 0 ? -injected : cqes[i]->res};
  }
  io_uring_cq_advance(&ring.uring, got);
  return got;
}

}  // namespace vantrel::engine
