#include "annotate.hpp"

#include <array>
#include <cmath>
#include <concepts>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../core/hatch_look.hpp"
#include "../core/estimates.hpp"
#include "../core/pipeline.hpp"
#include "../core/turning.hpp"
#include "arguments.hpp"
#include "borrows.hpp"
#include "failure.hpp"
#include "numpy_api.hpp"
#include "owned.hpp"

namespace stripemark::module {
namespace {

constexpr const char* wrong_arrays_text = "x and y must both be 1D numpy arrays of float64 or float32 type";

// An accepted input array: a reference and a read borrow, both held until the call ends.
struct HeldArray {
    OwnedRef reference;
    SharedBorrow borrow;

    PyArrayObject* array() const noexcept { return reinterpret_cast<PyArrayObject*>(reference.get()); }
};

template <Element T>
bool is_dtype_of(PyArray_Descr* actual) {
    PyArray_Descr* wanted = PyArray_DescrFromType(DtypeTraits<T>::type_num);
    if (wanted == nullptr) {
        throw PythonErrorSet{};
    }
    const OwnedRef wanted_owner = own(reinterpret_cast<PyObject*>(wanted));
    return actual == wanted || PyArray_EquivTypes(actual, wanted);
}

template <Element T>
bool has_dtype_of(PyObject* object) {
    return is_dtype_of<T>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(object)));
}

template <Element T>
std::optional<HeldArray> accept(PyObject* object) {
    if (!PyArray_Check(object) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) != 1 ||
        !has_dtype_of<T>(object)) {
        return std::nullopt;
    }
    OwnedRef reference = own_borrowed(object);
    SharedBorrow borrow(object);
    return HeldArray{std::move(reference), std::move(borrow)};
}

template <Element T>
CoordinateView<T> view_of(const HeldArray& held) {
    PyArrayObject* array = held.array();
    return {static_cast<const std::byte*>(PyArray_DATA(array)), static_cast<std::uint64_t>(PyArray_DIM(array, 0)),
            static_cast<std::int64_t>(PyArray_STRIDE(array, 0))};
}

// A new C-contiguous, owning, writeable int32 array of n elements, its values not yet set.
OwnedRef new_int32_array(std::uint64_t n) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_INT32);
    // PyArray_NewFromDescr steals descr, also when it fails.
    OwnedRef result = own(descr == nullptr
                              ? nullptr
                              : PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, nullptr, 0, nullptr));
    if (!result) {
#if PY_VERSION_HEX >= 0x030D0000
        PyErr_FormatUnraisable("stripemark: NumPy could not create the result array");
#else
        PyErr_WriteUnraisable(nullptr);
#endif
        throw InternalFailure("NumPy could not create the result array");
    }
    return result;
}

// A new C-contiguous, owning, writeable array of n elements of T, its values not yet set.
template <Element T>
OwnedRef new_array_of(std::uint64_t n) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    // PyArray_SimpleNew sets the Python error where it fails.
    OwnedRef result = own(PyArray_SimpleNew(1, dims, DtypeTraits<T>::type_num));
    if (!result) {
        throw PythonErrorSet{};
    }
    return result;
}

