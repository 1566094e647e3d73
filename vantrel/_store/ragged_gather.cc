// Ragged gather: records by id into one buffer from the caller's allocator,
// laid out as shape headers, 16-byte-aligned values and an optional
// 16-byte-aligned tail that may start with int32 cu_seqlens.
#include <cstring>

#include "arrays.h"
#include "heap_array.h"
#include "objects.h"
#include "pylayer/checks.h"
#include "pylayer/ints.h"
#include "pylayer/ref.h"
#include "pylayer/traceback.h"
#include "store_errors.h"
#include "store_module.h"

namespace vantrel::store {
namespace {

// Gathers records in two engine steps with a Python allocation between them. The plan reports
// where each record's values end, from which the layout and total size are computed; the caller's
// allocator then supplies the buffer and the plan is executed into it. If an item size is given,
// the same ends are turned into int32 element offsets at the start of the tail, after a check
// against the gathered shape headers. One gate entry covers the whole sequence, so the handle
// stays open while the allocator runs.
constexpr uint64_t kAlignment = 16;

// Releases a plan on every exit, with the interpreter released.
class PlanGuard {
 public:
  explicit PlanGuard(RaggedGatherPlan* plan) : plan_(plan) {}
  PlanGuard(const PlanGuard&) = delete;
  PlanGuard& operator=(const PlanGuard&) = delete;
  ~PlanGuard() {
    py::WithoutInterpreter released;
    ragged_plan_release(plan_);
  }

