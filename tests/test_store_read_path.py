"""Which way the gathers read: through io_uring rings wherever the kernel and the file system allow them
(the executor keeps its rings open between gathers, as anon_inode:[io_uring] descriptors), and never in
modules built without io_uring (--read-path=plain). Where rings cannot serve, the tests are skipped and
say why, so that a green run never hides a ring path that did not run."""

import ctypes
import gc
import os
import platform
import re

import numpy as np
import pytest

_store = pytest.importorskip("vantrel._store", exc_type=ImportError)
from allocators import Allocator  # noqa: E402
from ragged import batch, split  # noqa: E402

IO_URING_SETUP = 425  # the system call's number on every architecture that has it
IO_URING_PARAMS_SIZE = 120


def ring_descriptors():
    count = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{name}") == "anon_inode:[io_uring]"
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return count


def file_system_of(directory):
    dev = os.stat(directory).st_dev
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            if fields[2] == f"{os.major(dev)}:{os.minor(dev)}":
                return fields[fields.index("-") + 1]
    return "an unknown file system"


def why_rings_cannot_serve(directory):
    """Why gathers of a store in `directory` read without rings here, or None. Asked of the kernel and
    the file system directly: what the modules decide is what the tests check."""
    libc = ctypes.CDLL(None, use_errno=True)
    params = ctypes.create_string_buffer(IO_URING_PARAMS_SIZE)
    ring = libc.syscall(ctypes.c_long(IO_URING_SETUP), ctypes.c_uint(1), params)
    if ring < 0:
        return f"the kernel refuses io_uring ({os.strerror(ctypes.get_errno())})"
    os.close(ring)
    release = re.match(r"(\d+)\.(\d+)", platform.release())
    if release and (int(release[1]), int(release[2])) < (5, 6):
        return f"the io_uring of kernel {platform.release()} cannot read (before 5.6)"
    probe = os.path.join(directory, "probe")
    with open(probe, "wb") as f:
        f.write(bytes(4096))
    fd = os.open(probe, os.O_RDONLY)
    try:
        os.preadv(fd, [bytearray(1)], 0, os.RWF_NOWAIT)
    except BlockingIOError:
        pass
    except OSError:
        return f"{directory} is on {file_system_of(directory)}, whose files cannot be read without blocking"
    finally:
        os.close(fd)
        os.unlink(probe)
    return None


def gather_dense(store, records):
    ids = np.arange(records.shape[0], dtype=np.uint64)[::-1].copy()
    out = np.zeros_like(records)
    store.dense_gather(ids, out, records[0].nbytes)
    assert np.array_equal(out, records[ids])


def gather_ragged(store, records, header_len):
    n = records.shape[0]
    ids = np.arange(n, dtype=np.uint64)[::-1].copy()
    _, dst, data_total, values_offset, tail_offset = store.ragged_gather(
        ids, Allocator(), header_len, 4 * (n + 1), 1)
    _, values, _ = split(dst, values_offset, tail_offset, n, header_len, np.uint8, data_total)
    expected = records[ids] if header_len else np.concatenate(
        [np.concatenate([np.array([records.shape[1]], np.uint64).view(np.uint8), r]) for r in records[ids]])
    assert np.array_equal(values, expected.reshape(-1))


GATHERS = {
    "dense": lambda store, records: gather_dense(store, records),
    "ragged values": lambda store, records: gather_ragged(store, records, 0),
    "ragged headers": lambda store, records: gather_ragged(store, records, 8),
}


@pytest.fixture(scope="session")
def no_rings_because(tmp_path_factory):
    """Why the stores of these tests, all below pytest's base temp directory, read without rings."""
    return why_rings_cannot_serve(str(tmp_path_factory.getbasetemp()))


@pytest.mark.parametrize("gather", list(GATHERS))
def test_gathers_of_a_store_on_disk_read_through_rings(make_store, reopen, codec, read_path, no_rings_because,
                                                       gather):
    if read_path == "ring" and no_rings_because:
        pytest.skip(f"gathers read without io_uring here: {no_rings_because}")
    gc.collect()  # rings of executors that earlier tests dropped count against the process's allowance
    records = np.random.default_rng(1).integers(0, 256, (40, 200), dtype=np.uint8)
    st = make_store(codec)
    if gather == "dense":
        st.dense_append(records, records[0].nbytes)
    else:
        st.ragged_append(*batch(list(records)), 2**31)
    ro = reopen(st)
    before = ring_descriptors()
    GATHERS[gather](ro, records)
    if read_path == "ring":
        assert ring_descriptors() > before, "the gather read without a ring"
    else:
        assert ring_descriptors() == before