template <Element T>
T* data_of(const OwnedRef& array) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// The ids at machine epsilon, or at `tolerance` where one is given, of the points as they are
// or turned by `turn`.
template <Element T>
PyObject* annotate(const HeldArray& x, const HeldArray& y, std::optional<T> tolerance,
                   std::optional<Turn> turn = std::nullopt,
                   TurnAcceptance acceptance = TurnAcceptance::line_distance) {
    // The pipeline writes the ids straight into the result array, which it asks for once the
    // inputs have passed validation: there is no output array of its own to copy from.
    OwnedRef result;
    const IdsStorage storage{[](void* context, std::uint64_t n) {
                                 OwnedRef& array = *static_cast<OwnedRef*>(context);
                                 array = new_int32_array(n);
                                 return static_cast<std::int32_t*>(
                                     PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
                             },
                             &result};
    // The thread stays attached throughout: the pipeline calls back into Python only for the
    // result array, and the inputs are kept alive and read-borrowed by `x` and `y`. Points to
    // be turned are turned by the pipeline, once the arrays have passed its checks.
    const std::optional<std::string> error =
        annotate_points_into<T>(view_of<T>(x), view_of<T>(y), storage, tolerance.value_or(machine_epsilon<T>),
                                acceptance, turn ? &*turn : nullptr);
    if (error) {
        PyErr_SetString(PyExc_ValueError, error->c_str());
        return nullptr;
    }
    return result.release();
}

// work(held_x, held_y) for x and y accepted as arrays of one element type T (a generic lambda
// called with T's arrays), or the TypeError of arrays of no accepted kind.
template <class Work>
PyObject* with_accepted(PyObject* x, PyObject* y, Work&& work) {
    ensure_numpy_api();
    {
        // Both tests run, so that a failure of x still lets y be examined the same way.
        std::optional<HeldArray> held_x = accept<double>(x);
        std::optional<HeldArray> held_y = accept<double>(y);
        if (held_x && held_y) {
            return work.template operator()<double>(*held_x, *held_y);
        }
    }
    std::optional<HeldArray> held_x = accept<float>(x);
    std::optional<HeldArray> held_y = accept<float>(y);
    if (held_x && held_y) {
        return work.template operator()<float>(*held_x, *held_y);
    }
    PyErr_SetString(PyExc_TypeError, wrong_arrays_text);
    return nullptr;
}

// The element type a tolerance is taken in, as its errors name it.
template <Element T>
constexpr const char* element_name = std::same_as<T, float> ? "float32" : "float64";

// A ValueError naming a refused tolerance argument: "tolerance must be {rule}, got {repr}".
[[noreturn]] void refuse_tolerance(PyObject* object, const std::string& rule) {
    PyErr_Format(PyExc_ValueError, "tolerance must be %s, got %R", rule.c_str(), object);
    throw PythonErrorSet{};
}

// A double as Python writes it (repr).
std::string shown(double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, 0, nullptr);
    if (text == nullptr) {
        throw PythonErrorSet{};
    }
    std::string result(text);
    PyMem_Free(text);
    return result;
}

// -1, 0 or 1 as a real number compares with 0.
int sign_of(PyObject* object) {
    const OwnedRef zero = own(PyLong_FromLong(0));
    const int below = zero ? PyObject_RichCompareBool(object, zero.get(), Py_LT) : -1;
    const int above = below == 0 ? PyObject_RichCompareBool(object, zero.get(), Py_GT) : 0;
    if (below < 0 || above < 0) {
        throw PythonErrorSet{};
    }
    return below ? -1 : above;
}

// A tolerance argument checked by the one rule of every tolerant entry, as the double that T
// then takes exactly as the caller meant it: a real number (a TypeError for anything else) that
// is no bool, finite, not negative, within T's range, and not a positive value that T holds
// only as 0 (which would silently join nothing); each refusal a ValueError naming the argument.
// The sign is the argument's own, so that a negative value rounding to -0 in T is refused; a
// zero of either sign is +0.
template <Element T>
double tolerance_for(PyObject* object) {
    constexpr const char* finite_non_negative = "a finite, non-negative number";
    if (PyBool_Check(object) || PyObject_TypeCheck(object, &PyBoolArrType_Type)) {
        refuse_tolerance(object, finite_non_negative);
    }
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            refuse_tolerance(object, finite_non_negative);
        }
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "tolerance must be a real number, not %.200s", Py_TYPE(object)->tp_name);
        }
        throw PythonErrorSet{};
    }
    if (!std::isfinite(value) || value < 0.0) {
        refuse_tolerance(object, finite_non_negative);
    }
    constexpr double largest = static_cast<double>(std::numeric_limits<T>::max());
    if (value > largest) {
        refuse_tolerance(object, std::string(finite_non_negative) + " in " + element_name<T> + " (at most " +
                                     shown(largest) + ")");
    }
    if (static_cast<T>(value) != T(0)) {
        return value;
    }
    // T holds the value only as 0: a positive double underflowed in T, or the double is 0, which
    // a float or an int then is, and another real number may only have been rounded to.
    const int sign = value != 0.0 ? 1 : PyFloat_Check(object) || PyLong_Check(object) ? 0 : sign_of(object);
    if (sign < 0) {
        refuse_tolerance(object, finite_non_negative);
    }
    if (sign > 0) {
        refuse_tolerance(object, std::string("0 or stay above 0 in ") + element_name<T> +
                                     ", whose least positive value is " +
                                     shown(static_cast<double>(std::numeric_limits<T>::denorm_min())));
    }
    return 0.0;
}

