// The pipeline with the inputs of its plan given by the caller: where the worker count comes
// from, the two thresholds and the kernels' instruction set. annotate_points gives the pool and the thresholds of
// pipeline.hpp; the tests and the benchmarks give others, to reach every route on small
// inputs and to time the stages apart from the ids.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/plain_stretches.hpp"
#include "element.hpp"
#include "pipeline.hpp"
#include "records.hpp"

namespace stripemark {

struct Routing {
    std::size_t (*worker_count)();
    std::uint64_t min_points;
    std::uint64_t min_runs;
    // The instruction set of the stretch kernels, which never changes a result.
    LaneSet lanes = LaneSet::best;
};

// What the stage 1 jobs of the chunked route do, as the pipeline decides it (segment_plan).
struct SegmentPlan {
    std::uint64_t keep = 0;  // runs a job keeps at most
    // A job keeps its runs while it has kept fewer than dense_after, or fewer than one per
    // points_per_kept_run points read and fewer than would, projected onto its whole chunk,
    // reach `keep`: a chunk that cannot keep all its runs has them grouped from its stream, and
    // every run kept before then is cut twice.
    std::uint64_t dense_after = 0;
    std::uint64_t points_per_kept_run = 0;
    // A job that stops keeping streams its rest where the runs it found, projected onto its
    // whole chunk, reach this many; otherwise it only counts them.
    std::uint64_t stream_from = UINT64_MAX;

    static double projected(std::uint64_t runs, std::uint64_t points_read, std::uint64_t points) {
        return points_read != 0 ? double(runs) * double(points) / double(points_read) : 0.0;
    }
    bool keeps(std::uint64_t kept, std::uint64_t points_read, std::uint64_t points) const {
        return kept < keep && (kept < dense_after || (kept * points_per_kept_run < points_read &&
                                                      projected(kept, points_read, points) < double(keep)));
    }
    bool streams(std::uint64_t runs, std::uint64_t points_read, std::uint64_t points) const {
        return projected(runs, points_read, points) >= double(stream_from);
    }
};

// The plan of the stage 1 jobs for n points cut into `chunks` chunks, with stage 2 chunked from
// min_runs runs on.
SegmentPlan segment_plan(std::uint64_t n, std::size_t chunks, std::uint64_t min_runs);

// annotate_points at `tolerance` (validated as annotate_points validates it), routed as `routing`
// says.
template <Element T>
AnnotationOutcome annotate_points_routed(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                         const Routing& routing, T tolerance,
                                         TurnAcceptance acceptance = TurnAcceptance::line_distance,
                                         const Turn* turn = nullptr);

// Stages 1 to 3 as annotate_points_routed carries them out, on n >= 1 contiguous points and a
// valid tolerance.
template <Element T>
TurnSets<T> find_turns_routed(const CoordinateView<T>& x, const CoordinateView<T>& y, const Routing& routing,
                              T tolerance);

extern template AnnotationOutcome annotate_points_routed<float>(const CoordinateView<float>&,
                                                                const CoordinateView<float>&, const Routing&, float, TurnAcceptance,
                                                                const Turn*);
extern template AnnotationOutcome annotate_points_routed<double>(const CoordinateView<double>&,
                                                                 const CoordinateView<double>&, const Routing&,
                                                                 double, TurnAcceptance, const Turn*);
extern template TurnSets<float> find_turns_routed<float>(const CoordinateView<float>&, const CoordinateView<float>&,
                                                         const Routing&, float);
extern template TurnSets<double> find_turns_routed<double>(const CoordinateView<double>&,
                                                           const CoordinateView<double>&, const Routing&, double);

}  // namespace stripemark
