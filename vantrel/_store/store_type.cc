// Store: one open native store, its lifecycle and accessors.
#include <new>
#include <span>

#include "arrays.h"
#include "objects.h"
#include "pylayer/checks.h"
#include "pylayer/ints.h"
#include "pylayer/ref.h"
#include "store_errors.h"
#include "store_module.h"

namespace vantrel::store {
namespace {

// Manages a native store from creation to release. A new object starts with no handle and an
// unopened gate; `open` and `create` claim that gate, take a reference to the executor, ask the
// engine for a handle and only then open the gate for calls. Calls that use the handle enter
// through StoreCall, while the codec and shard count are plain fields read without it. Closing
// shuts the gate, waits for admitted calls and then closes the handle; deallocation closes a
// handle that is still there.
PyObject* store_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* st = reinterpret_cast<StoreObject*>(self);
  new (&st->gate) HandleGate();
  st->handle = nullptr;
  st->executor = Py_NewRef(Py_None);
  st->codec = 0;
  st->data_shards = 0;
  return self;
}

int store_traverse(PyObject* self, visitproc visit, void* arg) {
  // Each instance of a heap type owns a reference to its type, which the collector must see to
  // break cycles through the class. store_dealloc gives it back.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<StoreObject*>(self)->executor);
  return 0;
}

// Dropping the executor reference first is safe: the engine keeps a native
// executor whose destruction was asked for until its last store is closed.
int store_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<StoreObject*>(self)->executor);
  return 0;
}

void store_dealloc(PyObject* self) {
  auto* st = reinterpret_cast<StoreObject*>(self);
  // Read now because `self` is gone by the time the type's reference is dropped.
  PyTypeObject* type = Py_TYPE(self);
  // The collector must not traverse the object while its fields are being taken apart.
  PyObject_GC_UnTrack(self);
  {
    // Deallocation can happen while an exception is pending, and that exception must survive the
    // close.
    py::SavedException saved;
    // Still set only if the store was never closed, because store_close_impl clears it.
    if (st->handle != nullptr) {
      // The last reference is gone, so no call is in flight; no sync.
      store_close(st->handle);
      st->handle = nullptr;
    }
  }
  Py_CLEAR(st->executor);
  // The gate was built by placement new in store_new, and tp_free runs no C++ destructors.
  st->gate.~HandleGate();
  type->tp_free(self);
  Py_DECREF(type);
}

// Makes the unopened object through the class's own object creation.
// `cls` is Store or a subclass (checked by the function layer).
PyObject* new_store_of(PyObject* cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  py::Ref no_args(PyTuple_New(0));
  if (!no_args) return nullptr;
  // Calls tp_new directly, so no `__init__` runs. A subclass may have its own creation and return
  // any object, hence the type check before the cast.
  py::Ref obj(type->tp_new(type, no_args.get(), nullptr));
  if (!obj) return nullptr;
  if (!PyObject_TypeCheck(obj.get(), g.store_type)) {
    py::raise_cannot_convert(obj.get(), g.store_type);
    return nullptr;
  }
  // A replaced creation may hand back a store that already has (or had) a
  // handle; giving it another would drop the first one unclosed.
  if (!reinterpret_cast<StoreObject*>(obj.get())->gate.claim()) {
    PyErr_SetString(g.builtins.value_error,
                    "the class's object creation returned a store that is already in use");
    return nullptr;
  }
  return obj.release();
}

// The path's bytes (no terminating zero); None has no length.
bool path_bytes(PyObject* path, std::span<const uint8_t>* out) {
  // The type check in the callers lets None through, and the PyBytes macros below do not check
  // their argument. The span only borrows from `path`, which must stay alive while it is used.
  if (path == Py_None) {
    PyErr_SetString(g.builtins.type_error, "object of type 'NoneType' has no len()");
    return false;
  }
  *out = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(path)),
          static_cast<size_t>(PyBytes_GET_SIZE(path))};
  return true;
}

