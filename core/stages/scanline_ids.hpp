// Stage 5's rules: which turns are accepted, and the ids of the stretches of the path between
// them. The walk lists the stretches; the writer writes them, by chunks of points where asked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/buffers.hpp"
#include "core/element.hpp"
#include "core/records.hpp"
#include "core/stages/spacing_threshold.hpp"

namespace stripemark {

// Which turns stage 5 accepts.
enum class TurnAcceptance {
    // A turn within the spacing threshold of the previous turn of its list and at most sqrt(2)
    // times as far from it as from the reference line, where the path reverses at it or at
    // the turn before.
    line_distance,
    // Those turns, and every turn of a reversal run (reversal_runs below). Towards the ends of
    // a round part the hatch ends step further along the hatches than across them, which the
    // line distance rejects; the runs take them without taking contours or random supports.
    reversal_runs,
};

// A reversal run is at least this many consecutive spaced reversals.
inline constexpr std::size_t reversal_run_turns = 8;

namespace detail {

template <Element T>
struct Vec2 {
    T x;
    T y;
};

template <Element T>
Vec2<T> between(const TurnPoint<T>& from, const TurnPoint<T>& to) {
    return {to.x - from.x, to.y_mean - from.y_mean};
}

// True when the angle between a and b exceeds 150 degrees; never for a zero vector or NaN.
template <Element T>
bool reverses(Vec2<T> a, Vec2<T> b) {
    const T d = a.x * b.x + a.y * b.y;
    const T length_a = a.x * a.x + a.y * a.y;
    const T length_b = b.x * b.x + b.y * b.y;
    return d < T(0) && d * d > (length_a * length_b) * T(0.75);
}

// Today's test of turn j (j >= 1): its distances, and a reversal at it or at the turn before.
// Comparisons with NaN are false, so a NaN distance rejects nothing here.
template <Element T>
bool near_line(const TurnList<T>& turns, std::size_t j, T threshold) {
    const TurnPoint<T>& turn = turns[j];
    if (turn.dist_prev_sq > threshold || T(0.5) * turn.dist_prev_sq > turn.dist_line_sq) {
        return false;
    }
    const Vec2<T> u = between(turns[j - 1], turn);
    const bool before = j >= 2 && reverses(between(turns[j - 2], turns[j - 1]), u);
    const bool after = j + 1 < turns.size() && reverses(u, between(turn, turns[j + 1]));
    return before || after;
}

// Whether turn i (0 < i < m - 1) is a spaced reversal: the path reverses there by more than
// 150 degrees, the turns before and after it are within the spacing threshold of each other,
// and the squared distance between the two stretches meeting there is 0.2 to 5 times the
// spacing median. That distance is the squared cross product of the stretches over the
// squared length of the longer one: from the longer one's line to the far end of the other.
// The stretches of a hatched part run along its hatches two spacings apart, however far along
// their ends step; the turns of concentric contours lie on one line through their centre, no
// distance apart, and random supports are not spaced alike turn after turn. Any NaN
// coordinate fails the reversal.
template <Element T>
bool spaced_reversal(const TurnList<T>& turns, std::size_t i, T threshold, T median) {
    const Vec2<T> u = between(turns[i - 1], turns[i]);
    const Vec2<T> v = between(turns[i], turns[i + 1]);
    const Vec2<T> step = between(turns[i - 1], turns[i + 1]);
    const T cross = u.x * v.y - u.y * v.x;
    const T cross_sq = cross * cross;
    const T longer = std::max(u.x * u.x + u.y * u.y, v.x * v.x + v.y * v.y);
    return reverses(u, v) && !(step.y * step.y + step.x * step.x > threshold) &&
           cross_sq >= (T(0.2) * median) * longer && cross_sq <= (T(5) * median) * longer;
}

}  // namespace detail

// The reversal runs of the turn list: every stretch of at least reversal_run_turns
// consecutive spaced reversals (detail::spaced_reversal), in order. None where the median is
// not positive: without a spacing there is nothing for the turns to be spaced alike by.
template <Element T>
Buffer<IndexRange> reversal_runs(const TurnList<T>& turns, T threshold, T median) {
    Buffer<IndexRange> runs;
    const std::size_t m = turns.size();
    if (!(median > T(0)) || m < 3) {
        return runs;
    }
    std::size_t start = 1;
    for (std::size_t i = 1; i <= m - 1; ++i) {
        // The last turn has no stretch after it: it ends the last run.
        if (i < m - 1 && detail::spaced_reversal(turns, i, threshold, median)) {
            continue;
        }
        if (i - start >= reversal_run_turns) {
            runs.push_back({start, i});
        }
        start = i + 1;
    }
    return runs;
}

// A stretch [begin, end) of points that all carry `id`.
struct IdRange {
    std::uint64_t begin;
    std::uint64_t end;
    std::int32_t id;
};

// The walk over the turn list: every stretch of points that gets an id, clipped to n, with the
// turns that `acceptance` accepts. Each stretch begins where an earlier one ended or later (the
// turns' runs lie in increasing point order), so the stretches are disjoint and in order, and
// every other point keeps -1. The reversal runs read the spacing median of stage 4, which
// found it for the threshold: `median` is spacing_median(turns).
template <Element T>
Buffer<IdRange> scanline_ranges(const TurnList<T>& turns, T threshold, T median, std::uint64_t n,
                                TurnAcceptance acceptance) {
    Buffer<IdRange> ranges;
    const std::size_t m = turns.size();
    if (m < 2) {
        return ranges;
    }
    const Buffer<IndexRange> runs = acceptance == TurnAcceptance::reversal_runs
                                        ? reversal_runs(turns, threshold, median)
                                        : Buffer<IndexRange>{};
    auto run = runs.begin();
    ranges.reserve(m);
    std::int32_t id = 1;
    std::uint64_t cursor = 0;
    bool open = false;

    const auto fill = [&](std::uint64_t begin, std::uint64_t end) {
        end = std::min(end, n);
        if (begin < end) {
            ranges.push_back({begin, end, id});
        }
    };
    // More than 2^31 turns would need more than 2^31 runs; the id then stays at its maximum
    // rather than wrapping to negative values.
    const auto next_id = [&] {
        if (id < std::numeric_limits<std::int32_t>::max()) {
            ++id;
        }
    };

    for (std::size_t j = 1; j < m; ++j) {
        const TurnPoint<T>& turn = turns[j];
        while (run != runs.end() && run->end <= j) {
            ++run;
        }
        const bool in_run = run != runs.end() && run->start <= j;
        if (in_run || detail::near_line(turns, j, threshold)) {
            const std::uint64_t split = turn.first + (turn.last - turn.first) / 2;
            const std::uint64_t begin = open ? cursor : turns[j - 1].last + 1;
            if (begin <= split) {
                fill(begin, split + 1);
            }
            next_id();
            cursor = split + 1;
            open = true;
        } else {
            if (open) {
                fill(cursor, turn.first);
                next_id();
            }
            open = false;
        }
    }
    return ranges;
}

// The same walk where the spacing median is not at hand: found again where the acceptance reads it.
template <Element T>
Buffer<IdRange> scanline_ranges(const TurnList<T>& turns, T threshold, std::uint64_t n,
                                TurnAcceptance acceptance = TurnAcceptance::line_distance) {
    const T median = acceptance == TurnAcceptance::reversal_runs ? spacing_median(turns) : T(0);
    return scanline_ranges(turns, threshold, median, n, acceptance);
}

// Writes the ids of the points [from, to) into ids[from .. to-1], each position once.
inline void write_scanline_ids(const Buffer<IdRange>& ranges, std::int32_t* ids, std::uint64_t from,
                               std::uint64_t to) {
    auto range = std::partition_point(ranges.begin(), ranges.end(), [&](const IdRange& r) { return r.end <= from; });
    std::uint64_t at = from;
    for (; range != ranges.end() && range->begin < to; ++range) {
        const std::uint64_t begin = std::max(range->begin, from);
        const std::uint64_t end = std::min(range->end, to);
        std::fill(ids + at, ids + begin, -1);
        std::fill(ids + begin, ids + end, range->id);
        at = end;
    }
    std::fill(ids + at, ids + to, -1);
}

}  // namespace stripemark
