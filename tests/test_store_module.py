"""vantrel._store as a module: constants, names, signatures, PellarkError and the error table."""

import inspect
import traceback

import numpy as np
import pytest

_store = pytest.importorskip("vantrel._store", exc_type=ImportError)
from allocators import FixedAllocator  # noqa: E402
from conftest import SCHEMA, training_samples  # noqa: E402

MESSAGES = {
    -1: "out of memory",
    -2: "file I/O failed",
    -4: "record exceeds the 2147483648 byte limit",
    -5: "store is full",
    -6: "buffer too small",
    -7: "stored record failed to decode",
    -8: "invalid or unsupported pellark store format",
    -9: "zstd dictionary training failed (too few or too small samples)",
    -11: "store not found",
    -12: "store already exists",
    -13: "store is busy (already open by another native handle or process)",
}


def test_constants():
    assert (_store.MAX_RECORD_LEN, _store.MAX_SCHEMA_LEN, _store.MAX_DATA_SHARDS) == (2**31, 2040, 255)
    assert all(type(v) is int for v in (_store.MAX_RECORD_LEN, _store.MAX_SCHEMA_LEN,
                                        _store.MAX_DATA_SHARDS))
    assert list(_store.CODECS.items()) == [("raw", 0), ("zstd", 1), ("zstd_dict", 2)]
    assert list(_store._TAGS.items()) == [(0, "raw"), (1, "zstd"), (2, "zstd_dict")]
    assert list(_store._ERRORS.items()) == list(MESSAGES.items())
    assert _store.__test__ == {}
    assert _store.np is np


def test_names_of_classes_and_functions():
    assert repr(_store.Executor) == "<class 'vantrel._store.Executor'>"
    assert repr(_store.Store) == "<class 'vantrel._store.Store'>"
    err = _store.PellarkError
    assert (err.__module__, err.__name__, err.__qualname__) == ("vantrel._store", "PellarkError",
                                                                "PellarkError")
    assert err.__bases__ == (RuntimeError,) and err.__doc__ is None
    for cls in (_store.Executor, _store.Store):
        assert cls.__doc__ is None


SIGNATURES = [
    (lambda: _store.PellarkError.__init__, "PellarkError.__init__", "(self, code)"),
    (lambda: _store.Executor.close, "Executor.close", "(self)"),
    (lambda: _store.Store.__dict__["open"].__func__, "Store.open", "(cls, executor, path)"),
    (lambda: _store.Store.__dict__["create"].__func__, "Store.create",
     "(cls, executor, path, codec, data_shards, dict_data, schema)"),
    (lambda: _store.Store.length, "Store.length", "(self)"),
    (lambda: _store.Store.codec, "Store.codec", "(self)"),
    (lambda: _store.Store.data_shards, "Store.data_shards", "(self)"),
    (lambda: _store.Store.close, "Store.close", "(self, sync)"),
    (lambda: _store.Store.dense_gather, "Store.dense_gather", "(self, idxs, dst, record_bytes)"),
    (lambda: _store.Store.ragged_gather, "Store.ragged_gather",
     "(self, idxs, allocator, header_len=0, tail_bytes=0, itemsize=0)"),
    (lambda: _store.Store.dense_append, "Store.dense_append", "(self, src, record_bytes)"),
    (lambda: _store.Store.ragged_append, "Store.ragged_append",
     "(self, values, cu_seqlens, shapes, max_record_len)"),
    (lambda: _store.build_dict, "build_dict", "(samples, sizes, target)"),
]


@pytest.mark.parametrize("get, qualname, signature", SIGNATURES, ids=[s[1] for s in SIGNATURES])
def test_function_attributes(get, qualname, signature):
    f = get()
    assert f.__module__ == "vantrel._store"
    assert f.__qualname__ == qualname
    assert f.__doc__ is None
    assert str(inspect.signature(f)) == signature


def test_only_ragged_gather_has_defaults():
    assert _store.Store.ragged_gather.__defaults__ == (0, 0, 0)
    assert _store.Store.dense_gather.__defaults__ is None
    assert _store.build_dict.__defaults__ is None


# PellarkError(code) -> its text.
ERROR_TEXTS = [(code, text) for code, text in MESSAGES.items()] + [
    (-3, "unknown pellark error -3"),
    (-10, "unknown pellark error -10"),
    (5, "unknown pellark error 5"),
    ("x", "unknown pellark error x"),
]


@pytest.mark.parametrize("code, text", ERROR_TEXTS)
def test_pellark_error_text(code, text):
    e = _store.PellarkError(code)
    assert isinstance(e, RuntimeError)
    assert str(e) == text and e.args == (text,)
    assert e.code is code


