"""DLTensor: construction and its checks, properties, indexing, repr, collection."""

import collections
import ctypes
import gc
import threading
import weakref

import numpy as np
import pytest

from vantrel import _dlpack
from vantrel._dlpack import DLTensor, kDLCPU, kDLCUDA


class Owner:
    """Stands for the allocation that keeps a buffer alive."""


def owner_of(t):
    return t.__reduce__()[2][5]


def addresses_of(t):
    state = t.__reduce__()[2]
    return state[1], state[3]


def trace_entries(error):
    tb, entries = error.__traceback__, []
    while tb is not None:
        entries.append((tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename))
        tb = tb.tb_next
    return entries


def host(base, owner=None):
    return DLTensor(owner if owner is not None else Owner(), base, kDLCPU, 0)


# --- construction -----------------------------------------------------------------------------


def test_host_tensor_defaults():
    base = np.arange(6, dtype=np.uint8).reshape(2, 3)
    t = host(base)
    assert t.device == (1, 0)
    assert t.__dlpack_device__() == (1, 0)
    assert addresses_of(t) == (0, 0)
    assert t._host_view() is base


def test_device_tensor_with_both_addresses():
    t = DLTensor(Owner(), np.zeros(4, np.float32), kDLCUDA, 3, 0x1000, 0x2000)
    assert t.device == (2, 3)
    assert addresses_of(t) == (0x1000, 0x2000)


def test_cpu_tensor_keeps_unused_addresses():
    t = DLTensor(Owner(), np.zeros(4, np.uint8), kDLCPU, 0, device_pointer=5, owner_base_ptr=7)
    assert addresses_of(t) == (5, 7)


def test_keywords_and_float_conversion():
    base = np.zeros(2, np.int16)
    t = DLTensor(owner=1, base=base, device_type=1.9, device_id=-4.5)
    assert t.device == (1, -4)


FORTRAN = np.asfortranarray(np.zeros((3, 4), np.float32))
U8 = np.zeros(4, np.uint8)

CONSTRUCTION_ERRORS = [
    (dict(device_type=2**31), OverflowError, "value too large to convert to int32_t"),
    (dict(device_type=-(2**31) - 1), OverflowError, "value too large to convert to int32_t"),
    (dict(device_id=2**31), OverflowError, "value too large to convert to int32_t"),
    (dict(device_pointer=-1), OverflowError, "can't convert negative value to uint64_t"),
    (dict(owner_base_ptr=-1), OverflowError, "can't convert negative value to uint64_t"),
    (dict(device_pointer=2**64), OverflowError, None),
    (dict(device_type="1"), TypeError, "an integer is required"),
    (dict(owner_base_ptr=None), TypeError, "an integer is required"),
    (dict(base=np.zeros(2, object)), TypeError, "dtype dtype('O') cannot be exported through DLPack"),
    (dict(base=np.zeros(2, ">i4")), TypeError, "non-native byte order cannot be exported through DLPack"),
    (dict(base=FORTRAN), ValueError, "DLTensor requires a contiguous zero-copy view"),
    (dict(base=np.zeros(8, np.uint8)[::2]), ValueError, "DLTensor requires a contiguous zero-copy view"),
    (dict(device_type=2), ValueError, "device DLTensor requires a device pointer"),
    (dict(device_type=2, device_pointer=8), ValueError, "device DLTensor requires a device pointer"),
    (dict(device_type=16, owner_base_ptr=8), ValueError, "device DLTensor requires a device pointer"),
    (dict(base=None), AttributeError, None),
]


@pytest.mark.parametrize("changes, error, message", CONSTRUCTION_ERRORS)
def test_construction_errors(changes, error, message):
    args = dict(owner=Owner(), base=U8, device_type=1, device_id=0)
    args.update(changes)
    with pytest.raises(error) as info:
        DLTensor(**args)
    if message is not None:
        assert str(info.value) == message


def test_checks_run_in_order():
    # The integer conversion comes before the dtype test, which comes before contiguity.
    with pytest.raises(OverflowError):
        DLTensor(Owner(), np.asfortranarray(np.zeros((2, 2), object)), 2**31, 0)
    with pytest.raises(TypeError, match="cannot be exported"):
        DLTensor(Owner(), np.asfortranarray(np.zeros((2, 2), object)), 2, 0)


