// The DLTensor class: construction and its checks, collector support,
// properties, _host_view, __dlpack_device__, zero-copy indexing and repr.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "messages.h"
#include "names.h"
#include "tensor.h"
#include "pylayer/args.h"
#include "pylayer/critical_section.h"
#include "pylayer/ints.h"
#include "pylayer/ref.h"

namespace vantrel::dlpack {
namespace {

using py::Ref;

// The order is the order of the slots in init_fields, and make_sub_tensor passes its arguments by
// position in the same order, so the three must change together.
constexpr const char* kInitParams[] = {"owner",     "base",           "device_type",
                                       "device_id", "device_pointer", "owner_base_ptr"};
// The first four parameters are required. The two addresses may be left out, and init_fields then
// finds null in their slots.
py::Signature init_signature{"__init__", kInitParams, 4};

// Arguments of the allocation step are ignored: the initialiser takes them.
PyObject* tensor_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  TensorObject* t = tensor_of(self);
  // None instead of null, so that an object made by __new__ alone still gives the getters and
  // indexing a real object to work on.
  t->owner = Py_NewRef(Py_None);
  t->base = Py_NewRef(Py_None);
  return self;
}

// Converts and checks everything before the first write, so that a failure
// leaves an existing object as it was.
int init_fields(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[6] = {};
  if (!py::bind_tuple(init_signature, args, kwargs, a)) return -1;
  PyObject* owner = a[0];
  PyObject* base = a[1];

  // An address that is not passed keeps the default of DeviceFields; require_device_addresses
  // decides below whether that will do for the device type.
  DeviceFields device;
  auto type = py::to_int32(a[2]);
  if (!type) return -1;
  device.type = *type;
  auto id = py::to_int32(a[3]);
  if (!id) return -1;
  device.id = *id;
  if (a[4] != nullptr) {
    auto pointer = py::to_uint64(a[4]);
    if (!pointer) return -1;
    device.pointer = *pointer;
  }
  if (a[5] != nullptr) {
    auto owner_base = py::to_uint64(a[5]);
    if (!owner_base) return -1;
    device.owner_base_ptr = *owner_base;
  }

  // _dl_dtype refuses what cannot be exported; its result is not needed here.
  Ref dtype(PyObject_GetAttr(base, names.dtype));
  if (!dtype) return -1;
  Ref mapped(call_global(names.dl_dtype, dtype.get()));
  if (!mapped) return -1;
  if (!require_contiguous(base) || !require_device_addresses(device)) return -1;

  // The object needs references of its own to owner and base, since write_fields moves the ones it
  // is given into the fields.
  write_fields(tensor_of(self), TensorFields{Ref::borrow(owner), Ref::borrow(base), device});
  return 0;
}

int tensor_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (init_fields(self, args, kwargs) == 0) return 0;
  add_entry("DLTensor.__init__");
  return -1;
}

// The allocator may already have tracked the object before tensor_new stores its fields; Py_VISIT
// skips a field that is still null.
int tensor_traverse(PyObject* self, visitproc visit, void* arg) {
  TensorObject* t = tensor_of(self);
  Py_VISIT(t->owner);
  Py_VISIT(t->base);
  return 0;
}

// Breaks cycles through owner or base by putting None in their place, so a method that runs on the
// object during the collection still finds valid fields. Py_XSETREF stores the None before it
// drops the old reference, so code run by that drop sees it too.
int tensor_clear(PyObject* self) {
  TensorObject* t = tensor_of(self);
  Py_XSETREF(t->owner, Py_NewRef(Py_None));
  Py_XSETREF(t->base, Py_NewRef(Py_None));
  return 0;
}

void tensor_dealloc(PyObject* self) {
  // Untracked first: dropping the fields can start a collector pass, which must not traverse an
  // object that is half torn down.
  PyObject_GC_UnTrack(self);
  TensorObject* t = tensor_of(self);
  {
    // An object may die while an exception is pending, and dropping owner or base may run code
    // that would disturb it.
    py::SavedException saved;
    Py_CLEAR(t->owner);
    Py_CLEAR(t->base);
  }
  Py_TYPE(self)->tp_free(self);
}

