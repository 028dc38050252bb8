// Stretches of points whose outcome is certain without running the steps point by point, found
// by a vector kernel; the steps run only for the points around them. Two kinds:
//
// A plain point k is one that starts a new run (its x does not join the run of the single point
// k - 1), whose predecessor's run starts a new group, and from whose predecessor the slope to k
// is not carried and has a settled sign. Where the open run, the open group and the walk's last
// group are single points, each just before the next point j, feeding j only moves that state
// on by one point, so long as j - 2, j - 1 and j are plain and no turn is found: the state after
// a stretch follows from its end alone. The same holds for stage 1 alone over points that each
// start a run.
//
// Each question is the stage's own test (joins_group, over_settling_dx, which also keeps out
// the points that join a run and the slopes that are carried, as joins_run and carries_slope
// ask, and sign_is_settled), asked of lanes here exactly as the steps ask it of one element, at
// the pass's tolerance; a lane whose answer is not certain ends the stretch, and the steps take
// it from there. On a plain stretch every run and group is a single point, so each key a point
// is compared with is its predecessor's own value: the lane's answer is the step's, whatever
// the tolerance.
//
// A joining point k is one that starts a new run, the run of point k - 1 alone joining the open
// group: hatches along x, where y stays put and x moves on at every point. Where the open run is
// the single point j - 1 and a group is open, feeding the joining points from j on adds each
// run to the group and leaves the walk alone. Here too each key is known to the kernel: the run's
// is its one point's x, its y_mean that point's y, and the group's first run's y_mean is in the
// state.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>

#include "core/element.hpp"
#include "core/lanes.hpp"
#include "core/stages/run_consolidation.hpp"
#include "core/stages/run_segmentation.hpp"
#include "core/stages/turn_points.hpp"

