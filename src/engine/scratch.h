// The executor's pool of per-task scratch buffers and zstd contexts.
// A node is used by one holder at a time; the pool keeps at most lanes + 1
// nodes, and whatever of a node grew past kScratchKeepLimit (its buffer, or
// either context) is freed when the node comes back, so a pooled node never
// keeps more than that per part.
#ifndef VANTREL_ENGINE_SCRATCH_H_
#define VANTREL_ENGINE_SCRATCH_H_

#include <zstd.h>

#include <atomic>
#include <cstdint>

#include "engine/errors.h"
#include "engine/executor.h"
#include "engine/limits.h"

namespace vantrel::engine {

// The contexts are made through `allocator` (see node_dctx), which therefore
// never moves while they exist: pooled nodes live on the heap, task-local
// ones stay where they were built.
struct ScratchNode {
  Allocator allocator;
  uint8_t* buffer = nullptr;
  uint64_t capacity = 0;
  ZSTD_CCtx* cctx = nullptr;
  ZSTD_DCtx* dctx = nullptr;
  ScratchNode* next = nullptr;
};

Result<ScratchNode*> scratch_acquire(NativeExecutor& executor);
// Hands a node back with its contexts as its holder left them: for holders
// that never touch a context (staging and copy buffers).
void scratch_return(NativeExecutor& executor, ScratchNode* node);
// Hands a node back after resetting its contexts to zstd's defaults
// (dictionary dropped, parameters restored): for holders that decode.
void scratch_release(NativeExecutor& executor, ScratchNode* node);
// The last step of both: pools the node, or destroys it when the pool is full.
void scratch_recycle(NativeExecutor& executor, ScratchNode* node);
// Frees what a task-local node holds; the node itself stays.
void scratch_deinit(ScratchNode& node);
// Frees a pooled node with everything it holds.
void scratch_destroy(NativeExecutor& executor, ScratchNode* node);

// The node's contexts, made on first use through the node's allocator
// (kOutOfMemory when one cannot be; a later call tries again).
Result<ZSTD_DCtx*> node_dctx(ScratchNode& node);
Result<ZSTD_CCtx*> node_cctx(ScratchNode& node);

// Holds a pooled node for one scope and hands it back on every exit: with
// scratch_return (contexts kept as they are) or scratch_release (contexts
// reset).
class ScratchLease {
 public:
  enum class Mode { kReturn, kRelease };
  ScratchLease(NativeExecutor& executor, ScratchNode* node, Mode mode)
      : executor_(executor), node_(node), mode_(mode) {}
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ~ScratchLease() {
    if (node_ == nullptr) return;
    if (mode_ == Mode::kRelease) {
      scratch_release(executor_, node_);
    } else {
      scratch_return(executor_, node_);
    }
  }
  ScratchNode& node() const { return *node_; }

 private:
  NativeExecutor& executor_;
  ScratchNode* node_;
  Mode mode_;
};

// Runs body(node) with a pooled node that a task holds for its slice and
// releases (contexts reset) at the end; without a node the task records
// kOutOfMemory and produces nothing.
template <class Body>
void with_task_node(NativeExecutor& executor, std::atomic<int32_t>& first_error, Body&& body) {
  auto node = scratch_acquire(executor);
  if (!node) {
    record_failure(first_error, EngineError::kOutOfMemory);
    return;
  }
  ScratchLease lease(executor, *node, ScratchLease::Mode::kRelease);
  body(lease.node());
}

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_SCRATCH_H_
