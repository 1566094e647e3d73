"""ctypes views of the unversioned DLPack records inside a "dltensor" capsule.

Lets tests read what an export wrote and act as a consumer that takes the
record and calls its deleter itself.
"""

import ctypes


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensorRecord(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class DLManagedTensor(ctypes.Structure):
    pass


DELETER = ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor))
DLManagedTensor._fields_ = [
    ("dl_tensor", DLTensorRecord),
    ("manager_ctx", ctypes.c_void_p),
    ("deleter", DELETER),
]

_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_SetName.restype = ctypes.c_int
_api.PyCapsule_SetName.argtypes = [ctypes.py_object, ctypes.c_void_p]
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]

# The capsule keeps a pointer to its new name, so the name must live forever.
USED_NAME = ctypes.create_string_buffer(b"used_dltensor")


def capsule_name(capsule):
    return _api.PyCapsule_GetName(capsule)


def record_of(capsule):
    """The managed tensor that an unconsumed capsule holds."""
    address = _api.PyCapsule_GetPointer(capsule, b"dltensor")
    return ctypes.cast(address, ctypes.POINTER(DLManagedTensor))


def take(capsule):
    """Consumes the capsule as a framework does: renames it and keeps the record."""
    record = record_of(capsule)
    assert _api.PyCapsule_SetName(capsule, ctypes.addressof(USED_NAME)) == 0
    return record


def deleter_address(record):
    return ctypes.cast(record.contents.deleter, ctypes.c_void_p).value


def shape_of(record):
    t = record.contents.dl_tensor
    return tuple(t.shape[i] for i in range(t.ndim))
