// Traceback entries for native functions, named "vantrel.<module>.<qualname>"
// in the file "vantrel/<module>".
#ifndef VANTREL_PYLAYER_TRACEBACK_H_
#define VANTREL_PYLAYER_TRACEBACK_H_

#include <Python.h>

namespace vantrel::py {

// Adds one entry to the pending exception's traceback. `funcname` is the full
// dotted name ("vantrel._store.Store.open"), `filename` "vantrel/_store".
void add_traceback(const char* funcname, const char* filename);

}  // namespace vantrel::py

#endif  // VANTREL_PYLAYER_TRACEBACK_H_
