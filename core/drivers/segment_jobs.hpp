// Stage 1 of the chunked route: each job cuts its chunk of points into runs, keeping only its
// first runs and its last. Past those it either only counts the runs, marking some (RunMarks), or,
// where the plan says the runs will be many enough for stage 2 to be chunked too, streams the
// rest of its chunk through stages 1 to 3 (StreamedRest). The join merges only a prefix of each
// chunk, so that is all it needs; where it reaches past the runs a chunk kept, that chunk's runs
// are completed. Any run's first point is found again from what the job left (locate_runs.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/buffers.hpp"
#include "core/drivers/chunking.hpp"
#include "core/drivers/plain_stretches.hpp"
#include "core/drivers/run_lists.hpp"
#include "core/drivers/run_marks.hpp"
#include "core/drivers/stored.hpp"
#include "core/drivers/stream_snapshots.hpp"
#include "core/element.hpp"
#include "core/records.hpp"
#include "core/routing.hpp"
#include "core/stages/run_segmentation.hpp"
#include "core/worker_pool.hpp"

namespace stripemark {

// What a stage 1 job leaves of its chunk.
template <Element T>
struct SegmentedChunk {
    IndexRange points{};
    std::uint64_t count = 0;  // runs
    std::uint64_t kept = 0;   // the first `kept` runs, at `stored`
    PointRun<T>* stored = nullptr;
    PointRun<T> tail{};          // the last run; the join extends it when it absorbs
    RunMarks marks;              // where the job only counted its runs
    StreamedRest<T> rest;        // where the job streamed the runs past the kept ones
    std::uint64_t absorbed = 0;  // leading runs the join merged into an earlier chunk's run
    std::uint64_t base = 0;      // joined index of the first run that was not absorbed

    bool complete() const { return kept == count; }
    std::uint64_t surviving() const { return count - absorbed; }

