// Stage 5: ids for the stretches of the path between accepted turns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "buffers.hpp"
#include "element.hpp"
#include "turns.hpp"

namespace stripemark {

using ScanlineIds = Buffer<std::int32_t>;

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

// Writes the n ids into `ids`, which needs no initialisation unless `cleared` says it already
// holds -1 everywhere. Every position is written once: the -1 before a range of ids is
// written only when that range is, and the ranges never start before the end of an earlier
// one.
template <Element T>
void assign_scanline_ids_into(const TurnList<T>& turns, T threshold, std::int32_t* ids, std::uint64_t n,
                              bool cleared = false) {
    std::uint64_t written = 0;  // [0, written) holds its final values
    const std::size_t m = turns.size();
    std::int32_t id = 1;
    std::uint64_t cursor = 0;
    bool open = false;

    // Writes the current id to [begin, end) clipped to n, and -1 to what lies between the
    // last range written and this one.
    const auto fill = [&](std::uint64_t begin, std::uint64_t end) {
        end = std::min(end, n);
        if (begin < end) {
            if (!cleared && written < begin) {
                std::fill(ids + written, ids + begin, -1);
            }
            std::fill(ids + begin, ids + end, id);
            written = std::max(written, end);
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
    if (!cleared) {
        std::fill(ids + written, ids + n, -1);
    }
}

template <Element T>
ScanlineIds assign_scanline_ids(const TurnList<T>& turns, T threshold, std::uint64_t n) {
    ScanlineIds ids(n);
    assign_scanline_ids_into(turns, threshold, ids.data(), n);
    return ids;
}

}  // namespace stripemark
