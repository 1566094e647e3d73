"""_dl_dtype and _DEVICE_CODES: NumPy dtypes to DLPack (code, bits) pairs."""

import types

import numpy as np
import pytest

from vantrel import _dlpack
from vantrel._dlpack import _dl_dtype

MAPPED = [
    ("?", (6, 8)),
    ("i1", (0, 8)),
    (">i1", (0, 8)),
    ("i2", (0, 16)),
    ("i4", (0, 32)),
    ("i8", (0, 64)),
    ("u1", (1, 8)),
    ("u2", (1, 16)),
    ("u4", (1, 32)),
    ("u8", (1, 64)),
    ("f2", (2, 16)),
    ("f4", (2, 32)),
    ("f8", (2, 64)),
    ("c8", (5, 64)),
    ("c16", (5, 128)),
    (np.longdouble, (2, np.dtype(np.longdouble).itemsize * 8)),
    (np.clongdouble, (5, np.dtype(np.clongdouble).itemsize * 8)),
]


@pytest.mark.parametrize("dtype, expected", MAPPED)
def test_mapping(dtype, expected):
    result = _dl_dtype(np.dtype(dtype))
    assert result == expected and type(result) is tuple


REFUSED = [
    (np.dtype([("a", "i4"), ("b", "f4")], metadata={"m": 1}),
     "structured dtypes cannot be exported through DLPack"),
    (np.dtype(("i4", (2,))), "subarray dtypes cannot be exported through DLPack"),
    (np.dtype("i4", metadata={"unit": "m"}), "dtype metadata cannot be exported through DLPack"),
    (np.dtype("S0"), "zero-itemsize dtypes cannot be exported through DLPack"),
    (np.dtype(">i4"), "non-native byte order cannot be exported through DLPack"),
    (np.dtype("O"), "dtype dtype('O') cannot be exported through DLPack"),
    (np.dtype("M8[s]"), "dtype dtype('<M8[s]') cannot be exported through DLPack"),
    (np.dtype("m8"), "dtype dtype('<m8') cannot be exported through DLPack"),
    (np.dtype("S3"), "dtype dtype('S3') cannot be exported through DLPack"),
    (np.dtype("U2"), "dtype dtype('<U2') cannot be exported through DLPack"),
    (np.dtype("V4"), "dtype dtype('V4') cannot be exported through DLPack"),
]


@pytest.mark.parametrize("dtype, message", REFUSED)
def test_refusals(dtype, message):
    with pytest.raises(TypeError) as info:
        _dl_dtype(dtype)
    assert str(info.value) == message


def test_kind_refusal_hides_the_key_error():
    with pytest.raises(TypeError) as info:
        _dl_dtype(np.dtype("M8[s]"))
    error = info.value
    assert error.__cause__ is None
    assert error.__suppress_context__ is True
    assert isinstance(error.__context__, KeyError)


def duck(**changes):
    fields = dict(fields=None, subdtype=None, metadata=None, itemsize=4, isnative=True, kind="u")
    fields.update(changes)
    return types.SimpleNamespace(**fields)


def test_any_object_with_the_attributes_is_accepted():
    assert _dl_dtype(duck()) == (1, 32)
    assert _dl_dtype(duck(kind="b", itemsize=1)) == (6, 8)


def test_missing_attribute_raises_attribute_error():
    d = duck()
    del d.isnative
    with pytest.raises(AttributeError):
        _dl_dtype(d)


def test_lookup_errors_other_than_key_error_propagate(monkeypatch):
    class Table(dict):
        def __getitem__(self, key):
            raise LookupError("custom")

    monkeypatch.setattr(_dlpack, "_DEVICE_CODES", Table())
    with pytest.raises(LookupError, match="custom"):
        _dl_dtype(np.dtype("u1"))


def test_table_is_read_at_use(monkeypatch):
    monkeypatch.setattr(_dlpack, "_DEVICE_CODES", {"u": (9, None)})
    assert _dl_dtype(np.dtype("u2")) == (9, 16)
    with pytest.raises(TypeError, match="cannot be exported"):
        _dl_dtype(np.dtype("i2"))


def test_device_codes_table():
    assert list(_dlpack._DEVICE_CODES.items()) == [
        ("b", (6, 8)), ("i", (0, None)), ("u", (1, None)), ("f", (2, None)), ("c", (5, None))]
