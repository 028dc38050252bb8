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

template <Element T>
AnnotationOutcome annotate_points_routed(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                         const Routing& routing);

// Stages 1 to 3 as annotate_points_routed carries them out, on n >= 1 contiguous points.
template <Element T>
TurnSets<T> find_turns_routed(const CoordinateView<T>& x, const CoordinateView<T>& y, const Routing& routing);

extern template AnnotationOutcome annotate_points_routed<float>(const CoordinateView<float>&,
                                                                const CoordinateView<float>&, const Routing&);
extern template AnnotationOutcome annotate_points_routed<double>(const CoordinateView<double>&,
                                                                 const CoordinateView<double>&, const Routing&);
extern template TurnSets<float> find_turns_routed<float>(const CoordinateView<float>&, const CoordinateView<float>&,
                                                         const Routing&);
extern template TurnSets<double> find_turns_routed<double>(const CoordinateView<double>&,
                                                           const CoordinateView<double>&, const Routing&);

}  // namespace stripemark