namespace stripemark {

// How far the runs of the points from .. from + count - 1 are decided by each point's
// predecessor alone (surely_leaves_run, surely_joins_run): the first `decided` points are, and
// among them bit i of `starts` is set where point from + i starts a run.
struct DecidedRuns {
    std::uint64_t starts;
    std::uint64_t decided;
};

// The most points one look at decided runs covers: a word of bits.
inline constexpr std::uint64_t decided_runs_span = 64;

// The kernels of one instruction set: the first three give the first point k >= from, below
// `to`, that is not of its kind at the given tolerance (or `to`). Every k read has k >= 1.
template <Element T>
struct StretchKernels {
    // Plain points with a slope of the sign given by heading_down (the sign bit of dy).
    std::uint64_t (*plain_end)(CoordinateView<T> x, CoordinateView<T> y, std::uint64_t from, std::uint64_t to,
                               bool heading_down, T tolerance);
    // Points that start a run when their predecessor's run is that point alone.
    std::uint64_t (*new_runs_end)(CoordinateView<T> x, std::uint64_t from, std::uint64_t to, T tolerance);
    // Joining points, the open group's first run having the y_mean `ref`.
    std::uint64_t (*joining_end)(CoordinateView<T> x, CoordinateView<T> y, std::uint64_t from, std::uint64_t to, T ref,
                                 T tolerance);
    // The decided runs of count <= decided_runs_span points from `from` on.
    DecidedRuns (*decided_runs)(CoordinateView<T> x, std::uint64_t from, std::uint64_t count, T tolerance);
};

// Which instruction set the kernels use: the best the processor offers, or a named one, for
// the tests that compare them (a set the processor lacks gives the best it has).
enum class LaneSet : unsigned char { best, one_element, bytes16, bytes32 };

template <Element T>
const StretchKernels<T>& stretch_kernels(LaneSet lanes = LaneSet::best);

// The set that LaneSet::best stands for on this processor.
LaneSet best_lane_set();

namespace detail {

// Point k as plain_end asks about it, for V = T or lanes of T from k on, with the tolerance and
// its least_settling_dx in every lane.
template <class V>
[[gnu::always_inline]] inline auto plain_point(const CoordinateView<lane_type_or_self<V>>& x,
                                               const CoordinateView<lane_type_or_self<V>>& y, std::uint64_t k,
                                               decltype(V{} < V{}) heading_down, V tolerance, V least_dx) {
    const V x0 = load_lanes<V>(x, k - 1);
    const V x1 = load_lanes<V>(x, k);
    const V y0 = load_lanes<V>(y, k - 1);
    const V y1 = load_lanes<V>(y, k);
    const V dx = x1 - x0;
    const V dy = y1 - y0;
    // A slope over_settling_dx has |dx| >= least_dx >= tolerance, so that point k starts a run of
    // its own: joins_run(x1, x0, tolerance) asks |x1 - x0| < tolerance of the same dx.
    return settled_heading_is(dx, dy, least_dx, heading_down) & lanes_not(joins_group(y1, y0, tolerance));
}

template <class V>
[[gnu::always_inline]] inline auto new_run_point(const CoordinateView<lane_type_or_self<V>>& x, std::uint64_t k,
                                                 V tolerance) {
    return lanes_not(joins_run(load_lanes<V>(x, k), load_lanes<V>(x, k - 1), tolerance));
}

// Point k as joining_end asks about it, the group's ref and the tolerance in every lane.
template <class V>
[[gnu::always_inline]] inline auto joining_point(const CoordinateView<lane_type_or_self<V>>& x,
                                                 const CoordinateView<lane_type_or_self<V>>& y, std::uint64_t k, V ref,
                                                 V tolerance) {
    return lanes_not(joins_run(load_lanes<V>(x, k), load_lanes<V>(x, k - 1), tolerance)) &
           joins_group(load_lanes<V>(y, k - 1), ref, tolerance);
}

// Point k's run as decided_runs asks about it: whether it surely starts one, and whether it
// surely joins the run of the point before; for V = T or lanes of T from k on.
template <class V>
[[gnu::always_inline]] inline auto run_decision(const CoordinateView<lane_type_or_self<V>>& x, std::uint64_t k,
                                                V tolerance) {
    const V xk = load_lanes<V>(x, k);
    const V xp = load_lanes<V>(x, k - 1);
    return std::pair{surely_leaves_run(xk, xp, tolerance), surely_joins_run(xk, xp, tolerance)};
}

// Folds a mask to whether all its lanes are set, for an instruction set that has no quicker way.
struct FoldLanes {
    template <class M>
    [[gnu::always_inline]] bool operator()(M mask) const {
        return all_lanes_set(mask);
    }
};

// The first k in [from, to) where test<U>(k) fails: for lanes, whole lanes at a time, two sets
// of them per step, while they all pass, and then the first lane that failed, read off the
// mask's bits; one element at a time through the tail (for V = T, through all of them).
// all_set(mask) says whether every lane of a mask is set.
template <class V, class Test, class AllSet = FoldLanes>
[[gnu::always_inline]] inline std::uint64_t first_failing(std::uint64_t from, std::uint64_t to, Test&& test,
                                                          AllSet all_set = {}) {
    using T = lane_type_or_self<V>;
    std::uint64_t k = from;
    if constexpr (!Element<V>) {
        constexpr std::uint64_t width = lane_count<V>;
        while (to - k >= 2 * width) {
            const auto low = test.template operator()<V>(k);
            const auto high = test.template operator()<V>(k + width);
            if (!all_set(low & high)) {
                // The first lane that failed: each lane's answer is the one element's.
                const std::uint64_t passed = lane_bits(low) | (lane_bits(high) << width);
                return k + std::uint64_t(std::countr_zero(~passed));
            }
            k += 2 * width;
        }
        if (to - k >= width) {
            const auto lanes = test.template operator()<V>(k);
            if (!all_set(lanes)) {
                return k + std::uint64_t(std::countr_zero(~lane_bits(lanes)));
            }
            k += width;
        }
    }
    while (k < to && test.template operator()<T>(k)) {
        ++k;
    }
    return k;
}

// plain_end and new_runs_end for V = T or lanes of T.
template <class V, class AllSet = FoldLanes>
[[gnu::always_inline]] inline std::uint64_t plain_end_with(CoordinateView<lane_type_or_self<V>> x,
                                                           CoordinateView<lane_type_or_self<V>> y, std::uint64_t from,
                                                           std::uint64_t to, bool heading_down,
                                                           lane_type_or_self<V> tolerance, AllSet all_set = {}) {
    using T = lane_type_or_self<V>;
    using Mask = decltype(V{} < V{});
    // All bits set in every lane where heading down, as a comparison sets them.
    const Mask down_lanes = heading_down ? lanes_not(Mask{}) : Mask{};
    const T least_dx = least_settling_dx(tolerance);
    const V tolerance_lanes = in_every_lane<V>(tolerance);
    const V least_dx_lanes = in_every_lane<V>(least_dx);
    return first_failing<V>(from, to, [&]<class U>(std::uint64_t k) __attribute__((always_inline)) {
        if constexpr (Element<U>) {
            return bool(plain_point<T>(x, y, k, heading_down, tolerance, least_dx));
        } else {
            return plain_point<U>(x, y, k, down_lanes, tolerance_lanes, least_dx_lanes);
        }
    }, all_set);
}

template <class V, class AllSet = FoldLanes>
[[gnu::always_inline]] inline std::uint64_t new_runs_end_with(CoordinateView<lane_type_or_self<V>> x,
                                                              std::uint64_t from, std::uint64_t to,
                                                              lane_type_or_self<V> tolerance, AllSet all_set = {}) {
    const V tolerance_lanes = in_every_lane<V>(tolerance);
    return first_failing<V>(from, to, [&]<class U>(std::uint64_t k) __attribute__((always_inline)) {
        if constexpr (Element<U>) {
            return new_run_point<U>(x, k, tolerance);
        } else {
            return new_run_point<U>(x, k, tolerance_lanes);
        }
    }, all_set);
}

template <class V, class AllSet = FoldLanes>
[[gnu::always_inline]] inline std::uint64_t joining_end_with(CoordinateView<lane_type_or_self<V>> x,
                                                             CoordinateView<lane_type_or_self<V>> y, std::uint64_t from,
                                                             std::uint64_t to, lane_type_or_self<V> ref,
                                                             lane_type_or_self<V> tolerance, AllSet all_set = {}) {
    const V ref_lanes = in_every_lane<V>(ref);
    const V tolerance_lanes = in_every_lane<V>(tolerance);
    return first_failing<V>(from, to, [&]<class U>(std::uint64_t k) __attribute__((always_inline)) {
        if constexpr (Element<U>) {
            return bool(joining_point<U>(x, y, k, ref, tolerance));
        } else {
            return joining_point<U>(x, y, k, ref_lanes, tolerance_lanes);
        }
    }, all_set);
}

// decided_runs for V = T or lanes of T.
template <class V>
[[gnu::always_inline]] inline DecidedRuns decided_runs_with(CoordinateView<lane_type_or_self<V>> x, std::uint64_t from,
                                                            std::uint64_t count, lane_type_or_self<V> tolerance) {
    using T = lane_type_or_self<V>;
    std::uint64_t starts = 0;
    std::uint64_t decided = 0;
    std::uint64_t i = 0;
    if constexpr (!Element<V>) {
        constexpr std::uint64_t width = lane_count<V>;
        const V tolerance_lanes = in_every_lane<V>(tolerance);
        for (; i + width <= count; i += width) {
            const auto [leaves, joins] = run_decision<V>(x, from + i, tolerance_lanes);
            starts |= lane_bits(leaves) << i;
            decided |= lane_bits(leaves | joins) << i;
        }
    }
    for (; i < count; ++i) {
        const auto [leaves, joins] = run_decision<T>(x, from + i, tolerance);
        starts |= lane_bits(bool(leaves)) << i;
        decided |= lane_bits(bool(leaves) || bool(joins)) << i;
    }
    const std::uint64_t covered = count >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << count) - 1;
    const std::uint64_t undecided = ~decided & covered;
    const std::uint64_t leading = undecided != 0 ? std::uint64_t(std::countr_zero(undecided)) : count;
    const std::uint64_t kept = leading >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << leading) - 1;
    return {starts & kept, leading};
}

}  // namespace detail

