// The definition of one module for multi-phase initialisation: its create
// and exec slots bound to its ModuleOnce and its own execution steps, and
// the declaration that it runs without the GIL.
#ifndef VANTREL_PYLAYER_MODULE_DEFINITION_H_
#define VANTREL_PYLAYER_MODULE_DEFINITION_H_

#include <Python.h>

#include "pylayer/module_init.h"

namespace vantrel::py {

// A static of each module; PyInit_<name> returns init().
template <ModuleOnce& once, bool (*fill)(PyObject* module)>
class ModuleDefinition {
 public:
  ModuleDefinition(const char* name, const char* doc) {
    def_.m_name = name;
    def_.m_doc = doc;
  }
  ModuleDefinition(const ModuleDefinition&) = delete;
  ModuleDefinition& operator=(const ModuleDefinition&) = delete;

  PyObject* init() { return PyModuleDef_Init(&def_); }

 private:
  static PyObject* create(PyObject* spec, PyModuleDef*) { return module_create(once, spec); }
  static int exec(PyObject* module) { return module_exec(once, module, fill); }

  PyModuleDef_Slot slots_[4] = {
      {Py_mod_create, reinterpret_cast<void*>(create)},
      {Py_mod_exec, reinterpret_cast<void*>(exec)},
      {Py_mod_gil, Py_MOD_GIL_NOT_USED},
      {0, nullptr},
  };
  PyModuleDef def_ = {
      .m_base = PyModuleDef_HEAD_INIT,
      .m_name = nullptr,
      .m_doc = nullptr,
      .m_size = 0,
      .m_methods = nullptr,
      .m_slots = slots_,
      .m_traverse = nullptr,
      .m_clear = nullptr,
      .m_free = nullptr,
  };
};

}  // namespace vantrel::py

#endif  // VANTREL_PYLAYER_MODULE_DEFINITION_H_