def test_failed_reinit_keeps_fields_and_success_replaces_all():
    base = np.zeros(3, np.uint8)
    owner = Owner()
    t = DLTensor(owner, base, kDLCPU, 0)
    with pytest.raises(ValueError):
        t.__init__(Owner(), FORTRAN, kDLCUDA, 5, 1, 2)
    assert t._host_view() is base and owner_of(t) is owner and t.device == (1, 0)
    other = np.ones(2, np.float64)
    new_owner = Owner()
    t.__init__(new_owner, other, kDLCUDA, 5, 11, 22)
    assert t._host_view() is other and owner_of(t) is new_owner
    assert t.device == (2, 5) and addresses_of(t) == (11, 22)


def test_allocation_step_alone():
    t = DLTensor.__new__(DLTensor, 1, 2, foo=3)
    assert t.device == (0, 0)
    assert t._host_view() is None
    with pytest.raises(AttributeError):
        t.shape
    with pytest.raises(AttributeError):
        repr(t)


def test_init_failure_names_the_initialiser_in_the_traceback():
    with pytest.raises(ValueError) as info:
        DLTensor(Owner(), FORTRAN, 1, 0)
    assert ("vantrel._dlpack.DLTensor.__init__", "vantrel/_dlpack") in trace_entries(info.value)


def test_module_globals_are_read_at_use(monkeypatch):
    monkeypatch.setattr(_dlpack, "kDLCPU", kDLCUDA)
    with pytest.raises(ValueError, match="device DLTensor requires a device pointer"):
        DLTensor(Owner(), U8, 1, 0)
    assert DLTensor(Owner(), U8, 2, 0).device == (2, 0)


# --- the class -------------------------------------------------------------------------------


def test_class_shape():
    t = host(U8)
    assert DLTensor.__module__ == "vantrel._dlpack" and DLTensor.__qualname__ == "DLTensor"
    assert DLTensor.__doc__.startswith("A zero-copy DLPack middleware over an owned buffer.")
    with pytest.raises(AttributeError):
        t.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(t)
    with pytest.raises(TypeError):
        len(t)
    for missing in ("to_numpy", "__array__", "astype", "__setitem__", "__add__"):
        assert not hasattr(t, missing)
    assert t == t and t != host(U8) and hash(t) == object.__hash__(t)
    with pytest.raises(AttributeError):
        t.shape = (1,)


def test_properties_follow_base():
    base = np.zeros((2, 3, 4), np.float32)
    t = host(base)
    assert t.shape == (2, 3, 4) and type(t.shape) is tuple
    assert t.dtype == np.float32 and t.ndim == 3 and t.nbytes == 96
    assert DLTensor.device.__doc__ == "(DLDeviceType, device_id) as exported through DLPack."
    assert DLTensor.shape.__doc__ is None


def test_shape_is_the_very_tuple_of_base():
    class Base:
        shape = (7, 8)

    t = DLTensor.__new__(DLTensor)
    t.__setstate__((0, 0, 1, 0, Base(), None))
    assert t.shape is Base.shape


def test_repr():
    t = DLTensor(Owner(), np.zeros((2, 3), np.uint8), kDLCPU, 0)
    assert repr(t) == "DLTensor(shape=(2, 3), dtype=uint8, device=(1, 0))"


def test_repr_honours_subclass_properties():
    class Named(DLTensor):
        @property
        def shape(self):
            return "many"

    t = Named(Owner(), np.zeros(1, np.float64), 1, 0)
    assert repr(t) == "DLTensor(shape=many, dtype=float64, device=(1, 0))"


def test_collector_breaks_cycles_through_owner():
    owner = Owner()
    owner.tensor = DLTensor(owner, np.zeros(3, np.uint8), kDLCPU, 0)
    gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert gone() is None


def test_collector_traverses_owner_and_base():
    owner, base = Owner(), np.zeros(3)
    t = host(base, owner)
    referents = gc.get_referents(t)
    assert owner in referents and any(r is base for r in referents)


# --- indexing --------------------------------------------------------------------------------

ROW5 = np.arange(5, dtype=np.int32)
GRID = np.arange(12, dtype=np.int64).reshape(3, 4)

GOOD_INDEXES = [
    (ROW5, slice(1, 3), [1, 2]),
    (ROW5, 2, 2),
    (ROW5, -1, 4),
    (ROW5, np.int64(1), 1),
    (ROW5, [], []),
    (GRID, 1, [4, 5, 6, 7]),
    (GRID, -3, [0, 1, 2, 3]),
    (GRID, (slice(1, 3),), [[4, 5, 6, 7], [8, 9, 10, 11]]),
    (GRID, Ellipsis, GRID.tolist()),
]


