"""A short demonstration of vantrel.

On synthetic data in a temporary directory it makes a dense and a ragged store for each codec,
appends batches, trains a zstd dictionary, reopens the stores, draws batches with the three
samplers, gathers them, hands them to NumPy (and PyTorch when it is installed) through DLTensor,
checks every record against the source data, and prints records/s and GB/s per codec.

The executor's workers are started before anything is timed, and every store is read once,
untimed, before its gathers are timed, so that the figures show steady batches rather than
thread start-up and first reads.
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
BATCH = 512
# Gathers from each store are timed until they add up to this long (so about a
# second per codec), but never for more batches than MAX_BATCHES or, with the
# checks, longer than WALL_SECONDS: the whole run stays well under half a minute.
TIMED_SECONDS, MIN_BATCHES, MAX_BATCHES, WALL_SECONDS = 0.5, 24, 20000, 3.0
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


class RaggedSource:
    """The ragged records laid end to end, so that a whole batch is checked at once."""

    def __init__(self, records):
        self.shapes = np.array([r.shape for r in records], np.uint64)
        self.sizes = np.array([r.size for r in records], np.int64)
        self.starts = np.concatenate(([0], np.cumsum(self.sizes)[:-1]))
        self.values = np.concatenate([r.ravel() for r in records])

    def expected(self, ids):
        """(shapes, cu_seqlens, values) of the records ids, as a gather must return them."""
        sizes = self.sizes[ids]
        cu = np.zeros(ids.size + 1, np.int64)
        np.cumsum(sizes, out=cu[1:])
        at = np.repeat(self.starts[ids] - cu[:-1], sizes) + np.arange(cu[-1])
        return self.shapes[ids], cu, self.values[at]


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


def gather_ragged(st, ids, source):
    n = ids.size
    (allocation, dst, total, values_at, tail_at), seconds = timed(
        lambda: st.ragged_gather(ids, Allocator(), 16, 4 * (n + 1), 2))
    shapes, cu, values = source.expected(ids)
    assert np.array_equal(dst[:16 * n].view(np.uint64).reshape(n, 2), shapes)
    assert np.array_equal(dst[tail_at:tail_at + 4 * (n + 1)].view(np.int32), cu)
    for array in to_frameworks(allocation, dst[values_at:values_at + total].view(np.int16)):
        assert np.array_equal(array, values)
    return seconds, total


def warm_executor(executor, root):
    """Starts the executor's workers with a throwaway store, so no figure pays for that."""
    rows = np.zeros((BATCH * 4, 16), np.uint8)
    st = _store.Store.create(executor, os.path.join(root, "warm-up").encode(), _store.CODECS["raw"],
                             4, np.zeros(0, np.uint8), np.frombuffer(b"warm-up", np.uint8))
    st.dense_append(rows, 16)
    st.dense_gather(np.arange(rows.shape[0], dtype=np.uint64), np.empty_like(rows), 16)
    st.close(False)


def timed_gathers(st, length, gather, data):
    """Reads every record once untimed, then times sampled batches; returns (seconds, records, bytes)."""
    # The untimed pass opens the gathers' files, grows their scratch buffers and reads every page.
    for start in range(0, length, BATCH):
        gather(st, np.arange(start, min(start + BATCH, length), dtype=np.uint64), data)
    seconds, batches, nbytes = 0.0, 0, 0
    wall_end = time.perf_counter() + WALL_SECONDS
    while batches < MAX_BATCHES and (batches < MIN_BATCHES or (
            seconds < TIMED_SECONDS and time.perf_counter() < wall_end)):
        ids = np.empty(BATCH, np.uint64)
        SAMPLERS[batches % len(SAMPLERS)](length, BATCH, 1234, batches // len(SAMPLERS), ids)
        t, n = gather(st, ids, data)
        seconds += t
        nbytes += n
        batches += 1
    return seconds, batches * BATCH, nbytes


def draw_and_gather(executor, root, codec, dense, ragged):
    """Reopens the codec's stores and times their gathers; returns {kind: (seconds, records, bytes)}."""
    totals = {}
    for kind, length, gather, data in (("dense", DENSE_RECORDS, gather_dense, dense),
                                       ("ragged", RAGGED_RECORDS, gather_ragged, ragged)):
        st, schema = _store.Store.open(executor, os.path.join(root, codec, kind).encode())
        assert schema == codec.encode() and st.length() == length
        totals[kind] = timed_gathers(st, length, gather, data)
        st.close(False)
    return totals


def rate(seconds, records, nbytes):
    return f"{records / seconds:>11,.0f} {nbytes / seconds / 1e9:>6.2f}"


def main():
    rng = np.random.default_rng(2024)
    dense, ragged = synthetic_data(rng)
    dense_bytes = dense.nbytes
    ragged_bytes = sum(r.nbytes + 8 * r.ndim for r in ragged)
    ragged_source = RaggedSource(ragged)
    dictionary = train_dictionary(dense, ragged)
    executor = _store.Executor(os.cpu_count() or 4)
    print(f"{DENSE_RECORDS} dense records of {DENSE_WIDTH * 4} bytes, {RAGGED_RECORDS} ragged "
          f"records of 16 to 1040 bytes; {dictionary.size}-byte dictionary; batches of {BATCH} "
          f"from the three samplers, timed for about {TIMED_SECONDS:g} s per store after one untimed "
          f"pass; PyTorch {'checked' if torch else 'not installed'}")
    print(f"{'codec':10} {'append rec/s':>12} {'GB/s':>6} {'dense rec/s':>12} {'GB/s':>6} "
          f"{'ragged rec/s':>12} {'GB/s':>6}")
    with tempfile.TemporaryDirectory(prefix="vantrel-demo-") as root:
        warm_executor(executor, root)
        for codec in _store.CODECS:
            appended = (fill_stores(executor, root, codec, dictionary, dense, ragged),
                        DENSE_RECORDS + RAGGED_RECORDS, dense_bytes + ragged_bytes)
            totals = draw_and_gather(executor, root, codec, dense, ragged_source)
            print(f"{codec:10} {rate(*appended)} {rate(*totals['dense'])} {rate(*totals['ragged'])}")
    executor.close()
    print("every gathered record matched its source")


if __name__ == "__main__":
    main()
