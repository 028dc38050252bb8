#include "pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "drivers/chunk_jobs.hpp"
#include "drivers/chunking.hpp"
#include "drivers/one_pass.hpp"
#include "drivers/stored.hpp"
#include "routing.hpp"
#include "turning.hpp"
#include "stages/scanline_ids.hpp"
#include "stages/spacing_threshold.hpp"
#include "worker_pool.hpp"

namespace stripemark {
namespace {

// How many jobs a stage is shared among (1: the calling thread alone): chunked with two or
// more workers from `threshold` items on.
std::size_t jobs_for(std::size_t workers, std::uint64_t items, std::uint64_t threshold) {
    return workers >= 2 && items >= threshold ? workers : 1;
}

// The plan: which route stages 1 to 3 take. The worker count is asked twice, before stage 1
// (the caller passes the answer as `segment_jobs`) and before stage 2; every route below
// follows what is decided here and runs to its end.
//  - both stages on this thread: one pass over the points, nothing stored;
//  - stage 1 on this thread and stage 2 chunked (fewer points than the stage 1 threshold):
//    the run list, stored, then stage 2 in place;
//  - stage 1 chunked and stage 2 chunked, with many runs: the chunk jobs, which store no runs;
//  - stage 1 chunked, and runs few enough for its jobs to have kept them all, or stage 2 on
//    this thread: the jobs' runs, stored where they wrote them (completed where they stopped
//    keeping), then stage 2 over them.
// Every route asks every test at `tolerance`. Points to be turned first (`turn`) are turned
// block by block as the one pass reads them; every other route reads points more than once,
// or in chunks at once, and is given them turned whole.
template <Element T>
TurnSets<T> find_turns(const CoordinateView<T>& x, const CoordinateView<T>& y, std::size_t segment_jobs,
                       const Routing& routing, T tolerance, const Turn* turn) {
    const std::uint64_t n = x.length;
    const StretchKernels<T>& kernels = stretch_kernels<T>(routing.lanes);
    // The points the routes that read them more than once read: the caller's, or turned whole.
    TurnedPoints<T> turned;
    CoordinateView<T> px = x;
    CoordinateView<T> py = y;
    const auto turn_whole = [&] {
        if (turn != nullptr) {
            turned = turned_points(x, y, *turn);
            px = turned.view_x(n);
            py = turned.view_y(n);
        }
    };
    RecordStore<PointRun<T>> store;
    if (segment_jobs < 2) {
        const std::size_t group_workers = routing.worker_count();
        // r <= n, so below the run threshold stage 2 is known to stay on this thread before
        // stage 1 has counted the runs.
        if (jobs_for(group_workers, n, routing.min_runs) < 2) {
            if (turn == nullptr) {
                return one_pass_turns(x, y, tolerance, kernels);
            }
            TurnedBlocks<T> blocks(x, y, *turn, stream_block, stream_reach_back);
            if (blocks.addressable()) {
                return one_pass_over(n, blocks, tolerance, kernels);
            }
            turn_whole();
            return one_pass_turns(px, py, tolerance, kernels);
        }
        turn_whole();
        const RunPieces<T> runs = store_runs(px, py, tolerance, store);
        return stored_turns(runs, jobs_for(group_workers, runs.total, routing.min_runs), tolerance);
    }
    turn_whole();
    const Buffer<IndexRange> ranges = chunk_ranges(n, segment_jobs);
    const SegmentPlan plan = segment_plan(n, ranges.size(), routing.min_runs);
    Buffer<SegmentedChunk<T>> chunks = segment_chunks(px, py, ranges, tolerance, plan, store, kernels);
    const std::uint64_t runs = join_segmented(px, py, tolerance, chunks);
    const std::size_t group_jobs = jobs_for(routing.worker_count(), runs, routing.min_runs);
    if (group_jobs >= 2 && !all_runs_kept(chunks)) {
        return chunked_turns(px, py, chunks, runs, group_jobs, tolerance, kernels);
    }
    complete_chunks(px, py, tolerance, chunks);
    return stored_turns(stored_runs(chunks), group_jobs, tolerance);
}

// The ids of stage 5 written into the result. The walk that decides them has run on this
// thread; where stage 1 was chunked, the writing (one pass over the result's fresh pages) is
// shared out among the workers, each piece writing only its own positions. Every position's id
// is known, so the pieces can be any; there are several per worker, so that a worker that gets
// less of its core (another process on it) takes fewer of them and nobody waits long for it.
inline constexpr std::size_t id_pieces_per_job = 8;

inline void write_ids(const Buffer<IdRange>& ranges, std::int32_t* ids, std::uint64_t n, std::size_t jobs) {
    if (jobs < 2) {
        write_scanline_ids(ranges, ids, 0, n);
        return;
    }
    const Buffer<IndexRange> chunks = chunk_ranges(n, jobs * id_pieces_per_job);
    run_jobs<char>(chunks.size(), [&](std::size_t k) {
        write_scanline_ids(ranges, ids, chunks[k].start, chunks[k].end);
        return char{};
    });
}

// The validation error of the inputs, if any; the tests run in this order. A tolerance of 0 is
// valid: nothing joins then, not even equal values.
template <Element T>
std::optional<std::string> validation_error(const CoordinateView<T>& x, const CoordinateView<T>& y, T tolerance) {
    if (!std::isfinite(tolerance) || tolerance < T(0)) {
        return "tolerance must be a finite, non-negative number";
    }
    if (x.length != y.length) {
        return "Input x and y length mismatch: " + std::to_string(x.length) + " vs " + std::to_string(y.length);
    }
    if (x.length == 0) {
        return std::nullopt;
    }
    if (!is_contiguous(x)) {
        return "x array must be contiguous";
    }
    if (!is_contiguous(y)) {
        return "y array must be contiguous";
    }
    return std::nullopt;
}

template <Element T>
std::optional<std::string> annotate_routed_into(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                const IdsStorage& storage, const Routing& routing, T tolerance,
                                                TurnAcceptance acceptance, const Turn* turn) {
    if (std::optional<std::string> error = validation_error(x, y, tolerance)) {
        return error;
    }
    const std::uint64_t n = x.length;
    if (n == 0) {
        storage.allocate(storage.context, 0);
        return std::nullopt;
    }
    const std::size_t segment_jobs = jobs_for(routing.worker_count(), n, routing.min_points);
    const TurnList<T> turns = merge_turn_lists(find_turns(x, y, segment_jobs, routing, tolerance, turn));
    const T median = spacing_median(turns);
    const Buffer<IdRange> ranges = scanline_ranges(turns, spacing_threshold_of(median), median, n, acceptance);
    // Allocated last, once the working lists of stages 1 and 2 are gone.
    write_ids(ranges, storage.allocate(storage.context, n), n, segment_jobs);
    return std::nullopt;
}

constexpr Routing pool_routing{worker_count, parallel_segmentation_min_points, parallel_consolidation_min_runs};

}  // namespace

template <Element T>
std::optional<std::string> input_error(const CoordinateView<T>& x, const CoordinateView<T>& y) {
    return validation_error(x, y, machine_epsilon<T>);
}

SegmentPlan segment_plan(std::uint64_t n, std::size_t chunks, std::uint64_t min_runs) {
    SegmentPlan plan;
    // A chunk that keeps this many runs has all of them whenever the joined list falls short
    // of the stage 2 threshold (bar a join that absorbs most of a chunk), unless its runs are
    // so dense that it stops keeping them early ...
    plan.keep = std::min(min_runs, n) + 64;
    // ... which it does past its first 64 runs once they are more than one per 16 points: where
    // nearly every point is a run, keeping them would only fault in fresh pages that the
    // streamed form never reads, and complete_chunk fetches them should they be needed.
    plan.dense_after = 64;
    plan.points_per_kept_run = 16;
    // A chunk whose runs, projected onto the whole chunk, make up its share of the stage 2
    // threshold streams its rest for the stage 2 jobs to take over.
    plan.stream_from = min_runs / chunks;
    return plan;
}

template <Element T>
AnnotationOutcome annotate_points_routed(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                         const Routing& routing, T tolerance, TurnAcceptance acceptance,
                                         const Turn* turn) {
    ScanlineIds ids;
    const IdsStorage storage{[](void* context, std::uint64_t n) {
                                 auto& buffer = *static_cast<ScanlineIds*>(context);
                                 buffer.resize(n);
                                 return buffer.data();
                             },
                             &ids};
    if (std::optional<std::string> error = annotate_routed_into(x, y, storage, routing, tolerance, acceptance, turn)) {
        return std::move(*error);
    }
    return ids;
}

template <Element T>
TurnSets<T> find_turns_routed(const CoordinateView<T>& x, const CoordinateView<T>& y, const Routing& routing,
                              T tolerance) {
    return find_turns(x, y, jobs_for(routing.worker_count(), x.length, routing.min_points), routing, tolerance,
                      nullptr);
}

template <Element T>
AnnotationOutcome annotate_points(const CoordinateView<T>& x, const CoordinateView<T>& y, T tolerance,
                                  TurnAcceptance acceptance) {
    return annotate_points_routed(x, y, pool_routing, tolerance, acceptance, nullptr);
}

template <Element T>
AnnotationOutcome annotate_points(const CoordinateView<T>& x, const CoordinateView<T>& y) {
    return annotate_points(x, y, machine_epsilon<T>, TurnAcceptance::line_distance);
}

template <Element T>
std::optional<std::string> annotate_points_into(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                const IdsStorage& storage, T tolerance, TurnAcceptance acceptance,
                                                const Turn* turn) {
    return annotate_routed_into(x, y, storage, pool_routing, tolerance, acceptance, turn);
}

template <Element T>
std::optional<std::string> annotate_points_into(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                const IdsStorage& storage) {
    return annotate_points_into(x, y, storage, machine_epsilon<T>, TurnAcceptance::line_distance, nullptr);
}

template std::optional<std::string> input_error<float>(const CoordinateView<float>&, const CoordinateView<float>&);
template std::optional<std::string> input_error<double>(const CoordinateView<double>&, const CoordinateView<double>&);
template std::optional<std::string> annotate_points_into<float>(const CoordinateView<float>&,
                                                                const CoordinateView<float>&, const IdsStorage&);
template std::optional<std::string> annotate_points_into<double>(const CoordinateView<double>&,
                                                                 const CoordinateView<double>&, const IdsStorage&);
template std::optional<std::string> annotate_points_into<float>(const CoordinateView<float>&,
                                                                const CoordinateView<float>&, const IdsStorage&,
                                                                float, TurnAcceptance, const Turn*);
template std::optional<std::string> annotate_points_into<double>(const CoordinateView<double>&,
                                                                 const CoordinateView<double>&, const IdsStorage&,
                                                                 double, TurnAcceptance, const Turn*);
template AnnotationOutcome annotate_points<float>(const CoordinateView<float>&, const CoordinateView<float>&);
template AnnotationOutcome annotate_points<double>(const CoordinateView<double>&, const CoordinateView<double>&);
template AnnotationOutcome annotate_points<float>(const CoordinateView<float>&, const CoordinateView<float>&, float, TurnAcceptance);
template AnnotationOutcome annotate_points<double>(const CoordinateView<double>&, const CoordinateView<double>&,
                                                   double, TurnAcceptance);
template AnnotationOutcome annotate_points_routed<float>(const CoordinateView<float>&, const CoordinateView<float>&,
                                                         const Routing&, float, TurnAcceptance, const Turn*);
template AnnotationOutcome annotate_points_routed<double>(const CoordinateView<double>&,
                                                          const CoordinateView<double>&, const Routing&, double, TurnAcceptance, const Turn*);
template TurnSets<float> find_turns_routed<float>(const CoordinateView<float>&, const CoordinateView<float>&,
                                                  const Routing&, float);
template TurnSets<double> find_turns_routed<double>(const CoordinateView<double>&, const CoordinateView<double>&,
                                                    const Routing&, double);

}  // namespace stripemark
