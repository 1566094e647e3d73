// DLTensor.__dlpack__: the managed tensor record, its deleter and the
// destructor of the capsule that carries it.
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "abi.h"
#include "messages.h"
#include "names.h"
#include "tensor.h"
#include "pylayer/ints.h"
#include "pylayer/ref.h"

namespace vantrel::dlpack {
namespace {

using py::Ref;

// The record as the export allocates it. Consumers see only `managed`; the
// references after it keep the exported memory alive even when the tensor is
// re-initialised or restored over other fields while the record is out.
struct ExportRecord {
  abi::DLManagedTensor managed;
  PyObject* owner;
  PyObject* base;
};
static_assert(offsetof(ExportRecord, managed) == 0);

// Drops the record's references (its tensor, then the owner and base it
// pinned). Consumers release records from any thread (a framework's worker, a
// collector pass, a capsule's deallocation), so the thread attaches only for
// this. A foreign thread at or after interpreter shutdown can no longer
// attach; the references then go with the process.
void release_references(ExportRecord* record) {
  if (!PyGILState_Check() && (!Py_IsInitialized() || Py_IsFinalizing())) return;
  PyGILState_STATE state = PyGILState_Ensure();
  {
    py::SavedException saved;  // a release may run inside another error's unwinding
    Py_DECREF(static_cast<PyObject*>(record->managed.manager_ctx));
    Py_XDECREF(record->owner);
    Py_XDECREF(record->base);
  }
  PyGILState_Release(state);
}

extern "C" void _dltensor_deleter(abi::DLManagedTensor* record) {
  if (record == nullptr) return;
  if (record->manager_ctx != nullptr) release_references(reinterpret_cast<ExportRecord*>(record));
  std::free(record->dl_tensor.shape);
  std::free(record->dl_tensor.strides);
  std::free(record);
}

// A capsule still named "dltensor" was never consumed and still owns its
// record; a consumer renames the capsule when it takes the record over.
extern "C" void _capsule_destructor(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, msg::kCapsuleName)) return;
  auto* record =
      static_cast<abi::DLManagedTensor*>(PyCapsule_GetPointer(capsule, msg::kCapsuleName));
  _dltensor_deleter(record);
}

// A record not yet handed to a capsule; freed with everything it holds.
struct RecordDeleter {
  void operator()(abi::DLManagedTensor* record) const { _dltensor_deleter(record); }
};
using RecordPtr = std::unique_ptr<abi::DLManagedTensor, RecordDeleter>;

// The type code and width must fit their 8-bit fields and describe exactly
// one item, or a consumer would read a different extent than base covers.
bool require_fitting_type(PyObject* dtype, int32_t code, int32_t bits) {
  if (code < 0 || code > UINT8_MAX) {
    PyErr_Format(PyExc_TypeError, msg::kCodeTooLarge, code);
    return false;
  }
  Ref itemsize_obj(PyObject_GetAttr(dtype, names.itemsize));
  if (!itemsize_obj) return false;
  Py_ssize_t itemsize = PyNumber_AsSsize_t(itemsize_obj.get(), PyExc_OverflowError);
  if (itemsize == -1 && PyErr_Occurred()) return false;
  if (static_cast<int64_t>(bits) != static_cast<int64_t>(itemsize) * 8) {
    PyErr_Format(PyExc_TypeError, msg::kWidthMismatch, bits, itemsize);
    return false;
  }
  if (bits > UINT8_MAX) {
    PyErr_Format(PyExc_TypeError, msg::kWidthTooLarge, bits);
    return false;
  }
  return true;
}

bool check_stream(PyObject* stream, int32_t device_type) {
  if (stream == Py_None) return true;
  Ref zero(PyLong_FromLong(0));
  int nonzero = compare(stream, zero.get(), Py_NE);
  if (nonzero <= 0) return nonzero == 0;
  int host = compare_with_cpu(device_type, Py_EQ);
  if (host < 0) return false;
  if (host) {
    PyErr_SetString(PyExc_ValueError, msg::kHostStream);
    return false;
  }
  return true;  // device streams are accepted; the export does not synchronise
}