// A new DLTensor over `view` with the owner and device fields of `f`, made by
// calling the class itself so that every construction check runs again.
PyObject* make_sub_tensor(const TensorFields& f, PyObject* view) {
  Ref type(PyLong_FromInt32(f.device.type));
  Ref id(PyLong_FromInt32(f.device.id));
  Ref pointer(PyLong_FromUInt64(f.device.pointer));
  Ref owner_base(PyLong_FromUInt64(f.device.owner_base_ptr));
  if (!type || !id || !pointer || !owner_base) return nullptr;
  PyObject* args[] = {f.owner.get(), view, type.get(), id.get(), pointer.get(), owner_base.get()};
  // The addresses go over unchanged even for a slice, because the export works out the offset from
  // the host address of the view. With owner_base_ptr 0x1000 and device pointer 0x9000, a view
  // starting at 0x1040 is exported at 0x9040. Calling tensor_type means that indexing a subclass
  // gives a plain DLTensor.
  return PyObject_Vectorcall(reinterpret_cast<PyObject*>(&tensor_type), args, 6, nullptr);
}

// Indexing that produced an array: it must share memory with base unless empty.
PyObject* index_array(const TensorFields& f, PyObject* np, PyObject* view) {
  Ref size(PyObject_GetAttr(view, names.size));
  if (!size) return nullptr;
  int nonempty = PyObject_IsTrue(size.get());
  if (nonempty < 0) return nullptr;
  // An empty result such as t[5:5] has no bytes to share, so shares_memory would say false and a
  // valid view would be refused.
  if (nonempty) {
    Ref shares(PyObject_CallMethodObjArgs(np, names.shares_memory, view, f.base.get(), nullptr));
    if (!shares) return nullptr;
    int shared = PyObject_IsTrue(shares.get());
    if (shared < 0) return nullptr;
    // Boolean masks and integer lists end here, because NumPy copies the selected items for them.
    if (!shared) {
      PyErr_SetString(PyExc_ValueError, msg::kIndexCopied);
      return nullptr;
    }
  }
  // Sharing memory is not enough: the constructor still refuses a view with gaps, such as one
  // column of a matrix with several rows and columns.
  return make_sub_tensor(f, view);
}

// Indexing that produced a scalar: an integer key selects a one-element slice
// of the first axis, reshaped to the remaining axes (a zero-copy view).
PyObject* index_scalar(const TensorFields& f, PyObject* np, PyObject* key) {
  int is_integer = PyLong_Check(key);
  if (!is_integer) {
    Ref integer(PyObject_GetAttr(np, names.integer));
    if (!integer) return nullptr;
    is_integer = PyObject_IsInstance(key, integer.get());
    if (is_integer < 0) return nullptr;
  }
  // A tuple can select a scalar too, as t[1, 2] does on a two-dimensional base, but only a plain
  // integer key is turned into a slice.
  if (!is_integer) {
    PyErr_SetString(PyExc_ValueError, msg::kIndexScalar);
    return nullptr;
  }
  PyObject* base = f.base.get();
  // A NumPy integer becomes a Python int, so the additions below cannot overflow a fixed width; an
  // int8 of 127 would when one is added for the stop.
  Ref start(PyNumber_Long(key));
  if (!start) return nullptr;
  Ref zero(PyLong_FromLong(0));
  int negative = compare(start.get(), zero.get(), Py_LT);
  if (negative < 0) return nullptr;
  // A negative key is counted from the axis length, since slice(-1, 0) would select nothing. For
  // length 5, key -1 becomes start 4 and stop 5. A key out of range does not get this far with an
  // ndarray base: the lookup in subscript has already raised IndexError.
  if (negative) {
    Ref shape(PyObject_GetAttr(base, names.shape));
    if (!shape) return nullptr;
    Ref first(PySequence_GetItem(shape.get(), 0));
    if (!first) return nullptr;
    start.reset(PyNumber_Add(start.get(), first.get()));
    if (!start) return nullptr;
  }
  Ref one(PyLong_FromLong(1));
  Ref stop(PyNumber_Add(start.get(), one.get()));
  if (!stop) return nullptr;
  Ref slice(PySlice_New(start.get(), stop.get(), nullptr));
  if (!slice) return nullptr;
  // The slot is called directly, so a base without mapping support gets this TypeError with its
  // type name.
  PyMappingMethods* mapping = Py_TYPE(base)->tp_as_mapping;
  if (mapping == nullptr || mapping->mp_subscript == nullptr) {
    PyErr_Format(PyExc_TypeError, msg::kUnsliceable, Py_TYPE(base)->tp_name);
    return nullptr;
  }
  Ref part(mapping->mp_subscript(base, slice.get()));
  if (!part) return nullptr;
  Ref shape(PyObject_GetAttr(base, names.shape));
  if (!shape) return nullptr;
  // For a base of shape (5,) the rest is (), and the one-element part becomes a zero-dimensional
  // view of that element.
  Ref rest(PySequence_GetSlice(shape.get(), 1, PY_SSIZE_T_MAX));
  if (!rest) return nullptr;
  Ref view(PyObject_CallMethodOneArg(part.get(), names.reshape, rest.get()));
  if (!view) return nullptr;
  return make_sub_tensor(f, view.get());
}

