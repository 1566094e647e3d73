// The array refusals of this module's methods, over the shared array checks:
// every array whose memory the engine reads or writes is refused unless the
// whole extent it touches lies inside the array.
#ifndef VANTREL_STORE_ARRAYS_H_
#define VANTREL_STORE_ARRAYS_H_

#include <cstdint>

#include "heap_array.h"
#include "pylayer/array_checks.h"

namespace vantrel::store {

// Any dtype, C-contiguous; the engine reads its bytes.
PyArrayObject* source_array(PyObject* o, const char* name);

// Contiguous uint8 bytes (dictionary, schema).
PyArrayObject* byte_array(PyObject* o, const char* name);

// Contiguous, aligned, native-order 8-byte integers (uint64, or int64), read
// as unsigned 64-bit values. With `refuse_negative` an int64 array with a
// negative entry is refused (ids and lengths, which would otherwise be read
// as huge values).
PyArrayObject* u64_array(PyObject* o, const char* name, const char* what,
                         bool refuse_negative = true);

// A private copy of such an array's values, so that Python code running
// during a call (or another thread) cannot change what the engine reads.
// `count` is the length the caller sized its other buffers by: an array that
// no longer has it (resized by code that ran since) is refused with
// ValueError. Null with that or MemoryError.
HeapArray<uint64_t> u64_copy(PyArrayObject* a, uint64_t count, const char* name);

// Contiguous, aligned, native-order int32 (cu_seqlens).
PyArrayObject* i32_array(PyObject* o, const char* name);

// Writable, C-contiguous, at least `min_bytes` long, and of a dtype that holds
// no Python objects (raw bytes are written into it).
PyArrayObject* destination_array(PyObject* o, const char* name, uint64_t min_bytes);

// Writable, contiguous, aligned, native-order 8-byte integers with room for
// `count` of them: the engine writes them as unsigned 64-bit values.
PyArrayObject* u64_destination(PyObject* o, const char* name, uint64_t count);

// np.empty(count, dtype=np.<dtype_name>) through the module's current `np`;
// a result that is not an ndarray raises "Cannot convert". Since `np` may be
// rebound, the caller still refuses the array by the bytes it needs: the
// element count says nothing about them.
PyObject* numpy_empty(PyObject* count, PyObject* dtype_name);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_ARRAYS_H_
