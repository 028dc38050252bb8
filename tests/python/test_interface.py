"""The Python face of stripemark: module attributes, argument binding, accepted arrays, validation and the result."""

import inspect
import json
import sysconfig
import types

import numpy as np
import pytest

import stripemark
from scan_paths import serpentine, serpentine_ids

f = stripemark.annotate_scanlines

MODULE_DOC = "A library for processing and annotating raster scanlines in powder bed fusion data."

FULL_DOCSTRING = (
    "annotate_scanlines(x, y)\n"
    "--\n"
    "\n"
    "Annotate in-memory scanline data from 1D x and y coordinate arrays.\n"
    "\n"
    "Args:\n"
    "    x (ndarray): 1D numpy array of x-coordinates (float32 or float64).\n"
    "    y (ndarray): 1D numpy array of y-coordinates (float32 or float64).\n"
    "\n"
    "Returns:\n"
    "    ndarray: 1D numpy array of scanline_id assignments (int32)."
)
SIGNATURE_HEADER = "annotate_scanlines(x, y)\n--\n\n"

WRONG_ARRAYS = "x and y must both be 1D numpy arrays of float64 or float32 type"


# Six hatches of five points: 2 to 4 become scanlines 1 to 3.
SERPENTINE_IDS = serpentine_ids(6)


@pytest.fixture(params=[np.float64, np.float32], ids=["float64", "float32"])
def dtype(request):
    return request.param


@pytest.fixture
def path(dtype):
    xs, ys = serpentine(6)
    return np.array(xs, dtype), np.array(ys, dtype)


# --- module definition ---------------------------------------------------------------------------------------------


def test_module_attributes():
    assert stripemark.__doc__ == MODULE_DOC
    assert type(stripemark.__all__) is list
    assert stripemark.__all__ == ["annotate_scanlines"]
    assert [name for name in dir(stripemark) if not name.startswith("_")] == ["annotate_scanlines"]


def test_function_attributes():
    assert isinstance(f, types.BuiltinFunctionType)
    assert f.__name__ == "annotate_scanlines"
    assert f.__module__ == "stripemark"
    # The module is passed as self when the function is created, but METH_STATIC hides it.
    assert f.__self__ is None
    assert f.__text_signature__ == "(x, y)"
    assert len(FULL_DOCSTRING) == 319
    assert f.__doc__ == FULL_DOCSTRING[len(SIGNATURE_HEADER):]
    assert f.__doc__.startswith("Annotate in-memory scanline data from 1D x and y coordinate arrays.")


