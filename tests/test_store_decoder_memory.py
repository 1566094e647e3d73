"""Frames whose headers declare the format's largest window (2 GiB) and no content size,
gathered split into header and values on eight lanes: valid ones decode, damaged ones fail,
and neither leaves the process holding a window's worth of address space."""

import struct

import numpy as np
import pytest

_store = pytest.importorskip("vantrel._store", exc_type=ImportError)
zstd = pytest.importorskip("compression.zstd")
from allocators import Allocator  # noqa: E402
from conftest import SCHEMA  # noqa: E402
from ragged import batch  # noqa: E402

RECORD = 3 << 20  # bytes of every whole record: a 16-byte header and the values
COUNT = 16
WINDOW_2G = (31 - 10) << 3  # a frame header's window descriptor for 2^31 bytes


def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    pytest.skip("no VmSize in /proc/self/status")


def entry(path, record):
    with open(path + b"/meta.qd", "rb") as meta:
        meta.seek(4096 + 16 * record)
        return struct.unpack("<QII", meta.read(16))


def rewrite_frames(path, make_frame):
    """Puts make_frame(record, old frame) in place of every record's frame."""
    for record in range(COUNT):
        offset, stored_len, _ = entry(path, record)
        shard = path + b"/data_%d.qd" % (record % 2)
        with open(shard, "r+b") as f:
            f.seek(offset)
            frame = make_frame(record, f.read(stored_len))
            assert len(frame) <= stored_len
            f.seek(offset)
            f.write(frame)
        with open(path + b"/meta.qd", "r+b") as meta:
            meta.seek(4096 + 16 * record + 8)
            meta.write(struct.pack("<I", len(frame)))


@pytest.mark.parametrize("damaged", [False, True], ids=["valid", "damaged"])
def test_declared_windows_leave_no_reservation(store_module, path, damaged):
    rng = np.random.default_rng(11)
    records = [rng.integers(0, 256, (RECORD - 16, 1), dtype=np.uint8) for _ in range(COUNT)]
    ex = store_module.Executor(8)
    st = store_module.Store.create(ex, path, 1, 2, np.zeros(0, np.uint8), SCHEMA)
    try:
        st.ragged_append(*batch(records), RECORD)

        def valid_frame(record, _old):
            # The same bytes as a frame without a content size; incompressible, so it is a
            # few bytes shorter than the engine's own.
            whole = struct.pack("<QQ", RECORD - 16, 1) + records[record].tobytes()
            c = zstd.ZstdCompressor(options={zstd.CompressionParameter.window_log: 22})
            frame = bytearray(c.compress(whole) + c.flush())
            assert frame[4] == 0  # no content size, not a single segment
            frame[5] = WINDOW_2G
            return bytes(frame)

        def damaged_frame(_record, old):
            # The engine's own frame; what followed its header no longer parses.
            frame = bytearray(old)
            frame[4], frame[5] = 0, WINDOW_2G
            return bytes(frame)

        rewrite_frames(path, damaged_frame if damaged else valid_frame)
        ids = np.arange(COUNT, dtype=np.uint64)[::-1].copy()
        before = address_space()
        if damaged:
            with pytest.raises(store_module.PellarkError, match="stored record failed to decode"):
                st.ragged_gather(ids, Allocator(), 16)
        else:
            _, dst, data_total, values_offset, _ = st.ragged_gather(ids, Allocator(), 16)
            values = dst[values_offset:values_offset + data_total]
            want = np.concatenate([records[i].reshape(-1) for i in ids])
            assert np.array_equal(values, want)
        # The executor keeps its pooled scratch; a kept window would be gigabytes.
        assert address_space() - before < (1 << 30)
    finally:
        st.close(False)
        ex.close()
