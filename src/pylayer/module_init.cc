/*
 * Keeps one executed module object per process, with ModuleOnce as the shared record.
 * module_create ties the process to the first interpreter and returns the recorded module if there
 * is one; module_exec records a new module, runs the GIL, version and fill steps in that order,
 * and clears the record if one fails. The import system calls create before exec, so a repeated
 * import gets the recorded module and its exec succeeds without running the steps again.
 */
#include "pylayer/module_init.h"

#include <cstdio>
#include <optional>

#include "pylayer/ref.h"
#include "pylayer/traceback.h"

namespace vantrel::py {
namespace {

// Copies spec.<from> to module.<to>; a missing attribute (or None, when asked) is skipped.
bool copy_spec_attr(PyObject* spec, PyObject* module, const char* from, const char* to,
                    bool skip_none) {
  PyObject* value = nullptr;
  // A missing attribute gives 0 and a null value with no exception set; only other errors give a
  // negative result.
  if (PyObject_GetOptionalAttrString(spec, from, &value) < 0) return false;
  Ref owned(value);
  if (value == nullptr || (skip_none && value == Py_None)) return true;
  return PyObject_SetAttrString(module, to, value) == 0;
}

bool warn_if_other_python(const ModuleOnce& once) {
  // The mask drops the micro version and release level, so any 3.14.x passes: 0x03 is the major
  // version and 0x0E, 14, the minor.
  if ((Py_Version & ~0xFFFFu) == 0x030E0000u) return true;
  char message[200];
  std::snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", 3,
                14, once.full_name, "does not match", static_cast<int>((Py_Version >> 24) & 0xFF),
                static_cast<int>((Py_Version >> 16) & 0xFF));
  // A null category means RuntimeWarning. The call returns -1 when a filter turns the warning into
  // an exception, which then fails the exec step.
  return PyErr_WarnEx(nullptr, message, 1) == 0;
}

// Runs the steps after the recording of the module; the one that failed, if any.
std::optional<ExecStep> failed_step(const ModuleOnce& once, PyObject* module,
                                    bool (*fill)(PyObject* module)) {
#ifdef Py_GIL_DISABLED
  if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) return ExecStep::kGil;
#endif
  if (!warn_if_other_python(once)) return ExecStep::kVersion;
  if (!fill(module)) return ExecStep::kModule;
  return std::nullopt;
}

// Ends a failed exec step: the pending exception gains the "init" entry where
// the module's steps say so; without one, ImportError "init <full_name>".
int exec_failed(const ModuleOnce& once, ExecStep step) {
  // A step may return false without raising; -1 with no exception pending would surface as a
  // SystemError.
  if (!PyErr_Occurred()) {
    PyErr_Format(PyExc_ImportError, "init %s", once.full_name);
  } else if (step >= once.traced_from) {
    // The comparison relies on the declaration order of ExecStep: with traced_from at kVersion, a
    // kGil failure gets no entry but a kModule failure does.
    char name[128];
    std::snprintf(name, sizeof name, "init %s", once.full_name);
    add_traceback(name, once.file_name);
  }
  return -1;
}

}  // namespace

PyObject* module_create(ModuleOnce& once, PyObject* spec) {
  int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) return nullptr;
  int64_t first = -1;
  // A failed exchange writes the stored id into first. With 0 stored, interpreter 0 passes because
  // first equals current, while interpreter 1 is refused. The claim stays even if the rest of the
  // creation fails.
  if (!once.interpreter_id.compare_exchange_strong(first, current) && first != current) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  // module_exec recognises this same object and returns 0 at once.
  if (once.module != nullptr) return Py_NewRef(once.module);
  Ref name(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  if (!copy_spec_attr(spec, module.get(), "loader", "__loader__", false) ||
      !copy_spec_attr(spec, module.get(), "origin", "__file__", false) ||
      !copy_spec_attr(spec, module.get(), "parent", "__package__", false) ||
      !copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", true)) {
    return nullptr;
  }
  return module.release();
}

int module_exec(ModuleOnce& once, PyObject* module, bool (*fill)(PyObject* module)) {
  if (once.module != nullptr) {
    if (once.module == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 once.short_name);
    return exec_failed(once, ExecStep::kReinitCheck);
  }
  // Recorded before the steps run, so a different module object is refused while they are under
  // way. The record holds its own reference.
  once.module = Py_NewRef(module);
  std::optional<ExecStep> failed = failed_step(once, module, fill);
  if (!failed) return 0;
  // With the record empty, the next import makes a new module object instead of getting this
  // half-filled one.
  Py_CLEAR(once.module);
  return exec_failed(once, *failed);
}

bool register_in_sys_modules(const ModuleOnce& once, PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* existing = nullptr;
  int found = PyDict_GetItemStringRef(modules, once.full_name, &existing);
  // Only the presence of the entry matters, so the new reference is dropped at once; it is null
  // when nothing was found.
  Py_XDECREF(existing);
  if (found < 0) return false;
  if (found == 1) return true;
  return PyDict_SetItemString(modules, once.full_name, module) == 0;
}

bool add_attr(PyObject* module, const char* name, PyObject* value) {
  return PyModule_Add(module, name, value) == 0;
}

}  // namespace vantrel::py
