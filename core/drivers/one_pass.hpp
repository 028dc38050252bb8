// Stages 1 to 3 in one pass over the points: runs, groups and turns are found as the points go
// by, and neither the run list nor the group list is stored. The pass drives the three stages'
// steps from one loop that makes no call, with the state of all three in a local record that
// never escapes, so that it lives in registers; found turns are queued per block of points and
// recorded between blocks.
//
// The sequential route is this pass over all points; the chunk jobs of stage 2 run it over
// stretches of their chunk (drivers/chunk_jobs.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/buffers.hpp"
#include "core/element.hpp"
#include "core/drivers/plain_stretches.hpp"
#include "core/records.hpp"
#include "core/stages/turn_points.hpp"
#include "core/stages/run_consolidation.hpp"
#include "core/stages/run_segmentation.hpp"

// GCC's straight-line vectoriser, switched off for one function; other compilers have no such
// pass to switch off.
#if defined(__GNUC__) && !defined(__clang__)
#define STRIPEMARK_NO_SLP_VECTORIZE [[gnu::optimize("no-tree-slp-vectorize")]]
#else
#define STRIPEMARK_NO_SLP_VECTORIZE
#endif
// For the lambdas the loop hands the steps: GCC will not inline an ordinary function into one
// compiled with other options, and one call per point would cost more than the vectoriser.
#define STRIPEMARK_INLINE __attribute__((always_inline))

