// Conversion of Python integers to fixed widths with this package's messages.
//
// An int (or subclass, bool included) is taken as it is; any other object goes
// through its __int__ (a float truncates toward zero). Without __int__:
// TypeError "an integer is required"; a non-int result: TypeError
// "__int__ returned non-int (type %.200s)". Out of range: OverflowError
// "can't convert negative value to <T>" / "value too large to convert to <T>",
// and the interpreter's own OverflowError beyond 64 bits.
#ifndef VANTREL_PYLAYER_INTS_H_
#define VANTREL_PYLAYER_INTS_H_

#include <Python.h>

#include <cstdint>
#include <optional>

namespace vantrel::py {

// Each returns nullopt with an exception set.
std::optional<uint8_t> to_uint8(PyObject* o);
std::optional<uint32_t> to_uint32(PyObject* o);
std::optional<uint64_t> to_uint64(PyObject* o);  // messages name uint64_t
std::optional<uint64_t> to_size(PyObject* o);    // messages name size_t
std::optional<int32_t> to_int32(PyObject* o);
std::optional<int64_t> to_int64(PyObject* o);

}  // namespace vantrel::py

#endif  // VANTREL_PYLAYER_INTS_H_
