// Stage 3: the runs at which the path reverses its direction in y, each with its squared
// distances to the previous turn of its list and to the line through the two lists' ends.
#pragma once

#include <cmath>
#include <cstdint>

#include "buffers.hpp"
#include "element.hpp"
#include "runs.hpp"

namespace stripemark {

template <Element T>
struct TurnPoint {
    std::uint64_t run_index;
    T dist_prev_sq;
    T dist_line_sq;
    T x;
    T y_mean;
    std::uint64_t first;
    std::uint64_t last;
};

template <Element T>
using TurnList = Buffer<TurnPoint<T>>;

template <Element T>
struct TurnSets {
    TurnList<T> set_a;  // turns after which the path heads towards smaller y
    TurnList<T> set_b;  // all other turns
};

namespace detail {

// (y_b - y_a) / |x_b - x_a|, or the fallback when the two x are equal within tolerance.
template <Element T>
T slope_between(const PointRun<T>& a, const PointRun<T>& b, T fallback) {
    if (equal_within_tolerance(a.x, b.x)) {
        return fallback;
    }
    T d = b.y_mean - a.y_mean;
    if (!(b.x > a.x)) {
        d = -d;
    }
    return d / (b.x - a.x);
}

// By the sign bit, so that -0 counts as negative; NaN stays NaN and so never compares equal.
template <Element T>
T sign_of(T v) {
    return std::isnan(v) ? v : std::copysign(T(1), v);
}

template <Element T>
T line_distance_sq(const TurnPoint<T>& a, const TurnPoint<T>& b, T x, T y) {
    if (equal_within_tolerance(a.x, b.x)) {
        const T dx = x - b.x;
        return dx * dx;
    }
    const T k = (b.y_mean - a.y_mean) / (b.x - a.x);
    const T c = a.y_mean - a.x * k;
    const T t = (x * k - y) + c;
    return (t * t) / (k * k + T(1));
}

template <Element T>
void drop_front(TurnList<T>& list, std::size_t count) {
    if (list.size() <= count) {
        list.clear();
    } else {
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count));
    }
}

}  // namespace detail

template <Element T>
TurnSets<T> detect_turn_points(const RunList<T>& runs) {
    TurnSets<T> sets;
    const std::size_t m = runs.size();
    if (m < 2) {
        return sets;
    }
    const PointRun<T>& run0 = runs[0];
    const TurnPoint<T> seed{0, T(0), T(0), run0.x, run0.y_mean, run0.first, run0.last};
    sets.set_a.push_back(seed);
    sets.set_b.push_back(seed);

    T s_prev = detail::slope_between(runs[0], runs[1], T(1));
    for (std::size_t j = 1; j + 1 < m; ++j) {
        const PointRun<T>& run = runs[j];
        const T s = detail::slope_between(run, runs[j + 1], s_prev);
        if (detail::sign_of(s) != detail::sign_of(s_prev)) {
            TurnList<T>& target = s < T(0) ? sets.set_a : sets.set_b;
            const TurnPoint<T>& last = target.back();
            const T dy = last.y_mean - run.y_mean;
            const T dx = last.x - run.x;
            // Built before the append, which may move the records `last` refers to.
            const TurnPoint<T> turn{
                j,
                dy * dy + dx * dx,
                detail::line_distance_sq(sets.set_a.back(), sets.set_b.back(), run.x, run.y_mean),
                run.x,
                run.y_mean,
                run.first,
                run.last,
            };
            target.push_back(turn);
        }
        s_prev = s;
    }

    // The seeds go, and with set_a's seed its earliest turn as well.
    detail::drop_front(sets.set_a, 2);
    detail::drop_front(sets.set_b, 1);
    return sets;
}

}  // namespace stripemark
