// The module definition: one function, added by the exec step; no per-module state.
#include <Python.h>

#include <string>

#include "annotate.hpp"
#include "failure.hpp"
#include "owned.hpp"

namespace stripemark::module {
namespace {

// The cast through void(*)() passes the fastcall-with-keywords entry as a PyCFunction. The "--"
// line after the signature lets the interpreter read a text signature from the docstring.
PyMethodDef annotate_scanlines_method = {
    "annotate_scanlines",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(annotate_scanlines_entry)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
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
    "    ndarray: 1D numpy array of scanline_id assignments (int32).",
};

// Returns the module's __all__, creating it as an empty list when the module has none.
OwnedRef all_list(PyObject* module) {
    OwnedRef all = own(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing attribute means there is no __all__ yet; any other lookup error is passed
        // on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw PythonErrorSet{};
        }
        PyErr_Clear();
        all = own(PyList_New(0));
        // The module stores its own reference to this same list, so later appends to `all` also
        // change the module's __all__.
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
            throw PythonErrorSet{};
        }
    } else if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        throw PythonErrorSet{};
    }
    return all;
}

int module_exec(PyObject* module) {
    // run_guarded turns any throw into -1 with an exception set, which fails the import.
    return run_guarded(-1, [&] {
        const OwnedRef module_name = own(PyModule_GetNameObject(module));
        if (!module_name) {
            throw PythonErrorSet{};
        }
        const OwnedRef function =
            own(PyCMethod_New(&annotate_scanlines_method, module, module_name.get(), nullptr));
        if (!function) {
            throw PythonErrorSet{};
        }
        // The name appended to __all__ and used for the attribute is read back from the function,
        // so both follow the method table's name.
        const OwnedRef name = own(PyObject_GetAttrString(function.get(), "__name__"));
        if (!name) {
            throw PythonErrorSet{};
        }
        if (!PyUnicode_Check(name.get())) {
            PyErr_SetString(PyExc_TypeError, "the function's __name__ is not a str");
            throw PythonErrorSet{};
        }
        const OwnedRef all = all_list(module);
        // A failed append is raised as an internal failure carrying the pending error's text, not
        // passed on unchanged.
        if (PyList_Append(all.get(), name.get()) < 0) {
            throw InternalFailure("could not append __name__ to __all__: " + take_pending_error_text());
        }
        // __all__ is extended before this point, so a failure here leaves the name listed in
        // __all__ without the function being set.
        if (PyObject_SetAttr(module, name.get(), function.get()) < 0) {
            throw PythonErrorSet{};
        }
        return 0;
    });
}

// Py_mod_gil is declared only where the interpreter defines it, marking the module as not needing
// the GIL.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// A size of 0 and no traverse, clear or free functions: the module keeps no per-module state.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "stripemark",
    "A library for processing and annotating raster scanlines in powder bed fusion data.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace stripemark::module

// Multi-phase initialisation: the interpreter creates the module from the definition and then runs
// module_exec on it.
PyMODINIT_FUNC PyInit_stripemark() { return PyModuleDef_Init(&stripemark::module::module_definition); }
