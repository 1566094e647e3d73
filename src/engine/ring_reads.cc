// Reads through a ring. Each request is queued whole; a completion that
// falls short of the rest is queued again for what is left, a completion of
// 0 bytes before the end means the file ended, and an interrupted or
// cancelled read is queued again, a few times, before the plain loop takes
// it over. A read the kernel refuses as unsupported or invalid ends the
// ring's part: the plain loop reads what is left of every request, so that
// such a kernel gives the plain loop's outcomes, not failures of its own.
// The test fault hook of the file layer is asked before every read queued,
// as the plain loop asks it before every call.
#include "engine/ring_reads.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>

#include "engine/contract.h"
#include "engine/platform/file.h"

namespace vantrel::engine {
namespace {

// One completion reports its byte count in 32 signed bits.
constexpr uint32_t kMostPerRead = 1u << 30;
constinit std::atomic<uint32_t> g_read_limit{kMostPerRead};

// Completions that say nothing of the file: a signal cut the read short, or
// the kernel gave it up (it cancels reads whose helper thread it could not
// start, which a storm of signals can cause; this engine cancels nothing).
bool retried(int32_t result) {
  return result == -EINTR || result == -EAGAIN || result == -ECANCELED;
}

// What a kernel says of a read, or a submission, that its rings cannot
// carry out at all (an operation it does not know, an argument it refuses).
// The plain loop's call has its own say on the same read.
bool refused_by_kernel(int error) { return error == EINVAL || error == EOPNOTSUPP; }

// Such completions of one request before the plain loop finishes it.
constexpr uint8_t kMostInterruptions = 8;
// Submissions refused (no resources, a signal) in a row while nothing is in flight.
constexpr int kMostRefusals = 8;

// The plain loop's first call asks for the whole request, which the kernel
// refuses when its end lies beyond the largest file offset; reads queued in
// parts would not see that.
bool within_file_offsets(const ReadRequest& r) {
  return r.len <= kMaxFileOffset && r.offset <= kMaxFileOffset - r.len;
}

enum class Stage : uint8_t { kToQueue, kQueued, kInFlight, kEnded };

struct Progress {
  uint64_t done = 0;
  Stage stage = Stage::kToQueue;
  uint8_t interruptions = 0;
};

class RingBatch {
 public:
  RingBatch(Ring& ring, std::span<const ReadRequest> requests, std::span<ReadOutcome> outcomes)
      : ring_(ring), requests_(requests), outcomes_(outcomes) {}

  bool run() {
    for (size_t i = 0; i < requests_.size(); ++i) {
      if (requests_[i].len == 0) end(i, ReadOutcome::kDone);
    }
    bool healthy = true;
    while (ended_ < requests_.size() && !refused_) {
      if (!queue_pending() || !submit()) {
        healthy = false;
        break;
      }
      if (in_flight_ > 0) reap();
    }
    healthy = healthy && !refused_;
    if (!healthy) finish_plainly();
    return healthy;
  }

 private:
  void end(size_t i, ReadOutcome outcome) {
    outcomes_[i] = outcome;
    progress_[i].stage = Stage::kEnded;
    ++ended_;
  }

  // False when the ring had no room, which the queue depth rules out.
  bool queue_pending() {
    const uint32_t limit = g_read_limit.load(std::memory_order_relaxed);
    for (size_t i = 0; i < requests_.size(); ++i) {
      Progress& p = progress_[i];
      const ReadRequest& r = requests_[i];
      if (p.stage != Stage::kToQueue) continue;
      if (injected_file_fault(FileOp::kRead) != 0 || !within_file_offsets(r)) {
        end(i, ReadOutcome::kFailed);
        continue;
      }
      const uint64_t left = r.len - p.done;
      const uint32_t len = left < limit ? static_cast<uint32_t>(left) : limit;
      if (!ring_queue_read(ring_, r.fd, r.buf + p.done, len, r.offset + p.done, i)) return false;
      p.stage = Stage::kQueued;
      queued_[queued_end_++] = static_cast<uint8_t>(i);
    }
    return true;
  }

