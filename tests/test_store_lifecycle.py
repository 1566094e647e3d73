"""Store: create, open, close, accessors, busy locks, subclasses and refusals of closed stores."""

import os
import pickle
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

_store = pytest.importorskip("vantrel._store", exc_type=ImportError)
from allocators import Allocator  # noqa: E402
from conftest import SCHEMA  # noqa: E402

EMPTY = np.zeros(0, np.uint8)


def create(executor, path, codec=0, data_shards=1, dict_data=EMPTY, schema=SCHEMA):
    return _store.Store.create(executor, path, codec, data_shards, dict_data, schema)


@pytest.mark.parametrize("length", [1, 2040])
def test_schema_round_trip(executor, path, length):
    schema = np.random.default_rng(length).integers(0, 256, length, dtype=np.uint8)
    create(executor, path, schema=schema).close(True)
    st, got = _store.Store.open(executor, path)
    assert type(got) is bytes and got == schema.tobytes()
    st.close(False)


def test_records_reach_disk_only_at_sync(executor, path):
    st = create(executor, path, codec=1, data_shards=3)
    rows = np.arange(5 * 16, dtype=np.uint8).reshape(5, 16)
    assert st.dense_append(rows, 16) == 0
    assert st.length() == 5
    del st  # dropped without close: no sync
    ro, _ = _store.Store.open(executor, path)
    assert ro.length() == 0
    ro.close(False)


@pytest.mark.parametrize("sync, synced", [(True, True), (1, True), (None, False), (0, False),
                                          (False, False)])
def test_close_syncs_only_when_asked(executor, path, sync, synced):
    st = create(executor, path)
    st.dense_append(np.zeros((3, 4), np.uint8), 4)
    assert st.close(sync) is None
    ro, _ = _store.Store.open(executor, path)
    assert ro.length() == (3 if synced else 0)
    ro.close(False)


def test_accessors_keep_their_values_after_close(executor, path, trained_dict):
    st = create(executor, path, codec=2, data_shards=5, dict_data=trained_dict)
    assert (st.codec(), st.data_shards(), st.length()) == ("zstd_dict", 5, 0)
    st.close(True)
    assert (st.codec(), st.data_shards()) == ("zstd_dict", 5)
    ro, _ = _store.Store.open(executor, path)
    assert (ro.codec(), ro.data_shards()) == ("zstd_dict", 5)
    ro.close(False)


def test_sync_of_a_read_only_store_fails_after_closing(executor, path):
    create(executor, path).close(True)
    ro, _ = _store.Store.open(executor, path)
    with pytest.raises(_store.PellarkError) as info:
        ro.close(True)
    assert info.value.code == -2
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "vantrel._store.Store.close" in names and "vantrel._store._check" in names
    assert ro.close(True) is None
    with pytest.raises(ValueError, match="^store is closed$"):
        ro.length()
    create_again = _store.Store.open(executor, path)[0]  # the shared lock was released
    create_again.close(False)


@pytest.mark.parametrize("setup", ["missing", "empty directory"])
def test_open_of_no_store(executor, tmp_path, setup):
    where = tmp_path / "nothing"
    if setup == "empty directory":
        where.mkdir()
    with pytest.raises(FileNotFoundError) as info:
        _store.Store.open(executor, bytes(where))
    assert info.value.args == ("native store not found",)
    assert info.value.errno is None and info.value.filename is None
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "vantrel._store.Store.open" in names


def test_create_makes_parents_and_takes_an_empty_directory(executor, tmp_path):
    create(executor, bytes(tmp_path / "a" / "b" / "c")).close(False)
    (tmp_path / "empty").mkdir()
    create(executor, bytes(tmp_path / "empty")).close(False)
    (tmp_path / "used").mkdir()
    (tmp_path / "used" / "notes.txt").write_text("x")
    with pytest.raises(_store.PellarkError) as info:
        create(executor, bytes(tmp_path / "used"))
    assert info.value.code == -12


