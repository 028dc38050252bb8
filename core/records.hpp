// The records that the stages hand to one another.
#pragma once

#include <cstdint>

#include "buffers.hpp"
#include "element.hpp"

namespace stripemark {

// A stretch of consecutive points (stage 1's runs) or of consecutive runs (stage 2's groups).
template <Element T>
struct PointRun {
    T x;
    T y_mean;
    std::uint64_t first;
    std::uint64_t last;  // inclusive
};

// A half-open stretch [start, end) of a stage's input, never empty.
struct IndexRange {
    std::uint64_t start;
    std::uint64_t end;

    friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

// One turn of the path, with its squared distances to the previous turn of its list and to the
// line through the two lists' last turns.
template <Element T>
struct TurnPoint {
    std::uint64_t run_index;
    T dist_prev_sq;
    T dist_line_sq;
    T x;
    T y_mean;
    std::uint64_t first;
    std::uint64_t last;
};

template <Element T>
using TurnList = Buffer<TurnPoint<T>>;

template <Element T>
struct TurnSets {
    TurnList<T> set_a;  // turns after which the path heads towards smaller y
    TurnList<T> set_b;  // all other turns
};

// One scanline id per point.
using ScanlineIds = Buffer<std::int32_t>;

}  // namespace stripemark
