// Stages 1 to 3 in one pass over the points: runs, groups and turns are found as the points go
// by, and neither the run list nor the group list is stored. The pass drives the three stages'
// steps from one loop that makes no call, with the state of all three in a local record that
// never escapes, so that it lives in registers; found turns are queued per block of points and
// recorded between blocks.
//
// The sequential route is this pass over all points; the chunk jobs run it over spans of their
// chunk, with a sink that hears of every run and group (what they keep of them), where the
// sequential route's sink does nothing at all.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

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

// What the sequential pass does beyond the stages' steps: nothing. A sink hears of every group
// before the walk is fed it (group), of every run closed (run), of the points of a plain
// stretch passed (plain_points, one run and one group each) and of a joining stretch
// (joining_points, one run each and no group), and says whether a plain stretch may be passed
// over (may_skip, given the groups the walk has seen).
struct NoSink {
    template <Element T>
    [[gnu::always_inline]] void group(std::uint64_t, T, T, std::uint64_t) {}
    [[gnu::always_inline]] void run() {}
    [[gnu::always_inline]] void plain_points(std::uint64_t) {}
    [[gnu::always_inline]] void joining_points(std::uint64_t) {}
    [[gnu::always_inline]] bool may_skip(std::uint64_t) const { return true; }
};

template <Element T, class Sink = NoSink>
struct PassState {
    OpenRun<T> run{};
    OpenGroup<T> group{};
    TurnWalk<T> walk{};
    // The tolerance of every test the stages ask.
    T tolerance{};
    // Turns found since they were last recorded; room for a block's worth and a few more.
    FoundTurn<T>* pending = nullptr;
    std::size_t pending_count = 0;
    PlainStretches<T> plain{};
    Sink sink{};
    // Whether the next piece is streamed run by run (stream_by_runs) rather than point by point.
    bool by_runs = false;
};

// Points are streamed in blocks of this many, so that the pending turns never need more room
// than block + a few (one turn per point at most, and one for each run and group closed
// between blocks).
inline constexpr std::uint64_t stream_block = 4096;
inline constexpr std::uint64_t pending_room = stream_block + 4;

// A pass at `tolerance` that has seen nothing yet, queueing found turns at `pending`; its first
// run is opened with open_pass_run.
template <Element T, class Sink = NoSink>
PassState<T, Sink> start_pass(FoundTurn<T>* pending, T tolerance, const StretchKernels<T>& kernels, Sink sink = {}) {
    PassState<T, Sink> s;
    s.tolerance = tolerance;
    s.pending = pending;
    s.plain = PlainStretches<T>{&kernels};
    s.sink = sink;
    return s;
}

// The pass opens a new run at point p, its groups and walk going on.
template <Element T, class Sink>
void open_pass_run(PassState<T, Sink>& s, const CoordinateView<T>& x, const CoordinateView<T>& y, std::uint64_t p) {
    s.run = open_run(x, y, p);
}

// The pass goes on from the state of another pass over the same points: its open run and group,
// and its walk's position as having seen `seen` groups.
template <Element T, class Sink>
void resume_pass(PassState<T, Sink>& s, const OpenRun<T>& run, const OpenGroup<T>& group, const TurnWalk<T>& walk,
                 std::uint64_t seen) {
    s.run = run;
    s.group = group;
    resume_walk(s.walk, walk, seen);
    look_again(s.plain);
}

namespace detail {

template <Element T, class Sink>
[[gnu::always_inline]] inline void pass_group(PassState<T, Sink>& s, T gx, T gy, std::uint64_t gfirst) {
    s.sink.group(s.walk.seen, gx, gy, gfirst);
    feed_group(s.walk, gx, gy, gfirst, s.tolerance, [&](const FoundTurn<T>& turn) STRIPEMARK_INLINE { s.pending[s.pending_count++] = turn; });
}

template <Element T, class Sink>
[[gnu::always_inline]] inline void pass_run(PassState<T, Sink>& s, T rx, T ry, std::uint64_t rfirst) {
    s.sink.run();
    feed_run(s.group, rx, ry, rfirst, s.tolerance, [&](T gx, T gy, std::uint64_t gfirst) STRIPEMARK_INLINE { pass_group(s, gx, gy, gfirst); });
}

}  // namespace detail

