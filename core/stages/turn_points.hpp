// Stage 3's rule, finding the turns: walking the groups in order, group j (j >= 1) is a turn
// when the sign of the slope from it to group j + 1 differs from the sign that led to it; the
// slope is (y_b - y_a) / |x_b - x_a|, or the previous slope where the two x are equal within
// tolerance. A turn goes to set_a when the slope after it is negative, else to set_b, with its
// squared distances to the previous turn of its list and to the line through the two lists'
// last turns. Both lists start from group 0 as a seed; set_a loses its first two records and
// set_b its first at the end.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/element.hpp"
#include "core/records.hpp"

namespace stripemark {

// What the walk reads of a slope s: its sign by the sign bit (sign(-0) is -1), whether it is
// NaN, and whether s < 0 holds (false for -0 and NaN).
enum class SlopeSign : unsigned char { positive, negative, negative_zero, not_a_number };

namespace detail {

// (by - ay) / |bx - ax|, for two x whose slope is not carried (carries_slope).
template <Element T>
T slope_between(T ax, T ay, T bx, T by) {
    T d = by - ay;
    if (!(bx > ax)) {
        d = -d;
    }
    return d / (bx - ax);
}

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

// The squared distance of (x, y) from the line through turns a and b: a vertical line where
// their x are equal within tolerance.
template <Element T>
T line_distance_sq(const TurnPoint<T>& a, const TurnPoint<T>& b, T x, T y, T tolerance) {
    if (equal_within_tolerance(a.x, b.x, tolerance)) {
        const T dx = x - b.x;
        return dx * dx;
    }
    const T k = (b.y_mean - a.y_mean) / (b.x - a.x);
    const T c = a.y_mean - a.x * k;
    const T t = (x * k - y) + c;
    return (t * t) / (k * k + T(1));
}

}  // namespace detail

// Whether the slope from a group at ax to one at bx is the one that led to the first: where
// the two x are equal within tolerance, the walk carries the previous slope on. Lane by lane
// for lanes.
template <ElementOrLanes V>
[[gnu::always_inline]] inline auto carries_slope(V ax, V bx, V tolerance) {
    return magnitude(bx - ax) < tolerance;
}

// The least |bx - ax| over which a slope that is not carried may have the sign of dy: the
// tolerance, below which carries_slope carries it; or, at a tolerance of 0, which carries none,
// the least positive T, since over a zero dx the slope divides the negated dy (bx > ax fails)
// by that zero, and its sign is then not that of dy.
template <Element T>
[[gnu::always_inline]] inline T least_settling_dx(T tolerance) {
    return tolerance > T(0) ? tolerance : std::numeric_limits<T>::denorm_min();
}

// Whether a slope over dx = bx - ax may have the sign of dy: |dx| is at least `least`, the
// tolerance's least_settling_dx, so that the slope is neither carried nor taken over a zero dx.
// Lane by lane for lanes.
template <ElementOrLanes V>
[[gnu::always_inline]] inline auto over_settling_dx(V dx, V least) {
    return magnitude(dx) >= least;
}

// Whether the slope of dy over a dx that is over_settling_dx has the sign of dy: where the
// quotient can be neither NaN, nor zero, nor underflow to zero. Lane by lane for lanes.
template <ElementOrLanes V>
[[gnu::always_inline]] inline auto sign_is_settled(V dx, V dy) {
    using T = lane_type_or_self<V>;
    return (magnitude(dy) >= T(0x1p-60)) & (magnitude(dx) < T(0x1p64));
}

// Whether a slope whose sign is settled (sign_is_settled) heads towards smaller y: the sign bit
// of dy. Lane by lane for lanes.
template <ElementOrLanes V>
[[gnu::always_inline]] inline auto heads_down(V dy) {
    return sign_bit_set(dy);
}

// Whether the slope of dy over dx is settled, over `least` (over_settling_dx), and heads the way
// `down` says (a bool, or a mask of all bits set where down, for lanes).
template <ElementOrLanes V, class Down>
[[gnu::always_inline]] inline auto settled_heading_is(V dx, V dy, V least, Down down) {
    return over_settling_dx(dx, least) & sign_is_settled(dx, dy) & (heads_down(dy) == down);
}

// The class of the slope from (ax, ay) to (bx, by), or `fallback` where the slope is carried
// (carries_slope). Where its sign is settled, the division is skipped. Only a slope below the
// settling dx can be carried, so that carrying is asked of those alone.
template <Element T>
[[gnu::always_inline]] inline SlopeSign slope_sign_of(T ax, T ay, T bx, T by, SlopeSign fallback, T tolerance) {
    const T dx = bx - ax;
    const T dy = by - ay;
    if (over_settling_dx(dx, least_settling_dx(tolerance))) {
        if (sign_is_settled(dx, dy)) [[likely]] {
            return heads_down(dy) ? SlopeSign::negative : SlopeSign::positive;
        }
    } else if (carries_slope(ax, bx, tolerance)) {
        return fallback;
    }
    return detail::classify_slope(detail::slope_between(ax, ay, bx, by));
}

// Whether sign(s) and sign(t) differ as numbers; a NaN sign equals nothing.
[[gnu::always_inline]] inline bool signs_differ(SlopeSign s, SlopeSign t) {
    return s == SlopeSign::not_a_number || t == SlopeSign::not_a_number ||
           (s == SlopeSign::positive) != (t == SlopeSign::positive);
}

// A turn as the walk finds it, before its distances are taken. The distances depend only on
// the turns recorded before it, so taking them later, in order, gives the same values.
template <Element T>
struct FoundTurn {
    std::uint64_t run_index;
    T x;
    T y_mean;
    std::uint64_t first;
    std::uint64_t last;
    SlopeSign slope;
};

// Where the walk stands: the last group fed (whose end is known only from the next group's
// first point) and the slope class that led to it.
template <Element T>
struct TurnWalk {
    std::uint64_t seen = 0;  // groups fed
    T previous_x{};
    T previous_y{};
    std::uint64_t previous_first = 0;
    SlopeSign s_prev = SlopeSign::positive;  // the class of 1.0
    // The seed is group 0, known once group 1 arrives; it is recorded before the first turn.
    bool seed_waiting = false;
    PointRun<T> seed{};
};

// Whether the walk's last group starts at point gfirst, with at least one before it and a
// slope of settled sign leading to it: the walk then moves on past every group whose slope
// keeps that sign without finding a turn.
template <Element T>
[[gnu::always_inline]] inline bool is_settled_at(const TurnWalk<T>& walk, std::uint64_t gfirst) {
    return walk.previous_first == gfirst && walk.seen >= 2 &&
           (walk.s_prev == SlopeSign::positive || walk.s_prev == SlopeSign::negative);
}

// Whether the slope that led to the last group heads towards smaller y.
template <Element T>
[[gnu::always_inline]] inline bool heading_down(const TurnWalk<T>& walk) {
    return walk.s_prev == SlopeSign::negative;
}

// The walk moved on past `count` groups without a turn, the last of them {gx, gy, from point
// gfirst}: what feed_group leaves where every slope has the sign of the one before.
template <Element T>
[[gnu::always_inline]] inline void pass_groups(TurnWalk<T>& walk, std::uint64_t count, T gx, T gy,
                                               std::uint64_t gfirst) {
    walk.previous_x = gx;
    walk.previous_y = gy;
    walk.previous_first = gfirst;
    walk.seen += count;
}

// Whether walks a and b stand alike, bit for bit, whatever groups each has seen: both past their
// seed (two groups seen), with the same last group and the same slope before it. Only the
// count differs then, which moves the found turns' run_index and nothing else.
template <Element T>
bool same_position(const TurnWalk<T>& a, const TurnWalk<T>& b) {
    return a.seen >= 2 && b.seen >= 2 && same_bits(a.previous_x, b.previous_x) &&
           same_bits(a.previous_y, b.previous_y) && a.previous_first == b.previous_first && a.s_prev == b.s_prev;
}

// The walk resumes where `there` stood, as having seen `seen` groups: at a seam, or at a stream
// taken over (same_position). Its own seed stays.
template <Element T>
void resume_walk(TurnWalk<T>& walk, const TurnWalk<T>& there, std::uint64_t seen) {
    walk.previous_x = there.previous_x;
    walk.previous_y = there.previous_y;
    walk.previous_first = there.previous_first;
    walk.s_prev = there.s_prev;
    walk.seen = seen;
}

// The group {gx, gy, from point gfirst} arrives; the group before it is examined, and a turn
// there goes to found.
template <Element T, class Found>
[[gnu::always_inline]] inline void feed_group(TurnWalk<T>& walk, T gx, T gy, std::uint64_t gfirst, T tolerance,
                                              Found&& found) {
    if (walk.seen >= 2) [[likely]] {
        const SlopeSign slope = slope_sign_of(walk.previous_x, walk.previous_y, gx, gy, walk.s_prev, tolerance);
        if (signs_differ(slope, walk.s_prev)) [[unlikely]] {
            found(FoundTurn<T>{walk.seen - 1, walk.previous_x, walk.previous_y, walk.previous_first, gfirst - 1,
                               slope});
        }
        walk.s_prev = slope;
    } else if (walk.seen == 1) {
        walk.seed = {walk.previous_x, walk.previous_y, walk.previous_first, gfirst - 1};
        walk.seed_waiting = true;
        walk.s_prev = slope_sign_of(walk.previous_x, walk.previous_y, gx, gy, SlopeSign::positive, tolerance);
    }
    walk.previous_x = gx;
    walk.previous_y = gy;
    walk.previous_first = gfirst;
    ++walk.seen;
}

// The seed, where it still waits, appended to both lists.
template <Element T>
void record_seed(TurnSets<T>& sets, TurnWalk<T>& walk) {
    if (walk.seed_waiting) {
        const PointRun<T>& s = walk.seed;
        const TurnPoint<T> seed{0, T(0), T(0), s.x, s.y_mean, s.first, s.last};
        sets.set_a.push_back(seed);
        sets.set_b.push_back(seed);
        walk.seed_waiting = false;
    }
}

// Appends found turns to the lists that their slopes choose, with their distances, after the
// seed where it is still waiting. Out of line: turns are rare, and keeping this off the walk
// lets the walk's state live in registers.
template <Element T>
[[gnu::noinline]] void record_turns(TurnSets<T>& sets, TurnWalk<T>& walk, const FoundTurn<T>* turns,
                                    std::size_t count, T tolerance) {
    record_seed(sets, walk);
    make_room(sets.set_a, count);
    make_room(sets.set_b, count);
    for (std::size_t k = 0; k < count; ++k) {
        const FoundTurn<T>& t = turns[k];
        TurnList<T>& target = t.slope == SlopeSign::negative ? sets.set_a : sets.set_b;
        const TurnPoint<T>& last = target.back();
        const T dy = last.y_mean - t.y_mean;
        const T dx = last.x - t.x;
        // Built before the append, which may move the records `last` refers to.
        const TurnPoint<T> turn{
            t.run_index,
            dy * dy + dx * dx,
            detail::line_distance_sq(sets.set_a.back(), sets.set_b.back(), t.x, t.y_mean, tolerance),
            t.x,
            t.y_mean,
            t.first,
            t.last,
        };
        target.push_back(turn);
    }
}

// The group record `group` arrives, and a turn found is recorded at once: for walks over
// stored or few groups.
template <Element T>
void walk_group(TurnSets<T>& sets, TurnWalk<T>& walk, const PointRun<T>& group, T tolerance) {
    feed_group(walk, group.x, group.y_mean, group.first, tolerance,
               [&](const FoundTurn<T>& turn) { record_turns(sets, walk, &turn, 1, tolerance); });
}

namespace detail {
template <Element T>
void drop_front(TurnList<T>& list, std::size_t count) {
    if (list.size() <= count) {
        list.clear();
    } else {
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count));
    }
}
}  // namespace detail

// After the last group, every found turn recorded: the seed, should it still wait, and then
// set_a and set_b without their seeds and without set_a's earliest turn.
template <Element T>
void finish_turns(TurnSets<T>& sets, TurnWalk<T>& walk) {
    record_seed(sets, walk);
    detail::drop_front(sets.set_a, 2);
    detail::drop_front(sets.set_b, 1);
}

}  // namespace stripemark
