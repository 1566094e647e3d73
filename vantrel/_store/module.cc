// The frame of vantrel._store: its entry point, its initialisation in order
// and the module-level names that the other files read at the moment of use.
#include "pylayer/numpy_api.h"

#include "engine/limits.h"
#include "pylayer/function.h"
#include "pylayer/module_definition.h"
#include "pylayer/module_init.h"
#include "pylayer/ref.h"
#include "store_module.h"

namespace vantrel::store {

// Only failures of its own steps, from the NumPy import on, name "init vantrel._store".
py::ModuleOnce g_once{.short_name = "_store",
                      .full_name = kModuleName,
                      .file_name = kFileName,
                      .traced_from = py::ExecStep::kModule};
// Shared by the whole module and filled during initialisation; the names, types and builtins in it
// must be in place before any method runs.
Globals g;

// Resolves a name as Python code in the module would: module globals first, then builtins, then
// NameError. The result is a new reference that the caller must release.
PyObject* module_global(PyObject* name) {
  PyObject* value;
  int found = PyDict_GetItemRef(g.module_dict, name, &value);
  // The lookup gives 1 when found, 0 when absent and -1 on error; only 0 may go on to the
  // builtins, or a pending exception would be carried into the next lookup.
  if (found != 0) return found > 0 ? value : nullptr;
  found = PyDict_GetItemRef(g.builtins_dict, name, &value);
  if (found != 0) return found > 0 ? value : nullptr;
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

PyObject* make_module_function(py::FunctionSpec& spec, PyObject* defaults) {
  return py::make_function(spec, kModuleName, defaults);
}

// Wraps the spec in a function object and stores it on the type under `name`. The spec is modified
// and used by the function, so each one should serve a single type.
bool add_method(PyTypeObject* type, const char* name, py::FunctionSpec& spec, bool classmethod,
                PyObject* defaults) {
  // Methods refuse a foreign self when called through the class.
  if (spec.kind != py::FunctionKind::kFunction) spec.self_type = type;
  py::Ref function(make_module_function(spec, defaults));
  if (!function) return false;
  if (classmethod) {
    // The classmethod object holds its own reference to the function, so the one held here can be
    // replaced.
    function.reset(PyClassMethod_New(function.get()));
    if (!function) return false;
  }
  return PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, function.get()) == 0;
}

namespace {

// Interned names let dictionary lookups succeed by pointer comparison with the interned keys of
// modules and classes.
bool intern(PyObject** slot, const char* text) {
  *slot = PyUnicode_InternFromString(text);
  return *slot != nullptr;
}

// The chain stops at the first string that cannot be made, with its exception still set.
bool make_names() {
  Names& n = g.names;
  return intern(&n.np, "np") && intern(&n.errors, "_ERRORS") && intern(&n.tags, "_TAGS") &&
         intern(&n.pellark_error, "PellarkError") &&
         intern(&n.max_schema_len, "MAX_SCHEMA_LEN") && intern(&n.empty, "empty") &&
         intern(&n.dtype, "dtype") && intern(&n.uint8, "uint8") && intern(&n.uint64, "uint64") &&
         intern(&n.get, "get") && intern(&n.init, "__init__") && intern(&n.code, "code") &&
         intern(&n.acquire, "acquire") && intern(&n.size, "size") && intern(&n.view, "view") &&
         (g.empty_str = PyUnicode_FromStringAndSize("", 0)) != nullptr;
}

// Leaves a strong reference in the slot, so a later change to the builtins module does not affect
// the exceptions raised here.
bool lookup_builtin(const char* text, PyObject** slot) {
  py::Ref name(PyUnicode_FromString(text));
  if (!name) return false;
  PyObject* value;
  int found = PyDict_GetItemRef(g.builtins_dict, name.get(), &value);
  if (found < 0) return false;
  if (found == 0) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    return false;
  }
  *slot = value;
  return true;
}

bool lookup_builtins() {
  py::Ref builtins(PyImport_ImportModule("builtins"));
  if (!builtins) return false;
  // Must be set before the lookups below, which read it. PyModule_GetDict lends its reference, so
  // a new one is taken to keep the dictionary alive.
  g.builtins_dict = Py_NewRef(PyModule_GetDict(builtins.get()));
  Builtins& b = g.builtins;
  return lookup_builtin("RuntimeError", &b.runtime_error) && lookup_builtin("super", &b.super) &&
         lookup_builtin("ValueError", &b.value_error) && lookup_builtin("range", &b.range) &&
         lookup_builtin("OverflowError", &b.overflow_error) &&
         lookup_builtin("TypeError", &b.type_error) &&
         lookup_builtin("FileNotFoundError", &b.file_not_found_error) &&
         lookup_builtin("MemoryError", &b.memory_error) &&
         lookup_builtin("ImportError", &b.import_error);
}

bool add_types(PyObject* module) {
  g.executor_type = make_executor_type();
  if (g.executor_type == nullptr) return false;
  g.store_type = make_store_type();
  if (g.store_type == nullptr) return false;
  // The module attributes get references of their own, so deleting or rebinding them leaves the
  // types held in `g` valid.
  return py::add_attr(module, "Executor", Py_NewRef(g.executor_type)) &&
         py::add_attr(module, "Store", Py_NewRef(g.store_type)) &&
         install_pickling_refusal(g.executor_type) && install_pickling_refusal(g.store_type);
}

bool lookup_ndarray() {
  py::Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return false;
  py::Ref ndarray(PyObject_GetAttrString(numpy.get(), "ndarray"));
  if (!ndarray) return false;
  // Later code casts this object to a type for its argument checks, so anything else must be
  // refused here.
  if (!PyType_Check(ndarray.get())) {
    PyErr_SetString(PyExc_ImportError, "numpy.ndarray is not a type");
    return false;
  }
  g.ndarray = reinterpret_cast<PyTypeObject*>(ndarray.release());
  return true;
}

// "record exceeds the <MAX_RECORD_LEN> byte limit", from the value the module
// holds now.
PyObject* record_limit_message(PyObject* module) {
  // Read from the module, so MAX_RECORD_LEN has to be added before the error table is built.
  py::Ref limit(PyObject_GetAttrString(module, "MAX_RECORD_LEN"));
  if (!limit) return nullptr;
  return PyUnicode_FromFormat("record exceeds the %S byte limit", limit.get());
}

// Builds the table from native code to message that pellark_init consults. The entry for -4 has no
// fixed text, and its null message selects the record limit message made above.
PyObject* make_errors(PyObject* module) {
  py::Ref errors(PyDict_New());
  if (!errors) return nullptr;
  py::Ref record_limit(record_limit_message(module));
  if (!record_limit) return nullptr;
  struct Entry {
    long code;
    const char* message;
  };
  static constexpr Entry kEntries[] = {
      {-1, "out of memory"},
      {-2, "file I/O failed"},
      {-4, nullptr},
      {-5, "store is full"},
      {-6, "buffer too small"},
      {-7, "stored record failed to decode"},
      {-8, "invalid or unsupported pellark store format"},
      {-9, "zstd dictionary training failed (too few or too small samples)"},
      {-11, "store not found"},
      {-12, "store already exists"},
      {-13, "store is busy (already open by another native handle or process)"},
  };
  for (const Entry& e : kEntries) {
    py::Ref key(PyLong_FromLong(e.code));
    // Both branches give a reference that `message` owns, hence the extra one for the shared text.
    py::Ref message(e.message != nullptr ? PyUnicode_FromString(e.message)
                                         : Py_NewRef(record_limit.get()));
    if (!key || !message || PyDict_SetItem(errors.get(), key.get(), message.get()) < 0) {
      return nullptr;
    }
  }
  return errors.release();
}

PyObject* make_codecs() {
  return Py_BuildValue("{s:i,s:i,s:i}", "raw", 0, "zstd", 1, "zstd_dict", 2);
}

// Swaps every (name, number) pair of CODECS, in its order.
PyObject* make_tags(PyObject* module) {
  py::Ref codecs(PyObject_GetAttrString(module, "CODECS"));
  if (!codecs) return nullptr;
  py::Ref tags(PyDict_New());
  if (!tags) return nullptr;
  py::Ref items(PyMapping_Items(codecs.get()));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
    // The pair and its members are borrowed from the list, which `items` keeps alive; the
    // dictionary takes its own references.
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    if (PyDict_SetItem(tags.get(), PyTuple_GET_ITEM(pair, 1), PyTuple_GET_ITEM(pair, 0)) < 0) {
      return nullptr;
    }
  }
  return tags.release();
}