// How the points are streamed is chosen piece by piece (stream_piece points, at multiples of it)
// from how the piece before went. Point by point, the vector kernels pass over stretches where
// each point is a run of its own. Run by run, the piece's runs are cut a word of points at a
// time, then grouped and walked as a list, whose plain stretches the same kernels pass over: the
// better way where runs hold several points, or one and two in irregular turn. A piece is
// streamed run by run after one where runs were fewer than nine in ten points and the point
// kernels, if they ran, passed over less than half the points. Either way leaves the same
// state, bit for bit.
inline constexpr std::uint64_t stream_piece = 1024;

inline bool next_by_runs(std::uint64_t points, std::uint64_t runs, std::uint64_t passed_over) {
    return 10 * runs < 9 * points && 2 * passed_over < points;
}

namespace detail {

// Stage 1 over the points [from, to) (from >= 1), the open run having opened before `from`:
// the runs each point's predecessor decides (decided_runs) are cut a word at a time, with no
// branch per point, and the points of a word after one that is not decided are fed by the step.
// closed(run, end) hears of each run closed.
template <Element T, class Closed>
[[gnu::always_inline]] inline void cut_by_words(OpenRun<T>& run, const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                std::uint64_t from, std::uint64_t to, T tolerance,
                                                const StretchKernels<T>& kernels, Closed&& closed) {
    for (std::uint64_t j = from; j < to;) {
        const std::uint64_t word_end = std::min(to, j + decided_runs_span);
        const DecidedRuns runs = kernels.decided_runs(x, j, word_end - j, tolerance);
        if (runs.decided == word_end - j && runs.starts == (~std::uint64_t(0) >> (64 - runs.decided))) {
            // Every point starts a run: after the first, each closes a run of one point.
            leave_run(run, j, element_at(x, j), element_at(y, j), closed);
            leave_single_point_runs(run, x, y, j + 1, word_end, closed);
            j = word_end;
            continue;
        }
        std::uint64_t k = j;  // the first point not fed
        for (std::uint64_t starts = runs.starts; starts != 0; starts &= starts - 1) {
            const std::uint64_t e = j + std::uint64_t(std::countr_zero(starts));
            add_joining_y(run, y, k, e);
            leave_run(run, e, element_at(x, e), element_at(y, e), closed);
            k = e + 1;
        }
        add_joining_y(run, y, k, j + runs.decided);
        for (k = j + runs.decided; k < word_end; ++k) {
            feed_point(run, k, element_at(x, k), element_at(y, k), tolerance, closed);
        }
        j = word_end;
    }
}

}  // namespace detail

// The points [from, to) of one piece (to - from <= stream_piece) streamed run by run: the runs
// closed in it are listed, then grouped and walked, passing over the plain stretches of the list.
template <Element T, class Sink>
[[gnu::noinline]] STRIPEMARK_NO_SLP_VECTORIZE void stream_by_runs(PassState<T, Sink>& state, const CoordinateView<T> x,
                                                                  const CoordinateView<T> y, std::uint64_t from,
                                                                  std::uint64_t to) {
    PassState<T, Sink> s = state;
    T run_x[stream_piece];
    T run_y[stream_piece];
    std::uint64_t run_first[stream_piece];
    std::uint64_t count = 0;
    detail::cut_by_words(s.run, x, y, from, to, s.tolerance, *s.plain.kernels,
                         [&](const OpenRun<T>& run, std::uint64_t end) STRIPEMARK_INLINE {
                             run_x[count] = run.key;
                             run_y[count] = run_y_mean(run, end);
                             run_first[count] = run.start;
                             ++count;
                         });
    const CoordinateView<T> xs{reinterpret_cast<const std::byte*>(run_x), count, sizeof(T)};
    const CoordinateView<T> ys{reinterpret_cast<const std::byte*>(run_y), count, sizeof(T)};
    Looks looks{};
    for (std::uint64_t r = 0; r < count; ++r) {
        r = skip_plain_runs(
            *s.plain.kernels, looks, s.group, s.walk, xs, ys, run_first, r, count, s.tolerance,
            [&]() STRIPEMARK_INLINE { return s.sink.may_skip(s.walk.seen); },
            [&](std::uint64_t runs) STRIPEMARK_INLINE { s.sink.plain_points(runs); });
        if (r == count) {
            break;
        }
        detail::pass_run(s, run_x[r], run_y[r], run_first[r]);
    }
    s.by_runs = next_by_runs(to - from, count, 0);
    state = s;
}

