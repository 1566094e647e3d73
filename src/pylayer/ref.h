// Owned Python references.
#ifndef VANTREL_PYLAYER_REF_H_
#define VANTREL_PYLAYER_REF_H_

#include <Python.h>

#include <utility>

namespace vantrel::py {

// Owns one strong reference (or none) and drops it on destruction.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (which may be null after a failed call).
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* p) { return Ref(Py_XNewRef(p)); }

  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(std::exchange(p_, std::exchange(o.p_, nullptr)));
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the reference away.
  PyObject* release() { return std::exchange(p_, nullptr); }
  void reset(PyObject* owned = nullptr) { Py_XDECREF(std::exchange(p_, owned)); }

 private:
  PyObject* p_ = nullptr;
};

// Keeps the thread's pending exception aside for a scope (deallocators).
class SavedException {
 public:
  SavedException() : exc_(PyErr_GetRaisedException()) {}
  SavedException(const SavedException&) = delete;
  SavedException& operator=(const SavedException&) = delete;
  ~SavedException() { PyErr_SetRaisedException(exc_); }

 private:
  PyObject* exc_;
};

// Releases the interpreter for a scope: no Python API may be called inside.
class WithoutInterpreter {
 public:
  WithoutInterpreter() : state_(PyEval_SaveThread()) {}
  WithoutInterpreter(const WithoutInterpreter&) = delete;
  WithoutInterpreter& operator=(const WithoutInterpreter&) = delete;
  ~WithoutInterpreter() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Runs a callable with the interpreter released and returns its result.
template <class F>
auto without_interpreter(F&& f) {
  WithoutInterpreter released;
  return std::forward<F>(f)();
}

}  // namespace vantrel::py

#endif  // VANTREL_PYLAYER_REF_H_
