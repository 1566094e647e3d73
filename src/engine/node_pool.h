// The executor's free lists of per-task nodes (scratch nodes, io_uring
// rings): most recently returned first, at most lanes + 1 kept, guarded by
// the executor's pool_mutex, which is held only for the push or the pop.
#ifndef VANTREL_ENGINE_NODE_POOL_H_
#define VANTREL_ENGINE_NODE_POOL_H_

#include <cstdint>

#include "engine/contract.h"
#include "engine/executor.h"

namespace vantrel::engine {

// One free list of an executor: its head and count fields.
template <class Node>
struct NodeList {
  Node*& head;
  uint32_t& count;
};

inline uint32_t pool_limit(uint32_t lanes) { return lanes == UINT32_MAX ? UINT32_MAX : lanes + 1; }

// The most recently pooled node, or null when the list is empty.
template <class Node>
Node* pool_pop(NativeExecutor& executor, NodeList<Node> list) {
  executor.pool_mutex.lock();
  Node* node = list.head;
  if (node != nullptr) {
    list.head = node->next;
    --list.count;
  }
  executor.pool_mutex.unlock();
  if (node != nullptr) node->next = nullptr;
  return node;
}

// Pools the node; false when the list is full and the caller must destroy it.
// Precondition: the node is not in the list (it came from pool_pop or is new).
template <class Node>
bool pool_push(NativeExecutor& executor, NodeList<Node> list, Node* node) {
  VANTREL_ASSERT(node != nullptr && node->next == nullptr);
  executor.pool_mutex.lock();
  VANTREL_ASSERT(node != list.head);
  const bool room = list.count < pool_limit(executor.lanes);
  if (room) {
    node->next = list.head;
    list.head = node;
    ++list.count;
  }
  executor.pool_mutex.unlock();
  return room;
}

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_NODE_POOL_H_
