/*
 * Wraps a static FunctionSpec in a callable Python object. make_function fills the object once; a
 * call then enters through function_vectorcall, which has call_bound check self, bind the
 * arguments and fill in defaults before it runs spec.impl, and which adds a traceback entry when
 * the result is null. Attribute access, signature and pickling read the same spec and the strings
 * stored beside it.
 */
#include "pylayer/function.h"

#include <structmember.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "pylayer/ref.h"
#include "pylayer/traceback.h"

namespace vantrel::py {
namespace {

// Immutable after make_function, so any number of threads may call it.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Borrowed: function_dealloc leaves it alone.
  FunctionSpec* spec;
  // This and the object fields below are owned references, dropped in function_dealloc.
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* defaults;    // tuple or None
  PyObject* trace_code;  // of the traceback entries, "vantrel._store.Store.open"
};

// Size of the stack array in call_bound; make_function refuses longer parameter lists, so the span
// over that array stays inside it.
constexpr size_t kMaxParams = 16;

bool self_ok(const FunctionSpec& spec, PyObject* self) {
  if (spec.self_type == nullptr) return true;
  // For a class method self is itself a type, so the test is for a subclass; for a method it is
  // for an instance.
  bool ok = spec.kind == FunctionKind::kClassMethod
                ? PyType_Check(self) &&
                      PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(self), spec.self_type)
                : PyObject_TypeCheck(self, spec.self_type);
  if (!ok) {
    PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object",
                 spec.sig.name, spec.self_type->tp_name, Py_TYPE(self)->tp_name);
  }
  return ok;
}

// Returns a new reference, or null with an exception set, to which function_vectorcall then adds
// the traceback entry.
PyObject* call_bound(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionSpec& spec = *f->spec;
  // nargsf may carry a flag bit besides the count; the macro masks it off.
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* self = nullptr;
  if (spec.kind != FunctionKind::kFunction) {
    if (nargs == 0) {
      PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", f->qualname);
      return nullptr;
    }
    self = args[0];
    if (!self_ok(spec, self)) return nullptr;
    // Drops self so that binding counts only the signature's parameters. Keyword values follow the
    // positional ones, and args + nargs still points at the first of them, since one goes up as
    // the other goes down.
    ++args;
    --nargs;
  }
  PyObject* bound[kMaxParams];
  std::span<PyObject*> out(bound, spec.sig.params.size());
  if (!bind_vector(spec.sig, args, nargs, kwnames, out)) return nullptr;
  if (f->defaults != Py_None) {
    Py_ssize_t ndef = PyTuple_GET_SIZE(f->defaults);
    // Defaults belong to the last parameters: with 5 parameters and 2 defaults, first is 3, so
    // out[3] takes default 0 and out[4] default 1.
    Py_ssize_t first = static_cast<Py_ssize_t>(out.size()) - ndef;
    for (Py_ssize_t i = first; i < static_cast<Py_ssize_t>(out.size()); ++i) {
      // Only slots still null after binding are filled. The reference is borrowed from the tuple,
      // which the function object keeps alive.
      if (out[i] == nullptr) out[i] = PyTuple_GET_ITEM(f->defaults, i - first);
    }
  }
  return spec.impl(self, bound);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(callable);
  PyObject* result = call_bound(f, args, nargsf, kwnames);
  if (result == nullptr) add_traceback(f->trace_code);
  return result;
}

// Stored in a class, the function binds like a Python function.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // A lookup on the class passes a null obj and gets the function itself; a lookup on an instance
  // gets a bound method that puts obj in front of the arguments.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_get_doc(PyObject* self, void*) {
  const char* doc = reinterpret_cast<FunctionObject*>(self)->spec->doc;
  if (doc == nullptr) Py_RETURN_NONE;
  return PyUnicode_FromString(doc);
}