ExecutorObject* usable_executor(PyObject* executor) {
  // Has to precede the cast, since make_handle would otherwise read a gate out of None.
  if (executor == Py_None) {
    PyErr_SetString(g.builtins.type_error, "executor must be an Executor, not None");
    return nullptr;
  }
  return reinterpret_cast<ExecutorObject*>(executor);
}

// The new store keeps its executor object alive for its whole life.
void attach_executor(StoreObject* st, PyObject* executor) {
  // Py_SETREF stores the new reference before dropping the old one, so code run by that drop never
  // finds a dangling field.
  Py_SETREF(st->executor, Py_NewRef(executor));
}

// Runs `make(native executor)` with the executor admitted (so that a close on
// another thread waits for it) and the interpreter released. False with
// ValueError when the executor is closed.
template <class MakeHandle>
bool make_handle(ExecutorObject* ex, NativeStore** handle, MakeHandle&& make) {
  // Declared before `released`, so the interpreter is taken back before the executor's entry ends.
  GateEntry use(ex->gate);
  if (!use) {
    PyErr_SetString(g.builtins.value_error, "executor is closed");
    return false;
  }
  py::WithoutInterpreter released;
  *handle = make(ex->handle);
  // True means only that `make` was run. The handle may still be null, and the caller must test it
  // and its own error code.
  return true;
}

// The new object takes the handle and opens for calls.
void adopt_handle(StoreObject* st, NativeStore* handle, uint8_t codec, uint8_t data_shards) {
  // The gate opens last: a call admitted earlier could read a null handle.
  st->handle = handle;
  st->codec = codec;
  st->data_shards = data_shards;
  st->gate.open();
}

PyObject* store_open_impl(PyObject* cls, PyObject* const* args) {
  PyObject* executor = args[0];
  PyObject* path = args[1];
  if (!py::arg_type_ok(executor, g.executor_type, "executor") ||
      !py::arg_type_ok(path, &PyBytes_Type, "path", true)) {
    return nullptr;
  }
  // The Python object is made before the engine is asked for anything, so a failure here leaves no
  // native store to undo.
  py::Ref obj(new_store_of(cls));
  if (!obj) return nullptr;
  auto* st = reinterpret_cast<StoreObject*>(obj.get());
  py::Ref max_len(module_global(g.names.max_schema_len));
  if (!max_len) return nullptr;
  py::Ref schema(numpy_empty(max_len.get(), g.names.uint8));
  if (!schema) return nullptr;
  // Asked for by element count, but the engine is told its bytes: a rebound
  // np.uint8 of another element size must not leave fewer bytes than asked.
  std::optional<uint64_t> schema_need = py::to_size(max_len.get());
  if (!schema_need) return nullptr;
  PyArrayObject* schema_array = destination_array(schema.get(), "schema buffer", *schema_need);
  if (schema_array == nullptr) return nullptr;
  std::span<const uint8_t> where;
  // Both None checks come before the executor is attached and before any engine call.
  if (!path_bytes(path, &where)) return nullptr;
  ExecutorObject* ex = usable_executor(executor);
  if (ex == nullptr) return nullptr;
  attach_executor(st, executor);

  // Raised as it stands if the engine returns null without writing a code.
  int32_t code = -2;
  uint64_t schema_len = 0;
  auto* schema_data = static_cast<uint8_t*>(PyArray_DATA(schema_array));
  // The capacity is the array's real size in bytes, which may be larger than schema_need.
  const size_t schema_cap = static_cast<size_t>(py::array_nbytes(schema_array));
  NativeStore* handle;
  // Runs without the interpreter, so the lambda touches only plain memory: the path's immutable
  // bytes, the schema buffer and locals.
  if (!make_handle(ex, &handle, [&](NativeExecutor* native) {
        return store_open(native, where.data(), where.size(), schema_data, schema_cap,
                          &schema_len, &code);
      })) {
    return nullptr;
  }
  if (handle == nullptr) {
    // Only `open` gives this code its own exception type; store_create_impl raises PellarkError
    // for every code.
    if (code == -11) {
      PyErr_SetString(g.builtins.file_not_found_error, "native store not found");
    } else {
      raise_pellark(code);
    }
    return nullptr;
  }
  // The object takes ownership before the remaining steps that can fail. If building the bytes or
  // the tuple fails, dropping `obj` deallocates it and closes the handle.
  adopt_handle(st, handle, store_codec(handle), store_data_shards(handle));
  // The reported length may exceed the buffer, and copying that many bytes would read past its
  // end. With a capacity of 4096 and a reported 5000, 4096 bytes are returned.
  if (schema_len > schema_cap) schema_len = schema_cap;
  py::Ref schema_bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(schema_data),
                                                 static_cast<Py_ssize_t>(schema_len)));
  if (!schema_bytes) return nullptr;
  // The tuple takes its own references; those held by `obj` and `schema_bytes` end on return.
  return PyTuple_Pack(2, obj.get(), schema_bytes.get());
}

