"""Ragged append and gather: checks in order, the gather layout, cu_seqlens, DLPack hand-off."""

import os
import traceback

import numpy as np
import pytest

_store = pytest.importorskip("vantrel._store", exc_type=ImportError)
from allocators import FILL, Allocator, FixedAllocator, FixedView  # noqa: E402
from ragged import batch, split  # noqa: E402

LIMIT = 2**31


def records_1d(dtype, count, seed):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 100, rng.integers(1, 40)).astype(dtype) for _ in range(count)]


def records_2d(dtype, count, seed):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal((rng.integers(1, 6), 3)).astype(dtype) for _ in range(count)]


@pytest.mark.parametrize("make_records, dtype", [(records_1d, np.int32), (records_1d, np.uint8),
                                                 (records_2d, np.float32), (records_2d, np.float64)])
@pytest.mark.parametrize("with_headers", [True, False])
def test_round_trip(make_store, reopen, codec, make_records, dtype, with_headers):
    records = make_records(dtype, 30, 5)
    st = make_store(codec, data_shards=4)
    assert st.ragged_append(*batch(records[:20]), LIMIT) == 0
    assert st.ragged_append(*batch(records[20:]), LIMIT) == 20
    ro = reopen(st)
    ids = np.array([29, 0, 7, 7, 15, 22], np.uint64)
    ndim = records[0].ndim
    header_len = 8 * ndim if with_headers else 0
    itemsize = np.dtype(dtype).itemsize
    n = ids.size
    allocator = Allocator()
    allocation, dst, data_total, values_offset, tail_offset = ro.ragged_gather(
        ids, allocator, header_len, 4 * (n + 1), itemsize)
    assert allocator.requests == [(tail_offset + 4 * (n + 1), 16)]
    assert values_offset % 16 == 0 and tail_offset % 16 == 0
    picked = [records[i] for i in ids]
    headers, values, cu = split(dst, values_offset, tail_offset, n, header_len, dtype, data_total)
    if with_headers:
        assert [tuple(h) for h in headers] == [r.shape for r in picked]
        assert data_total == sum(r.nbytes for r in picked)
    else:  # whole records (header included) land in the value region
        assert data_total == sum(r.nbytes + 8 * ndim for r in picked)
    assert cu.tolist() == [0] + np.cumsum([(r.nbytes + 8 * ndim * (not with_headers)) // itemsize
                                           for r in picked]).tolist()
    if with_headers:
        for k, r in enumerate(picked):
            assert np.array_equal(values[cu[k]:cu[k + 1]].reshape(r.shape), r)


def test_worked_layout_example(make_store):
    st = make_store("raw")
    st.ragged_append(*batch([np.array([1, 2], np.int32), np.array([3, 4, 5], np.int32)]), 100)
    allocator = Allocator()
    allocation, dst, data_total, values_offset, tail_offset = st.ragged_gather(
        np.array([0, 1], np.uint64), allocator, 8, 12, 4)
    assert (data_total, values_offset, tail_offset) == (20, 16, 48)
    assert allocator.requests == [(60, 16)]
    assert dst.dtype == np.uint8 and dst.shape == (60,)
    assert dst[0:16].view(np.uint64).tolist() == [2, 3]
    assert dst[16:36].view(np.int32).tolist() == [1, 2, 3, 4, 5]
    assert (dst[36:48] == FILL).all()  # the gap before the tail is not written
    assert dst[48:60].view(np.int32).tolist() == [0, 2, 5]
    # Without a tail the tail offset is the unaligned end of the values.
    _, dst, _, values_offset, tail_offset = st.ragged_gather(np.array([0, 1], np.uint64),
                                                             Allocator(), 8)
    assert (values_offset, tail_offset, dst.size) == (16, 36, 36)


def test_three_headers_and_defaults(make_store):
    st = make_store("zstd")
    st.ragged_append(*batch([np.ones(k, np.int16) for k in (1, 2, 3)]), 100)
    ids = np.arange(3, dtype=np.uint64)
    _, _, data_total, values_offset, _ = st.ragged_gather(ids, Allocator(), header_len=8)
    assert (data_total, values_offset) == (12, 32)
    _, _, data_total, values_offset, tail_offset = st.ragged_gather(ids, Allocator())
    assert (data_total, values_offset, tail_offset) == (36, 0, 36)


