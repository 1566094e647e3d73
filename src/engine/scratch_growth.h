// Growth of a scratch buffer whose old contents nobody reads again.
#ifndef VANTREL_ENGINE_SCRATCH_GROWTH_H_
#define VANTREL_ENGINE_SCRATCH_GROWTH_H_

#include <cstdint>

#include "engine/errors.h"
#include "engine/scratch.h"

namespace vantrel::engine {

// Makes the node's buffer at least `size` bytes: a shorter one is resized to
// exactly `size` in place when the allocator allows, else replaced by a new
// allocation without copying. On failure the node keeps its old buffer.
Status scratch_grow_discarding(ScratchNode& node, uint64_t size);

// A task's own node (never pooled): its buffer and contexts are freed when
// the task ends.
class TaskLocalScratch {
 public:
  explicit TaskLocalScratch(Allocator allocator) { node_.allocator = allocator; }
  TaskLocalScratch(const TaskLocalScratch&) = delete;
  TaskLocalScratch& operator=(const TaskLocalScratch&) = delete;
  ~TaskLocalScratch() { scratch_deinit(node_); }
  ScratchNode& node() { return node_; }

 private:
  ScratchNode node_;
};

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_SCRATCH_GROWTH_H_
