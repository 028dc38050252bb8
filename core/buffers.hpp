// Storage for the pipeline's working lists. Running out of memory is not a recoverable
// condition for a call that has already read its inputs, so allocation failure ends the
// process with a fixed message instead of throwing through the stages.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace stripemark {

[[noreturn]] inline void allocation_failed(std::size_t bytes) noexcept {
    std::fprintf(stderr, "memory allocation of %zu bytes failed\n", bytes);
    std::fflush(stderr);
    std::abort();
}

namespace detail {
// Large blocks are fresh pages from the kernel, and faulting them in 4 KiB at a time costs
// more than the stages' own arithmetic; such blocks are aligned and advised for huge pages.
void* allocate_bytes(std::size_t bytes) noexcept;
void free_bytes(void* block) noexcept;
}  // namespace detail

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
        return static_cast<T*>(detail::allocate_bytes(count * sizeof(T)));
    }

    void deallocate(T* p, std::size_t) noexcept { detail::free_bytes(p); }

    template <class U>
    bool operator==(const AbortingAllocator<U>&) const noexcept { return true; }
};

// Every working list of the pipeline, and the output, lives in one of these.
template <class T>
using Buffer = std::vector<T, AbortingAllocator<T>>;

// Room for `extra` more records at the end of `buffer`, for lists that grow by many appends: at
// least doubled, as push_back grows it, and once it passes a mebibyte at once to a block large
// enough for huge pages (allocate_bytes), so that long lists fault their pages in 2 MiB at a
// time and are copied seldom.
template <class T>
void make_room(Buffer<T>& buffer, std::size_t extra) {
    const std::size_t needed = buffer.size() + extra;
    if (needed <= buffer.capacity()) {
        return;
    }
    std::size_t capacity = std::max(needed, 2 * buffer.capacity());
    if (capacity * sizeof(T) >= (std::size_t{1} << 20)) {
        capacity = std::max(capacity, (std::size_t{8} << 20) / sizeof(T) + 1);
    }
    buffer.reserve(capacity);
}

// The `count` records from `records` on, appended to `buffer`, which grows as make_room grows it.
template <class T>
void append_records(Buffer<T>& buffer, const T* records, std::size_t count) {
    make_room(buffer, count);
    buffer.insert(buffer.end(), records, records + count);
}

// Room for `capacity` records that are written before they are read. Unlike a Buffer it does
// not initialise its storage, so pages that are never written are never touched.
template <class R>
class RecordStore {
    static_assert(std::is_trivially_copyable_v<R> && std::is_trivially_destructible_v<R>);

public:
    RecordStore() = default;
    explicit RecordStore(std::size_t capacity)
        : data_(capacity == 0 ? nullptr : AbortingAllocator<R>().allocate(capacity)), capacity_(capacity) {}

    R* data() noexcept { return data_.get(); }
    const R* data() const noexcept { return data_.get(); }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    struct Free {
        void operator()(R* p) const noexcept { detail::free_bytes(p); }
    };
    std::unique_ptr<R[], Free> data_;
    std::size_t capacity_ = 0;
};

}  // namespace stripemark
