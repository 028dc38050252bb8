// stripemark_cli._csv_rows: the rows of a CSV file formatted natively.
//
// format_rows(columns) takes a tuple of equally long, one-dimensional, C-contiguous buffers
// (float64, signed or unsigned integers, bool) and returns the rows as bytes: the values of a
// row joined by commas, each row ended by a newline. Every value is spelled exactly as
// Python's repr spells the same float or int (shortest round-trip digits, "nan", "inf",
// "1.0", "1e-05", "True"), so a file is the same byte for byte whichever writer made it.
#include <Python.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Releases a buffer view on every path out of the call.
struct BufferView {
    Py_buffer view{};
    bool held = false;
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held) PyBuffer_Release(&view);
    }
};

enum class Kind { float64, int_signed, int_unsigned, boolean };

struct Column {
    const char* data;
    Kind kind;
    Py_ssize_t itemsize;
};

// The most characters one value takes: "-2.2250738585072014e-308" is 24, an int64 20.
constexpr std::size_t value_chars_max = 32;

// repr(float): the shortest digits that read back as the same double, laid out in fixed
// notation for decimal exponents from -4 to 15 and in scientific notation (at least two
// exponent digits) otherwise, with ".0" after an integral fixed value.
char* put_double(char* out, double value) {
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    if (std::isinf(value)) {
        if (value < 0) *out++ = '-';
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    char buffer[value_chars_max];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific).ptr;
    // "-d.ddde±XX": split into sign, digits and decimal exponent.
    const char* p = buffer;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    char digits[value_chars_max];
    int count = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    ++p;
    const bool negative = *p == '-';
    int exponent = 0;
    for (++p; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            *out++ = '0';
            *out++ = '.';
            for (int k = -exponent - 1; k > 0; --k) *out++ = '0';
            std::memcpy(out, digits, static_cast<std::size_t>(count));
            return out + count;
        }
        if (count <= exponent + 1) {
            std::memcpy(out, digits, static_cast<std::size_t>(count));
            out += count;
            for (int k = exponent + 1 - count; k > 0; --k) *out++ = '0';
            *out++ = '.';
            *out++ = '0';
            return out;
        }
        std::memcpy(out, digits, static_cast<std::size_t>(exponent + 1));
        out += exponent + 1;
        *out++ = '.';
        std::memcpy(out, digits + exponent + 1, static_cast<std::size_t>(count - exponent - 1));
        return out + (count - exponent - 1);
    }
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
        out += count - 1;
    }
    *out++ = 'e';
    *out++ = negative ? '-' : '+';
    const int magnitude = negative ? -exponent : exponent;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
}

template <typename Integer>
char* put_integer(char* out, Integer value) {
    return std::to_chars(out, out + value_chars_max, value).ptr;
}

template <typename Stored, typename Wide>
Wide load(const char* at) {
    Stored value;
    std::memcpy(&value, at, sizeof value);
    return static_cast<Wide>(value);
}

char* put_value(char* out, const Column& column, Py_ssize_t row) {
    const char* at = column.data + row * column.itemsize;
    switch (column.kind) {
        case Kind::float64:
            return put_double(out, load<double, double>(at));
        case Kind::boolean:
            if (*at) {
                std::memcpy(out, "True", 4);
                return out + 4;
            }
            std::memcpy(out, "False", 5);
            return out + 5;
        case Kind::int_signed:
            switch (column.itemsize) {
                case 1: return put_integer(out, load<std::int8_t, std::int64_t>(at));
                case 2: return put_integer(out, load<std::int16_t, std::int64_t>(at));
                case 4: return put_integer(out, load<std::int32_t, std::int64_t>(at));
                default: return put_integer(out, load<std::int64_t, std::int64_t>(at));
            }
        case Kind::int_unsigned:
            switch (column.itemsize) {
                case 1: return put_integer(out, load<std::uint8_t, std::uint64_t>(at));
                case 2: return put_integer(out, load<std::uint16_t, std::uint64_t>(at));
                case 4: return put_integer(out, load<std::uint32_t, std::uint64_t>(at));
                default: return put_integer(out, load<std::uint64_t, std::uint64_t>(at));
            }
    }
    return out;
}