// Builds an inspect.Signature anew on each access, from one Parameter per name collected in a
// list. A failure at any step returns null with the exception of that step.
PyObject* function_get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  const FunctionSpec& spec = *f->spec;
  Ref inspect(PyImport_ImportModule("inspect"));
  if (!inspect) return nullptr;
  Ref parameter(PyObject_GetAttrString(inspect.get(), "Parameter"));
  Ref signature(PyObject_GetAttrString(inspect.get(), "Signature"));
  if (!parameter || !signature) return nullptr;
  Ref kind(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
  Ref params(PyList_New(0));
  if (!kind || !params) return nullptr;
  auto add = [&](const char* name, PyObject* default_value) {
    Ref args(Py_BuildValue("(sO)", name, kind.get()));
    // Without a default the keyword is left out altogether, so the Parameter counts as required;
    // passing None would instead make None the default.
    Ref kwargs(default_value ? Py_BuildValue("{sO}", "default", default_value) : PyDict_New());
    if (!args || !kwargs) return false;
    Ref p(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
    return p && PyList_Append(params.get(), p.get()) == 0;
  };
  // The spec's signature leaves out self, so it is put in front here; inspect removes the first
  // parameter again for a bound method.
  if (spec.kind != FunctionKind::kFunction &&
      !add(spec.self_name ? spec.self_name : "self", nullptr)) {
    return nullptr;
  }
  Py_ssize_t n = static_cast<Py_ssize_t>(spec.sig.params.size());
  // Aligns defaults with the last parameters, as call_bound does. Without defaults it equals n,
  // which no index reaches.
  Py_ssize_t first_default = f->defaults == Py_None ? n : n - PyTuple_GET_SIZE(f->defaults);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* d = i >= first_default ? PyTuple_GET_ITEM(f->defaults, i - first_default) : nullptr;
    if (!add(spec.sig.params[i], d)) return nullptr;
  }
  return PyObject_CallOneArg(signature.get(), params.get());
}

// Pickled by reference, as the module attribute or class attribute it is.
PyObject* function_reduce(PyObject* self, PyObject*) {
  // pickle reads a string returned by __reduce__ as the name of a global and looks it up in the
  // object's __module__.
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyObject* function_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<function %U.%U>", f->module, f->qualname);
}

// The type is not tracked by the garbage collector, so PyObject_Free is the counterpart of the
// PyObject_New in make_function. The fields may be null if make_function failed halfway.
void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_XDECREF(f->name);
  Py_XDECREF(f->qualname);
  Py_XDECREF(f->module);
  Py_XDECREF(f->defaults);
  Py_XDECREF(f->trace_code);
  PyObject_Free(self);
}

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {"__defaults__", Py_T_OBJECT_EX, offsetof(FunctionObject, defaults), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__doc__", function_get_doc, nullptr, nullptr, nullptr},
    {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The method descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without creating a
// bound method, which has to give the same result as function_descr_get. tp_call goes through the
// same vectorcall pointer, so both ways of calling end in function_vectorcall.
PyTypeObject FunctionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "vantrel_function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_IMMUTABLETYPE,
    .tp_methods = function_methods,
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
};

}  // namespace

PyObject* make_function(FunctionSpec& spec, const char* module_name, PyObject* defaults) {
  // The first limit protects the array in call_bound; the second keeps the params.first() call
  // below within the span, where a larger count would be undefined behaviour.
  if (spec.sig.params.size() > kMaxParams || spec.trace_argcount > spec.sig.params.size()) {
    PyErr_SetString(PyExc_SystemError, "too many parameters for a native function");
    return nullptr;
  }
  // PyType_Ready returns at once for a type that is already ready, so it can run for each function
  // made.
  if (PyType_Ready(&FunctionType) < 0 || !intern_params(spec.sig)) return nullptr;
  // "vantrel._store.Store.open" in the file "vantrel/_store"
  char trace_name[256];
  char file[128];
  // snprintf cuts names that don't fit, so an overlong name only shortens the traceback entry.
  std::snprintf(trace_name, sizeof trace_name, "%s.%s", module_name, spec.qualname);
  std::snprintf(file, sizeof file, "%s", module_name);
  // Replaces the first dot only: "a.b.c" becomes "a/b.c".
  if (char* dot = std::strchr(file, '.')) *dot = '/';
  auto* f = PyObject_New(FunctionObject, &FunctionType);
  if (f == nullptr) return nullptr;
  // From here on an early return frees the object through function_dealloc.
  Ref owned(reinterpret_cast<PyObject*>(f));
  f->vectorcall = function_vectorcall;
  f->spec = &spec;
  f->name = PyUnicode_FromString(spec.sig.name);
  f->qualname = PyUnicode_FromString(spec.qualname);
  f->module = PyUnicode_FromString(module_name);
  // Null becomes None, so the readers of this field need to test for None only.
  f->defaults = Py_NewRef(defaults ? defaults : Py_None);
  f->trace_code =
      make_traceback_code(trace_name, file, spec.sig.params.first(spec.trace_argcount));
  // Tested only after every field is assigned: PyObject_New leaves them uninitialised, and a
  // return between the assignments would make function_dealloc drop garbage pointers.
  if (!f->name || !f->qualname || !f->module || !f->trace_code) return nullptr;
  return owned.release();
}

}  // namespace vantrel::py
