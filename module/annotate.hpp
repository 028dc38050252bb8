#pragma once

#include <Python.h>

namespace stripemark::module {

// annotate_scanlines(x, y): METH_FASTCALL | METH_KEYWORDS | METH_STATIC, so self is null.
PyObject* annotate_scanlines_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// check_arrays(x, y): None for arrays that annotate_scanlines accepts, else its error. Self is
// ignored.
PyObject* check_arrays_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// check_tolerance(tolerance, dtype): the tolerance as annotate takes it for arrays of dtype
// (float64 or float32), a float, or the error annotate raises for it. Self is ignored.
PyObject* check_tolerance_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// annotate(x, y, tolerance, turn, ends): the same arrays, checks and messages, with every
// "equal within tolerance" test of the stages comparing at `tolerance` (a real number, checked
// as check_tolerance checks it and taken in the arrays' element type) in place of machine
// epsilon, on the points turned by `turn` (None, or (cos, sin, cx, cy): counterclockwise about
// (cx, cy)), accepting turns as `ends` says ("exact": as annotate_scanlines; "label": also at
// the ends of parts). Self is ignored.
PyObject* annotate_tolerant_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// turn(x, y, turn): the points of x and y (the arrays annotate_scanlines accepts, with its
// errors) turned by `turn`, (cos, sin, cx, cy), as annotate reads them turned: a tuple of two
// new arrays of their element type. Self is ignored.
PyObject* turn_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace stripemark::module