def test_larger_allocation_is_viewed_whole(make_store):
    st = make_store("raw")
    st.ragged_append(*batch([np.arange(3, dtype=np.uint8)]), 100)
    allocation, dst, data_total, _, _ = st.ragged_gather(np.zeros(1, np.uint64), Allocator(extra=10))
    assert dst.size == allocation.size == 11 + 10
    assert (dst[11:] == FILL).all()


def test_itemsize_zero_leaves_the_tail_alone(make_store):
    st = make_store("raw")
    st.ragged_append(*batch([np.arange(3, dtype=np.uint8)]), 100)
    _, dst, _, _, tail_offset = st.ragged_gather(np.zeros(1, np.uint64), Allocator(), 8, 16, 0)
    assert (dst[tail_offset:] == FILL).all()


@pytest.mark.parametrize("header_len, tail_bytes, itemsize, error, message, first_bytes", [
    (0, 0, 0, None, None, None),
    (0, 4, 4, None, None, [0, 0, 0, 0]),
    (0, 3, 4, ValueError, "ragged tail is too small for cu_seqlens", None),
    (12, 4, 4, ValueError, "ragged shape header is not a sequence of uint64 dimensions", None),
])
def test_gather_of_no_ids(make_store, header_len, tail_bytes, itemsize, error, message, first_bytes):
    st = make_store("raw")
    allocator = Allocator()
    call = lambda: st.ragged_gather(np.zeros(0, np.uint64), allocator, header_len, tail_bytes, itemsize)  # noqa: E731
    if error:
        with pytest.raises(error, match=f"^{message}$"):
            call()
    else:
        allocation, dst, *offsets = call()
        assert offsets == [0, 0, 0] and dst.size == tail_bytes
        if first_bytes:
            assert dst[:4].tolist() == first_bytes
    assert allocator.requests == [(tail_bytes, 16)]


# Records appended, then (header_len, tail_bytes, itemsize) of the gather, and its failure.
CU_SEQLENS_FAILURES = [
    ([np.array([1, 2], np.int32), np.array([3, 4, 5], np.int32)], (8, 8, 4), ValueError,
     "ragged tail is too small for cu_seqlens"),
    ([np.zeros((2, 3), np.int32)], (8, 16, 4), ValueError,
     "stored ragged shape does not match its value length"),
    ([np.zeros(3, np.int32)], (8, 16, 8), ValueError,
     "ragged value bytes are not divisible by dtype itemsize"),
    ([np.zeros(3, np.int32)], (12, 16, 4), ValueError,
     "ragged shape header is not a sequence of uint64 dimensions"),
]


@pytest.mark.parametrize("records, gather_args, error, message", CU_SEQLENS_FAILURES)
def test_cu_seqlens_failures_after_the_fill(make_store, records, gather_args, error, message):
    st = make_store("raw")
    st.ragged_append(*batch(records), 1000)
    allocator = Allocator()
    ids = np.arange(len(records), dtype=np.uint64)
    with pytest.raises(error, match=f"^{message}$") as info:
        st.ragged_gather(ids, allocator, *gather_args)
    assert len(allocator.requests) == 1
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "vantrel._store.Store.ragged_gather" in names
    if "tail is too small" not in message:
        assert "vantrel._store._write_cu_seqlens" in names


def test_plan_failure_comes_before_the_allocator(make_store):
    st = make_store("raw")
    st.ragged_append(*batch([np.zeros(1, np.uint8)]), 100)  # 9 raw bytes
    allocator = Allocator()
    with pytest.raises(_store.PellarkError) as info:
        st.ragged_gather(np.zeros(1, np.uint64), allocator, 9)
    assert info.value.code == -7 and allocator.requests == []


def test_layout_overflow(make_store):
    st = make_store("raw")
    st.ragged_append(*batch([np.zeros(1, np.uint8)]), 100)
    with pytest.raises(OverflowError, match="^ragged destination exceeds the addressable buffer$"):
        st.ragged_gather(np.zeros(1, np.uint64), Allocator(), 0, 2**64 - 8)
    with pytest.raises(OverflowError, match="^aligned ragged tail offset overflowed$|^ragged"):
        st.ragged_gather(np.zeros(1, np.uint64), Allocator(), 0, 2**64 - 1)