// How far the walk lags behind the point being fed on a plain stretch: before point j, the open
// run is point j - 1 alone, the open group the run of point j - 2, and the walk's last group that
// of point j - plain_lag. A stretch found from j on therefore needs j - 2 and j - 1 to be plain
// too, and one that ended at point k cannot start again before k + plain_lag.
inline constexpr std::uint64_t plain_lag = 3;

// After a look for a plain stretch that found none, or one too short to pay for the look, the
// points it waits before looking again (past the plain_lag that the failing point keeps from
// starting one): plain_retry_pause at first, doubled after each such look up to
// plain_retry_pause_max, and back to the first once a look pays. Input where the steady state
// keeps arising but never lasts (positions on a coarse grid, where runs of one and two points
// alternate) then pays for few looks, and input of long stretches loses little of them.
inline constexpr std::uint64_t plain_retry_pause = 8;
inline constexpr std::uint64_t plain_retry_pause_max = 512;
// A stretch shorter than this does not pay for the look that found it.
inline constexpr std::uint64_t plain_paying_stretch = 16;

// When a kind of stretch may be looked for again: from point retry_at on, and after how long a
// pause should the next look not pay.
struct Looks {
    std::uint64_t retry_at = 0;
    std::uint64_t pause = plain_retry_pause;
};

