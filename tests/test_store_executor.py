"""Executor: construction, close, pickling refusal, and its lifetime against its stores."""

import ast
import copy
import gc
import pickle
import subprocess
import sys
import threading
import traceback
import weakref

import numpy as np
import pytest

_store = pytest.importorskip("vantrel._store", exc_type=ImportError)
from conftest import SCHEMA  # noqa: E402


class Lanes:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize("lanes", [0, 1, 4, 4294967295, 2.9, -0.5, True, Lanes(3)])
def test_lanes_accepted(lanes):
    _store.Executor(lanes).close()


@pytest.mark.parametrize("lanes, error, message", [
    (-1, OverflowError, "can't convert negative value to uint32_t"),
    (4294967296, OverflowError, "value too large to convert to uint32_t"),
    (2**64, OverflowError, None),
    ("4", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (Lanes(1.5), TypeError, "__int__ returned non-int (type float)"),
])
def test_lanes_refused(lanes, error, message):
    with pytest.raises(error) as info:
        _store.Executor(lanes)
    if message is not None:
        assert str(info.value) == message
    assert ("vantrel._store.Executor.__cinit__", "vantrel/_store") in [
        (f.name, f.filename) for f in traceback.extract_tb(info.value.__traceback__)]


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "__cinit__() takes exactly 1 positional argument (0 given)"),
    ((1, 2), {}, "__cinit__() takes exactly 1 positional argument (2 given)"),
    ((3,), {"lanes": 3}, "__cinit__() got multiple values for keyword argument 'lanes'"),
    ((), {"lanes": 1, "other": 2}, "__cinit__() got an unexpected keyword argument 'other'"),
    ((), {"other": 2}, "__cinit__() got an unexpected keyword argument 'other'"),
])
def test_constructor_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        _store.Executor(*args, **kwargs)
    assert str(info.value) == message


def test_keyword_construction_and_close_twice():
    ex = _store.Executor(lanes=3)
    assert ex.close() is None
    assert ex.close() is None
    with pytest.raises(TypeError, match=r"^close\(\) takes exactly 0 positional arguments \(1 given\)$"):
        ex.close(1)


# Counts the process's threads and open descriptors before the import, after it, and after
# an executor has been made and closed without any store.
QUIET_START = """
import os
import numpy

def counts():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

before = counts()
import vantrel._store as s
imported = counts()
ex = s.Executor(8)
made = counts()
ex.close()
print([before, imported, made, counts()])
"""


def test_import_and_executors_without_stores_start_no_thread_and_open_no_file():
    result = subprocess.run([sys.executable, "-c", QUIET_START], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    before, *later = ast.literal_eval(result.stdout)
    assert later == [before] * 3


@pytest.mark.parametrize("refuse", [pickle.dumps, copy.copy, copy.deepcopy])
def test_pickling_refused(refuse):
    ex = _store.Executor(1)
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        refuse(ex)
    with pytest.raises(TypeError, match="non-trivial __cinit__"):
        ex.__setstate__(None)
    ex.close()


def test_no_attributes_and_no_weakrefs_but_subclasses_may_have_both():
    ex = _store.Executor(1)
    with pytest.raises(AttributeError):
        ex.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(ex)

    class Sub(_store.Executor):
        pass

    sub = Sub(2)
    sub.extra = 1
    assert weakref.ref(sub)() is sub
    sub.close()


def test_unbound_close_refuses_foreign_self():
    with pytest.raises(TypeError):
        _store.Executor.close(object())


def test_closed_or_missing_executor_is_refused(path):
    ex = _store.Executor(1)
    ex.close()
    empty = np.zeros(0, np.uint8)
    with pytest.raises(ValueError, match="^executor is closed$"):
        _store.Store.create(ex, path, 0, 1, empty, SCHEMA)
    with pytest.raises(ValueError, match="^executor is closed$"):
        _store.Store.open(ex, path)
    with pytest.raises(TypeError, match="executor"):
        _store.Store.create(None, path, 0, 1, empty, SCHEMA)
    with pytest.raises(TypeError, match="executor"):
        _store.Store.open(None, path)


def test_store_outlives_a_closed_executor(path):
    """Closing the executor first leaves its open stores working until they close."""
    ex = _store.Executor(4)
    st = _store.Store.create(ex, path, 1, 2, np.zeros(0, np.uint8), SCHEMA)
    rows = np.arange(64, dtype=np.uint8).reshape(8, 8)
    st.dense_append(rows[:4], 8)
    ex.close()
    st.dense_append(rows[4:], 8)
    out = np.zeros_like(rows)
    st.dense_gather(np.arange(8, dtype=np.uint64), out, 8)
    assert (out == rows).all()
    st.close(True)
    ex2 = _store.Executor(1)
    ro, _ = _store.Store.open(ex2, path)
    assert ro.length() == 8
    ro.close(False)
    ex2.close()


@pytest.mark.parametrize("drop_store_first", [True, False])
def test_dropping_references_in_either_order(path, drop_store_first):
    ex = _store.Executor(2)
    st = _store.Store.create(ex, path, 0, 1, np.zeros(0, np.uint8), SCHEMA)
    if drop_store_first:
        del st
        del ex
    else:
        del ex
        del st
    gc.collect()
    ex = _store.Executor(1)
    ro, _ = _store.Store.open(ex, path)  # the creator's lock is gone
    ro.close(False)
    ex.close()


def test_reference_cycle_through_an_executor_subclass(path):
    class Holder(_store.Executor):
        pass

    ex = Holder(2)
    st = _store.Store.create(ex, path, 1, 1, np.zeros(0, np.uint8), SCHEMA)
    st.dense_append(np.ones(16, np.uint8), 16)
    ex.store = st  # cycle: store -> executor -> store
    gone = weakref.ref(ex)
    del ex, st
    gc.collect()
    assert gone() is None
    other = _store.Executor(1)
    ro, _ = _store.Store.open(other, path)
    ro.close(False)
    other.close()


def test_close_waits_for_an_open_on_another_thread(path):
    """Executor.close racing Store.create never hands the engine a destroyed executor."""
    empty = np.zeros(0, np.uint8)
    for round_ in range(20):
        ex = _store.Executor(1)
        where = path + b"%d" % round_
        outcome = []

        def create():
            try:
                outcome.append(_store.Store.create(ex, where, 0, 1, empty, SCHEMA))
            except ValueError as e:
                outcome.append(e)

        t = threading.Thread(target=create)
        t.start()
        ex.close()
        t.join()
        if isinstance(outcome[0], _store.Store):
            outcome[0].dense_append(np.zeros(4, np.uint8), 4)
            outcome[0].close(False)
        else:
            assert str(outcome[0]) == "executor is closed"
