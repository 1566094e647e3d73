"""The package end to end: Python batches down to the bytes in the store directory and back up
to the array frameworks, the executor's threads and signals, and samplers driving gathers."""

import os
import signal
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

_store = pytest.importorskip("vantrel._store", exc_type=ImportError)
_dlpack = pytest.importorskip("vantrel._dlpack", exc_type=ImportError)
_sampler = pytest.importorskip("vantrel._sampler", exc_type=ImportError)
from allocators import Allocator  # noqa: E402
from conftest import SCHEMA  # noqa: E402
from ragged import batch  # noqa: E402

PAGE = 4096


def read(path, name):
    with open(os.path.join(path, name), "rb") as f:
        return f.read()


def shard_sizes(path, shards):
    return [os.path.getsize(os.path.join(path, b"data_%d.qd" % s)) for s in range(shards)]


def index_entries(meta, count):
    """(offset, stored_len, raw_len) of the first `count` records of a "meta.qd"."""
    return [struct.unpack_from("<QII", meta, PAGE + 16 * k) for k in range(count)]


def raw_record(record):
    """What a ragged record is before encoding: its uint64 shape header, then its values."""
    return np.array(record.shape, "<u8").tobytes() + record.tobytes()


def ragged_records(count, seed):
    rng = np.random.default_rng(seed)
    return [rng.integers(-50, 50, (rng.integers(1, 5), rng.integers(1, 4))).astype(np.int16)
            for _ in range(count)]


@pytest.mark.parametrize("shards", [1, 3])
def test_ragged_batches_on_disk(make_store, path, trained_dict, codec, shards):
    """Record k lies in shard k mod data_shards, back to back, encoded as its codec says; page 0
    learns the count and sizes only at the sync."""
    zstd = pytest.importorskip("compression.zstd")
    records = ragged_records(11, shards)
    st = make_store(codec, data_shards=shards)
    assert st.ragged_append(*batch(records[:4]), 1000) == 0
    assert st.ragged_append(*batch(records[4:]), 1000) == 4
    meta = read(path, b"meta.qd")
    assert len(meta) == PAGE + 16 * 11  # the index entries are written at the commit
    assert meta[:8] == bytes(8)  # but the count reaches page 0 only at the sync
    st.close(True)

    expected = {b"meta.qd", *(b"data_%d.qd" % s for s in range(shards))}
    if codec == "zstd_dict":
        expected.add(b"dict.qd")
        assert read(path, b"dict.qd") == trained_dict.tobytes()
    assert set(os.listdir(path)) == expected

    meta = read(path, b"meta.qd")
    count, schema_len, data_shards, codec_id, reserved = struct.unpack_from("<QHBBI", meta)
    sizes = struct.unpack_from("<255Q", meta, 16)
    assert (count, schema_len, data_shards, codec_id, reserved) == (
        11, SCHEMA.size, shards, _store.CODECS[codec], 0)
    assert meta[2056:2056 + SCHEMA.size] == SCHEMA.tobytes()
    assert list(sizes[:shards]) == shard_sizes(path, shards) and not any(sizes[shards:])

    decoder = zstd.ZstdDict(trained_dict.tobytes()) if codec == "zstd_dict" else None
    ends = [0] * shards
    shard_bytes = [read(path, b"data_%d.qd" % s) for s in range(shards)]
    for k, (offset, stored_len, raw_len) in enumerate(index_entries(meta, 11)):
        raw = raw_record(records[k])
        assert (offset, raw_len) == (ends[k % shards], len(raw))
        ends[k % shards] += stored_len
        stored = shard_bytes[k % shards][offset:offset + stored_len]
        if codec == "raw":
            assert stored == raw
            continue
        info = zstd.get_frame_info(stored)
        assert info.decompressed_size == len(raw)  # the content size is in the frame header
        assert stored[4] & 0x04 == 0  # no checksum
        assert zstd.decompress(stored, zstd_dict=decoder) == raw
        if codec == "zstd":
            assert stored == zstd.compress(raw, 3)
        else:
            assert info.dictionary_id == decoder.dict_id != 0
    assert ends == list(sizes[:shards])


