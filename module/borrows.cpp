#include "borrows.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include "failure.hpp"
#include "numpy_api.hpp"
#include "once.hpp"
#include "owned.hpp"

namespace stripemark::module {
namespace {

// Borrows are keyed by the object at the end of an array's chain of bases, so that views of
// one buffer count as the same array. This is coarser than comparing byte ranges (two
// disjoint views of one buffer conflict too) but never lets a writer and a reader overlap.
const void* borrow_key(PyObject* array) {
    PyObject* object = array;
    while (PyArray_Check(object)) {
        PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(object));
        if (base == nullptr) {
            break;
        }
        object = base;
    }
    return object;
}

struct RegistryState {
    // Held only for a map update and never while calling into Python, so holding it attached
    // cannot block a stop-the-world pause for long.
    std::mutex mutex;
    // > 0: that many readers; -1: one writer.
    std::unordered_map<const void*, std::int64_t> holders;
};

extern "C" int registry_acquire_shared(void* raw, PyObject* array) {
    auto& state = *static_cast<RegistryState*>(raw);
    try {
        const void* key = borrow_key(array);
        const std::lock_guard<std::mutex> lock(state.mutex);
        std::int64_t& holders = state.holders[key];
        if (holders < 0) {
            return 1;
        }
        ++holders;
        return 0;
    } catch (...) {
        return -1;
    }
}

extern "C" int registry_acquire_exclusive(void* raw, PyObject* array) {
    auto& state = *static_cast<RegistryState*>(raw);
    try {
        const void* key = borrow_key(array);
        const std::lock_guard<std::mutex> lock(state.mutex);
        const auto [entry, inserted] = state.holders.try_emplace(key, -1);
        return inserted ? 0 : 1;
    } catch (...) {
        return -1;
    }
}

void release(RegistryState& state, PyObject* array, bool exclusive) noexcept {
    const void* key = borrow_key(array);
    const std::lock_guard<std::mutex> lock(state.mutex);
    const auto entry = state.holders.find(key);
    if (entry == state.holders.end()) {
        return;
    }
    if (exclusive || --entry->second == 0) {
        state.holders.erase(entry);
    }
}

extern "C" void registry_release_shared(void* raw, PyObject* array) {
    release(*static_cast<RegistryState*>(raw), array, false);
}

extern "C" void registry_release_exclusive(void* raw, PyObject* array) {
    release(*static_cast<RegistryState*>(raw), array, true);
}

extern "C" std::int64_t registry_active_borrows(void* raw) {
    auto& state = *static_cast<RegistryState*>(raw);
    const std::lock_guard<std::mutex> lock(state.mutex);
    return static_cast<std::int64_t>(state.holders.size());
}

extern "C" void destroy_registry_capsule(PyObject* capsule) {
    auto* api = static_cast<BorrowRegistryApi*>(PyCapsule_GetPointer(capsule, borrow_registry_attribute));
    if (api != nullptr) {
        delete static_cast<RegistryState*>(api->state);
        delete api;
    }
}

OwnedRef new_registry_capsule() {
    auto* api = new BorrowRegistryApi{borrow_registry_version,     new RegistryState,
                                      registry_acquire_shared,     registry_acquire_exclusive,
                                      registry_release_shared,     registry_release_exclusive,
                                      registry_active_borrows};
    OwnedRef capsule = own(PyCapsule_New(api, borrow_registry_attribute, destroy_registry_capsule));
    if (!capsule) {
        delete static_cast<RegistryState*>(api->state);
        delete api;
        throw PythonErrorSet{};
    }
    return capsule;
}

OneTimeInit registry_once;
const BorrowRegistryApi* registry = nullptr;

bool find_or_create_registry() {
    PyObject* namespace_dict = PyModule_GetDict(core_multiarray_module());  // borrowed
    if (namespace_dict == nullptr) {
        throw PythonErrorSet{};
    }
    const OwnedRef candidate = new_registry_capsule();
    // setdefault is atomic on the dict, so two modules creating a registry at the same moment
    // agree on one; the loser's capsule is simply dropped.
    const OwnedRef key = own(PyUnicode_FromString(borrow_registry_attribute));
    if (!key) {
        throw PythonErrorSet{};
    }
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* raw_published = nullptr;
    if (PyDict_SetDefaultRef(namespace_dict, key.get(), candidate.get(), &raw_published) < 0) {
        throw PythonErrorSet{};
    }
    const OwnedRef published = own(raw_published);
#else
    PyObject* borrowed = PyDict_SetDefault(namespace_dict, key.get(), candidate.get());
    if (borrowed == nullptr) {
        throw PythonErrorSet{};
    }
    const OwnedRef published = own_borrowed(borrowed);
#endif
    auto* api = static_cast<const BorrowRegistryApi*>(PyCapsule_GetPointer(published.get(), borrow_registry_attribute));
    if (api == nullptr) {
        PyErr_Clear();
        throw InternalFailure(std::string("NumPy's core multiarray module holds a foreign object as ") +
                              borrow_registry_attribute);
    }
    if (api->version < borrow_registry_version) {
        throw InternalFailure("the process's array borrow registry has version " + std::to_string(api->version) +
                              ", older than the version " + std::to_string(borrow_registry_version) + " needed");
    }
    // The capsule stays in the module's namespace for the life of the process.
    registry = api;
    return true;
}

}  // namespace

const BorrowRegistryApi& borrow_registry() {
    registry_once.run(find_or_create_registry);
    return *registry;
}

SharedBorrow::SharedBorrow(PyObject* array) : registry_(&borrow_registry()), array_(array) {
    switch (registry_->acquire_shared(registry_->state, array)) {
    case 0:
        return;
    case 1:
        throw InternalFailure("cannot borrow the array for reading: it is already borrowed for writing");
    default:
        throw InternalFailure("the array borrow registry failed to record a read borrow");
    }
}

SharedBorrow::~SharedBorrow() {
    if (array_ != nullptr) {
        registry_->release_shared(registry_->state, array_);
    }
}

}  // namespace stripemark::module
