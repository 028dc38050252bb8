#include "pipeline.hpp"

#include <string>
#include <utility>

#include "parallel_runs.hpp"
#include "runs.hpp"
#include "scanline_ids.hpp"
#include "threshold.hpp"
#include "turns.hpp"
#include "worker_pool.hpp"

namespace stripemark {

template <Element T>
AnnotationOutcome annotate_points(const CoordinateView<T>& x, const CoordinateView<T>& y) {
    if (x.length != y.length) {
        return "Input x and y length mismatch: " + std::to_string(x.length) + " vs " + std::to_string(y.length);
    }
    const std::uint64_t n = x.length;
    if (n == 0) {
        return ScanlineIds{};
    }
    if (!is_contiguous(x)) {
        return std::string("x array must be contiguous");
    }
    if (!is_contiguous(y)) {
        return std::string("y array must be contiguous");
    }

    std::size_t workers = worker_count();
    RunList<T> runs = workers >= 2 && n >= parallel_segmentation_min_points ? segment_runs_parallel(x, y, workers)
                                                                            : segment_runs(x, y);
    workers = worker_count();
    RunList<T> groups = workers >= 2 && runs.size() >= parallel_consolidation_min_runs
                            ? consolidate_runs_parallel(runs, workers)
                            : consolidate_runs(runs);
    RunList<T>().swap(runs);  // no later stage reads the run list

    const TurnList<T> turns = merge_turn_lists(detect_turn_points(groups));
    RunList<T>().swap(groups);
    const T threshold = spacing_threshold(turns);
    return assign_scanline_ids(turns, threshold, n);
}

template AnnotationOutcome annotate_points<float>(const CoordinateView<float>&, const CoordinateView<float>&);
template AnnotationOutcome annotate_points<double>(const CoordinateView<double>&, const CoordinateView<double>&);

}  // namespace stripemark
