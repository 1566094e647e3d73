"""A short demonstration of vantrel.

On synthetic data in a temporary directory it makes a dense and a ragged store for each codec,
appends batches, trains a zstd dictionary, reopens the stores, draws batches with the three
samplers, gathers them, hands them to NumPy (and PyTorch when it is installed) through DLTensor,
checks every record against the source data, and prints records/s and GB/s per codec.
"""

import os
import tempfile
import time

import numpy as np

from vantrel import _dlpack, _sampler, _store

try:
    import torch
except ImportError:
    torch = None

DENSE_RECORDS, DENSE_WIDTH = 20000, 64  # float32 rows of 256 bytes
RAGGED_RECORDS, RAGGED_COLUMNS = 8000, 8  # int16 records of shape (k, 8), k in 1..64
BATCH, STEPS = 512, 8
SAMPLERS = (_sampler.fill_sequential, _sampler.fill_iid, _sampler.fill_cyclic)


class Allocation:
    """`size` bytes aligned as asked, over a NumPy buffer."""

    def __init__(self, nbytes, alignment):
        raw = np.empty(nbytes + alignment, np.uint8)
        start = (-raw.ctypes.data) % alignment
        self._buffer = raw[start:start + nbytes]
        self.size = nbytes

    def view(self, dtype, shape):
        return self._buffer.view(dtype).reshape(shape)


class Allocator:
    def acquire(self, nbytes, alignment):
        return Allocation(nbytes, alignment)


def synthetic_data(rng):
    # Quantised values compress the way real features do: not much, but a little.
    dense = (rng.integers(-64, 64, (DENSE_RECORDS, DENSE_WIDTH)) / 8).astype(np.float32)
    ragged = [rng.integers(-300, 300, (rng.integers(1, 65), RAGGED_COLUMNS)).astype(np.int16)
              for _ in range(RAGGED_RECORDS)]
    return dense, ragged


def ragged_batch(records):
    values = np.concatenate([r.ravel() for r in records])
    cu = np.zeros(len(records) + 1, np.int32)
    cu[1:] = np.cumsum([r.size for r in records])
    shapes = np.array([r.shape for r in records], np.uint64)
    return values, cu, shapes


def train_dictionary(dense, ragged):
    samples = [dense[i].tobytes() for i in range(0, DENSE_RECORDS, 97)]
    samples += [np.array(r.shape, np.uint64).tobytes() + r.tobytes() for r in ragged[::13]]
    joined = np.frombuffer(b"".join(samples), np.uint8)
    return np.frombuffer(_store.build_dict(joined, np.array([len(s) for s in samples], np.uint64),
                                           16384), np.uint8)


def timed(f):
    start = time.perf_counter()
    result = f()
    return result, time.perf_counter() - start


def fill_stores(executor, root, codec, dictionary, dense, ragged):
    """Creates the codec's two stores and appends in batches; returns the append seconds."""
    schema = np.frombuffer(codec.encode(), np.uint8)
    dict_data = dictionary if codec == "zstd_dict" else np.zeros(0, np.uint8)
    stores = {kind: _store.Store.create(executor, os.path.join(root, codec, kind).encode(),
                                        _store.CODECS[codec], 4, dict_data, schema)
              for kind in ("dense", "ragged")}
    seconds = 0.0
    for start in range(0, DENSE_RECORDS, 2000):
        first, t = timed(lambda: stores["dense"].dense_append(dense[start:start + 2000],
                                                              DENSE_WIDTH * 4))
        assert first == start
        seconds += t
    for start in range(0, RAGGED_RECORDS, 1000):
        first, t = timed(lambda: stores["ragged"].ragged_append(
            *ragged_batch(ragged[start:start + 1000]), 1 << 20))
        assert first == start
        seconds += t
    for st in stores.values():
        st.close(True)
    return seconds


