#include "engine/lane_files.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "engine/platform/descriptor_budget.h"
#include "engine/platform/fork_guard.h"
#include "engine/platform/mutex.h"

namespace vantrel::engine {
namespace {

// The tasks' descriptors of every store in the process: within a quarter of
// the descriptor limit, and never above 256.
constinit DescriptorBudget g_lane_files(4, 256);

// Held while a slot is opened and published or the slots are closed, and
// across fork(). Opening is rare (the first use of each slot), so one lock
// for the process costs nothing measurable.
constinit Mutex g_slots_mutex;

void hold_slots() { g_slots_mutex.lock(); }
void release_slots() { g_slots_mutex.unlock(); }

constexpr ForkHandlers kSlotForkHandlers{hold_slots, release_slots, release_slots};
[[maybe_unused]] const bool g_fork_registered =
    register_fork_handlers(ForkStage::kLaneFiles, kSlotForkHandlers);

void release_lane_file(int fd) {
  ::close(fd);
  g_lane_files.release();
}

// Slot values: descriptor + 1, or one of these.
constexpr int kNotOpened = 0;
constexpr int kUnavailable = -1;

// Task w's files sit at slots [w * stride, (w + 1) * stride): "meta.qd", then
// the shards when every task index of the executor can have all of them.
struct LaneLayout {
  uint32_t lanes;
  uint32_t stride;
};

LaneLayout lane_layout(const NativeStore& store) {
  const uint32_t executor_lanes = store.executor->lanes;
  if (executor_lanes < 2) return {0, 1};
  const uint32_t with_shards = 1u + store.data_shards;
  if (uint64_t{executor_lanes} * with_shards <= kLaneFileSlots) {
    return {executor_lanes, with_shards};
  }
  return {std::min<uint32_t>(executor_lanes, kLaneFileSlots), 1};
}

// Slot value of a descriptor of the file `shared` refers to, counted against
// the budget; kUnavailable when the budget is spent or the file cannot be opened.
int open_lane_file(const Fd& shared) {
  if (!g_lane_files.reserve()) return kUnavailable;
  auto opened = reopen_read_only(shared);
  if (!opened) {
    g_lane_files.release();
    return kUnavailable;
  }
  return opened->release() + 1;
}

int lane_file(NativeStore& store, uint32_t w, uint32_t file, const Fd& shared) {
  const LaneLayout layout = lane_layout(store);
  if (w >= layout.lanes || file >= layout.stride) return shared.get();
  std::atomic<int>& slot = store.lane_fds[w * layout.stride + file];
  int held = slot.load(std::memory_order_acquire);
  if (held == kNotOpened) {
    // Two batches may reach the same slot at once: the first one opens it.
    std::lock_guard<Mutex> opening(g_slots_mutex);
    held = slot.load(std::memory_order_relaxed);
    if (held == kNotOpened) {
      held = open_lane_file(shared);
      slot.store(held, std::memory_order_release);
    }
  }
  return held > 0 ? held - 1 : shared.get();
}

}  // namespace

int lane_meta_file(NativeStore& store, uint32_t w) {
  return lane_file(store, w, 0, store.meta_file);
}

int lane_shard_file(NativeStore& store, uint32_t w, unsigned s) {
  return lane_file(store, w, 1 + s, store.shard_files[s]);
}

void close_lane_files(NativeStore& store) {
  std::lock_guard<Mutex> closing(g_slots_mutex);
  for (std::atomic<int>& slot : store.lane_fds) {
    int held = slot.exchange(kNotOpened, std::memory_order_relaxed);
    if (held > 0) release_lane_file(held - 1);
  }
}

}  // namespace vantrel::engine
