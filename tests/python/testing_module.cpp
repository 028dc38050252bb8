// _stripemark_testing: a test-only extension that plays another native module of the
// process. It takes write borrows through the shared borrow registry and triggers failures
// inside the same failure boundary the real module uses.
#include <Python.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "core/pipeline.hpp"
#include "core/routing.hpp"
#include "core/worker_pool.hpp"
#include "module/borrows.hpp"
#include "module/failure.hpp"
#include "module/numpy_api.hpp"

namespace sm = stripemark::module;

namespace {

// Loads the NumPy API before handing out the registry table, so each borrow helper can call into
// the registry without a setup step of its own.
const sm::BorrowRegistryApi& registry() {
    sm::ensure_numpy_api();
    return sm::borrow_registry();
}

// A nonzero result from acquire_exclusive becomes a RuntimeError, and the lambda returns null, the
// Python error signal; a zero result gives None.
PyObject* take_write_borrow(PyObject*, PyObject* array) {
    return sm::run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto& api = registry();
        if (api.acquire_exclusive(api.state, array) != 0) {
            PyErr_SetString(PyExc_RuntimeError, "array is already borrowed");
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

// Any result of release_exclusive is ignored, so this returns None whenever the call comes back
// without throwing.
PyObject* release_write_borrow(PyObject*, PyObject* array) {
    return sm::run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto& api = registry();
        api.release_exclusive(api.state, array);
        Py_RETURN_NONE;
    });
}

// The registry's count reaches Python as an int through PyLong_FromLongLong.
PyObject* active_borrows(PyObject*, PyObject*) {
    return sm::run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto& api = registry();
        return PyLong_FromLongLong(api.active_borrows(api.state));
    });
}

// Throws the kind of failure named by `kind` below the boundary.
PyObject* fail_inside_boundary(PyObject*, PyObject* kind_object) {
    // A non-str argument makes PyUnicode_AsUTF8 fail with its own Python error already set, and
    // null is returned. An unknown kind returns None without throwing. For "python", the KeyError
    // is set before PythonErrorSet is thrown, so the boundary finds a pending Python error.
    return sm::run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const char* kind = PyUnicode_AsUTF8(kind_object);
        if (kind == nullptr) {
            return nullptr;
        }
        const std::string k = kind;
        if (k == "internal") {
            throw sm::InternalFailure("forced internal failure");
        }
        if (k == "std") {
            throw std::runtime_error("forced standard exception");
        }
        if (k == "empty") {
            throw std::runtime_error("");
        }
        if (k == "foreign") {
            throw 42;
        }
        if (k == "python") {
            PyErr_SetString(PyExc_KeyError, "forced Python error");
            throw sm::PythonErrorSet{};
        }
        Py_RETURN_NONE;
    });
}

// The view holds the data pointer, the first-axis length and the first-axis byte stride. For a
// contiguous float64 array of 5 elements, that is length 5 and stride 8.
template <class T>
stripemark::CoordinateView<T> view_of(PyArrayObject* array) {
    return {static_cast<const std::byte*>(PyArray_DATA(array)), static_cast<std::uint64_t>(PyArray_DIM(array, 0)),
            static_cast<std::int64_t>(PyArray_STRIDE(array, 0))};
}

// The tolerance given in T, or machine epsilon where none is given.
template <class T>
std::uint64_t turns_found(PyArrayObject* x, PyArrayObject* y, const double* tolerance) {
    // An empty input gives zero turns before any routing is built.
    if (PyArray_DIM(x, 0) == 0) {
        return 0;
    }
    // The routing uses the library's worker count and its minimum sizes for parallel segmentation
    // and consolidation, rather than fixed numbers.
    const stripemark::Routing pool{stripemark::worker_count, stripemark::parallel_segmentation_min_points,
                                   stripemark::parallel_consolidation_min_runs};
    // The double tolerance is narrowed to T. For float32 the caller has already refused values
    // above the float maximum, so the cast stays finite.
    const T tol = tolerance != nullptr ? static_cast<T>(*tolerance) : stripemark::machine_epsilon<T>;
    const stripemark::TurnSets<T> sets = stripemark::find_turns_routed(view_of<T>(x), view_of<T>(y), pool, tol);
    // Both sets are counted together: 3 turns in set_a and 2 in set_b give 5.
    return sets.set_a.size() + sets.set_b.size();
}

