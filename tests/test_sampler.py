import importlib
import inspect
import sys
import threading

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import sampler_reference as ref
from vantrel import _sampler

FILLS = {
    "sequential": (_sampler.fill_sequential, ref.sequential),
    "iid": (_sampler.fill_iid, ref.iid),
    "cyclic": (_sampler.fill_cyclic, ref.cyclic),
}


def run(kind, length, batch_size, seed, step, fill_value=0):
    out = np.full(max(batch_size, 1), fill_value, np.uint64)
    assert FILLS[kind][0](length, batch_size, seed, step, out) is None
    return out.tolist()


@pytest.mark.parametrize(
    "kind, length, batch_size, seed, step, expected",
    [
        ("sequential", 10, 4, 0, 3, [2, 3, 4, 5]),
        ("sequential", 10, 4, 0, 2, [8, 9, 0, 1]),
        ("sequential", 10, 4, 12345, 2, [8, 9, 0, 1]),
        ("iid", 10, 4, 0, 0, [5, 8, 4, 0]),
        ("iid", 10, 4, 0, 1, [9, 1, 3, 1]),
        ("iid", 10, 8, 0, 0, [5, 8, 4, 0, 9, 1, 3, 1]),
        ("iid", 10, 4, 0, 3, [7, 5, 5, 7]),
        ("iid", 1, 4, 99, 7, [0, 0, 0, 0]),
        # Position 0 of this batch is 2**64 - 1, so the batch crosses 2**64.
        ("iid", 10, 3, 5, 6148914691236517205, [3, 7, 2]),
        ("cyclic", 10, 4, 0, 0, [5, 1, 4, 3]),
        ("cyclic", 10, 4, 0, 1, [2, 0, 8, 7]),
        ("cyclic", 10, 4, 0, 2, [2, 5, 0, 8]),
        ("cyclic", 10, 4, 0, 3, [7, 3, 9, 1]),
        ("cyclic", 3, 5, 9, 0, [1, 0, 2, 7, 7]),
        ("cyclic", 3, 5, 9, 1, [2, 0, 1, 7, 7]),
        ("cyclic", 2, 1, 0, 0, [0]),
        ("cyclic", 2, 1, 0, 1, [1]),
        ("cyclic", 1, 3, 4, 9, [0, 7, 7]),
        ("cyclic", 0, 3, 4, 9, [7, 7, 7]),
        # Key mix(0, 0, 0) = 0 and h = 2: the bare Feistel permutation of 0..15.
        ("cyclic", 16, 16, 0, 0, [5, 15, 10, 3, 2, 0, 14, 12, 11, 9, 4, 6, 7, 13, 8, 1]),
        ("sequential", 10, 0, 0, 5, [7]),
    ],
)
def test_worked_vectors(kind, length, batch_size, seed, step, expected):
    assert run(kind, length, batch_size, seed, step, fill_value=7) == expected


def test_reference_model_reproduces_worked_feistel_vector():
    assert [ref.feistel(0, 2, x) for x in range(16)][:4] == [5, 15, 10, 3]
    assert [ref.half_bits(n) for n in (1, 2, 5, 10, 17, 2**64 - 1)] == [0, 1, 2, 2, 3, 32]
    assert ref.mix(0, 1, 0) == 0xE220A8397B1DCDAF


u64 = st.integers(0, 2**64 - 1)


@settings(max_examples=300, deadline=None)
@given(
    kind=st.sampled_from(sorted(FILLS)),
    length=st.one_of(st.integers(1, 40), u64.filter(lambda v: v > 0)),
    batch_size=st.integers(1, 24),
    seed=u64,
    step=st.one_of(st.integers(0, 50), u64),
)
def test_matches_model_for_any_arguments(kind, length, batch_size, seed, step):
    expected = FILLS[kind][1](length, batch_size, seed, step)
    got = run(kind, length, batch_size, seed, step, fill_value=3)
    assert got[: len(expected)] == expected
    assert all(v == 3 for v in got[len(expected):])


def test_huge_batch_sizes_wrap_exactly():
    # step * batch_size and remainder + i exceed 64 bits; the results must still be exact.
    for kind in ("sequential", "iid"):
        length, batch, step = 2**64 - 59, 5, 2**63 + 11
        assert run(kind, length, batch, 17, step) == FILLS[kind][1](length, batch, 17, step)


