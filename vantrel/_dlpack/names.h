// Interned names and the module namespace that _dlpack reads at the moment of
// use: a caller that rebinds `np`, `kDLCPU`, `_dl_dtype`, `_DEVICE_CODES` or
// `__pyx_unpickle_DLTensor` changes what later calls see.
#ifndef VANTREL_DLPACK_NAMES_H_
#define VANTREL_DLPACK_NAMES_H_

#include <Python.h>

namespace vantrel::dlpack {

inline constexpr char kModuleName[] = "vantrel._dlpack";
inline constexpr char kModuleFile[] = "vantrel/_dlpack";

// Thread contract: filled once by the module's execution step (under the
// import lock, before any other code can reach the module) and only read
// afterwards; the strings are kept for the life of the process.
struct Names {
  // Module globals.
  PyObject* np;
  PyObject* kDLCPU;
  PyObject* dl_dtype;
  PyObject* device_codes;
  PyObject* unpickle;
  // Attributes and keys.
  PyObject* dtype;
  PyObject* flags;
  PyObject* c_contiguous;
  PyObject* shape;
  PyObject* ndim;
  PyObject* nbytes;
  PyObject* size;
  PyObject* ndarray;
  PyObject* shares_memory;
  PyObject* integer;
  PyObject* reshape;
  PyObject* array_interface;
  PyObject* data;
  PyObject* fields;
  PyObject* subdtype;
  PyObject* metadata;
  PyObject* itemsize;
  PyObject* isnative;
  PyObject* kind;
  PyObject* dict;
  PyObject* update;
  PyObject* new_;
  PyObject* device;
  PyObject* empty;  // ""
};

extern Names names;

// Interns every name; false with an exception set.
bool intern_names();

// A new reference to the module global `name`, or null with NameError.
PyObject* module_global(PyObject* name);

// Calls the module global `name` with one argument.
PyObject* call_global(PyObject* name, PyObject* arg);

// Truth of `a <op> b` with Python's rich comparison (no identity shortcut):
// 1, 0, or -1 with an exception set.
int compare(PyObject* a, PyObject* b, int op);

// Adds the traceback entry "vantrel._dlpack.<qualname>" to the pending exception.
void add_entry(const char* qualname);

// Returns `result`, adding the entry for `qualname` when it is null.
PyObject* traced(PyObject* result, const char* qualname);

}  // namespace vantrel::dlpack

#endif  // VANTREL_DLPACK_NAMES_H_
