"""Initialisation rules shared by the three extension modules."""

import importlib
import subprocess
import sys

import pytest

MODULES = ["vantrel._sampler", "vantrel._store", "vantrel._dlpack"]


@pytest.fixture(params=MODULES)
def module(request):
    return pytest.importorskip(request.param)


def test_second_interpreter_is_refused(module):
    _interpreters = pytest.importorskip("_interpreters")
    interp = _interpreters.create("legacy")
    try:
        failure = _interpreters.exec(interp, f"import {module.__name__}")
    finally:
        _interpreters.destroy(interp)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert failure.msg == ("Interpreter change detected - this module can only be loaded into one "
                           "interpreter per process.")


def test_reimport_gives_the_same_module_and_keeps_edits(module):
    module.__dict__["_edited_by_test"] = 1
    try:
        del sys.modules[module.__name__]
        again = importlib.import_module(module.__name__)
        assert again is module
        assert again._edited_by_test == 1
    finally:
        del module.__dict__["_edited_by_test"]



def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def init_entries(tb):
    """Source of an expression listing the "init" entries of the traceback `tb`."""
    return (f"[(f.name, f.filename) for f in traceback.extract_tb({tb})"
            " if f.name.startswith('init ')]")


# The traceback entries that a failed re-initialisation carries: _store names its
# initialisation only for failures from its NumPy import on.
REINIT = [
    ("vantrel._sampler", [("init vantrel._sampler", "vantrel/_sampler")]),
    ("vantrel._dlpack", [("init vantrel._dlpack", "vantrel/_dlpack")]),
    ("vantrel._store", []),
]


@pytest.mark.parametrize("name, entries", REINIT)
def test_executing_a_second_module_object_is_refused(name, entries):
    # Both objects are made before either is executed, so the second is a new module.
    result = run_python(
        "import importlib, importlib.util, traceback\n"
        f"spec = importlib.util.find_spec({name!r})\n"
        "first, second = spec.loader.create_module(spec), spec.loader.create_module(spec)\n"
        "assert first is not second\n"
        "spec.loader.exec_module(first)\n"
        "try:\n"
        "    spec.loader.exec_module(second)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
        f"    print({init_entries('e.__traceback__')})\n"
        f"print(importlib.import_module({name!r}) is first)\n")
    assert result.returncode == 0, result.stderr
    short = name.split(".")[1]
    assert result.stdout.splitlines() == [
        f"Module '{short}' has already been imported. Re-initialisation is not supported.",
        repr(entries), "True"]


@pytest.mark.parametrize("name", MODULES)
def test_import_without_numpy_names_the_initialisation_and_can_be_retried(name):
    short = name.split(".")[1]
    result = run_python(
        "import importlib, sys, traceback\n"
        "sys.modules['numpy'] = None\n"
        "try:\n"
        f"    importlib.import_module({name!r})\n"
        "except ImportError as e:\n"
        f"    print({init_entries('e.__traceback__')})\n"
        "del sys.modules['numpy']\n"
        f"sys.modules.pop({name!r}, None)\n"
        f"print(importlib.import_module({name!r}).__name__)\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        repr([(f"init {name}", f"vantrel/{short}")]), name]
