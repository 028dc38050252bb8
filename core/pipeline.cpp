#include "pipeline.hpp"

#include <string>
#include <utility>

#include "parallel_runs.hpp"
#include "runs.hpp"
#include "scanline_ids.hpp"
#include "streamed_chunks.hpp"
#include "streamed_turns.hpp"
#include "threshold.hpp"
#include "turns.hpp"
#include "worker_pool.hpp"

namespace stripemark {
namespace {

// Stage 2 over a stored run list, in the form the routing picks; each group goes to consume.
template <Element T, class Consume>
void consolidate_stored(const RunPieces<T>& runs, const Routing& routing, Consume&& consume) {
    const std::size_t workers = routing.worker_count();
    if (workers >= 2 && runs.total >= routing.min_runs) {
        consolidate_runs_in_place(runs, workers).for_each(consume);
        return;
    }
    RunGrouper<T> grouper;
    runs.for_each([&](const PointRun<T>& run) { grouper.add(run, consume); });
    grouper.finish(consume);
}

// Stages 1 and 2 (and 3, for the sinks that find turns), each in the form the routing picks,
// carried out in the way that stores least:
//  - both stages on this thread: one pass over the points, nothing stored;
//  - stage 1 chunked, and few runs: the jobs' runs, stored where they wrote them;
//  - stage 1 chunked, and many runs: the streamed chunked form, which stores no runs;
//  - stage 1 on this thread and stage 2 chunked (fewer points than the stage 1 threshold):
//    the run list, stored.
template <Element T, class Sink>
auto run_stages(const CoordinateView<T>& x, const CoordinateView<T>& y, const Routing& routing, const Sink& sink) {
    const std::uint64_t n = x.length;
    const std::size_t segment_workers = routing.worker_count();
    RecordStore<PointRun<T>> store;
    if (segment_workers < 2 || n < routing.min_points) {
        const std::size_t consolidate_workers = routing.worker_count();
        // r <= n, so below the run threshold stage 2 is known to stay on this thread before
        // stage 1 has counted the runs.
        if (consolidate_workers < 2 || n < routing.min_runs) {
            return sink.streamed(x, y);
        }
        store = RecordStore<PointRun<T>>(n);
        std::uint64_t count = 0;
        for_each_run(x, y, IndexRange{0, n}, [&](const PointRun<T>& run) { store.data()[count++] = run; });
        RunPieces<T> runs;
        runs.append(store.data(), count);
        return sink.stored(runs, routing);
    }
    // A chunk that keeps this many runs has all of them whenever the joined list falls short
    // of the stage 2 threshold (bar a join that absorbs most of a chunk), unless its runs are
    // so dense that it stops keeping them early.
    const std::uint64_t keep = (routing.min_runs < n ? routing.min_runs : n) + 64;
    Buffer<detail::SegmentedChunk<T>> chunks = segment_chunks(x, y, segment_workers, keep, store);
    if (!all_runs_kept(chunks)) {
        if (auto answer = sink.streamed_chunks(x, y, chunks, routing)) {
            return std::move(*answer);
        }
        // Stage 2 stays on this thread after all, or a seam defeats the streamed form: the
        // stored form, once the chunks have stored the runs they did not keep.
        complete_chunks(x, y, chunks);
    }
    return sink.stored(detail::join_in_place(stored_runs(chunks), &PointRun<T>::x, &PointRun<T>::y_mean), routing);
}

template <Element T>
struct FindTurns {
    TurnSets<T> streamed(const CoordinateView<T>& x, const CoordinateView<T>& y) const {
        return detect_turns_streamed(x, y);
    }
    TurnSets<T> stored(const RunPieces<T>& runs, const Routing& routing) const {
        TurnSets<T> sets;
        TurnDetector<T> detector(sets);
        consolidate_stored(runs, routing, [&](const PointRun<T>& group) { detector.add(group); });
        detector.finish();
        return sets;
    }
    std::optional<TurnSets<T>> streamed_chunks(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                               Buffer<detail::SegmentedChunk<T>>& chunks,
                                               const Routing& routing) const {
        return streamed_chunk_turns(x, y, chunks, routing.worker_count, routing.min_runs);
    }
};

template <Element T>
struct CountGroups {
    std::uint64_t streamed(const CoordinateView<T>& x, const CoordinateView<T>& y) const {
        std::uint64_t count = 0;
        const auto counted = [&](const PointRun<T>&) { ++count; };
        RunGrouper<T> grouper;
        for_each_run(x, y, IndexRange{0, x.length}, [&](const PointRun<T>& run) { grouper.add(run, counted); });
        grouper.finish(counted);
        return count;
    }
    std::uint64_t stored(const RunPieces<T>& runs, const Routing& routing) const {
        std::uint64_t count = 0;
        consolidate_stored(runs, routing, [&](const PointRun<T>&) { ++count; });
        return count;
    }
    std::optional<std::uint64_t> streamed_chunks(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                 Buffer<detail::SegmentedChunk<T>>& chunks,
                                                 const Routing& routing) const {
        return streamed_chunk_group_count(x, y, chunks, routing.worker_count, routing.min_runs);
    }
};

template <Element T>
TurnSets<T> find_turns(const CoordinateView<T>& x, const CoordinateView<T>& y, const Routing& routing) {
    return run_stages(x, y, routing, FindTurns<T>{});
}

// The ids of stage 5 written into the result. The walk that decides them has run on this
// thread; for inputs as large as those that take the chunked stages, the writing (one pass
// over the result's fresh pages) is shared out by chunks of points, each job writing only its
// own positions.
inline void write_ids(const Buffer<IdRange>& ranges, std::int32_t* ids, std::uint64_t n, const Routing& routing) {
    const std::size_t workers = routing.worker_count();
    if (workers < 2 || n < routing.min_points) {
        write_scanline_ids(ranges, ids, 0, n);
        return;
    }
    const Buffer<IndexRange> chunks = chunk_ranges(n, workers);
    run_jobs<char>(chunks.size(), [&](std::size_t k) {
        write_scanline_ids(ranges, ids, chunks[k].start, chunks[k].end);
        return char{};
    });
}

// The validation error of the inputs, if any; the tests run in this order.
template <Element T>
std::optional<std::string> validation_error(const CoordinateView<T>& x, const CoordinateView<T>& y) {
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
                                                const IdsStorage& storage, const Routing& routing) {
    if (std::optional<std::string> error = validation_error(x, y)) {
        return error;
    }
    const std::uint64_t n = x.length;
    if (n == 0) {
        storage.allocate(storage.context, 0);
        return std::nullopt;
    }
    const TurnList<T> turns = merge_turn_lists(find_turns(x, y, routing));
    const T threshold = spacing_threshold(turns);
    const Buffer<IdRange> ranges = scanline_ranges(turns, threshold, n);
    // Allocated last, once the working lists of stages 1 and 2 are gone.
    write_ids(ranges, storage.allocate(storage.context, n), n, routing);
    return std::nullopt;
}

constexpr Routing pool_routing{worker_count, parallel_segmentation_min_points, parallel_consolidation_min_runs};

}  // namespace

template <Element T>
AnnotationOutcome annotate_points_routed(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                         const Routing& routing) {
    ScanlineIds ids;
    const IdsStorage storage{[](void* context, std::uint64_t n) {
                                 auto& buffer = *static_cast<ScanlineIds*>(context);
                                 buffer.resize(n);
                                 return buffer.data();
                             },
                             &ids};
    if (std::optional<std::string> error = annotate_routed_into(x, y, storage, routing)) {
        return std::move(*error);
    }
    return ids;
}

template <Element T>
AnnotationOutcome annotate_points(const CoordinateView<T>& x, const CoordinateView<T>& y) {
    return annotate_points_routed(x, y, pool_routing);
}

template <Element T>
std::optional<std::string> annotate_points_into(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                const IdsStorage& storage) {
    return annotate_routed_into(x, y, storage, pool_routing);
}

template <Element T>
std::uint64_t consolidated_run_count(const CoordinateView<T>& x, const CoordinateView<T>& y) {
    return x.length == 0 ? 0 : run_stages(x, y, pool_routing, CountGroups<T>{});
}

template std::uint64_t consolidated_run_count<float>(const CoordinateView<float>&, const CoordinateView<float>&);
template std::uint64_t consolidated_run_count<double>(const CoordinateView<double>&, const CoordinateView<double>&);
template std::optional<std::string> annotate_points_into<float>(const CoordinateView<float>&,
                                                                const CoordinateView<float>&, const IdsStorage&);
template std::optional<std::string> annotate_points_into<double>(const CoordinateView<double>&,
                                                                 const CoordinateView<double>&, const IdsStorage&);
template AnnotationOutcome annotate_points<float>(const CoordinateView<float>&, const CoordinateView<float>&);
template AnnotationOutcome annotate_points<double>(const CoordinateView<double>&, const CoordinateView<double>&);
template AnnotationOutcome annotate_points_routed<float>(const CoordinateView<float>&, const CoordinateView<float>&,
                                                         const Routing&);
template AnnotationOutcome annotate_points_routed<double>(const CoordinateView<double>&,
                                                          const CoordinateView<double>&, const Routing&);

}  // namespace stripemark
