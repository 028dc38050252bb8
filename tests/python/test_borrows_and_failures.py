"""Read borrows in the shared registry, the failure boundary, a missing NumPy, and reference counts."""

import contextlib
import json
import re
import sys
import textwrap
import threading

import numpy as np
import pytest

import stripemark
from scan_paths import serpentine

f = stripemark.annotate_scanlines

def internal_failure_class(exception):
    """Checks the properties every internal failure shares and returns its class."""
    assert isinstance(exception, BaseException)
    # A handler for Exception must not swallow it.
    assert not isinstance(exception, Exception)
    assert type(exception).__bases__ == (BaseException,)
    assert len(exception.args) == 1 and isinstance(exception.args[0], str)
    return type(exception)


@contextlib.contextmanager
def write_borrowed(testing_module, array):
    testing_module.take_write_borrow(array)
    try:
        yield array
    finally:
        testing_module.release_write_borrow(array)


@pytest.fixture
def registry(testing_module):
    """The test module, checked to leave the registry empty as it found it."""
    assert testing_module.active_borrows() == 0
    yield testing_module
    assert testing_module.active_borrows() == 0


def serpentine_arrays():
    return tuple(np.array(values, np.float64) for values in serpentine(6))


# (name, dtype, the call's arguments from the held array and a free array of equal length, what the call
# does once the writer has let go)
REFUSED_CALLS = [
    ("held as x", np.float64, lambda held, free: (held, free), None),
    ("held as y", np.float64, lambda held, free: (free, held), None),
    ("held as both", np.float64, lambda held, free: (held, held), None),
    ("held float32 as y", np.float32, lambda held, free: (free, held), None),
    ("view of held as x", np.float64, lambda held, free: (held[:], free), None),
    ("view of a view of held as y", np.float64, lambda held, free: (free[1:], held[1:][:]), None),
    ("reshaped view of held", np.float64, lambda held, free: (held.reshape(1, -1)[0], free), None),
    # x passes the float64 test and is borrowed before the mismatched y is looked at, so the refusal
    # decides while the writer holds x.
    ("held float64 x, float32 y", np.float64, lambda held, free: (held, free.astype(np.float32)), TypeError),
    # y is tested, and borrowed, even after x has failed its test.
    ("list x, held y", np.float64, lambda held, free: (list(free), held), TypeError),
]


@pytest.mark.parametrize(("dtype", "arguments", "afterwards"), [c[1:] for c in REFUSED_CALLS],
                         ids=[c[0] for c in REFUSED_CALLS])
def test_write_borrowed_array_is_refused(registry, capfd, dtype, arguments, afterwards):
    held, free = (a.astype(dtype) for a in serpentine_arrays())
    with write_borrowed(registry, held):
        with pytest.raises(BaseException) as caught:
            f(*arguments(held, free))
        internal_failure_class(caught.value)
        assert re.search(r"already borrowed", str(caught.value))
        # Whatever the call borrowed before the refusal has been given back; only the writer remains.
        assert registry.active_borrows() == 1
        assert str(caught.value) in capfd.readouterr().err
    # Released by the writer, the same call goes through.
    if afterwards is None:
        assert f(*arguments(held, free)).dtype == np.int32
    else:
        with pytest.raises(afterwards):
            f(*arguments(held, free))


def test_writer_on_a_view_blocks_its_base(registry):
    base, y = serpentine_arrays()
    view = base[:]
    with write_borrowed(registry, view):
        with pytest.raises(BaseException, match="already borrowed"):
            f(base, y)
    assert f(base, y).tolist() == f(base.copy(), y).tolist()


def test_unrelated_array_is_not_blocked(registry):
    x, y = serpentine_arrays()
    expected = f(x, y).tolist()
    with write_borrowed(registry, x.copy()):
        assert f(x, y).tolist() == expected