// Lets base do the indexing and then sorts the result: an array goes to index_array, and anything
// else counts as a scalar. The snapshot in `f` holds its own references, so base stays alive even
// if another thread initialises the tensor again meanwhile.
PyObject* subscript(PyObject* self, PyObject* key) {
  TensorFields f = read_fields(tensor_of(self));
  Ref view(PyObject_GetItem(f.base.get(), key));
  if (!view) return nullptr;
  Ref np(module_global(names.np));
  if (!np) return nullptr;
  Ref ndarray(PyObject_GetAttr(np.get(), names.ndarray));
  if (!ndarray) return nullptr;
  int is_array = PyObject_IsInstance(view.get(), ndarray.get());
  if (is_array < 0) return nullptr;
  // The scalar path gets the key and not the result, because a NumPy scalar is already a copy of
  // the element; the view has to be cut from base again.
  return is_array ? index_array(f, np.get(), view.get()) : index_scalar(f, np.get(), key);
}

// Iteration passes through here as well, by way of tensor_item, so its failures are reported under
// the same name.
PyObject* tensor_subscript(PyObject* self, PyObject* key) {
  return traced(subscript(self, key), "DLTensor.__getitem__");
}

// Sequence indexing (iteration) is t[i] with i as a Python int; with no
// length, negative indices pass unchanged and iteration ends at IndexError.
PyObject* tensor_item(PyObject* self, Py_ssize_t i) {
  Ref key(PyLong_FromSsize_t(i));
  if (!key) return nullptr;
  return tensor_subscript(self, key.get());
}

// The lookup goes through the object and not the C getter, so a subclass that overrides the
// property is shown with its own value. PyObject_Format returns a str or fails, which the %U in
// repr_text depends on.
PyObject* format_attr(PyObject* self, PyObject* name) {
  Ref value(PyObject_GetAttr(self, name));
  if (!value) return nullptr;
  return PyObject_Format(value.get(), names.empty);
}

PyObject* repr_text(PyObject* self) {
  Ref shape(format_attr(self, names.shape));
  if (!shape) return nullptr;
  Ref dtype(format_attr(self, names.dtype));
  if (!dtype) return nullptr;
  Ref device(format_attr(self, names.device));
  if (!device) return nullptr;
  return PyUnicode_FromFormat("DLTensor(shape=%U, dtype=%U, device=%U)", shape.get(), dtype.get(),
                              device.get());
}

PyObject* tensor_repr(PyObject* self) { return traced(repr_text(self), "DLTensor.__repr__"); }

// Looks the attribute up on a reference taken by read_fields, after the critical section has
// ended, since an attribute lookup can run arbitrary Python code.
PyObject* base_attr(PyObject* self, PyObject* name) {
  TensorFields f = read_fields(tensor_of(self));
  return PyObject_GetAttr(f.base.get(), name);
}

// The result is a tuple whatever kind of sequence base reports as its shape.
PyObject* get_shape(PyObject* self, void*) {
  Ref shape(base_attr(self, names.shape));
  if (!shape) return traced(nullptr, "DLTensor.shape.__get__");
  return traced(PySequence_Tuple(shape.get()), "DLTensor.shape.__get__");
}

PyObject* get_dtype(PyObject* self, void*) {
  return traced(base_attr(self, names.dtype), "DLTensor.dtype.__get__");
}