def read_only(a):
    a.flags.writeable = False
    return a


VIEW_REFUSALS = [
    (None, TypeError, "Cannot convert NoneType to numpy.ndarray"),
    ([0] * 64, TypeError, "Cannot convert list to numpy.ndarray"),
    (np.zeros(10, np.uint8), ValueError,
     "allocation view is too small: 11 bytes needed, 10 available"),
    (read_only(np.zeros(64, np.uint8)), ValueError, "allocation view is read-only"),
    (np.zeros(128, np.uint8)[::2], ValueError, "allocation view must be C-contiguous"),
    (np.zeros(64, object), TypeError, "allocation view must hold plain data, not Python objects"),
]


@pytest.mark.parametrize("view, error, message", VIEW_REFUSALS)
def test_allocation_view_refusals(make_store, view, error, message):
    st = make_store("raw")
    st.ragged_append(*batch([np.arange(3, dtype=np.uint8)]), 100)
    with pytest.raises(error) as info:
        st.ragged_gather(np.zeros(1, np.uint64), FixedAllocator(FixedView(view, 64)))
    assert str(info.value) == message


class Failing:
    def acquire(self, nbytes, alignment):
        raise KeyError("no memory here")


def test_allocator_errors_propagate(make_store):
    st = make_store("raw")
    st.ragged_append(*batch([np.arange(3, dtype=np.uint8)]), 100)
    with pytest.raises(KeyError, match="no memory here"):
        st.ragged_gather(np.zeros(1, np.uint64), Failing())
    with pytest.raises(AttributeError):
        st.ragged_gather(np.zeros(1, np.uint64), object())


@pytest.mark.parametrize("idxs, error, message", [
    ([0], TypeError, "Argument 'idxs' has incorrect type (expected numpy.ndarray, got list)"),
    (None, TypeError, "idxs must be a numpy.ndarray, not None"),
    (np.zeros(2, np.float64), TypeError, "idxs must hold 8-byte integer record ids (uint64)"),
    (np.array([-1], np.int64), ValueError, "idxs holds a negative value"),
    (np.zeros(4, np.uint64)[::2], ValueError, "idxs must be C-contiguous"),
])
def test_gather_id_refusals(make_store, idxs, error, message):
    st = make_store("raw")
    st.ragged_append(*batch([np.arange(3, dtype=np.uint8)]), 100)
    with pytest.raises(error) as info:
        st.ragged_gather(idxs, Allocator())
    assert str(info.value) == message


@pytest.mark.parametrize("name, value, message", [
    ("header_len", -1, "can't convert negative value to size_t"),
    ("tail_bytes", "1", "an integer is required"),
    ("itemsize", -2, "can't convert negative value to size_t"),
])
def test_gather_size_conversions(make_store, name, value, message):
    st = make_store("raw")
    with pytest.raises((OverflowError, TypeError), match=f"^{message}$"):
        st.ragged_gather(None, None, **{name: value})


def test_close_inside_the_allocator_is_refused(make_store):
    st = make_store("raw")
    st.ragged_append(*batch([np.arange(3, dtype=np.uint8)]), 100)

    class Closing(Allocator):
        def acquire(self, nbytes, alignment):
            with pytest.raises(ValueError, match="^store cannot be closed from inside one of its own calls$"):
                st.close(False)
            return super().acquire(nbytes, alignment)

    _, dst, *_ = st.ragged_gather(np.zeros(1, np.uint64), Closing())
    assert dst[:3].tolist() == [3, 0, 0] or dst.size == 11


def test_ids_changed_by_the_allocator_do_not_reach_the_engine(make_store):
    """The gather works on the ids it was called with, whatever the allocator does to them."""
    st = make_store("zstd")
    records = [np.full(k + 1, k, np.uint16) for k in range(4)]
    st.ragged_append(*batch(records), 100)
    ids = np.array([3, 1], np.uint64)

    class Meddling(Allocator):
        def acquire(self, nbytes, alignment):
            ids[:] = 2**40
            return super().acquire(nbytes, alignment)

    _, dst, total, offset, tail = st.ragged_gather(ids, Meddling(), 8, 12, 2)
    assert dst[offset:offset + total].view(np.uint16).tolist() == [3, 3, 3, 3, 1, 1]
    assert dst[tail:tail + 12].view(np.int32).tolist() == [0, 4, 6]


