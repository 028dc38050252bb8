#include "pipeline.hpp"

#include <string>
#include <utility>

#include "parallel_runs.hpp"
#include "runs.hpp"
#include "scanline_ids.hpp"
#include "streamed_turns.hpp"
#include "threshold.hpp"
#include "turns.hpp"
#include "worker_pool.hpp"

namespace stripemark {
namespace {

// Stages 1 and 2, each in the form the routing picks; every consolidated run goes to
// consume(group) in path order. Where stage 2 runs on the calling thread the run list is
// streamed into it (and, below the run threshold, the points are streamed through both
// stages) rather than stored; where a stage is chunked, its records stay in the store the
// jobs wrote them to. When both stages would stay on this thread, nothing is consumed and
// the answer is true: the caller streams the points itself.
template <Element T, class Consume>
bool consolidated_runs(const CoordinateView<T>& x, const CoordinateView<T>& y, const Routing& routing,
                       Consume&& consume) {
    const std::uint64_t n = x.length;
    RunGrouper<T> grouper;
    const std::size_t segment_workers = routing.worker_count();
    const bool chunked_segmentation = segment_workers >= 2 && n >= routing.min_points;
    if (!chunked_segmentation) {
        const std::size_t consolidate_workers = routing.worker_count();
        // r <= n, so below the run threshold stage 2 is known to stay on this thread before
        // stage 1 has counted the runs.
        if (consolidate_workers < 2 || n < routing.min_runs) {
            return true;
        }
    }

    RecordStore<PointRun<T>> store;
    RunPieces<T> runs;
    if (chunked_segmentation) {
        runs = segment_runs_in_place(x, y, segment_workers, store);
    } else {
        store = RecordStore<PointRun<T>>(n);
        std::uint64_t count = 0;
        for_each_run(x, y, IndexRange{0, n}, [&](const PointRun<T>& run) { store.data()[count++] = run; });
        runs.append(store.data(), count);
    }

    const std::size_t consolidate_workers = routing.worker_count();
    if (consolidate_workers >= 2 && runs.total >= routing.min_runs) {
        consolidate_runs_in_place(runs, consolidate_workers).for_each(consume);
        return false;
    }
    runs.for_each([&](const PointRun<T>& run) { grouper.add(run, consume); });
    grouper.finish(consume);
    return false;
}

template <Element T>
TurnSets<T> find_turns(const CoordinateView<T>& x, const CoordinateView<T>& y, const Routing& routing) {
    TurnSets<T> sets;
    TurnDetector<T> detector(sets);
    const bool streamed = consolidated_runs(x, y, routing, [&](const PointRun<T>& group) { detector.add(group); });
    if (streamed) {
        return detect_turns_streamed(x, y);
    }
    detector.finish();
    return sets;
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
    // Allocated last, once the working lists of stages 1 and 2 are gone.
    std::int32_t* ids = storage.allocate(storage.context, n);
    assign_scanline_ids_into(turns, threshold, ids, n);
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
    std::uint64_t count = 0;
    if (x.length == 0) {
        return 0;
    }
    const auto counted = [&](const PointRun<T>&) { ++count; };
    if (consolidated_runs(x, y, pool_routing, counted)) {
        RunGrouper<T> grouper;
        for_each_run(x, y, IndexRange{0, x.length}, [&](const PointRun<T>& run) { grouper.add(run, counted); });
        grouper.finish(counted);
    }
    return count;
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