namespace stripemark {

template <Element T>
struct PassState {
    OpenRun<T> run{};
    OpenGroup<T> group{};
    TurnWalk<T> walk{};
    // Turns found since they were last recorded; room for a block's worth and a few more.
    FoundTurn<T>* pending = nullptr;
    std::size_t pending_count = 0;
    // The first head_limit groups are copied to head (the chunk jobs' seams).
    OpenEnded<T>* head = nullptr;
    std::uint64_t head_limit = 0;
    // The kernels that find plain stretches, and the first point from which one may be
    // looked for again: one that ended at point k cannot start before k + 3.
    const StretchKernels<T>* kernels = &stretch_kernels<T>();
    std::uint64_t retry_at = 0;
    // Runs closed so far.
    std::uint64_t runs_closed = 0;
};

namespace detail {

template <Element T>
[[gnu::always_inline]] inline void pass_group(PassState<T>& s, T gx, T gy, std::uint64_t gfirst) {
    if (s.walk.seen < s.head_limit) [[unlikely]] {
        s.head[s.walk.seen] = {gx, gy, gfirst};
    }
    feed_group(s.walk, gx, gy, gfirst, [&](const FoundTurn<T>& turn) STRIPEMARK_INLINE { s.pending[s.pending_count++] = turn; });
}

template <Element T>
[[gnu::always_inline]] inline void pass_run(PassState<T>& s, T rx, T ry, std::uint64_t rfirst) {
    ++s.runs_closed;
    feed_run(s.group, rx, ry, rfirst, [&](T gx, T gy, std::uint64_t gfirst) STRIPEMARK_INLINE { pass_group(s, gx, gy, gfirst); });
}

// Whether the state before point j is the one a plain stretch moves on: the open run is the
// single point j - 1, the open group the single run of point j - 2, the walk's last group the
// single point j - 3, with a slope of settled sign before it and no head left to copy.
template <Element T>
[[gnu::always_inline]] inline bool before_plain_point(const PassState<T>& s, std::uint64_t j) {
    return s.run.start + 1 == j && s.group.first + 2 == j && s.group.count == 1 && s.group.open &&
           s.walk.previous_first + 3 == j && s.walk.seen >= 2 && s.walk.seen >= s.head_limit &&
           (s.walk.s_prev == SlopeSign::positive || s.walk.s_prev == SlopeSign::negative);
}

// The state after the points j .. end - 1 of a plain stretch, from the state before j that
// before_plain_point describes: each point closed the run before it, that run closed the group
// before it, and the walk moved on without a turn.
template <Element T>
[[gnu::always_inline]] inline void pass_plain_points(PassState<T>& s, const CoordinateView<T>& x,
                                                     const CoordinateView<T>& y, std::uint64_t j,
                                                     std::uint64_t end) {
    s.run.start = end - 1;
    s.run.key = element_at(x, end - 1);
    s.run.y_sum = element_at(y, end - 1);
    s.group.ref = element_at(y, end - 2);
    s.group.x_sum = element_at(x, end - 2);
    s.group.first = end - 2;
    s.walk.previous_x = element_at(x, end - 3);
    s.walk.previous_y = element_at(y, end - 3);
    s.walk.previous_first = end - 3;
    s.walk.seen += end - j;
    s.runs_closed += end - j;
}

}  // namespace detail

// After a look for a plain stretch that found none, the points it waits before looking again
// (past the three that the failing point keeps from starting one), so that input where the
// steady state keeps arising but never lasts pays for few looks.
inline constexpr std::uint64_t plain_retry_pause = 8;

// Points are streamed in blocks of this many, so that the pending turns never need more room
// than block + a few (one turn per point at most, and one for each run and group closed
// between blocks).
inline constexpr std::uint64_t stream_block = 4096;
inline constexpr std::uint64_t pending_room = stream_block + 4;

template <Element T>
void open_pass_run(PassState<T>& s, const CoordinateView<T>& x, const CoordinateView<T>& y, std::uint64_t p) {
    s.run = open_run(x, y, p);
}

// The points [from, to) into the open run, which must have opened before `from`. At most
// to - from turns are added to the pending ones. Without straight-line vectorisation: GCC
// packs neighbouring fields of the state into vector registers and unpacks them on every
// point, which costs this loop a tenth of its instructions (the arithmetic is unchanged:
// the attribute adds to the command line's options, -ffp-contract=off among them).
template <Element T>
[[gnu::noinline]] STRIPEMARK_NO_SLP_VECTORIZE void stream_points(PassState<T>& state, const CoordinateView<T> x, const CoordinateView<T> y,
                                     std::uint64_t from, std::uint64_t to) {
    // The loop writes only the pending turns and the head; a local copy of the state is not
    // reachable through those pointers, so it stays in registers.
    PassState<T> s = state;
    const auto plain_end = s.kernels->plain_end;
    // Where a plain stretch may start at point j, the point to go on from: past the stretch, or
    // j. Points j - 2 and j - 1 must be plain too: their runs and groups close on j.
    const auto past_plain_points = [&](std::uint64_t j) STRIPEMARK_INLINE {
        if (j >= s.retry_at && detail::before_plain_point(s, j)) {
            const std::uint64_t end = plain_end(x, y, j - 2, to, s.walk.s_prev == SlopeSign::negative);
            if (end > j) {
                detail::pass_plain_points(s, x, y, j, end);
                s.retry_at = end == to ? 0 : end + 3;
                return end;
            }
            s.retry_at = end + 3 + plain_retry_pause;
        }
        return j;
    };
    // A stretch needs a run that opened on the point before it, so it is looked for after a run
    // closes, and where the points begin.
    for (std::uint64_t j = past_plain_points(from); j < to; ++j) {
        bool closed = false;
        feed_point(s.run, j, element_at(x, j), element_at(y, j), [&](const OpenRun<T>& run, std::uint64_t end) STRIPEMARK_INLINE {
            detail::pass_run(s, run.key, run_y_mean(run, end), run.start);
            closed = true;
        });
        if (closed && j + 1 < to) {
            j = past_plain_points(j + 1) - 1;
        }
    }
    state = s;
}

// Closes the open run as the points up to end - 1 make it.
template <Element T>
void close_pass_run(PassState<T>& s, std::uint64_t end) {
    detail::pass_run(s, s.run.key, run_y_mean(s.run, end), s.run.start);
}

// Closes the open run with a record made elsewhere (a run that a chunk join extended).
template <Element T>
void close_pass_run_as(PassState<T>& s, const PointRun<T>& run) {
    detail::pass_run(s, run.x, run.y_mean, run.first);
}

// Closes the open group, which is the last: the walk examines the group before it.
template <Element T>
void close_pass_group(PassState<T>& s) {
    detail::pass_group(s, group_x(s.group), s.group.ref, s.group.first);
    s.group.open = false;
}

// The point after the block that point p belongs to: blocks end at multiples of stream_block,
// wherever a stream starts, so that two streams over the same points share their boundaries.
inline std::uint64_t block_end(std::uint64_t p) {
    return (p / stream_block + 1) * stream_block;
}

struct NoSkip {
    template <class State>
    std::uint64_t operator()(State&, std::uint64_t boundary) const {
        return boundary;
    }
};

// Streams the points [from, to) in blocks, handing the pending turns to take(turns, count, end)
// after each block, `end` being the point the block stops before. At each block boundary b short
// of `to`, the stream goes on from skip(state, b), which may move the state on past points it
// need not stream (chunk_jobs.hpp).
template <Element T, class Take, class Skip = NoSkip>
void stream_in_blocks(PassState<T>& s, const CoordinateView<T>& x, const CoordinateView<T>& y, std::uint64_t from,
                      std::uint64_t to, Take&& take, Skip&& skip = {}) {
    while (from < to) {
        const std::uint64_t end = std::min(block_end(from), to);
        stream_points(s, x, y, from, end);
        take(static_cast<const FoundTurn<T>*>(s.pending), s.pending_count, end);
        s.pending_count = 0;
        from = end < to ? skip(s, end) : end;
    }
}

// The sequential route: set_a and set_b of n >= 1 contiguous points.
template <Element T>
TurnSets<T> one_pass_turns(const CoordinateView<T>& x, const CoordinateView<T>& y,
                           const StretchKernels<T>& kernels = stretch_kernels<T>()) {
    const std::uint64_t n = x.length;
    TurnSets<T> sets;
    RecordStore<FoundTurn<T>> pending(std::min(n, stream_block) + 4);
    PassState<T> state;
    state.pending = pending.data();
    state.kernels = &kernels;
    const auto take = [&](const FoundTurn<T>* turns, std::size_t count, std::uint64_t) {
        record_turns(sets, state.walk, turns, count);
    };
    open_pass_run(state, x, y, 0);
    stream_in_blocks(state, x, y, 1, n, take);
    close_pass_run(state, n);
    close_pass_group(state);
    take(state.pending, state.pending_count, n);
    finish_turns(sets, state.walk);
    return sets;
}

}  // namespace stripemark
