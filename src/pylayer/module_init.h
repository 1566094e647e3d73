// Multi-phase initialisation shared by the three modules: one interpreter per
// process, one module object per process, the GIL declaration and the
// interpreter version warning.
#ifndef VANTREL_PYLAYER_MODULE_INIT_H_
#define VANTREL_PYLAYER_MODULE_INIT_H_

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace vantrel::py {

// The steps of Py_mod_exec, in their order.
enum class ExecStep {
  kReinitCheck,  // another module object was executed before: RuntimeError
  kGil,          // PyUnstable_Module_SetGIL
  kVersion,      // the 3.14 version warning, an error under an "error" filter
  kModule,       // the module's own steps
};

// Process-wide record of one module; a static of each module.
struct ModuleOnce {
  const char* short_name;   // "_store"
  const char* full_name;    // "vantrel._store"
  const char* file_name;    // "vantrel/_store"
  // Failures of this step and the later ones carry the traceback entry
  // "init <full_name>".
  ExecStep traced_from = ExecStep::kReinitCheck;
  std::atomic<int64_t> interpreter_id{-1};
  PyObject* module = nullptr;  // recorded by the exec step; guarded by the import lock
};

// Py_mod_create: refuses a second interpreter, returns the recorded module
// again, else makes a module from the spec's name, loader, origin, parent
// and submodule_search_locations.
PyObject* module_create(ModuleOnce& once, PyObject* spec);

// Py_mod_exec: succeeds at once for the recorded module, refuses another
// one, else records this one and runs the steps, `fill` (false on failure)
// last. A failure after the recording drops it, so that a new import starts
// afresh; with no exception pending it raises ImportError "init <full_name>".
int module_exec(ModuleOnce& once, PyObject* module, bool (*fill)(PyObject* module));

// Enters the module in sys.modules under its full name unless an entry exists.
bool register_in_sys_modules(const ModuleOnce& once, PyObject* module);

// Adds an attribute, stealing `value` (which may be null after a failed call).
bool add_attr(PyObject* module, const char* name, PyObject* value);

}  // namespace vantrel::py

#endif  // VANTREL_PYLAYER_MODULE_INIT_H_
