// The _dlpack module: multi-phase initialisation, the namespace, and the
// module globals that the class reads at the moment of use.
#include <Python.h>

#include <cstdio>

#include "messages.h"
#include "names.h"
#include "tensor.h"
#include "pylayer/function.h"
#include "pylayer/module_definition.h"
#include "pylayer/module_init.h"
#include "pylayer/ref.h"
#include "pylayer/traceback.h"

namespace vantrel::dlpack {
namespace {

using py::Ref;

// fill_module completes the module that module_global later reads through once.module, so the
// value is looked up at each call and may still be null.
py::ModuleOnce once{"_dlpack", kModuleName, kModuleFile};

struct NameEntry {
  PyObject** slot;
  const char* text;
};

constexpr const char* kDtypeParams[] = {"dtype"};
constexpr const char* kStreamParams[] = {"stream"};
constexpr const char* kStateParams[] = {"__pyx_state"};
// The order here is the order in which the body indexes its arguments: unpickle_tensor reads
// args[0] as the class, args[1] as the version and args[2] as the state.
constexpr const char* kUnpickleParams[] = {"__pyx_type", "__pyx_checksum", "__pyx_state"};

// Read-only after the execution step interned their parameter names.
py::FunctionSpec dl_dtype_spec{
    .sig = {"_dl_dtype", kDtypeParams, 1},
    .qualname = "_dl_dtype",
    .impl = dl_dtype,
    .doc = "Map a numpy dtype to its (DLDataTypeCode, bits) pair.",
};
py::FunctionSpec unpickle_spec{
    .sig = {"__pyx_unpickle_DLTensor", kUnpickleParams, 3},
    .qualname = "__pyx_unpickle_DLTensor",
    .impl = unpickle_tensor,
};
py::FunctionSpec host_view_spec{
    .sig = {"_host_view", {}, 0},
    .qualname = "DLTensor._host_view",
    .impl = host_view,
    .kind = py::FunctionKind::kMethod,
    .self_name = "self",
    .self_type = &tensor_type,
    .doc = "Return the retained CPU mapping for internal synchronous I/O.",
};
py::FunctionSpec dlpack_device_spec{
    .sig = {"__dlpack_device__", {}, 0},
    .qualname = "DLTensor.__dlpack_device__",
    .impl = dlpack_device,
    .kind = py::FunctionKind::kMethod,
    .self_name = "self",
    .self_type = &tensor_type,
};
// No argument is required: the default for `stream` comes from the one-item tuple that fill_module
// passes to make().
py::FunctionSpec dlpack_spec{
    .sig = {"__dlpack__", kStreamParams, 0},
    .qualname = "DLTensor.__dlpack__",
    .impl = dlpack_export,
    .kind = py::FunctionKind::kMethod,
    .self_name = "self",
    .self_type = &tensor_type,
};
// reduce_tensor casts self with tensor_of and does not check it, so self_type has to stay set
// here, as it does for the other methods.
py::FunctionSpec reduce_spec{
    .sig = {"__reduce_cython__", {}, 0},
    .qualname = "DLTensor.__reduce_cython__",
    .impl = reduce_tensor,
    .kind = py::FunctionKind::kMethod,
    .self_name = "self",
    .self_type = &tensor_type,
};
py::FunctionSpec setstate_spec{
    .sig = {"__setstate_cython__", kStateParams, 1},
    .qualname = "DLTensor.__setstate_cython__",
    .impl = setstate_tensor,
    .kind = py::FunctionKind::kMethod,
    .self_name = "self",
    .self_type = &tensor_type,
};

PyObject* make(py::FunctionSpec& spec, PyObject* defaults = nullptr) {
  return py::make_function(spec, kModuleName, defaults);
}

// Sets a class attribute, stealing `value`; the class is immutable to Python code.
bool set_class_attr(const char* name, PyObject* value) {
  // Ownership is taken before the null test, so `value` is released on both outcomes; the dict
  // keeps a reference of its own. A null `value` means that making it failed with an exception
  // pending, which lets callers pass the result of make() directly.
  Ref owned(value);
  if (!owned || PyDict_SetItemString(tensor_type.tp_dict, name, owned.get()) < 0) return false;
  // Writing to tp_dict goes round the type's own attribute setter, so the method cache has to be
  // told. Without this call a lookup could still return the earlier result.
  PyType_Modified(&tensor_type);
  return true;
}

// Steps 4 to 10 of the execution step; false with an exception set (or not).
bool fill_module(PyObject* module) {
  // Names come first because the later steps and the method bodies use the slots of `names`
  // without testing them for null.
  if (!intern_names()) return false;

  // The type must be ready before anything below writes to its tp_dict or looks up attributes on
  // it.
  if (!ready_tensor_type()) return false;
  if (!py::add_attr(module, "DLTensor", Py_NewRef(reinterpret_cast<PyObject*>(&tensor_type)))) {
    return false;
  }
  // Made once and kept for the life of the process: an import retried after a
  // failure finds __reduce__ and __setstate__ installed and binds the same
  // objects as their aliases again.
  static PyObject* reduce = nullptr;
  static PyObject* setstate = nullptr;
  // A failed make() leaves the static null, so a later import attempt tries again; a successful
  // one is reused.
  if (reduce == nullptr) reduce = make(reduce_spec);
  if (reduce == nullptr) return false;
  if (setstate == nullptr) setstate = make(setstate_spec);
  if (setstate == nullptr) return false;
  // On a retry the class already has a __reduce__ that differs from object's, so install_pickling
  // returns true without writing. Reusing the two statics keeps the aliases set below identical to
  // what was installed the first time.
  if (!install_pickling(&tensor_type, reduce, setstate)) return false;

  if (!py::add_attr(module, "np", PyImport_ImportModule("numpy"))) return false;
  if (!add_device_constants(module) || !add_dtype_table(module)) return false;
  if (!py::add_attr(module, "_dl_dtype", make(dl_dtype_spec))) return false;

  // The default for the single optional parameter of __dlpack__: a call without `stream` gets
  // None.
  Ref no_stream(PyTuple_Pack(1, Py_None));
  if (!no_stream) return false;
  // The chain stops at the first failure, so no later function is made while an exception is
  // pending. The last two attributes take Py_NewRef because set_class_attr consumes a reference
  // and the statics must outlive it.
  if (!set_class_attr("_host_view", make(host_view_spec)) ||
      !set_class_attr("__dlpack_device__", make(dlpack_device_spec)) ||
      !set_class_attr("__dlpack__", make(dlpack_spec, no_stream.get())) ||
      !set_class_attr("__reduce_cython__", Py_NewRef(reduce)) ||
      !set_class_attr("__setstate_cython__", Py_NewRef(setstate))) {
    return false;
  }
  return py::add_attr(module, "__pyx_unpickle_DLTensor", make(unpickle_spec));
}

constexpr char kModuleDoc[] =
    "DLPack-managed tensor: the single gather return contract.\n"
    "\n"
    "Host and device gathers both hand back a DLTensor, which the framework\n"
    "consumes with from_dlpack (numpy.from_dlpack, torch.from_dlpack,\n"
    "jax.dlpack.from_dlpack). The backing memory is owned by the tensor and is\n"
    "released only when the consuming framework drops the imported view.\n"
    "\n"
    "The module mirrors the DLPack ABI, device and dtype codes included, so it\n"
    "needs no DLPack header to build.";

py::ModuleDefinition<once, fill_module> definition("_dlpack", kModuleDoc);

}  // namespace

Names names;

bool intern_names() {
  // Each entry pairs the address of a slot with its text, so one loop can fill the whole struct. A
  // new field in Names needs an entry here, or it stays null.
  const NameEntry entries[] = {
      {&names.np, "np"},
      {&names.kDLCPU, "kDLCPU"},
      {&names.dl_dtype, "_dl_dtype"},
      {&names.device_codes, "_DEVICE_CODES"},
      {&names.unpickle, "__pyx_unpickle_DLTensor"},
      {&names.dtype, "dtype"},
      {&names.flags, "flags"},
      {&names.c_contiguous, "C_CONTIGUOUS"},
      {&names.shape, "shape"},
      {&names.ndim, "ndim"},
      {&names.nbytes, "nbytes"},
      {&names.size, "size"},
      {&names.ndarray, "ndarray"},
      {&names.shares_memory, "shares_memory"},
      {&names.integer, "integer"},
      {&names.reshape, "reshape"},
      {&names.array_interface, "__array_interface__"},
      {&names.data, "data"},
      {&names.fields, "fields"},
      {&names.subdtype, "subdtype"},
      {&names.metadata, "metadata"},
      {&names.itemsize, "itemsize"},
      {&names.isnative, "isnative"},
      {&names.kind, "kind"},
      {&names.dict, "__dict__"},
      {&names.update, "update"},
      {&names.new_, "__new__"},
      {&names.device, "device"},
      {&names.empty, ""},
  };
  for (const NameEntry& e : entries) {
    // A slot that is already filled is kept, so a retry continues where an earlier attempt failed:
    // if the sixth string could not be made, the next call skips five and starts there. It also
    // avoids overwriting a reference that is already held.
    if (*e.slot != nullptr) continue;
    *e.slot = PyUnicode_InternFromString(e.text);
    if (*e.slot == nullptr) return false;
  }
  return true;
}

PyObject* module_global(PyObject* name) {
  // After a failed import the class stays reachable (object.__subclasses__())
  // although no module namespace is recorded: its globals are then undefined.
  PyObject* value = nullptr;
  // The lookup gives 1 when found, 0 when absent and -1 on an error; `value` is null in the last
  // two cases.
  int found = once.module == nullptr
                  ? 0
                  : PyDict_GetItemRef(PyModule_GetDict(once.module), name, &value);
  // Only 0 becomes a NameError. After -1 an exception is already pending and must not be replaced.
  if (found == 0) PyErr_Format(PyExc_NameError, msg::kUndefined, name);
  return value;
}

PyObject* call_global(PyObject* name, PyObject* arg) {
  // The reference is held across the call, so code that rebinds the global while it runs cannot
  // free the function being called.
  Ref function(module_global(name));
  if (!function) return nullptr;
  return PyObject_CallOneArg(function.get(), arg);
}

int compare(PyObject* a, PyObject* b, int op) {
  // PyObject_RichCompareBool would treat an object as equal to itself without asking it; here a
  // NaN compared with itself by Py_EQ gives 0. The truth test of the result can fail too, which
  // also yields -1.
  Ref result(PyObject_RichCompare(a, b, op));
  if (!result) return -1;
  return PyObject_IsTrue(result.get());
}

void add_entry(const char* qualname) {
  char full[160];
  // Output is cut to 159 characters plus the terminator. The prefix "vantrel._dlpack." takes 16,
  // which leaves 143 for `qualname`.
  std::snprintf(full, sizeof full, "%s.%s", kModuleName, qualname);
  py::add_traceback(full, kModuleFile);
}

PyObject* traced(PyObject* result, const char* qualname) {
  // Meant to wrap a return value: ownership passes straight through, and a null result must come
  // with an exception pending for the entry to attach to.
  if (result == nullptr) add_entry(qualname);
  return result;
}

}  // namespace vantrel::dlpack

// The import system looks for PyInit_ followed by the last part of the module name, and that part
// begins with an underscore, hence the two in a row.
PyMODINIT_FUNC PyInit__dlpack() { return vantrel::dlpack::definition.init(); }
