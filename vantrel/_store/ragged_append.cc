// Ragged append: one batch of variable-shape records, each stored as its
// shape header (uint64 dimensions) followed by its values.
#include <cstring>

#include "arrays.h"
#include "engine/limits.h"
#include "heap_array.h"
#include "objects.h"
#include "pylayer/checks.h"
#include "pylayer/ints.h"
#include "pylayer/ref.h"
#include "store_errors.h"
#include "store_module.h"

namespace vantrel::store {
namespace {

// Checks a batch of variable-shape records and hands it to the engine as one append. The offsets
// and shapes are read as raw bytes, checked against each other and against the size of `values`,
// and turned into one part per record: a private copy of its dimensions plus a pointer into the
// caller's values. The store's gate is entered only after all these checks, and the parts and
// header copies must outlive the engine call, which runs without the interpreter.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

PyObject* fail(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  return nullptr;
}

PyObject* ragged_append_impl(PyObject* self, PyObject* const* args) {
  StoreObject* st = as_store(self);
  PyObject* values = args[0];
  PyObject* cu_seqlens = args[1];
  PyObject* shapes = args[2];
  std::optional<uint64_t> max_record_len = py::to_size(args[3]);
  if (!max_record_len) return nullptr;
  if (!py::arg_type_ok(values, g.ndarray, "values") ||
      !py::arg_type_ok(cu_seqlens, g.ndarray, "cu_seqlens") ||
      !py::arg_type_ok(shapes, g.ndarray, "shapes")) {
    return nullptr;
  }
  PyArrayObject* value_array = source_array(values, "values");
  if (value_array == nullptr) return nullptr;
  PyArrayObject* offset_array = i32_array(cu_seqlens, "cu_seqlens");
  if (offset_array == nullptr) return nullptr;
  // None is not an array, so its dimension count must not be read; it goes on to u64_array.
  if (shapes != Py_None && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(shapes)) != 2) {
    return fail(g.builtins.value_error, "shapes must be two-dimensional");
  }
  // A dimension with its top bit set reads as a huge uint64. For such a value elements / dimension
  // is 0, so the shape check in the loop refuses it.
  PyArrayObject* shape_array = u64_array(shapes, "shapes", "8-byte integer dimensions (uint64)",
                                         /*refuse_negative=*/false);
  if (shape_array == nullptr) return nullptr;

  const uint64_t record_count = static_cast<uint64_t>(PyArray_DIM(shape_array, 0));
  const uint64_t ndim = static_cast<uint64_t>(PyArray_DIM(shape_array, 1));
  const uint64_t itemsize = static_cast<uint64_t>(PyArray_ITEMSIZE(value_array));
  const uint64_t value_count = static_cast<uint64_t>(PyArray_SIZE(value_array));
  const auto* payload = static_cast<const uint8_t*>(PyArray_DATA(value_array));
  const auto* offsets = static_cast<const uint8_t*>(PyArray_DATA(offset_array));
  const auto* dimensions = static_cast<const uint8_t*>(PyArray_DATA(shape_array));