PyObject* store_create_impl(PyObject* cls, PyObject* const* args) {
  PyObject* executor = args[0];
  PyObject* path = args[1];
  PyObject* dict_data = args[4];
  PyObject* schema = args[5];
  // Converted before the type checks, so a bad codec or shard count is reported ahead of a wrong
  // executor or path.
  std::optional<uint8_t> codec = py::to_uint8(args[2]);
  if (!codec) return nullptr;
  std::optional<uint8_t> data_shards = py::to_uint8(args[3]);
  if (!data_shards) return nullptr;
  if (!py::arg_type_ok(executor, g.executor_type, "executor") ||
      !py::arg_type_ok(path, &PyBytes_Type, "path", true) ||
      !py::arg_type_ok(dict_data, g.ndarray, "dict_data") ||
      !py::arg_type_ok(schema, g.ndarray, "schema")) {
    return nullptr;
  }
  py::Ref obj(new_store_of(cls));
  if (!obj) return nullptr;
  auto* st = reinterpret_cast<StoreObject*>(obj.get());
  std::span<const uint8_t> where;
  if (!path_bytes(path, &where)) return nullptr;
  ExecutorObject* ex = usable_executor(executor);
  if (ex == nullptr) return nullptr;
  // Both arrays are checked before the executor is attached. The pointers stay usable during the
  // engine call because the caller's arguments hold the arrays.
  PyArrayObject* dict_array = byte_array(dict_data, "dict_data");
  if (dict_array == nullptr) return nullptr;
  PyArrayObject* schema_array = byte_array(schema, "schema");
  if (schema_array == nullptr) return nullptr;
  attach_executor(st, executor);

  int32_t code = -2;
  NativeStore* handle;
  if (!make_handle(ex, &handle, [&](NativeExecutor* native) {
        return store_create(native, where.data(), where.size(), *codec, *data_shards,
                            static_cast<const uint8_t*>(PyArray_DATA(dict_array)),
                            static_cast<size_t>(PyArray_SIZE(dict_array)),
                            static_cast<const uint8_t*>(PyArray_DATA(schema_array)),
                            static_cast<size_t>(PyArray_SIZE(schema_array)), &code);
      })) {
    return nullptr;
  }
  if (handle == nullptr) {
    raise_pellark(code);
    return nullptr;
  }
  // Records the codec and shard count the caller asked for, whereas store_open_impl reads them
  // back from the engine.
  adopt_handle(st, handle, *codec, *data_shards);
  return obj.release();
}

PyObject* store_length_impl(PyObject* self, PyObject* const*) {
  StoreObject* st = as_store(self);
  StoreCall call(st);
  if (!call) return nullptr;
  return PyLong_FromUnsignedLongLong(store_length(call.handle()));
}

// Reads the field without entering the gate, so it also works on a closed store. The table is
// looked up by name at each call, and a codec it lacks fails with that lookup's own error.
PyObject* store_codec_impl(PyObject* self, PyObject* const*) {
  StoreObject* st = as_store(self);
  py::Ref tags(module_global(g.names.tags));
  if (!tags) return nullptr;
  py::Ref key(PyLong_FromLong(st->codec));
  if (!key) return nullptr;
  return PyObject_GetItem(tags.get(), key.get());
}