// After a look that ended at point `end` (the first point not of the kind, or `to`, where the
// look had to stop), having found `found` points of it: the look after it is due plain_lag points
// on, and a pause later where this one did not pay. One that reached `to` is cut short, not
// failed: the next may come at once.
[[gnu::always_inline]] inline void looked(Looks& looks, std::uint64_t end, std::uint64_t found, std::uint64_t to) {
    if (end == to) {
        looks.retry_at = 0;
        return;
    }
    if (found >= plain_paying_stretch) {
        looks.pause = plain_retry_pause;
        looks.retry_at = end + plain_lag;
        return;
    }
    looks.retry_at = end + plain_lag + looks.pause;
    looks.pause = looks.pause < plain_retry_pause_max ? 2 * looks.pause : looks.pause;
}

// The certain stretches of a pass through stages 1 to 3: the kernels that find them and when
// each kind may be looked for again.
template <Element T>
struct PlainStretches {
    const StretchKernels<T>* kernels = &stretch_kernels<T>();
    Looks plain{};
    Looks joining{};
};

// Whether the state before point j is the one a plain stretch moves on (plain_lag).
template <Element T>
[[gnu::always_inline]] inline bool before_plain_point(const OpenRun<T>& run, const OpenGroup<T>& group,
                                                      const TurnWalk<T>& walk, std::uint64_t j) {
    return is_single_point(run, j - 1) && is_single_run(group, j - 2) && is_settled_at(walk, j - plain_lag);
}

// The state after the points j .. end - 1 of a plain stretch, from the state before j that
// before_plain_point describes: each point closed the run before it, that run closed the group
// before it, and the walk moved on without a turn.
template <Element T>
[[gnu::always_inline]] inline void move_past_plain(OpenRun<T>& run, OpenGroup<T>& group, TurnWalk<T>& walk,
                                                   const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                   std::uint64_t j, std::uint64_t end) {
    restart_run(run, end - 1, element_at(x, end - 1), element_at(y, end - 1));
    restart_group(group, element_at(x, end - 2), element_at(y, end - 2), end - 2);
    pass_groups(walk, end - j, element_at(x, end - plain_lag), element_at(y, end - plain_lag), end - plain_lag);
}

// The same stretches over a list of runs instead of points, run k at (x[k], y[k]) from point
// first[k]: a list's run k is plain where point k of a path through the runs' keys and y_means
// would be (a run's key never joins the run before, so only the group and slope tests can fail).
// Before run r of the list, the open group must be run r - 1 alone and the walk's last group
// run r - 2, with a settled slope leading to it; a stretch found from r - 1 on holds runs that
// each close the single-run group before them without a turn.
template <Element T>
[[gnu::always_inline]] inline bool before_plain_run(const OpenGroup<T>& group, const TurnWalk<T>& walk,
                                                    const std::uint64_t* first, std::uint64_t r) {
    return is_single_run(group, first[r - 1]) && is_settled_at(walk, first[r - 2]);
}

// The state after the plain runs r .. end - 1 of a list (end >= r + 1), from the state that
// before_plain_run describes.
template <Element T>
[[gnu::always_inline]] inline void move_past_plain_runs(OpenGroup<T>& group, TurnWalk<T>& walk,
                                                        const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                        const std::uint64_t* first, std::uint64_t r, std::uint64_t end) {
    restart_group(group, element_at(x, end - 1), element_at(y, end - 1), first[end - 1]);
    pass_groups(walk, end - r, element_at(x, end - 2), element_at(y, end - 2), first[end - 2]);
}

// Skips the plain runs of a list of `count` runs from run r on, at the pass's tolerance: where
// the state before r is plain and may_skip() agrees, the runs of the plain stretch from r are
// passed without their steps, and passed(runs) hears of them. Gives the run to go on from: past
// the stretch, or r. Looks that do not pay pause the looks.
template <Element T, class MaySkip, class Passed>
[[gnu::always_inline]] inline std::uint64_t skip_plain_runs(const StretchKernels<T>& kernels, Looks& looks,
                                                            OpenGroup<T>& group, TurnWalk<T>& walk,
                                                            const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                            const std::uint64_t* first, std::uint64_t r,
                                                            std::uint64_t count, T tolerance, MaySkip&& may_skip,
                                                            Passed&& passed) {
    if (r >= 2 && r >= looks.retry_at && before_plain_run(group, walk, first, r) && may_skip()) {
        const std::uint64_t end = kernels.plain_end(x, y, r - 1, count, heading_down(walk), tolerance);
        looked(looks, end, end > r ? end - r : 0, count);
        if (end > r) {
            passed(end - r);
            move_past_plain_runs(group, walk, x, y, first, r, end);
            return end;
        }
    }
    return r;
}

