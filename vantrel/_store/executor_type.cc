// Executor: owns one native executor.
#include <new>

#include "objects.h"
#include "pylayer/args.h"
#include "pylayer/ints.h"
#include "pylayer/ref.h"
#include "pylayer/traceback.h"
#include "store_errors.h"
#include "store_module.h"

namespace vantrel::store {
namespace {

constexpr const char* kLanesParams[] = {"lanes"};
py::Signature g_cinit_sig{.name = "__cinit__", .params = kLanesParams, .required = 1};

PyObject* executor_make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Ref self(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  auto* ex = reinterpret_cast<ExecutorObject*>(self.get());
  new (&ex->gate) HandleGate();
  ex->handle = nullptr;

  PyObject* bound[1] = {nullptr};
  if (!py::bind_tuple(g_cinit_sig, args, kwargs, bound)) return nullptr;
  std::optional<uint32_t> lanes = py::to_uint32(bound[0]);
  if (!lanes) return nullptr;
  int32_t code = -2;
  ex->handle = executor_create(*lanes, &code);
  if (ex->handle == nullptr) {
    raise_pellark(code);
    return nullptr;
  }
  ex->gate.claim();
  ex->gate.open();
  return self.release();
}

PyObject* executor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = executor_make(type, args, kwargs);
  if (self == nullptr) py::add_traceback("vantrel._store.Executor.__cinit__", kFileName);
  return self;
}

void executor_dealloc(PyObject* self) {
  auto* ex = reinterpret_cast<ExecutorObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  {
    py::SavedException saved;
    if (ex->handle != nullptr) {
      // Nothing else refers to the object, so no call can be in flight.
      executor_destroy(ex->handle);
      ex->handle = nullptr;
    }
  }
  ex->gate.~HandleGate();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* executor_close(PyObject* self, PyObject* const*) {
  ExecutorObject* ex = as_executor(self);
  if (!ex->gate.shut()) Py_RETURN_NONE;
  NativeExecutor* handle = ex->handle;
  {
    py::WithoutInterpreter released;
    // An open or create that was handed this executor may still be running
    // (in a child of fork(), only one of the forking thread's own).
    ex->gate.wait_idle();
    ex->handle = nullptr;
    // Stores still open keep the native executor until the last one closes.
    // In a child of fork(), a store that a thread of the parent was opening
    // or closing at the fork stays counted: the native executor is then
    // never freed there, a leak rather than a wait.
    executor_destroy(handle);
  }
  Py_RETURN_NONE;
}

py::FunctionSpec g_close_spec = method_spec("close", "Executor.close", {}, executor_close);

PyType_Slot g_executor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(executor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(executor_dealloc)},
    {0, nullptr},
};
PyType_Spec g_executor_spec{
    .name = "vantrel._store.Executor",
    .basicsize = sizeof(ExecutorObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .slots = g_executor_slots,
};

}  // namespace


PyTypeObject* make_executor_type() {
  if (!py::intern_params(g_cinit_sig)) return nullptr;
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_executor_spec));
}

bool add_executor_methods(PyTypeObject* type) { return add_method(type, "close", g_close_spec); }

}  // namespace vantrel::store