// The ids of x and y at machine epsilon, or at the tolerance argument where one is given (taken
// in the arrays' element type once they are accepted).
PyObject* annotate_bound(PyObject* x, PyObject* y, PyObject* tolerance = nullptr,
                         std::optional<Turn> turn = std::nullopt,
                         TurnAcceptance acceptance = TurnAcceptance::line_distance) {
    return with_accepted(x, y, [&]<Element T>(const HeldArray& held_x, const HeldArray& held_y) {
        const std::optional<T> in_type =
            tolerance ? std::optional<T>(static_cast<T>(tolerance_for<T>(tolerance))) : std::nullopt;
        return annotate<T>(held_x, held_y, in_type, turn, acceptance);
    });
}

// A turn argument, the tuple (cos, sin, cx, cy) of real numbers; a TypeError saying `wanted`
// for anything else.
Turn parsed_turn(PyObject* object, const char* wanted) {
    Turn turn{};
    if (!PyTuple_Check(object) || !PyArg_ParseTuple(object, "dddd:turn", &turn.cos, &turn.sin, &turn.cx, &turn.cy)) {
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, wanted);
        }
        throw PythonErrorSet{};
    }
    return turn;
}

// A turn argument of annotate: None, or the tuple (cos, sin, cx, cy) of real numbers.
std::optional<Turn> turn_of(PyObject* object) {
    if (object == Py_None) {
        return std::nullopt;
    }
    return parsed_turn(object, "turn must be None or a tuple (cos, sin, cx, cy) of real numbers");
}

// An ends argument: "exact", the acceptance of annotate_scanlines, or "label", which also takes
// the turns at the ends of parts (reversal runs).
TurnAcceptance acceptance_of(PyObject* object) {
    if (PyUnicode_Check(object)) {
        if (PyUnicode_CompareWithASCIIString(object, "exact") == 0) {
            return TurnAcceptance::line_distance;
        }
        if (PyUnicode_CompareWithASCIIString(object, "label") == 0) {
            return TurnAcceptance::reversal_runs;
        }
    }
    PyErr_Format(PyExc_ValueError, "ends must be 'label' or 'exact', got %R", object);
    throw PythonErrorSet{};
}

// The points of x and y turned by `turn`, as the stages read them turned: a tuple of two new
// arrays of their element type.
template <Element T>
PyObject* turned(const HeldArray& x, const HeldArray& y, const Turn& turn) {
    const CoordinateView<T> vx = view_of<T>(x);
    const CoordinateView<T> vy = view_of<T>(y);
    if (const std::optional<std::string> error = input_error<T>(vx, vy)) {
        PyErr_SetString(PyExc_ValueError, error->c_str());
        return nullptr;
    }
    OwnedRef tx = new_array_of<T>(vx.length);
    OwnedRef ty = new_array_of<T>(vy.length);
    turn_all_points(vx, vy, turn, data_of<T>(tx), data_of<T>(ty));
    return PyTuple_Pack(2, tx.get(), ty.get());
}

// A new C-contiguous array of the values, of NumPy type `type_num`.
template <class V>
OwnedRef array_of(const std::vector<V>& values, int type_num) {
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    OwnedRef result = own(PyArray_SimpleNew(1, dims, type_num));
    if (!result) {
        throw PythonErrorSet{};
    }
    if (!values.empty()) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())), values.data(),
                    values.size() * sizeof(V));
    }
    return result;
}

// A whole number of at least `least` (a count of samples), or a ValueError naming `name`.
std::uint64_t count_of(PyObject* object, const char* name, std::uint64_t least) {
    const long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred()) {
        throw PythonErrorSet{};
    }
    if (value < static_cast<long long>(least)) {
        PyErr_Format(PyExc_ValueError, "%s must be at least %llu, got %lld", name,
                     static_cast<unsigned long long>(least), value);
        throw PythonErrorSet{};
    }
    return static_cast<std::uint64_t>(value);
}

// A real number as a double, or the TypeError of what is none.
double real_of(PyObject* object) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        throw PythonErrorSet{};
    }
    return value;
}

