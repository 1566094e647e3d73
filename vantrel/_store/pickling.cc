// The refusal of pickling and copying for Executor and Store: their native
// handles have no Python form.
#include "store_module.h"

namespace vantrel::store {
namespace {

PyObject* refuse_pickling(PyObject* self, PyObject* const*) {
  bool is_store = PyObject_TypeCheck(self, g.store_type);
  PyErr_SetString(g.builtins.type_error,
                  is_store ? "self.handle cannot be converted to a Python object for pickling"
                           : "no default __reduce__ due to non-trivial __cinit__");
  return nullptr;
}

constexpr const char* kStateParams[] = {"state"};

// One pair of specs per class, so that tracebacks name the class.
struct RefusalSpecs {
  py::FunctionSpec reduce;
  py::FunctionSpec setstate;
};
RefusalSpecs g_executor_refusal{
    method_spec("__reduce__", "Executor.__reduce__", {}, refuse_pickling),
    method_spec("__setstate__", "Executor.__setstate__", kStateParams, refuse_pickling)};
RefusalSpecs g_store_refusal{
    method_spec("__reduce__", "Store.__reduce__", {}, refuse_pickling),
    method_spec("__setstate__", "Store.__setstate__", kStateParams, refuse_pickling)};

}  // namespace

bool install_pickling_refusal(PyTypeObject* type) {
  RefusalSpecs& specs = type == g.store_type ? g_store_refusal : g_executor_refusal;
  return add_method(type, "__reduce__", specs.reduce) &&
         add_method(type, "__setstate__", specs.setstate);
}

}  // namespace vantrel::store
