// _stripemark_testing: a test-only extension that plays another native module of the
// process. It takes write borrows through the shared borrow registry and triggers failures
// inside the same failure boundary the real module uses.
#include <Python.h>

#include <stdexcept>
#include <string>

#include "module/borrows.hpp"
#include "module/failure.hpp"
#include "module/numpy_api.hpp"

namespace sm = stripemark::module;

namespace {

const sm::BorrowRegistryApi& registry() {
    sm::ensure_numpy_api();
    return sm::borrow_registry();
}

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

PyObject* release_write_borrow(PyObject*, PyObject* array) {
    return sm::run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto& api = registry();
        api.release_exclusive(api.state, array);
        Py_RETURN_NONE;
    });
}

PyObject* active_borrows(PyObject*, PyObject*) {
    return sm::run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto& api = registry();
        return PyLong_FromLongLong(api.active_borrows(api.state));
    });
}

// Throws the kind of failure named by `kind` below the boundary.
PyObject* fail_inside_boundary(PyObject*, PyObject* kind_object) {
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

PyMethodDef methods[] = {
    {"take_write_borrow", take_write_borrow, METH_O, "Take a write borrow of an array in the shared registry."},
    {"release_write_borrow", release_write_borrow, METH_O, "Release a write borrow taken by take_write_borrow."},
    {"active_borrows", active_borrows, METH_NOARGS, "Number of arrays currently borrowed in the shared registry."},
    {"fail_inside_boundary", fail_inside_boundary, METH_O,
     "Throw a failure of the given kind ('internal', 'std', 'empty', 'foreign', 'python') inside the boundary."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_stripemark_testing", "Test-only helpers.", 0, methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__stripemark_testing() { return PyModuleDef_Init(&definition); }
