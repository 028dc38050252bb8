// The path turned about a centre before it is labelled: hatches that lie along an axis, which
// the stages cannot number, are turned oblique. The arithmetic lives here alone (float64, in
// this order, rounded to T once): the companion package's rotate calls it too, so that the
// points it gives are those the stages read, to the bit.
#pragma once

#include <cstdint>
#include <utility>

#include "core/buffers.hpp"
#include "core/drivers/chunking.hpp"
#include "core/element.hpp"
#include "core/worker_pool.hpp"

namespace stripemark {

// A counterclockwise turn by the angle whose cosine and sine are given, about (cx, cy).
struct Turn {
    double cos;
    double sin;
    double cx;
    double cy;
};

// Points [from, to) of two contiguous views, turned, into tx[0 ..] and ty[0 ..]:
// ((x - cx) cos - (y - cy) sin) + cx and ((x - cx) sin + (y - cy) cos) + cy, in double. Each
// point is turned alone, so where a point is turned, and how often, changes nothing.
template <Element T>
void turn_points(const CoordinateView<T>& x, const CoordinateView<T>& y, const Turn& turn, std::uint64_t from,
                 std::uint64_t to, T* tx, T* ty) {
    for (std::uint64_t i = from; i < to; ++i) {
        const double u = static_cast<double>(element_at(x, i)) - turn.cx;
        const double v = static_cast<double>(element_at(y, i)) - turn.cy;
        tx[i - from] = static_cast<T>((u * turn.cos - v * turn.sin) + turn.cx);
        ty[i - from] = static_cast<T>((u * turn.sin + v * turn.cos) + turn.cy);
    }
}

// From this many points on, a whole turn is shared among the pool's workers: most of its time
// goes to the fresh pages of the two copies, which the workers fault in side by side.
inline constexpr std::uint64_t parallel_turn_min_points = 500000;

// All points of two contiguous views turned into tx and ty (n each), shared out as above.
template <Element T>
void turn_all_points(const CoordinateView<T>& x, const CoordinateView<T>& y, const Turn& turn, T* tx, T* ty) {
    const std::uint64_t n = x.length;
    const std::size_t workers = worker_count();
    if (workers < 2 || n < parallel_turn_min_points) {
        turn_points(x, y, turn, 0, n, tx, ty);
        return;
    }
    const Buffer<IndexRange> ranges = chunk_ranges(n, workers);
    run_jobs<char>(ranges.size(), [&](std::size_t k) {
        turn_points(x, y, turn, ranges[k].start, ranges[k].end, tx + ranges[k].start, ty + ranges[k].start);
        return char{};
    });
}

template <Element T>
struct TurnedPoints {
    RecordStore<T> x;
    RecordStore<T> y;

    CoordinateView<T> view_x(std::uint64_t n) const { return {reinterpret_cast<const std::byte*>(x.data()), n, sizeof(T)}; }
    CoordinateView<T> view_y(std::uint64_t n) const { return {reinterpret_cast<const std::byte*>(y.data()), n, sizeof(T)}; }
};

// The points of two contiguous views, turned, in two copies of their own: for the routes that
// read points more than once, or in chunks at once.
template <Element T>
TurnedPoints<T> turned_points(const CoordinateView<T>& x, const CoordinateView<T>& y, const Turn& turn) {
    const std::uint64_t n = x.length;
    TurnedPoints<T> turned{RecordStore<T>(n), RecordStore<T>(n)};
    turn_all_points(x, y, turn, turned.x.data(), turned.y.data());
    return turned;
}

// For a pass that reads the points once, in order, block by block, a few points back at most:
// each block turned as the pass comes to it, into two small buffers that stay in cache, in place
// of two copies of the whole path (whose fresh pages cost more than the turn's arithmetic). The
// views it gives address the buffers by the points' own indices: their base lies before the
// buffers by the index of the first point turned, and only the points turned are read through
// them.
template <Element T>
class TurnedBlocks {
public:
    static constexpr bool views_per_block = true;

    // Room for blocks of up to `block` points and `back` points before each.
    TurnedBlocks(const CoordinateView<T>& x, const CoordinateView<T>& y, const Turn& turn, std::uint64_t block,
                 std::uint64_t back)
        : x_(x), y_(y), turn_(turn), back_(back), tx_(block + back), ty_(block + back) {}

    // Whether the views can address every point of the path this way: the base of a view is an
    // address, which must not pass below 0 for the path's last block.
    bool addressable() const {
        const std::uint64_t below = x_.length * sizeof(T);
        return reinterpret_cast<std::uintptr_t>(tx_.data()) >= below &&
               reinterpret_cast<std::uintptr_t>(ty_.data()) >= below;
    }

    // The points [from - back, to) (from 0 where from < back) turned, and the views through which
    // the pass reads them by their indices.
    std::pair<CoordinateView<T>, CoordinateView<T>> block(std::uint64_t from, std::uint64_t to) {
        const std::uint64_t first = from > back_ ? from - back_ : 0;
        turn_points(x_, y_, turn_, first, to, tx_.data(), ty_.data());
        return {shifted(tx_.data(), first), shifted(ty_.data(), first)};
    }

private:
    CoordinateView<T> shifted(const T* buffer, std::uint64_t first) const {
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(buffer) - first * sizeof(T);
        return {reinterpret_cast<const std::byte*>(base), x_.length, sizeof(T)};
    }

    CoordinateView<T> x_;
    CoordinateView<T> y_;
    Turn turn_;
    std::uint64_t back_;
    RecordStore<T> tx_;
    RecordStore<T> ty_;
};

}  // namespace stripemark
