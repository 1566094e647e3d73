// Array refusals shared by the methods of the module.
#include "arrays.h"

#include <cstring>

#include "pylayer/checks.h"
#include "pylayer/ref.h"
#include "store_module.h"

namespace vantrel::store {

// Checks the NumPy arrays that go to and from the engine, copies one where its values must hold
// still, and allocates new ones. The checking helpers describe their demands (item size, kinds,
// writability, least byte length) to the shared check and hand back its array, or null when it
// refuses. The 64-bit reader adds a scan for negatives, and the copying helper expects an array
// that has passed that reader, since it copies 8 contiguous bytes per entry.
PyArrayObject* source_array(PyObject* o, const char* name) {
  return py::checked_array(o, {.name = name});
}

PyArrayObject* byte_array(PyObject* o, const char* name) {
  return py::checked_array(o, {.name = name, .itemsize = 1, .kinds = "u", .what = "bytes (uint8)"});
}

PyArrayObject* u64_array(PyObject* o, const char* name, const char* what, bool refuse_negative) {
  PyArrayObject* a = py::checked_array(o, {.name = name, .itemsize = 8, .kinds = "ui", .what = what});
  // Only a signed array needs the scan below, because an unsigned one cannot hold a negative
  // value; a refused array also leaves here, as null.
  if (a == nullptr || !refuse_negative || PyArray_DESCR(a)->kind == 'u') return a;
  const char* data = static_cast<const char*>(PyArray_DATA(a));
  npy_intp count = PyArray_SIZE(a);
  for (npy_intp i = 0; i < count; ++i) {
    int64_t v;
    std::memcpy(&v, data + 8 * i, 8);
    if (v < 0) {
      PyErr_Format(g.builtins.value_error, "%s holds a negative value", name);
      return nullptr;
    }
  }
  return a;
}

HeapArray<uint64_t> u64_copy(PyArrayObject* a, uint64_t count, const char* name) {
  if (static_cast<uint64_t>(PyArray_SIZE(a)) != count) {
    PyErr_Format(g.builtins.value_error, "%s changed size during the call", name);
    return nullptr;
  }
  HeapArray<uint64_t> copy = make_heap_array<uint64_t>(count);
  if (!copy) {
    PyErr_NoMemory();
    return nullptr;
  }
  // The product cannot wrap, because make_heap_array has already refused a count whose byte size
  // overflows.
  std::memcpy(copy.get(), PyArray_DATA(a), 8 * count);
  return copy;
}

PyArrayObject* i32_array(PyObject* o, const char* name) {
  return py::checked_array(
      o, {.name = name, .itemsize = 4, .kinds = "i", .what = "signed 32-bit offsets (int32)"});
}

PyArrayObject* destination_array(PyObject* o, const char* name, uint64_t min_bytes) {
  return py::checked_array(o, {.name = name, .writable = true, .min_bytes = min_bytes});
}

// A count whose byte size would wrap asks for UINT64_MAX bytes instead: for 2^61 entries 8 * count
// would be 0, and an empty array would pass the size check.
PyArrayObject* u64_destination(PyObject* o, const char* name, uint64_t count) {
  return py::checked_array(o, {.name = name,
                               .writable = true,
                               .itemsize = 8,
                               .kinds = "ui",
                               .what = "8-byte integers (uint64)",
                               .min_bytes = count > UINT64_MAX / 8 ? UINT64_MAX : 8 * count});
}

PyObject* numpy_empty(PyObject* count, PyObject* dtype_name) {
  py::Ref np(module_global(g.names.np));
  if (!np) return nullptr;
  py::Ref empty(PyObject_GetAttr(np.get(), g.names.empty));
  if (!empty) return nullptr;
  py::Ref dtype(PyObject_GetAttr(np.get(), dtype_name));
  if (!dtype) return nullptr;
  py::Ref kwargs(PyDict_New());
  if (!kwargs || PyDict_SetItem(kwargs.get(), g.names.dtype, dtype.get()) < 0) return nullptr;
  py::Ref args(PyTuple_Pack(1, count));
  if (!args) return nullptr;
  py::Ref out(PyObject_Call(empty.get(), args.get(), kwargs.get()));
  if (!out) return nullptr;
  if (!PyObject_TypeCheck(out.get(), g.ndarray)) {
    py::raise_cannot_convert(out.get(), g.ndarray);
    return nullptr;
  }
  return out.release();
}

}  // namespace vantrel::store
