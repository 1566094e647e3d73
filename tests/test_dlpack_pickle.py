"""Pickling and copying of DLTensor, and the reconstructor that pickles name."""

import copy
import pickle

import numpy as np
import pytest

from vantrel import _dlpack
from vantrel._dlpack import DLTensor, __pyx_unpickle_DLTensor, kDLCPU, kDLCUDA

VERSION = 0x3995C41


class Owner:
    """A picklable stand-in for the allocation behind a buffer."""

    def __init__(self, tag):
        self.tag = tag

    def __eq__(self, other):
        return isinstance(other, Owner) and other.tag == self.tag


class Tagged(DLTensor):
    """A subclass defined in Python, which has an instance dictionary."""


def fields(t):
    reduced = t.__reduce__()
    state = reduced[2] if len(reduced) == 3 else reduced[1][2]
    return state[:6]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_round_trip(protocol):
    owner = Owner("a")
    base = np.arange(6, dtype=np.float32).reshape(2, 3)
    t = DLTensor(owner, base, kDLCPU, 2)
    back = pickle.loads(pickle.dumps(t, protocol))
    assert type(back) is DLTensor
    assert (back.device, back.shape, back.dtype) == (t.device, t.shape, t.dtype)
    assert back._host_view() is not base and np.array_equal(back._host_view(), base)
    restored_owner = fields(back)[5]
    assert restored_owner == owner and restored_owner is not owner
    assert np.array_equal(np.from_dlpack(back), base)


def test_device_fields_survive_as_numbers():
    t = DLTensor(Owner("d"), np.zeros(4, np.uint8), kDLCUDA, 3, 2**64 - 1, 0x1234)
    back = pickle.loads(pickle.dumps(t))
    assert fields(back)[:4] == (3, 2**64 - 1, 2, 0x1234)


def test_copy_shares_owner_and_base():
    owner, base = Owner("c"), np.zeros(3)
    t = DLTensor(owner, base, kDLCPU, 0)
    dup = copy.copy(t)
    assert dup is not t and type(dup) is DLTensor
    assert dup._host_view() is base and fields(dup)[5] is owner
    deep = copy.deepcopy(t)
    assert deep._host_view() is not base and np.array_equal(deep._host_view(), base)


def test_reduced_forms():
    bare = DLTensor.__new__(DLTensor)
    assert bare.__reduce__() == (__pyx_unpickle_DLTensor, (DLTensor, VERSION, (0, 0, 0, 0, None, None)))
    base = np.zeros(2)
    t = DLTensor(None, base, kDLCPU, 1)
    reduced = t.__reduce__()
    assert len(reduced) == 3
    assert reduced[0] is __pyx_unpickle_DLTensor and reduced[1] == (DLTensor, VERSION, None)
    assert reduced[2][:4] == (1, 0, 1, 0) and reduced[2][4] is base and reduced[2][5] is None


def test_reduce_aliases():
    t = DLTensor(Owner("x"), np.zeros(2), kDLCPU, 0)
    assert t.__reduce__() == t.__reduce_cython__()
    assert DLTensor.__reduce__ is DLTensor.__reduce_cython__
    assert DLTensor.__setstate__ is DLTensor.__setstate_cython__
    other = DLTensor.__new__(DLTensor)
    other.__setstate_cython__(t.__reduce__()[2])
    assert other._host_view() is t._host_view()


def test_subclass_keeps_its_attributes():
    t = Tagged(Owner("s"), np.arange(3, dtype=np.int16), kDLCPU, 0)
    t.note = "kept"
    reduced = t.__reduce__()
    assert reduced[1] == (Tagged, VERSION, None) and reduced[2][6] == {"note": "kept"}
    back = pickle.loads(pickle.dumps(t))
    assert type(back) is Tagged and back.note == "kept"
    assert back._host_view().tolist() == [0, 1, 2]


def test_bare_subclass_uses_the_state_form():
    t = Tagged.__new__(Tagged)
    assert len(t.__reduce__()) == 3  # its (empty) dictionary is part of the state


@pytest.mark.parametrize("version", [0x3995C41, 0x2AAA597, 0xA6208DA])
def test_accepted_versions(version):
    base = np.zeros(2)
    t = __pyx_unpickle_DLTensor(DLTensor, version, (0, 0, 1, 0, base, None))
    assert type(t) is DLTensor and t._host_view() is base


