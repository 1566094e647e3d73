"""A store opened before fork() serves the child, as data-loader worker processes use it."""

import os
import time
import warnings

import numpy as np
import pytest

RECORDS, WIDTH = 500, 40


def wait_for_child(pid, seconds=60):
    """The child's exit status, or None when it hung (it is then killed)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return None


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
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            for _ in range(20):
                got = np.empty_like(rows)
                reader.dense_gather(ids, got, WIDTH)
                if not np.array_equal(got, rows[::-1]):
                    break
            else:
                code = 0
        finally:
            os._exit(code)
    assert wait_for_child(pid) == 0
    # The parent's own workers and descriptors are untouched.
    reader.dense_gather(ids, out, WIDTH)
    assert np.array_equal(out, rows[::-1])
    reader.close(False)
