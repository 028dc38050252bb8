// Fast-call argument binding with CPython's own TypeError messages.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

namespace stripemark::module {

// Binds the positional-or-keyword, required parameters `names` of the function `function`
// (as in messages, e.g. "f()"). On success `slots` holds borrowed references in parameter
// order; on failure a TypeError is set and false returned.
template <std::size_t N>
bool bind_arguments(const char* function, const std::array<const char*, N>& names, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::array<PyObject*, N>& slots);

bool bind_arguments_impl(const char* function, const char* const* names, std::size_t count, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

template <std::size_t N>
bool bind_arguments(const char* function, const std::array<const char*, N>& names, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::array<PyObject*, N>& slots) {
    return bind_arguments_impl(function, names.data(), N, args, nargs, kwnames, slots.data());
}

}  // namespace stripemark::module
