"""Stores inherited by a forked child, as data-loader worker processes use them: whatever the parent's
other threads were doing at the fork, the child's calls return, its gathers read what was committed,
and changes through an inherited store are refused."""

import contextlib
import os
import threading
import time
import warnings

import numpy as np
import pytest

from allocators import Allocator

RECORDS, WIDTH = 500, 40
CHILD_SECONDS = 10

# A child's exit status.
PASSED_INSIDE = 0  # passed, and a background call was in flight at the fork
PASSED_OUTSIDE = 1  # passed, but the fork fell between background calls
FAILED = 2


def wait_for_child(pid, seconds=CHILD_SECONDS):
    """The child's exit status, or None when it hung (it is then killed)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.002)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return None


def fork():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process
        return os.fork()


def run_child(body):
    """Forks a child that runs body() and exits with what it returns (FAILED on an exception)."""
    pid = fork()
    if pid == 0:
        code = FAILED
        try:
            code = body()
        except BaseException:  # noqa: BLE001 - the parent sees the status
            code = FAILED
        finally:
            os._exit(code)
    return pid


@pytest.mark.parametrize("codec", ["raw", "zstd", "zstd_dict"])
def test_a_forked_child_gathers_through_its_parents_store(store_module, executor, make_store,
                                                          path, codec):
    rows = np.random.default_rng(3).integers(0, 4, (RECORDS, WIDTH), dtype=np.uint8)
    writer = make_store(codec)
    writer.dense_append(rows, WIDTH)
    writer.close(True)
    reader, _ = store_module.Store.open(executor, path)
    ids = np.arange(RECORDS, dtype=np.uint64)[::-1].copy()
    out = np.empty_like(rows)
    # The parent's gather starts the executor's worker threads, which the child does not have.
    reader.dense_gather(ids, out, WIDTH)

    def gather_twenty_times():
        for _ in range(20):
            got = np.empty_like(rows)
            reader.dense_gather(ids, got, WIDTH)
            if not np.array_equal(got, rows[::-1]):
                return FAILED
        return 0

    assert wait_for_child(run_child(gather_twenty_times)) == 0
    # The parent's own workers and descriptors are untouched.
    reader.dense_gather(ids, out, WIDTH)
    assert np.array_equal(out, rows[::-1])
    reader.close(False)


def rows_of(first, count, width):
    """Rows whose every 8-byte word names its record id, so a row from a wrong place shows."""
    ids = np.arange(first, first + count, dtype=np.uint64)[:, None]
    return (ids << np.uint64(20)) ^ np.arange(width // 8, dtype=np.uint64)[None, :]


class Callers:
    """Threads that keep calling call(k) until stopped; inside[0] counts the calls in flight."""

    def __init__(self, call, count):
        self.inside = [0]
        self.errors = []
        self._stop = False
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._run, args=(call, k)) for k in range(count)]
        for t in self._threads:
            t.start()

    def _run(self, call, k):
        while not self._stop:
            with self._lock:
                self.inside[0] += 1
            try:
                call(k)
            except BaseException as e:  # noqa: BLE001 - reported by stop()
                self.errors.append(e)
                return
            finally:
                with self._lock:
                    self.inside[0] -= 1

    def stop(self):
        self._stop = True
        for t in self._threads:
            t.join()
        if self.errors:
            raise self.errors[0]


class Inherited:
    """What a child does with the store its parent's threads are using."""

    def __init__(self, store_module, executor, store, width, known, writable):
        self.module, self.executor, self.store = store_module, executor, store
        self.width, self.known, self.writable = width, known, writable

    def check_rows(self, ids, got):
        return np.array_equal(got, rows_of(0, self.known, self.width)[ids])

    def dense_gather(self):
        ids = np.arange(min(self.store.length(), self.known), dtype=np.uint64)[::-1].copy()
        got = np.empty((ids.size, self.width // 8), np.uint64)
        self.store.dense_gather(ids, got, self.width)
        return self.check_rows(ids, got)

    def ragged_gather(self):
        ids = np.arange(0, min(self.store.length(), self.known), 3, dtype=np.uint64)
        _, dst, total, offset, _ = self.store.ragged_gather(ids, Allocator(), 0, 0, 0)
        got = dst[offset:offset + total].view(np.uint64).reshape(ids.size, self.width // 8)
        return total == ids.size * self.width and self.check_rows(ids, got)

    def refused(self, change):
        """The parent writes through the same files under the same lock: a change is refused."""
        try:
            change()
        except self.module.PellarkError as e:
            return e.code == (-13 if self.writable else -2)
        return False

    def append(self):
        return self.refused(lambda: self.store.dense_append(rows_of(0, 1, self.width), self.width))

    def sync(self):
        # The store is closed before the failed sync is raised.
        return self.refused(lambda: self.store.close(True)) and self.store.close(True) is None

    def close(self):
        self.store.close(False)
        self.executor.close()
        return True

    def run(self, op, inside):
        in_flight = inside[0] > 0
        length = self.store.length()
        if not getattr(self, op)():
            return FAILED
        # Nothing the parent's threads had begun is published by the child.
        if op in ("dense_gather", "ragged_gather", "append") and self.store.length() != length:
            return FAILED
        return PASSED_INSIDE if in_flight else PASSED_OUTSIDE


OPS = ["dense_gather", "ragged_gather", "append", "sync", "close"]


def fork_children(rounds, background, inherit):
    """Forks `rounds` children for each op, each inside `with background() as (store, inside)`, which
    has other threads use `store` (inside[0] counts their calls in flight); the child does the op with
    inherit(store). Returns how many children met a call in flight."""
    hits = 0
    for op in OPS:
        for _ in range(rounds):
            with background() as (store, inside):
                inherited = inherit(store)
                pid = run_child(lambda: inherited.run(op, inside))
            status = wait_for_child(pid)
            assert status in (PASSED_INSIDE, PASSED_OUTSIDE), f"{op}: child status {status}"
            hits += status == PASSED_INSIDE
    return hits


def expect_parent_unharmed(store_module, executor, store, path, width, known, writable):
    """The parent's store still reads; a writable one still appends, syncs and holds its lock."""
    ids = np.arange(min(store.length(), known), dtype=np.uint64)
    got = np.empty((ids.size, width // 8), np.uint64)
    store.dense_gather(ids, got, width)
    assert np.array_equal(got, rows_of(0, known, width)[ids])
    with pytest.raises(store_module.PellarkError) as busy:
        if writable:
            store.dense_append(rows_of(0, 1, width), width)
            store_module.Store.open(executor, path)
        else:
            store_module.Store.create(executor, path, 0, 1, np.zeros(0, np.uint8),
                                      np.ones(1, np.uint8))
    assert busy.value.code == -13, "a child released the parent's lock"


def test_children_forked_while_other_threads_gather(store_module, executor, make_store, reopen,
                                                    path):
    width, known = 16384, 2048  # 32 MiB per gather
    writer = make_store("raw", data_shards=4)
    writer.dense_append(rows_of(0, known, width), width)
    reader = reopen(writer)
    ids = np.arange(known, dtype=np.uint64)[::-1].copy()
    outs = [np.empty((known, width // 8), np.uint64) for _ in range(2)]
    callers = Callers(lambda k: reader.dense_gather(ids, outs[k], width), 2)
    rng = np.random.default_rng(5)

    @contextlib.contextmanager
    def gathering():
        time.sleep(rng.uniform(0, 0.002))
        yield reader, callers.inside

    try:
        hits = fork_children(2, gathering, lambda st: Inherited(store_module, executor, st, width,
                                                                known, False))
    finally:
        callers.stop()
    assert hits > 0
    expect_parent_unharmed(store_module, executor, reader, path, width, known, False)


def test_children_forked_while_other_threads_run_a_stores_first_gathers(store_module, executor,
                                                                        make_store, path):
    width, known = 4096, 512
    writer = make_store("raw", data_shards=3)
    writer.dense_append(rows_of(0, known, width), width)
    writer.close(True)
    ids = np.arange(known, dtype=np.uint64)[::-1].copy()
    rng = np.random.default_rng(5)

    @contextlib.contextmanager
    def first_gathers():
        # A fresh store: its first gathers open the tasks' own descriptors of its files.
        fresh, _ = store_module.Store.open(executor, path)
        started = threading.Barrier(3)
        inside = [2]

        def first_gather():
            out = np.empty((known, width // 8), np.uint64)
            started.wait()
            fresh.dense_gather(ids, out, width)
            inside[0] -= 1

        threads = [threading.Thread(target=first_gather) for _ in range(2)]
        for t in threads:
            t.start()
        started.wait()
        time.sleep(rng.uniform(0, 0.0005))
        try:
            yield fresh, inside
        finally:
            for t in threads:
                t.join()
            fresh.close(False)

    hits = fork_children(6, first_gathers, lambda st: Inherited(store_module, executor, st, width,
                                                                 known, False))
    assert hits > 0


@pytest.mark.parametrize("codec, shards, width, batch, appenders", [
    ("zstd", 3, 1024, 256, 2),  # encoding outside the store's lock, committing under it
    ("raw", 8, 4096, 64, 1),  # nearly all the time in the commit, fanned out over the shards
])
def test_children_forked_while_other_threads_append(store_module, executor, make_store, path,
                                                    codec, shards, width, batch, appenders):
    known = 256
    writer = make_store(codec, data_shards=shards)
    writer.dense_append(rows_of(0, known, width), width)
    more = rows_of(0, batch, width)
    rng = np.random.default_rng(5)

    @contextlib.contextmanager
    def appending():
        # A short burst per child, so that the store stays small.
        callers = Callers(lambda k: writer.dense_append(more, width), appenders)
        try:
            time.sleep(rng.uniform(0.0005, 0.002))
            yield writer, callers.inside
        finally:
            callers.stop()

    hits = fork_children(2, appending, lambda st: Inherited(store_module, executor, st, width,
                                                            known, True))
    assert hits > 0
    expect_parent_unharmed(store_module, executor, writer, path, width, known, True)


def test_a_child_forked_while_other_threads_open_and_close_stores_closes_its_executor(
        store_module, make_store, path):
    writer = make_store("raw")
    writer.dense_append(rows_of(0, 8, 64), 64)
    writer.close(True)
    executor = store_module.Executor(4)
    callers = Callers(lambda k: store_module.Store.open(executor, path)[0].close(False), 2)

    def close_executor():
        executor.close()
        return 0

    try:
        for _ in range(10):
            time.sleep(0.001)
            assert wait_for_child(run_child(close_executor)) == 0
    finally:
        callers.stop()
    executor.close()


class ForkingAllocator(Allocator):
    """Forks when the gather asks for its buffer: the child goes on inside the gather's call."""

    pid = None

    def acquire(self, nbytes, alignment):
        self.pid = fork()
        return super().acquire(nbytes, alignment)


def test_a_child_forked_inside_a_gathers_own_call_finishes_it_and_closes(store_module, executor,
                                                                         make_store, path):
    width, known = 64, 300
    writer = make_store("zstd")
    writer.dense_append(rows_of(0, known, width), width)
    ids = np.arange(known, dtype=np.uint64)[::-1].copy()
    allocator = ForkingAllocator()
    try:
        _, dst, total, offset, _ = writer.ragged_gather(ids, allocator, 0, 0, 0)
        got = dst[offset:offset + total].view(np.uint64).reshape(known, width // 8)
        same = np.array_equal(got, rows_of(0, known, width)[ids])
    except BaseException:
        if allocator.pid == 0:
            os._exit(FAILED)
        raise
    if allocator.pid == 0:
        code = FAILED
        try:
            # The forking thread's own call has left: the store is open and idle in the child.
            still_open = writer.length() == known
            writer.close(False)
            executor.close()
            code = 0 if same and still_open else FAILED
        finally:
            os._exit(code)
    assert wait_for_child(allocator.pid) == 0
    assert same
