// The chunked route for inputs with many runs, carried out without storing a record per run.
// Storing one per point is what such inputs would need, and fresh memory costs more to fault
// in than the stages cost to compute, so the chunk jobs stream instead:
//
//  1. Each stage 1 job (segment_jobs.hpp) cuts its chunk of points into runs, keeping only the
//     first runs and the last one. Past those it either only counts the runs, with a mark
//     every run_mark_every runs (run_marks.hpp), or, where the plan says the runs will be many
//     enough for stage 2 to be chunked too, streams the rest of its chunk through stages 1 to 3
//     as a stage 2 job would, keeping a snapshot of the stream at every block boundary and the
//     turns it found (stream_snapshots.hpp). The join (on the calling thread) merges only a
//     prefix of each chunk, so that is all it needs; it yields the run count r. Where it
//     reaches past the runs a chunk kept, that chunk's runs are completed.
//  2. The run list is then cut into the stage 2 chunks by run index. Each stage 2 job
//     (group_jobs.hpp) regenerates the runs of its chunk from the points (a mark or a snapshot
//     says where a run starts, and the joined, extended last runs of the stage 1 chunks are put
//     in where they belong), groups them, and walks its groups for turns as stage 3 would; at a
//     block boundary where its state is the stage 1 stream's there, bit for bit but for the
//     count of groups, it takes the stream's turns and state up to its last boundary instead.
//     It keeps its first groups, its last two, and the turns it found.
//  3. The stage 2 join again touches only prefixes. Stage 3 then walks the joined groups on the
//     calling thread (seams.hpp): it examines the groups near each seam itself, and takes the
//     jobs' turns from the first pair of groups whose x differ on: from there, a job's walk
//     depends on nothing before it, so it saw exactly what this walk sees. Where the stage 2
//     join or a seam needs more of a job's groups than it kept, that job is run again keeping
//     them all.
//
// The results are those of the chunked stages over stored lists, joined as drivers/chunking.hpp
// joins them, and of stage 3 over the joined groups.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffers.hpp"
#include "core/drivers/chunking.hpp"
#include "core/drivers/group_jobs.hpp"
#include "core/drivers/locate_runs.hpp"
#include "core/drivers/seams.hpp"
#include "core/drivers/segment_jobs.hpp"
#include "core/element.hpp"
#include "core/records.hpp"
#include "core/worker_pool.hpp"

namespace stripemark {

// Stages 2 and 3 of the chunked route over the stage 1 chunks, joined (join_segmented) into
// `runs` runs: stage 2 on `workers` jobs, the stage 2 join and the turn walk across the seams,
// all at the tolerance stage 1 cut at.
template <Element T>
TurnSets<T> chunked_turns(const CoordinateView<T>& x, const CoordinateView<T>& y,
                          const Buffer<SegmentedChunk<T>>& segmented, std::uint64_t runs, std::size_t workers,
                          T tolerance, const StretchKernels<T>& kernels = stretch_kernels<T>()) {
    const Buffer<IndexRange> ranges = chunk_ranges(runs, workers);
    // Where each job's first run starts, and (past the last) the end of the list.
    Buffer<RunPosition> starts(ranges.size() + 1, RunPosition{segmented.size(), 0});
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        starts[k] = locate_run(segmented, x, ranges[k].start, tolerance);
    }
    Buffer<Buffer<PointSpan<T>>> spans(ranges.size());
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        spans[k] = spans_of(segmented, x, starts[k], starts[k + 1], tolerance);
    }
    // The jobs only read x, y and the stage 1 chunks; each fills its own result.
    Buffer<GroupedChunk<T>> chunks = run_jobs<GroupedChunk<T>>(
        ranges.size(), [&](std::size_t k) { return group_spans(x, y, spans[k], seam_groups, tolerance, kernels); });
    join_grouped(x, y, chunks, spans, tolerance, kernels);
    return walk_seams(x, y, chunks, spans, tolerance, kernels);
}

}  // namespace stripemark
