"""The _dlpack module: namespace, constants, function objects, initialisation."""

import inspect
import pickle
import subprocess
import sys

import numpy as np
import pytest

from vantrel import _dlpack
from vantrel._dlpack import DLTensor

DEVICE_TYPES = [
    ("kDLCPU", 1), ("kDLCUDA", 2), ("kDLCUDAHost", 3), ("kDLOpenCL", 4), ("kDLVulkan", 7),
    ("kDLMetal", 8), ("kDLVPI", 9), ("kDLROCM", 10), ("kDLROCMHost", 11), ("kDLExtDev", 12),
    ("kDLCUDAManaged", 13), ("kDLOneAPI", 14), ("kDLWebGPU", 15), ("kDLHexagon", 16),
]


def test_namespace_in_order():
    names = [n for n in vars(_dlpack) if not (n.startswith("__") and n.endswith("__"))
             or n == "__pyx_unpickle_DLTensor"]
    assert names == ["DLTensor", "np", *[n for n, _ in DEVICE_TYPES], "_DEVICE_CODES",
                     "_dl_dtype", "__pyx_unpickle_DLTensor"]
    assert _dlpack.np is sys.modules["numpy"]


def test_device_type_constants():
    constants = [(n, v) for n, v in vars(_dlpack).items() if n.startswith("kDL")]
    assert constants == DEVICE_TYPES
    assert all(type(v) is int for _, v in constants)


FUNCTIONS = [
    (lambda: _dlpack._dl_dtype, "_dl_dtype", "_dl_dtype", "(dtype)"),
    (lambda: _dlpack.__pyx_unpickle_DLTensor, "__pyx_unpickle_DLTensor", "__pyx_unpickle_DLTensor",
     "(__pyx_type, __pyx_checksum, __pyx_state)"),
    (lambda: DLTensor._host_view, "_host_view", "DLTensor._host_view", "(self)"),
    (lambda: DLTensor.__dlpack_device__, "__dlpack_device__", "DLTensor.__dlpack_device__",
     "(self)"),
    (lambda: DLTensor.__dlpack__, "__dlpack__", "DLTensor.__dlpack__", "(self, stream=None)"),
    (lambda: DLTensor.__reduce_cython__, "__reduce_cython__", "DLTensor.__reduce_cython__",
     "(self)"),
    (lambda: DLTensor.__setstate_cython__, "__setstate_cython__", "DLTensor.__setstate_cython__",
     "(self, __pyx_state)"),
]


@pytest.mark.parametrize("get, name, qualname, signature", FUNCTIONS)
def test_function_objects(get, name, qualname, signature):
    f = get()
    assert f.__module__ == "vantrel._dlpack"
    assert (f.__name__, f.__qualname__) == (name, qualname)
    assert str(inspect.signature(f)) == signature
    assert pickle.loads(pickle.dumps(f)) is f


def test_defaults_and_docstrings():
    assert DLTensor.__dlpack__.__defaults__ == (None,)
    assert _dlpack._dl_dtype.__defaults__ is None
    assert _dlpack._dl_dtype.__doc__ == "Map a numpy dtype to its (DLDataTypeCode, bits) pair."
    assert DLTensor._host_view.__doc__ == (
        "Return the retained CPU mapping for internal synchronous I/O.")
    assert DLTensor.__dlpack_device__.__doc__ is None
    assert _dlpack.__doc__.startswith("DLPack-managed tensor: the single gather return contract.")


U8 = np.zeros(2, np.uint8)
U1 = np.dtype("u1")

