/*
 * Turns Python objects into fixed-width C++ integers in stages. as_int obtains a real int,
 * unsigned_value or signed_value reads it as 64 bits and checks it against the target's limits,
 * and the public functions narrow the result, which by then is known to fit. A failure at any
 * stage leaves its exception pending and travels up as an empty optional.
 */
#include "pylayer/ints.h"

#include <limits>

#include "pylayer/ref.h"

namespace vantrel::py {
namespace {

// The object as an int: itself, or the result of its __int__.
Ref as_int(PyObject* o) {
  // Takes an extra reference, so that both ways out of this function hand back an owned one.
  if (PyLong_Check(o)) return Ref::borrow(o);
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  // Both tests are needed: a type may have number methods and still no nb_int, as str does, whose
  // only one serves the % operator.
  if (nb == nullptr || nb->nb_int == nullptr) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return Ref();
  }
  Ref result(nb->nb_int(o));
  // Calling the slot directly bypasses the result check of PyNumber_Long, so it is done here; the
  // conversions below expect a real int.
  if (result && !PyLong_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                 Py_TYPE(result.get())->tp_name);
    return Ref();
  }
  return result;
}

// Unsigned conversion: negative values refused with the width's own message.
std::optional<uint64_t> unsigned_value(PyObject* o, const char* type_name, uint64_t max) {
  Ref v = as_int(o);
  if (!v) return std::nullopt;
  // Tested before the conversion, which would raise its own message for a negative int.
  if (PyLong_IsNegative(v.get())) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", type_name);
    return std::nullopt;
  }
  unsigned long long x = PyLong_AsUnsignedLongLong(v.get());
  // The error value is also a valid result: 2**64 - 1 has the same bits, so only a pending
  // exception tells the two apart.
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  // For uint8_t max is 255, so 256 is refused here; for uint64_t this can't be true.
  if (x > max) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", type_name);
    return std::nullopt;
  }
  return static_cast<uint64_t>(x);
}

// Values below min get the "too large" message as well: for int32_t, -2147483649 fails x < min.
std::optional<int64_t> signed_value(PyObject* o, const char* type_name, int64_t min, int64_t max) {
  Ref v = as_int(o);
  if (!v) return std::nullopt;
  long long x = PyLong_AsLongLong(v.get());
  // -1 is an ordinary value too, so the pending exception decides.
  if (x == -1 && PyErr_Occurred()) return std::nullopt;
  if (x < min || x > max) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", type_name);
    return std::nullopt;
  }
  return static_cast<int64_t>(x);
}

}  // namespace

std::optional<uint8_t> to_uint8(PyObject* o) {
  auto v = unsigned_value(o, "uint8_t", std::numeric_limits<uint8_t>::max());
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

std::optional<uint32_t> to_uint32(PyObject* o) {
  auto v = unsigned_value(o, "uint32_t", std::numeric_limits<uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<uint64_t> to_uint64(PyObject* o) {
  return unsigned_value(o, "uint64_t", std::numeric_limits<uint64_t>::max());
}

std::optional<uint64_t> to_size(PyObject* o) {
  return unsigned_value(o, "size_t", std::numeric_limits<size_t>::max());
}

std::optional<int32_t> to_int32(PyObject* o) {
  auto v = signed_value(o, "int32_t", std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::optional<int64_t> to_int64(PyObject* o) {
  return signed_value(o, "int64_t", std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max());
}

}  // namespace vantrel::py