# ---- ragged_append checks, in their order ----

def good():
    return (np.arange(5, dtype=np.int32), np.array([0, 2, 5], np.int32),
            np.array([[2], [3]], np.uint64))


def with_(index, value):
    args = list(good())
    args[index] = value
    return args


APPEND_REFUSALS = [
    ((*good(), -1), OverflowError, "can't convert negative value to size_t"),
    ((*good(), "x"), TypeError, "an integer is required"),
    ((*with_(0, [1, 2]), 100), TypeError,
     "Argument 'values' has incorrect type (expected numpy.ndarray, got list)"),
    ((*with_(1, (0, 2, 5)), 100), TypeError,
     "Argument 'cu_seqlens' has incorrect type (expected numpy.ndarray, got tuple)"),
    ((*with_(2, None), 100), TypeError, "shapes must be a numpy.ndarray, not None"),
    ((*with_(0, None), 100), TypeError, "values must be a numpy.ndarray, not None"),
    ((*with_(1, np.array([0, 2, 5], np.int64)), 100), TypeError,
     "cu_seqlens must hold signed 32-bit offsets (int32)"),
    ((*with_(2, np.array([2, 3], np.uint64)), 100), ValueError, "shapes must be two-dimensional"),
    ((*with_(2, np.array([[2], [3]], np.int32)), 100), TypeError,
     "shapes must hold 8-byte integer dimensions (uint64)"),
    ((*with_(0, np.arange(10, dtype=np.int32)[::2]), 100), ValueError,
     "values must be C-contiguous"),
    ((*with_(2, np.zeros((0, 1), np.uint64)), 100), ValueError, "append needs at least one record"),
    ((*with_(1, np.array([0, 5], np.int32)), 100), ValueError,
     "ragged cu_seqlens length must equal records + 1"),
    ((*with_(1, np.array([0, 2, 3, 5], np.int32)), 100), ValueError,
     "ragged cu_seqlens length must equal records + 1"),
    ((*with_(1, np.array([1, 3, 5], np.int32)), 100), ValueError,
     "ragged cu_seqlens must span all values"),
    ((*with_(1, np.array([0, 2, 4], np.int32)), 100), ValueError,
     "ragged cu_seqlens must span all values"),
    ((np.arange(5, dtype=np.int32), np.array([0, 5, 5], np.int32),
      np.array([[5], [1]], np.uint64), 100), ValueError,
     "ragged cu_seqlens must be strictly increasing"),
    ((np.arange(5, dtype=np.int32), np.array([0, 6, 5], np.int32),
      np.array([[6], [1]], np.uint64), 100), ValueError,
     "ragged cu_seqlens must be strictly increasing"),
    ((*with_(2, np.array([[2], [4]], np.uint64)), 100), ValueError,
     "ragged cu_seqlens do not match record shapes"),
    ((*with_(2, np.array([[2], [0]], np.uint64)), 100), ValueError,
     "ragged cu_seqlens do not match record shapes"),
    ((*with_(2, np.array([[2], [-3]], np.int64)), 100), ValueError,
     "ragged cu_seqlens do not match record shapes"),
    ((*with_(2, np.zeros((2, 0), np.uint64)), 100), ZeroDivisionError,
     "integer division or modulo by zero"),
    ((*good(), 7), MemoryError, ""),
    ((*good(), 19), ValueError, "encoded record exceeds the 19 byte record limit"),
    ((*with_(0, np.zeros(5, "V0")), 100), ZeroDivisionError, "integer division or modulo by zero"),
]