// The kind of a buffer's elements from its struct format, or false for one this writer does
// not spell (the caller then formats in Python).
bool kind_of(const Py_buffer& view, Kind& kind) {
    const char* format = view.format ? view.format : "B";
    if (*format == '=' || *format == '<' || *format == '@') ++format;
    if (format[0] == '\0' || format[1] != '\0') return false;
    switch (format[0]) {
        case 'd': kind = Kind::float64; return view.itemsize == 8;
        case '?': kind = Kind::boolean; return view.itemsize == 1;
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
            kind = Kind::int_signed;
            break;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
            kind = Kind::int_unsigned;
            break;
        default: return false;
    }
    return view.itemsize == 1 || view.itemsize == 2 || view.itemsize == 4 || view.itemsize == 8;
}

PyObject* format_rows_checked(PyObject* columns_arg) {
    if (!PyTuple_Check(columns_arg)) {
        PyErr_SetString(PyExc_TypeError, "format_rows() takes a tuple of columns");
        return nullptr;
    }
    const Py_ssize_t width = PyTuple_GET_SIZE(columns_arg);
    std::vector<BufferView> views(static_cast<std::size_t>(width));
    std::vector<Column> columns;
    columns.reserve(static_cast<std::size_t>(width));
    Py_ssize_t rows = 0;
    for (Py_ssize_t c = 0; c < width; ++c) {
        BufferView& held = views[static_cast<std::size_t>(c)];
        if (PyObject_GetBuffer(PyTuple_GET_ITEM(columns_arg, c), &held.view,
                               PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
            return nullptr;
        }
        held.held = true;
        Kind kind;
        if (held.view.ndim != 1 || !kind_of(held.view, kind)) {
            PyErr_Format(PyExc_TypeError, "column %zd is not a 1-D column of numbers", c);
            return nullptr;
        }
        Py_ssize_t length = held.view.shape[0];
        if (c == 0) {
            rows = length;
        } else if (length != rows) {
            PyErr_Format(PyExc_ValueError, "column %zd has %zd values for %zd rows", c, length, rows);
            return nullptr;
        }
        columns.push_back({static_cast<const char*>(held.view.buf), kind, held.view.itemsize});
    }
    std::string out;
    bool exhausted = false;
    // The views stay held, so the text can be made with the thread detached: blocks of one
    // file are formatted on several threads at once, on every build.
    Py_BEGIN_ALLOW_THREADS
    try {
        out.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width) *
                   (value_chars_max + 1));
        char* at = out.data();
        for (Py_ssize_t row = 0; row < rows && width > 0; ++row) {
            for (const Column& column : columns) {
                at = put_value(at, column, row);
                *at++ = ',';
            }
            at[-1] = '\n';
        }
        out.resize(static_cast<std::size_t>(at - out.data()));
    } catch (const std::bad_alloc&) {
        exhausted = true;
    }
    Py_END_ALLOW_THREADS
    if (exhausted) return PyErr_NoMemory();
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* format_rows(PyObject*, PyObject* columns) {
    // Nothing below raises but the allocation of the text; it becomes MemoryError here rather
    // than unwinding into the interpreter.
    try {
        return format_rows_checked(columns);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "format_rows() failed");
        return nullptr;
    }
}

PyMethodDef methods[] = {
    {"format_rows", format_rows, METH_O,
     "format_rows(columns, /)\n--\n\nThe rows of equally long columns as CSV text (bytes), "
     "each value spelled as repr spells it."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#ifdef Py_GIL_DISABLED
    // The call reads its buffers and builds a new bytes object; it shares nothing.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_csv_rows", "CSV rows formatted natively.", 0, methods, slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__csv_rows() { return PyModuleDef_Init(&definition); }
