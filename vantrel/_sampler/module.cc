// vantrel._sampler: fills each training batch's uint64 index array.
#include "pylayer/array_checks.h"
#include "pylayer/checks.h"
#include "pylayer/function.h"
#include "pylayer/module_definition.h"
#include "pylayer/ints.h"
#include "pylayer/module_init.h"
#include "pylayer/numpy_api.h"
#include "pylayer/ref.h"
#include "samplers.h"

#include <string_view>

namespace vantrel::sampler {
namespace {

py::ModuleOnce g_once{"_sampler", "vantrel._sampler", "vantrel/_sampler"};
// Null until import_numpy_types has run. exec_body adds the functions only after that, so
// run_sampler finds it set.
PyTypeObject* g_ndarray = nullptr;

// run_sampler relies on this order: the first four arguments become the Batch members in sequence
// and the fifth is the array.
constexpr const char* kParams[] = {"length", "batch_size", "seed", "step", "indices"};

struct Batch {
  uint64_t length, batch_size, seed, step;
};

using BatchCount = uint64_t (*)(const Batch&);
using BatchFill = void (*)(const Batch&, uint64_t* indices);

// What differs between the three samplers, so that run_sampler can do the checking once. `count`
// must give the number of entries `fill` writes, because the array is accepted on its word, and it
// has to cope with a zero divisor, since it runs before `zero_divisor` is asked.
struct Sampler {
  const char* routine;  // named in the division-by-zero report
  bool (*zero_divisor)(const Batch&);
  BatchCount count;
  BatchFill fill;
};

// A zero divisor found without the interpreter: printed with its traceback,
// then handed to the unraisable hook under the routine's name. Nothing raises.
void report_zero_division(const char* routine) {
  // The caller has given up the interpreter, so each block takes it back for itself. The exception
  // set in this block stays on the thread state, where the next one picks it up.
  PyGILState_STATE s = PyGILState_Ensure();
  PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  PyGILState_Release(s);

  s = PyGILState_Ensure();
  {
    PyObject* exc = PyErr_GetRaisedException();
    // PyErr_PrintEx consumes the pending exception, so a second reference is put in place for it
    // and `exc` is kept for the unraisable hook.
    PyErr_SetRaisedException(Py_XNewRef(exc));
    PyErr_PrintEx(0);
    py::Ref context(PyUnicode_FromString(routine));
    // Restoring `exc` also discards an error from making the context string. PyErr_WriteUnraisable
    // then clears it, so nothing is pending when the caller returns None.
    PyErr_SetRaisedException(exc);
    PyErr_WriteUnraisable(context ? context.get() : Py_None);
  }
  PyGILState_Release(s);
}

const Sampler kSequential{
    "vantrel._sampler._fill_sequential", [](const Batch& b) { return b.length == 0; },
    [](const Batch& b) { return sequential_count(b.length, b.batch_size); },
    [](const Batch& b, uint64_t* out) { sequential_batch(b.length, b.batch_size, b.step, out); }};
const Sampler kIid{
    "vantrel._sampler._fill_iid", [](const Batch& b) { return b.length == 0; },
    [](const Batch& b) { return iid_count(b.length, b.batch_size); },
    [](const Batch& b, uint64_t* out) { iid_batch(b.length, b.batch_size, b.seed, b.step, out); }};
// Here the batch size is the divisor. A length of 0 is no error for this sampler: cyclic_count
// gives 0 and the array is left as it is.
const Sampler kCyclic{
    "vantrel._sampler._fill_cyclic", [](const Batch& b) { return b.batch_size == 0; },
    [](const Batch& b) { return cyclic_count(b.length, b.batch_size, b.step); },
    [](const Batch& b, uint64_t* out) { cyclic_batch(b.length, b.batch_size, b.seed, b.step, out); }};

PyObject* run_sampler(const Sampler& sampler, PyObject* const* args) {
  uint64_t v[4];
  for (int i = 0; i < 4; ++i) {
    auto converted = py::to_uint64(args[i]);
    // Conversion stops at the first bad argument, before the array is examined.
    if (!converted) return nullptr;
    v[i] = *converted;
  }
  Batch batch{v[0], v[1], v[2], v[3]};
  if (!py::arg_type_ok(args[4], g_ndarray, "indices")) return nullptr;
  // The sampler writes raw 64-bit entries: only a writable, contiguous array of
  // 8-byte integers with room for every entry written is accepted.
  uint64_t entries = sampler.count(batch);
  // The size is capped because entries * 8 can wrap: 2^61 entries would come out as 0 bytes and
  // every array would pass. With UINT64_MAX the request fails instead. In the ordinary case a
  // sequential batch of 32 needs 256 bytes.
  py::ArrayNeeds needs{.name = "indices",
                       .writable = true,
                       .itemsize = 8,
                       .kinds = "ui",
                       .what = "8-byte integers (uint64)",
                       .min_bytes = entries > UINT64_MAX / 8 ? UINT64_MAX : entries * 8};
  PyArrayObject* indices = py::checked_array(args[4], needs);
  if (indices == nullptr) return nullptr;
  // The pointer is taken while the interpreter is held; the fill then works on plain numbers and
  // this memory alone, which is what permits it to run without the interpreter.
  auto* data = static_cast<uint64_t*>(PyArray_DATA(indices));
  {
    // The inner block ends before the return, so the interpreter is held again when None is handed
    // out.
    py::WithoutInterpreter released;
    if (sampler.zero_divisor(batch)) {
      // The call still returns None after this report, and the array keeps its old contents.
      report_zero_division(sampler.routine);
    } else {
      sampler.fill(batch, data);
    }
  }
  Py_RETURN_NONE;
}

// The code objects of their traceback entries take the five arguments too.
constexpr py::FunctionSpec sampler_function(const char* name, py::FunctionImpl impl) {
  return {.sig = {.name = name, .params = kParams, .required = 5},
          .qualname = name,
          .impl = impl,
          .trace_argcount = 5};
}

// Not const, because exec_body interns the parameter names into each signature.
py::FunctionSpec g_functions[] = {
    sampler_function("fill_sequential",
                     [](PyObject*, PyObject* const* a) { return run_sampler(kSequential, a); }),
    sampler_function("fill_iid",
                     [](PyObject*, PyObject* const* a) { return run_sampler(kIid, a); }),
    sampler_function("fill_cyclic",
                     [](PyObject*, PyObject* const* a) { return run_sampler(kCyclic, a); }),
};

bool lookup_builtins() {
  py::Ref builtins(PyImport_ImportModule("builtins"));
  if (!builtins) return false;
  for (const char* name : {"range", "ImportError"}) {
    PyObject* found = nullptr;
    // Distinguishes a failed lookup, which returns -1 with its own exception, from a missing name,
    // which returns 0 with null and needs the NameError below.
    if (PyObject_GetOptionalAttrString(builtins.get(), name, &found) < 0) return false;
    if (found == nullptr) {
      PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
      return false;
    }
    Py_DECREF(found);
  }
  return true;
}

// The NumPy types the module checks against; each must be a type.
bool import_numpy_types() {
  py::Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return false;
  for (const char* name : {"dtype", "flatiter", "broadcast", "ndarray", "generic", "number",
                           "integer", "signedinteger", "unsignedinteger", "inexact", "floating",
                           "complexfloating", "flexible", "character", "ufunc"}) {
    // The reference is dropped at the end of each turn, so apart from ndarray these types are only
    // checked.
    py::Ref t(PyObject_GetAttrString(numpy.get(), name));
    if (!t) return false;
    if (!PyType_Check(t.get())) {
      PyErr_Format(PyExc_TypeError, "numpy.%s is not a type", name);
      return false;
    }
    // string_view compares the text; comparing the two pointers would depend on how literals are
    // stored. release() keeps the reference from being dropped with `t`.
    if (name == std::string_view("ndarray")) {
      // Kept for the process: the module is never finalised.
      g_ndarray = reinterpret_cast<PyTypeObject*>(t.release());
    }
  }
  return true;
}

bool exec_body(PyObject* module) {
  // Parameter names must be interned before make_function builds anything from these specs.
  for (auto& f : g_functions) {
    if (!py::intern_params(f.sig)) return false;
  }
  // The NumPy API table has to be loaded before the array macros are used. Functions are added
  // only once all these steps succeed, so none can be called half prepared.
  if (!py::import_numpy_api() || !py::register_in_sys_modules(g_once, module) ||
      !lookup_builtins() || !import_numpy_types()) {
    return false;
  }
  for (auto& f : g_functions) {
    if (!py::add_attr(module, f.sig.name, py::make_function(f, g_once.full_name, nullptr))) {
      return false;
    }
  }
  // doctest reads __test__ for extra examples; an empty dict adds none.
  return py::add_attr(module, "__test__", PyDict_New());
}

py::ModuleDefinition<g_once, exec_body> g_definition("_sampler", nullptr);

}  // namespace
}  // namespace vantrel::sampler

PyMODINIT_FUNC PyInit__sampler() { return vantrel::sampler::g_definition.init(); }
