// Stages 1 to 3 in one pass over the points: runs, groups and turns are found as the points
// go by, and neither the run list nor the consolidated list is stored. The pass computes
// exactly what for_each_run feeding a RunGrouper feeding a TurnDetector computes; it is
// written out by hand because that composition keeps its state in three objects that the
// compiler spills to the stack, and this loop is most of the time of a call.
//
// The pass is made of steps on a StreamState (open a run, stream points into it, close it,
// close the last group) so that the chunked path can run it over a chunk's stretches of
// points and hand the state at the seams to the calling thread.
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

// A closed group as far as the pass knows it: its last point is the next group's first - 1.
template <Element T>
struct OpenEnded {
    T x;
    T y_mean;
    std::uint64_t first;
};

// Where the pass stands. Copied into a local for the hot loop, so that it lives in registers.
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
    // Stage 3: the last group to have closed, and the slope class that led to it.
    std::uint64_t groups_seen;
    T previous_x;
    T previous_y;
    std::uint64_t previous_first;
    SlopeSign s_prev;
    // The seed is taken with the second group, before any turn, and made with the turns.
    bool seed_waiting;
    PointRun<T> seed;
    // Turns found since the caller last took them; room for a block's worth and a few more.
    PendingTurn<T>* pending;
    std::size_t pending_count;
    // The first head_limit closed groups are copied to head (the chunked path's seams).
    OpenEnded<T>* head;
    std::uint64_t head_limit;
};

// The group {gx, gy, from gfirst} has closed; the walk examines the group before it. Without
// Detect only the groups are counted (and copied to the head).
template <bool Detect, Element T>
[[gnu::always_inline]] inline void add_group(StreamState<T>& s, T gx, T gy, std::uint64_t gfirst) {
    if (s.groups_seen < s.head_limit) [[unlikely]] {
        s.head[s.groups_seen] = {gx, gy, gfirst};
    }
    if constexpr (Detect) {
        if (s.groups_seen >= 2) [[likely]] {
            const SlopeSign slope = slope_sign_of(s.previous_x, s.previous_y, gx, gy, s.s_prev);
            if (signs_differ(slope, s.s_prev)) [[unlikely]] {
                s.pending[s.pending_count++] = {s.groups_seen - 1, s.previous_x, s.previous_y, s.previous_first,
                                                gfirst - 1, slope};
            }
            s.s_prev = slope;
        } else if (s.groups_seen == 1) {
            s.seed = {s.previous_x, s.previous_y, s.previous_first, gfirst - 1};
            s.seed_waiting = true;
            s.s_prev = slope_sign_of(s.previous_x, s.previous_y, gx, gy, SlopeSign::positive);
        }
        s.previous_x = gx;
        s.previous_y = gy;
        s.previous_first = gfirst;
    }
    ++s.groups_seen;
}

// The run {rx, ry, from rfirst} has closed; it joins the open group or closes it.
template <bool Detect, Element T>
[[gnu::always_inline]] inline void add_run(StreamState<T>& s, T rx, T ry, std::uint64_t rfirst) {
    if (s.group_open && equal_within_tolerance(ry, s.group_ref)) {
        s.group_x_sum += rx;
        ++s.group_count;
        return;
    }
    if (s.group_open) {
        add_group<Detect>(s, mean_of(s.group_x_sum, s.group_count), s.group_ref, s.group_first);
    }
    s.group_open = true;
    s.group_ref = ry;
    s.group_x_sum = rx;
    s.group_count = 1;
    s.group_first = rfirst;
}

template <Element T>
inline void open_run(StreamState<T>& s, const CoordinateView<T>& x, const CoordinateView<T>& y, std::uint64_t p) {
    s.start = p;
    s.key = element_at(x, p);
    s.y_sum = element_at(y, p);
}

// Closes the open run as the points up to end - 1 make it.
template <bool Detect, Element T>
void close_run(StreamState<T>& s, std::uint64_t end) {
    add_run<Detect>(s, s.key, mean_of(s.y_sum, end - s.start), s.start);
}

// Closes the open run with a record made elsewhere (a run that a chunk join extended).
template <bool Detect, Element T>
void close_run_as(StreamState<T>& s, const PointRun<T>& run) {
    add_run<Detect>(s, run.x, run.y_mean, run.first);
}

template <bool Detect, Element T>
void close_group(StreamState<T>& s) {
    add_group<Detect>(s, mean_of(s.group_x_sum, s.group_count), s.group_ref, s.group_first);
    s.group_open = false;
}

// The points [from, to) into the open run, which must have opened before `from`. At most
// to - from turns are added to the pending ones.
template <bool Detect, Element T>
[[gnu::noinline]] void stream_points(StreamState<T>& state, const CoordinateView<T> x, const CoordinateView<T> y,
                                     std::uint64_t from, std::uint64_t to) {
    // The loop makes no call and writes only the pending turns and the head; a local copy of
    // the state is not reachable through those pointers, so it stays in registers.
    StreamState<T> s = state;
    for (std::uint64_t j = from; j < to; ++j) {
        const T xj = element_at(x, j);
        const T yj = element_at(y, j);
        if (equal_within_tolerance(xj, s.key)) {
            s.y_sum += yj;
            continue;
        }
        add_run<Detect>(s, s.key, mean_of(s.y_sum, j - s.start), s.start);
        s.start = j;
        s.key = xj;
        s.y_sum = yj;
    }
    state = s;
}

// Points are streamed in blocks of this many, so that the pending turns never need more room
// than block + a few (one turn per point at most, and one for each run and group closed
// between blocks).
inline constexpr std::uint64_t stream_block = 4096;
inline constexpr std::uint64_t pending_room = stream_block + 4;

// Streams the points [from, to) in blocks, handing the pending turns to take(turns, count)
// after each block.
template <bool Detect, Element T, class Take>
void stream_in_blocks(StreamState<T>& s, const CoordinateView<T>& x, const CoordinateView<T>& y,
                      std::uint64_t from, std::uint64_t to, Take&& take) {
    while (from < to) {
        const std::uint64_t end = to - from > stream_block ? from + stream_block : to;
        stream_points<Detect>(s, x, y, from, end);
        take(s.pending, s.pending_count);
        s.pending_count = 0;
        from = end;
    }
}

}  // namespace detail

// set_a and set_b of n >= 1 contiguous points, trimmed as detect_turn_points leaves them.
template <Element T>
TurnSets<T> detect_turns_streamed(const CoordinateView<T>& x, const CoordinateView<T>& y) {
    const std::uint64_t n = x.length;
    TurnSets<T> sets;
    RecordStore<detail::PendingTurn<T>> pending(std::min(n, detail::stream_block) + 4);
    detail::StreamState<T> state{};
    state.s_prev = detail::SlopeSign::positive;  // the class of 1.0
    state.pending = pending.data();
    const auto take = [&](const detail::PendingTurn<T>* turns, std::size_t count) {
        if (state.seed_waiting) {
            detail::seed_turn_lists(sets, state.seed);
            state.seed_waiting = false;
        }
        detail::record_pending(sets, turns, count);
    };
    detail::open_run(state, x, y, 0);
    detail::stream_in_blocks<true>(state, x, y, 1, n, take);
    detail::close_run<true>(state, n);
    detail::close_group<true>(state);
    take(state.pending, state.pending_count);
    detail::drop_front(sets.set_a, 2);
    detail::drop_front(sets.set_b, 1);
    return sets;
}

}  // namespace stripemark
