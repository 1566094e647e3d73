"""__dlpack__: the record, real consumers, ownership, deleters on any thread."""

import ctypes
import gc
import os
import sys
import threading
import weakref

import numpy as np
import pytest

import dlpack_records as rec
from vantrel import _dlpack
from vantrel._dlpack import DLTensor, kDLCPU, kDLCUDA

torch = pytest.importorskip("torch")


class Owner:
    """Stands for the allocation that keeps a buffer alive."""


def host(base, owner=None):
    return DLTensor(owner if owner is not None else Owner(), base, kDLCPU, 0)


def filled(dtype, shape):
    a = np.zeros(shape, dtype)
    a.reshape(-1)[...] = np.arange(a.size) % 2 if a.dtype.kind == "b" else np.arange(a.size)
    return a


CONSUMED = [
    (np.bool_, (2, 3), (6, 8), torch.bool),
    (np.int8, (7,), (0, 8), torch.int8),
    (np.int16, (2, 2), (0, 16), torch.int16),
    (np.int32, (3, 1, 2), (0, 32), torch.int32),
    (np.int64, (4,), (0, 64), torch.int64),
    (np.uint8, (2, 3), (1, 8), torch.uint8),
    (np.uint16, (5,), (1, 16), torch.uint16),
    (np.uint32, (5,), (1, 32), torch.uint32),
    (np.uint64, (5,), (1, 64), torch.uint64),
    (np.float16, (3,), (2, 16), torch.float16),
    (np.float32, (2, 4), (2, 32), torch.float32),
    (np.float64, (), (2, 64), torch.float64),
    (np.complex64, (3,), (5, 64), torch.complex64),
    (np.complex128, (2, 1), (5, 128), torch.complex128),
    (np.uint8, (0, 3), (1, 8), torch.uint8),
]


@pytest.mark.parametrize("dtype, shape, code_bits, _", CONSUMED)
def test_record_fields(dtype, shape, code_bits, _):
    base = filled(dtype, shape)
    t = DLTensor(Owner(), base, kDLCPU, 4)
    capsule = t.__dlpack__()
    assert rec.capsule_name(capsule) == b"dltensor"
    r = rec.record_of(capsule).contents
    assert r.dl_tensor.data == (base.ctypes.data or None)
    assert (r.dl_tensor.device.device_type, r.dl_tensor.device.device_id) == (1, 4)
    assert r.dl_tensor.ndim == len(shape)
    assert (r.dl_tensor.dtype.code, r.dl_tensor.dtype.bits, r.dl_tensor.dtype.lanes) == (*code_bits, 1)
    assert rec.shape_of(rec.record_of(capsule)) == shape
    assert bool(r.dl_tensor.shape)  # never null, not even for zero dimensions
    assert not r.dl_tensor.strides and r.dl_tensor.byte_offset == 0
    assert r.manager_ctx == id(t)


@pytest.mark.parametrize("dtype, shape, _, __", CONSUMED)
def test_numpy_imports_zero_copy(dtype, shape, _, __):
    base = filled(dtype, shape)
    out = np.from_dlpack(host(base))
    assert out.shape == shape and out.dtype == base.dtype
    assert out.__array_interface__["data"][0] == base.__array_interface__["data"][0]
    assert np.array_equal(out, base)


@pytest.mark.parametrize("dtype, shape, _, torch_dtype", CONSUMED)
def test_torch_imports_zero_copy(dtype, shape, _, torch_dtype):
    base = filled(dtype, shape)
    out = torch.from_dlpack(host(base))
    assert tuple(out.shape) == shape and out.dtype == torch_dtype
    if base.size:
        assert out.data_ptr() == base.ctypes.data
    base.reshape(-1)[:1] = 1  # a write through the tensor's base shows in the import
    assert out.reshape(-1)[:1].tolist() == base.reshape(-1)[:1].tolist()


class Traceable(DLTensor):
    """A subclass, which (unlike DLTensor) can be weakly referenced."""


