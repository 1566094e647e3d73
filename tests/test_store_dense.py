"""Dense append and gather: round trips for every codec and dtype, edge cases, refusals."""

import traceback

import numpy as np
import pytest

_store = pytest.importorskip("vantrel._store", exc_type=ImportError)

DTYPES = [np.uint8, np.int16, np.float32, np.int64, np.complex128]


def rows(dtype, count, width, seed):
    rng = np.random.default_rng(seed)
    if np.issubdtype(dtype, np.complexfloating):
        return (rng.standard_normal((count, width)) + 1j * rng.standard_normal((count, width))).astype(dtype)
    if np.issubdtype(dtype, np.floating):
        return rng.standard_normal((count, width)).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, (count, width), dtype=dtype, endpoint=True)


@pytest.mark.parametrize("dtype", DTYPES)
def test_round_trip(make_store, reopen, codec, dtype):
    st = make_store(codec, data_shards=3)
    first, second = rows(dtype, 40, 12, 1), rows(dtype, 25, 12, 2)
    record_bytes = first[0].nbytes
    assert st.dense_append(first, record_bytes) == 0
    assert st.dense_append(second, record_bytes) == 40
    assert st.length() == 65
    data = np.concatenate([first, second])
    ids = np.random.default_rng(3).permutation(65).astype(np.uint64)
    ids = np.concatenate([ids, ids[:7]])  # repeated ids are gathered twice
    ro = reopen(st)
    assert ro.length() == 65
    out = np.empty((ids.size, 12), dtype)
    assert ro.dense_gather(ids, out, record_bytes) is None
    assert np.array_equal(out, data[ids])


def test_gather_through_the_creating_handle(make_store, codec):
    st = make_store(codec)
    data = rows(np.uint8, 5, 16, 4)
    st.dense_append(data, 16)
    out = np.zeros((3, 16), np.uint8)
    st.dense_gather(np.array([2, 0, 2], np.int64), out, 16)
    assert np.array_equal(out, data[[2, 0, 2]])


@pytest.mark.parametrize("src, record_bytes, count", [
    (np.zeros((5, 16), np.uint8), 16, 5),
    (np.zeros((3, 4), np.float32), 16, 3),
    (np.arange(10, dtype=np.uint8), 4, 2),  # the last 2 bytes belong to no record
    (np.zeros((2, 3), np.uint8), 6.9, 1),  # a float size is truncated
])
def test_record_count(make_store, src, record_bytes, count):
    st = make_store("raw")
    assert st.dense_append(src, record_bytes) == 0
    assert st.length() == count


def test_trailing_bytes_are_not_stored(make_store, reopen):
    st = make_store("raw")
    st.dense_append(np.arange(10, dtype=np.uint8), 4)
    ro = reopen(st)
    out = np.zeros(8, np.uint8)
    ro.dense_gather(np.array([0, 1], np.uint64), out, 4)
    assert out.tolist() == list(range(8))


