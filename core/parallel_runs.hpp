// Chunked forms of stages 1 and 2: the sequential range algorithms on at most W contiguous
// chunks, run on the pool, then joined in chunk order on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffers.hpp"
#include "element.hpp"
#include "runs.hpp"
#include "worker_pool.hpp"

namespace stripemark {

// At most `workers` ranges of ceil(N / W) items each (the last may be shorter) tiling 0..N-1.
inline Buffer<IndexRange> chunk_ranges(std::uint64_t items, std::uint64_t workers) {
    const std::uint64_t w = workers == 0 ? 1 : workers;
    const std::uint64_t length = items / w + (items % w != 0 ? 1 : 0);
    Buffer<IndexRange> ranges;
    if (items == 0) {
        return ranges;
    }
    ranges.reserve(items / length + (items % length != 0 ? 1 : 0));
    for (std::uint64_t start = 0; start < items; start += length) {
        ranges.push_back({start, items - start < length ? items : start + length});
    }
    return ranges;
}

namespace detail {

template <Element T>
double point_count(const PointRun<T>& run) {
    return static_cast<double>(run.last - run.first + 1);
}

// Appends the chunk results in order, merging a record into the joined list's last record
// when their `compared` fields are equal within tolerance; the merged record's `averaged`
// field becomes the point-weighted mean, computed in double for both element types.
template <Element T>
RunList<T> join_chunk_results(Buffer<RunList<T>>& chunks, T PointRun<T>::*compared, T PointRun<T>::*averaged) {
    std::size_t total = 0;
    for (const RunList<T>& chunk : chunks) {
        total += chunk.size();
    }
    RunList<T> joined;
    joined.reserve(total);
    for (RunList<T>& chunk : chunks) {
        for (const PointRun<T>& record : chunk) {
            if (!joined.empty() && equal_within_tolerance(record.*compared, joined.back().*compared)) {
                PointRun<T>& last = joined.back();
                const double n_c = point_count(record);
                const double n_l = point_count(last);
                const double mean = (static_cast<double>(record.*averaged) * n_c +
                                     static_cast<double>(last.*averaged) * n_l) /
                                    (n_c + n_l);
                last.*averaged = static_cast<T>(mean);
                last.last = record.last;
            } else {
                joined.push_back(record);
            }
        }
        RunList<T>().swap(chunk);
    }
    return joined;
}

}  // namespace detail

template <Element T>
RunList<T> segment_runs_parallel(const CoordinateView<T>& x, const CoordinateView<T>& y, std::size_t workers) {
    const Buffer<IndexRange> ranges = chunk_ranges(x.length, workers);
    // The jobs only read x and y; each fills its own chunk result.
    Buffer<RunList<T>> chunks =
        run_jobs<RunList<T>>(ranges.size(), [&](std::size_t k) { return segment_range(x, y, ranges[k]); });
    return detail::join_chunk_results(chunks, &PointRun<T>::x, &PointRun<T>::y_mean);
}

template <Element T>
RunList<T> consolidate_runs_parallel(const RunList<T>& runs, std::size_t workers) {
    const Buffer<IndexRange> ranges = chunk_ranges(runs.size(), workers);
    // The jobs only read the run list; each fills its own chunk result.
    Buffer<RunList<T>> chunks =
        run_jobs<RunList<T>>(ranges.size(), [&](std::size_t k) { return consolidate_range(runs, ranges[k]); });
    return detail::join_chunk_results(chunks, &PointRun<T>::y_mean, &PointRun<T>::x);
}

}  // namespace stripemark
