// Native function objects with the attributes Python code expects of a
// function: __name__, __qualname__, __module__, __doc__, __defaults__,
// __signature__, pickling by qualified name, and method binding when stored
// in a class. The object binds the arguments itself and adds the traceback
// entry "<module>.<qualname>" when the call fails.
#ifndef VANTREL_PYLAYER_FUNCTION_H_
#define VANTREL_PYLAYER_FUNCTION_H_

#include <Python.h>

#include "pylayer/args.h"

namespace vantrel::py {

// Receives the bound arguments, one per parameter (missing optional ones
// replaced by their defaults). `self` is the instance (or class) for methods
// and null for plain functions.
using FunctionImpl = PyObject* (*)(PyObject* self, PyObject* const* args);

enum class FunctionKind {
  // A plain function: every parameter is bound and counted in messages. Stored
  // in a class it binds like a Python function (its first parameter is then self).
  kFunction,
  // A method of an extension type: the first argument is self, which the
  // messages leave out; the remaining parameters are those of the Signature.
  kMethod,
  // The same with the class as first argument; the caller wraps the function
  // with PyClassMethod_New.
  kClassMethod,
};

struct FunctionSpec {
  Signature sig;
  const char* qualname;     // "Store.open", "build_dict"
  FunctionImpl impl;
  FunctionKind kind = FunctionKind::kFunction;
  const char* self_name = nullptr;  // "self" or "cls", for __signature__ of methods
  // For methods: self must be an instance (kMethod) or a subclass (kClassMethod)
  // of this type, so an unbound call with a foreign object is refused.
  PyTypeObject* self_type = nullptr;
  const char* doc = nullptr;  // __doc__; None when null
  // Arguments of the code object of its traceback entries, named after the
  // first parameters (at most their number).
  size_t trace_argcount = 0;
};

// Makes the function object. `module_name` is "vantrel._store", `defaults`
// the tuple of defaults of the last parameters (may be null; borrowed). The
// spec must outlive the function (a static of the module).
PyObject* make_function(FunctionSpec& spec, const char* module_name, PyObject* defaults);

}  // namespace vantrel::py

#endif  // VANTREL_PYLAYER_FUNCTION_H_