def to_frameworks(allocation, view):
    """The view as NumPy (and PyTorch) arrays imported zero-copy through DLPack."""
    tensor = _dlpack.DLTensor(allocation, view, _dlpack.kDLCPU, 0)
    arrays = [np.from_dlpack(tensor)]
    if torch is not None:
        arrays.append(torch.from_dlpack(tensor).numpy())
    assert all(np.shares_memory(a, view) for a in arrays)
    return arrays


def gather_dense(st, ids, dense):
    allocation = Allocator().acquire(ids.size * DENSE_WIDTH * 4, 16)
    view = allocation.view(np.float32, (ids.size, DENSE_WIDTH))
    _, seconds = timed(lambda: st.dense_gather(ids, view, DENSE_WIDTH * 4))
    for array in to_frameworks(allocation, view):
        assert np.array_equal(array, dense[ids])
    return seconds, view.nbytes


def gather_ragged(st, ids, ragged):
    n = ids.size
    (allocation, dst, total, values_at, tail_at), seconds = timed(
        lambda: st.ragged_gather(ids, Allocator(), 16, 4 * (n + 1), 2))
    shapes = dst[:16 * n].view(np.uint64).reshape(n, 2)
    cu = dst[tail_at:tail_at + 4 * (n + 1)].view(np.int32)
    for values in to_frameworks(allocation, dst[values_at:values_at + total].view(np.int16)):
        for k, i in enumerate(ids):
            expected = ragged[i]
            assert tuple(shapes[k]) == expected.shape
            assert np.array_equal(values[cu[k]:cu[k + 1]].reshape(expected.shape), expected)
    return seconds, total


def draw_and_gather(executor, root, codec, dense, ragged):
    """Reopens the stores and gathers STEPS batches per sampler; returns (seconds, records, bytes)."""
    totals = {"dense": [0.0, 0, 0], "ragged": [0.0, 0, 0]}
    for kind, length, gather, data in (("dense", DENSE_RECORDS, gather_dense, dense),
                                       ("ragged", RAGGED_RECORDS, gather_ragged, ragged)):
        st, schema = _store.Store.open(executor, os.path.join(root, codec, kind).encode())
        assert schema == codec.encode() and st.length() == length
        for fill in SAMPLERS:
            for step in range(STEPS):
                ids = np.empty(BATCH, np.uint64)
                fill(length, BATCH, 1234, step, ids)
                seconds, nbytes = gather(st, ids, data)
                totals[kind][0] += seconds
                totals[kind][1] += BATCH
                totals[kind][2] += nbytes
        st.close(False)
    return totals


def rate(seconds, records, nbytes):
    return f"{records / seconds:>11,.0f} {nbytes / seconds / 1e9:>6.2f}"


def main():
    rng = np.random.default_rng(2024)
    dense, ragged = synthetic_data(rng)
    dense_bytes = dense.nbytes
    ragged_bytes = sum(r.nbytes + 8 * r.ndim for r in ragged)
    dictionary = train_dictionary(dense, ragged)
    executor = _store.Executor(os.cpu_count() or 4)
    print(f"{DENSE_RECORDS} dense records of {DENSE_WIDTH * 4} bytes, {RAGGED_RECORDS} ragged "
          f"records of 16 to 1040 bytes; {dictionary.size}-byte dictionary; batches of {BATCH}, "
          f"{STEPS} steps per sampler; PyTorch {'checked' if torch else 'not installed'}")
    print(f"{'codec':10} {'append rec/s':>12} {'GB/s':>6} {'dense rec/s':>12} {'GB/s':>6} "
          f"{'ragged rec/s':>12} {'GB/s':>6}")
    with tempfile.TemporaryDirectory(prefix="vantrel-demo-") as root:
        for codec in _store.CODECS:
            appended = (fill_stores(executor, root, codec, dictionary, dense, ragged),
                        DENSE_RECORDS + RAGGED_RECORDS, dense_bytes + ragged_bytes)
            totals = draw_and_gather(executor, root, codec, dense, ragged)
            print(f"{codec:10} {rate(*appended)} {rate(*totals['dense'])} {rate(*totals['ragged'])}")
    executor.close()
    print("every gathered record matched its source")


if __name__ == "__main__":
    main()