# Each row calls something on a bare tensor t.
BINDING = [
    (lambda t: DLTensor(1, U8, 1), "__init__() takes at least 4 positional arguments (3 given)"),
    (lambda t: DLTensor(1, U8, 1, 0, 0, 0, 0),
     "__init__() takes at most 6 positional arguments (7 given)"),
    (lambda t: DLTensor(1, U8, 1, 0, stream=1),
     "__init__() got an unexpected keyword argument 'stream'"),
    (lambda t: DLTensor(1, U8, 1, 0, owner=1),
     "__init__() got multiple values for keyword argument 'owner'"),
    (lambda t: _dlpack._dl_dtype(), "_dl_dtype() takes exactly 1 positional argument (0 given)"),
    (lambda t: _dlpack._dl_dtype(1, 2), "_dl_dtype() takes exactly 1 positional argument (2 given)"),
    (lambda t: _dlpack._dl_dtype(U1, kind=1),
     "_dl_dtype() got an unexpected keyword argument 'kind'"),
    (lambda t: _dlpack._dl_dtype(U1, dtype=U1),
     "_dl_dtype() got multiple values for keyword argument 'dtype'"),
    (lambda t: t.__dlpack__(max_version=(1, 0)),
     "__dlpack__() got an unexpected keyword argument 'max_version'"),
    (lambda t: t.__dlpack__(None, stream=None),
     "__dlpack__() got multiple values for keyword argument 'stream'"),
    (lambda t: t.__dlpack__(None, None), "__dlpack__() takes at most 1 positional argument (2 given)"),
    (lambda t: t._host_view(1), "_host_view() takes exactly 0 positional arguments (1 given)"),
    (lambda t: t.__dlpack_device__(x=1),
     "__dlpack_device__() got an unexpected keyword argument 'x'"),
    (lambda t: t.__reduce__(1), "__reduce_cython__() takes exactly 0 positional arguments (1 given)"),
    (lambda t: t.__setstate__(), "__setstate_cython__() takes exactly 1 positional argument (0 given)"),
    (lambda t: _dlpack.__pyx_unpickle_DLTensor(DLTensor, 1),
     "__pyx_unpickle_DLTensor() takes exactly 3 positional arguments (2 given)"),
]


@pytest.mark.parametrize("call, message", BINDING)
def test_argument_binding(call, message):
    with pytest.raises(TypeError) as info:
        call(DLTensor.__new__(DLTensor))
    assert str(info.value) == message


def test_keyword_arguments_bind():
    assert _dlpack._dl_dtype(dtype=np.dtype("f4")) == (2, 32)
    t = DLTensor(owner=1, base=U8, device_type=1, device_id=0, device_pointer=0, owner_base_ptr=0)
    assert t.__dlpack__(stream=None) is not None


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def test_import_without_numpy_fails_then_succeeds_once_numpy_is_back():
    result = run_python(
        "import sys, traceback\n"
        "sys.modules['numpy'] = None\n"
        "try:\n"
        "    import vantrel._dlpack\n"
        "except ImportError as e:\n"
        "    names = [f.name for f in traceback.extract_tb(e.__traceback__)]\n"
        "    print('refused', 'init vantrel._dlpack' in names)\n"
        "del sys.modules['numpy']\n"
        "sys.modules.pop('vantrel._dlpack', None)\n"
        "import vantrel._dlpack as d\n"
        "print(d.kDLHexagon, d.DLTensor.__dlpack__.__qualname__)\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["refused True", "16 DLTensor.__dlpack__"]


# A first import that fails because NumPy cannot be imported.
FAILED_IMPORT = (
    "import sys\n"
    "sys.modules['numpy'] = None\n"
    "try:\n"
    "    import vantrel._dlpack\n"
    "except ImportError:\n"
    "    pass\n"
    "del sys.modules['numpy']\n"
)


def test_retried_import_keeps_the_pickling_aliases():
    result = run_python(
        FAILED_IMPORT +
        "from vantrel._dlpack import DLTensor as T\n"
        "print(T.__reduce__ is T.__reduce_cython__, T.__setstate__ is T.__setstate_cython__)\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True True\n"


def test_class_reached_after_a_failed_import_has_no_globals():
    # The class outlives the failed module; it must refuse, not crash.
    result = run_python(
        FAILED_IMPORT +
        "import numpy as np\n"
        "T, = [c for c in object.__subclasses__() if c.__module__ == 'vantrel._dlpack']\n"
        "try:\n"
        "    T(1, np.zeros(3), 1, 0)\n"
        "except NameError as e:\n"
        "    print(e)\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "name '_dl_dtype' is not defined\n"


def test_pickling_hooks_are_installed_on_the_class():
    assert "__reduce__" in DLTensor.__dict__ and "__setstate__" in DLTensor.__dict__
    with pytest.raises(TypeError):
        DLTensor.extra = 1