  // Hands every queued read to the kernel, waiting for the completions of
  // all reads in flight; false when the ring failed.
  bool submit() {
    int refusals = 0;
    while (queued_begin_ < queued_end_) {
      const unsigned outstanding = static_cast<unsigned>(in_flight_ + queued_end_ - queued_begin_);
      auto taken = ring_submit(ring_, outstanding);
      if (taken && *taken > 0) {
        for (unsigned k = 0; k < *taken && queued_begin_ < queued_end_; ++k) {
          progress_[queued_[queued_begin_++]].stage = Stage::kInFlight;
          ++in_flight_;
        }
        continue;
      }
      if (!taken && taken.error() != EINTR && taken.error() != EAGAIN && taken.error() != EBUSY) {
        if (refused_by_kernel(taken.error())) refuse_rings(taken.error());
        return false;
      }
      // Nothing was taken. Completions waiting to be taken hold the kernel's resources.
      if (in_flight_ > 0) {
        reap();
      } else if (++refusals > kMostRefusals) {
        return false;
      }
    }
    queued_begin_ = queued_end_ = 0;
    return true;
  }

  // Takes the completions that are ready, first waiting for one when none is.
  void reap() {
    std::array<RingCompletion, kReadBatchMax> ready;
    size_t got = ring_take(ring_, ready);
    if (got == 0) {
      ring_wait(ring_);
      got = ring_take(ring_, ready);
    }
    for (size_t k = 0; k < got; ++k) complete(ready[k]);
  }

  void complete(const RingCompletion& c) {
    const size_t i = static_cast<size_t>(c.tag);
    Progress& p = progress_[i];
    --in_flight_;
    if (c.result > 0) {
      p.done += static_cast<uint64_t>(c.result);
      if (p.done >= requests_[i].len) {
        end(i, ReadOutcome::kDone);
      } else {
        p.stage = Stage::kToQueue;
      }
    } else if (c.result == 0) {
      end(i, ReadOutcome::kShort);
    } else if (retried(c.result)) {
      if (++p.interruptions > kMostInterruptions) {
        end(i, read_remaining(requests_[i], p.done));
      } else {
        p.stage = Stage::kToQueue;
      }
    } else if (refused_by_kernel(-c.result)) {
      // Left to the plain loop, with whatever else this batch has not read.
      refuse_rings(-c.result);
      refused_ = true;
      p.stage = Stage::kToQueue;
    } else {
      end(i, ReadOutcome::kFailed);
    }
  }

  // The ring failed: let every read in flight end (the buffers are the
  // caller's), then read what is left the plain way.
  void finish_plainly() {
    while (in_flight_ > 0) reap();
    for (size_t i = 0; i < requests_.size(); ++i) {
      const Progress& p = progress_[i];
      if (p.stage != Stage::kEnded) end(i, read_remaining(requests_[i], p.done));
    }
  }

  Ring& ring_;
  std::span<const ReadRequest> requests_;
  std::span<ReadOutcome> outcomes_;
  std::array<Progress, kReadBatchMax> progress_{};
  // Requests queued but not yet taken by the kernel, in the order queued.
  std::array<uint8_t, kReadBatchMax> queued_{};
  size_t queued_begin_ = 0;
  size_t queued_end_ = 0;
  size_t in_flight_ = 0;
  size_t ended_ = 0;
  // The kernel refused a read as unsupported or invalid.
  bool refused_ = false;
};

}  // namespace

ReadOutcome read_remaining(const ReadRequest& request, uint64_t done) {
  auto got = read_at(request.fd, {request.buf + done, static_cast<size_t>(request.len - done)},
                     request.offset + done);
  if (!got) return ReadOutcome::kFailed;
  return *got < request.len - done ? ReadOutcome::kShort : ReadOutcome::kDone;
}

bool read_through_ring(Ring& ring, std::span<const ReadRequest> requests,
                       std::span<ReadOutcome> outcomes) {
  VANTREL_ASSERT(requests.size() <= kReadBatchMax && outcomes.size() == requests.size());
  return RingBatch(ring, requests, outcomes).run();
}

void set_ring_read_limit(uint32_t bytes) {
  g_read_limit.store(bytes == 0 ? kMostPerRead : bytes, std::memory_order_relaxed);
}

}  // namespace vantrel::engine