@pytest.mark.parametrize("length, batch_size", [(10, 4), (16, 16), (1000, 7), (5, 5), (97, 10)])
def test_cyclic_never_repeats_within_a_cycle(length, batch_size):
    steps_per_cycle = max(1, length // batch_size)
    for cycle in range(3):
        seen = []
        for step in range(cycle * steps_per_cycle, (cycle + 1) * steps_per_cycle):
            seen += run("cyclic", length, batch_size, 42, step)[: min(batch_size, length)]
        assert len(seen) == len(set(seen)) == steps_per_cycle * min(batch_size, length)
        assert all(0 <= v < length for v in seen)


def test_iid_draws_depend_only_on_position():
    whole = run("iid", 1000, 12, 77, 3)
    parts = run("iid", 1000, 4, 77, 9) + run("iid", 1000, 4, 77, 10) + run("iid", 1000, 4, 77, 11)
    assert whole == parts


@pytest.mark.parametrize(
    "fill, args, routine",
    [
        (_sampler.fill_sequential, (0, 4, 0, 0), "vantrel._sampler._fill_sequential"),
        (_sampler.fill_iid, (0, 4, 0, 0), "vantrel._sampler._fill_iid"),
        (_sampler.fill_cyclic, (10, 0, 0, 0), "vantrel._sampler._fill_cyclic"),
    ],
)
def test_zero_divisor_is_printed_and_reported_not_raised(fill, args, routine, monkeypatch, capsys):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    out = np.full(4, 9, np.uint64)
    assert fill(*args, out) is None
    assert out.tolist() == [9, 9, 9, 9]
    assert len(reports) == 1
    assert reports[0].exc_type is ZeroDivisionError
    assert str(reports[0].exc_value) == "integer division or modulo by zero"
    assert reports[0].object == routine
    assert "ZeroDivisionError: integer division or modulo by zero" in capsys.readouterr().err


@pytest.mark.parametrize(
    "fill, args",
    [
        (_sampler.fill_cyclic, (0, 4, 0, 0)),
        (_sampler.fill_cyclic, (0, 4, 0, 2**64 - 1)),
        (_sampler.fill_sequential, (10, 0, 0, 0)),
        (_sampler.fill_iid, (10, 0, 0, 0)),
    ],
)
def test_nothing_to_write_is_not_a_failure(fill, args, monkeypatch, capsys):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    out = np.full(4, 9, np.uint64)
    assert fill(*args, out) is None
    assert out.tolist() == [9, 9, 9, 9]
    assert reports == []
    assert capsys.readouterr().err == ""


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize(
    "position, value, exc, message",
    [
        (3, -1, OverflowError, "can't convert negative value to uint64_t"),
        (3, 2**64, OverflowError, None),
        (0, "10", TypeError, "an integer is required"),
        (0, IntLike(2.5), TypeError, "__int__ returned non-int (type float)"),
        (1, -3.5, OverflowError, "can't convert negative value to uint64_t"),
    ],
)
@pytest.mark.parametrize("kind", sorted(FILLS))
def test_integer_conversion_errors(kind, position, value, exc, message):
    args = [10, 4, 0, 0]
    args[position] = value
    with pytest.raises(exc) as info:
        FILLS[kind][0](*args, np.zeros(4, np.uint64))
    if message is not None:
        assert str(info.value) == message


def test_integer_conversion_accepts_int_like_values():
    out = np.zeros(4, np.uint64)
    _sampler.fill_sequential(10.9, IntLike(4), True, np.uint64(3), out)
    assert out.tolist() == [2, 3, 4, 5]


def test_unused_seed_is_still_converted():
    with pytest.raises(TypeError, match="an integer is required"):
        _sampler.fill_sequential(10, 4, object(), 0, np.zeros(4, np.uint64))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f(10, 4, 0, 0), "fill_iid() takes exactly 5 positional arguments (4 given)"),
        (lambda f: f(10, 4, 0, 0, None, 1), "fill_iid() takes exactly 5 positional arguments (6 given)"),
        (lambda f: f(10, 4, 0, 0, None, foo=1), "fill_iid() got an unexpected keyword argument 'foo'"),
        (lambda f: f(10, 4, 0, 0, None, length=1), "fill_iid() got multiple values for keyword argument 'length'"),
        (lambda f: f(length=1, batch_size=1, seed=0, indices=None), "fill_iid() takes exactly 5 positional arguments (3 given)"),
        # Keywords are bound before missing arguments are looked for.
        (lambda f: f(10, 4, 0, 0, foo=1), "fill_iid() got an unexpected keyword argument 'foo'"),
        (lambda f: f(10, length=1), "fill_iid() got multiple values for keyword argument 'length'"),
        (lambda f: f(10, 4, 0, 0, None, 1, foo=1), "fill_iid() takes exactly 5 positional arguments (6 given)"),
    ],
)
def test_argument_binding_messages(call, message):
    with pytest.raises(TypeError) as info:
        call(_sampler.fill_iid)
    assert str(info.value) == message


