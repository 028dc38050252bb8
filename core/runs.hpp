// Stages 1 and 2: cutting the points into runs of equal x, then merging consecutive runs of
// equal mean y. Both are written as streams (a run or a group is handed on as soon as it is
// closed) so that the pipeline can chain them without storing the lists in between; the
// list-building forms below are the same streams collected.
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

// Calls emit(run) for every run of the points range.start .. range.end-1, in order. Each
// point is compared with the x of the open run's first point, never with its predecessor,
// so a slow drift is still cut.
template <Element T, class Emit>
void for_each_run(const CoordinateView<T>& x_view, const CoordinateView<T>& y_view, IndexRange range, Emit&& emit) {
    // Copies, so that the loop need not reload the views after every record it emits.
    const CoordinateView<T> x = x_view;
    const CoordinateView<T> y = y_view;
    const std::uint64_t end = range.end;
    std::uint64_t start = range.start;
    T key = element_at(x, start);
    T sum = element_at(y, start);
    std::uint64_t count = 1;
    for (std::uint64_t j = start + 1; j < end; ++j) {
        const T xj = element_at(x, j);
        const T yj = element_at(y, j);
        if (equal_within_tolerance(xj, key)) {
            sum += yj;
            ++count;
        } else {
            emit(PointRun<T>{key, mean_of(sum, count), start, j - 1});
            start = j;
            key = xj;
            sum = yj;
            count = 1;
        }
    }
    emit(PointRun<T>{key, mean_of(sum, count), start, end - 1});
}

// Consolidation as a fold: runs go in one at a time, and a group comes out when a run fails
// to join it. Each run is compared with the y_mean of the group's first run; x becomes the
// unweighted mean over member runs.
template <Element T>
class RunGrouper {
public:
    template <class Emit>
    void add(const PointRun<T>& run, Emit&& emit) {
        if (count_ != 0 && equal_within_tolerance(run.y_mean, ref_)) {
            sum_ += run.x;
            ++count_;
            last_ = run.last;
            return;
        }
        if (count_ != 0) {
            emit(close());
        }
        ref_ = run.y_mean;
        sum_ = run.x;
        first_ = run.first;
        last_ = run.last;
        count_ = 1;
    }

    template <class Emit>
    void finish(Emit&& emit) {
        if (count_ != 0) {
            emit(close());
            count_ = 0;
        }
    }

private:
    PointRun<T> close() const { return {mean_of(sum_, count_), ref_, first_, last_}; }

    T ref_{};
    T sum_{};
    std::uint64_t first_ = 0;
    std::uint64_t last_ = 0;
    std::uint64_t count_ = 0;
};

// The runs of the points range.start .. range.end-1 as a list.
template <Element T>
RunList<T> segment_range(const CoordinateView<T>& x, const CoordinateView<T>& y, IndexRange range) {
    RunList<T> runs;
    runs.reserve((range.end - range.start) / 2);
    for_each_run(x, y, range, [&](const PointRun<T>& run) { runs.push_back(run); });
    return runs;
}

// The run list of n >= 1 contiguous points.
template <Element T>
RunList<T> segment_runs(const CoordinateView<T>& x, const CoordinateView<T>& y) {
    return segment_range(x, y, IndexRange{0, x.length});
}

// The groups of the runs range.start .. range.end-1 as a list.
template <Element T>
RunList<T> consolidate_range(const RunList<T>& runs, IndexRange range) {
    RunList<T> groups;
    groups.reserve(range.end - range.start);
    const auto emit = [&](const PointRun<T>& group) { groups.push_back(group); };
    RunGrouper<T> grouper;
    for (std::uint64_t k = range.start; k < range.end; ++k) {
        grouper.add(runs[k], emit);
    }
    grouper.finish(emit);
    return groups;
}

template <Element T>
RunList<T> consolidate_runs(const RunList<T>& runs) {
    return consolidate_range(runs, IndexRange{0, runs.size()});
}

}  // namespace stripemark
