"""Many threads on one store: appends and gathers at once, and close racing batch calls."""

import threading

import numpy as np
import pytest

_store = pytest.importorskip("vantrel._store", exc_type=ImportError)
from allocators import Allocator  # noqa: E402
from ragged import batch  # noqa: E402

THREADS = 8
ROUNDS = 20


def run_all(target, count=THREADS):
    barrier = threading.Barrier(count)
    errors = []

    def body(k):
        barrier.wait()
        try:
            target(k)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def record_of(thread, round_):
    """A ragged record that tells who appended it."""
    return np.full((round_ % 4 + 1, 3), thread * 1000 + round_, np.int32)


def test_appends_and_gathers_at_once(make_store, path, codec):
    st = make_store(codec, data_shards=3)
    where = {}  # (thread, round) -> first id of its dense row and ragged record
    lock = threading.Lock()

    def work(k):
        for r in range(ROUNDS):
            row = np.full((2, 8), k * 1000 + r, np.int64)
            dense_id = st.dense_append(row, 64)
            ragged_id = st.ragged_append(*batch([record_of(k, r)]), 1 << 20)
            with lock:
                where[k, r] = (dense_id, ragged_id)
            # Read back what this thread wrote while the others keep appending.
            out = np.zeros((2, 8), np.int64)
            st.dense_gather(np.array([dense_id, dense_id + 1], np.uint64), out, 64)
            assert (out == k * 1000 + r).all()

    run_all(work)
    assert st.length() == THREADS * ROUNDS * 3
    ids = sorted(i for pair in where.values() for i in (pair[0], pair[0] + 1, pair[1]))
    assert ids == list(range(THREADS * ROUNDS * 3))  # every id once, each batch consecutive
    st.close(True)

    ex = _store.Executor(4)
    ro, _ = _store.Store.open(ex, path)

    def check(k):
        for r in range(ROUNDS):
            dense_id, ragged_id = where[k, r]
            out = np.zeros((2, 8), np.int64)
            ro.dense_gather(np.array([dense_id, dense_id + 1], np.uint64), out, 64)
            assert (out == k * 1000 + r).all()
            _, dst, total, offset, tail = ro.ragged_gather(
                np.array([ragged_id], np.uint64), Allocator(), 16, 8, 4)
            expected = record_of(k, r)
            assert dst[:16].view(np.uint64).tolist() == list(expected.shape)
            assert np.array_equal(dst[offset:offset + total].view(np.int32), expected.ravel())
            assert dst[tail:tail + 8].view(np.int32).tolist() == [0, expected.size]

    run_all(check)
    ro.close(False)
    ex.close()


def close_while_threads_run(st, target, started):
    """Runs target(k) on THREADS threads and closes the store with a sync once they have started."""
    threads = [threading.Thread(target=target, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    started.wait()
    threading.Event().wait(0.05)
    st.close(True)
    for t in threads:
        t.join()


def test_close_racing_batch_calls(make_store):
    st = make_store("zstd", data_shards=2)
    rows = np.arange(64 * 32, dtype=np.uint8).reshape(64, 32)
    st.dense_append(rows, 32)
    st.ragged_append(*batch([np.arange(k + 1, dtype=np.uint8) for k in range(64)]), 1 << 20)
    started = threading.Barrier(THREADS + 1)
    outcomes = []

    def hammer(k):
        started.wait()
        done = 0
        while True:
            try:
                out = np.zeros((16, 32), np.uint8)
                ids = np.arange(k, k + 16, dtype=np.uint64)
                st.dense_gather(ids, out, 32)
                assert np.array_equal(out, rows[k:k + 16])
                _, dst, total, offset, _ = st.ragged_gather(ids + 64, Allocator())
                assert total == sum(8 + j + 1 for j in range(k, k + 16))
                st.length()
                done += 1
            except ValueError as e:
                assert str(e) == "store is closed"
                outcomes.append(done)
                return

    close_while_threads_run(st, hammer, started)
    assert len(outcomes) == THREADS


def test_concurrent_closes_close_once(make_store):
    st = make_store("raw")
    st.dense_append(np.zeros((4, 4), np.uint8), 4)
    run_all(lambda k: st.close(k % 2 == 0))
    with pytest.raises(ValueError, match="^store is closed$"):
        st.length()


def test_executor_close_racing_gathers(path):
    ex = _store.Executor(4)
    st = _store.Store.create(ex, path, 1, 2, np.zeros(0, np.uint8), np.ones(1, np.uint8))
    rows = np.arange(40 * 8, dtype=np.uint8).reshape(40, 8)
    st.dense_append(rows, 8)

    def work(k):
        if k == 0:
            ex.close()
            return
        for _ in range(50):
            out = np.zeros((40, 8), np.uint8)
            st.dense_gather(np.arange(40, dtype=np.uint64), out, 8)
            assert np.array_equal(out, rows)

    run_all(work)
    st.close(True)


def test_close_racing_appends_keeps_every_returned_record(make_store, reopen):
    st = make_store("zstd", data_shards=2)
    started = threading.Barrier(THREADS + 1)
    appended = []  # (first id, thread, round) of every append that returned
    lock = threading.Lock()

    def append(k):
        started.wait()
        for r in range(10_000):
            rows = np.full((3, 16), k * 10_000 + r, np.int32)
            try:
                first = st.dense_append(rows, 64)
            except ValueError as e:
                assert str(e) == "store is closed"
                return
            with lock:
                appended.append((first, k, r))

    close_while_threads_run(st, append, started)

    # The sync ran after the last append in flight: it holds every record handed out.
    ro = reopen(st)
    assert ro.length() == 3 * len(appended)
    for first, k, r in appended:
        out = np.zeros((3, 16), np.int32)
        ro.dense_gather(np.arange(first, first + 3, dtype=np.uint64), out, 64)
        assert (out == k * 10_000 + r).all()


def test_close_on_another_thread_waits_for_a_call_running_python(make_store):
    st = make_store("zstd")
    records = [np.arange(k + 2, dtype=np.uint8) for k in range(3)]
    st.ragged_append(*batch(records), 1 << 20)
    closer = threading.Thread(target=st.close, args=(True,))
    waiting = []

    class ClosingAllocator(Allocator):
        def acquire(self, nbytes, alignment):
            closer.start()
            closer.join(0.05)
            waiting.append(closer.is_alive())  # the close waits for this call to end
            return super().acquire(nbytes, alignment)

    _, dst, total, offset, _ = st.ragged_gather(np.arange(3, dtype=np.uint64), ClosingAllocator(),
                                                8)
    closer.join()
    assert waiting == [True]
    assert dst[offset:offset + total].tolist() == [v for r in records for v in r.tolist()]
    with pytest.raises(ValueError, match="^store is closed$"):
        st.length()