@pytest.mark.parametrize("consume", [np.from_dlpack, torch.from_dlpack], ids=["numpy", "torch"])
def test_import_keeps_tensor_and_owner_alive(consume):
    owner = Owner()
    base = np.arange(10, dtype=np.int32)
    t = Traceable(owner, base, kDLCPU, 0)
    owner_gone, tensor_gone = weakref.ref(owner), weakref.ref(t)
    imported = consume(t)
    del owner, base, t
    gc.collect()
    assert owner_gone() is not None and tensor_gone() is not None
    assert imported.tolist() == list(range(10))
    del imported
    gc.collect()
    assert owner_gone() is None and tensor_gone() is None


def test_unconsumed_capsule_leaves_the_reference_count():
    t = host(np.zeros(3))
    before = sys.getrefcount(t)
    capsule = t.__dlpack__()
    assert sys.getrefcount(t) == before + 1
    del capsule
    assert sys.getrefcount(t) == before


def test_two_exports_are_independent():
    t = host(np.arange(4, dtype=np.uint8))
    before = sys.getrefcount(t)
    first, second = t.__dlpack__(), t.__dlpack__()
    assert ctypes.addressof(rec.record_of(first).contents) != ctypes.addressof(
        rec.record_of(second).contents)
    imported = np.from_dlpack(_Exporter(first))
    del second
    assert sys.getrefcount(t) == before + 1
    assert imported.tolist() == [0, 1, 2, 3]
    del imported, first
    gc.collect()
    assert sys.getrefcount(t) == before


def _reinit(t, owner, base):
    t.__init__(owner, base, kDLCPU, 0)


def _restore(t, owner, base):
    t.__setstate__((0, 0, kDLCPU, 0, base, owner))


@pytest.mark.parametrize("replace", [_reinit, _restore], ids=["re-initialised", "restored"])
def test_import_keeps_its_memory_when_the_tensor_gets_other_fields(replace):
    owner, base = Owner(), np.arange(10, dtype=np.uint8)
    released = []
    weakref.finalize(owner, released.append, "owner")
    weakref.finalize(base, released.append, "base")
    t = host(base, owner)
    imported = np.from_dlpack(t)
    del owner, base
    replace(t, Owner(), np.zeros(3, np.uint8))
    gc.collect()
    assert released == []
    assert imported.tolist() == list(range(10))
    del imported
    gc.collect()
    assert sorted(released) == ["base", "owner"]


