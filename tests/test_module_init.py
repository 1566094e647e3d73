"""Initialisation rules shared by the three extension modules."""

import importlib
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

