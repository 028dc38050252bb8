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

// estimates(x, y, sampled, tolerance, rotation, direction): what a robust decision is made from,
// of one sample of x and y (all points up to `sampled`, else evenly spaced stretches of them):
// (rounding floor, jitter, grid step or None, direction, advance, across). Only what is asked
// is estimated: the jitter and grid where `tolerance`, the direction (or `direction` where it
// is not None), the advance and the advance across the nearer axis where `rotation`; NaN (None
// for the grid) otherwise. The arrays are accepted as annotate_scanlines accepts them, with its
// TypeError. Self is ignored.
PyObject* estimates_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// region_estimates(x, y, begins, stops, directions, sampled, jitter, turn): for each region
// [begins[r], stops[r]) of x and y, its own sample's jitter (where `jitter`), advance and
// advance across the axis nearer to directions[r] (where `turn`), as three lists, NaN where not
// asked. Self is ignored.
PyObject* region_estimates_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// centre(x, y, sampled): the mean (cx, cy) of the points of the same sample as estimates'
// that are finite in both coordinates, about which a turn of the path is made. Self is ignored.
PyObject* centre_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// nearer_x(direction): whether hatches at `direction` degrees lie nearer the x axis than the y
// axis (METH_O). Self is ignored.
PyObject* nearer_x_entry(PyObject* self, PyObject* direction);

// one_family(directions, apart): whether every finite direction (degrees) lies within `apart`
// degrees (below 60) of every other, modulo 180. Self is ignored.
PyObject* one_family_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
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