@pytest.mark.parametrize("src, record_bytes, error, message", [
    (np.zeros(0, np.uint8), 16, ValueError, "append needs at least one record"),
    (np.zeros(15, np.uint8), 16, ValueError, "append needs at least one record"),
    (np.zeros(16, np.uint8), 0, ZeroDivisionError, "integer division or modulo by zero"),
    (np.zeros(16, np.uint8), -1, OverflowError, "can't convert negative value to size_t"),
    (np.zeros(16, np.uint8), "16", TypeError, "an integer is required"),
    (b"0123", 4, TypeError, "Argument 'src' has incorrect type (expected numpy.ndarray, got bytes)"),
    (None, 4, TypeError, "src must be a numpy.ndarray, not None"),
    (np.zeros((4, 4), np.uint8)[:, :2], 2, ValueError, "src must be C-contiguous"),
])
def test_append_refusals(make_store, src, record_bytes, error, message):
    st = make_store("raw")
    with pytest.raises(error) as info:
        st.dense_append(src, record_bytes)
    assert str(info.value) == message
    assert "vantrel._store.Store.dense_append" in [
        f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert st.length() == 0


def test_record_size_beyond_the_engine_limit(make_store, tmp_path):
    """A 2**31 + 1 byte record is refused with -4 before any of it is read (a sparse file)."""
    st = make_store("raw")
    size = 2**31 + 1
    big = np.memmap(tmp_path / "sparse", np.uint8, "w+", shape=(size,))
    with pytest.raises(_store.PellarkError) as info:
        st.dense_append(big, size)
    assert info.value.code == -4
    assert str(info.value) == "record exceeds the 2147483648 byte limit"
    assert st.length() == 0


@pytest.mark.parametrize("codec, code", [("raw", -6), ("zstd", -7), ("zstd_dict", -7)])
def test_gather_with_a_smaller_record_size(make_store, reopen, codec, code):
    st = make_store(codec)
    st.dense_append(np.zeros((4, 16), np.uint8), 16)
    ro = reopen(st)
    with pytest.raises(_store.PellarkError) as info:
        ro.dense_gather(np.arange(4, dtype=np.uint64), np.zeros(32, np.uint8), 8)
    assert info.value.code == code


def test_gather_of_an_unknown_id(make_store):
    st = make_store("raw")
    st.dense_append(np.zeros((2, 8), np.uint8), 8)
    with pytest.raises(_store.PellarkError) as info:
        st.dense_gather(np.array([1000], np.uint64), np.zeros(8, np.uint8), 8)
    assert info.value.code == -8


def test_gather_of_no_ids_looks_at_nothing(make_store):
    st = make_store("raw")
    assert st.dense_gather(np.zeros(0, np.uint64), None, 8) is None
    assert st.dense_gather(np.zeros(0), None, 8) is None


def test_append_to_a_read_only_store(make_store, reopen):
    ro = reopen(make_store("raw"))
    with pytest.raises(_store.PellarkError) as info:
        ro.dense_append(np.zeros(8, np.uint8), 8)
    assert (info.value.code, str(info.value)) == (-2, "file I/O failed")


def read_only(a):
    a.flags.writeable = False
    return a


IDS = np.array([0, 1], np.uint64)
DST = np.zeros(16, np.uint8)

# (idxs, dst, record_bytes, exception, message)
GATHER_REFUSALS = [
    ([0, 1], DST, 8, TypeError, "Argument 'idxs' has incorrect type (expected numpy.ndarray, got list)"),
    (IDS, bytearray(16), 8, TypeError,
     "Argument 'dst' has incorrect type (expected numpy.ndarray, got bytearray)"),
    (None, DST, 8, TypeError, "idxs must be a numpy.ndarray, not None"),
    (np.array([0.0, 1.0]), DST, 8, TypeError, "idxs must hold 8-byte integer record ids (uint64)"),
    (np.array([0, 1], np.int32), DST, 8, TypeError, "idxs must hold 8-byte integer record ids (uint64)"),
    (np.array([0, 1], ">u8"), DST, 8, ValueError, "idxs must be in native byte order"),
    (np.array([0, -1], np.int64), DST, 8, ValueError, "idxs holds a negative value"),
    (np.zeros(4, np.uint64)[::2], DST, 8, ValueError, "idxs must be C-contiguous"),
    (IDS, None, 8, TypeError, "dst must be a numpy.ndarray, not None"),
    (IDS, read_only(np.zeros(16, np.uint8)), 8, ValueError, "dst is read-only"),
    (IDS, np.zeros(15, np.uint8), 8, ValueError, "dst is too small: 16 bytes needed, 15 available"),
    (IDS, np.zeros(32, np.uint8)[::2], 8, ValueError, "dst must be C-contiguous"),
    (IDS, np.zeros(4, object), 8, TypeError, "dst must hold plain data, not Python objects"),
]


@pytest.mark.parametrize("idxs, dst, record_bytes, error, message", GATHER_REFUSALS)
def test_gather_refusals(make_store, idxs, dst, record_bytes, error, message):
    st = make_store("raw")
    st.dense_append(np.zeros((2, 8), np.uint8), 8)
    with pytest.raises(error) as info:
        st.dense_gather(idxs, dst, record_bytes)
    assert str(info.value) == message


def test_unaligned_ids_are_refused(make_store):
    st = make_store("raw")
    st.dense_append(np.zeros((2, 8), np.uint8), 8)
    raw = np.zeros(17, np.uint8)
    unaligned = raw[1:].view(np.uint64)
    assert not unaligned.flags.aligned
    with pytest.raises(ValueError, match="^idxs must be aligned$"):
        st.dense_gather(unaligned, np.zeros(16, np.uint8), 8)


def test_gather_size_overflow_is_a_full_store(make_store):
    st = make_store("raw")
    st.dense_append(np.zeros((2, 8), np.uint8), 8)
    with pytest.raises(_store.PellarkError) as info:
        st.dense_gather(np.zeros(4, np.uint64), np.zeros(8, np.uint8), 2**63)
    assert info.value.code == -5
