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

// window_lengths(x, y, chunk, lag, every): the lengths of every `every`-th window of that look,
// a float64 array. Self is ignored.
PyObject* window_lengths_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// hatch_stretches(x, y, chunk, lag, min_run, slow, fast, joined_cos): the stretches of windows
// that core/hatch_look.hpp finds on x and y (1D float64 or float32 arrays of one dtype and
// length, of any stride), as (first, last, cos2, sin2): two int64 and two float64 arrays. Self
// is ignored.
PyObject* hatch_stretches_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace stripemark::module
