// build_dict: trains a zstd dictionary from sample records.
#include "arrays.h"
#include "engine/store.h"
#include "pylayer/checks.h"
#include "pylayer/ints.h"
#include "pylayer/ref.h"
#include "store_errors.h"
#include "store_module.h"

namespace vantrel::store {
namespace {

// Trains a dictionary from one buffer of sample bytes and an array of sample lengths, and returns
// it as a bytes object of at most `target` bytes. The arguments are checked first, then the output
// buffer is allocated through NumPy, and only then are the sample pointer and lengths taken. The
// engine runs without the interpreter on a private copy of the lengths, and a negative result
// becomes an exception.
PyObject* build_dict_impl(PyObject*, PyObject* const* args) {
  PyObject* samples = args[0];
  PyObject* sizes = args[1];
  PyObject* target_arg = args[2];
  std::optional<uint64_t> target = py::to_size(target_arg);
  if (!target) return nullptr;
  if (!py::arg_type_ok(samples, g.ndarray, "samples") ||
      !py::arg_type_ok(sizes, g.ndarray, "sizes")) {
    return nullptr;
  }
  PyArrayObject* sample_array = source_array(samples, "samples");
  if (sample_array == nullptr) return nullptr;
  PyArrayObject* size_array = u64_array(sizes, "sizes", "8-byte integer sample lengths (uint64)");
  if (size_array == nullptr) return nullptr;
  // Read before the allocation, so that u64_copy can tell whether Python code that ran in between
  // resized the array.
  const uint64_t count = static_cast<uint64_t>(PyArray_SIZE(size_array));
  py::Ref capacity(PyLong_FromUnsignedLongLong(*target));
  if (!capacity) return nullptr;
  py::Ref out(numpy_empty(capacity.get(), g.names.uint8));
  if (!out) return nullptr;
  PyArrayObject* out_array = destination_array(out.get(), "dictionary buffer", *target);
  if (out_array == nullptr) return nullptr;
  auto* dict_out = static_cast<uint8_t*>(PyArray_DATA(out_array));
  // Taken after the allocation above, which can run Python code.
  const auto* sample_data = static_cast<const uint8_t*>(PyArray_DATA(sample_array));
  const uint64_t samples_len = py::array_nbytes(sample_array);
  // zstd reads the lengths again after the engine has checked their sum.
  HeapArray<uint64_t> size_data = u64_copy(size_array, count, "sizes");
  if (!size_data) return nullptr;
  // Reported as out of memory if training fails without storing a code of its own.
  int32_t code = -1;
  int64_t n;
  {
    py::WithoutInterpreter released;
    n = train_dictionary(sample_data, samples_len, size_data.get(), count, dict_out, *target, &code);
  }
  if (n < 0) {
    raise_pellark(code);
    return nullptr;
  }
  // Keeps the read below within the `target` bytes that the buffer was checked for.
  if (static_cast<uint64_t>(n) > *target) n = static_cast<int64_t>(*target);
  // The bytes object takes its own copy, so the NumPy buffer may go when `out` is released.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(dict_out),
                                   static_cast<Py_ssize_t>(n));
}

constexpr const char* kParams[] = {"samples", "sizes", "target"};

}  // namespace

py::FunctionSpec g_build_dict_spec{
    .sig = {.name = "build_dict", .params = kParams, .required = 3},
    .qualname = "build_dict",
    .impl = build_dict_impl,
    .kind = py::FunctionKind::kFunction,
};

}  // namespace vantrel::store
