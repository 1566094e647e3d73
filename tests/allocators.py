"""Allocators for ragged gathers: acquire(nbytes, alignment) -> allocation with .size and .view()."""

import numpy as np

FILL = 0xAB  # what a fresh allocation holds, so untouched bytes can be recognised


class Allocation:
    """A block of `size` bytes at an address that is a multiple of `alignment`."""

    def __init__(self, nbytes, alignment, extra=0):
        self.size = nbytes + extra
        raw = np.full(self.size + alignment, FILL, np.uint8)
        start = (-raw.ctypes.data) % alignment
        self._buffer = raw[start:start + self.size]

    def view(self, dtype, shape):
        return self._buffer.view(dtype).reshape(shape)


class Allocator:
    """Hands out fresh allocations and records every request."""

    def __init__(self, extra=0):
        self.extra = extra
        self.requests = []

    def acquire(self, nbytes, alignment):
        self.requests.append((nbytes, alignment))
        return Allocation(nbytes, alignment, self.extra)


class FixedView:
    """An allocation whose view() returns whatever it was given (for the refusals)."""

    def __init__(self, view, size=0):
        self._view = view
        self.size = size

    def view(self, dtype, shape):
        return self._view


class FixedAllocator:
    def __init__(self, allocation):
        self.allocation = allocation

    def acquire(self, nbytes, alignment):
        return self.allocation