PyObject* get_ndim(PyObject* self, void*) {
  return traced(base_attr(self, names.ndim), "DLTensor.ndim.__get__");
}

PyObject* get_nbytes(PyObject* self, void*) {
  return traced(base_attr(self, names.nbytes), "DLTensor.nbytes.__get__");
}

// Copies just the device numbers, without touching the references. The pair holds plain ints, for
// example (2, 0) for kDLCUDA and device 0.
PyObject* get_device(PyObject* self, void*) {
  return traced(device_tuple(read_device(tensor_of(self))), "DLTensor.device.__get__");
}

// No entry has a setter, so assigning to one of these properties raises AttributeError.
PyGetSetDef tensor_getset[] = {
    {"shape", get_shape, nullptr, nullptr, nullptr},
    {"dtype", get_dtype, nullptr, nullptr, nullptr},
    {"ndim", get_ndim, nullptr, nullptr, nullptr},
    {"nbytes", get_nbytes, nullptr, nullptr, nullptr},
    {"device", get_device, nullptr, "(DLDeviceType, device_id) as exported through DLPack.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both tables need static storage, as the type keeps pointers to them; ready_tensor_type fills
// them in.
PySequenceMethods tensor_sequence{};
PyMappingMethods tensor_mapping{};

constexpr char kTensorDoc[] =
    "A zero-copy DLPack middleware over an owned buffer.\n"
    "\n"
    "DLTensor is not a tensor type of its own: it holds a buffer and exports it\n"
    "through DLPack, so that any framework (NumPy, PyTorch, JAX, CuPy, TVM)\n"
    "imports it zero-copy with from_dlpack.\n"
    "\n"
    "owner keeps the backing memory alive (normally a\n"
    "vantrel.allocator.Allocation). base is the exact contiguous NumPy view\n"
    "covering the bytes; it is internal, and DLPack is the only public way out.\n"
    "\n"
    "There is no NumPy-style sugar (to_numpy, __array__, mutation, arithmetic,\n"
    "astype): import the bytes with numpy.from_dlpack(t) or torch.from_dlpack(t).\n"
    "\n"
    "__getitem__ returns zero-copy sub-views, so a slice can be exported\n"
    "without copying.";

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the name and size are set here; ready_tensor_type assigns the other slots by name. Python
// takes __module__ from the part of the name before the last dot.
PyTypeObject tensor_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "vantrel._dlpack.DLTensor",  // tp_name
    sizeof(TensorObject),        // tp_basicsize
};
#pragma GCC diagnostic pop

bool ready_tensor_type() {
  if (!py::intern_params(init_signature)) return false;
  // A retried import finds the class ready and possibly in use already.
  if (PyType_HasFeature(&tensor_type, Py_TPFLAGS_READY)) return true;
  // All slots must be in place before PyType_Ready, which builds the special methods and property
  // descriptors from them.
  tensor_type.tp_dealloc = tensor_dealloc;
  tensor_type.tp_repr = tensor_repr;
  tensor_sequence.sq_item = tensor_item;
  tensor_mapping.mp_subscript = tensor_subscript;
  tensor_type.tp_as_sequence = &tensor_sequence;
  tensor_type.tp_as_mapping = &tensor_mapping;
  // Py_TPFLAGS_HAVE_GC commits the type to the traverse function set below and to untracking in
  // tensor_dealloc. Py_TPFLAGS_BASETYPE allows subclasses, which as_tensor accepts.
  tensor_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  tensor_type.tp_doc = kTensorDoc;
  tensor_type.tp_traverse = tensor_traverse;
  tensor_type.tp_clear = tensor_clear;
  tensor_type.tp_getset = tensor_getset;
  tensor_type.tp_init = tensor_init;
  tensor_type.tp_new = tensor_new;
  return PyType_Ready(&tensor_type) == 0;
}

// Returns one consistent snapshot with references of its own. Reading the fields in separate
// sections could pair a new base with an old device pointer, and the export would then compute a
// wrong address.
TensorFields read_fields(TensorObject* t) {
  TensorFields f;
  py::with_critical_section(reinterpret_cast<PyObject*>(t), [&] {
    f.owner = Ref::borrow(t->owner);
    f.base = Ref::borrow(t->base);
    f.device = DeviceFields{t->device_type, t->device_id, t->device_pointer, t->owner_base_ptr};
  });
  return f;
}

// For callers that need no objects: the same section as read_fields, without taking references to
// owner and base.
DeviceFields read_device(TensorObject* t) {
  DeviceFields d;
  py::with_critical_section(reinterpret_cast<PyObject*>(t), [&] {
    d = DeviceFields{t->device_type, t->device_id, t->device_pointer, t->owner_base_ptr};
  });
  return d;
}

// Stores the fields in a fixed order, device_id first and owner last, and stops after the one
// named by `upto`; later fields keep their values. This relies on the enumerators of FieldsUpTo
// being declared in that order. References in `f` that are not stored are dropped with it.
void write_fields(TensorObject* t, TensorFields f, FieldsUpTo upto) {
  Ref old_owner;
  Ref old_base;
  py::with_critical_section(reinterpret_cast<PyObject*>(t), [&] {
    t->device_id = f.device.id;
    if (upto >= FieldsUpTo::kDevicePointer) t->device_pointer = f.device.pointer;
    if (upto >= FieldsUpTo::kDeviceType) t->device_type = f.device.type;
    if (upto >= FieldsUpTo::kOwnerBasePtr) t->owner_base_ptr = f.device.owner_base_ptr;
    // The new reference moves in and the old one moves out without a count reaching zero inside
    // the critical section.
    if (upto >= FieldsUpTo::kBase) old_base = Ref(std::exchange(t->base, f.base.release()));
    if (upto == FieldsUpTo::kAll) old_owner = Ref(std::exchange(t->owner, f.owner.release()));
  });
  // The old references go only now: dropping one may run arbitrary code.
}

// Accepts subclasses too. The result is the same object under another type, with no new reference,
// so it is valid only as long as the caller keeps `o`.
TensorObject* as_tensor(PyObject* o, const char* caller) {
  if (PyObject_TypeCheck(o, &tensor_type)) return tensor_of(o);
  PyErr_Format(PyExc_TypeError, msg::kNotATensor, caller, Py_TYPE(o)->tp_name);
  return nullptr;
}

// The export writes null strides, which a consumer reads as compact row-major, so a base with gaps
// or in Fortran order would be read with its items in the wrong places.
bool require_contiguous(PyObject* base) {
  Ref flags(PyObject_GetAttr(base, names.flags));
  if (!flags) return false;
  Ref contiguous(PyObject_GetItem(flags.get(), names.c_contiguous));
  if (!contiguous) return false;
  int ok = PyObject_IsTrue(contiguous.get());
  if (ok < 0) return false;
  if (!ok) {
    PyErr_SetString(PyExc_ValueError, msg::kNotContiguous);
    return false;
  }
  return true;
}

// Gives 1 or 0 for the comparison and -1 with an exception set on failure. The CPU code is looked
// up as a module global on each call, so even this simple test can fail, and callers must check
// for -1 first.
int compare_with_cpu(int32_t device_type, int op) {
  Ref cpu(module_global(names.kDLCPU));
  if (!cpu) return -1;
  Ref value(PyLong_FromInt32(device_type));
  if (!value) return -1;
  return compare(value.get(), cpu.get(), op);
}

// Off the CPU both addresses are needed, since the export adds the device pointer to the host
// address and subtracts owner_base_ptr. On the CPU neither is used, and zeros pass.
bool require_device_addresses(const DeviceFields& d) {
  int device = compare_with_cpu(d.type, Py_NE);
  if (device < 0) return false;
  if (device && (d.pointer == 0 || d.owner_base_ptr == 0)) {
    PyErr_SetString(PyExc_ValueError, msg::kNoDevicePointer);
    return false;
  }
  return true;
}

PyObject* device_tuple(const DeviceFields& d) {
  Ref type(PyLong_FromInt32(d.type));
  Ref id(PyLong_FromInt32(d.id));
  if (!type || !id) return nullptr;
  return PyTuple_Pack(2, type.get(), id.get());
}

// Hands the snapshot's reference to base over to the caller, so the count needs no further change.
PyObject* host_view(PyObject* self, PyObject* const*) {
  return read_fields(tensor_of(self)).base.release();
}

PyObject* dlpack_device(PyObject* self, PyObject* const*) {
  return device_tuple(read_device(tensor_of(self)));
}

}  // namespace vantrel::dlpack
