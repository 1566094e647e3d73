// Traceback entries for native functions, named "vantrel.<module>.<qualname>"
// in the file "vantrel/<module>".
#ifndef VANTREL_PYLAYER_TRACEBACK_H_
#define VANTREL_PYLAYER_TRACEBACK_H_

#include <Python.h>

#include <span>

namespace vantrel::py {

// The code object of one function's entries: `funcname` is the full dotted
// name ("vantrel._store.Store.open"), `filename` "vantrel/_store"; it takes
// `arg_names.size()` positional arguments of those names. New reference, or
// null with an exception set.
PyObject* make_traceback_code(const char* funcname, const char* filename,
                              std::span<const char* const> arg_names = {});

// Adds one entry made from `code` to the pending exception's traceback. A
// failure to build the entry leaves the exception as it was.
void add_traceback(PyObject* code);

// The same with a code object of no arguments made for this entry.
void add_traceback(const char* funcname, const char* filename);

}  // namespace vantrel::py

#endif  // VANTREL_PYLAYER_TRACEBACK_H_
