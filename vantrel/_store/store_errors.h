// How native failures become Python exceptions.
#ifndef VANTREL_STORE_STORE_ERRORS_H_
#define VANTREL_STORE_STORE_ERRORS_H_

#include <Python.h>

#include <cstdint>

namespace vantrel::store {

// Raises the module's current PellarkError(code) (looked up by name now).
// Always leaves an exception set.
void raise_pellark(int64_t code);

// The result check of native calls: a negative code raises PellarkError with
// a "_check" traceback entry and returns false; 0 or more returns true.
bool check_code(int64_t code);

// Raises `type` (one of the kept builtins) with a message.
void raise_message(PyObject* type, const char* message);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_STORE_ERRORS_H_
