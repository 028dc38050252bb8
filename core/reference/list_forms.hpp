// The stages as plain list-building functions, one list at a time: what the tests, the fuzzer
// and the benchmarks compare the production routes against. They drive the same stage steps
// and the same join as the routes, one record at a time, and store every list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffers.hpp"
#include "core/drivers/chunking.hpp"
#include "core/drivers/run_lists.hpp"
#include "core/element.hpp"
#include "core/records.hpp"
#include "core/routing.hpp"
#include "core/stages/spacing_threshold.hpp"
#include "core/stages/turn_points.hpp"
#include "core/stages/scanline_ids.hpp"
#include "core/worker_pool.hpp"

namespace stripemark {

template <Element T>
using RunList = Buffer<PointRun<T>>;

// The runs of the points range.start .. range.end-1 as a list.
template <Element T>
RunList<T> segment_range(const CoordinateView<T>& x, const CoordinateView<T>& y, IndexRange range, T tolerance) {
    RunList<T> runs;
    runs.reserve((range.end - range.start) / 2);
    for_each_run(x, y, range, tolerance, [&](const PointRun<T>& run) { runs.push_back(run); });
    return runs;
}

// The run list of n >= 1 contiguous points.
template <Element T>
RunList<T> segment_runs(const CoordinateView<T>& x, const CoordinateView<T>& y, T tolerance) {
    return segment_range(x, y, IndexRange{0, x.length}, tolerance);
}

// The groups of the runs range.start .. range.end-1 as a list.
template <Element T>
RunList<T> consolidate_range(const RunList<T>& runs, IndexRange range, T tolerance) {
    RunList<T> groups;
    groups.reserve(range.end - range.start);
    const auto emit = [&](const PointRun<T>& group) { groups.push_back(group); };
    GroupedRecords<T> grouped;
    for (std::uint64_t k = range.start; k < range.end; ++k) {
        group_record(grouped, runs[k], tolerance, emit);
    }
    finish_groups(grouped, emit);
    return groups;
}

template <Element T>
RunList<T> consolidate_runs(const RunList<T>& runs, T tolerance) {
    return consolidate_range(runs, IndexRange{0, runs.size()}, tolerance);
}

namespace detail {

// The chunk lists joined into one list, each chunk list released once copied.
template <Element T>
RunList<T> join_lists(Buffer<RunList<T>>& chunks, T PointRun<T>::*compared, T PointRun<T>::*averaged, T tolerance) {
    const Buffer<JoinedChunk> joined = join_chunks<T>(
        chunks.size(), [&](std::size_t k) { return chunks[k].size(); },
        [&](std::size_t k, std::uint64_t i) { return chunks[k][i]; },
        [&](std::size_t k) -> PointRun<T>& { return chunks[k].back(); }, compared, averaged, tolerance);
    std::size_t total = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        total += chunks[k].size() - joined[k].absorbed;
    }
    RunList<T> out;
    out.reserve(total);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        out.insert(out.end(), chunks[k].begin() + static_cast<std::ptrdiff_t>(joined[k].absorbed), chunks[k].end());
        RunList<T>().swap(chunks[k]);
    }
    return out;
}

}  // namespace detail

template <Element T>
RunList<T> segment_runs_parallel(const CoordinateView<T>& x, const CoordinateView<T>& y, std::size_t workers,
                                 T tolerance) {
    const Buffer<IndexRange> ranges = chunk_ranges(x.length, workers);
    // The jobs only read x and y; each fills its own chunk result.
    Buffer<RunList<T>> chunks = run_jobs<RunList<T>>(
        ranges.size(), [&](std::size_t k) { return segment_range(x, y, ranges[k], tolerance); });
    return detail::join_lists(chunks, &PointRun<T>::x, &PointRun<T>::y_mean, tolerance);
}

template <Element T>
RunList<T> consolidate_runs_parallel(const RunList<T>& runs, std::size_t workers, T tolerance) {
    const Buffer<IndexRange> ranges = chunk_ranges(runs.size(), workers);
    // The jobs only read the run list; each fills its own chunk result.
    Buffer<RunList<T>> chunks = run_jobs<RunList<T>>(
        ranges.size(), [&](std::size_t k) { return consolidate_range(runs, ranges[k], tolerance); });
    return detail::join_lists(chunks, &PointRun<T>::y_mean, &PointRun<T>::x, tolerance);
}

// set_a and set_b of a consolidated run list, trimmed.
template <Element T>
TurnSets<T> detect_turn_points(const RunList<T>& runs, T tolerance) {
    TurnSets<T> sets;
    TurnWalk<T> walk;
    for (const PointRun<T>& run : runs) {
        walk_group(sets, walk, run, tolerance);
    }
    finish_turns(sets, walk);
    return sets;
}

template <Element T>
ScanlineIds assign_scanline_ids(const TurnList<T>& turns, T threshold, std::uint64_t n,
                                TurnAcceptance acceptance = TurnAcceptance::line_distance) {
    ScanlineIds ids(n);
    write_scanline_ids(scanline_ranges(turns, threshold, n, acceptance), ids.data(), 0, n);
    return ids;
}

// The ids of the list forms composed as `routing` routes the stages, at `tolerance`: each of
// stages 1 and 2 chunked over the routing's worker count where that is at least two and the
// stage's input reaches its threshold, else sequential. What every route of the pipeline must
// give. The tolerance is taken as given (annotate_points validates it).
template <Element T>
ScanlineIds annotate_by_list_forms(const CoordinateView<T>& x, const CoordinateView<T>& y, const Routing& routing,
                                   T tolerance, TurnAcceptance acceptance = TurnAcceptance::line_distance) {
    const std::size_t workers = routing.worker_count();
    const RunList<T> runs = workers >= 2 && x.length >= routing.min_points
                                ? segment_runs_parallel(x, y, workers, tolerance)
                                : segment_runs(x, y, tolerance);
    const RunList<T> groups = workers >= 2 && runs.size() >= routing.min_runs
                                  ? consolidate_runs_parallel(runs, workers, tolerance)
                                  : consolidate_runs(runs, tolerance);
    const TurnList<T> turns = merge_turn_lists(detect_turn_points(groups, tolerance));
    return assign_scanline_ids(turns, spacing_threshold(turns), x.length, acceptance);
}

}  // namespace stripemark
