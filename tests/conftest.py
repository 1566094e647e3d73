"""Shared fixtures of the store tests: an executor, store paths and stores of every codec."""

import numpy as np
import pytest

CODECS = {"raw": 0, "zstd": 1, "zstd_dict": 2}
SCHEMA = np.frombuffer(b'{"kind": "test"}', np.uint8)


def training_samples(count=64, seed=7):
    """Sample records with shared structure, enough for the zstd trainer."""
    rng = np.random.default_rng(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta"]
    samples = [b" ".join(rng.choice(words, 40)) + bytes(rng.integers(0, 4, 16, dtype=np.uint8))
               for _ in range(count)]
    return (np.frombuffer(b"".join(samples), np.uint8),
            np.array([len(s) for s in samples], np.uint64))


def pytest_addoption(parser):
    parser.addoption("--read-path", choices=("ring", "plain"), default="ring",
                     help="how the installed modules' gathers must read: 'ring' (through io_uring "
                          "wherever the kernel and the file system allow it) or 'plain' (modules "
                          "built without io_uring)")


@pytest.fixture(scope="session")
def read_path(request):
    return request.config.getoption("--read-path")


@pytest.fixture(scope="session")
def store_module():
    return pytest.importorskip("vantrel._store", exc_type=ImportError)


@pytest.fixture(scope="session")
def trained_dict(store_module):
    samples, sizes = training_samples()
    return np.frombuffer(store_module.build_dict(samples, sizes, 4096), np.uint8)


@pytest.fixture
def executor(store_module):
    ex = store_module.Executor(4)
    yield ex
    ex.close()


@pytest.fixture
def path(tmp_path):
    """A bytes path where no store exists yet."""
    return bytes(tmp_path / "store")


@pytest.fixture
def make_store(store_module, executor, path, trained_dict):
    """make_store(codec, data_shards=3, path=None) -> a new writable Store."""
    made = []

    def make(codec, data_shards=3, where=None):
        codec = CODECS.get(codec, codec)
        dict_data = trained_dict if codec == 2 else np.zeros(0, np.uint8)
        st = store_module.Store.create(executor, where or path, codec, data_shards, dict_data,
                                       SCHEMA)
        made.append(st)
        return st

    yield make
    for st in made:
        st.close(False)


@pytest.fixture
def reopen(store_module, executor, path):
    """reopen(store, where=None) -> the store synced, closed and opened read-only."""
    opened = []

    def again(st, where=None):
        st.close(True)
        ro, _ = store_module.Store.open(executor, where or path)
        opened.append(ro)
        return ro

    yield again
    for st in opened:
        st.close(False)


@pytest.fixture(params=list(CODECS))
def codec(request):
    return request.param


@pytest.fixture
def shrink_during_empty(store_module, monkeypatch):
    """shrink_during_empty(array): the module's next numpy.empty call first shrinks `array` in place,
    as code run by that call (a finalizer, another thread) could."""

    class ShrinkingNumpy:
        def __init__(self, victim):
            self.victim = victim

        def __getattr__(self, name):
            return getattr(np, name)

        def empty(self, *args, **kwargs):
            if self.victim is not None:
                self.victim.resize(1, refcheck=False)
                self.victim = None
            return np.empty(*args, **kwargs)

    def arm(array):
        monkeypatch.setattr(store_module, "np", ShrinkingNumpy(array))

    return arm