def test_refusals_raise_one_class(registry, capfd):
    x, y = serpentine_arrays()
    x32, y32 = x.astype(np.float32), y.astype(np.float32)
    classes = set()
    for held, call in [(x, lambda: f(x, y)), (y32, lambda: f(x32, y32)), (x, lambda: f(x=y, y=x))]:
        with write_borrowed(registry, held):
            with pytest.raises(BaseException) as refused:
                call()
        classes.add(internal_failure_class(refused.value))
    capfd.readouterr()
    assert len(classes) == 1


NO_BORROW_LEFT = [
    ("success", lambda x, y: f(x, y)),
    ("same array twice", lambda x, y: f(x, x)),
    ("mixed element types", lambda x, y: f(x, y.astype(np.float32))),
    ("float64 x, list y", lambda x, y: f(x, list(y))),
    ("float32 x, 2-D y", lambda x, y: f(x.astype(np.float32), y.astype(np.float32).reshape(1, -1))),
    ("length mismatch", lambda x, y: f(x, y[:-1])),
    ("x not contiguous", lambda x, y: f(x[::-1], y)),
    ("y not contiguous", lambda x, y: f(x[::2].copy(), y[::2])),
    ("binding failure", lambda x, y: f(x, y, x)),
]


@pytest.mark.parametrize("call", [c[1] for c in NO_BORROW_LEFT], ids=[c[0] for c in NO_BORROW_LEFT])
def test_no_borrow_outlives_a_call(registry, call):
    x, y = serpentine_arrays()
    with contextlib.suppress(TypeError, ValueError):
        call(x, y)
    assert registry.active_borrows() == 0
    # Nothing left behind blocks a writer either.
    with write_borrowed(registry, x), write_borrowed(registry, y):
        pass


# --- the failure boundary ------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    ("kind", "message"),
    [("internal", "forced internal failure"), ("std", "forced standard exception")],
)
def test_boundary_turns_failures_into_the_internal_exception(testing_module, capfd, kind, message):
    with pytest.raises(BaseException) as caught:
        testing_module.fail_inside_boundary(kind)
    internal_failure_class(caught.value)
    assert caught.value.args == (message,)
    report = capfd.readouterr().err
    assert message in report
    # The report names the failing thread and a source location.
    assert str(threading.get_ident()) in report
    assert re.search(r"[\w.-]+\.(cpp|hpp|cc|h):\d+", report)


def test_failures_without_text_get_one_fixed_text(testing_module, capfd):
    messages = {}
    for kind in ("empty", "foreign"):
        with pytest.raises(BaseException) as caught:
            testing_module.fail_inside_boundary(kind)
        internal_failure_class(caught.value)
        messages[kind] = caught.value.args[0]
        assert messages[kind] and messages[kind].strip() == messages[kind]
        assert messages[kind] in capfd.readouterr().err
    assert messages["empty"] == messages["foreign"]


def test_python_errors_pass_the_boundary_unchanged(testing_module):
    with pytest.raises(KeyError) as caught:
        testing_module.fail_inside_boundary("python")
    assert type(caught.value) is KeyError
    assert caught.value.args == ("forced Python error",)


# --- NumPy missing -------------------------------------------------------------------------------------------------

BLOCKERS = {
    "meta_path finder": """
        class BlockNumPy:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None
        sys.meta_path.insert(0, BlockNumPy())
    """,
    "None in sys.modules": """
        sys.modules["numpy"] = None
    """,
}

NUMPY_MISSING_SNIPPET = """
import json, sys
{blocker}
import stripemark

def outcome(call):
    try:
        call()
    except BaseException as failure:
        return {{"type": type(failure).__name__, "message": str(failure),
                 "is_exception": isinstance(failure, Exception),
                 "bases": [base.__name__ for base in type(failure).__bases__]}}
    return None

print(json.dumps({{
    # Binding needs no NumPy, so its errors come first.
    "binding": outcome(lambda: stripemark.annotate_scanlines()),
    "first": outcome(lambda: stripemark.annotate_scanlines([1.0], [2.0])),
    "second": outcome(lambda: stripemark.annotate_scanlines([1.0], [2.0])),
}}))
"""