  if (record_count == 0) return fail(g.builtins.value_error, "append needs at least one record");
  // Three records need four offsets: a leading 0 and one end for each record.
  if (static_cast<uint64_t>(PyArray_SIZE(offset_array)) != record_count + 1) {
    return fail(g.builtins.value_error, "ragged cu_seqlens length must equal records + 1");
  }
  // The sign is tested before the cast, because a negative offset would turn into a huge unsigned
  // count. `last` is kept for a second comparison after the loop.
  int32_t last = load<int32_t>(offsets + 4 * record_count);
  if (load<int32_t>(offsets) != 0 || last < 0 || static_cast<uint64_t>(last) != value_count) {
    return fail(g.builtins.value_error, "ragged cu_seqlens must span all values");
  }
  if (record_count >= engine::records_addressable(sizeof(RaggedAppendPart))) {
    return PyErr_NoMemory();
  }
  const uint64_t header_bytes = 8 * ndim;
  // This also keeps max_record_len - header_bytes in the loop from wrapping below zero.
  if (header_bytes > *max_record_len) return PyErr_NoMemory();
  // A shapes array with zero columns gives empty headers. It is refused here because the next
  // line, and the total after the loop, divide by header_bytes.
  if (header_bytes == 0) return fail(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  // Keeps header_bytes * record_count, the size of the header allocation, within 64 bits.
  if (record_count > UINT64_MAX / header_bytes) return PyErr_NoMemory();

  HeapArray<RaggedAppendPart> records = make_heap_array<RaggedAppendPart>(record_count);
  HeapArray<uint8_t> headers = make_heap_array<uint8_t>(header_bytes * record_count);
  if (!records || !headers) return PyErr_NoMemory();

  // Each offset is read once, a record starting where the previous one ended:
  // without the GIL another thread may write the offsets meanwhile, and the
  // parts must still tile `values` and nothing beyond it.
  int32_t end = 0;
  for (uint64_t i = 0; i < record_count; ++i) {
    int32_t start = end;
    end = load<int32_t>(offsets + 4 * (i + 1));
    // An empty record is refused too, since its end equals its start. Offsets 0, 6, 10 give
    // records of 6 and 4 elements.
    if (start < 0 || end <= start) {
      return fail(g.builtins.value_error, "ragged cu_seqlens must be strictly increasing");
    }
    const uint64_t elements = static_cast<uint64_t>(end) - static_cast<uint64_t>(start);
    uint8_t* header = headers.get() + i * header_bytes;
    const uint8_t* row = dimensions + i * header_bytes;
    uint64_t expected = 1;
    for (uint64_t axis = 0; axis < ndim; ++axis) {
      uint64_t dimension = load<uint64_t>(row + 8 * axis);
      // Dividing instead of multiplying keeps the product at or below `elements`, so it cannot
      // wrap, and the zero test comes first to protect the division. With 6 elements, shape (2, 3)
      // passes as 1 <= 3 and 2 <= 2; shape (4, 2) fails at the second axis because 4 > 3.
      if (dimension == 0 || expected > elements / dimension) {
        return fail(g.builtins.value_error, "ragged cu_seqlens do not match record shapes");
      }
      expected *= dimension;
      // Writes the local value that was just checked, so the stored header agrees with the check
      // even if the shapes array changes meanwhile.
      std::memcpy(header + 8 * axis, &dimension, 8);
    }
    // Catches a product that is too small, such as shape (2, 2) for 6 elements.
    if (expected != elements) {
      return fail(g.builtins.value_error, "ragged cu_seqlens do not match record shapes");
    }
    if (itemsize == 0) return fail(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    // Written as a division so that elements * itemsize cannot overflow before it is compared.
    // With a limit of 64, a 16-byte header and 4-byte items, 12 elements fit.
    if (elements > (*max_record_len - header_bytes) / itemsize) {
      PyErr_Format(g.builtins.value_error, "encoded record exceeds the %llu byte record limit",
                   static_cast<unsigned long long>(*max_record_len));
      return nullptr;
    }
    records[i] = RaggedAppendPart{
        .header_ptr = header,
        .header_size = header_bytes,
        .values_ptr = payload + static_cast<uint64_t>(start) * itemsize,
        .values_size = elements * itemsize,
    };
  }
  // The loop read the final offset again. Requiring it to equal `last`, which matched value_count,
  // proves that the increasing ends stay inside `values`.
  if (end != last) return fail(g.builtins.value_error, "ragged cu_seqlens must span all values");
  const uint64_t value_bytes = value_count * itemsize;
  if (record_count > (UINT64_MAX - value_bytes) / header_bytes) {
    raise_pellark(-5);
    return nullptr;
  }
  const uint64_t decoded_total = value_bytes + header_bytes * record_count;

  // Declared outside the block below, so the interpreter is held again before the gate entry ends.
  StoreCall call(st);
  if (!call) return nullptr;
  int64_t result;
  {
    py::WithoutInterpreter released;
    result = store_ragged_append(call.handle(), records.get(), record_count, decoded_total);
  }
  records.reset();
  headers.reset();
  if (!check_code(result)) return nullptr;
  return PyLong_FromLongLong(result);
}

constexpr const char* kParams[] = {"values", "cu_seqlens", "shapes", "max_record_len"};

}  // namespace

py::FunctionSpec g_ragged_append_spec =
    method_spec("ragged_append", "Store.ragged_append", kParams, ragged_append_impl);

}  // namespace vantrel::store
