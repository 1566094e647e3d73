// Per-object critical sections: without the GIL they lock the object's own
// mutex; with the GIL they are empty, the GIL already serialising the scope.
//
// Keep the scope to plain field reads and writes: code that may run Python
// (a Py_DECREF, a call) can suspend the section and let another thread in.
#ifndef VANTREL_PYLAYER_CRITICAL_SECTION_H_
#define VANTREL_PYLAYER_CRITICAL_SECTION_H_

#include <Python.h>

#include <utility>

namespace vantrel::py {

// Runs `f` inside the critical section of `op`.
template <class F>
void with_critical_section([[maybe_unused]] PyObject* op, F&& f) {
  Py_BEGIN_CRITICAL_SECTION(op);
  std::forward<F>(f)();
  Py_END_CRITICAL_SECTION();
}

}  // namespace vantrel::py

#endif  // VANTREL_PYLAYER_CRITICAL_SECTION_H_
