// Several elements at once, as the compiler's vector extension gives them: the same operators
// as on one element, lane by lane, with each lane rounded exactly as the scalar operation is.
// The stages' tests are written once, for T or for lanes of T (element.hpp), so that a vector
// kernel asks exactly the question the scalar step asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/element.hpp"

namespace stripemark {

namespace detail {
template <Element T, std::size_t Bytes>
struct LanesOf {
    typedef T type __attribute__((vector_size(Bytes)));
};
}  // namespace detail

// Bytes / sizeof(T) lanes of T.
template <Element T, std::size_t Bytes>
using Lanes = typename detail::LanesOf<T, Bytes>::type;

template <class V>
inline constexpr std::size_t lane_count = sizeof(V) / sizeof(lane_type<V>);

// Lanes k .. k + lane_count - 1 of a contiguous view; for V = T, element k.
template <ElementOrLanes V>
[[gnu::always_inline]] inline V load_lanes(const CoordinateView<lane_type_or_self<V>>& view, std::uint64_t k) noexcept {
    V value;
    std::memcpy(&value, view.data + k * sizeof(lane_type_or_self<V>), sizeof(V));
    return value;
}

// `value` in every lane of V; for V = T, value itself. For the kernels' tolerance, set once
// before their loops.
template <ElementOrLanes V>
[[gnu::always_inline]] inline V in_every_lane(lane_type_or_self<V> value) noexcept {
    if constexpr (Element<V>) {
        return value;
    } else {
        V lanes{};
        for (std::size_t l = 0; l < lane_count<V>; ++l) {
            lanes[l] = value;
        }
        return lanes;
    }
}

// The lanes where a test's mask is not set; for one element, the negation.
template <class M>
[[gnu::always_inline]] inline M lanes_not(M mask) noexcept {
    if constexpr (std::is_same_v<M, bool>) {
        return !mask;
    } else {
        return ~mask;
    }
}

// Whether every lane of a test's mask is set.
template <class M>
[[gnu::always_inline]] inline bool all_lanes_set(M mask) noexcept {
    if constexpr (std::is_same_v<M, bool>) {
        return mask;
    } else {
        // The lanes folded one by one: a few extracts and ands, once per step of the kernels.
        using Word = std::remove_cvref_t<decltype(mask[0])>;
        Word folded = mask[0];
        for (std::size_t l = 1; l < sizeof(M) / sizeof(Word); ++l) {
            folded &= mask[l];
        }
        return folded != 0;
    }
}

// The lanes of a test's mask as the low bits of a word, lane 0 in bit 0; for one element, 0 or 1.
template <class M>
[[gnu::always_inline]] inline std::uint64_t lane_bits(M mask) noexcept {
    if constexpr (std::is_same_v<M, bool>) {
        return mask ? 1 : 0;
    } else {
        using Word = std::remove_cvref_t<decltype(mask[0])>;
        constexpr std::size_t lanes = sizeof(M) / sizeof(Word);
#if defined(__x86_64__) || defined(__i386__)
        // The sign bits at once, as SSE2 gathers them.
        if constexpr (sizeof(M) == 16 && sizeof(Word) == 8) {
            return std::uint64_t(__builtin_ia32_movmskpd(reinterpret_cast<__v2df>(mask)));
        } else if constexpr (sizeof(M) == 16 && sizeof(Word) == 4) {
            return std::uint64_t(__builtin_ia32_movmskps(reinterpret_cast<__v4sf>(mask)));
        } else if constexpr (sizeof(M) == 32) {
#if !defined(__clang__)
            // Reached only from the kernels compiled for AVX2, where GCC takes the builtin.
            if constexpr (sizeof(Word) == 8) {
                return std::uint64_t(__builtin_ia32_movmskpd256(reinterpret_cast<__v4df>(mask)));
            } else {
                return std::uint64_t(__builtin_ia32_movmskps256(reinterpret_cast<__v8sf>(mask)));
            }
#else
            // Half by half: clang checks the builtin against lane_bits' own target.
            typedef Word Half __attribute__((vector_size(16)));
            Half low;
            Half high;
            std::memcpy(&low, &mask, 16);
            std::memcpy(&high, reinterpret_cast<const char*>(&mask) + 16, 16);
            return lane_bits(low) | (lane_bits(high) << (lanes / 2));
#endif
        }
#endif
        std::uint64_t bits = 0;
        for (std::size_t l = 0; l < lanes; ++l) {
            bits |= std::uint64_t(mask[l] != 0) << l;
        }
        return bits;
    }
}

}  // namespace stripemark
