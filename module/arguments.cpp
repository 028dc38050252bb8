/*
 * Binds fast-call arguments to named, required parameters and reproduces CPython's TypeError
 * wording. Positional values fill the slots first, then each keyword fills its slot by name,
 * rejecting unknown or repeated names, and finally any slot still empty is reported as missing.
 */
#include "arguments.hpp"

#include <cstring>
#include <string>

#include "failure.hpp"
#include "owned.hpp"

namespace stripemark::module {
namespace {

bool fail(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
}

// The parameter index that keyword `name` names, or count when it names none.
std::size_t parameter_index(PyObject* name, const char* const* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // The str check comes first because the ASCII comparison expects a str, so a non-str
        // keyword matches no name and is reported as unexpected.
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, names[i]) == 0) {
            return i;
        }
    }
    return count;
}

std::string str_of(PyObject* object) {
    const OwnedRef text = own(PyObject_Str(object));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) {
        // Throws rather than returning false, so this exception escapes bind_arguments_impl with
        // Python's error already set.
        throw PythonErrorSet{};
    }
    return utf8;
}

}  // namespace

bool bind_arguments_impl(const char* function, const char* const* names, std::size_t count, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    const std::string prefix = std::string(function) + " ";
    if (nargs > static_cast<Py_ssize_t>(count)) {
        return fail(prefix + "takes " + std::to_string(count) + " positional arguments but " + std::to_string(nargs) +
                    " were given");
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Null marks a slot not yet filled, which the duplicate and missing checks below rely on.
        slots[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;
    }
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        const std::size_t index = parameter_index(name, names, count);
        if (index == count) {
            return fail(prefix + "got an unexpected keyword argument '" + str_of(name) + "'");
        }
        if (slots[index] != nullptr) {
            return fail(prefix + "got multiple values for argument '" + names[index] + "'");
        }
        // In a vectorcall, keyword values follow the positional ones, so the k-th keyword's value
        // sits at args[nargs + k].
        slots[index] = args[nargs + k];
    }
    std::size_t missing = 0;
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i] == nullptr) {
            ++missing;
        }
    }
    if (missing == 0) {
        return true;
    }
    // CPython's wording: 'a', 'a' and 'b', 'a', 'b' and 'c'.
    std::size_t listed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i] != nullptr) {
            continue;
        }
        if (listed > 0) {
            // With 3 missing: listed 1 gives ", " and listed 2 gives ", and ", so 'a', 'b', and
            // 'c'. With 2 missing: 'a' and 'b'.
            list += listed + 1 == missing ? (missing > 2 ? ", and " : " and ") : ", ";
        }
        list += std::string("'") + names[i] + "'";
        ++listed;
    }
    return fail(prefix + "missing " + std::to_string(missing) + " required positional " +
                (missing == 1 ? "argument" : "arguments") + ": " + list);
}

}  // namespace stripemark::module
