// What the files of vantrel._store share: the process-wide objects made by
// the module's initialisation, the lookups of module-level names at the moment
// of use, and the registration hooks of each file.
//
// Thread contract: every pointer below is written once by the execution step
// of the import (under the interpreter's import lock) and only read after it.
#ifndef VANTREL_STORE_STORE_MODULE_H_
#define VANTREL_STORE_STORE_MODULE_H_

#include <Python.h>

#include <span>

#include "pylayer/function.h"
#include "pylayer/module_init.h"

namespace vantrel::store {

inline constexpr const char* kModuleName = "vantrel._store";
inline constexpr const char* kFileName = "vantrel/_store";

extern py::ModuleOnce g_once;

// Interned names, made once so that lookups cost no string building.
struct Names {
  PyObject* np;
  PyObject* errors;        // "_ERRORS"
  PyObject* tags;          // "_TAGS"
  PyObject* pellark_error; // "PellarkError"
  PyObject* max_schema_len;
  PyObject* empty;
  PyObject* dtype;
  PyObject* uint8;
  PyObject* uint64;
  PyObject* get;
  PyObject* init;          // "__init__"
  PyObject* code;
  PyObject* acquire;
  PyObject* size;
  PyObject* view;
};

// The built-in objects that the module calls or raises, looked up once.
struct Builtins {
  PyObject* runtime_error;
  PyObject* super;
  PyObject* value_error;
  PyObject* range;
  PyObject* overflow_error;
  PyObject* type_error;
  PyObject* file_not_found_error;
  PyObject* memory_error;
  PyObject* import_error;
};

struct Globals {
  PyObject* module_dict = nullptr;    // namespace that module-level lookups read
  PyObject* builtins_dict = nullptr;  // fallback of those lookups
  PyTypeObject* ndarray = nullptr;
  PyTypeObject* executor_type = nullptr;
  PyTypeObject* store_type = nullptr;
  PyObject* pellark_class = nullptr;  // the class made at import (for super())
  PyObject* empty_str = nullptr;
  Names names{};
  Builtins builtins{};
};

extern Globals g;

// The current binding of `name` in the module namespace, else among the
// builtins; NameError when neither has it. New reference or null.
PyObject* module_global(PyObject* name);

// The spec of a method (self or cls left out of the argument counts).
constexpr py::FunctionSpec method_spec(const char* name, const char* qualname,
                                       std::span<const char* const> params,
                                       py::FunctionImpl impl,
                                       py::FunctionKind kind = py::FunctionKind::kMethod) {
  return {.sig = {.name = name, .params = params, .required = params.size()},
          .qualname = qualname,
          .impl = impl,
          .kind = kind,
          .self_name = kind == py::FunctionKind::kClassMethod ? "cls" : "self"};
}

// Installs __reduce__ and __setstate__ on Executor or Store, both raising the
// class's TypeError.
bool install_pickling_refusal(PyTypeObject* type);

// Makes a function object of this module (traceback entries, __module__).
PyObject* make_module_function(py::FunctionSpec& spec, PyObject* defaults = nullptr);
// Makes one and stores it in `type` under `name`; `classmethod` wraps it.
bool add_method(PyTypeObject* type, const char* name, py::FunctionSpec& spec,
                bool classmethod = false, PyObject* defaults = nullptr);

// Registration hooks, called by the execution step in the module's order.
PyTypeObject* make_executor_type();
PyTypeObject* make_store_type();
PyObject* make_pellark_error_class();
bool add_executor_methods(PyTypeObject* type);
bool add_store_lifecycle_methods(PyTypeObject* type);  // open, create
bool add_store_accessors(PyTypeObject* type);          // length, codec, data_shards, close
extern py::FunctionSpec g_dense_gather_spec;
extern py::FunctionSpec g_dense_append_spec;
extern py::FunctionSpec g_ragged_gather_spec;
extern py::FunctionSpec g_ragged_append_spec;
extern py::FunctionSpec g_build_dict_spec;

}  // namespace vantrel::store

#endif  // VANTREL_STORE_STORE_MODULE_H_
