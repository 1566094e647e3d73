#include "pylayer/traceback.h"

#include <frameobject.h>

#include "pylayer/ref.h"

namespace vantrel::py {

void add_traceback(const char* funcname, const char* filename) {
  // Frame creation must not see the pending exception; it is put back before
  // the entry is added to its traceback.
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
  Ref code(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, funcname, 1)));
  Ref globals(PyDict_New());
  Ref frame;
  if (code && globals) {
    frame.reset(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
  }
  PyErr_Clear();  // a failure to build the entry leaves the original exception alone
  PyErr_SetRaisedException(exc);
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace vantrel::py
