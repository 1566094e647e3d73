// The DLTensor object and the pieces of the module that work on it.
#ifndef VANTREL_DLPACK_TENSOR_H_
#define VANTREL_DLPACK_TENSOR_H_

#include <Python.h>

#include <cstdint>

#include "pylayer/ref.h"

namespace vantrel::dlpack {

// Thread contract: the six fields are written only by the initialiser and by
// the pickling restore, which replace them inside the object's critical
// section; every reader copies them inside the same section (TensorFields)
// and works on the copy. A re-initialisation racing with readers therefore
// never shows a torn tensor nor a reference that the writer has dropped.
// Traversal and clearing run under the collector, which stops other threads.
struct TensorObject {
  PyObject_HEAD
  PyObject* owner;  // keeps the backing memory alive
  PyObject* base;   // the C-contiguous NumPy view over the exported bytes
  int32_t device_type;
  int32_t device_id;
  uint64_t device_pointer;  // device address of owner_base_ptr
  uint64_t owner_base_ptr;  // host address of the owner's buffer
};

struct DeviceFields {
  int32_t type = 0;
  int32_t id = 0;
  uint64_t pointer = 0;
  uint64_t owner_base_ptr = 0;
};

// A consistent copy of the six fields.
struct TensorFields {
  py::Ref owner;
  py::Ref base;
  DeviceFields device;
};

extern PyTypeObject tensor_type;

TensorFields read_fields(TensorObject* t);
DeviceFields read_device(TensorObject* t);

// Which fields a write replaces; the pickling restore assigns a prefix.
// The enumerators follow the positions of the pickled state tuple.
enum class FieldsUpTo { kDeviceId, kDevicePointer, kDeviceType, kOwnerBasePtr, kBase, kAll };

// Replaces the fields up to `upto` (in the pickled order: device id, device
// pointer, device type, owner base pointer, then base and owner) with those of
// `f`; the references they held are dropped after the section.
void write_fields(TensorObject* t, TensorFields f, FieldsUpTo upto = FieldsUpTo::kAll);

// The methods' function objects have already checked self's type.
inline TensorObject* tensor_of(PyObject* self) { return reinterpret_cast<TensorObject*>(self); }

// `o` as a tensor, or null with TypeError naming `caller`.
TensorObject* as_tensor(PyObject* o, const char* caller);

// Checks shared by the initialiser and the export; false with an exception set.
bool require_contiguous(PyObject* base);
bool require_device_addresses(const DeviceFields& d);

// 1 when `device_type` compares equal (op Py_EQ) or unequal (Py_NE) to the
// module's kDLCPU, 0 when not, -1 with an exception set.
int compare_with_cpu(int32_t device_type, int op);

// A new tuple (type, id) of two ints.
PyObject* device_tuple(const DeviceFields& d);

// Makes the class ready; false with an exception set.
bool ready_tensor_type();

// Method bodies bound on the class by the module (py::FunctionImpl).
PyObject* host_view(PyObject* self, PyObject* const* args);
PyObject* dlpack_device(PyObject* self, PyObject* const* args);
PyObject* dlpack_export(PyObject* self, PyObject* const* args);        // export.cc
PyObject* reduce_tensor(PyObject* self, PyObject* const* args);        // pickle.cc
PyObject* setstate_tensor(PyObject* self, PyObject* const* args);      // pickle.cc
PyObject* unpickle_tensor(PyObject* self, PyObject* const* args);      // pickle.cc
PyObject* dl_dtype(PyObject* self, PyObject* const* args);             // dtype.cc

// Installs __reduce__ and __setstate__ unless the class has its own pickling;
// false with RuntimeError set.
bool install_pickling(PyTypeObject* type, PyObject* reduce, PyObject* setstate);

// Module attributes of dtype.cc, added in namespace order.
bool add_device_constants(PyObject* module);
bool add_dtype_table(PyObject* module);

// Unpacks an iterable of exactly two items, as Python's `a, b = o` does.
bool unpack_pair(PyObject* o, py::Ref& first, py::Ref& second);

}  // namespace vantrel::dlpack

#endif  // VANTREL_DLPACK_TENSOR_H_
