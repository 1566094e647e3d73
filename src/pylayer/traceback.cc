/*
 * Adds entries for native functions to the pending exception's traceback by creating an empty code
 * object, then a frame for it, and passing that frame to PyTraceBack_Here. One overload takes a
 * ready code object, the other builds one for a single use and delegates. If a step fails, the
 * original exception stays pending and only the entry is lost.
 */
#include "pylayer/traceback.h"

#include <frameobject.h>

#include "pylayer/ref.h"

namespace vantrel::py {

PyObject* make_traceback_code(const char* funcname, const char* filename,
                              std::span<const char* const> arg_names) {
  Ref code(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, funcname, 1)));
  if (!code || arg_names.empty()) return code.release();
  // The empty code's own instructions, with the arguments as its first locals.
  const auto count = static_cast<Py_ssize_t>(arg_names.size());
  Ref names(PyTuple_New(count));
  if (!names) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* name = PyUnicode_InternFromString(arg_names[static_cast<size_t>(i)]);
    if (name == nullptr) return nullptr;
    // Steals the reference to name. After an early return the tuple releases the items set so far.
    PyTuple_SET_ITEM(names.get(), i, name);
  }
  Ref replace(PyObject_GetAttrString(code.get(), "replace"));
  Ref no_args(PyTuple_New(0));
  // The argument count, local count and name tuple have to agree, or replace() refuses the code
  // object.
  Ref changes(Py_BuildValue("{s:n,s:n,s:i,s:O}", "co_argcount", count, "co_nlocals", count,
                            "co_flags", CO_OPTIMIZED | CO_NEWLOCALS, "co_varnames", names.get()));
  if (!replace || !no_args || !changes) return nullptr;
  return PyObject_Call(replace.get(), no_args.get(), changes.get());
}

void add_traceback(PyObject* code) {
  // Frame creation must not see the pending exception; it is put back before
  // the entry is added to its traceback.
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
  Ref frame;
  if (Ref globals(PyDict_New()); code != nullptr && globals) {
    frame.reset(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals.get(), nullptr)));
  }
  // Discards an error raised while making the frame, so that it can't replace the original
  // exception.
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

void add_traceback(const char* funcname, const char* filename) {
  if (!PyErr_Occurred()) return;
  PyObject* exc = PyErr_GetRaisedException();
  Ref code(make_traceback_code(funcname, filename));
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  // code may be null here; the other overload then adds no entry and puts the exception back.
  add_traceback(code.get());
}

}  // namespace vantrel::py
