// Refusal of array arguments that would let native code touch memory outside
// the caller's array. Each failure raises with a message naming the argument:
//   TypeError  "<name> must be a numpy.ndarray, not None"
//   ValueError "<name> must be C-contiguous"
//   ValueError "<name> is read-only"
//   TypeError  "<name> must hold <what>"          (element size or kind)
//   ValueError "<name> must be in native byte order" / "<name> must be aligned"
//              (arrays with `kinds`, read or written as machine integers)
//   TypeError  "<name> must hold plain data, not Python objects" (writable arrays)
//   ValueError "<name> is too small: <need> bytes needed, <have> available"
#ifndef VANTREL_PYLAYER_ARRAY_CHECKS_H_
#define VANTREL_PYLAYER_ARRAY_CHECKS_H_

#include "pylayer/numpy_api.h"

#include <cstdint>

namespace vantrel::py {

struct ArrayNeeds {
  const char* name;
  bool writable = false;
  int itemsize = 0;            // required element size; 0 accepts any
  const char* kinds = nullptr; // accepted dtype kinds, e.g. "u" or "ui"; null accepts any
  const char* what = nullptr;  // for the message, e.g. "8-byte unsigned integers (uint64)"
  uint64_t min_bytes = 0;      // data bytes needed
};

// The array, or null with an exception set. `o` has passed arg_type_ok, so it
// is None or an ndarray.
PyArrayObject* checked_array(PyObject* o, const ArrayNeeds& needs);

}  // namespace vantrel::py

#endif  // VANTREL_PYLAYER_ARRAY_CHECKS_H_