@pytest.mark.parametrize("args, error, message", APPEND_REFUSALS)
def test_append_refusals(make_store, args, error, message):
    st = make_store("raw")
    with pytest.raises(error) as info:
        st.ragged_append(*args)
    assert str(info.value) == message
    assert "vantrel._store.Store.ragged_append" in [
        f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert st.length() == 0


def test_record_limit_is_inclusive(make_store):
    st = make_store("raw")
    values, cu, shapes = good()
    assert st.ragged_append(values, cu, shapes, 20) == 0  # 8 header + 12 value bytes
    assert st.length() == 2


def test_two_dimensional_shape_is_stored_as_its_header(make_store):
    st = make_store("zstd")
    record = np.arange(6, dtype=np.int16).reshape(2, 3)
    st.ragged_append(*batch([record]), 100)
    _, dst, data_total, values_offset, _ = st.ragged_gather(np.zeros(1, np.uint64), Allocator())
    raw = dst[values_offset:values_offset + data_total]
    assert raw[:16].view(np.uint64).tolist() == [2, 3]
    assert raw[16:].view(np.int16).tolist() == list(range(6))


def test_append_to_a_read_only_store(make_store, reopen):
    ro = reopen(make_store("raw"))
    with pytest.raises(_store.PellarkError) as info:
        ro.ragged_append(*good(), 100)
    assert info.value.code == -2


# ---- hand-off to array frameworks ----

def gathered_values(st, records):
    itemsize = records[0].itemsize
    n = len(records)
    allocation, dst, data_total, values_offset, tail_offset = st.ragged_gather(
        np.arange(n, dtype=np.uint64), Allocator(), 8 * records[0].ndim, 4 * (n + 1), itemsize)
    values = dst[values_offset:values_offset + data_total].view(records[0].dtype)
    cu = dst[tail_offset:tail_offset + 4 * (n + 1)].view(np.int32)
    return allocation, values, cu


@pytest.mark.parametrize("framework", ["numpy", "torch"])
def test_dlpack_hand_off(make_store, reopen, framework):
    dlpack = pytest.importorskip("vantrel._dlpack")
    consumer = pytest.importorskip(framework)
    records = records_2d(np.float32, 12, 9)
    st = make_store("zstd_dict")
    st.ragged_append(*batch(records), LIMIT)
    allocation, values, cu = gathered_values(reopen(st), records)
    tensor = dlpack.DLTensor(allocation, values, dlpack.kDLCPU, 0)
    imported = consumer.from_dlpack(tensor)
    got = np.asarray(imported) if framework == "numpy" else imported.numpy()
    assert np.shares_memory(got, values)
    for k, r in enumerate(records):
        assert np.array_equal(got[cu[k]:cu[k + 1]].reshape(r.shape), r)


@pytest.mark.skipif(not os.environ.get("VANTREL_LARGE_TESTS"),
                    reason="gathers 2 GiB twice; set VANTREL_LARGE_TESTS=1 to run")
def test_cu_seqlens_hold_totals_up_to_int32_max_and_refuse_beyond(make_store):
    mib = 1 << 20
    st = make_store("raw", data_shards=1)
    st.ragged_append(*batch([np.full(mib, 7, np.uint8)]), 2 * mib)
    fits = 2**31 // mib - 1  # totals up to 2^31 - 2^20: the last entry fits int32
    ids = np.zeros(fits, np.uint64)
    _, dst, _, _, tail_offset = st.ragged_gather(ids, Allocator(), 8, 4 * (fits + 1), 1)
    cu = dst[tail_offset:tail_offset + 4 * (fits + 1)].view(np.int32)
    assert cu[-1] == fits * mib and cu[1] == mib
    del dst
    ids = np.zeros(fits + 1, np.uint64)  # a total of exactly 2^31
    with pytest.raises(OverflowError, match="ragged batch exceeds int32 cu_seqlens capacity"):
        st.ragged_gather(ids, Allocator(), 8, 4 * (fits + 2), 1)


def test_ids_resized_while_the_call_runs_python_are_refused(make_store, shrink_during_empty):
    st = make_store("raw")
    st.ragged_append(*batch([np.arange(3, dtype=np.int32)] * 4), 100)
    ids = np.arange(4, dtype=np.uint64).repeat(1000)
    shrink_during_empty(ids)
    with pytest.raises(ValueError, match="^idxs changed size during the call$"):
        st.ragged_gather(ids, Allocator())