def test_imports_on_one_thread_while_another_reinitialises():
    """Every import keeps the buffer it was made from, whichever the tensor holds later."""
    rounds = 300
    t = host(np.zeros(64, np.uint32))
    released = set()
    imports = []
    barrier = threading.Barrier(2)

    def writer():
        barrier.wait()
        for k in range(1, rounds):
            owner, base = Owner(), np.full(64, k, np.uint32)
            weakref.finalize(base, released.add, k)
            t.__init__(owner, base, kDLCPU, 0)

    def reader():
        barrier.wait()
        for _ in range(rounds):
            imports.append(np.from_dlpack(t))

    threads = [threading.Thread(target=writer), threading.Thread(target=reader)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    gc.collect()
    for imported in imports:
        k = int(imported[0])
        assert k not in released
        assert (imported == k).all()


class _Exporter:
    """Hands one given capsule to a consumer."""

    def __init__(self, capsule, device=(kDLCPU, 0)):
        self.capsule, self.device = capsule, device

    def __dlpack__(self, stream=None):
        return self.capsule

    def __dlpack_device__(self):
        return self.device


# --- the deleter on other threads ------------------------------------------------------------


def test_torch_tensor_freed_on_another_thread():
    owner = Owner()
    gone = weakref.ref(owner)
    imported = [torch.from_dlpack(host(np.ones(8, np.float32), owner))]
    del owner
    worker = threading.Thread(target=imported.clear)
    worker.start()
    worker.join()
    gc.collect()
    assert gone() is None


def _start_native_thread(function_address, argument):
    """Runs function(argument) on a thread that the interpreter has never seen."""
    libc = ctypes.CDLL(None)
    thread = ctypes.c_ulong()
    start = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(function_address)
    assert libc.pthread_create(ctypes.byref(thread), None, start, ctypes.c_void_p(argument)) == 0
    # The join releases the interpreter, which the new thread must attach to.
    assert libc.pthread_join(thread, None) == 0


@pytest.mark.parametrize("how", ["native thread", "python thread without interpreter"])
def test_consumer_deleter_from_a_foreign_thread(how):
    owner = Owner()
    gone = weakref.ref(owner)
    capsule = host(np.ones(4, np.uint8), owner).__dlpack__()
    record = rec.take(capsule)
    del capsule, owner
    gc.collect()
    assert gone() is not None  # the consumer holds the record now
    address = ctypes.addressof(record.contents)
    if how == "native thread":
        _start_native_thread(rec.deleter_address(record), address)
    else:
        # ctypes releases the interpreter around foreign calls.
        deleter = rec.DELETER(rec.deleter_address(record))
        worker = threading.Thread(target=deleter, args=(record,))
        worker.start()
        worker.join()
    gc.collect()
    assert gone() is None


def test_renamed_capsule_is_left_to_its_consumer():
    t = host(np.ones(2))
    before = sys.getrefcount(t)
    capsule = t.__dlpack__()
    record = rec.take(capsule)
    del capsule  # the destructor must not release a taken record
    assert sys.getrefcount(t) == before + 1
    record.contents.deleter(record)
    assert sys.getrefcount(t) == before


# --- device tensors and streams --------------------------------------------------------------


DEVICE_ADDRESSES = [
    (0x7F00_0000_0000, 0, 64),       # the displacement of base inside the owner's buffer
    (0x7F00_0000_0000, 0, 0),
    (1, 2**64 - 1, 64),              # wraps modulo 2^64
]


@pytest.mark.parametrize("device_pointer, owner_base_delta, offset", DEVICE_ADDRESSES)
def test_device_address_rule(device_pointer, owner_base_delta, offset):
    buffer = np.zeros(256, np.uint8)
    host_start = buffer.ctypes.data
    owner_base_ptr = (host_start + owner_base_delta) % 2**64
    t = DLTensor(Owner(), buffer[offset:offset + 32], kDLCUDA, 1, device_pointer, owner_base_ptr)
    capsule = t.__dlpack__()
    r = rec.record_of(capsule).contents
    expected = (host_start + offset + device_pointer - owner_base_ptr) % 2**64
    assert r.dl_tensor.data == expected
    assert (r.dl_tensor.device.device_type, r.dl_tensor.device.device_id) == (2, 1)


def test_device_tensor_exports_displacement_plus_pointer():
    buffer = np.zeros(256, np.uint8)
    t = DLTensor(Owner(), buffer[64:], kDLCUDA, 0, 0x10_0000, buffer.ctypes.data)
    capsule = t.__dlpack__()
    assert rec.record_of(capsule).contents.dl_tensor.data == 0x10_0000 + 64


STREAMS = [
    (kDLCPU, (), {}, None),
    (kDLCPU, (None,), {}, None),
    (kDLCPU, (), {"stream": 0}, None),
    (kDLCPU, (0.0,), {}, None),
    (kDLCPU, (False,), {}, None),
    (kDLCPU, (), {"stream": 1}, "stream is only supported on device tensors"),
    (kDLCPU, (-1,), {}, "stream is only supported on device tensors"),
    (kDLCPU, (0.5,), {}, "stream is only supported on device tensors"),
    (kDLCPU, ("0",), {}, "stream is only supported on device tensors"),
    (kDLCUDA, (7,), {}, None),
    (kDLCUDA, (), {"stream": "anything"}, None),
]


@pytest.mark.parametrize("device_type, args, kwargs, message", STREAMS)
def test_stream_argument(device_type, args, kwargs, message):
    t = DLTensor(Owner(), np.zeros(2), device_type, 0, 8, 8)
    if message is None:
        assert rec.capsule_name(t.__dlpack__(*args, **kwargs)) == b"dltensor"
    else:
        with pytest.raises(ValueError) as info:
            t.__dlpack__(*args, **kwargs)
        assert str(info.value) == message


def test_export_of_a_bare_object_raises_and_holds_nothing():
    t = DLTensor.__new__(DLTensor)
    before = sys.getrefcount(t)
    with pytest.raises(AttributeError):
        t.__dlpack__()
    assert sys.getrefcount(t) == before


def test_unbound_call_with_a_foreign_object_is_refused():
    with pytest.raises(TypeError):
        DLTensor.__dlpack__(np.zeros(1))


def test_export_failure_adds_traceback_entry():
    with pytest.raises(ValueError) as info:
        host(np.zeros(1)).__dlpack__(1)
    names = []
    tb = info.value.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert "vantrel._dlpack.DLTensor.__dlpack__" in names


# --- exports refused because the record would misdescribe memory ------------------------------


@pytest.mark.skipif(np.dtype(np.clongdouble).itemsize * 8 <= 255, reason="no wide complex type")
def test_wide_complex_is_refused_at_export():
    t = host(np.zeros(2, np.clongdouble))
    with pytest.raises(TypeError) as info:
        t.__dlpack__()
    assert str(info.value) == (
        "a 256-bit dtype cannot be exported through DLPack (its width must fit 8 bits)")


def test_table_that_misstates_the_width_is_refused(monkeypatch):
    t = host(np.zeros(4, np.bool_))
    monkeypatch.setattr(_dlpack, "_DEVICE_CODES", {"b": (6, 64)})
    with pytest.raises(TypeError) as info:
        t.__dlpack__()
    assert str(info.value) == "a 64-bit DLPack type cannot describe items of 1 bytes"


def test_code_that_does_not_fit_is_refused(monkeypatch):
    t = host(np.zeros(4, np.uint8))
    monkeypatch.setattr(_dlpack, "_DEVICE_CODES", {"u": (300, None)})
    with pytest.raises(TypeError, match="DLPack type code 300 does not fit its 8-bit field"):
        t.__dlpack__()


def restored(state):
    t = DLTensor.__new__(DLTensor)
    t.__setstate__(state)
    return t


RESTORED_REFUSALS = [
    ((0, 0, kDLCPU, 0, np.zeros((4, 4))[:, 1], None), ValueError,
     "DLTensor requires a contiguous zero-copy view"),
    ((0, 0, kDLCUDA, 0, np.zeros(4), None), ValueError, "device DLTensor requires a device pointer"),
    ((0, 5, kDLCUDA, 0, np.zeros(4), None), ValueError, "device DLTensor requires a device pointer"),
    ((0, 0, kDLCPU, 0, np.zeros(4, object), None), TypeError,
     "dtype dtype('O') cannot be exported through DLPack"),
]


@pytest.mark.parametrize("state, error, message", RESTORED_REFUSALS)
def test_restored_state_breaking_invariants_is_refused_at_export(state, error, message):
    t = restored(state)
    before = sys.getrefcount(t)
    with pytest.raises(error) as info:
        t.__dlpack__()
    assert str(info.value) == message
    assert sys.getrefcount(t) == before


# --- memory ----------------------------------------------------------------------------------


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_many_exports_do_not_grow_the_process():
    t = host(np.arange(12, dtype=np.float32).reshape(3, 4))

    def cycle(n):
        for _ in range(n):
            np.from_dlpack(t)          # consumed, released through the deleter
            t.__dlpack__()             # never consumed, released by the capsule
            t[1].__dlpack__()

    cycle(20_000)
    gc.collect()
    before = _rss_bytes()
    refs = sys.getrefcount(t)
    cycle(100_000)
    gc.collect()
    assert sys.getrefcount(t) == refs
    # A lost record (64 bytes plus its shape) per export would be over 20 MB
    # here. AddressSanitizer holds freed memory back in its quarantine (tens of
    # MB), so in the sanitizer run only the reference count is checked.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert _rss_bytes() - before < 4 * 1024 * 1024