// The arrays of a look (x, y: of one dtype and length), as work(views) takes them.
template <class Work>
PyObject* with_looked_at(PyObject* x, PyObject* y, Work&& work) {
    return with_accepted(x, y, [&]<Element T>(const HeldArray& held_x, const HeldArray& held_y) -> PyObject* {
        const CoordinateView<T> vx = view_of<T>(held_x);
        const CoordinateView<T> vy = view_of<T>(held_y);
        if (vx.length != vy.length) {
            PyErr_Format(PyExc_ValueError, "x and y must be of one length, got %llu and %llu",
                         static_cast<unsigned long long>(vx.length), static_cast<unsigned long long>(vy.length));
            return nullptr;
        }
        return work(vx, vy);
    });
}

// A bool argument: True or False alone.
bool flag_of(PyObject* object, const char* name) {
    if (object == Py_True || object == Py_False) {
        return object == Py_True;
    }
    PyErr_Format(PyExc_TypeError, "%s must be True or False, got %R", name, object);
    throw PythonErrorSet{};
}

// A sample size argument: an int of at least 1.
std::uint64_t sampled_of(PyObject* object) {
    const long long value = PyLong_Check(object) ? PyLong_AsLongLong(object) : -1;
    if (value < 1) {
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "sampled must be a positive int, got %R", object);
        }
        throw PythonErrorSet{};
    }
    return static_cast<std::uint64_t>(value);
}

// The values of a 1D array-like as T (int64 or float64), copied once: the caller's array may
// change while they are used.
template <class T>
std::vector<T> values_of(PyObject* object, const char* name) {
    constexpr int type = std::same_as<T, double> ? NPY_FLOAT64 : NPY_INT64;
    OwnedRef array = own(PyArray_FROMANY(object, type, 1, 1, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST));
    if (!array) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a 1D array of numbers", name);
        }
        throw PythonErrorSet{};
    }
    PyArrayObject* held = reinterpret_cast<PyArrayObject*>(array.get());
    const T* data = static_cast<const T*>(PyArray_DATA(held));
    return std::vector<T>(data, data + PyArray_DIM(held, 0));
}

PyObject* float_or_none(double value) {
    if (std::isnan(value)) {
        Py_RETURN_NONE;
    }
    return PyFloat_FromDouble(value);
}

// A new list of floats.
OwnedRef list_of(const std::vector<double>& values) {
    OwnedRef list = own(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) {
        throw PythonErrorSet{};
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) {
            throw PythonErrorSet{};
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

}  // namespace

PyObject* annotate_scanlines_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> parameters{"x", "y"};
        std::array<PyObject*, 2> bound{};
        if (!bind_arguments("annotate_scanlines()", parameters, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        return annotate_bound(bound[0], bound[1]);
    });
}

PyObject* check_arrays_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> parameters{"x", "y"};
        std::array<PyObject*, 2> bound{};
        if (!bind_arguments("check_arrays()", parameters, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        return with_accepted(bound[0], bound[1], []<Element T>(const HeldArray& x, const HeldArray& y) -> PyObject* {
            if (const std::optional<std::string> error = input_error<T>(view_of<T>(x), view_of<T>(y))) {
                PyErr_SetString(PyExc_ValueError, error->c_str());
                return nullptr;
            }
            Py_RETURN_NONE;
        });
    });
}

PyObject* check_tolerance_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> parameters{"tolerance", "dtype"};
        std::array<PyObject*, 2> bound{};
        if (!bind_arguments("check_tolerance()", parameters, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        ensure_numpy_api();
        PyArray_Descr* descr = nullptr;
        if (PyArray_DescrConverter(bound[1], &descr) != NPY_SUCCEED) {
            throw PythonErrorSet{};
        }
        const OwnedRef descr_owner = own(reinterpret_cast<PyObject*>(descr));
        if (is_dtype_of<double>(descr)) {
            return PyFloat_FromDouble(tolerance_for<double>(bound[0]));
        }
        if (is_dtype_of<float>(descr)) {
            return PyFloat_FromDouble(tolerance_for<float>(bound[0]));
        }
        PyErr_SetString(PyExc_TypeError, "dtype must be float64 or float32");
        return nullptr;
    });
}

PyObject* turn_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 3> parameters{"x", "y", "turn"};
        std::array<PyObject*, 3> bound{};
        if (!bind_arguments("turn()", parameters, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        const Turn turn = parsed_turn(bound[2], "turn must be a tuple (cos, sin, cx, cy) of real numbers");
        return with_accepted(bound[0], bound[1], [&]<Element T>(const HeldArray& x, const HeldArray& y) {
            return turned<T>(x, y, turn);
        });
    });
}