def test_sync_cuts_shards_back_to_their_committed_sizes(make_store, executor, path):
    st = make_store("zstd", data_shards=2)
    rows = np.arange(60, dtype=np.uint8).reshape(5, 12)
    st.dense_append(rows, 12)
    committed = shard_sizes(path, 2)
    for s in range(2):
        with open(os.path.join(path, b"data_%d.qd" % s), "ab") as f:
            f.write(b"not a record" * 50)
    st.close(True)
    assert shard_sizes(path, 2) == committed
    ro, schema = _store.Store.open(executor, path)
    out = np.zeros_like(rows)
    ro.dense_gather(np.arange(5, dtype=np.uint64), out, 12)
    assert np.array_equal(out, rows) and schema == SCHEMA.tobytes()
    ro.close(False)


def test_unsynced_records_are_on_disk_but_not_in_the_store(executor, path):
    st = _store.Store.create(executor, path, 0, 1, np.zeros(0, np.uint8), SCHEMA)
    st.dense_append(np.full((3, 5), 7, np.uint8), 5)
    st.close(False)
    assert os.path.getsize(os.path.join(path, b"meta.qd")) == PAGE + 48
    assert read(path, b"data_0.qd") == bytes([7]) * 15
    ro, _ = _store.Store.open(executor, path)
    assert ro.length() == 0
    with pytest.raises(_store.PellarkError) as info:
        ro.dense_gather(np.zeros(1, np.uint64), np.zeros(5, np.uint8), 5)
    assert info.value.code == -8
    ro.close(False)


@pytest.mark.parametrize("dictionary", [b"", b"alpha beta gamma delta " * 20],
                         ids=["empty", "plain content"])
def test_dictionary_codec_with_an_untrained_dictionary(executor, path, dictionary):
    st = _store.Store.create(executor, path, 2, 2, np.frombuffer(dictionary, np.uint8), SCHEMA)
    records = [np.frombuffer(b"alpha beta gamma %d" % k, np.uint8) for k in range(5)]
    st.ragged_append(*batch(records), 100)
    st.close(True)
    assert read(path, b"dict.qd") == dictionary
    ro, _ = _store.Store.open(executor, path)
    n = len(records)
    _, dst, total, offset, tail = ro.ragged_gather(np.arange(n, dtype=np.uint64), Allocator(), 8,
                                                   4 * (n + 1), 1)
    assert bytes(dst[offset:offset + total]) == b"".join(r.tobytes() for r in records)
    assert dst[tail:tail + 4 * (n + 1)].view(np.int32).tolist() == [0, 18, 36, 54, 72, 90]
    ro.close(False)


def test_permissions_follow_the_umask(executor, tmp_path):
    where = tmp_path / "a" / "b"
    old = os.umask(0o027)
    try:
        _store.Store.create(executor, bytes(where), 2, 1, np.zeros(0, np.uint8), SCHEMA).close(True)
    finally:
        os.umask(old)
    assert [os.stat(d).st_mode & 0o777 for d in (tmp_path / "a", where)] == [0o750, 0o750]
    assert {name: os.stat(where / name).st_mode & 0o777 for name in os.listdir(where)} == {
        "meta.qd": 0o640, "data_0.qd": 0o640, "dict.qd": 0o640}


# ---- samplers feeding gathers, gathers feeding the frameworks ----

RECORDS, WIDTH, BATCH = 96, 24, 16


