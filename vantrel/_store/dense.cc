// Dense batches: records of one fixed size, carried between NumPy arrays and
// the engine.
#include "arrays.h"
#include "objects.h"
#include "pylayer/checks.h"
#include "pylayer/ints.h"
#include "pylayer/ref.h"
#include "store_errors.h"
#include "store_module.h"

namespace vantrel::store {
namespace {

// Appends fixed-size records from a NumPy array to a store, and gathers records by id into an
// array the caller provides. Both methods convert and check their arguments under the interpreter,
// hold a StoreCall from before the native handle is used until they return, and release the
// interpreter only around the engine call. Engine results pass through check_code, which turns
// negative ones into exceptions.
PyObject* dense_append_impl(PyObject* self, PyObject* const* args) {
  StoreObject* st = as_store(self);
  PyObject* src = args[0];
  std::optional<uint64_t> record_bytes = py::to_size(args[1]);
  if (!record_bytes) return nullptr;
  if (!py::arg_type_ok(src, g.ndarray, "src")) return nullptr;
  PyArrayObject* source = source_array(src, "src");
  if (source == nullptr) return nullptr;
  uint64_t src_len = py::array_nbytes(source);
  // Tested before the division below, which would be undefined in C++ for a zero divisor; the
  // caller gets Python's own exception instead.
  if (*record_bytes == 0) {
    PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    return nullptr;
  }
  uint64_t record_count = src_len / *record_bytes;
  // Also catches a source shorter than one record: 3 bytes with a record size of 4 give 0 records.
  if (record_count == 0) {
    PyErr_SetString(g.builtins.value_error, "append needs at least one record");
    return nullptr;
  }
  const auto* data = static_cast<const uint8_t*>(PyArray_DATA(source));
  StoreCall call(st);
  if (!call) return nullptr;
  int64_t result;
  {
    py::WithoutInterpreter released;
    result = store_dense_append(call.handle(), data, *record_bytes, record_count);
  }
  // A negative result is an error code; any other value goes back to the caller as a Python int.
  if (!check_code(result)) return nullptr;
  return PyLong_FromLongLong(result);
}

PyObject* dense_gather_impl(PyObject* self, PyObject* const* args) {
  StoreObject* st = as_store(self);
  PyObject* idxs = args[0];
  PyObject* dst = args[1];
  std::optional<uint64_t> record_bytes = py::to_size(args[2]);
  if (!record_bytes) return nullptr;
  if (!py::arg_type_ok(idxs, g.ndarray, "idxs") || !py::arg_type_ok(dst, g.ndarray, "dst")) {
    return nullptr;
  }
  if (source_array(idxs, "idxs") == nullptr) return nullptr;
  StoreCall call(st);
  if (!call) return nullptr;
  uint64_t n = static_cast<uint64_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(idxs)));
  // An empty batch ends before the dtype of `idxs` and the size of `dst` are checked, so an empty
  // float64 array is accepted as ids.
  if (n == 0) Py_RETURN_NONE;
  PyArrayObject* ids = u64_array(idxs, "idxs", "8-byte integer record ids (uint64)");
  if (ids == nullptr) return nullptr;
  uint64_t dst_bytes;
  // Without this test, 2^32 ids of 2^32 bytes each would wrap to a demand of 0 bytes, and a `dst`
  // of any size would pass.
  if (__builtin_mul_overflow(n, *record_bytes, &dst_bytes)) {
    // No buffer can hold the batch; the engine reports this as a full store.
    check_code(-5);
    return nullptr;
  }
  // `dst` may be larger than the batch but not smaller: 3 ids with 16-byte records need at least
  // 48 bytes.
  PyArrayObject* out = destination_array(dst, "dst", dst_bytes);
  if (out == nullptr) return nullptr;
  const auto* id_data = static_cast<const uint64_t*>(PyArray_DATA(ids));
  auto* dst_data = static_cast<uint8_t*>(PyArray_DATA(out));
  int32_t code;
  {
    py::WithoutInterpreter released;
    code = store_dense_gather(call.handle(), id_data, n, dst_data, *record_bytes);
  }
  if (!check_code(code)) return nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kAppendParams[] = {"src", "record_bytes"};
constexpr const char* kGatherParams[] = {"idxs", "dst", "record_bytes"};

}  // namespace

py::FunctionSpec g_dense_append_spec =
    method_spec("dense_append", "Store.dense_append", kAppendParams, dense_append_impl);
py::FunctionSpec g_dense_gather_spec =
    method_spec("dense_gather", "Store.dense_gather", kGatherParams, dense_gather_impl);

}  // namespace vantrel::store
