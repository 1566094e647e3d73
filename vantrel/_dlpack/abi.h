// The unversioned DLPack exchange records, declared here so that the module
// builds without any DLPack header. Layouts are the published C ABI; the
// static_asserts pin them on the 64-bit platforms this package targets.
#ifndef VANTREL_DLPACK_ABI_H_
#define VANTREL_DLPACK_ABI_H_

#include <cstddef>
#include <cstdint>

namespace vantrel::dlpack::abi {

extern "C" {

struct DLDevice {
  int32_t device_type;  // DLDeviceType, a C enum
  int32_t device_id;
};

struct DLDataType {
  uint8_t code;  // DLDataTypeCode
  uint8_t bits;
  uint16_t lanes;
};

struct DLTensor {
  void* data;
  DLDevice device;
  int32_t ndim;
  DLDataType dtype;
  int64_t* shape;
  int64_t* strides;  // null: compact row-major
  uint64_t byte_offset;
};

struct DLManagedTensor {
  DLTensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(DLManagedTensor* self);
};

}  // extern "C"

static_assert(sizeof(DLDevice) == 8);
static_assert(sizeof(DLDataType) == 4);
static_assert(offsetof(DLTensor, device) == 8);
static_assert(offsetof(DLTensor, ndim) == 16);
static_assert(offsetof(DLTensor, dtype) == 20);
static_assert(offsetof(DLTensor, shape) == 24);
static_assert(offsetof(DLTensor, strides) == 32);
static_assert(offsetof(DLTensor, byte_offset) == 40);
static_assert(sizeof(DLTensor) == 48);
static_assert(offsetof(DLManagedTensor, manager_ctx) == 48);
static_assert(offsetof(DLManagedTensor, deleter) == 56);
static_assert(sizeof(DLManagedTensor) == 64);

}  // namespace vantrel::dlpack::abi

#endif  // VANTREL_DLPACK_ABI_H_
