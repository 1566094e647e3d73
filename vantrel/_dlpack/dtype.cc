// DLPack device-type constants, the dtype-kind table and _dl_dtype, which
// maps a NumPy dtype to its (DLDataTypeCode, bits) pair.
#include <Python.h>

#include <utility>

#include "messages.h"
#include "names.h"
#include "tensor.h"
#include "pylayer/module_init.h"
#include "pylayer/ref.h"

namespace vantrel::dlpack {
namespace {

using py::Ref;

// A name in the module and its integer value, as add_device_constants publishes them.
struct DeviceConstant {
  const char* name;
  int value;
};

// DLDeviceType values; DLPack assigns none to 5 and 6.
constexpr DeviceConstant kDeviceTypes[] = {
    {"kDLCPU", 1},       {"kDLCUDA", 2},          {"kDLCUDAHost", 3}, {"kDLOpenCL", 4},
    {"kDLVulkan", 7},    {"kDLMetal", 8},         {"kDLVPI", 9},      {"kDLROCM", 10},
    {"kDLROCMHost", 11}, {"kDLExtDev", 12},       {"kDLCUDAManaged", 13},
    {"kDLOneAPI", 14},   {"kDLWebGPU", 15},       {"kDLHexagon", 16},
};

// One row of the table that add_dtype_table publishes to Python, where a width of 0 turns into
// None.
struct KindCode {
  const char* kind;
  int code;  // DLDataTypeCode
  int bits;  // 0: the item size in bits
};

// A four-byte float has kind "f" and maps to (2, 32); bool maps to (6, 8). A kind without a row,
// such as that of datetimes, ends in raise_kind_error.
constexpr KindCode kKindCodes[] = {
    {"b", 6, 8},  // bool
    {"i", 0, 0},  // signed integer
    {"u", 1, 0},  // unsigned integer
    {"f", 2, 0},  // floating point
    {"c", 5, 0},  // complex
};

// `TypeError(...) from None` for a kind the table lacks, keeping the KeyError
// as the hidden context.
void raise_kind_error(PyObject* dtype) {
  // Taking the KeyError out clears the error indicator, which must be clear while the message is
  // built, since %R runs the dtype's repr.
  PyObject* key_error = PyErr_GetRaisedException();
  PyObject* message = PyUnicode_FromFormat(msg::kKind, dtype);
  PyObject* error = message ? PyObject_CallOneArg(PyExc_TypeError, message) : nullptr;
  Py_XDECREF(message);
  // If building the TypeError fails, that failure is raised instead, with the KeyError as its
  // context. PyException_SetContext takes over the reference to key_error on both paths.
  if (error == nullptr) {
    PyObject* failure = PyErr_GetRaisedException();
    PyException_SetContext(failure, key_error);
    PyErr_SetRaisedException(failure);
    return;
  }
  PyException_SetContext(error, key_error);
  PyException_SetCause(error, nullptr);  // also sets __suppress_context__
  PyErr_SetRaisedException(error);
}

// TypeError `message` unless `dtype.<name>` is None; false on any failure.
bool require_none(PyObject* dtype, PyObject* name, const char* message) {
  Ref value(PyObject_GetAttr(dtype, name));
  if (!value) return false;
  if (value.get() == Py_None) return true;
  PyErr_SetString(PyExc_TypeError, message);
  return false;
}

// Rejects what a code and a width cannot express, then looks the kind up and fills in the width.
// The width is not limited here: a 32-byte complex type gives (5, 256), which only the export
// refuses.
PyObject* map_dtype(PyObject* dtype) {
  // These run before the kind lookup, so a structured or subarray dtype gets a message of its own
  // and not the general one about its kind.
  if (!require_none(dtype, names.fields, msg::kStructured) ||
      !require_none(dtype, names.subdtype, msg::kSubarray) ||
      !require_none(dtype, names.metadata, msg::kMetadata)) {
    return nullptr;
  }
  Ref itemsize(PyObject_GetAttr(dtype, names.itemsize));
  if (!itemsize) return nullptr;
  Ref zero(PyLong_FromLong(0));
  int empty = compare(itemsize.get(), zero.get(), Py_EQ);
  if (empty < 0) return nullptr;
  if (empty) {
    PyErr_SetString(PyExc_TypeError, msg::kZeroItemsize);
    return nullptr;
  }
  Ref isnative(PyObject_GetAttr(dtype, names.isnative));
  if (!isnative) return nullptr;
  int native = PyObject_IsTrue(isnative.get());
  if (native < 0) return nullptr;
  // The DLPack type record has no field for byte order, so a consumer would read swapped items as
  // native ones.
  if (!native) {
    PyErr_SetString(PyExc_TypeError, msg::kNonNative);
    return nullptr;
  }

  Ref kind(PyObject_GetAttr(dtype, names.kind));
  if (!kind) return nullptr;
  Ref table(module_global(names.device_codes));
  if (!table) return nullptr;
  Ref entry(PyObject_GetItem(table.get(), kind.get()));
  if (!entry) {
    // Only a missing kind is translated; any other lookup error goes on unchanged.
    if (PyErr_ExceptionMatches(PyExc_KeyError)) raise_kind_error(dtype);
    return nullptr;
  }
  Ref code;
  Ref bits;
  if (!unpack_pair(entry.get(), code, bits)) return nullptr;
  // None stands for the item size: 16 bytes of kind "c" give 16 * 8 = 128 bits.
  if (bits.get() == Py_None) {
    Ref eight(PyLong_FromLong(8));
    bits.reset(PyNumber_Multiply(itemsize.get(), eight.get()));
    if (!bits) return nullptr;
  }
  return PyTuple_Pack(2, code.get(), bits.get());
}

}  // namespace

PyObject* dl_dtype(PyObject*, PyObject* const* args) { return map_dtype(args[0]); }

bool add_device_constants(PyObject* module) {
  for (const DeviceConstant& c : kDeviceTypes) {
    // py::add_attr takes over the new reference. The first failure ends the loop, and the
    // constants added before it stay in the module.
    if (!py::add_attr(module, c.name, PyLong_FromLong(c.value))) return false;
  }
  return true;
}

bool add_dtype_table(PyObject* module) {
  Ref table(PyDict_New());
  if (!table) return false;
  for (const KindCode& k : kKindCodes) {
    Ref code(PyLong_FromLong(k.code));
    Ref bits(k.bits != 0 ? PyLong_FromLong(k.bits) : Py_NewRef(Py_None));
    if (!code || !bits) return false;
    Ref entry(PyTuple_Pack(2, code.get(), bits.get()));
    if (!entry || PyDict_SetItemString(table.get(), k.kind, entry.get()) < 0) return false;
  }
  return py::add_attr(module, "_DEVICE_CODES", table.release());
}

// Works like `first, second = o` in Python, with a shortcut for an exact tuple of two. `first` and
// `second` are written only on success.
bool unpack_pair(PyObject* o, Ref& first, Ref& second) {
  if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 2) {
    first = Ref::borrow(PyTuple_GET_ITEM(o, 0));
    second = Ref::borrow(PyTuple_GET_ITEM(o, 1));
    return true;
  }
  // Tested ahead of PyObject_GetIter so that the message speaks of unpacking.
  if (Py_TYPE(o)->tp_iter == nullptr && !PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, msg::kNotIterable, Py_TYPE(o)->tp_name);
    return false;
  }
  Ref it(PyObject_GetIter(o));
  if (!it) return false;
  Ref items[3];
  // The third step must find the iterator exhausted. One item stops at i = 1 with "got 1", two
  // items succeed at i = 2, and a third item leaves the loop for the error below it.
  for (int i = 0; i < 3; ++i) {
    items[i] = Ref(PyIter_Next(it.get()));
    if (items[i]) continue;
    // PyIter_Next returns null both at the end and on an error; only the indicator tells them
    // apart.
    if (PyErr_Occurred()) return false;
    if (i < 2) {
      PyErr_Format(PyExc_ValueError, msg::kTooFewValues, i);
      return false;
    }
    first = std::move(items[0]);
    second = std::move(items[1]);
    return true;
  }
  PyErr_SetString(PyExc_ValueError, msg::kTooManyValues);
  return false;
}

}  // namespace vantrel::dlpack
