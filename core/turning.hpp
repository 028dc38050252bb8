// The path turned about a centre before it is labelled: hatches that lie along an axis, which
// the stages cannot number, are turned oblique. The arithmetic is that of the companion
// package's own turn in NumPy (float64, in this order, rounded to T once), so that both give the
// same coordinates to the bit.
#pragma once

#include <cstdint>

#include "core/buffers.hpp"
#include "core/element.hpp"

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

// The points of two contiguous views, turned: ((x - cx) cos - (y - cy) sin) + cx and
// ((x - cx) sin + (y - cy) cos) + cy, in double.
template <Element T>
TurnedPoints<T> turned_points(const CoordinateView<T>& x, const CoordinateView<T>& y, const Turn& turn) {
    const std::uint64_t n = x.length;
    TurnedPoints<T> turned{RecordStore<T>(n), RecordStore<T>(n)};
    T* tx = turned.x.data();
    T* ty = turned.y.data();
    for (std::uint64_t i = 0; i < n; ++i) {
        const double u = static_cast<double>(element_at(x, i)) - turn.cx;
        const double v = static_cast<double>(element_at(y, i)) - turn.cy;
        tx[i] = static_cast<T>((u * turn.cos - v * turn.sin) + turn.cx);
        ty[i] = static_cast<T>((u * turn.sin + v * turn.cos) + turn.cy);
    }
    return turned;
}

}  // namespace stripemark
