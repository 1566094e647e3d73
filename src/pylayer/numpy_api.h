// NumPy's array interface for extension modules, imported once per module.
//
// Include this header (not numpy/arrayobject.h) to use PyArray_* accessors.
#ifndef VANTREL_PYLAYER_NUMPY_API_H_
#define VANTREL_PYLAYER_NUMPY_API_H_

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL vantrel_ARRAY_API
#ifndef VANTREL_NUMPY_API_DEFINE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstdint>

namespace vantrel::py {

// Imports the array interface (numpy._core._multiarray_umath, or
// numpy.core._multiarray_umath after ModuleNotFoundError), requiring ABI
// version <= 0x2000000, feature version >= 0x11 and little-endian byte order.
// On failure: ImportError beginning "numpy.core.multiarray failed to import".
bool import_numpy_api();

// Byte length of an array's data: element size times element count.
inline uint64_t array_nbytes(PyArrayObject* a) {
  return static_cast<uint64_t>(PyArray_ITEMSIZE(a)) * static_cast<uint64_t>(PyArray_SIZE(a));
}

}  // namespace vantrel::py

#endif  // VANTREL_PYLAYER_NUMPY_API_H_
