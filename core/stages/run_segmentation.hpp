// Stage 1's rule, cutting the points into runs: a point joins the open run when its x equals,
// within tolerance, the x of the run's first point (never its predecessor's, so that a slow
// drift is still cut). A run's x is its first point's; its y is the mean of its points' y,
// summed in point order in T.
#pragma once

#include <cstdint>

#include "core/element.hpp"
#include "core/records.hpp"

namespace stripemark {

// The run that the points fed so far have left open: points start .. (the point being fed) - 1.
template <Element T>
struct OpenRun {
    std::uint64_t start;
    T key;
    T y_sum;
};

// The run of point p alone.
template <Element T>
[[gnu::always_inline]] inline OpenRun<T> open_run(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                  std::uint64_t p) {
    return {p, element_at(x, p), element_at(y, p)};
}

// The run of point p alone, for passes that only cut the points (no y sum).
template <Element T>
[[gnu::always_inline]] inline OpenRun<T> open_cut_run(const CoordinateView<T>& x, std::uint64_t p) {
    return {p, element_at(x, p), T{}};
}

// The same run with its y sum dropped, for a pass that only cuts on from it.
template <Element T>
[[gnu::always_inline]] inline OpenRun<T> cut_only(const OpenRun<T>& run) {
    return {run.start, run.key, T{}};
}

// The run becomes that of point p, at (xp, yp), alone. Field by field: an aggregate store here
// is packed into vector registers and unpacked again on every run, which costs the hot loops a
// tenth of their speed.
template <Element T>
[[gnu::always_inline]] inline void restart_run(OpenRun<T>& run, std::uint64_t p, T xp, T yp) {
    run.start = p;
    run.key = xp;
    run.y_sum = yp;
}

// Whether the open run is the single point p, with p + 1 the point to be fed.
template <Element T>
[[gnu::always_inline]] inline bool is_single_point(const OpenRun<T>& run, std::uint64_t p) {
    return run.start == p;
}

// Whether a and b are the same state, bit for bit: a pass in either goes on alike.
template <Element T>
bool same_state(const OpenRun<T>& a, const OpenRun<T>& b) {
    return a.start == b.start && same_bits(a.key, b.key) && same_bits(a.y_sum, b.y_sum);
}

// A point's y added to its run's sum.
template <Element T>
[[gnu::always_inline]] inline void add_y(OpenRun<T>& run, T yj) {
    run.y_sum += yj;
}

// Whether a point at xj joins the open run whose key is `key`; lane by lane for lanes.
template <ElementOrLanes V>
[[gnu::always_inline]] inline auto joins_run(V xj, V key, V tolerance) {
    return equal_within_tolerance(xj, key, tolerance);
}

// Whether a point at xk surely does not join the run that holds its predecessor, at xp, whatever
// that run's key: xk is further than twice the tolerance from xp, and xp is within tolerance of
// the key (it is the key, or it joined). Lane by lane for lanes.
template <ElementOrLanes V>
[[gnu::always_inline]] inline auto surely_leaves_run(V xk, V xp, V tolerance) {
    return magnitude(xk - xp) > tolerance + tolerance;
}

// Whether a point at xk surely joins the run that holds its predecessor, at xp, whatever that
// run's key: xk is xp's value, which the test answers as it answered for xp, and xp joined or is
// the key, which joins itself at any tolerance above 0. Lane by lane for lanes.
template <ElementOrLanes V>
[[gnu::always_inline]] inline auto surely_joins_run(V xk, V xp, V tolerance) {
    return (xk == xp) & joins_run(xp, xp, tolerance);
}

// Point j, at (xj, yj), which does not join the open run: the run closes, closed(run, j) seeing
// the run of the points run.start .. j - 1, and j opens the next one.
template <Element T, class Closed>
[[gnu::always_inline]] inline void leave_run(OpenRun<T>& run, std::uint64_t j, T xj, T yj, Closed&& closed) {
    closed(static_cast<const OpenRun<T>&>(run), j);
    restart_run(run, j, xj, yj);
}

// Point j, at (xj, yj), joins the open run, or the run closes and j opens the next one
// (leave_run). Passes that only cut the points (SumY false) leave the y sum alone and may pass
// any yj.
template <bool SumY = true, Element T, class Closed>
[[gnu::always_inline]] inline void feed_point(OpenRun<T>& run, std::uint64_t j, T xj, T yj, T tolerance,
                                              Closed&& closed) {
    if (joins_run(xj, run.key, tolerance)) {
        if constexpr (SumY) {
            add_y(run, yj);
        }
        return;
    }
    leave_run(run, j, xj, yj, closed);
}

// The points from .. to - 1 (from >= 1), each known to start a run, the open run being the point
// from - 1 alone: each closes the run of the point before it (closed(run, end) sees it), as
// leave_run closes it, and the open run is then the point to - 1 alone.
template <Element T, class Closed>
[[gnu::always_inline]] inline void leave_single_point_runs(OpenRun<T>& run, const CoordinateView<T>& x,
                                                           const CoordinateView<T>& y, std::uint64_t from,
                                                           std::uint64_t to, Closed&& closed) {
    for (std::uint64_t e = from; e < to; ++e) {
        closed(open_run(x, y, e - 1), e);
    }
    run = open_run(x, y, to - 1);
}

// The points from .. end - 1, each known to join the open run, added in point order.
template <Element T>
[[gnu::always_inline]] inline void add_joining_y(OpenRun<T>& run, const CoordinateView<T>& y, std::uint64_t from,
                                                 std::uint64_t end) {
    for (std::uint64_t q = from; q < end; ++q) {
        add_y(run, element_at(y, q));
    }
}

// The y of the run whose points are run.start .. end - 1.
template <Element T>
[[gnu::always_inline]] inline T run_y_mean(const OpenRun<T>& run, std::uint64_t end) {
    return mean_of(run.y_sum, end - run.start);
}

template <Element T>
[[gnu::always_inline]] inline PointRun<T> run_record(const OpenRun<T>& run, std::uint64_t end) {
    return {run.key, run_y_mean(run, end), run.start, end - 1};
}

// The y sum of a run whose points run.start .. end - 1 were only cut, added again in point
// order as feed_point adds them.
template <Element T>
void sum_run_y(OpenRun<T>& run, const CoordinateView<T>& y, std::uint64_t end) {
    run.y_sum = element_at(y, run.start);
    for (std::uint64_t q = run.start + 1; q < end; ++q) {
        add_y(run, element_at(y, q));
    }
}

}  // namespace stripemark