@pytest.mark.parametrize("blocker", BLOCKERS.values(), ids=BLOCKERS.keys())
def test_missing_numpy_is_an_internal_failure(run_python, blocker):
    completed = run_python(NUMPY_MISSING_SNIPPET.format(blocker=textwrap.dedent(blocker)))
    result = json.loads(completed.stdout)
    assert result["binding"] == {
        "type": "TypeError",
        "message": "annotate_scanlines() missing 2 required positional arguments: 'x' and 'y'",
        "is_exception": True,
        "bases": ["Exception"],
    }
    for call in ("first", "second"):
        failure = result[call]
        assert failure["message"].startswith("Failed to access NumPy array API capsule"), failure
        # The underlying error follows the fixed start.
        assert "numpy" in failure["message"][len("Failed to access NumPy array API capsule"):]
        assert failure["is_exception"] is False
        assert failure["bases"] == ["BaseException"]
    assert "Failed to access NumPy array API capsule" in completed.stderr


# --- reference counts ----------------------------------------------------------------------------------------------

INTERNAL = "internal failure"


def outcome_of(call):
    """What call raised, reduced to a class or INTERNAL, so that no traceback keeps the arguments alive."""
    try:
        call()
    except (TypeError, ValueError) as failure:
        return type(failure)
    except BaseException as failure:
        internal_failure_class(failure)
        return INTERNAL
    return None


REFCOUNT_CALLS = [
    ("success", None, lambda x, y, held: f(x, y)),
    ("success by keyword", None, lambda x, y, held: f(y=y, x=x)),
    ("same array twice", None, lambda x, y, held: f(x, x)),
    ("binding: too many", TypeError, lambda x, y, held: f(x, y, x)),
    ("binding: multiple values", TypeError, lambda x, y, held: f(x, y, x=x)),
    ("binding: unexpected keyword", TypeError, lambda x, y, held: f(x, y, z=y)),
    # x passes the float64 test, is borrowed and referenced, and must be let go for the float32 test.
    ("mixed element types", TypeError, lambda x, y, held: f(x, y.astype(np.float32))),
    ("length mismatch", ValueError, lambda x, y, held: f(x, y[:-1])),
    ("x not contiguous", ValueError, lambda x, y, held: f(x[::-1], y)),
    ("y not contiguous", ValueError, lambda x, y, held: f(x, y[::-1])),
    # These two need a writer holding `held`.
    ("borrow of y refused", INTERNAL, lambda x, y, held: f(x, held)),
    ("borrow of x refused", INTERNAL, lambda x, y, held: f(held, y)),
]


@pytest.mark.parametrize(("expected", "call"), [c[1:] for c in REFCOUNT_CALLS], ids=[c[0] for c in REFCOUNT_CALLS])
def test_reference_counts_are_unchanged(request, capfd, expected, call):
    x, y = serpentine_arrays()
    held = x.copy()
    before = (sys.getrefcount(x), sys.getrefcount(y), sys.getrefcount(held))
    writer = contextlib.nullcontext()
    if expected is INTERNAL:
        writer = write_borrowed(request.getfixturevalue("testing_module"), held)
    with writer:
        for _ in range(3):
            assert outcome_of(lambda: call(x, y, held)) == expected
    capfd.readouterr()
    assert (sys.getrefcount(x), sys.getrefcount(y), sys.getrefcount(held)) == before


def test_result_is_referenced_only_by_the_caller():
    x, y = serpentine_arrays()
    ids = f(x, y)
    # A new array that a call returns into a local of this frame, as the result is. What
    # getrefcount reports for a local depends on the interpreter (3.14 passes it on borrowed,
    # so a sole name counts 1, not 2), but a reference the module kept would count once more.
    plain = np.full(len(x), -1, dtype=np.int32)
    assert sys.getrefcount(ids) == sys.getrefcount(plain)
