// The borrow registry shared by native extension modules through a capsule on NumPy's core
// multiarray module, and a scoped read borrow taken in it.
#pragma once

#include <Python.h>

#include <cstdint>

namespace stripemark::module {

// Capsule payload. The first module of the process that needs a registry creates it and
// publishes it; every later one uses that one. Fields are only ever added at the end, with
// a higher version.
extern "C" struct BorrowRegistryApi {
    std::uint64_t version;
    void* state;
    // 0: taken; 1: refused, because a writer (shared) or anyone (exclusive) holds the array;
    // -1: the registry itself failed. None of them sets a Python exception.
    int (*acquire_shared)(void* state, PyObject* array);
    int (*acquire_exclusive)(void* state, PyObject* array);
    void (*release_shared)(void* state, PyObject* array);
    void (*release_exclusive)(void* state, PyObject* array);
    // Number of arrays currently borrowed in any way.
    std::int64_t (*active_borrows)(void* state);
};

inline constexpr const char* borrow_registry_attribute = "_ARRAY_BORROW_REGISTRY";
inline constexpr std::uint64_t borrow_registry_version = 1;

// The process's registry, found or created on first use; throws on failure. Needs
// ensure_numpy_api() first.
const BorrowRegistryApi& borrow_registry();

// A read borrow of one array, released when the guard goes.
class SharedBorrow {
public:
    // Throws InternalFailure when the registry refuses the borrow.
    explicit SharedBorrow(PyObject* array);
    SharedBorrow(SharedBorrow&& other) noexcept : registry_(other.registry_), array_(other.array_) {
        other.array_ = nullptr;
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    SharedBorrow& operator=(SharedBorrow&&) = delete;
    ~SharedBorrow();

private:
    const BorrowRegistryApi* registry_;
    PyObject* array_;
};

}  // namespace stripemark::module
