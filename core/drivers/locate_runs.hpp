// Where the runs of the chunked stage 1 start: the first point of any run of the joined list,
// found from what the stage 1 jobs left (a kept run, a mark, or a snapshot of a streamed rest)
// by cutting on from the nearest known run start before it. The stage 2 jobs start there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffers.hpp"
#include "core/drivers/run_marks.hpp"
#include "core/drivers/segment_jobs.hpp"
#include "core/drivers/stream_snapshots.hpp"
#include "core/element.hpp"
#include "core/records.hpp"
#include "core/stages/run_segmentation.hpp"

namespace stripemark {

// The first point of run i of a chunk: kept, or cut on to from the nearest known run start
// before it (a mark, or where the streamed rest stood at a block boundary).
template <Element T>
std::uint64_t first_point_of_run(const SegmentedChunk<T>& chunk, const CoordinateView<T>& x, std::uint64_t i,
                                 T tolerance) {
    if (const PointRun<T>* run = chunk.kept_run(i)) {
        return run->first;
    }
    OpenRun<T> run;
    KnownRunStart known;
    if (!chunk.rest.present || i < chunk.rest.first_run) {
        known = chunk.marks.at_or_before(i);
        run = open_cut_run(x, known.point);
    } else {
        known = nearest_streamed_start(chunk.rest, x, i, run);
    }
    std::uint64_t index = known.index;
    std::uint64_t p = known.point;
    while (index != i) {
        ++p;
        feed_point<false>(run, p, element_at(x, p), T{}, tolerance, [&](const OpenRun<T>&, std::uint64_t) { ++index; });
    }
    return run.start;
}

// A run of the joined list found in the chunks: its chunk and first point.
struct RunPosition {
    std::size_t chunk;
    std::uint64_t point;
};

template <Element T>
RunPosition locate_run(const Buffer<SegmentedChunk<T>>& chunks, const CoordinateView<T>& x, std::uint64_t index,
                       T tolerance) {
    std::size_t k = 0;
    while (chunks[k].surviving() == 0 || index >= chunks[k].base + chunks[k].surviving()) {
        ++k;
    }
    const SegmentedChunk<T>& chunk = chunks[k];
    return {k, first_point_of_run(chunk, x, chunk.absorbed + (index - chunk.base), tolerance)};
}

}  // namespace stripemark
