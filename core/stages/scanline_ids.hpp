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

namespace stripemark {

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

}  // namespace detail

// A stretch [begin, end) of points that all carry `id`.
struct IdRange {
    std::uint64_t begin;
    std::uint64_t end;
    std::int32_t id;
};

// The walk over the turn list: every stretch of points that gets an id, clipped to n. Each
// stretch begins where an earlier one ended or later (the turns' runs lie in increasing point
// order), so the stretches are disjoint and in order, and every other point keeps -1.
template <Element T>
Buffer<IdRange> scanline_ranges(const TurnList<T>& turns, T threshold, std::uint64_t n) {
    Buffer<IdRange> ranges;
    const std::size_t m = turns.size();
    if (m < 2) {
        return ranges;
    }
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
        bool accepted = false;
        // Comparisons with NaN are false, so a NaN distance rejects nothing here.
        if (!(turn.dist_prev_sq > threshold) && !(T(0.5) * turn.dist_prev_sq > turn.dist_line_sq)) {
            const detail::Vec2<T> u = detail::between(turns[j - 1], turn);
            const bool before = j >= 2 && detail::reverses(detail::between(turns[j - 2], turns[j - 1]), u);
            const bool after = j + 1 < m && detail::reverses(u, detail::between(turn, turns[j + 1]));
            accepted = before || after;
        }
        if (accepted) {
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