PyObject* annotate_tolerant_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 5> parameters{"x", "y", "tolerance", "turn", "ends"};
        std::array<PyObject*, 5> bound{};
        if (!bind_arguments("annotate()", parameters, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        const std::optional<Turn> turn = turn_of(bound[3]);
        return annotate_bound(bound[0], bound[1], bound[2], turn, acceptance_of(bound[4]));
    });
}

PyObject* window_lengths_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 5> parameters{"x", "y", "chunk", "lag", "every"};
        std::array<PyObject*, 5> bound{};
        if (!bind_arguments("window_lengths()", parameters, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        const HatchLookRules rules{count_of(bound[2], "chunk", 1), count_of(bound[3], "lag", 1), 0, 0.0, 0.0, 0.0};
        const std::uint64_t every = count_of(bound[4], "every", 1);
        return with_looked_at(bound[0], bound[1], [&]<Element T>(const CoordinateView<T>& x, const CoordinateView<T>& y) {
            return array_of(window_lengths(x, y, rules, every), NPY_FLOAT64).release();
        });
    });
}

PyObject* hatch_stretches_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 8> parameters{"x",       "y",    "chunk", "lag",
                                                               "min_run", "slow", "fast",  "joined_cos"};
        std::array<PyObject*, 8> bound{};
        if (!bind_arguments("hatch_stretches()", parameters, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        const HatchLookRules rules{count_of(bound[2], "chunk", 1), count_of(bound[3], "lag", 1),
                                   count_of(bound[4], "min_run", 0), real_of(bound[5]), real_of(bound[6]),
                                   real_of(bound[7])};
        return with_looked_at(bound[0], bound[1], [&]<Element T>(const CoordinateView<T>& x, const CoordinateView<T>& y) {
            const HatchStretches found = hatch_stretches(x, y, rules);
            const OwnedRef first = array_of(found.first, NPY_INT64);
            const OwnedRef last = array_of(found.last, NPY_INT64);
            const OwnedRef cos2 = array_of(found.cos2, NPY_FLOAT64);
            const OwnedRef sin2 = array_of(found.sin2, NPY_FLOAT64);
            return PyTuple_Pack(4, first.get(), last.get(), cos2.get(), sin2.get());
        });
    });
}

PyObject* estimates_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 6> parameters{"x", "y", "sampled", "tolerance", "rotation",
                                                               "direction"};
        std::array<PyObject*, 6> bound{};
        if (!bind_arguments("estimates()", parameters, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        const std::uint64_t sampled = sampled_of(bound[2]);
        const bool tolerance = flag_of(bound[3], "tolerance");
        const bool rotation = flag_of(bound[4], "rotation");
        const bool given = bound[5] != Py_None;
        const double given_direction = given ? PyFloat_AsDouble(bound[5]) : 0.0;
        if (given && given_direction == -1.0 && PyErr_Occurred()) {
            throw PythonErrorSet{};
        }
        return with_accepted(bound[0], bound[1], [&]<Element T>(const HeldArray& x, const HeldArray& y) -> PyObject* {
            const CoordinateView<T> vx = view_of<T>(x);
            const CoordinateView<T> vy = view_of<T>(y);
            if (vx.length != vy.length) {
                PyErr_SetString(PyExc_ValueError, "x and y must have the same length");
                return nullptr;
            }
            const estimates::Sample sample = estimates::sample_of(vx, vy, 0, vx.length, sampled);
            constexpr double nan = std::numeric_limits<double>::quiet_NaN();
            double jitter = nan, grid = nan, direction = given ? given_direction : nan, advance = nan, across = nan;
            if (tolerance) {
                jitter = estimates::jitter_of(sample);
                grid = estimates::grid_of(sample);
            }
            if (rotation) {
                if (!given) {
                    direction = estimates::direction_of(sample);
                }
                advance = estimates::advance_of(sample);
                across = estimates::across_of(sample, direction, advance);
            }
            const OwnedRef grid_value = own(float_or_none(grid));
            if (!grid_value) {
                return nullptr;
            }
            return Py_BuildValue("(ddOddd)", sample.floor, jitter, grid_value.get(), direction, advance, across);
        });
    });
}