    // Run i as stage 1 made it (the last as the join left it), if it was kept.
    const PointRun<T>* kept_run(std::uint64_t i) const {
        if (i == count - 1) {
            return &tail;
        }
        return i < kept ? stored + i : nullptr;
    }
};

// The runs of the chunk `range` from its first point on, written to `out` (and marked) while
// the plan keeps them; gives the point after the last one fed. Out of line, with its state in
// locals: inside segment_chunk the loop has fewer registers than it needs.
template <Element T>
[[gnu::noinline]] std::uint64_t keep_runs(const CoordinateView<T> x, const CoordinateView<T> y, IndexRange range,
                                          T tolerance, const SegmentPlan& plan, PointRun<T>* out, OpenRun<T>& open,
                                          std::uint64_t& kept, RunMarks& marks) {
    OpenRun<T> run = open;
    std::uint64_t count = kept;
    std::uint64_t j = range.start + 1;
    bool keeping = plan.keep != 0;
    for (; j < range.end && keeping; ++j) {
        feed_point(run, j, element_at(x, j), element_at(y, j), tolerance, [&](const OpenRun<T>& closed, std::uint64_t at) {
            marks.mark(count, closed.start);
            out[count++] = run_record(closed, at);
            keeping = plan.keeps(count, at - range.start, range.end - range.start);
        });
    }
    open = run;
    kept = count;
    return j;
}

// Stage 1 on one chunk, up to plan.keep runs written to `out`; past them, the rest streamed
// (stream_rest) or only cut, reading x alone, with the last run's y sum taken again at the end
// in the same order.
template <Element T>
SegmentedChunk<T> segment_chunk(const CoordinateView<T> x, const CoordinateView<T> y, IndexRange range, T tolerance,
                                const SegmentPlan& plan, PointRun<T>* out,
                                const StretchKernels<T>& kernels = stretch_kernels<T>()) {
    SegmentedChunk<T> chunk;
    chunk.points = range;
    chunk.stored = out;
    chunk.marks.reserve_for(range.end - range.start);
    const std::uint64_t end = range.end;
    OpenRun<T> run = open_run(x, y, range.start);
    std::uint64_t count = 0;
    std::uint64_t j = keep_runs(x, y, range, tolerance, plan, out, run, count, chunk.marks);
    // Where the first loop reached the end, every run but the open one is stored.
    const bool summing = j >= end;
    const std::uint64_t stored = count;
    if (!summing && plan.streams(count, j - range.start, end - range.start)) {
        count += stream_rest(x, y, run, count, end, tolerance, kernels, chunk.rest);
        chunk.tail = run_record(run, end);
        chunk.kept = stored;
        chunk.count = count + 1;
        return chunk;
    }
    std::uint64_t retry_at = 0;
    for (; j < end; ++j) {
        // Points that each start a run are only counted and marked.
        if (is_single_point(run, j - 1) && j >= retry_at) {
            const std::uint64_t stop = skip_new_runs(kernels, retry_at, run, x, j, end, tolerance);
            chunk.marks.mark_consecutive(count, stop - j, j - 1);
            count += stop - j;
            j = stop;
            if (j == end) {
                break;
            }
        }
        feed_point<false>(run, j, element_at(x, j), T{}, tolerance, [&](const OpenRun<T>& closed, std::uint64_t) {
            chunk.marks.mark(count, closed.start);
            ++count;
        });
    }
    if (!summing) {
        sum_run_y(run, y, end);
    }
    chunk.marks.mark(count, run.start);
    chunk.tail = run_record(run, end);
    if (summing) {
        out[count] = chunk.tail;
        chunk.kept = count + 1;
    } else {
        chunk.kept = stored;
    }
    chunk.count = count + 1;
    return chunk;
}

// Stage 1 on the chunks `ranges` of the points, each job writing its kept runs into `store`
// from its first point's index on (a chunk never has more runs than points, so the jobs' regions
// do not overlap).
template <Element T>
Buffer<SegmentedChunk<T>> segment_chunks(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                         const Buffer<IndexRange>& ranges, T tolerance, const SegmentPlan& plan,
                                         RecordStore<PointRun<T>>& store,
                                         const StretchKernels<T>& kernels = stretch_kernels<T>()) {
    store = RecordStore<PointRun<T>>(x.length);
    PointRun<T>* const base = store.data();
    // The jobs only read x and y, and each writes only its own region of the store.
    return run_jobs<SegmentedChunk<T>>(ranges.size(), [&](std::size_t k) {
        return segment_chunk(x, y, ranges[k], tolerance, plan, base + ranges[k].start, kernels);
    });
}

// Stage 1 finished for a chunk that stopped keeping its runs: it goes on after its last kept
// run, so that the store then holds the chunk's whole run list.
template <Element T>
void complete_chunk(const CoordinateView<T>& x, const CoordinateView<T>& y, T tolerance, SegmentedChunk<T>& chunk) {
    if (chunk.complete()) {
        return;
    }
    std::uint64_t count = chunk.kept;
    const IndexRange rest{count == 0 ? chunk.points.start : chunk.stored[count - 1].last + 1, chunk.points.end};
    for_each_run(x, y, rest, tolerance, [&](const PointRun<T>& run) { chunk.stored[count++] = run; });
    chunk.kept = count;
}

template <Element T>
bool all_runs_kept(const Buffer<SegmentedChunk<T>>& chunks) {
    return std::all_of(chunks.begin(), chunks.end(), [](const auto& chunk) { return chunk.complete(); });
}

template <Element T>
void complete_chunks(const CoordinateView<T>& x, const CoordinateView<T>& y, T tolerance,
                     Buffer<SegmentedChunk<T>>& chunks) {
    if (all_runs_kept(chunks)) {
        return;
    }
    // Each job reads x and y and writes only its own chunk and that chunk's region of the store.
    run_jobs<char>(chunks.size(), [&](std::size_t k) {
        complete_chunk(x, y, tolerance, chunks[k]);
        return char{};
    });
}

// The stage 1 join over the chunks' kept runs and tails; gives the joined run count.
template <Element T>
std::uint64_t join_segmented(const CoordinateView<T>& x, const CoordinateView<T>& y, T tolerance,
                             Buffer<SegmentedChunk<T>>& chunks) {
    const Buffer<JoinedChunk> joined = join_chunks<T>(
        chunks.size(), [&](std::size_t k) { return chunks[k].count; },
        [&](std::size_t k, std::uint64_t i) {
            if (chunks[k].kept_run(i) == nullptr) {
                complete_chunk(x, y, tolerance, chunks[k]);
            }
            return *chunks[k].kept_run(i);
        },
        [&](std::size_t k) -> PointRun<T>& { return chunks[k].tail; }, &PointRun<T>::x, &PointRun<T>::y_mean,
        tolerance);
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        chunks[k].absorbed = joined[k].absorbed;
        chunks[k].base = joined[k].base;
        total += chunks[k].surviving();
    }
    return total;
}

// The joined runs as stored pieces, once every chunk holds all of its runs.
template <Element T>
RunPieces<T> stored_runs(Buffer<SegmentedChunk<T>>& chunks) {
    RunPieces<T> pieces;
    for (SegmentedChunk<T>& chunk : chunks) {
        if (chunk.surviving() != 0) {
            chunk.stored[chunk.count - 1] = chunk.tail;
            pieces.append(chunk.stored + chunk.absorbed, chunk.surviving());
        }
    }
    return pieces;
}

}  // namespace stripemark