// The points [from, to) of one piece streamed point by point. Without straight-line vectorisation: GCC
// packs neighbouring fields of the state into vector registers and unpacks them on every
// point, which costs this loop a tenth of its instructions (the arithmetic is unchanged:
// the attribute adds to the command line's options, -ffp-contract=off among them).
template <Element T, class Sink>
[[gnu::noinline]] STRIPEMARK_NO_SLP_VECTORIZE void stream_by_points(PassState<T, Sink>& state, const CoordinateView<T> x, const CoordinateView<T> y,
                                     std::uint64_t from, std::uint64_t to) {
    // The loop writes only the pending turns and what the sink keeps; a local copy of the state
    // is not reachable through those pointers, so it stays in registers.
    PassState<T, Sink> s = state;
    std::uint64_t passed_over = 0;
    std::uint64_t runs = 0;
    // Where a plain stretch may start at point j, the point to go on from: past the stretch, or j.
    const auto past_plain_points = [&](std::uint64_t j) STRIPEMARK_INLINE {
        return skip_plain(
            s.plain, s.run, s.group, s.walk, x, y, j, to, s.tolerance,
            [&]() STRIPEMARK_INLINE { return s.sink.may_skip(s.walk.seen); },
            [&](std::uint64_t points) STRIPEMARK_INLINE {
                s.sink.plain_points(points);
                passed_over += points;
            },
            [&](std::uint64_t points) STRIPEMARK_INLINE {
                s.sink.joining_points(points);
                passed_over += points;
            });
    };
    // A stretch needs a run that opened on the point before it, so it is looked for after a run
    // closes, and where the points begin.
    for (std::uint64_t j = past_plain_points(from); j < to; ++j) {
        bool closed = false;
        feed_point(s.run, j, element_at(x, j), element_at(y, j), s.tolerance, [&](const OpenRun<T>& run, std::uint64_t end) STRIPEMARK_INLINE {
            detail::pass_run(s, run.key, run_y_mean(run, end), run.start);
            closed = true;
            ++runs;
        });
        if (closed && j + 1 < to) {
            j = past_plain_points(j + 1) - 1;
        }
    }
    s.by_runs = next_by_runs(to - from, runs + passed_over, passed_over);
    state = s;
}

// The points [from, to) into the open run, which must have opened before `from`, each piece
// streamed as the piece before chose. At most to - from turns are added to the pending ones.
template <Element T, class Sink>
void stream_points(PassState<T, Sink>& state, const CoordinateView<T>& x, const CoordinateView<T>& y,
                   std::uint64_t from, std::uint64_t to) {
    while (from < to) {
        const std::uint64_t end = std::min(to, (from / stream_piece + 1) * stream_piece);
        if (state.by_runs) {
            stream_by_runs(state, x, y, from, end);
        } else {
            stream_by_points(state, x, y, from, end);
        }
        from = end;
    }
}

// Closes the open run as the points up to end - 1 make it.
template <Element T, class Sink>
void close_pass_run(PassState<T, Sink>& s, std::uint64_t end) {
    detail::pass_run(s, s.run.key, run_y_mean(s.run, end), s.run.start);
}

// Closes the open run with a record made elsewhere (a run that a chunk join extended).
template <Element T, class Sink>
void close_pass_run_as(PassState<T, Sink>& s, const PointRun<T>& run) {
    detail::pass_run(s, run.x, run.y_mean, run.first);
}

// Closes the open group, which is the last: the walk examines the group before it.
template <Element T, class Sink>
void close_pass_group(PassState<T, Sink>& s) {
    detail::pass_group(s, group_x(s.group), s.group.ref, s.group.first);
    clear_group(s.group);
}

