/*
 * Finds NumPy's C-API table on first use and checks that the running NumPy matches the headers the
 * module was built with. ensure_numpy_api runs obtain_numpy_api under a OneTimeInit. That call
 * imports the core multiarray module, picked by the major version NumPy reports, stores the
 * `_ARRAY_API` capsule pointer in PyArray_API, checks ABI, feature level and byte order, and keeps
 * a reference to the module for core_multiarray_module. Any Python error along the way becomes an
 * InternalFailure, and a failed attempt leaves the table null so a later call tries again. The
 * define before the include makes this file the one that defines the table.
 */
#define STRIPEMARK_OWNS_NUMPY_API
#include "numpy_api.hpp"

#include <string>

#include "failure.hpp"
#include "once.hpp"
#include "owned.hpp"

namespace stripemark::module {
namespace {

OneTimeInit numpy_once;
PyObject* multiarray_module = nullptr;

OwnedRef import_core_multiarray() {
    const OwnedRef numpy = own(PyImport_ImportModule("numpy"));
    if (!numpy) {
        throw PythonErrorSet{};
    }
    const OwnedRef version = own(PyObject_GetAttrString(numpy.get(), "__version__"));
    // Each step runs only when the one before it succeeded, so the first failure's exception stays
    // set and the single null check below catches it.
    const OwnedRef lib = own(version ? PyImport_ImportModule("numpy.lib") : nullptr);
    const OwnedRef parse = own(lib ? PyObject_GetAttrString(lib.get(), "NumpyVersion") : nullptr);
    const OwnedRef parsed = own(parse ? PyObject_CallOneArg(parse.get(), version.get()) : nullptr);
    const OwnedRef major_object = own(parsed ? PyObject_GetAttrString(parsed.get(), "major") : nullptr);
    if (!major_object) {
        throw PythonErrorSet{};
    }
    // PyLong_AsLong also returns -1 on failure, so -1 counts as an error only when an exception is
    // pending.
    const long major = PyLong_AsLong(major_object.get());
    if (major == -1 && PyErr_Occurred()) {
        throw PythonErrorSet{};
    }
    // For example, a version of "1.26.4" gives major 1 and the numpy.core path; 2 or higher gives
    // numpy._core.
    OwnedRef multiarray = own(PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
    if (!multiarray) {
        throw PythonErrorSet{};
    }
    return multiarray;
}

// The checks NumPy's own import performs: an ABI no newer than the headers, a feature level
// no older than they need, and the byte order they were written for.
void check_runtime() {
    if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     static_cast<int>(NPY_VERSION), static_cast<int>(PyArray_GetNDArrayCVersion()));
        throw PythonErrorSet{};
    }
    // Stores the running NumPy's feature level in the headers' global before comparing it with the
    // level this build needs.
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    if (NPY_FEATURE_VERSION > PyArray_RUNTIME_VERSION) {
        PyErr_Format(PyExc_RuntimeError,
                     "module was compiled against NumPy C-API version 0x%x but the running NumPy has C-API version 0x%x",
                     static_cast<int>(NPY_FEATURE_VERSION), PyArray_RUNTIME_VERSION);
        throw PythonErrorSet{};
    }
    const int endianness = PyArray_GetEndianness();
#if NPY_BYTE_ORDER == NPY_BIG_ENDIAN
    const bool matches = endianness == NPY_CPU_BIG;
#else
    const bool matches = endianness == NPY_CPU_LITTLE;
#endif
    if (!matches) {
        PyErr_SetString(PyExc_RuntimeError, "the running NumPy has another byte order than the module was built for");
        throw PythonErrorSet{};
    }
}

bool obtain_numpy_api() {
    try {
        OwnedRef multiarray = import_core_multiarray();
        const OwnedRef capsule = own(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
        if (!capsule) {
            throw PythonErrorSet{};
        }
        if (!PyCapsule_CheckExact(capsule.get())) {
            PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not a PyCapsule object");
            throw PythonErrorSet{};
        }
        // With a null name, the call succeeds only for a capsule created without a name; otherwise
        // it sets an error.
        void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
        if (table == nullptr) {
            throw PythonErrorSet{};
        }
        // Written only here, under the once-lock; readers see it after the once-flag's release.
        PyArray_API = static_cast<void**>(table);
        try {
            check_runtime();
        } catch (...) {
            // Clearing the table on a failed check means no caller can use an API table from a
            // mismatched NumPy, while the once-flag stays unset.
            PyArray_API = nullptr;
            throw;
        }
        // The reference moves into the global only on success, so core_multiarray_module hands out
        // a borrowed pointer that stays alive for the life of the process.
        multiarray_module = multiarray.release();
        return true;
    } catch (const PythonErrorSet&) {
        // Every Python error on the way becomes one InternalFailure with its text, which leaves
        // numpy_once.run without setting done.
        throw InternalFailure("Failed to access NumPy array API capsule: " + take_pending_error_text());
    }
}

}  // namespace

// Concurrent first callers wait in run until the first attempt finishes; after success, calls
// return at the acquire load.
void ensure_numpy_api() { numpy_once.run(obtain_numpy_api); }

// Null until ensure_numpy_api has succeeded.
PyObject* core_multiarray_module() noexcept { return multiarray_module; }

}  // namespace stripemark::module
