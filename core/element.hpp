// Element-type traits shared by every stage: the tolerance, the equality test and
// unaligned-safe reading of the caller's arrays.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace stripemark {

template <class T>
concept Element = std::same_as<T, float> || std::same_as<T, double>;

// Machine epsilon of T: 2^-52 for double, 2^-23 for float.
template <Element T>
inline constexpr T tolerance = std::numeric_limits<T>::epsilon();

// Strict and absolute; false whenever the difference is NaN.
template <Element T>
inline bool equal_within_tolerance(T a, T b) noexcept {
    return std::fabs(a - b) < tolerance<T>;
}

// sum / count in T, the count rounded to T first. Dividing by 1 gives the sum back exactly,
// so that most common case of all skips the division.
template <Element T>
inline T mean_of(T sum, std::uint64_t count) noexcept {
    return count == 1 ? sum : sum / static_cast<T>(count);
}

// Read-only view of one caller-owned coordinate array for the duration of a call.
// `data` is kept as bytes because NumPy arrays need not be aligned to sizeof(T).
template <Element T>
struct CoordinateView {
    const std::byte* data;
    std::uint64_t length;
    std::int64_t stride_bytes;
};

template <Element T>
inline bool is_contiguous(const CoordinateView<T>& view) noexcept {
    return view.length <= 1 || view.stride_bytes == static_cast<std::int64_t>(sizeof(T));
}

// Element i of a contiguous view. memcpy is the defined way to load from a possibly
// misaligned address; compilers turn it into a single plain load.
template <Element T>
inline T element_at(const CoordinateView<T>& view, std::uint64_t i) noexcept {
    T value;
    std::memcpy(&value, view.data + i * sizeof(T), sizeof(T));
    return value;
}

}  // namespace stripemark