bool add_function(PyObject* module, const char* name, py::FunctionSpec& spec) {
  return py::add_attr(module, name, make_module_function(spec));
}

// The module body, in its source order.
bool run_body(PyObject* module) {
  // The order matters for the derived tables: make_tags reads CODECS and make_errors reads
  // MAX_RECORD_LEN back from the module. The first failure ends the chain.
  if (!py::add_attr(module, "np", PyImport_ImportModule("numpy")) ||
      !py::add_attr(module, "MAX_RECORD_LEN",
                    PyLong_FromUnsignedLongLong(engine::kMaxRecordLen)) ||
      !py::add_attr(module, "MAX_SCHEMA_LEN",
                    PyLong_FromUnsignedLongLong(engine::kMaxSchemaLen)) ||
      !py::add_attr(module, "MAX_DATA_SHARDS", PyLong_FromLong(engine::kMaxDataShards)) ||
      !py::add_attr(module, "CODECS", make_codecs()) ||
      !py::add_attr(module, "_TAGS", make_tags(module)) ||
      !py::add_attr(module, "_ERRORS", make_errors(module))) {
    return false;
  }
  // Kept in `g` besides the module attribute, because pellark_init needs this very class for its
  // super call even after the attribute is rebound.
  g.pellark_class = make_pellark_error_class();
  if (g.pellark_class == nullptr ||
      !py::add_attr(module, "PellarkError", Py_NewRef(g.pellark_class))) {
    return false;
  }
  // Must outlive the add_method call for ragged_gather below, which only borrows the tuple.
  py::Ref gather_defaults(Py_BuildValue("(iii)", 0, 0, 0));
  if (!gather_defaults) return false;
  return add_executor_methods(g.executor_type) && add_store_lifecycle_methods(g.store_type) &&
         add_store_accessors(g.store_type) &&
         add_method(g.store_type, "dense_gather", g_dense_gather_spec) &&
         add_method(g.store_type, "ragged_gather", g_ragged_gather_spec, false,
                    gather_defaults.get()) &&
         add_method(g.store_type, "dense_append", g_dense_append_spec) &&
         add_method(g.store_type, "ragged_append", g_ragged_append_spec) &&
         add_function(module, "build_dict", g_build_dict_spec) &&
         py::add_attr(module, "__test__", PyDict_New());
}

// The execution steps after the version check, in their order.
bool exec_steps(PyObject* module) {
  // Comes first because the PyArray functions work through a table of pointers that this import
  // fills.
  if (!py::import_numpy_api()) return false;
  if (!py::register_in_sys_modules(g_once, module)) return false;
  // Releases a dictionary left from an earlier run of this step, and accepts the null of the
  // first. It must be set before module_global is used.
  Py_XSETREF(g.module_dict, Py_NewRef(PyModule_GetDict(module)));
  // Each step relies on earlier ones: the types must exist before run_body adds methods to them,
  // and the error class needs the RuntimeError found by lookup_builtins.
  return make_names() && lookup_builtins() && add_types(module) && lookup_ndarray() &&
         run_body(module);
}

py::ModuleDefinition<g_once, exec_steps> g_definition("_store", nullptr);

}  // namespace
}  // namespace vantrel::store

// The import system looks for PyInit_ followed by the last part of the module name, here _store,
// which gives the double underscore.
PyMODINIT_FUNC PyInit__store() { return vantrel::store::g_definition.init(); }