def pellark_code(call):
    with pytest.raises(_store.PellarkError) as info:
        call()
    return info.value.code


def test_locks_between_handles(executor, path):
    writer = create(executor, path)
    assert pellark_code(lambda: _store.Store.open(executor, path)) == -13
    assert pellark_code(lambda: create(executor, path)) == -13
    writer.close(True)
    assert pellark_code(lambda: create(executor, path)) == -12
    first, _ = _store.Store.open(executor, path)
    second, _ = _store.Store.open(executor, path)
    assert pellark_code(lambda: create(executor, path)) == -13
    first.close(False)
    second.close(False)


HOLDER = textwrap.dedent("""
    import sys
    import numpy as np
    from vantrel import _store
    ex = _store.Executor(1)
    st = _store.Store.create(ex, sys.argv[1].encode(), 0, 1, np.zeros(0, np.uint8),
                             np.frombuffer(b"s", np.uint8))
    print("held", flush=True)
    sys.stdin.readline()
    st.close(True)
    print("closed", flush=True)
""")


def test_busy_across_processes(executor, path):
    child = subprocess.Popen([sys.executable, "-c", HOLDER, os.fsdecode(path)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "held"
        assert pellark_code(lambda: _store.Store.open(executor, path)) == -13
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == "closed"
    finally:
        child.stdin.close()
        assert child.wait(timeout=60) == 0
    st, schema = _store.Store.open(executor, path)
    assert schema == b"s"
    st.close(False)


@pytest.mark.parametrize("codec, data_shards", [(3, 1), (0, 0)])
def test_create_refuses_bad_format(executor, path, codec, data_shards):
    assert pellark_code(lambda: create(executor, path, codec, data_shards)) == -8


@pytest.mark.parametrize("schema", [EMPTY, np.zeros(2041, np.uint8)])
def test_create_refuses_bad_schema_length(executor, path, schema):
    assert pellark_code(lambda: create(executor, path, schema=schema)) == -8


def not_contiguous():
    return np.zeros(8, np.uint8)[::2]


class BytesSub(bytes):
    pass


# (arguments of create by name, exception, message)
CREATE_REFUSALS = [
    ({"codec": 256, "executor": "not an executor"}, OverflowError,
     "value too large to convert to uint8_t"),
    ({"codec": -1}, OverflowError, "can't convert negative value to uint8_t"),
    ({"data_shards": 256}, OverflowError, "value too large to convert to uint8_t"),
    ({"codec": "0"}, TypeError, "an integer is required"),
    ({"executor": "x"}, TypeError,
     "Argument 'executor' has incorrect type (expected vantrel._store.Executor, got str)"),
    ({"path": "store"}, TypeError, "Argument 'path' has incorrect type (expected bytes, got str)"),
    ({"path": BytesSub(b"x")}, TypeError,
     "Argument 'path' has incorrect type (expected bytes, got BytesSub)"),
    ({"path": None}, TypeError, "object of type 'NoneType' has no len()"),
    ({"dict_data": b""}, TypeError,
     "Argument 'dict_data' has incorrect type (expected numpy.ndarray, got bytes)"),
    ({"schema": [1]}, TypeError,
     "Argument 'schema' has incorrect type (expected numpy.ndarray, got list)"),
    ({"dict_data": None}, TypeError, "dict_data must be a numpy.ndarray, not None"),
    ({"schema": None}, TypeError, "schema must be a numpy.ndarray, not None"),
    ({"schema": not_contiguous()}, ValueError, "schema must be C-contiguous"),
    ({"schema": np.zeros(4, np.int16)}, TypeError, "schema must hold bytes (uint8)"),
    ({"dict_data": np.zeros(4, np.float32)}, TypeError, "dict_data must hold bytes (uint8)"),
]


@pytest.mark.parametrize("override, error, message", CREATE_REFUSALS)
def test_create_refusals(executor, path, override, error, message):
    args = {"executor": executor, "path": path, "codec": 0, "data_shards": 1, "dict_data": EMPTY,
            "schema": SCHEMA}
    args.update(override)
    with pytest.raises(error) as info:
        _store.Store.create(**args)
    assert str(info.value) == message
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "vantrel._store.Store.create" in names
    assert not os.path.exists(path)


@pytest.mark.parametrize("args, message", [
    ((), "open() takes exactly 2 positional arguments (0 given)"),
    ((1, 2, 3), "open() takes exactly 2 positional arguments (3 given)"),
])
def test_open_argument_count(args, message):
    with pytest.raises(TypeError) as info:
        _store.Store.open(*args)
    assert str(info.value) == message


def test_open_refuses_argument_types(executor):
    with pytest.raises(TypeError, match=r"Argument 'path' has incorrect type \(expected bytes, got str\)"):
        _store.Store.open(executor, "store")
    with pytest.raises(TypeError, match="^object of type 'NoneType' has no len\\(\\)$"):
        _store.Store.open(executor, None)


def test_subclass_open_and_create_return_the_subclass(executor, path):
    class Mine(_store.Store):
        pass

    st = Mine.create(executor, path, 0, 1, EMPTY, SCHEMA)
    assert type(st) is Mine
    st.close(True)
    ro, _ = Mine.open(executor=executor, path=path)
    assert type(ro) is Mine
    ro.close(False)


def test_subclass_whose_creation_returns_another_object(executor, path):
    class Odd(_store.Store):
        def __new__(cls, *args):
            return 42

    with pytest.raises(TypeError, match=r"^Cannot convert int to vantrel._store.Store$"):
        Odd.create(executor, path, 0, 1, EMPTY, SCHEMA)


def test_subclass_whose_creation_returns_a_store_in_use(executor, path):
    class Cached(_store.Store):
        instance = None

        def __new__(cls, *args):
            return cls.instance or super().__new__(cls)

    Cached.instance = Cached.create(executor, path, 0, 1, EMPTY, SCHEMA)
    with pytest.raises(ValueError, match="^the class's object creation returned a store that is "
                                         "already in use$"):
        Cached.create(executor, path + b"2", 0, 1, EMPTY, SCHEMA)
    Cached.instance.close(False)
    with pytest.raises(ValueError, match="already in use"):  # a closed one is not reopened
        Cached.open(executor, path)


def test_unopened_store():
    st = _store.Store("any", arguments=1)
    assert (st.close(False), st.codec(), st.data_shards()) == (None, "raw", 0)


def closed_calls():
    ids = np.zeros(1, np.uint64)
    return {
        "length": lambda st: st.length(),
        "dense_append": lambda st: st.dense_append(np.zeros(4, np.uint8), 4),
        "dense_gather": lambda st: st.dense_gather(ids, np.zeros(4, np.uint8), 4),
        "dense_gather of nothing": lambda st: st.dense_gather(ids[:0], None, 4),
        "ragged_append": lambda st: st.ragged_append(
            np.zeros(2, np.uint8), np.array([0, 2], np.int32), np.array([[2]], np.uint64), 100),
        "ragged_gather": lambda st: st.ragged_gather(ids, Allocator()),
    }


@pytest.mark.parametrize("call", list(closed_calls().values()), ids=list(closed_calls()))
@pytest.mark.parametrize("state", ["unopened", "closed"])
def test_methods_of_a_store_without_handle(executor, path, state, call):
    st = _store.Store() if state == "unopened" else create(executor, path)
    st.close(False)
    with pytest.raises(ValueError, match="^store is closed$"):
        call(st)


@pytest.mark.parametrize("refuse", [pickle.dumps, lambda st: st.__reduce__(),
                                    lambda st: st.__setstate__(None)])
def test_pickling_refused(executor, path, refuse):
    st = create(executor, path)
    with pytest.raises(TypeError,
                       match="^self.handle cannot be converted to a Python object for pickling$"):
        refuse(st)
    st.close(False)
