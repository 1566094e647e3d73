// The instance layouts of Executor and Store and the guard through which
// every store method uses its native handle.
#ifndef VANTREL_STORE_OBJECTS_H_
#define VANTREL_STORE_OBJECTS_H_

#include <Python.h>

#include <cstdint>

#include "engine/store.h"
#include "handle_gate.h"

namespace vantrel::store {

// Thread contract: `handle` is written before the gate opens and after it is
// shut and idle; between those moments it is only read, by admitted calls.
struct ExecutorObject {
  PyObject_HEAD
  HandleGate gate;
  NativeExecutor* handle;
};

// Thread contract: as for ExecutorObject; `executor`, `codec` and
// `data_shards` are set before the object is shared (`executor` is cleared
// only by the garbage collector, which runs with the world stopped).
struct StoreObject {
  PyObject_HEAD
  HandleGate gate;
  NativeStore* handle;
  PyObject* executor;
  uint8_t codec;
  uint8_t data_shards;
};

// A method's self; the function layer has checked its type.
inline ExecutorObject* as_executor(PyObject* self) {
  return reinterpret_cast<ExecutorObject*>(self);
}
inline StoreObject* as_store(PyObject* self) { return reinterpret_cast<StoreObject*>(self); }

// One call of a store method that uses the handle. While it lives the handle
// stays open, and this thread is marked as inside a call on the store (by
// its gate entry), so that a close reached from Python code run during the
// call (an allocator, an error class) is refused instead of waiting for
// itself.
class StoreCall {
 public:
  // Raises ValueError "store is closed" when the store is not open.
  explicit StoreCall(StoreObject* store);
  StoreCall(const StoreCall&) = delete;
  StoreCall& operator=(const StoreCall&) = delete;

  explicit operator bool() const { return static_cast<bool>(entry_); }
  NativeStore* handle() const { return store_->handle; }

  // True when this thread is inside a call on `store`.
  static bool running_on_this_thread(const StoreObject* store) {
    return GateEntry::held_by_this_thread(store->gate) > 0;
  }

 private:
  StoreObject* store_;
  GateEntry entry_;
};

}  // namespace vantrel::store

#endif  // VANTREL_STORE_OBJECTS_H_
