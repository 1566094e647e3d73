/*
 * Turns a Python object into an array pointer that meets the caller's stated needs, or returns
 * null with a Python exception set. The checks run in a fixed order, from object type through
 * layout and element type to size, and the first that fails picks the exception.
 */
#include "pylayer/array_checks.h"

#include <cstring>

namespace vantrel::py {

PyArrayObject* checked_array(PyObject* o, const ArrayNeeds& needs) {
  if (o == nullptr || o == Py_None) {
    PyErr_Format(PyExc_TypeError, "%s must be a numpy.ndarray, not None", needs.name);
    return nullptr;
  }
  if (!PyArray_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s must be a numpy.ndarray, not %.200s", needs.name,
                 Py_TYPE(o)->tp_name);
    return nullptr;
  }
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  // Callers can then treat the data as one flat block; a stepped view such as a[::2] over several
  // elements is refused.
  if (!PyArray_IS_C_CONTIGUOUS(a)) {
    PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", needs.name);
    return nullptr;
  }
  if (needs.writable && !PyArray_ISWRITEABLE(a)) {
    PyErr_Format(PyExc_ValueError, "%s is read-only", needs.name);
    return nullptr;
  }
  // An itemsize of 0 or null kinds leaves that property unchecked. With itemsize 8 and kinds "iu",
  // int64 and uint64 pass while float64 and int32 are refused.
  bool size_ok = needs.itemsize == 0 || PyArray_ITEMSIZE(a) == needs.itemsize;
  bool kind_ok = needs.kinds == nullptr || std::strchr(needs.kinds, PyArray_DESCR(a)->kind) != nullptr;
  if (!size_ok || !kind_ok) {
    PyErr_Format(PyExc_TypeError, "%s must hold %s", needs.name,
                 needs.what ? needs.what : "elements of another type");
    return nullptr;
  }
  // Elements read or written as machine integers need machine order and alignment.
  if (needs.kinds != nullptr) {
    if (!PyArray_ISNOTSWAPPED(a)) {
      PyErr_Format(PyExc_ValueError, "%s must be in native byte order", needs.name);
      return nullptr;
    }
    if (!PyArray_ISALIGNED(a)) {
      PyErr_Format(PyExc_ValueError, "%s must be aligned", needs.name);
      return nullptr;
    }
  }
  // Raw bytes written over object references would crash whoever reads them next.
  if (needs.writable && PyDataType_REFCHK(PyArray_DESCR(a))) {
    PyErr_Format(PyExc_TypeError, "%s must hold plain data, not Python objects", needs.name);
    return nullptr;
  }
  // Compared last; a min_bytes of 0 lets an empty array through.
  uint64_t have = array_nbytes(a);
  if (have < needs.min_bytes) {
    PyErr_Format(PyExc_ValueError, "%s is too small: %llu bytes needed, %llu available", needs.name,
                 static_cast<unsigned long long>(needs.min_bytes),
                 static_cast<unsigned long long>(have));
    return nullptr;
  }
  // This is the pointer passed in, with no reference added, so the caller must keep the object
  // alive while using it.
  return a;
}

}  // namespace vantrel::py
