// Argument type tests shared by the modules.
#ifndef VANTREL_PYLAYER_CHECKS_H_
#define VANTREL_PYLAYER_CHECKS_H_

#include <Python.h>

namespace vantrel::py {

// True when `o` is None or an instance of `type` (exactly `type` when `exact`);
// otherwise TypeError "Argument '%.200s' has incorrect type (expected %.200s,
// got %.200s)" and false.
bool arg_type_ok(PyObject* o, PyTypeObject* type, const char* name, bool exact = false);

// TypeError "Cannot convert %.200s to %.200s" for a result of the wrong type.
void raise_cannot_convert(PyObject* o, PyTypeObject* expected);

}  // namespace vantrel::py

#endif  // VANTREL_PYLAYER_CHECKS_H_
