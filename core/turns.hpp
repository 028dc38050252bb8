// Stage 3: the runs at which the path reverses its direction in y, each with its squared
// distances to the previous turn of its list and to the line through the two lists' ends.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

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

// What the walk reads of a slope s: its sign by the sign bit (sign(-0) is -1), whether it is
// NaN, and whether s < 0 holds (false for -0 and NaN).
enum class SlopeSign : unsigned char { positive, negative, negative_zero, not_a_number };

template <Element T>
SlopeSign classify_slope(T s) {
    if (std::isnan(s)) {
        return SlopeSign::not_a_number;
    }
    if (!std::signbit(s)) {
        return SlopeSign::positive;
    }
    return s < T(0) ? SlopeSign::negative : SlopeSign::negative_zero;
}

// classify_slope(slope_between(a, b, ...)) for the points (ax, ay) and (bx, by), with the
// fallback's class where the two x are equal within tolerance. Where the quotient can
// neither be NaN, nor zero, nor underflow to zero (|y_b - y_a| >= 2^-60 and
// |x_b - x_a| < 2^64), its sign is that of y_b - y_a and the division is skipped. Takes
// scalars so that the streamed walk need not build records for it.
template <Element T>
[[gnu::always_inline]] inline SlopeSign slope_sign_of(T ax, T ay, T bx, T by, SlopeSign fallback) {
    const T dx = bx - ax;
    if (std::fabs(dx) < tolerance<T>) {
        return fallback;
    }
    const T dy = by - ay;
    if (std::fabs(dy) >= T(0x1p-60) && std::fabs(dx) < T(0x1p64)) [[likely]] {
        return std::signbit(dy) ? SlopeSign::negative : SlopeSign::positive;
    }
    return classify_slope(slope_between(PointRun<T>{ax, ay, 0, 0}, PointRun<T>{bx, by, 0, 0}, T(0)));
}

template <Element T>
SlopeSign slope_sign_between(const PointRun<T>& a, const PointRun<T>& b, SlopeSign fallback) {
    return slope_sign_of(a.x, a.y_mean, b.x, b.y_mean, fallback);
}

// Whether sign(s) and sign(t) differ as numbers; a NaN sign equals nothing.
inline bool signs_differ(SlopeSign s, SlopeSign t) {
    return s == SlopeSign::not_a_number || t == SlopeSign::not_a_number ||
           (s == SlopeSign::positive) != (t == SlopeSign::positive);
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

namespace detail {

// Appends the turn at run j (slope s after it) to the list that s chooses. Out of line: turns
// are rare, and keeping this off the walk lets the walk's state live in registers.
template <Element T>
[[gnu::noinline, gnu::cold]] void record_turn(TurnSets<T>& sets, std::uint64_t j, PointRun<T> run, SlopeSign s) {
    TurnList<T>& target = s == SlopeSign::negative ? sets.set_a : sets.set_b;
    const TurnPoint<T>& last = target.back();
    const T dy = last.y_mean - run.y_mean;
    const T dx = last.x - run.x;
    // Built before the append, which may move the records `last` refers to.
    const TurnPoint<T> turn{
        j,
        dy * dy + dx * dx,
        line_distance_sq(sets.set_a.back(), sets.set_b.back(), run.x, run.y_mean),
        run.x,
        run.y_mean,
        run.first,
        run.last,
    };
    target.push_back(turn);
}

template <Element T>
[[gnu::noinline, gnu::cold]] void seed_turn_lists(TurnSets<T>& sets, PointRun<T> run0) {
    const TurnPoint<T> seed{0, T(0), T(0), run0.x, run0.y_mean, run0.first, run0.last};
    sets.set_a.push_back(seed);
    sets.set_b.push_back(seed);
}

}  // namespace detail

// Turn detection as a stream over the consolidated runs, so that it can follow consolidation
// without the consolidated list being stored. Run j is examined once run j+1 has arrived.
template <Element T>
class TurnDetector {
public:
    explicit TurnDetector(TurnSets<T>& sets) : sets_(sets) {}

    // Inlined into the loops that feed it; only the rare turns leave the loop.
    [[gnu::always_inline]] void add(const PointRun<T>& run) {
        if (seen_ >= 2) [[likely]] {
            const detail::SlopeSign s = detail::slope_sign_between(previous_, run, s_prev_);
            if (detail::signs_differ(s, s_prev_)) [[unlikely]] {
                detail::record_turn(sets_, seen_ - 1, previous_, s);
            }
            s_prev_ = s;
        } else if (seen_ == 1) {
            detail::seed_turn_lists(sets_, previous_);
            s_prev_ = detail::slope_sign_between(previous_, run, detail::SlopeSign::positive);
        }
        previous_ = run;
        ++seen_;
    }

    // For the chunked walk, which has some stretches examined elsewhere: the turn at run
    // `run_index`, found with slope class s after it, is appended as add would append it.
    void add_turn(std::uint64_t run_index, const PointRun<T>& run, detail::SlopeSign s) {
        detail::record_turn(sets_, run_index, run, s);
    }

    // Continues as though the runs up to `previous` (the seen-th run fed) had all been added
    // and s_prev were the slope class that led to it. Only after the lists are seeded.
    void resume(const PointRun<T>& previous, detail::SlopeSign s_prev, std::uint64_t seen) {
        previous_ = previous;
        s_prev_ = s_prev;
        seen_ = seen;
    }

    // Leaves the two lists without their seeds and without set_a's earliest turn.
    void finish() {
        detail::drop_front(sets_.set_a, 2);
        detail::drop_front(sets_.set_b, 1);
    }

private:
    TurnSets<T>& sets_;
    PointRun<T> previous_{};
    detail::SlopeSign s_prev_ = detail::SlopeSign::positive;  // the class of 1.0
    std::uint64_t seen_ = 0;
};

template <Element T>
TurnSets<T> detect_turn_points(const RunList<T>& runs) {
    TurnSets<T> sets;
    TurnDetector<T> detector(sets);
    for (const PointRun<T>& run : runs) {
        detector.add(run);
    }
    detector.finish();
    return sets;
}

}  // namespace stripemark
