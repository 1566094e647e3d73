"""Helpers that describe ragged batches the way Store.ragged_append takes them."""

import numpy as np


def batch(records, ndim=None):
    """(values, cu_seqlens, shapes) of a list of arrays of one dtype and one ndim."""
    ndim = ndim or records[0].ndim
    values = np.concatenate([r.reshape(-1) for r in records])
    cu = np.zeros(len(records) + 1, np.int32)
    cu[1:] = np.cumsum([r.size for r in records])
    shapes = np.array([r.shape for r in records], np.uint64).reshape(len(records), ndim)
    return values, cu, shapes


def split(dst, values_offset, tail_offset, n, header_len, dtype, data_total):
    """The headers, values and cu_seqlens of a gathered layout."""
    headers = dst[:n * header_len].view(np.uint64).reshape(n, header_len // 8)
    values = dst[values_offset:values_offset + data_total].view(dtype)
    cu = dst[tail_offset:tail_offset + 4 * (n + 1)].view(np.int32)
    return headers, values, cu
