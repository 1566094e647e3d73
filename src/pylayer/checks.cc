/*
 * Decides whether an argument may stand in for a given type and words the TypeErrors; None passes
 * each check, so a caller that can't use None has to refuse it itself.
 */
#include "pylayer/checks.h"

namespace vantrel::py {

bool arg_type_ok(PyObject* o, PyTypeObject* type, const char* name, bool exact) {
  if (o == Py_None) return true;
  if (exact ? Py_IS_TYPE(o, type) : PyObject_TypeCheck(o, type)) return true;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, type->tp_name, Py_TYPE(o)->tp_name);
  return false;
}

void raise_cannot_convert(PyObject* o, PyTypeObject* expected) {
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name,
               expected->tp_name);
}

}  // namespace vantrel::py
