// The companion package's private native entry: the labeller of the extension, on the same
// core and the same argument binding, with the tolerance of its equality tests given by the
// caller. stripemark_cli.annotate decides the tolerance and calls this.
#include <Python.h>

#include "module/annotate.hpp"

namespace {

// Each entry's flags must match the real signature of its function, since the interpreter calls it
// through the PyCFunction pointer as the flags say: the METH_FASTCALL | METH_KEYWORDS entries take
// (self, args, nargs, kwnames) and are cast through the generic function pointer type void (*)()
// to fit the field, while nearer_x, with METH_O, is stored as is and so already has the (self,
// arg) form. Each docstring opens with "name(...)\n--\n\n", which CPython splits off as
// __text_signature__ for inspect; the all-null entry ends the table.
PyMethodDef methods[] = {
    {"annotate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stripemark::module::annotate_tolerant_entry)),
     METH_FASTCALL | METH_KEYWORDS,
     "annotate(x, y, tolerance, turn, ends)\n"
     "--\n"
     "\n"
     "The scanline ids of annotate_scanlines, with every equality test of its stages comparing\n"
     "at `tolerance` (in the units of x and y, taken in their element type) instead of machine\n"
     "epsilon, of the points turned by `turn` first: None, or (cos, sin, cx, cy), a\n"
     "counterclockwise turn about (cx, cy) computed in float64 and rounded to the arrays' type.\n"
     "`ends`: 'exact' accepts turns as annotate_scanlines does; 'label' also accepts the turns\n"
     "of runs of regularly spaced reversals, which the ends of round parts have.\n"
     "The same arrays are accepted, with the same errors; the tolerance is checked as\n"
     "check_tolerance checks it for the arrays' dtype."},
    {"turn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stripemark::module::turn_entry)),
     METH_FASTCALL | METH_KEYWORDS,
     "turn(x, y, turn)\n"
     "--\n"
     "\n"
     "The points of x and y turned by `turn`, (cos, sin, cx, cy), as annotate reads them turned:\n"
     "a tuple of two new arrays of their element type. The same arrays are accepted as by\n"
     "annotate_scanlines, with the same errors."},
    {"check_tolerance",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stripemark::module::check_tolerance_entry)),
     METH_FASTCALL | METH_KEYWORDS,
     "check_tolerance(tolerance, dtype)\n"
     "--\n"
     "\n"
     "The tolerance as a float, as annotate takes it for arrays of dtype (float64 or float32);\n"
     "otherwise the error annotate raises for it: a TypeError for what is no real number, a\n"
     "ValueError naming a bool, a NaN, an infinity, a negative number (also one that rounds to\n"
     "-0 in dtype), one beyond the range of dtype, or a positive one that dtype holds only as 0."},
    {"check_arrays", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stripemark::module::check_arrays_entry)),
     METH_FASTCALL | METH_KEYWORDS,
     "check_arrays(x, y)\n"
     "--\n"
     "\n"
     "None where annotate_scanlines accepts x and y; otherwise the TypeError or ValueError it\n"
     "raises for them, without labelling anything."},
    {"estimates", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stripemark::module::estimates_entry)),
     METH_FASTCALL | METH_KEYWORDS,
     "estimates(x, y, sampled, tolerance, rotation, direction)\n"
     "--\n"
     "\n"
     "What a robust decision is made from, of one sample of x and y (every point up to `sampled`,\n"
     "else evenly spaced stretches of 1024 points holding that many):\n"
     "(floor, jitter, grid, direction, advance, across). Where `tolerance`: the jitter (0 at or\n"
     "below the rounding floor) and the grid step (None off a grid); where `rotation`: the\n"
     "hatch direction (or `direction` where given), the median step and the advance across the\n"
     "nearer axis; NaN for what is not asked."},
    {"region_estimates",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stripemark::module::region_estimates_entry)),
     METH_FASTCALL | METH_KEYWORDS,
     "region_estimates(x, y, begins, stops, directions, sampled, jitter, turn)\n"
     "--\n"
     "\n"
     "For each region of points begins[r] up to stops[r], the jitter, the median step and the\n"
     "advance across the axis nearer to directions[r] of its own sample, as three lists (NaN\n"
     "where not asked)."},
    {"centre", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stripemark::module::centre_entry)),
     METH_FASTCALL | METH_KEYWORDS,
     "centre(x, y, sampled)\n"
     "--\n"
     "\n"
     "The mean (cx, cy) of the points of estimates' sample that are finite in x and y, (0, 0)\n"
     "for none: the centre the path is turned about."},
    {"nearer_x", stripemark::module::nearer_x_entry, METH_O,
     "nearer_x(direction)\n"
     "--\n"
     "\n"
     "Whether hatches at `direction` degrees lie nearer the x axis than the y axis."},
    {"one_family", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stripemark::module::one_family_entry)),
     METH_FASTCALL | METH_KEYWORDS,
     "one_family(directions, apart)\n"
     "--\n"
     "\n"
     "Whether every finite direction lies within `apart` degrees of every other, modulo 180."},
    {"window_lengths",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stripemark::module::window_lengths_entry)),
     METH_FASTCALL | METH_KEYWORDS,
     "window_lengths(x, y, chunk, lag, every)\n"
     "--\n"
     "\n"
     "The lengths of every `every`-th window of the look of hatch_stretches, from the first on."},
    {"hatch_stretches",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stripemark::module::hatch_stretches_entry)),
     METH_FASTCALL | METH_KEYWORDS,
     "hatch_stretches(x, y, chunk, lag, min_run, slow, fast, joined_cos)\n"
     "--\n"
     "\n"
     "The stretches of the look that stripemark_cli.regions.hatch_runs takes, in one pass: the\n"
     "windows every `chunk` samples over `lag` chunks, usable with a length within [slow, fast],\n"
     "joined where the cosine between their doubled directions is at least `joined_cos`,\n"
     "kept from `min_run` samples on; as (first, last, cos2, sin2), the first and last sample of\n"
     "each stretch and the sums of its windows' doubled directions' cosines and sines."},
    {nullptr, nullptr, 0, nullptr},
};


// Slots for multi-phase initialisation. Where the headers define Py_mod_gil, the module declares
// that it needs no GIL, so importing it on a free-threaded build leaves the GIL off; on a build
// with a GIL the slot is accepted and ignored, and where the headers lack it only the terminating
// zero entry remains, which must stay last.
PyModuleDef_Slot slots[] = {
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The name is given in full, dotted as the package imports it; m_size 0 means the module keeps no
// per-module state, which is why the traverse, clear and free hooks can all be null. Because slots
// are given, PyModuleDef_Init hands back this definition rather than a finished module, and the
// interpreter builds the module from it and the slots.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "stripemark_cli._tolerant",
    "The labeller with a tolerance of the caller's; see stripemark_cli.annotate.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The import system finds this function by the last part of the module's name, so the suffix after
// PyInit_ must stay _tolerant for as long as the name in the definition ends in it.
PyMODINIT_FUNC PyInit__tolerant() { return PyModuleDef_Init(&definition); }
