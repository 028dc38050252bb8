// The one header through which the module sees NumPy's C API. Include it instead of any
// NumPy header; numpy_api.cpp owns the API table, every other file refers to it.
#pragma once

#ifdef NPY_NO_DEPRECATED_API
#error "include module/numpy_api.hpp instead of NumPy's headers"
#endif

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL stripemark_ARRAY_API
#ifndef STRIPEMARK_OWNS_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "../core/element.hpp"

namespace stripemark::module {

// Obtains NumPy's C API on first use; throws InternalFailure ("Failed to access NumPy array
// API capsule: ...") when it cannot. Safe to call from many threads at once.
void ensure_numpy_api();

// NumPy's core multiarray module (numpy._core.multiarray, or numpy.core.multiarray before
// NumPy 2), as a borrowed reference; valid once ensure_numpy_api() has returned.
PyObject* core_multiarray_module() noexcept;

template <Element T>
struct DtypeTraits;

template <>
struct DtypeTraits<double> {
    static constexpr int type_num = NPY_DOUBLE;
};

template <>
struct DtypeTraits<float> {
    static constexpr int type_num = NPY_FLOAT;
};

}  // namespace stripemark::module
