// The stretch kernels compiled for each instruction set, and the choice among them, made once
// from what the processor reports. Users build without -march, so the wider sets are compiled
// here function by function; the steps they inline are the same templates as everywhere.
#include <cstdint>

// Lanes pass between the kernels' inlined helpers only, never across a call, so GCC's note
// that 32-byte vectors are passed differently with and without AVX does not apply.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "core/drivers/plain_stretches.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define STRIPEMARK_X86 1
#define STRIPEMARK_AVX2 [[gnu::target("avx2")]]
#else
#define STRIPEMARK_X86 0
#endif

namespace stripemark {
namespace {

// V = T (one element at a time: the steps' own form, for comparing the others against) or lanes
// of T in the baseline instruction set.
template <class V>
std::uint64_t plain_end(CoordinateView<lane_type_or_self<V>> x, CoordinateView<lane_type_or_self<V>> y,
                        std::uint64_t from, std::uint64_t to, bool heading_down, lane_type_or_self<V> tolerance) {
    return detail::plain_end_with<V>(x, y, from, to, heading_down, tolerance);
}

template <class V>
std::uint64_t new_runs_end(CoordinateView<lane_type_or_self<V>> x, std::uint64_t from, std::uint64_t to,
                           lane_type_or_self<V> tolerance) {
    return detail::new_runs_end_with<V>(x, from, to, tolerance);
}

template <class V>
std::uint64_t joining_end(CoordinateView<lane_type_or_self<V>> x, CoordinateView<lane_type_or_self<V>> y,
                          std::uint64_t from, std::uint64_t to, lane_type_or_self<V> ref, lane_type_or_self<V> tolerance) {
    return detail::joining_end_with<V>(x, y, from, to, ref, tolerance);
}

template <class V>
DecidedRuns decided_runs(CoordinateView<lane_type_or_self<V>> x, std::uint64_t from, std::uint64_t count,
                         lane_type_or_self<V> tolerance) {
    return detail::decided_runs_with<V>(x, from, count, tolerance);
}

#if STRIPEMARK_X86
template <Element T>
STRIPEMARK_AVX2 DecidedRuns decided_runs_avx2(CoordinateView<T> x, std::uint64_t from, std::uint64_t count,
                                              T tolerance) {
    return detail::decided_runs_with<Lanes<T, 32>>(x, from, count, tolerance);
}

template <Element T>
STRIPEMARK_AVX2 std::uint64_t joining_end_avx2(CoordinateView<T> x, CoordinateView<T> y, std::uint64_t from,
                                               std::uint64_t to, T ref, T tolerance) {
    return detail::joining_end_with<Lanes<T, 32>>(x, y, from, to, ref, tolerance);
}

template <Element T>
STRIPEMARK_AVX2 std::uint64_t plain_end_avx2(CoordinateView<T> x, CoordinateView<T> y, std::uint64_t from,
                                             std::uint64_t to, bool heading_down, T tolerance) {
    return detail::plain_end_with<Lanes<T, 32>>(x, y, from, to, heading_down, tolerance);
}

template <Element T>
STRIPEMARK_AVX2 std::uint64_t new_runs_end_avx2(CoordinateView<T> x, std::uint64_t from, std::uint64_t to,
                                                T tolerance) {
    return detail::new_runs_end_with<Lanes<T, 32>>(x, from, to, tolerance);
}
#endif

template <Element T>
const StretchKernels<T> one_element{plain_end<T>, new_runs_end<T>, joining_end<T>, decided_runs<T>};
// 16 bytes are in every x86-64 (SSE2) and aarch64 (NEON) processor; elsewhere the compiler
// splits them as it must.
template <Element T>
const StretchKernels<T> bytes16{plain_end<Lanes<T, 16>>, new_runs_end<Lanes<T, 16>>,
                                joining_end<Lanes<T, 16>>, decided_runs<Lanes<T, 16>>};
#if STRIPEMARK_X86
template <Element T>
const StretchKernels<T> bytes32{plain_end_avx2<T>, new_runs_end_avx2<T>, joining_end_avx2<T>,
                                decided_runs_avx2<T>};
#endif

LaneSet detect_best() {
#if STRIPEMARK_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        return LaneSet::bytes32;
    }
#endif
    return LaneSet::bytes16;
}

const LaneSet best = detect_best();

}  // namespace

LaneSet best_lane_set() {
    return best;
}

template <Element T>
const StretchKernels<T>& stretch_kernels(LaneSet lanes) {
    if (lanes == LaneSet::best) {
        lanes = best;
    }
    switch (lanes) {
        case LaneSet::one_element:
            return one_element<T>;
#if STRIPEMARK_X86
        case LaneSet::bytes32:
            if (best == LaneSet::bytes32) {
                return bytes32<T>;
            }
            return bytes16<T>;
#endif
        default:
            return bytes16<T>;
    }
}

template const StretchKernels<float>& stretch_kernels<float>(LaneSet);
template const StretchKernels<double>& stretch_kernels<double>(LaneSet);

}  // namespace stripemark