@pytest.mark.parametrize("base, key, expected", GOOD_INDEXES)
def test_zero_copy_indexing(base, key, expected):
    owner = Owner()
    t = DLTensor(owner, base, kDLCUDA, 1, 0x9000, 0x100)
    sub = t[key]
    assert type(sub) is DLTensor
    assert owner_of(sub) is owner
    assert sub.device == (2, 1) and addresses_of(sub) == (0x9000, 0x100)
    view = sub._host_view()
    assert view.tolist() == expected
    assert view.size == 0 or np.shares_memory(view, base)


BAD_INDEXES = [
    (ROW5, [0, 2], ValueError, "DLTensor indexing must produce a zero-copy view"),
    (ROW5, slice(None, None, 2), ValueError, "DLTensor requires a contiguous zero-copy view"),
    (GRID, (slice(None), 0), ValueError, "DLTensor requires a contiguous zero-copy view"),
    (ROW5, 5, IndexError, None),
    (ROW5, -6, IndexError, None),
    (np.array(3.5), (), ValueError, "DLTensor indexing must produce a zero-copy tensor view"),
    (ROW5, "x", IndexError, None),
    (GRID, (2, 3), ValueError, "DLTensor indexing must produce a zero-copy tensor view"),
]


@pytest.mark.parametrize("base, key, error, message", BAD_INDEXES)
def test_indexing_errors(base, key, error, message):
    t = host(base)
    with pytest.raises(error) as info:
        t[key]
    if message is not None:
        assert str(info.value) == message
    assert t._host_view() is base


def test_scalar_key_on_one_dimension_gives_zero_dimensions():
    t = host(ROW5)
    sub = t[2]
    assert sub.shape == () and sub.ndim == 0
    assert sub._host_view().__array_interface__["data"][0] == ROW5.ctypes.data + 8


def test_scalar_from_a_base_without_mapping_subscript_is_unsliceable():
    class DequeBase(collections.deque):
        dtype = np.dtype(np.uint8)
        flags = {"C_CONTIGUOUS": True}
        shape = (3,)

    t = DLTensor(Owner(), DequeBase([1, 2, 3]), kDLCPU, 0)
    with pytest.raises(TypeError) as info:
        t[0]
    assert str(info.value) == "'DequeBase' object is unsliceable"


def test_indexing_failure_names_getitem_in_the_traceback():
    with pytest.raises(ValueError) as info:
        host(ROW5)[[0, 2]]
    assert ("vantrel._dlpack.DLTensor.__getitem__", "vantrel/_dlpack") in trace_entries(info.value)


def test_iteration_yields_rows_then_stops():
    rows = list(host(GRID))
    assert len(rows) == 3
    assert [r._host_view().tolist() for r in rows] == GRID.tolist()
    assert all(np.shares_memory(r._host_view(), GRID) for r in rows)


def test_sequence_index_passes_negative_values_unchanged():
    get_item = ctypes.pythonapi.PySequence_GetItem
    get_item.restype = ctypes.py_object
    get_item.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    assert get_item(host(ROW5), -1)._host_view().tolist() == 4


# --- threads ---------------------------------------------------------------------------------


def test_reinit_racing_with_readers_never_tears():
    """Writers swap between two consistent states; readers must see one of them."""
    a = np.zeros((2, 8), np.uint8)
    b = np.zeros(5, np.float64)
    states = [(a, kDLCPU, 0, 0, 0), (b, kDLCUDA, 3, 0x5000, 0x40)]
    t = DLTensor(Owner(), a, kDLCPU, 0)
    barrier = threading.Barrier(3)
    seen = []
    failures = []

    def writer():
        barrier.wait()
        for i in range(3000):
            base, dt, di, dp, ob = states[i % 2]
            t.__init__(Owner(), base, dt, di, dp, ob)

    def reader():
        barrier.wait()
        try:
            for _ in range(3000):
                state = t.__reduce__()[2]
                seen.append((state[4] is a, state[2], state[0], state[1], state[3]))
        except Exception as e:  # pragma: no cover - a failure is reported below
            failures.append(e)

    threads = [threading.Thread(target=writer), threading.Thread(target=reader),
               threading.Thread(target=reader)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not failures
    assert set(seen) <= {(True, 1, 0, 0, 0), (False, 2, 3, 0x5000, 0x40)}
