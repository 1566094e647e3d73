#include "pylayer/args.h"

#include <new>

namespace vantrel::py {
namespace {

void raise_count(const Signature& sig, Py_ssize_t given, bool too_few) {
  Py_ssize_t nparams = static_cast<Py_ssize_t>(sig.params.size());
  Py_ssize_t required = static_cast<Py_ssize_t>(sig.required);
  bool exact = required == nparams;
  Py_ssize_t expected = too_few ? required : nparams;
  const char* bound = exact ? "exactly" : (too_few ? "at least" : "at most");
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               sig.name, bound, expected, expected == 1 ? "" : "s", given);
}

bool same_name(PyObject* interned, PyObject* key) {
  return key == interned || (PyUnicode_Check(key) && PyUnicode_Equal(key, interned) == 1);
}

// Keywords as a flat list of (name, value) pairs, whichever call form they came in.
struct Keywords {
  PyObject* const* names = nullptr;  // vector form: items of kwnames
  PyObject* const* values = nullptr;
  PyObject* dict = nullptr;          // tuple form
  Py_ssize_t count = 0;

  template <class F>
  bool each(F&& f) const {
    if (dict != nullptr) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(dict, &pos, &k, &v)) {
        if (!f(k, v)) return false;
      }
      return true;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (!f(names[i], values[i])) return false;
    }
    return true;
  }

  PyObject* find(PyObject* interned) const {
    PyObject* found = nullptr;
    each([&](PyObject* k, PyObject* v) {
      if (!same_name(interned, k)) return true;
      found = v;
      return false;
    });
    return found;
  }
};

// Fills the parameters not given by position from the keywords; a keyword
// that names none of them is refused, with the first such keyword named.
bool bind_keywords(const Signature& sig, Py_ssize_t nargs, const Keywords& kw,
                   std::span<PyObject*> out) {
  Py_ssize_t nparams = static_cast<Py_ssize_t>(sig.params.size());
  Py_ssize_t matched = 0;
  for (Py_ssize_t i = nargs; i < nparams; ++i) {
    out[i] = kw.find(sig.interned[i]);
    if (out[i] != nullptr) ++matched;
  }
  if (matched == kw.count) return true;
  return kw.each([&](PyObject* k, PyObject*) {
    if (!PyUnicode_Check(k)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
      return false;
    }
    for (Py_ssize_t j = 0; j < nparams; ++j) {
      if (!same_name(sig.interned[j], k)) continue;
      if (j >= nargs) return true;
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                   sig.name, k);
      return false;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, k);
    return false;
  });
}

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, const Keywords& kw,
          std::span<PyObject*> out) {
  Py_ssize_t nparams = static_cast<Py_ssize_t>(sig.params.size());
  if (nargs > nparams) {
    raise_count(sig, nargs, false);
    return false;
  }
  for (Py_ssize_t i = 0; i < nparams; ++i) out[i] = i < nargs ? args[i] : nullptr;
  // Keywords bind before missing arguments are looked for, as in a Python
  // function: f(1, foo=2) names 'foo', not the missing parameters.
  if (kw.count > 0 && !bind_keywords(sig, nargs, kw, out)) return false;
  for (Py_ssize_t i = nargs; i < static_cast<Py_ssize_t>(sig.required); ++i) {
    if (out[i] == nullptr) {
      // The first one missing reports how far the binding got.
      raise_count(sig, i, true);
      return false;
    }
  }
  return true;
}

}  // namespace

bool intern_params(Signature& sig) {
  if (sig.interned != nullptr) return true;
  auto** names = new (std::nothrow) PyObject*[sig.params.size() + 1];
  if (names == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  for (size_t i = 0; i < sig.params.size(); ++i) {
    names[i] = PyUnicode_InternFromString(sig.params[i]);
    if (names[i] == nullptr) {
      while (i > 0) Py_DECREF(names[--i]);
      delete[] names;
      return false;
    }
  }
  // Kept for the life of the process, like the module objects that use them.
  sig.interned = names;
  return true;
}

bool bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 std::span<PyObject*> out) {
  Keywords kw;
  if (kwnames != nullptr) {
    kw.count = PyTuple_GET_SIZE(kwnames);
    kw.names = &PyTuple_GET_ITEM(kwnames, 0);
    kw.values = args + nargs;
  }
  return bind(sig, args, nargs, kw, out);
}

bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  Keywords kw;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kw.dict = kwargs;
    kw.count = PyDict_GET_SIZE(kwargs);
  }
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  return bind(sig, nargs > 0 ? &PyTuple_GET_ITEM(args, 0) : nullptr, nargs, kw, out);
}

}  // namespace vantrel::py
