// The scratch pool: nodes handed back by finished operations, most recent first.
#include "engine/scratch.h"

#include "engine/node_pool.h"
#include "engine/zstd_memory.h"

namespace vantrel::engine {
namespace {

// A node keeps what the next holder is likely to reuse: a buffer of at most
// kScratchKeepLimit bytes and contexts no larger than that. A context grows
// with the frames it buffered (a window is as large as a frame declares), so
// one damaged frame must not leave its reservation in the pool.
void drop_oversized(ScratchNode& node) {
  if (node.capacity > kScratchKeepLimit) {
    node.allocator.free(node.buffer, node.capacity, 1);
    node.buffer = nullptr;
    node.capacity = 0;
  }
  if (node.cctx != nullptr && ZSTD_sizeof_CCtx(node.cctx) > kScratchKeepLimit) {
    ZSTD_freeCCtx(node.cctx);
    node.cctx = nullptr;
  }
  if (node.dctx != nullptr && ZSTD_sizeof_DCtx(node.dctx) > kScratchKeepLimit) {
    ZSTD_freeDCtx(node.dctx);
    node.dctx = nullptr;
  }
}

NodeList<ScratchNode> nodes_of(NativeExecutor& executor) {
  return {executor.pool_head, executor.pool_count};
}

}  // namespace

Result<ScratchNode*> scratch_acquire(NativeExecutor& executor) {
  ScratchNode* node = pool_pop(executor, nodes_of(executor));
  if (node != nullptr) return node;
  node = executor.allocator.make<ScratchNode>();
  if (node == nullptr) return fail(EngineError::kOutOfMemory);
  node->allocator = executor.allocator;
  return node;
}

void scratch_return(NativeExecutor& executor, ScratchNode* node) {
  if (node == nullptr) return;
  drop_oversized(*node);
  scratch_recycle(executor, node);
}

void scratch_release(NativeExecutor& executor, ScratchNode* node) {
  if (node == nullptr) return;
  drop_oversized(*node);
  if (node->cctx != nullptr) ZSTD_CCtx_reset(node->cctx, ZSTD_reset_session_and_parameters);
  if (node->dctx != nullptr) ZSTD_DCtx_reset(node->dctx, ZSTD_reset_session_and_parameters);
  scratch_recycle(executor, node);
}

void scratch_recycle(NativeExecutor& executor, ScratchNode* node) {
  if (node == nullptr) return;
  if (!pool_push(executor, nodes_of(executor), node)) scratch_destroy(executor, node);
}

void scratch_deinit(ScratchNode& node) {
  node.allocator.free(node.buffer, node.capacity, 1);
  ZSTD_freeCCtx(node.cctx);
  ZSTD_freeDCtx(node.dctx);
  node.buffer = nullptr;
  node.capacity = 0;
  node.cctx = nullptr;
  node.dctx = nullptr;
}

void scratch_destroy(NativeExecutor& executor, ScratchNode* node) {
  if (node == nullptr) return;
  scratch_deinit(*node);
  executor.allocator.destroy(node);
}

Result<ZSTD_DCtx*> node_dctx(ScratchNode& node) {
  if (node.dctx == nullptr) {
    node.dctx = ZSTD_createDCtx_advanced(zstd_memory(&node.allocator));
    if (node.dctx == nullptr) return fail(EngineError::kOutOfMemory);
  }
  return node.dctx;
}

Result<ZSTD_CCtx*> node_cctx(ScratchNode& node) {
  if (node.cctx == nullptr) {
    node.cctx = ZSTD_createCCtx_advanced(zstd_memory(&node.allocator));
    if (node.cctx == nullptr) return fail(EngineError::kOutOfMemory);
  }
  return node.cctx;
}

}  // namespace vantrel::engine