def test_pellark_error_arguments():
    assert _store.PellarkError(code=-13).code == -13
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 2 positional arguments \(1 given\)$"):
        _store.PellarkError()
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'kode'"):
        _store.PellarkError(-1, kode=1)


def test_pellark_error_reads_errors_at_the_time_of_the_call(monkeypatch):
    monkeypatch.setitem(_store._ERRORS, -2, "edited")
    assert str(_store.PellarkError(-2)) == "edited"
    monkeypatch.setattr(_store, "_ERRORS", {})
    assert str(_store.PellarkError(-2)) == "unknown pellark error -2"


def test_pellark_error_without_errors_table(monkeypatch):
    monkeypatch.delattr(_store, "_ERRORS")
    with pytest.raises(NameError, match="name '_ERRORS' is not defined") as info:
        _store.PellarkError(-2)
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "vantrel._store.PellarkError.__init__" in names


def frames(exc):
    return [(f.name, f.filename) for f in traceback.extract_tb(exc.__traceback__)]


def test_native_failure_names_check_and_method(executor, make_store, reopen):
    ro = reopen(make_store("raw"))
    with pytest.raises(_store.PellarkError) as info:
        ro.dense_append(np.zeros(4, np.uint8), 4)
    assert info.value.code == -2 and str(info.value) == "file I/O failed"
    assert ("vantrel._store._check", "vantrel/_store") in frames(info.value)
    assert ("vantrel._store.Store.dense_append", "vantrel/_store") in frames(info.value)


def test_rebinding_pellark_error_changes_native_failures(monkeypatch, make_store, reopen):
    class Mine(_store.PellarkError):
        pass

    ro = reopen(make_store("raw"))
    monkeypatch.setattr(_store, "PellarkError", Mine)
    with pytest.raises(Mine) as info:
        ro.dense_append(np.zeros(4, np.uint8), 4)
    assert info.value.code == -2


def test_rebinding_max_schema_len_and_tags(monkeypatch, executor, path, make_store):
    make_store("zstd").close(True)
    monkeypatch.setattr(_store, "MAX_SCHEMA_LEN", SCHEMA.size - 1)
    with pytest.raises(_store.PellarkError) as info:
        _store.Store.open(executor, path)
    assert info.value.code == -6
    monkeypatch.setattr(_store, "MAX_SCHEMA_LEN", SCHEMA.size)
    st, schema = _store.Store.open(executor, path)
    assert schema == SCHEMA.tobytes()
    monkeypatch.setattr(_store, "_TAGS", {1: "renamed"})
    assert st.codec() == "renamed"
    st.close(False)


class ZeroSizeNumpy:
    """numpy with uint8 and uint64 resolving to a dtype of element size 0, so that np.empty(n)
    gives n elements over an allocation of no bytes."""

    uint8 = uint64 = np.dtype("V0")

    def __getattr__(self, name):
        return getattr(np, name)


class MisalignedNumpy:
    """numpy whose empty() returns arrays one byte past an aligned address."""

    def __getattr__(self, name):
        return getattr(np, name)

    def empty(self, count, dtype):
        itemsize = np.dtype(dtype).itemsize
        return np.zeros(count * itemsize + 1, np.uint8)[1:].view(dtype)


def open_again(ex, path, ro):
    return _store.Store.open(ex, path)


def train(ex, path, ro):
    return _store.build_dict(*training_samples(), 1024)


def gather(ex, path, ro):
    return ro.ragged_gather(np.zeros(3, np.uint64), FixedAllocator(None))


# The buffers the module makes through its np and hands to the engine to write.
NP_BUFFERS = [
    (ZeroSizeNumpy, open_again, ValueError,
     "schema buffer is too small: 2040 bytes needed, 0 available"),
    (ZeroSizeNumpy, train, ValueError,
     "dictionary buffer is too small: 1024 bytes needed, 0 available"),
    (ZeroSizeNumpy, gather, TypeError, "ends must hold 8-byte integers (uint64)"),
    (MisalignedNumpy, gather, ValueError, "ends must be aligned"),
]


@pytest.mark.parametrize("numpy, call, error, message", NP_BUFFERS)
def test_buffers_made_through_np_are_refused_by_their_bytes(monkeypatch, executor, path,
                                                            make_store, numpy, call, error,
                                                            message):
    st = make_store("raw")
    st.ragged_append(np.arange(6, dtype=np.uint8), np.array([0, 1, 3, 6], np.int32),
                     np.array([[1], [2], [3]], np.uint64), 100)
    st.close(True)
    ro, _ = _store.Store.open(executor, path)
    monkeypatch.setattr(_store, "np", numpy())
    with pytest.raises(error) as info:
        call(executor, path, ro)
    assert str(info.value) == message
    ro.close(False)