def test_unpickle_without_state_gives_a_bare_object():
    t = __pyx_unpickle_DLTensor(Tagged, VERSION, None)
    assert type(t) is Tagged and t.device == (0, 0) and t._host_view() is None


CHECKSUM_ERRORS = [
    (1, pickle.PickleError, "Incompatible checksums (0x1 vs (0x3995c41, 0x2aaa597, 0xa6208da) = "
                            "(_device_id, _device_pointer, _device_type, _owner_base_ptr, base, owner))"),
    (0xABCDEF, pickle.PickleError, "Incompatible checksums (0xabcdef vs"),
    ("0x3995c41", TypeError, "an integer is required"),
    (2**63, OverflowError, None),
]


@pytest.mark.parametrize("checksum, error, message", CHECKSUM_ERRORS)
def test_checksum_errors(checksum, error, message):
    with pytest.raises(error) as info:
        __pyx_unpickle_DLTensor(DLTensor, checksum, None)
    if message is not None:
        assert str(info.value).startswith(message)


def test_unpickle_refuses_foreign_types():
    with pytest.raises(TypeError):
        __pyx_unpickle_DLTensor(int, VERSION, None)
    with pytest.raises(TypeError):
        __pyx_unpickle_DLTensor("DLTensor", VERSION, None)


class TupleChild(tuple):
    pass


STATE_TYPE_ERRORS = [
    ([0, 0, 1, 0, None, None], "Expected tuple, got list"),
    (TupleChild((0, 0, 1, 0, None, None)), "Expected tuple, got TupleChild"),
]


@pytest.mark.parametrize("state, message", STATE_TYPE_ERRORS)
def test_state_must_be_exactly_a_tuple(state, message):
    with pytest.raises(TypeError) as info:
        __pyx_unpickle_DLTensor(DLTensor, VERSION, state)
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        DLTensor.__new__(DLTensor).__setstate__(state)
    assert str(info.value) == message


def test_setstate_none():
    with pytest.raises(TypeError) as info:
        DLTensor.__new__(DLTensor).__setstate__(None)
    assert str(info.value) == "'NoneType' object is not subscriptable"


PARTIAL_RESTORES = [
    # state, error, the six fields afterwards (None where unchanged from the bare object)
    ((5, 6, 7, 8, "base"), IndexError, (5, 6, 7, 8, "base", None)),
    ((5, 6, 7), IndexError, (5, 6, 7, 0, None, None)),
    ((5, -1, 7, 8, "b", "o"), OverflowError, (5, 0, 0, 0, None, None)),
    ((2**31, 6, 7, 8, "b", "o"), OverflowError, (0, 0, 0, 0, None, None)),
    ((5, 6, "x", 8, "b", "o"), TypeError, (5, 6, 0, 0, None, None)),
    ((), IndexError, (0, 0, 0, 0, None, None)),
]


@pytest.mark.parametrize("state, error, after", PARTIAL_RESTORES)
def test_failed_restore_keeps_the_fields_before_the_failure(state, error, after):
    t = DLTensor.__new__(DLTensor)
    with pytest.raises(error):
        t.__setstate__(state)
    assert fields(t) == after


def test_restore_is_unchecked_but_export_refuses():
    t = DLTensor.__new__(DLTensor)
    t.__setstate__((0, 0, kDLCUDA, 0, np.zeros(3), None))  # no device addresses
    assert t.device == (2, 0)
    with pytest.raises(ValueError, match="device DLTensor requires a device pointer"):
        t.__dlpack__()


def test_extra_elements_without_a_dictionary_are_ignored():
    t = DLTensor.__new__(DLTensor)
    t.__setstate__((1, 2, 3, 4, None, None, {"a": 1}, "more"))
    assert fields(t) == (1, 2, 3, 4, None, None)


def test_pickles_name_the_reconstructor_by_module():
    data = pickle.dumps(DLTensor(Owner("n"), np.zeros(1), kDLCPU, 0), 0)
    assert b"vantrel._dlpack" in data and b"__pyx_unpickle_DLTensor" in data
    assert pickle.loads(pickle.dumps(__pyx_unpickle_DLTensor)) is __pyx_unpickle_DLTensor


def test_reconstructor_is_read_at_use(monkeypatch):
    marker = object()
    monkeypatch.setattr(_dlpack, "__pyx_unpickle_DLTensor", marker)
    assert DLTensor.__new__(DLTensor).__reduce__()[0] is marker
