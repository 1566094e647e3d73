// Argument binding shared by every function and method of the three modules.
//
// Parameters are positional-or-keyword. Violations raise TypeError:
//   "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
//       with "exactly", "at least" or "at most";
//   "%s() got an unexpected keyword argument '%U'";
//   "%s() got multiple values for keyword argument '%U'";
//   "%.200s() keywords must be strings".
// Too many positional arguments are reported first, then the first keyword
// that names no free parameter, then the first required parameter missing.
#ifndef VANTREL_PYLAYER_ARGS_H_
#define VANTREL_PYLAYER_ARGS_H_

#include <Python.h>

#include <cstddef>
#include <span>

namespace vantrel::py {

// A parameter list. `params` are interned once (intern_params) and then only
// read, so one Signature serves every thread.
struct Signature {
  const char* name;                      // shown in messages ("__cinit__", "open")
  std::span<const char* const> params;   // names in order
  size_t required;                       // the first `required` have no default
  PyObject** interned = nullptr;         // filled by intern_params, params.size() entries
};

// Interns the parameter names; call once at module initialisation.
bool intern_params(Signature& sig);

// Binds vectorcall arguments into `out` (borrowed references, one per
// parameter; a missing optional one stays null). False with TypeError set.
bool bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, std::span<PyObject*> out);

// The same for a tuple and an optional dict (tp_new and tp_init).
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs,
                std::span<PyObject*> out);

}  // namespace vantrel::py

#endif  // VANTREL_PYLAYER_ARGS_H_