// Needs no handle and so keeps answering after a close.
PyObject* store_data_shards_impl(PyObject* self, PyObject* const*) {
  StoreObject* st = as_store(self);
  return PyLong_FromLong(st->data_shards);
}

PyObject* store_close_impl(PyObject* self, PyObject* const* args) {
  StoreObject* st = as_store(self);
  // Testing truth can run Python code and can fail, so it is done before the gate is touched.
  int sync = PyObject_IsTrue(args[0]);
  if (sync < 0) return nullptr;
  if (StoreCall::running_on_this_thread(st)) {
    // Waiting for the calls in flight would wait for this very thread.
    PyErr_SetString(g.builtins.value_error,
                    "store cannot be closed from inside one of its own calls");
    return nullptr;
  }
  // When the gate cannot be shut, because the store is not open or another close came first, the
  // call returns None at once. It does not wait for that other close and does no sync.
  if (!st->gate.shut()) Py_RETURN_NONE;
  int32_t code = 0;
  {
    py::WithoutInterpreter released;
    // Must run without the interpreter, because the calls being waited for may need it to finish.
    st->gate.wait_idle();
    NativeStore* handle = st->handle;
    // Cleared so that store_dealloc does not close the same handle again.
    st->handle = nullptr;
    // The result is kept instead of raised here, so the handle is closed even when the sync fails.
    if (sync) code = store_sync(handle);
    store_close(handle);
  }
  // By now the store is closed in either case; an error reports the failed sync, and calling close
  // again will not repeat it.
  if (!check_code(code)) return nullptr;
  Py_RETURN_NONE;
}

constexpr const char* kOpenParams[] = {"executor", "path"};
constexpr const char* kCreateParams[] = {"executor",    "path",      "codec",
                                         "data_shards", "dict_data", "schema"};
constexpr const char* kCloseParams[] = {"sync"};

// The kind given here has to agree with the `true` passed to add_method below, which does the
// wrapping as a classmethod.
py::FunctionSpec g_open_spec =
    method_spec("open", "Store.open", kOpenParams, store_open_impl, py::FunctionKind::kClassMethod);
py::FunctionSpec g_create_spec = method_spec("create", "Store.create", kCreateParams,
                                             store_create_impl, py::FunctionKind::kClassMethod);
py::FunctionSpec g_length_spec = method_spec("length", "Store.length", {}, store_length_impl);
py::FunctionSpec g_codec_spec = method_spec("codec", "Store.codec", {}, store_codec_impl);
py::FunctionSpec g_data_shards_spec =
    method_spec("data_shards", "Store.data_shards", {}, store_data_shards_impl);
py::FunctionSpec g_close_spec =
    method_spec("close", "Store.close", kCloseParams, store_close_impl);

// There is no init slot, so this type adds no initialiser of its own. The traverse and clear
// entries serve the collector flag in the spec below.
PyType_Slot g_store_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(store_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(store_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(store_clear)},
    {0, nullptr},
};
// Allowing subclasses is what makes the checks in new_store_of necessary.
PyType_Spec g_store_spec{
    .name = "vantrel._store.Store",
    .basicsize = sizeof(StoreObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = g_store_slots,
};

}  // namespace

// A constructor cannot return a failure, so it leaves the exception set. Each caller must test the
// object and return null before using handle().
StoreCall::StoreCall(StoreObject* store) : store_(store), entry_(store->gate) {
  if (!entry_) PyErr_SetString(g.builtins.value_error, "store is closed");
}

PyTypeObject* make_store_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_store_spec));
}

// Stops at the first method that cannot be added and returns false.
bool add_store_lifecycle_methods(PyTypeObject* type) {
  return add_method(type, "open", g_open_spec, true) &&
         add_method(type, "create", g_create_spec, true);
}

bool add_store_accessors(PyTypeObject* type) {
  return add_method(type, "length", g_length_spec) && add_method(type, "codec", g_codec_spec) &&
         add_method(type, "data_shards", g_data_shards_spec) &&
         add_method(type, "close", g_close_spec);
}

}  // namespace vantrel::store
