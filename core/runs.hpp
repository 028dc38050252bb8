// Stages 1 and 2: cutting the points into runs of equal x, then merging consecutive runs of
// equal mean y. The range forms are the whole algorithm; the parallel path runs them per chunk.
#pragma once

#include <cstdint>

#include "buffers.hpp"
#include "element.hpp"

namespace stripemark {

template <Element T>
struct PointRun {
    T x;
    T y_mean;
    std::uint64_t first;
    std::uint64_t last;  // inclusive
};

template <Element T>
using RunList = Buffer<PointRun<T>>;

// A half-open stretch [start, end) of a stage's input, never empty.
struct IndexRange {
    std::uint64_t start;
    std::uint64_t end;

    friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

// Runs of the points range.start .. range.end-1. Each point is compared with the x of the
// open run's first point, never with its predecessor, so a slow drift is still cut.
template <Element T>
RunList<T> segment_range(const CoordinateView<T>& x, const CoordinateView<T>& y, IndexRange range) {
    RunList<T> runs;
    runs.reserve((range.end - range.start) / 2);
    std::uint64_t start = range.start;
    T key = element_at(x, start);
    T sum = element_at(y, start);
    std::uint64_t count = 1;
    for (std::uint64_t j = start + 1; j < range.end; ++j) {
        const T xj = element_at(x, j);
        const T yj = element_at(y, j);
        if (equal_within_tolerance(xj, key)) {
            sum += yj;
            ++count;
        } else {
            runs.push_back({key, sum / static_cast<T>(count), start, j - 1});
            start = j;
            key = xj;
            sum = yj;
            count = 1;
        }
    }
    runs.push_back({key, sum / static_cast<T>(count), start, range.end - 1});
    return runs;
}

// The run list of n >= 1 contiguous points.
template <Element T>
RunList<T> segment_runs(const CoordinateView<T>& x, const CoordinateView<T>& y) {
    return segment_range(x, y, IndexRange{0, x.length});
}

// Groups of the runs range.start .. range.end-1 whose y_mean stays within tolerance of the
// group's first run; x is the unweighted mean over member runs.
template <Element T>
RunList<T> consolidate_range(const RunList<T>& runs, IndexRange range) {
    RunList<T> groups;
    groups.reserve(range.end - range.start);
    if (range.start >= range.end) {
        return groups;
    }
    T ref = runs[range.start].y_mean;
    std::uint64_t start = runs[range.start].first;
    T sum = runs[range.start].x;
    std::uint64_t count = 1;
    for (std::uint64_t k = range.start + 1; k < range.end; ++k) {
        const PointRun<T>& run = runs[k];
        if (equal_within_tolerance(run.y_mean, ref)) {
            sum += run.x;
            ++count;
        } else {
            groups.push_back({sum / static_cast<T>(count), ref, start, runs[k - 1].last});
            ref = run.y_mean;
            start = run.first;
            sum = run.x;
            count = 1;
        }
    }
    groups.push_back({sum / static_cast<T>(count), ref, start, runs[range.end - 1].last});
    return groups;
}

template <Element T>
RunList<T> consolidate_runs(const RunList<T>& runs) {
    return consolidate_range(runs, IndexRange{0, runs.size()});
}

}  // namespace stripemark
