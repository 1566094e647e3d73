// Defines the module's copy of NumPy's API table (each extension module
// links its own, kept apart by hidden visibility).
#define VANTREL_NUMPY_API_DEFINE
#include "pylayer/numpy_api.h"

#include "pylayer/ref.h"

namespace vantrel::py {

bool import_numpy_api() {
  if (_import_array() >= 0) return true;
  // The specific failure becomes the detail of the one ImportError callers see.
  Ref cause(PyErr_GetRaisedException());
  Ref detail(cause ? PyObject_Str(cause.get()) : nullptr);
  PyErr_Clear();
  if (detail) {
    PyErr_Format(PyExc_ImportError, "numpy.core.multiarray failed to import (%U)", detail.get());
  } else {
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
  }
  return false;
}

}  // namespace vantrel::py
