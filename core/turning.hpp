// The path turned about a centre before it is labelled: hatches that lie along an axis, which
// the stages cannot number, are turned oblique. The arithmetic is that of the companion
// package's own turn in NumPy (float64, in this order, rounded to T once), so that both give the
// same coordinates to the bit.
#pragma once

#include <cstdint>

#include "core/buffers.hpp"
#include "core/drivers/chunking.hpp"
#include "core/element.hpp"
#include "core/worker_pool.hpp"

namespace stripemark {

// A counterclockwise turn by the angle whose cosine and sine are given, about (cx, cy).
struct Turn {
    double cos;
    double sin;
    double cx;
    double cy;
};

template <Element T>
struct TurnedPoints {
    RecordStore<T> x;
    RecordStore<T> y;

    CoordinateView<T> view_x(std::uint64_t n) const { return {reinterpret_cast<const std::byte*>(x.data()), n, sizeof(T)}; }
    CoordinateView<T> view_y(std::uint64_t n) const { return {reinterpret_cast<const std::byte*>(y.data()), n, sizeof(T)}; }
};

// From this many points on, the turn is shared among the pool's workers: most of its time goes
// to the fresh pages of the two copies, which the workers fault in side by side.
inline constexpr std::uint64_t parallel_turn_min_points = 500000;

// The points of two contiguous views, turned: ((x - cx) cos - (y - cy) sin) + cx and
// ((x - cx) sin + (y - cy) cos) + cy, in double. Each point is turned alone, so how the work is
// shared changes nothing.
template <Element T>
TurnedPoints<T> turned_points(const CoordinateView<T>& x, const CoordinateView<T>& y, const Turn& turn) {
    const std::uint64_t n = x.length;
    TurnedPoints<T> turned{RecordStore<T>(n), RecordStore<T>(n)};
    T* tx = turned.x.data();
    T* ty = turned.y.data();
    const auto turn_range = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t i = from; i < to; ++i) {
            const double u = static_cast<double>(element_at(x, i)) - turn.cx;
            const double v = static_cast<double>(element_at(y, i)) - turn.cy;
            tx[i] = static_cast<T>((u * turn.cos - v * turn.sin) + turn.cx);
            ty[i] = static_cast<T>((u * turn.sin + v * turn.cos) + turn.cy);
        }
    };
    const std::size_t workers = worker_count();
    if (workers < 2 || n < parallel_turn_min_points) {
        turn_range(0, n);
        return turned;
    }
    const Buffer<IndexRange> ranges = chunk_ranges(n, workers);
    run_jobs<char>(ranges.size(), [&](std::size_t k) {
        turn_range(ranges[k].start, ranges[k].end);
        return char{};
    });
    return turned;
}

}  // namespace stripemark