def test_signature():
    signature = inspect.signature(f)
    assert str(signature) == "(x, y)"
    assert [(p.name, p.kind, p.default) for p in signature.parameters.values()] == [
        ("x", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("y", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
    ]


def test_import_keeps_gil_off_and_numpy_out(run_python):
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip("the GIL can only stay off in a free-threaded build")
    completed = run_python(
        """
        import json, sys
        import stripemark
        print(json.dumps({"gil": sys._is_gil_enabled(), "numpy": "numpy" in sys.modules,
                          "all": stripemark.__all__}))
        """
    )
    assert json.loads(completed.stdout) == {"gil": False, "numpy": False, "all": ["annotate_scanlines"]}
    # Loading a module that does not declare itself GIL-free prints a RuntimeWarning.
    assert completed.stderr == ""


def test_first_call_keeps_gil_off(run_python):
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip("the GIL can only stay off in a free-threaded build")
    completed = run_python(
        """
        import json, sys
        import numpy as np
        import stripemark
        ids = stripemark.annotate_scanlines(np.zeros(3), np.zeros(3))
        print(json.dumps({"gil": sys._is_gil_enabled(), "ids": ids.tolist()}))
        """
    )
    assert json.loads(completed.stdout) == {"gil": False, "ids": [-1, -1, -1]}


# --- argument binding ----------------------------------------------------------------------------------------------

A = np.zeros(3)

BINDING_FAILURES = [
    ("three positional", (A, A, A), {}, "annotate_scanlines() takes 2 positional arguments but 3 were given"),
    ("four positional", (A, A, A, A), {}, "annotate_scanlines() takes 2 positional arguments but 4 were given"),
    # The count is checked before any keyword is looked at.
    ("three positional and x", (A, A, A), {"x": A}, "annotate_scanlines() takes 2 positional arguments but 3 were given"),
    ("three positional and z", (A, A, A), {"z": A}, "annotate_scanlines() takes 2 positional arguments but 3 were given"),
    ("positional x and keyword x", (A,), {"x": A}, "annotate_scanlines() got multiple values for argument 'x'"),
    ("two positional and keyword y", (A, A), {"y": A}, "annotate_scanlines() got multiple values for argument 'y'"),
    ("two positional and keyword z", (A, A), {"z": A}, "annotate_scanlines() got an unexpected keyword argument 'z'"),
    # Keywords are examined in order; the first failing one decides, before missing slots are counted.
    ("unexpected before multiple", (A,), {"z": A, "x": A}, "annotate_scanlines() got an unexpected keyword argument 'z'"),
    ("multiple before unexpected", (A,), {"x": A, "z": A}, "annotate_scanlines() got multiple values for argument 'x'"),
    ("unexpected before missing", (), {"x": A, "X": A}, "annotate_scanlines() got an unexpected keyword argument 'X'"),
    ("x alone", (A,), {}, "annotate_scanlines() missing 1 required positional argument: 'y'"),
    ("keyword x alone", (), {"x": A}, "annotate_scanlines() missing 1 required positional argument: 'y'"),
    ("keyword y alone", (), {"y": A}, "annotate_scanlines() missing 1 required positional argument: 'x'"),
    ("no arguments", (), {}, "annotate_scanlines() missing 2 required positional arguments: 'x' and 'y'"),
    # Binding comes before the array tests: these values would fail those too.
    ("binding before type test", ([1.0], "y", None), {}, "annotate_scanlines() takes 2 positional arguments but 3 were given"),
    ("missing before type test", ("x",), {}, "annotate_scanlines() missing 1 required positional argument: 'y'"),
]


@pytest.mark.parametrize(("args", "kwargs", "message"), [case[1:] for case in BINDING_FAILURES],
                         ids=[case[0] for case in BINDING_FAILURES])
def test_binding_failures(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        f(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert caught.value.args == (message,)


BINDING_FORMS = {
    "positional": lambda x, y: f(x, y),
    "keywords": lambda x, y: f(x=x, y=y),
    "keywords reversed": lambda x, y: f(y=y, x=x),
    "mixed": lambda x, y: f(x, y=y),
}


@pytest.mark.parametrize("call", BINDING_FORMS.values(), ids=BINDING_FORMS.keys())
def test_binding_forms_agree(path, call):
    assert call(*path).tolist() == SERPENTINE_IDS


@pytest.mark.parametrize("call", BINDING_FORMS.values(), ids=BINDING_FORMS.keys())
def test_each_argument_lands_in_its_own_slot(call):
    # The mismatch message names x's length first, so it shows which slot each value reached.
    with pytest.raises(ValueError, match="^Input x and y length mismatch: 3 vs 4$"):
        call(np.zeros(3), np.zeros(4))


# --- accepted and refused arrays -----------------------------------------------------------------------------------

F64 = np.arange(4.0)
F32 = np.arange(4.0, dtype=np.float32)

REFUSED = [
    ("list", [0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.0]),
    ("tuple", (0.0, 1.0, 2.0, 3.0), (0.0, 1.0, 2.0, 3.0)),
    ("python float", 1.0, 1.0),
    ("numpy scalar", np.float64(1.0), np.float64(1.0)),
    ("0-D arrays", np.array(1.0), np.array(1.0)),
    ("2-D arrays", np.zeros((2, 2)), np.zeros((2, 2))),
    ("2-D single row", np.zeros((1, 4)), np.zeros((1, 4))),
    ("int64", np.arange(4), np.arange(4)),
    ("int32", np.arange(4, dtype=np.int32), np.arange(4, dtype=np.int32)),
    ("float16", F64.astype(np.float16), F64.astype(np.float16)),
    ("byte-swapped float64", F64.astype(F64.dtype.newbyteorder()), F64.astype(F64.dtype.newbyteorder())),
    ("byte-swapped float32", F32.astype(F32.dtype.newbyteorder()), F32.astype(F32.dtype.newbyteorder())),
    ("float64 x, float32 y", F64, F32),
    ("float32 x, float64 y", F32, F64),
    ("memoryview", memoryview(F64), memoryview(F64)),
    ("bytes", F64.tobytes(), F64.tobytes()),
    ("None", None, None),
    ("good x, list y", F64, [0.0, 1.0, 2.0, 3.0]),
    ("list x, good y", [0.0, 1.0, 2.0, 3.0], F32),
    ("good x, 2-D y", F64, np.zeros((4, 1))),
    ("byte-swapped x, good y", F64.astype(F64.dtype.newbyteorder()), F64),
]


@pytest.mark.parametrize(("x", "y"), [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_refused_arrays(x, y):
    with pytest.raises(TypeError) as caught:
        f(x, y)
    assert type(caught.value) is TypeError
    assert caught.value.args == (WRONG_ARRAYS,)


def test_refusal_comes_before_validation():
    # A length mismatch and a non-contiguous view would be ValueErrors, but the element types are checked first.
    with pytest.raises(TypeError, match="^x and y must both be"):
        f(np.zeros(3), np.zeros(8, np.float32)[::2])


def test_read_only_float32_pair():
    x, y = (np.array(v, np.float32) for v in serpentine(6))
    x.flags.writeable = False
    y.flags.writeable = False
    assert f(x, y).tolist() == SERPENTINE_IDS


def test_same_array_as_x_and_y(dtype):
    # Two read borrows of one array must not conflict. Back and forth along the diagonal
    # reverses at every point, so the ids are not all -1.
    values = np.array([0, 1, 0, 1, 0, 1, 0], dtype)
    ids = f(values, values)
    assert ids.tolist() == f(values, values.copy()).tolist()
    assert ids.max() > 0


def non_owning_view(values):
    padded = np.full(len(values) + 6, 1e6, values.dtype)
    padded[3:-3] = values
    return padded[3:-3]


def unaligned(values):
    buffer = bytearray(values.nbytes + 1)
    view = np.frombuffer(buffer, values.dtype, len(values), offset=1)
    view[:] = values
    return view


def unaligned_read_only(values):
    return np.frombuffer(b"\0" + values.tobytes(), values.dtype, len(values), offset=1)


class Tagged(np.ndarray):
    pass


@pytest.mark.parametrize(
    "make",
    [
        non_owning_view,
        unaligned,
        unaligned_read_only,
        lambda values: values.view(Tagged),
        # Another descriptor object that NumPy judges equivalent.
        lambda values: values.view(np.dtype(values.dtype, metadata={"unit": "mm"})),
    ],
    ids=["non-owning view", "unaligned", "unaligned read-only", "ndarray subclass", "equivalent descriptor"],
)
def test_accepted_layouts_give_the_same_ids(path, make):
    x, y = (make(v) for v in path)
    if make in (unaligned, unaligned_read_only):
        # Only a misaligned buffer makes this case meaningful.
        assert not x.flags.aligned and not y.flags.aligned
    ids = f(x, y)
    assert type(ids) is np.ndarray
    assert ids.tolist() == SERPENTINE_IDS
    # Mixing a rearranged array with a plain one is fine too.
    assert f(x, path[1]).tolist() == SERPENTINE_IDS


# --- validation order ----------------------------------------------------------------------------------------------

def strided(n, step, dtype=np.float64):
    return np.arange(n * abs(step), dtype=dtype)[::step]


VALIDATION = [
    ("3 vs 4", np.zeros(3), np.zeros(4), "Input x and y length mismatch: 3 vs 4"),
    ("4 vs 3", np.zeros(4), np.zeros(3), "Input x and y length mismatch: 4 vs 3"),
    ("0 vs 1", np.zeros(0), np.zeros(1), "Input x and y length mismatch: 0 vs 1"),
    ("1000 vs 999 float32", np.zeros(1000, np.float32), np.zeros(999, np.float32),
     "Input x and y length mismatch: 1000 vs 999"),
    ("mismatch before x contiguity", strided(3, 2), np.zeros(4), "Input x and y length mismatch: 3 vs 4"),
    ("mismatch before y contiguity", np.zeros(4), strided(3, -1), "Input x and y length mismatch: 4 vs 3"),
    ("mismatch, both strided", strided(2, 2), strided(3, 2), "Input x and y length mismatch: 2 vs 3"),
    ("x every second", strided(5, 2), np.zeros(5), "x array must be contiguous"),
    ("x reversed", strided(5, -1), np.zeros(5), "x array must be contiguous"),
    ("x zero stride", np.broadcast_to(np.float64(1.0), (5,)), np.zeros(5), "x array must be contiguous"),
    ("x float32 strided", strided(5, 2, np.float32), np.zeros(5, np.float32), "x array must be contiguous"),
    ("x before y", strided(5, 2), strided(5, -1), "x array must be contiguous"),
    ("y every second", np.zeros(5), strided(5, 2), "y array must be contiguous"),
    ("y reversed float32", np.zeros(5, np.float32), strided(5, -1, np.float32), "y array must be contiguous"),
    ("y column of a matrix", np.zeros(5), np.zeros((5, 3))[:, 1], "y array must be contiguous"),
]


@pytest.mark.parametrize(("x", "y", "message"), [case[1:] for case in VALIDATION], ids=[case[0] for case in VALIDATION])
def test_validation_errors(x, y, message):
    with pytest.raises(ValueError) as caught:
        f(x, y)
    assert type(caught.value) is ValueError
    assert caught.value.args == (message,)


@pytest.mark.parametrize(
    ("x", "y"),
    [
        (np.zeros(0), np.zeros(0)),
        (strided(0, 2), strided(0, -1)),
        (np.zeros((0, 3))[:, 0], np.zeros(0)),
    ],
    ids=["plain", "strided", "column of an empty matrix"],
)
def test_empty_input_gives_empty_int32(x, y):
    ids = f(x, y)
    assert type(ids) is np.ndarray
    assert ids.shape == (0,)
    assert ids.dtype == np.int32


def test_empty_float32():
    ids = f(np.zeros(0, np.float32), np.zeros(0, np.float32))
    assert ids.shape == (0,) and ids.dtype == np.int32


@pytest.mark.parametrize("step", [2, -1, 7], ids=["every second", "reversed", "stride 7"])
def test_single_point_views_are_contiguous(dtype, step):
    assert f(strided(1, step, dtype), strided(1, -step, dtype)).tolist() == [-1]


# --- the result array ----------------------------------------------------------------------------------------------

def test_result_array_properties(path):
    ids = f(*path)
    assert type(ids) is np.ndarray
    assert ids.dtype == np.dtype(np.int32)
    assert ids.dtype.isnative
    assert ids.shape == (len(path[0]),)
    assert ids.flags.owndata
    assert ids.base is None
    assert ids.flags.writeable
    assert ids.flags.c_contiguous
    assert ids.flags.aligned


def test_result_is_a_fresh_array_each_call(path):
    first = f(*path)
    first[:] = 99
    second = f(*path)
    assert second.tolist() == SERPENTINE_IDS
    assert not np.shares_memory(first, second)
    assert not np.shares_memory(first, path[0]) and not np.shares_memory(first, path[1])


@pytest.mark.parametrize(
    "values",
    [serpentine(6), ([np.nan, np.inf, -np.inf, 0.0, -0.0], [-0.0, np.nan, 1e300, -np.inf, 5e-324])],
    ids=["serpentine", "special values"],
)
def test_inputs_are_not_modified(dtype, values):
    with np.errstate(over="ignore", under="ignore"):
        x, y = (np.array(v, dtype) for v in values)
    before = (x.tobytes(), y.tobytes(), x.flags.writeable, y.flags.writeable)
    f(x, y)
    f(x=y, y=x)
    assert (x.tobytes(), y.tobytes(), x.flags.writeable, y.flags.writeable) == before
