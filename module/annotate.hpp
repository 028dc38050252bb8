#pragma once

#include <Python.h>

namespace stripemark::module {

// annotate_scanlines(x, y): METH_FASTCALL | METH_KEYWORDS | METH_STATIC, so self is null.
PyObject* annotate_scanlines_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace stripemark::module