// The host address of base's first byte, moved into the device mapping for a
// device tensor (modulo 2^64).
std::optional<uint64_t> data_address(PyObject* arr, const DeviceFields& device) {
  Ref interface(PyObject_GetAttr(arr, names.array_interface));
  if (!interface) return std::nullopt;
  Ref data(PyObject_GetItem(interface.get(), names.data));
  if (!data) return std::nullopt;
  Ref first(PySequence_GetItem(data.get(), 0));
  if (!first) return std::nullopt;
  auto address = py::to_uint64(first.get());
  if (!address) return std::nullopt;
  int on_device = compare_with_cpu(device.type, Py_NE);
  if (on_device < 0) return std::nullopt;
  if (on_device) return *address + device.pointer - device.owner_base_ptr;
  return *address;
}

PyObject* export_tensor(TensorObject* self, PyObject* stream) {
  TensorFields f = read_fields(self);
  if (!check_stream(stream, f.device.type)) return nullptr;
  PyObject* arr = f.base.get();

  Ref dtype(PyObject_GetAttr(arr, names.dtype));
  if (!dtype) return nullptr;
  Ref mapped(call_global(names.dl_dtype, dtype.get()));
  if (!mapped) return nullptr;
  Ref code_obj;
  Ref bits_obj;
  if (!unpack_pair(mapped.get(), code_obj, bits_obj)) return nullptr;
  auto code = py::to_int32(code_obj.get());
  if (!code) return nullptr;
  auto bits = py::to_int32(bits_obj.get());
  if (!bits) return nullptr;
  if (!require_fitting_type(dtype.get(), *code, *bits)) return nullptr;
  // The initialiser's invariants again: a restored pickle may not hold them.
  if (!require_contiguous(arr) || !require_device_addresses(f.device)) return nullptr;

  auto address = data_address(arr, f.device);
  if (!address) return nullptr;
  Ref ndim_obj(PyObject_GetAttr(arr, names.ndim));
  if (!ndim_obj) return nullptr;
  auto ndim = py::to_int32(ndim_obj.get());
  if (!ndim) return nullptr;
  if (*ndim < 0) {
    PyErr_Format(PyExc_ValueError, msg::kNegativeNdim, *ndim);
    return nullptr;
  }

  auto* full = static_cast<ExportRecord*>(std::calloc(1, sizeof(ExportRecord)));
  RecordPtr record(full != nullptr ? &full->managed : nullptr);
  if (!record) return PyErr_NoMemory();
  // Room for one entry when ndim is 0, so the shape pointer is never null.
  auto* shape = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * std::max(*ndim, 1)));
  if (shape == nullptr) return PyErr_NoMemory();
  record->dl_tensor.shape = shape;
  for (int32_t i = 0; i < *ndim; ++i) {
    Ref shape_obj(PyObject_GetAttr(arr, names.shape));
    if (!shape_obj) return nullptr;
    Ref dim_obj(PySequence_GetItem(shape_obj.get(), i));
    if (!dim_obj) return nullptr;
    auto dim = py::to_int64(dim_obj.get());
    if (!dim) return nullptr;
    if (*dim < 0) {
      PyErr_SetString(PyExc_ValueError, msg::kNegativeDim);
      return nullptr;
    }
    shape[i] = *dim;
  }

  abi::DLTensor& t = record->dl_tensor;
  t.data = reinterpret_cast<void*>(static_cast<uintptr_t>(*address));
  t.device = abi::DLDevice{f.device.type, f.device.id};
  t.ndim = *ndim;
  t.dtype = abi::DLDataType{static_cast<uint8_t>(*code), static_cast<uint8_t>(*bits), 1};
  t.strides = nullptr;
  t.byte_offset = 0;
  record->manager_ctx = Py_NewRef(reinterpret_cast<PyObject*>(self));
  full->owner = f.owner.release();
  full->base = f.base.release();
  record->deleter = _dltensor_deleter;

  PyObject* capsule = PyCapsule_New(record.get(), msg::kCapsuleName, _capsule_destructor);
  if (capsule == nullptr) return nullptr;
  record.release();
  return capsule;
}

}  // namespace

PyObject* dlpack_export(PyObject* self, PyObject* const* args) {
  return export_tensor(tensor_of(self), args[0]);
}

}  // namespace vantrel::dlpack
