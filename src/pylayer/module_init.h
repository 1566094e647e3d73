// Multi-phase initialisation shared by the three modules: one interpreter per
// process, one module object per process, the GIL declaration and the
// interpreter version warning.
#ifndef VANTREL_PYLAYER_MODULE_INIT_H_
#define VANTREL_PYLAYER_MODULE_INIT_H_

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace vantrel::py {

// Process-wide record of one module; a static of each module.
struct ModuleOnce {
  const char* short_name;   // "_store"
  const char* full_name;    // "vantrel._store"
  const char* file_name;    // "vantrel/_store"
  std::atomic<int64_t> interpreter_id{-1};
  PyObject* module = nullptr;  // recorded by the exec step; guarded by the import lock
};

// Py_mod_create: refuses a second interpreter, returns the recorded module
// again, else makes a module from the spec's name, loader, origin, parent
// and submodule_search_locations.
PyObject* module_create(ModuleOnce& once, PyObject* spec);

enum class ExecStart { kContinue, kAlreadyDone, kFailed };

// First steps of Py_mod_exec: the re-initialisation check (recording the
// module), PyUnstable_Module_SetGIL and the 3.14 version warning.
ExecStart module_exec_begin(ModuleOnce& once, PyObject* module);

// Called when a later exec step fails: drops the recorded module so that a
// new import starts afresh, adds "init <full_name>" to the traceback, and
// sets ImportError "init <full_name>" when no exception is pending.
void module_exec_failed(ModuleOnce& once, bool add_init_traceback);

// A whole Py_mod_exec step: module_exec_begin, then `fill` (the module's own
// steps, false on failure), then module_exec_failed when they fail.
int module_exec(ModuleOnce& once, PyObject* module, bool (*fill)(PyObject* module));

// Enters the module in sys.modules under its full name unless an entry exists.
bool register_in_sys_modules(const ModuleOnce& once, PyObject* module);

// Adds an attribute, stealing `value` (which may be null after a failed call).
bool add_attr(PyObject* module, const char* name, PyObject* value);

}  // namespace vantrel::py

#endif  // VANTREL_PYLAYER_MODULE_INIT_H_
