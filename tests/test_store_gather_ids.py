"""Gathers while another thread rewrites their ids (the caller's fault): each id is read
once, so every record that comes back is that of an id that was in its slot."""

import threading

import numpy as np
import pytest

_store = pytest.importorskip("vantrel._store", exc_type=ImportError)

SLOTS = 256
WIDTH = 8  # int64 values per record; record k holds k in every one
ROUNDS = 200


def choices():
    """The two ids of every slot: records in different shards at different offsets."""
    slots = np.arange(SLOTS, dtype=np.uint64)
    return 2 * slots, 2 * ((slots + 5) % SLOTS) + 1


def rewriting(ids, first, second):
    """A thread that flips slots of ids between their two ids until the returned event is set."""
    stop = threading.Event()

    def run():
        rng = np.random.default_rng(3)
        while not stop.is_set():
            for slot, pick in zip(rng.integers(0, SLOTS, 64), rng.integers(0, 2, 64)):
                ids[slot] = second[slot] if pick else first[slot]

    thread = threading.Thread(target=run)
    thread.start()
    return stop, thread


def test_dense_records_are_those_of_an_id_of_their_slot(make_store, codec):
    st = make_store(codec, data_shards=2)
    rows = np.repeat(np.arange(2 * SLOTS, dtype=np.int64)[:, None], WIDTH, axis=1)
    st.dense_append(rows, WIDTH * 8)
    first, second = choices()
    ids = first.copy()
    out = np.zeros((SLOTS, WIDTH), np.int64)
    wrong = 0
    stop, thread = rewriting(ids, first, second)
    try:
        for _ in range(ROUNDS):
            out.fill(-1)
            st.dense_gather(ids, out, WIDTH * 8)
            whole = (out == out[:, :1]).all(axis=1)
            known = (out[:, 0] == first.astype(np.int64)) | (out[:, 0] == second.astype(np.int64))
            wrong += int(np.count_nonzero(~(whole & known)))
    finally:
        stop.set()
        thread.join()
    assert wrong == 0