 private:
  RaggedGatherPlan* plan_;
};

PyObject* overflow(const char* message) {
  PyErr_SetString(g.builtins.overflow_error, message);
  return nullptr;
}

// Adds 15 and clears the low four bits: 17 becomes 32, while 16 and 0 stay as they are. Values
// within 15 of the 64-bit maximum are refused because the addition would wrap.
bool round_up(uint64_t x, uint64_t* out) {
  if (x > UINT64_MAX - (kAlignment - 1)) return false;
  *out = (x + kAlignment - 1) & ~(kAlignment - 1);
  return true;
}

// The allocation and its byte view, refused unless the view is a writable,
// contiguous array of at least `dst_total` bytes.
struct Destination {
  py::Ref allocation;
  py::Ref view;
  uint8_t* data = nullptr;
};

// Asks the allocator for the bytes, then asks the allocation for its size and for a
// one-dimensional view of that size. The size is the allocation's own answer, so the view may be
// longer than dst_total; destination_array is given the minimum. References already stored in
// `out` on a failure are dropped with it.
bool acquire_destination(PyObject* allocator, uint64_t dst_total, Destination* out) {
  py::Ref nbytes(PyLong_FromUnsignedLongLong(dst_total));
  py::Ref alignment(PyLong_FromUnsignedLongLong(kAlignment));
  if (!nbytes || !alignment) return false;
  out->allocation.reset(PyObject_CallMethodObjArgs(allocator, g.names.acquire, nbytes.get(),
                                                   alignment.get(), nullptr));
  if (!out->allocation) return false;
  py::Ref size(PyObject_GetAttr(out->allocation.get(), g.names.size));
  if (!size) return false;
  py::Ref np(module_global(g.names.np));
  if (!np) return false;
  py::Ref uint8(PyObject_GetAttr(np.get(), g.names.uint8));
  if (!uint8) return false;
  py::Ref shape(PyTuple_Pack(1, size.get()));
  if (!shape) return false;
  out->view.reset(PyObject_CallMethodObjArgs(out->allocation.get(), g.names.view, uint8.get(),
                                             shape.get(), nullptr));
  if (!out->view) return false;
  // The view comes from Python code and may be any object, so its type is settled before it is
  // treated as an array.
  if (!PyObject_TypeCheck(out->view.get(), g.ndarray)) {
    py::raise_cannot_convert(out->view.get(), g.ndarray);
    return false;
  }
  PyArrayObject* a = destination_array(out->view.get(), "allocation view", dst_total);
  if (a == nullptr) return false;
  // The pointer is usable only while `view` is held, which is why Destination keeps both together.
  out->data = static_cast<uint8_t*>(PyArray_DATA(a));
  return true;
}

// Copying bytes means `p` need not be aligned for int32.
void store_i32(uint8_t* p, int32_t v) { std::memcpy(p, &v, sizeof v); }

// Turns cumulative byte ends into cumulative element counts behind a leading 0. With an itemsize
// of 4, ends 24 and 40 give 0, 6, 10. `itemsize` must not be 0, since it is a divisor; both
// callers test that first.
bool write_cu_seqlens_steps(uint8_t* dst, uint64_t tail_offset, const uint64_t* ends, uint64_t n,
                            uint64_t header_len, uint64_t itemsize) {
  if (header_len % 8 != 0) {
    PyErr_SetString(g.builtins.value_error,
                    "ragged shape header is not a sequence of uint64 dimensions");
    return false;
  }
  uint8_t* cu_seqlens = dst + tail_offset;
  store_i32(cu_seqlens, 0);
  uint64_t previous_end = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Relies on the ends never decreasing; a smaller end would wrap to a huge length.
    uint64_t value_bytes = ends[i] - previous_end;
    if (value_bytes % itemsize != 0) {
      PyErr_SetString(g.builtins.value_error,
                      "ragged value bytes are not divisible by dtype itemsize");
      return false;
    }
    uint64_t elements = value_bytes / itemsize;
    // This division is exact: every record up to this one had a length divisible by itemsize, so
    // their sum is divisible as well.
    uint64_t total = ends[i] / itemsize;
    // Must come before the narrowing cast below, which would otherwise store a wrong offset.
    if (total > INT32_MAX) {
      PyErr_SetString(g.builtins.overflow_error, "ragged batch exceeds int32 cu_seqlens capacity");
      return false;
    }
    // Without headers there is no shape to compare, and a record of zero bytes is then accepted.
    if (header_len != 0) {
      const uint8_t* header = dst + i * header_len;
      uint64_t product = 1;
      for (uint64_t axis = 0; axis < header_len / 8; ++axis) {
        uint64_t dimension;
        std::memcpy(&dimension, header + 8 * axis, 8);
        // Bounds the product by `elements` so that it cannot wrap. A zero dimension or an excess
        // sets it to 0, the mark of a mismatch.
        if (dimension == 0 || product > elements / dimension) {
          product = 0;
          break;
        }
        product *= dimension;
      }
      // The test for 0 is needed on its own: for a record without values the loop ends with
      // product 0, which would equal `elements` and hide the mismatch.
      if (product != elements || product == 0) {
        PyErr_SetString(g.builtins.value_error,
                        "stored ragged shape does not match its value length");
        return false;
      }
    }
    store_i32(cu_seqlens + 4 * (i + 1), static_cast<int32_t>(total));
    previous_end = ends[i];
  }
  return true;
}

// _write_cu_seqlens: the caller has checked that the tail holds 4 * (n + 1)
// bytes inside the buffer and that the headers lie inside it.
bool write_cu_seqlens(uint8_t* dst, uint64_t tail_offset, const uint64_t* ends, uint64_t n,
                      uint64_t header_len, uint64_t itemsize) {
  if (write_cu_seqlens_steps(dst, tail_offset, ends, n, header_len, itemsize)) return true;
  // Added in one place, so each failing step above gets the same entry.
  py::add_traceback("vantrel._store._write_cu_seqlens", kFileName);
  return false;
}

// n records need n + 1 offsets of 4 bytes, so two records need 12 bytes.
bool tail_holds_cu_seqlens(uint64_t tail_bytes, uint64_t n) {
  if (tail_bytes >= 4 * (n + 1)) return true;
  PyErr_SetString(g.builtins.value_error, "ragged tail is too small for cu_seqlens");
  return false;
}

// The "O" format takes new references, so the tuple keeps the allocation and its view alive after
// `d` drops its own.
PyObject* result_tuple(Destination& d, uint64_t data_total, uint64_t values_offset,
                       uint64_t tail_offset) {
  return Py_BuildValue("(OOKKK)", d.allocation.get(), d.view.get(),
                       static_cast<unsigned long long>(data_total),
                       static_cast<unsigned long long>(values_offset),
                       static_cast<unsigned long long>(tail_offset));
}

// With no records the buffer is the tail alone and every reported offset is 0. If an itemsize is
// given, the tail still receives the single offset 0 and so must hold at least 4 bytes. The null
// `ends` is never read because the loop runs zero times.
PyObject* gather_nothing(PyObject* allocator, uint64_t header_len, uint64_t tail_bytes,
                         uint64_t itemsize) {
  Destination d;
  if (!acquire_destination(allocator, tail_bytes, &d)) return nullptr;
  if (itemsize != 0) {
    if (!tail_holds_cu_seqlens(tail_bytes, 0)) return nullptr;
    if (!write_cu_seqlens(d.data, 0, nullptr, 0, header_len, itemsize)) return nullptr;
  }
  return result_tuple(d, 0, 0, 0);
}

PyObject* ragged_gather_impl(PyObject* self, PyObject* const* args) {
  StoreObject* st = as_store(self);
  PyObject* idxs = args[0];
  PyObject* allocator = args[1];
  std::optional<uint64_t> header_len = py::to_size(args[2]);
  if (!header_len) return nullptr;
  std::optional<uint64_t> tail_bytes = py::to_size(args[3]);
  if (!tail_bytes) return nullptr;
  std::optional<uint64_t> itemsize = py::to_size(args[4]);
  if (!itemsize) return nullptr;
  if (!py::arg_type_ok(idxs, g.ndarray, "idxs")) return nullptr;
  if (source_array(idxs, "idxs") == nullptr) return nullptr;
  const uint64_t n = static_cast<uint64_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(idxs)));
  // Entered before the empty case is handled, so a closed store is refused even when no ids are
  // given.
  StoreCall call(st);
  if (!call) return nullptr;

  py::Ref count(PyLong_FromUnsignedLongLong(n));
  if (!count) return nullptr;
  py::Ref ends_array(numpy_empty(count.get(), g.names.uint64));
  if (!ends_array) return nullptr;
  PyArrayObject* ends_out = u64_destination(ends_array.get(), "ends", n);
  if (ends_out == nullptr) return nullptr;
  auto* ends = static_cast<uint64_t*>(PyArray_DATA(ends_out));
  // This is the code raised if the plan comes back null without the engine having written one.
  int32_t code = -2;
  // Returns before the id conversion below, so u64_array never examines an empty idxs.
  if (n == 0) return gather_nothing(allocator, *header_len, *tail_bytes, *itemsize);

  // The plan keeps the ids until execution and execution reads the ends; the
  // allocator runs Python code in between, so the engine gets private copies.
  PyArrayObject* ids = u64_array(idxs, "idxs", "8-byte integer record ids (uint64)");
  if (ids == nullptr) return nullptr;
  HeapArray<uint64_t> id_data = u64_copy(ids, n, "idxs");
  if (!id_data) return nullptr;
  HeapArray<uint64_t> plan_ends = make_heap_array<uint64_t>(n);
  if (!plan_ends) return PyErr_NoMemory();
  RaggedGatherPlan* plan;
  {
    py::WithoutInterpreter released;
    plan = ragged_plan_create(call.handle(), id_data.get(), n, *header_len, ends, &code);
  }
  if (plan == nullptr) {
    raise_pellark(code);
    return nullptr;
  }
  // Declared after `call`, so on every exit the plan is released before the gate entry ends, while
  // the handle is still open.
  PlanGuard release_plan(plan);
  // Must happen before the allocator is called, since from then on only the private copy is used.
  std::memcpy(plan_ends.get(), ends, 8 * n);

  const uint64_t data_total = ragged_plan_data_total(plan);
  uint64_t headers_bytes, values_offset, values_end, aligned_end, dst_total;
  // Every step of the layout is checked for overflow. Three 8-byte headers take 24 bytes, so
  // values start at 32; 20 value bytes end at 52; a 16-byte tail starts at 64 and the total is 80.
  // Without a tail both tail_offset and the total are 52.
  if (__builtin_mul_overflow(n, *header_len, &headers_bytes)) {
    return overflow("ragged headers exceed the addressable buffer");
  }
  if (!round_up(headers_bytes, &values_offset)) {
    return overflow("aligned ragged values offset overflowed");
  }
  if (__builtin_add_overflow(values_offset, data_total, &values_end)) {
    return overflow("ragged values exceed the addressable buffer");
  }
  if (!round_up(values_end, &aligned_end)) return overflow("aligned ragged tail offset overflowed");
  const uint64_t tail_offset = *tail_bytes != 0 ? aligned_end : values_end;
  if (__builtin_add_overflow(tail_offset, *tail_bytes, &dst_total)) {
    return overflow("ragged destination exceeds the addressable buffer");
  }

  Destination d;
  if (!acquire_destination(allocator, dst_total, &d)) return nullptr;
  {
    py::WithoutInterpreter released;
    // Passes values_end, not dst_total, leaving the tail out of the length given to the engine.
    code = ragged_plan_execute(plan, d.data, values_end, values_offset, plan_ends.get());
  }
  if (!check_code(code)) return nullptr;
  // With an itemsize of 0 this function writes nothing to the tail. With any other itemsize, a
  // tail_bytes of 0 is refused, and only after the gather has run.
  if (*itemsize != 0) {
    if (!tail_holds_cu_seqlens(*tail_bytes, n)) return nullptr;
    if (!write_cu_seqlens(d.data, tail_offset, plan_ends.get(), n, *header_len, *itemsize)) {
      return nullptr;
    }
  }
  return result_tuple(d, data_total, values_offset, tail_offset);
}

constexpr const char* kParams[] = {"idxs", "allocator", "header_len", "tail_bytes", "itemsize"};

}  // namespace

// idxs and allocator are required; the other three default to 0.
py::FunctionSpec g_ragged_gather_spec = [] {
  py::FunctionSpec spec =
      method_spec("ragged_gather", "Store.ragged_gather", kParams, ragged_gather_impl);
  // method_spec marks every parameter as required, so the count is lowered here. The
  // implementation still reads all five arguments and needs the omitted ones filled in before it
  // is called.
  spec.sig.required = 2;
  return spec;
}();

}  // namespace vantrel::store