// Whether the state before point j is the one a joining stretch moves on: the open run is the
// point j - 1 alone, and a group is open. Only a group that some run has joined already is
// taken for the start of one: where every group is a single run, a look would never pay.
template <Element T>
[[gnu::always_inline]] inline bool before_joining_point(const OpenRun<T>& run, const OpenGroup<T>& group,
                                                        std::uint64_t j) {
    return group.count >= 2 && group.open && is_single_point(run, j - 1);
}

// The state after the joining points j .. end - 1, from the state before j that
// before_joining_point describes: each point closed the run of the point before it, which joined
// the group, in point order.
template <Element T>
[[gnu::always_inline]] inline void move_past_joining(OpenRun<T>& run, OpenGroup<T>& group, const CoordinateView<T>& x,
                                                     const CoordinateView<T>& y, std::uint64_t j, std::uint64_t end) {
    for (std::uint64_t k = j; k < end; ++k) {
        join_group(group, element_at(x, k - 1));
    }
    restart_run(run, end - 1, element_at(x, end - 1), element_at(y, end - 1));
}

// Skips what is certain from point j (below `to`) on, at the pass's tolerance: where the state
// before j is plain and may_skip() agrees, the points of the plain stretch from j are passed
// without their steps, and passed(points) hears of them; else, where it is joining, the points
// of the joining stretch from j, and joined(points) hears of them. Gives the point to go on from:
// past the stretch, or j. Looks that do not pay pause the looks of their kind.
template <Element T, class MaySkip, class Passed, class Joined>
[[gnu::always_inline]] inline std::uint64_t skip_plain(PlainStretches<T>& plain, OpenRun<T>& run,
                                                       OpenGroup<T>& group, TurnWalk<T>& walk,
                                                       const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                       std::uint64_t j, std::uint64_t to, T tolerance,
                                                       MaySkip&& may_skip, Passed&& passed, Joined&& joined) {
    if (j >= plain.plain.retry_at && before_plain_point(run, group, walk, j) && may_skip()) {
        const std::uint64_t end =
            plain.kernels->plain_end(x, y, j - (plain_lag - 1), to, heading_down(walk), tolerance);
        looked(plain.plain, end, end > j ? end - j : 0, to);
        if (end > j) {
            passed(end - j);
            move_past_plain(run, group, walk, x, y, j, end);
            return end;
        }
    } else if (before_joining_point(run, group, j) && j >= plain.joining.retry_at) {
        const std::uint64_t end = plain.kernels->joining_end(x, y, j, to, group.ref, tolerance);
        looked(plain.joining, end, end - j, to);
        if (end > j) {
            joined(end - j);
            move_past_joining(run, group, x, y, j, end);
            return end;
        }
    }
    return j;
}

// After the pass's state was taken over from elsewhere: a look may come at once.
template <Element T>
void look_again(PlainStretches<T>& plain) {
    plain.plain = Looks{};
    plain.joining = Looks{};
}

// As plain_retry_pause, for the stretches of points that each start a run.
inline constexpr std::uint64_t new_runs_retry_pause = 8;

// Stage 1 alone (cutting, no y sums) over points that each start a run: where the open run is
// the single point j - 1, the points from j on (below `end`) whose run closes on the next one.
// Gives the stretch's end `stop`; the open run is then point stop - 1 alone, and retry_at the
// first point at which to look again.
template <Element T>
[[gnu::always_inline]] inline std::uint64_t skip_new_runs(const StretchKernels<T>& kernels, std::uint64_t& retry_at,
                                                          OpenRun<T>& run, const CoordinateView<T>& x,
                                                          std::uint64_t j, std::uint64_t end, T tolerance) {
    const std::uint64_t stop = kernels.new_runs_end(x, j, end, tolerance);
    if (stop > j) {
        run = open_cut_run(x, stop - 1);
    }
    retry_at = stop + 1 + (stop == j ? new_runs_retry_pause : 0);
    return stop;
}

}  // namespace stripemark
