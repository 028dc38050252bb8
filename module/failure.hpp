// The failure boundary: the one place where C++ failures become Python exceptions.
#pragma once

#include <Python.h>

#include <source_location>
#include <stdexcept>
#include <string>

namespace stripemark::module {

// Thrown below the boundary when a C-API call has failed and left its exception set; the
// boundary passes that exception on unchanged.
struct PythonErrorSet {};

// A failure of the module itself, raised as the internal-failure exception.
class InternalFailure : public std::runtime_error {
public:
    explicit InternalFailure(const std::string& message,
                             std::source_location where = std::source_location::current())
        : std::runtime_error(message), where_(where) {}

    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

// Takes the pending Python exception and returns its text ("TypeName: message").
std::string take_pending_error_text();

// The internal-failure exception class, created on first need; null with an error set if
// it cannot be created.
PyObject* internal_failure_type();

namespace detail {
// Converts the exception being handled into a Python exception, reporting internal failures
// on stderr. May itself throw; the caller treats that as fatal.
void convert_current_exception(const std::source_location& boundary);
[[noreturn]] void boundary_breached() noexcept;
}  // namespace detail

// Runs body() at an entry from Python. Whatever body throws is converted and `failure`
// is returned; nothing unwinds into the interpreter.
template <class Result, class Body>
Result run_guarded(Result failure, Body&& body,
                   std::source_location boundary = std::source_location::current()) noexcept {
    try {
        return body();
    } catch (...) {
        try {
            detail::convert_current_exception(boundary);
        } catch (...) {
            detail::boundary_breached();
        }
        return failure;
    }
}

}  // namespace stripemark::module