// The turns found since they were last handed on, handed to take(turns, count, end).
template <Element T, class Sink, class Take>
void hand_on_pending(PassState<T, Sink>& s, Take&& take, std::uint64_t end) {
    take(static_cast<const FoundTurn<T>*>(s.pending), s.pending_count, end);
    s.pending_count = 0;
}

// The point after the block that point p belongs to: blocks end at multiples of stream_block,
// wherever a stream starts, so that two streams over the same points share their boundaries.
inline std::uint64_t block_end(std::uint64_t p) {
    return (p / stream_block + 1) * stream_block;
}

// At a block boundary, where the stream goes on: there, for the streams that take nothing over.
struct GoOn {
    template <class State>
    std::uint64_t operator()(State&, std::uint64_t boundary) const {
        return boundary;
    }
};

// Streams the points [from, to) in blocks, handing the pending turns to take(turns, count, end)
// after each block, `end` being the point the block stops before. At each block boundary b short
// of `to`, the stream goes on from resume(state, b), which may move the state on past points it
// need not stream (drivers/stream_snapshots.hpp).
template <Element T, class Sink, class Take, class Resume = GoOn>
void stream_in_blocks(PassState<T, Sink>& s, const CoordinateView<T>& x, const CoordinateView<T>& y,
                      std::uint64_t from, std::uint64_t to, Take&& take, Resume&& resume = {}) {
    while (from < to) {
        const std::uint64_t end = std::min(block_end(from), to);
        stream_points(s, x, y, from, end);
        hand_on_pending(s, take, end);
        from = end < to ? resume(s, end) : end;
    }
}

// How far before a block's first point the stream of the block reads at most: the plain
// stretches look plain_lag points back (plain_stretches.hpp).
inline constexpr std::uint64_t stream_reach_back = plain_lag;

// The points as the caller gave them, for one_pass_over: every block read where it lies, so
// the views of the first serve every block.
template <Element T>
struct GivenBlocks {
    static constexpr bool views_per_block = false;

    CoordinateView<T> x;
    CoordinateView<T> y;

    [[gnu::always_inline]] std::pair<CoordinateView<T>, CoordinateView<T>> block(std::uint64_t, std::uint64_t) const {
        return {x, y};
    }
};

// The sequential route over n >= 1 points that blocks.block(from, to) gives, block by block
// in order, as views through which the points [from - stream_reach_back, to) are read by their
// indices (turning.hpp's TurnedBlocks turns each block as it comes; where views_per_block is
// false, the views of the first block serve all).
template <Element T, class Blocks>
TurnSets<T> one_pass_over(std::uint64_t n, Blocks& blocks, T tolerance, const StretchKernels<T>& kernels) {
    TurnSets<T> sets;
    RecordStore<FoundTurn<T>> pending(std::min(n, stream_block) + 4);
    PassState<T> state = start_pass(pending.data(), tolerance, kernels);
    // The first block holds point 0 as well, which opens the first run.
    auto [x, y] = blocks.block(0, std::min(block_end(0), n));
    open_pass_run(state, x, y, 0);
    const auto take = [&](const FoundTurn<T>* turns, std::size_t count, std::uint64_t) {
        record_turns(sets, state.walk, turns, count, tolerance);
    };
    for (std::uint64_t from = 1; from < n;) {
        const std::uint64_t end = std::min(block_end(from), n);
        if constexpr (Blocks::views_per_block) {
            if (from != 1) {
                std::tie(x, y) = blocks.block(from, end);
            }
        }
        stream_points(state, x, y, from, end);
        hand_on_pending(state, take, end);
        from = end;
    }
    close_pass_run(state, n);
    close_pass_group(state);
    hand_on_pending(state, take, n);
    finish_turns(sets, state.walk);
    return sets;
}

// The sequential route: set_a and set_b of n >= 1 contiguous points.
template <Element T>
TurnSets<T> one_pass_turns(const CoordinateView<T>& x, const CoordinateView<T>& y, T tolerance,
                           const StretchKernels<T>& kernels = stretch_kernels<T>()) {
    GivenBlocks<T> given{x, y};
    return one_pass_over(x.length, given, tolerance, kernels);
}

}  // namespace stripemark
