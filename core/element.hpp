// Element-type traits shared by every stage: machine epsilon, the equality test and
// unaligned-safe reading of the caller's arrays.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace stripemark {

template <class T>
concept Element = std::same_as<T, float> || std::same_as<T, double>;

// Machine epsilon of T: 2^-52 for double, 2^-23 for float. The tolerance of a call where the
// caller names none.
template <Element T>
inline constexpr T machine_epsilon = std::numeric_limits<T>::epsilon();

// The element type of V: V itself, or the type of its lanes (lanes.hpp).
template <class V>
using lane_type = std::remove_cvref_t<decltype(std::declval<V>()[0])>;

template <class V>
concept ElementOrLanes = Element<V> || Element<lane_type<V>>;

namespace detail {
template <class V>
struct LaneTypeOrSelf {
    using type = lane_type<V>;
};
template <Element T>
struct LaneTypeOrSelf<T> {
    using type = T;
};
}  // namespace detail

// T for T, and the lane type for lanes of T.
template <ElementOrLanes V>
using lane_type_or_self = typename detail::LaneTypeOrSelf<V>::type;

// |v|, lane by lane for lanes: the sign bit cleared, as std::fabs clears it.
template <ElementOrLanes V>
[[gnu::always_inline]] inline V magnitude(V v) noexcept {
    if constexpr (Element<V>) {
        return std::fabs(v);
    } else {
        using Bits = decltype(v < v);
        return reinterpret_cast<V>(reinterpret_cast<Bits>(v) & ~reinterpret_cast<Bits>(-V{}));
    }
}

// Whether the sign bit of v is set (true for -0 and for a NaN that carries it), lane by lane.
template <ElementOrLanes V>
[[gnu::always_inline]] inline auto sign_bit_set(V v) noexcept {
    if constexpr (Element<V>) {
        return std::signbit(v);
    } else {
        using Bits = decltype(v < v);
        return reinterpret_cast<Bits>(v) < 0;
    }
}

// |a - b| < tolerance: strict and absolute, so that a tolerance of 0 joins nothing; false
// whenever the difference is NaN. For lanes (the tolerance in every lane), a mask of the lanes
// where it holds.
template <ElementOrLanes V>
[[gnu::always_inline]] inline auto equal_within_tolerance(V a, V b, V tolerance) noexcept {
    return magnitude(a - b) < tolerance;
}

// Whether a and b are the same value bit for bit (NaN payloads and signed zeros told apart): the
// test of "the same state" wherever one state takes over from another.
template <class V>
inline bool same_bits(V a, V b) noexcept {
    return std::memcmp(&a, &b, sizeof(V)) == 0;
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
