// Stages 1 to 3 in one pass over the points, for the case where both stages 1 and 2 stay on
// the calling thread: runs, groups and turns are found as the points go by, and neither the
// run list nor the consolidated list is stored. It computes exactly what for_each_run feeding
// a RunGrouper feeding a TurnDetector computes; it is written out by hand because that
// composition keeps its state in three objects that the compiler spills to the stack, and
// this loop is most of the time of a call.
#pragma once

#include <algorithm>
#include <cstdint>

#include "buffers.hpp"
#include "element.hpp"
#include "runs.hpp"
#include "turns.hpp"

namespace stripemark {
namespace detail {

// A turn as the walk sees it, before its distances are taken. The distances depend only on
// the turns recorded before it, so taking them later, in order, gives the same values.
template <Element T>
struct PendingTurn {
    std::uint64_t run_index;
    T x;
    T y_mean;
    std::uint64_t first;
    std::uint64_t last;
    SlopeSign slope;
};

template <Element T>
[[gnu::noinline]] void record_pending(TurnSets<T>& sets, const PendingTurn<T>* turns, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        const PendingTurn<T>& t = turns[k];
        record_turn(sets, t.run_index, PointRun<T>{t.x, t.y_mean, t.first, t.last}, t.slope);
    }
}

// Where the pass stands between two blocks of points.
template <Element T>
struct StreamState {
    // Stage 1: the open run holds the points start .. j-1, so its point count is j - start.
    std::uint64_t start;
    T key;
    T y_sum;
    // Stage 2: the open group, opened by the first run.
    bool group_open;
    T group_ref;
    T group_x_sum;
    std::uint64_t group_count;
    std::uint64_t group_first;
    // Stage 3: the last group to have closed, and the slope class that led to it. Its last
    // point is the next closed group's first point minus one.
    std::uint64_t groups_seen;
    T previous_x;
    T previous_y;
    std::uint64_t previous_first;
    SlopeSign s_prev;
    // The seed is taken with the second group, before any turn, and made with the turns.
    bool seed_waiting;
    PointRun<T> seed;
};

// The points [block_start, block_end), then (when `last` is set) the closing of the open run
// and group. The state is copied into locals for the loop and back afterwards: the loop makes
// no call and writes only the pending turns, so everything it carries stays in registers.
// Returns the number of turns written to out, at most one per point plus two.
template <Element T>
[[gnu::noinline]] std::size_t stream_block(StreamState<T>& state, const CoordinateView<T> x, const CoordinateView<T> y,
                                           std::uint64_t block_start, std::uint64_t block_end, bool last,
                                           PendingTurn<T>* out) {
    std::uint64_t start = state.start;
    T key = state.key;
    T y_sum = state.y_sum;
    bool group_open = state.group_open;
    T group_ref = state.group_ref;
    T group_x_sum = state.group_x_sum;
    std::uint64_t group_count = state.group_count;
    std::uint64_t group_first = state.group_first;
    std::uint64_t groups_seen = state.groups_seen;
    T previous_x = state.previous_x;
    T previous_y = state.previous_y;
    std::uint64_t previous_first = state.previous_first;
    SlopeSign s_prev = state.s_prev;
    std::size_t pending = 0;

    // The group {gx, gy, from gfirst} has closed; the walk examines the group before it.
    const auto add_group = [&](T gx, T gy, std::uint64_t gfirst) __attribute__((always_inline)) {
        const PointRun<T> previous{previous_x, previous_y, previous_first, gfirst - 1};
        const PointRun<T> group{gx, gy, gfirst, 0};
        if (groups_seen >= 2) [[likely]] {
            const SlopeSign s = slope_sign_between(previous, group, s_prev);
            if (signs_differ(s, s_prev)) [[unlikely]] {
                out[pending++] = {groups_seen - 1, previous_x, previous_y, previous_first, gfirst - 1, s};
            }
            s_prev = s;
        } else if (groups_seen == 1) {
            state.seed = previous;
            state.seed_waiting = true;
            s_prev = slope_sign_between(previous, group, SlopeSign::positive);
        }
        previous_x = gx;
        previous_y = gy;
        previous_first = gfirst;
        ++groups_seen;
    };
    // The run {rx, ry, from rfirst} has closed; it joins the open group or closes it.
    const auto add_run = [&](T rx, T ry, std::uint64_t rfirst) __attribute__((always_inline)) {
        if (group_open && equal_within_tolerance(ry, group_ref)) {
            group_x_sum += rx;
            ++group_count;
            return;
        }
        if (group_open) {
            add_group(mean_of(group_x_sum, group_count), group_ref, group_first);
        }
        group_open = true;
        group_ref = ry;
        group_x_sum = rx;
        group_count = 1;
        group_first = rfirst;
    };

    for (std::uint64_t j = block_start; j < block_end; ++j) {
        const T xj = element_at(x, j);
        const T yj = element_at(y, j);
        if (equal_within_tolerance(xj, key)) {
            y_sum += yj;
            continue;
        }
        add_run(key, mean_of(y_sum, j - start), start);
        start = j;
        key = xj;
        y_sum = yj;
    }
    if (last) {
        add_run(key, mean_of(y_sum, block_end - start), start);
        add_group(mean_of(group_x_sum, group_count), group_ref, group_first);
    }

    state.start = start;
    state.key = key;
    state.y_sum = y_sum;
    state.group_open = group_open;
    state.group_ref = group_ref;
    state.group_x_sum = group_x_sum;
    state.group_count = group_count;
    state.group_first = group_first;
    state.groups_seen = groups_seen;
    state.previous_x = previous_x;
    state.previous_y = previous_y;
    state.previous_first = previous_first;
    state.s_prev = s_prev;
    return pending;
}

}  // namespace detail

// set_a and set_b of n >= 1 contiguous points, trimmed as detect_turn_points leaves them.
template <Element T>
TurnSets<T> detect_turns_streamed(const CoordinateView<T>& x, const CoordinateView<T>& y) {
    const std::uint64_t n = x.length;
    TurnSets<T> sets;
    // Every point closes at most one run, every run at most one group and every group makes at
    // most one turn, so a block never writes more than its length + 2 pending turns.
    constexpr std::uint64_t block = 4096;
    RecordStore<detail::PendingTurn<T>> pending(std::min(n, block) + 2);

    detail::StreamState<T> state{};
    state.start = 0;
    state.key = element_at(x, 0);
    state.y_sum = element_at(y, 0);
    state.s_prev = detail::SlopeSign::positive;  // the class of 1.0
    std::uint64_t block_start = 1;
    do {
        const std::uint64_t block_end = n - block_start > block ? block_start + block : n;
        const std::size_t count =
            detail::stream_block(state, x, y, block_start, block_end, block_end == n, pending.data());
        if (state.seed_waiting) {
            detail::seed_turn_lists(sets, state.seed);
            state.seed_waiting = false;
        }
        detail::record_pending(sets, pending.data(), count);
        block_start = block_end;
    } while (block_start < n);

    detail::drop_front(sets.set_a, 2);
    detail::drop_front(sets.set_b, 1);
    return sets;
}

}  // namespace stripemark