@pytest.fixture
def dense_store(make_store, reopen):
    rows = np.random.default_rng(11).integers(0, 2**31, (RECORDS, WIDTH // 4), dtype=np.int32)
    st = make_store("zstd_dict", data_shards=5)
    st.dense_append(rows[:50], WIDTH)
    st.dense_append(rows[50:], WIDTH)
    return reopen(st), rows


def gather_batch(st, fill, seed, step):
    idxs = np.empty(BATCH, np.uint64)
    fill(RECORDS, BATCH, seed, step, idxs)
    out = np.empty((BATCH, WIDTH // 4), np.int32)
    st.dense_gather(idxs, out, WIDTH)
    return idxs, out


@pytest.mark.parametrize("fill", [_sampler.fill_sequential, _sampler.fill_iid,
                                  _sampler.fill_cyclic], ids=["sequential", "iid", "cyclic"])
def test_sampled_batches_gather_their_records(dense_store, fill):
    st, rows = dense_store
    for step in range(8):
        idxs, out = gather_batch(st, fill, 5, step)
        assert idxs.max() < RECORDS
        assert np.array_equal(out, rows[idxs.astype(np.intp)])
        again, _ = gather_batch(st, fill, 5, step)
        assert np.array_equal(again, idxs)  # a pure function of its arguments


def test_one_cyclic_cycle_gathers_every_record_once(dense_store):
    st, rows = dense_store
    steps = RECORDS // BATCH
    cycles = []
    for cycle in range(2):
        seen = [gather_batch(st, _sampler.fill_cyclic, 3, cycle * steps + s) for s in range(steps)]
        idxs = np.concatenate([i for i, _ in seen])
        assert sorted(idxs.tolist()) == list(range(RECORDS))
        assert np.array_equal(np.concatenate([o for _, o in seen]), rows[idxs.astype(np.intp)])
        cycles.append(idxs.tolist())
    assert cycles[0] != cycles[1]  # a fresh permutation in every cycle


@pytest.mark.parametrize("framework", ["numpy", "torch"])
def test_dense_gather_reaches_the_frameworks_without_a_copy(dense_store, framework):
    consumer = pytest.importorskip(framework)
    st, rows = dense_store
    idxs = np.empty(BATCH, np.uint64)
    _sampler.fill_iid(RECORDS, BATCH, 1, 0, idxs)
    out = np.empty((BATCH, WIDTH // 4), np.int32)
    st.dense_gather(idxs, out, WIDTH)
    tensor = _dlpack.DLTensor(out, out, _dlpack.kDLCPU, 0)
    assert tensor.__dlpack_device__() == (_dlpack.kDLCPU, 0)
    wanted = rows[idxs.astype(np.intp)]
    for view, part in [(tensor, slice(None)), (tensor[3:9], slice(3, 9))]:
        imported = consumer.from_dlpack(view)
        got = np.asarray(imported) if framework == "numpy" else imported.numpy()
        assert got.__array_interface__["data"][0] == out[part].ctypes.data
        assert np.array_equal(got, wanted[part])


# ---- the executor's threads and signals, seen from a fresh process ----

def run_python(code, *args):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                            capture_output=True, text=True, timeout=120)
    return result


WORKERS = """
    import os, sys, threading, time
    import numpy as np
    from vantrel import _store

    def threads():
        return len(os.listdir("/proc/self/task"))

    lanes = int(sys.argv[2])
    ex = _store.Executor(lanes)
    st = _store.Store.create(ex, sys.argv[1].encode(), 1, 4, np.zeros(0, np.uint8),
                             np.ones(1, np.uint8))
    rows = np.random.default_rng(0).integers(0, 5, (2000, 64), dtype=np.uint8)
    base = threads()
    peak, done = [base], threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], threads())

    def work():
        for _ in range(10):
            first = st.dense_append(rows, 64)
            out = np.empty_like(rows)
            st.dense_gather(np.arange(first, first + 2000, dtype=np.uint64), out, 64)
            assert np.array_equal(out, rows)

    watcher = threading.Thread(target=watch)
    watcher.start()
    callers = [threading.Thread(target=work) for _ in range(4)]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    done.set()
    watcher.join()
    st.close(True)
    ex.close()
    deadline = time.monotonic() + 10
    while threads() > base and time.monotonic() < deadline:  # the kernel drops joined threads late
        time.sleep(0.01)
    print(peak[0] - base - 5, threads() - base)  # less the watcher and the four callers
"""


@pytest.mark.parametrize("lanes, most", [(0, 0), (1, 0), (3, 3)])
def test_worker_threads_stay_within_the_lanes(tmp_path, lanes, most):
    """Up to `lanes` worker threads across all calls at once; none with one lane; none left
    after the executor is closed."""
    result = run_python(WORKERS, str(tmp_path / "store"), str(lanes))
    assert result.returncode == 0, result.stderr
    workers, left = map(int, result.stdout.split())
    assert 0 <= workers <= most and left == 0
    if most:
        assert workers > 0


SIGNALS = """
    import os, signal
    from vantrel import _store
    ex = _store.Executor(1)
    os.kill(os.getpid(), signal.SIGIO)
    os.kill(os.getpid(), signal.SIGPIPE)
    print("survived", flush=True)
    ex.close()
    os.kill(os.getpid(), signal.{after})
    print("survived again", flush=True)
"""


@pytest.mark.parametrize("after, status, output", [
    ("SIGIO", -signal.SIGIO, "survived\n"),  # its default action is back
    ("SIGPIPE", 0, "survived\nsurvived again\n"),  # the interpreter's SIG_IGN is back
])
def test_executor_signal_handlers_live_as_long_as_the_executor(after, status, output):
    result = run_python(SIGNALS.format(after=after))
    assert (result.returncode, result.stdout) == (status, output), result.stderr


def test_the_store_does_not_know_dense_from_ragged(make_store, reopen, codec):
    """Rows appended densely gather as ragged records and ragged records of one size as rows."""
    st = make_store(codec, data_shards=2)
    rows = np.arange(4 * 6, dtype=np.int32).reshape(4, 6)
    assert st.dense_append(rows, 24) == 0
    same_size = [np.full(3, k, np.int32) for k in range(3)]  # 8 + 12 bytes each
    assert st.ragged_append(*batch(same_size), 100) == 4
    ro = reopen(st)

    _, dst, total, offset, tail = ro.ragged_gather(np.array([2, 0], np.uint64), Allocator(), 0, 12,
                                                   4)
    assert dst[offset:offset + total].view(np.int32).tolist() == rows[[2, 0]].ravel().tolist()
    assert dst[tail:tail + 12].view(np.int32).tolist() == [0, 6, 12]

    out = np.zeros((3, 20), np.uint8)
    ro.dense_gather(np.array([6, 4, 5], np.uint64), out, 20)
    assert [raw_record(same_size[k]) for k in (2, 0, 1)] == [bytes(r) for r in out]

    with pytest.raises(_store.PellarkError) as info:  # 24 + 20 bytes gathered as 2 rows of 22
        ro.dense_gather(np.array([0, 4], np.uint64), np.zeros(44, np.uint8), 22)
    assert info.value.code == -7


def truncate(name, size):
    def damage(where):
        os.truncate(os.path.join(where, name), size)
    return damage


def add(name):
    def damage(where):
        open(os.path.join(where, name), "wb").close()
    return damage


def remove(name):
    return lambda where: os.remove(os.path.join(where, name))


# How a synced store of 2 shards and codec 1 is damaged, and what opening it raises then.
DAMAGED = [
    ("foreign file", add(b"notes.txt"), None),
    ("short page", truncate(b"meta.qd", 4000), -8),
    ("short index", truncate(b"meta.qd", PAGE + 16), -8),
    ("short shard", truncate(b"data_1.qd", 1), -8),
    ("missing shard", remove(b"data_0.qd"), -8),
    ("shard of no store", add(b"data_2.qd"), -8),
    ("shard name with a zero", add(b"data_01.qd"), -8),
    ("dictionary of another codec", add(b"dict.qd"), -8),
    ("missing metadata", remove(b"meta.qd"), FileNotFoundError),
]


@pytest.mark.parametrize("damage, outcome", [d[1:] for d in DAMAGED], ids=[d[0] for d in DAMAGED])
def test_opening_a_damaged_store(executor, path, damage, outcome):
    st = _store.Store.create(executor, path, 1, 2, np.zeros(0, np.uint8), SCHEMA)
    st.dense_append(np.arange(40, dtype=np.uint8).reshape(4, 10), 10)
    st.close(True)
    damage(path)
    if outcome is None:
        ro, _ = _store.Store.open(executor, path)
        assert ro.length() == 4
        ro.close(False)
    elif outcome is FileNotFoundError:
        with pytest.raises(FileNotFoundError, match="^native store not found$"):
            _store.Store.open(executor, path)
    else:
        with pytest.raises(_store.PellarkError) as info:
            _store.Store.open(executor, path)
        assert (info.value.code, str(info.value)) == (
            outcome, "invalid or unsupported pellark store format")
