// Every message that _dlpack raises itself, in one place.
#ifndef VANTREL_DLPACK_MESSAGES_H_
#define VANTREL_DLPACK_MESSAGES_H_

namespace vantrel::dlpack::msg {

// Construction and indexing.
inline constexpr char kNotContiguous[] = "DLTensor requires a contiguous zero-copy view";
// Raised off the CPU when either the device pointer or owner_base_ptr is zero.
inline constexpr char kNoDevicePointer[] = "device DLTensor requires a device pointer";
// For a non-empty array result that shares no memory with base, as from a boolean mask.
inline constexpr char kIndexCopied[] = "DLTensor indexing must produce a zero-copy view";
// For a result that is no array when the key is not an integer, as with t[1, 2] on a matrix.
inline constexpr char kIndexScalar[] = "DLTensor indexing must produce a zero-copy tensor view";
inline constexpr char kUnsliceable[] = "'%.200s' object is unsliceable";
// Takes the caller's name first, then the type name of the object it was given.
inline constexpr char kNotATensor[] = "%s() made a %.200s, not a vantrel._dlpack.DLTensor";

// Export.
inline constexpr char kHostStream[] = "stream is only supported on device tensors";
// The largest width that fits is 255, so 256 bits are refused. The export tests this after
// kWidthMismatch, so the width shown already agrees with the item size.
inline constexpr char kWidthTooLarge[] =
    "a %d-bit dtype cannot be exported through DLPack (its width must fit 8 bits)";
// Bits come first, then bytes: 32 bits for items of 8 bytes would end here. %zd matches the
// Py_ssize_t item size.
inline constexpr char kWidthMismatch[] =
    "a %d-bit DLPack type cannot describe items of %zd bytes";
// Used for negative codes as well as for those above 255.
inline constexpr char kCodeTooLarge[] = "DLPack type code %d does not fit its 8-bit field";
inline constexpr char kNegativeNdim[] = "a view with %d dimensions cannot be exported through DLPack";
inline constexpr char kNegativeDim[] = "a view with a negative dimension cannot be exported through DLPack";
// A name, not an error text. The capsule keeps this pointer without copying the string, so it
// needs static storage. _capsule_destructor frees the record only while the capsule still bears
// this name.
inline constexpr char kCapsuleName[] = "dltensor";

// Dtype mapping.
inline constexpr char kStructured[] = "structured dtypes cannot be exported through DLPack";
inline constexpr char kSubarray[] = "subarray dtypes cannot be exported through DLPack";
inline constexpr char kMetadata[] = "dtype metadata cannot be exported through DLPack";
inline constexpr char kZeroItemsize[] = "zero-itemsize dtypes cannot be exported through DLPack";
inline constexpr char kNonNative[] = "non-native byte order cannot be exported through DLPack";
// %R takes the dtype object itself and calls its repr, which may fail; raise_kind_error handles
// that case.
inline constexpr char kKind[] = "dtype %R cannot be exported through DLPack";

// Pickling.
inline constexpr char kChecksums[] =
    "Incompatible checksums (0x%x vs (0x3995c41, 0x2aaa597, 0xa6208da) = "
    "(_device_id, _device_pointer, _device_type, _owner_base_ptr, base, owner))";
inline constexpr char kExpected[] = "Expected %s, got %.200s";
inline constexpr char kNoneState[] = "'NoneType' object is not subscriptable";
inline constexpr char kStateIndex[] = "tuple index out of range";
inline constexpr char kPickling[] = "Unable to initialize pickling for %.200s";

// Unpacking of a pair.
inline constexpr char kNotIterable[] = "cannot unpack non-iterable %.200s object";
// The count is the number of items found before the end, so 0 or 1.
inline constexpr char kTooFewValues[] = "not enough values to unpack (expected 2, got %d)";
inline constexpr char kTooManyValues[] = "too many values to unpack (expected 2)";

// Module globals.
inline constexpr char kUndefined[] = "name '%U' is not defined";

}  // namespace vantrel::dlpack::msg

#endif  // VANTREL_DLPACK_MESSAGES_H_