def test_keywords_work_in_any_order():
    out = np.zeros(4, np.uint64)
    _sampler.fill_iid(indices=out, step=0, seed=0, batch_size=4, length=10)
    assert out.tolist() == [5, 8, 4, 0]


@pytest.mark.parametrize(
    "indices, exc, message",
    [
        (None, TypeError, "indices must be a numpy.ndarray, not None"),
        ([0, 0, 0, 0], TypeError, "Argument 'indices' has incorrect type (expected numpy.ndarray, got list)"),
        (np.zeros(4, np.int32), TypeError, "indices must hold 8-byte integers (uint64)"),
        (np.zeros(4, np.float64), TypeError, "indices must hold 8-byte integers (uint64)"),
        (np.zeros(8, np.uint64)[::2], ValueError, "indices must be C-contiguous"),
        (np.frombuffer(bytearray(33), np.uint64, 4, offset=1), ValueError, "indices must be aligned"),
        (np.zeros(4, ">u8"), ValueError, "indices must be in native byte order"),
        (np.zeros(3, np.uint64), ValueError, "indices is too small: 32 bytes needed, 24 available"),
    ],
)
def test_unsafe_indices_are_refused_before_writing(indices, exc, message):
    with pytest.raises(exc) as info:
        _sampler.fill_sequential(10, 4, 0, 0, indices)
    assert str(info.value) == message


def test_read_only_indices_are_refused():
    out = np.zeros(4, np.uint64)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="indices is read-only"):
        _sampler.fill_iid(10, 4, 0, 0, out)


def test_cyclic_needs_room_only_for_what_it_writes():
    out = np.full(3, 7, np.uint64)
    _sampler.fill_cyclic(3, 5, 9, 0, out)
    assert out.tolist() == [1, 0, 2]
    with pytest.raises(ValueError, match="too small"):
        _sampler.fill_cyclic(10, 5, 9, 0, out)


def test_module_surface():
    assert set(n for n in dir(_sampler) if not n.startswith("__")) == {
        "fill_sequential", "fill_iid", "fill_cyclic"}
    assert _sampler.__test__ == {}
    for name in ("fill_sequential", "fill_iid", "fill_cyclic"):
        f = getattr(_sampler, name)
        assert f.__module__ == "vantrel._sampler"
        assert f.__qualname__ == name
        assert f.__doc__ is None
        assert str(inspect.signature(f)) == "(length, batch_size, seed, step, indices)"


@pytest.mark.parametrize("name", ["fill_sequential", "fill_iid", "fill_cyclic"])
def test_failed_call_names_the_function_in_the_traceback(name):
    with pytest.raises(TypeError) as info:
        getattr(_sampler, name)(10, 4, 0, 0, "x")
    code = info.traceback[-1].frame.code.raw
    assert code.co_name == f"vantrel._sampler.{name}"
    assert code.co_filename == "vantrel/_sampler"
    # The entry's code takes the function's five arguments.
    assert code.co_argcount == 5
    assert code.co_varnames == ("length", "batch_size", "seed", "step", "indices")


def test_reimport_returns_the_same_module():
    del sys.modules["vantrel._sampler"]
    again = importlib.import_module("vantrel._sampler")
    assert again is _sampler
    importlib.reload(_sampler)
    assert sys.modules["vantrel._sampler"] is _sampler


def test_threads_fill_their_own_arrays_concurrently():
    barrier = threading.Barrier(8)
    failures = []

    def worker(seed):
        barrier.wait()
        for step in range(200):
            out = np.zeros(16, np.uint64)
            _sampler.fill_cyclic(1000, 16, seed, step, out)
            if out.tolist() != ref.cyclic(1000, 16, seed, step):
                failures.append((seed, step))

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
