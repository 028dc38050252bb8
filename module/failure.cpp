/*
 * Turns C++ failures that reach a Python entry into Python exceptions, and reports the module's
 * own failures on stderr. run_guarded calls convert_current_exception from inside its catch block,
 * which rethrows the active exception and sorts it by type. A PythonErrorSet leaves the pending
 * Python exception as it is. An InternalFailure, any other std::exception or an unknown throw is
 * printed with the thread and source location, then raised as the InternalFailure type, which is
 * created on first need. take_pending_error_text lets lower code fold a pending Python error into
 * an InternalFailure's message.
 */
#include "failure.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "once.hpp"
#include "owned.hpp"

namespace stripemark::module {
namespace {

constexpr const char* generic_failure_text = "stripemark internal failure";

// exception_type is written only inside exception_type_once.run, so a failed creation leaves it
// null and the next call tries again.
OneTimeInit exception_type_once;
PyObject* exception_type = nullptr;

void report(const char* message, const std::source_location& where) noexcept {
    std::fprintf(stderr, "stripemark: internal failure in thread %lu at %s:%u (%s): %s\n",
                 PyThread_get_thread_ident(), where.file_name(), static_cast<unsigned>(where.line()),
                 where.function_name(), message);
    std::fflush(stderr);
}

void raise_internal_failure(const char* message) {
    // When the type cannot be created, the error left by that attempt stays set in place of this
    // message.
    if (PyObject* type = internal_failure_type()) {
        PyErr_SetString(type, message);
    }
}

void report_and_raise(const char* message, const std::source_location& where) {
    // An empty what() would print and raise a blank message, so the generic text stands in for it.
    if (message == nullptr || *message == '\0') {
        message = generic_failure_text;
    }
    report(message, where);
    raise_internal_failure(message);
}

}  // namespace

std::string take_pending_error_text() {
#if PY_VERSION_HEX >= 0x030C0000
    const OwnedRef value = own(PyErr_GetRaisedException());
#else
    PyObject* raw_type = nullptr;
    PyObject* raw_value = nullptr;
    PyObject* raw_traceback = nullptr;
    PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
    PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
    const OwnedRef type = own(raw_type);
    const OwnedRef traceback = own(raw_traceback);
    const OwnedRef value = own(raw_value);
#endif
    if (!value) {
        return "unknown error";
    }
    // The type name is taken before str() so the text still names the exception when str() fails;
    // for example, ValueError("bad") gives "ValueError: bad".
    std::string text = Py_TYPE(value.get())->tp_name;
    if (const OwnedRef str = own(PyObject_Str(value.get()))) {
        if (const char* utf8 = PyUnicode_AsUTF8(str.get()); utf8 != nullptr && *utf8 != '\0') {
            text += ": ";
            text += utf8;
        }
    }
    // Clears any error left by PyObject_Str or PyUnicode_AsUTF8, so the function returns with no
    // exception pending.
    PyErr_Clear();
    return text;
}

PyObject* internal_failure_type() {
    exception_type_once.run([] {
        exception_type = PyErr_NewExceptionWithDoc(
            "stripemark.InternalFailure",
            "A failure inside stripemark itself, not caused by the arguments. Derived from "
            "BaseException alone so that 'except Exception' does not hide it.",
            PyExc_BaseException, nullptr);
        return exception_type != nullptr;
    });
    return exception_type;
}

namespace detail {

void convert_current_exception(const std::source_location& boundary) {
    try {
        // Rethrowing the exception being handled is only valid inside a catch block, which is
        // where run_guarded calls this.
        throw;
    } catch (const PythonErrorSet&) {
        // A PythonErrorSet with nothing pending would return the failure value with no exception
        // set, so it is reported as an internal failure instead.
        if (!PyErr_Occurred()) {
            report_and_raise("a Python API call failed without setting an exception", boundary);
        }
    } catch (const InternalFailure& failure) {
        // Reports the location where the InternalFailure was constructed, not the boundary.
        report_and_raise(failure.what(), failure.where());
    } catch (const std::exception& failure) {
        report_and_raise(failure.what(), boundary);
    } catch (...) {
        report_and_raise(generic_failure_text, boundary);
    }
}

void boundary_breached() noexcept {
    std::fputs("stripemark: fatal: a failure escaped the failure boundary; aborting\n", stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail
}  // namespace stripemark::module
