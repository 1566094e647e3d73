// PellarkError, the module's exception for native failures, and the check of
// native results.
#include "store_errors.h"

#include "pylayer/ref.h"
#include "pylayer/traceback.h"
#include "store_module.h"

namespace vantrel::store {
namespace {

// PellarkError.__init__(self, code): a plain function, so `self` counts.
PyObject* pellark_init(PyObject*, PyObject* const* args) {
  PyObject* self = args[0];
  PyObject* code = args[1];
  // Read from the module at each call, so a rebound _ERRORS takes effect for later errors.
  py::Ref errors(module_global(g.names.errors));
  if (!errors) return nullptr;
  py::Ref number(PyObject_Format(code, g.empty_str));
  if (!number) return nullptr;
  py::Ref prefix(PyUnicode_FromString("unknown pellark error "));
  if (!prefix) return nullptr;
  // Built before the lookup, even for known codes, because it is passed as the default of `get`.
  // Code -3 has no entry in the initial table and gives "unknown pellark error -3".
  py::Ref fallback(PyUnicode_Concat(prefix.get(), number.get()));
  if (!fallback) return nullptr;
  py::Ref message(PyObject_CallMethodObjArgs(errors.get(), g.names.get, code, fallback.get(),
                                             nullptr));
  if (!message) return nullptr;
  // The two-argument form of super is needed because a native function has no class cell. It names
  // the class made at import, so rebinding PellarkError in the module does not change where the
  // parent lookup starts.
  py::Ref parent(PyObject_CallFunctionObjArgs(g.builtins.super, g.pellark_class, self, nullptr));
  if (!parent) return nullptr;
  py::Ref done(PyObject_CallMethodObjArgs(parent.get(), g.names.init, message.get(), nullptr));
  if (!done) return nullptr;
  if (PyObject_SetAttr(self, g.names.code, code) < 0) return nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kInitParams[] = {"self", "code"};
py::FunctionSpec g_init_spec{
    .sig = {.name = "__init__", .params = kInitParams, .required = 2},
    .qualname = "PellarkError.__init__",
    .impl = pellark_init,
    .kind = py::FunctionKind::kFunction,
};

}  // namespace

void raise_message(PyObject* type, const char* message) { PyErr_SetString(type, message); }

// Calls whatever the module's PellarkError is now with the code. If a step fails, the exception of
// that step stays set instead, so the caller returns with an error in either case.
void raise_pellark(int64_t code) {
  py::Ref cls(module_global(g.names.pellark_error));
  if (!cls) return;
  py::Ref number(PyLong_FromLongLong(code));
  if (!number) return;
  py::Ref error(PyObject_CallOneArg(cls.get(), number.get()));
  if (!error) return;
  // The rules of `raise <expression>`: a class is instantiated, an instance raised.
  if (PyExceptionClass_Check(error.get())) {
    PyErr_SetNone(error.get());
    return;
  }
  if (!PyExceptionInstance_Check(error.get())) {
    raise_message(g.builtins.type_error, "exceptions must derive from BaseException");
    return;
  }
  // Takes over the reference, hence the release.
  PyErr_SetRaisedException(error.release());
}

// Accepts zero and positive results, so byte counts and record ids can be checked as well as plain
// status codes. The added traceback entry makes the failure appear under the name _check.
bool check_code(int64_t code) {
  if (code >= 0) return true;
  raise_pellark(code);
  py::add_traceback("vantrel._store._check", kFileName);
  return false;
}

// Calls `type(name, bases, namespace)` with RuntimeError as the only base, so lookup_builtins must
// have run before. Returns a new reference, or null with an exception set.
PyObject* make_pellark_error_class() {
  py::Ref init(make_module_function(g_init_spec));
  if (!init) return nullptr;
  py::Ref ns(Py_BuildValue("{s:s,s:s,s:O}", "__module__", kModuleName, "__qualname__",
                           "PellarkError", "__init__", init.get()));
  if (!ns) return nullptr;
  return PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", "PellarkError",
                               g.builtins.runtime_error, ns.get());
}

}  // namespace vantrel::store
