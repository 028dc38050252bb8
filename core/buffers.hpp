// Storage for the pipeline's working lists. Running out of memory is not a recoverable
// condition for a call that has already read its inputs, so allocation failure ends the
// process with a fixed message instead of throwing through the stages.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

namespace stripemark {

[[noreturn]] inline void allocation_failed(std::size_t bytes) noexcept {
    std::fprintf(stderr, "memory allocation of %zu bytes failed\n", bytes);
    std::fflush(stderr);
    std::abort();
}

template <class T>
struct AbortingAllocator {
    using value_type = T;

    AbortingAllocator() noexcept = default;
    template <class U>
    AbortingAllocator(const AbortingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            allocation_failed(std::numeric_limits<std::size_t>::max());
        }
        const std::size_t bytes = count * sizeof(T);
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (p == nullptr) {
            allocation_failed(bytes);
        }
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t) noexcept { std::free(p); }

    template <class U>
    bool operator==(const AbortingAllocator<U>&) const noexcept { return true; }
};

// Every working list of the pipeline, and the output, lives in one of these.
template <class T>
using Buffer = std::vector<T, AbortingAllocator<T>>;

}  // namespace stripemark