PyObject* region_estimates_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 8> parameters{"x",       "y",      "begins", "stops", "directions",
                                                               "sampled", "jitter", "turn"};
        std::array<PyObject*, 8> bound{};
        if (!bind_arguments("region_estimates()", parameters, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        ensure_numpy_api();
        const std::vector<std::int64_t> begins = values_of<std::int64_t>(bound[2], "begins");
        const std::vector<std::int64_t> stops = values_of<std::int64_t>(bound[3], "stops");
        const std::vector<double> directions = values_of<double>(bound[4], "directions");
        const std::uint64_t sampled = sampled_of(bound[5]);
        const bool jitter = flag_of(bound[6], "jitter");
        const bool turn = flag_of(bound[7], "turn");
        if (begins.size() != stops.size() || begins.size() != directions.size()) {
            PyErr_SetString(PyExc_ValueError, "begins, stops and directions must have the same length");
            return nullptr;
        }
        return with_accepted(bound[0], bound[1], [&]<Element T>(const HeldArray& x, const HeldArray& y) -> PyObject* {
            const CoordinateView<T> vx = view_of<T>(x);
            const CoordinateView<T> vy = view_of<T>(y);
            if (vx.length != vy.length) {
                PyErr_SetString(PyExc_ValueError, "x and y must have the same length");
                return nullptr;
            }
            const std::size_t count = begins.size();
            for (std::size_t r = 0; r < count; ++r) {
                if (begins[r] < 0 || begins[r] > stops[r] || static_cast<std::uint64_t>(stops[r]) > vx.length) {
                    PyErr_Format(PyExc_ValueError, "region %zu covers points %lld to %lld of %llu", r,
                                 static_cast<long long>(begins[r]), static_cast<long long>(stops[r]),
                                 static_cast<unsigned long long>(vx.length));
                    return nullptr;
                }
            }
            constexpr double nan = std::numeric_limits<double>::quiet_NaN();
            std::vector<double> jitters(count, nan), steps(count, nan), across(count, nan);
            for (std::size_t r = 0; r < count; ++r) {
                const auto begin = static_cast<std::uint64_t>(begins[r]);
                const estimates::Sample sample =
                    estimates::sample_of(vx, vy, begin, static_cast<std::uint64_t>(stops[r]) - begin, sampled);
                if (jitter) {
                    jitters[r] = estimates::jitter_of(sample);
                }
                if (turn) {
                    steps[r] = estimates::advance_of(sample);
                    across[r] = estimates::across_of(sample, directions[r], steps[r]);
                }
            }
            const OwnedRef a = list_of(jitters), b = list_of(steps), c = list_of(across);
            return PyTuple_Pack(3, a.get(), b.get(), c.get());
        });
    });
}

PyObject* centre_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 3> parameters{"x", "y", "sampled"};
        std::array<PyObject*, 3> bound{};
        if (!bind_arguments("centre()", parameters, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        const std::uint64_t sampled = sampled_of(bound[2]);
        return with_accepted(bound[0], bound[1], [&]<Element T>(const HeldArray& x, const HeldArray& y) -> PyObject* {
            const CoordinateView<T> vx = view_of<T>(x);
            const CoordinateView<T> vy = view_of<T>(y);
            if (vx.length != vy.length) {
                PyErr_SetString(PyExc_ValueError, "x and y must have the same length");
                return nullptr;
            }
            const auto [cx, cy] = estimates::centre_of(estimates::sample_of(vx, vy, 0, vx.length, sampled));
            return Py_BuildValue("(dd)", cx, cy);
        });
    });
}

PyObject* nearer_x_entry(PyObject*, PyObject* direction) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const double value = PyFloat_AsDouble(direction);
        if (value == -1.0 && PyErr_Occurred()) {
            throw PythonErrorSet{};
        }
        return PyBool_FromLong(estimates::nearer_x(value));
    });
}

PyObject* one_family_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> parameters{"directions", "apart"};
        std::array<PyObject*, 2> bound{};
        if (!bind_arguments("one_family()", parameters, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        ensure_numpy_api();
        const std::vector<double> directions = values_of<double>(bound[0], "directions");
        const double apart = PyFloat_AsDouble(bound[1]);
        if (apart == -1.0 && PyErr_Occurred()) {
            throw PythonErrorSet{};
        }
        if (!(apart >= 0.0 && apart < 60.0)) {
            PyErr_Format(PyExc_ValueError, "apart must be from 0 to below 60 degrees, got %R", bound[1]);
            return nullptr;
        }
        return PyBool_FromLong(estimates::one_family(directions, apart));
    });
}


}  // namespace stripemark::module
