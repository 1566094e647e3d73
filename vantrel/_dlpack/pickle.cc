// Pickling of DLTensor: the reduced form, the state restore and the
// reconstructor __pyx_unpickle_DLTensor, which stored pickles name.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "messages.h"
#include "names.h"
#include "tensor.h"
#include "pylayer/ints.h"
#include "pylayer/ref.h"

namespace vantrel::dlpack {
namespace {

using py::Ref;

// The state layout (_device_id, _device_pointer, _device_type,
// _owner_base_ptr, base, owner) is written under the first value and read
// under any of them.
constexpr int64_t kLayoutVersion = 0x3995c41;
// kLayoutVersion has to stay in this list, or unpickle_tensor would refuse what reduce_tensor
// writes.
constexpr int64_t kAcceptedVersions[] = {0x3995c41, 0x2aaa597, 0xa6208da};

bool accepted_version(int64_t v) {
  for (int64_t accepted : kAcceptedVersions) {
    if (v == accepted) return true;
  }
  return false;
}

// Every early return leaves the exception of the step that failed, so the caller can return null
// in all cases with some exception set.
void raise_incompatible(int64_t version) {
  Ref pickle(PyImport_ImportModule("pickle"));
  if (!pickle) return;
  Ref error(PyObject_GetAttrString(pickle.get(), "PickleError"));
  if (!error) return;
  Ref format(PyUnicode_FromString(msg::kChecksums));
  Ref value(PyLong_FromInt64(version));
  if (!format || !value) return;
  // The format operator takes a value that is not a tuple as its single argument, so the int needs
  // no wrapping.
  Ref message(PyUnicode_Format(format.get(), value.get()));
  if (!message) return;
  PyErr_SetObject(error.get(), message.get());
}

// Subclasses of tuple are refused as well. The code after this check reads the size and items with
// the unchecked tuple macros, which need a real tuple.
bool require_exact_tuple(PyObject* state) {
  if (PyTuple_CheckExact(state)) return true;
  PyErr_Format(PyExc_TypeError, msg::kExpected, "tuple", Py_TYPE(state)->tp_name);
  return false;
}

PyObject* state_item(PyObject* state, Py_ssize_t i) {
  // The result is a borrowed reference that lives as long as `state`. Only the upper bound is
  // tested, because restore_fields passes 0 to 5.
  if (i < PyTuple_GET_SIZE(state)) return PyTuple_GET_ITEM(state, i);
  PyErr_SetString(PyExc_IndexError, msg::kStateIndex);
  return nullptr;
}

template <class T>
bool assign(std::optional<T> value, T& field) {
  // An empty optional leaves the field as it was and reports failure, so a failed conversion
  // cannot put a partial value into it.
  if (!value) return false;
  field = *value;
  return true;
}

// Converts state element i (0 to 3) into its device field.
bool convert_number(PyObject* item, Py_ssize_t i, DeviceFields& d) {
  // The state order is id, pointer, type, owner base, which is not the member order of
  // DeviceFields. Swapping the two int32 cases would compile and quietly exchange device id and
  // type.
  switch (i) {
    case 0:
      return assign(py::to_int32(item), d.id);
    case 1:
      return assign(py::to_uint64(item), d.pointer);
    case 2:
      return assign(py::to_int32(item), d.type);
    default:
      return assign(py::to_uint64(item), d.owner_base_ptr);
  }
}

// Takes the elements in the order of the state tuple. The fields taken before
// a failing element are still assigned, all at once, so that no reader sees a
// torn state.
bool restore_fields(TensorObject* t, PyObject* state) {
  TensorFields f;
  for (Py_ssize_t i = 0; i < 6; ++i) {
    PyObject* item = state_item(state, i);
    bool ok = item != nullptr;
    if (ok && i < 4) ok = convert_number(item, i, f.device);
    // Base and owner are accepted as they are, None included. Each gets its own reference because
    // the tuple may be freed before the fields are replaced.
    if (ok && i == 4) f.base = Ref::borrow(item);
    if (ok && i == 5) f.owner = Ref::borrow(item);
    if (!ok) {
      // The enumerators equal the tuple positions, so i - 1 names the last good element. If
      // element 3 fails to convert, kDeviceType (2) is passed and id, pointer and type are
      // replaced while the rest keep their values; if element 0 fails, nothing is written.
      if (i > 0) write_fields(t, std::move(f), static_cast<FieldsUpTo>(i - 1));
      return false;
    }
  }
  write_fields(t, std::move(f), FieldsUpTo::kAll);
  return true;
}

bool restore(TensorObject* t, PyObject* state) {
  if (state == Py_None) {
    PyErr_SetString(PyExc_TypeError, msg::kNoneState);
    return false;
  }
  if (!restore_fields(t, state)) return false;
  // Six elements are the whole native state. A seventh, which reduce_tensor adds when the instance
  // has a __dict__ other than None, holds the instance attributes.
  if (PyTuple_GET_SIZE(state) <= 6) return true;
  PyObject* self = reinterpret_cast<PyObject*>(t);
  int has_dict = PyObject_HasAttrWithError(self, names.dict);
  // An object without __dict__ skips the seventh element and still succeeds; -1 is a real error
  // from the lookup and fails.
  if (has_dict <= 0) return has_dict == 0;
  Ref dict(PyObject_GetAttr(self, names.dict));
  if (!dict) return false;
  Ref done(PyObject_CallMethodOneArg(dict.get(), names.update, PyTuple_GET_ITEM(state, 6)));
  return static_cast<bool>(done);
}

}  // namespace

PyObject* reduce_tensor(PyObject* self, PyObject* const*) {
  // One snapshot supplies all six values, so the pickled state belongs to a single moment even if
  // another thread re-initialises the tensor meanwhile.
  TensorFields f = read_fields(tensor_of(self));
  Ref id(PyLong_FromInt32(f.device.id));
  Ref pointer(PyLong_FromUInt64(f.device.pointer));
  Ref type(PyLong_FromInt32(f.device.type));
  Ref owner_base(PyLong_FromUInt64(f.device.owner_base_ptr));
  if (!id || !pointer || !type || !owner_base) return nullptr;

  PyObject* dict_raw = nullptr;
  // A missing __dict__ is not an error here: the call returns 0 and leaves the pointer null.
  if (PyObject_GetOptionalAttr(self, names.dict, &dict_raw) < 0) return nullptr;
  Ref dict(dict_raw);
  bool has_dict = dict && dict.get() != Py_None;
  // The element order must match restore_fields. PyTuple_Pack takes its own references, so the
  // local ones can be dropped afterwards.
  Ref state(has_dict ? PyTuple_Pack(7, id.get(), pointer.get(), type.get(), owner_base.get(),
                                    f.base.get(), f.owner.get(), dict.get())
                     : PyTuple_Pack(6, id.get(), pointer.get(), type.get(), owner_base.get(),
                                    f.base.get(), f.owner.get()));
  if (!state) return nullptr;
  // Base, owner and the dict can hold arbitrary objects, even ones that lead back to this tensor.
  // Handing the state over as a third item lets pickle record the new object before it writes that
  // state, so such a cycle can be rebuilt. Plain integers cannot form one and travel inside the
  // arguments.
  bool use_setstate = has_dict || f.base.get() != Py_None || f.owner.get() != Py_None;

  Ref unpickle(module_global(names.unpickle));
  if (!unpickle) return nullptr;
  Ref version(PyLong_FromInt64(kLayoutVersion));
  if (!version) return nullptr;
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
  if (use_setstate) {
    // None as the state makes unpickle_tensor return the bare object; pickle then passes the real
    // state to __setstate__.
    Ref args(PyTuple_Pack(3, cls, version.get(), Py_None));
    if (!args) return nullptr;
    return PyTuple_Pack(3, unpickle.get(), args.get(), state.get());
  }
  Ref args(PyTuple_Pack(3, cls, version.get(), state.get()));
  if (!args) return nullptr;
  return PyTuple_Pack(2, unpickle.get(), args.get());
}

PyObject* setstate_tensor(PyObject* self, PyObject* const* args) {
  PyObject* state = args[0];
  // None passes this check because restore rejects it with a message of its own.
  if (state != Py_None && !require_exact_tuple(state)) return nullptr;
  if (!restore(tensor_of(self), state)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* unpickle_tensor(PyObject*, PyObject* const* args) {
  PyObject* cls = args[0];
  PyObject* state = args[2];
  auto version = py::to_int64(args[1]);
  if (!version) return nullptr;
  // The version is checked before anything is allocated or the state is looked at, since the
  // element positions hold only for the accepted layouts.
  if (!accepted_version(*version)) {
    raise_incompatible(*version);
    return nullptr;
  }
  // The allocation step alone: the initialiser and its checks do not run.
  Ref make(PyObject_GetAttr(reinterpret_cast<PyObject*>(&tensor_type), names.new_));
  if (!make) return nullptr;
  Ref result(PyObject_CallOneArg(make.get(), cls));
  if (!result) return nullptr;
  if (state == Py_None) return result.release();
  if (!require_exact_tuple(state)) return nullptr;
  // The object came from a call through a class the pickle chose, so its type is confirmed before
  // raw fields are written into it.
  TensorObject* t = as_tensor(result.get(), "__pyx_unpickle_DLTensor");
  if (t == nullptr || !restore(t, state)) return nullptr;
  return result.release();
}

bool install_pickling(PyTypeObject* type, PyObject* reduce, PyObject* setstate) {
  // Replaces the pending exception with a RuntimeError that names the type and keeps the first one
  // as its context. PyException_SetContext and PyErr_SetRaisedException both take over the
  // reference they are given, so nothing is released here.
  auto fail = [type] {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, msg::kPickling, type->tp_name);
    if (cause != nullptr) {
      PyObject* error = PyErr_GetRaisedException();
      PyException_SetContext(error, cause);
      PyErr_SetRaisedException(error);
    }
    return false;
  };
  PyObject* cls = reinterpret_cast<PyObject*>(type);
  PyObject* object = reinterpret_cast<PyObject*>(&PyBaseObject_Type);

  // A class with pickling of its own keeps it.
  PyObject* raw = nullptr;
  if (PyObject_GetOptionalAttrString(cls, "__getstate__", &raw) < 0) return fail();
  Ref getstate(raw);
  Ref object_getstate(PyObject_GetAttrString(object, "__getstate__"));
  if (!object_getstate) return fail();
  // A method inherited from object is the very same object when looked up on the class, so
  // identity tells whether the class overrides it. The two tests below work alike, and each
  // override found returns true with nothing written.
  if (getstate && getstate.get() != object_getstate.get()) return true;
  Ref reduce_ex(PyObject_GetAttrString(cls, "__reduce_ex__"));
  Ref object_reduce_ex(PyObject_GetAttrString(object, "__reduce_ex__"));
  if (!reduce_ex || !object_reduce_ex) return fail();
  if (reduce_ex.get() != object_reduce_ex.get()) return true;
  Ref current_reduce(PyObject_GetAttrString(cls, "__reduce__"));
  Ref object_reduce(PyObject_GetAttrString(object, "__reduce__"));
  if (!current_reduce || !object_reduce) return fail();
  if (current_reduce.get() != object_reduce.get()) return true;

  if (PyDict_SetItemString(type->tp_dict, "__reduce__", reduce) < 0) return fail();
  raw = nullptr;
  if (PyObject_GetOptionalAttrString(cls, "__setstate__", &raw) < 0) return fail();
  Ref current_setstate(raw);
  // object defines no __setstate__, so one found here belongs to the class or a base and is kept.
  if (!current_setstate && PyDict_SetItemString(type->tp_dict, "__setstate__", setstate) < 0) {
    return fail();
  }
  PyType_Modified(type);
  return true;
}

}  // namespace vantrel::dlpack
