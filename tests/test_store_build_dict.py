"""build_dict: the engine's refusals, argument order, and the trained dictionary in use."""

import traceback

import numpy as np
import pytest

_store = pytest.importorskip("vantrel._store", exc_type=ImportError)
from conftest import SCHEMA, training_samples  # noqa: E402


def test_trains_a_dictionary_within_target():
    samples, sizes = training_samples()
    d = _store.build_dict(samples=samples, sizes=sizes, target=1024)
    assert type(d) is bytes and 0 < len(d) <= 1024


SAMPLES, SIZES = training_samples()


@pytest.mark.parametrize("samples, sizes, target", [
    (SAMPLES, SIZES[:-1], 4096),                                  # lengths short of the samples
    (SAMPLES, np.append(SIZES[:-1], SIZES[-1] + 1).astype(np.uint64), 4096),  # one byte too many
    (SAMPLES, np.zeros(0, np.uint64), 4096),
    (SAMPLES, SIZES, 255),
    (SAMPLES, SIZES, 0),
    (SAMPLES[:int(SIZES[:6].sum())], SIZES[:6], 4096),            # 6 samples are too few
])
def test_training_failures(samples, sizes, target):
    with pytest.raises(_store.PellarkError) as info:
        _store.build_dict(samples, sizes, target)
    assert info.value.code == -9
    assert str(info.value) == "zstd dictionary training failed (too few or too small samples)"
    assert "vantrel._store.build_dict" in [
        f.name for f in traceback.extract_tb(info.value.__traceback__)]


@pytest.mark.parametrize("samples, sizes, target, error, message", [
    (None, None, -1, OverflowError, "can't convert negative value to size_t"),
    (SAMPLES, SIZES, "big", TypeError, "an integer is required"),
    ([1, 2], SIZES, 4096, TypeError,
     "Argument 'samples' has incorrect type (expected numpy.ndarray, got list)"),
    (SAMPLES, SIZES.tolist(), 4096, TypeError,
     "Argument 'sizes' has incorrect type (expected numpy.ndarray, got list)"),
    (None, SIZES, 4096, TypeError, "samples must be a numpy.ndarray, not None"),
    (SAMPLES, None, 4096, TypeError, "sizes must be a numpy.ndarray, not None"),
    (np.zeros((8, 8), np.uint8)[:, :4], SIZES, 4096, ValueError, "samples must be C-contiguous"),
    (SAMPLES, SIZES.astype(np.uint32), 4096, TypeError,
     "sizes must hold 8-byte integer sample lengths (uint64)"),
    (SAMPLES, -SIZES.astype(np.int64), 4096, ValueError, "sizes holds a negative value"),
])
def test_refusals(samples, sizes, target, error, message):
    with pytest.raises(error) as info:
        _store.build_dict(samples, sizes, target)
    assert str(info.value) == message


def test_signed_lengths_are_accepted():
    assert len(_store.build_dict(SAMPLES, SIZES.astype(np.int64), 2048)) <= 2048


def test_dictionary_store_round_trip(executor, path, trained_dict):
    st = _store.Store.create(executor, path, 2, 2, trained_dict, SCHEMA)
    records = SAMPLES[:60 * 16].reshape(16, 60)
    st.dense_append(records, 60)
    st.close(True)
    ro, _ = _store.Store.open(executor, path)
    out = np.zeros_like(records)
    ro.dense_gather(np.arange(16, dtype=np.uint64), out, 60)
    assert np.array_equal(out, records)
    ro.close(False)


def test_sizes_resized_while_the_call_runs_python_are_refused(shrink_during_empty):
    samples, sizes = training_samples()
    sizes = sizes.copy()
    shrink_during_empty(sizes)
    with pytest.raises(ValueError, match="^sizes changed size during the call$"):
        _store.build_dict(samples, sizes, 1024)
