// Owner types for Python references: every new reference the module takes lives in one of
// these, so every path out of a function releases it.
#pragma once

#include <Python.h>

#include <memory>

namespace stripemark::module {

struct DecRef {
    void operator()(PyObject* object) const noexcept { Py_DECREF(object); }
};

using OwnedRef = std::unique_ptr<PyObject, DecRef>;

// Takes ownership of a new reference (which may be null).
inline OwnedRef own(PyObject* object) noexcept { return OwnedRef(object); }

// Takes a new reference to a borrowed object.
inline OwnedRef own_borrowed(PyObject* object) noexcept {
    Py_INCREF(object);
    return OwnedRef(object);
}

}  // namespace stripemark::module
