// Stages 1 and 2 one at a time over records: the runs of a stretch of points, and the groups
// of a sequence of run records, each handed on as soon as it is closed.
#pragma once

#include <cstdint>

#include "core/element.hpp"
#include "core/records.hpp"
#include "core/stages/run_consolidation.hpp"
#include "core/stages/run_segmentation.hpp"

namespace stripemark {

// Calls emit(run) for every run of the points range.start .. range.end - 1, in order.
template <Element T, class Emit>
void for_each_run(const CoordinateView<T>& x_view, const CoordinateView<T>& y_view, IndexRange range, T tolerance,
                  Emit&& emit) {
    // Copies, so that the loop need not reload the views after every record it emits.
    const CoordinateView<T> x = x_view;
    const CoordinateView<T> y = y_view;
    OpenRun<T> run = open_run(x, y, range.start);
    for (std::uint64_t j = range.start + 1; j < range.end; ++j) {
        feed_point(run, j, element_at(x, j), element_at(y, j), tolerance,
                   [&](const OpenRun<T>& closed, std::uint64_t end) { emit(run_record(closed, end)); });
    }
    emit(run_record(run, range.end));
}

// Stage 2 over run records: the open group, and the last point of the last run fed, which
// ends the group when it closes.
template <Element T>
struct GroupedRecords {
    OpenGroup<T> group{};
    std::uint64_t last = 0;
};

template <Element T, class Emit>
[[gnu::always_inline]] inline void group_record(GroupedRecords<T>& state, const PointRun<T>& run, T tolerance,
                                                Emit&& emit) {
    feed_run(state.group, run.x, run.y_mean, run.first, tolerance,
             [&](T x, T y_mean, std::uint64_t first) { emit(PointRun<T>{x, y_mean, first, state.last}); });
    state.last = run.last;
}

template <Element T, class Emit>
void finish_groups(GroupedRecords<T>& state, Emit&& emit) {
    if (state.group.open) {
        const OpenEnded<T> closed = group_so_far(state.group);
        emit(PointRun<T>{closed.x, closed.y_mean, closed.first, state.last});
        clear_group(state.group);
    }
}

}  // namespace stripemark