// stages_1_to_3(x, y[, tolerance]): stages 1 to 3 alone, routed as annotate_scanlines routes
// them, on two contiguous 1-D arrays of one float dtype, at the tolerance (a float; machine
// epsilon of the dtype where none is given); returns the number of turns found.
PyObject* stages_1_to_3(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return sm::run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        sm::ensure_numpy_api();
        // The third argument must pass PyFloat_Check, so an int tolerance such as 1 is refused
        // with TypeError rather than converted.
        if ((nargs != 2 && nargs != 3) || !PyArray_Check(args[0]) || !PyArray_Check(args[1]) ||
            (nargs == 3 && !PyFloat_Check(args[2]))) {
            PyErr_SetString(PyExc_TypeError, "stages_1_to_3(x, y[, tolerance]) takes two arrays and a float");
            return nullptr;
        }
        auto* x = reinterpret_cast<PyArrayObject*>(args[0]);
        auto* y = reinterpret_cast<PyArrayObject*>(args[1]);
        const int type = PyArray_TYPE(x);
        if (PyArray_NDIM(x) != 1 || PyArray_NDIM(y) != 1 || PyArray_TYPE(y) != type ||
            (type != NPY_DOUBLE && type != NPY_FLOAT) || !PyArray_IS_C_CONTIGUOUS(x) || !PyArray_IS_C_CONTIGUOUS(y) ||
            PyArray_DIM(x, 0) != PyArray_DIM(y, 0)) {
            PyErr_SetString(PyExc_ValueError, "stages_1_to_3 needs two contiguous 1-D arrays of one float dtype and length");
            return nullptr;
        }
        double tolerance = 0.0;
        if (nargs == 3) {
            tolerance = PyFloat_AsDouble(args[2]);
            // Finite in the dtype it is asked in (false for NaN).
            const double largest = type == NPY_DOUBLE ? std::numeric_limits<double>::max()
                                                      : static_cast<double>(std::numeric_limits<float>::max());
            // The test is negated so that any value failing both comparisons is refused. A
            // tolerance of 1e39 passes for float64 but is refused for float32, whose maximum is
            // about 3.4e38.
            if (!(tolerance >= 0.0 && tolerance <= largest)) {
                PyErr_SetString(PyExc_ValueError, "tolerance must be a finite, non-negative number");
                return nullptr;
            }
        }
        // A null pointer, rather than zero, marks "none given". An explicit 0.0 therefore stays
        // distinct from the epsilon default.
        const double* given = nargs == 3 ? &tolerance : nullptr;
        return PyLong_FromUnsignedLongLong(type == NPY_DOUBLE ? turns_found<double>(x, y, given)
                                                              : turns_found<float>(x, y, given));
    });
}

// stages_1_to_3 has the fastcall signature, so it is cast through a plain function pointer to fit
// the PyCFunction field. METH_FASTCALL makes Python pass it the argument array and its count.
PyMethodDef methods[] = {
    {"stages_1_to_3", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stages_1_to_3)), METH_FASTCALL,
     "Run stages 1 to 3 alone, at an optional tolerance; returns the number of turns found."},
    {"take_write_borrow", take_write_borrow, METH_O, "Take a write borrow of an array in the shared registry."},
    {"release_write_borrow", release_write_borrow, METH_O, "Release a write borrow taken by take_write_borrow."},
    {"active_borrows", active_borrows, METH_NOARGS, "Number of arrays currently borrowed in the shared registry."},
    {"fail_inside_boundary", fail_inside_boundary, METH_O,
     "Throw a failure of the given kind ('internal', 'std', 'empty', 'foreign', 'python') inside the boundary."},
    {nullptr, nullptr, 0, nullptr},
};

// Where the Python headers define Py_mod_gil, the module declares that it does not need the GIL.
// Otherwise only the terminating slot remains.
PyModuleDef_Slot slots[] = {
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// A size of 0 means no per-module state. Giving a slot list makes this a multi-phase definition.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_stripemark_testing", "Test-only helpers.", 0, methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace

// PyModuleDef_Init returns the definition itself, and Python builds the module from it and its
// slots.
PyMODINIT_FUNC PyInit__stripemark_testing() { return PyModuleDef_Init(&definition); }
