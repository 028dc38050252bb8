// The annotation pipeline: coordinate views in, one scanline id per point (or an error
// text) out. Knows nothing of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "element.hpp"
#include "records.hpp"
#include "stages/scanline_ids.hpp"
#include "turning.hpp"

namespace stripemark {

// Inputs of at least this many points, or runs, take the chunked stages when the pool has
// two or more workers.
inline constexpr std::uint64_t parallel_segmentation_min_points = 500000;
inline constexpr std::uint64_t parallel_consolidation_min_runs = 250000;

// Either the ids, or the text of a validation error.
using AnnotationOutcome = std::variant<ScanlineIds, std::string>;

// The text of the first validation error of the arrays, or nothing: what annotate_points
// refuses before it reads a point.
template <Element T>
std::optional<std::string> input_error(const CoordinateView<T>& x, const CoordinateView<T>& y);

extern template std::optional<std::string> input_error<float>(const CoordinateView<float>&,
                                                              const CoordinateView<float>&);
extern template std::optional<std::string> input_error<double>(const CoordinateView<double>&,
                                                               const CoordinateView<double>&);

// Every "equal within tolerance" test of the stages asks |a - b| < tolerance: strict and
// absolute, in the unit of the coordinates. A tolerance that is negative, NaN or infinite is a
// validation error; 0 joins nothing, not even equal values. Without one, the tolerance is the
// machine epsilon of T. `acceptance` chooses which turns stage 5 accepts (scanline_ids.hpp);
// annotate_scanlines takes the line distance.
template <Element T>
AnnotationOutcome annotate_points(const CoordinateView<T>& x, const CoordinateView<T>& y, T tolerance,
                                  TurnAcceptance acceptance = TurnAcceptance::line_distance);
template <Element T>
AnnotationOutcome annotate_points(const CoordinateView<T>& x, const CoordinateView<T>& y);

extern template AnnotationOutcome annotate_points<float>(const CoordinateView<float>&, const CoordinateView<float>&,
                                                         float, TurnAcceptance);
extern template AnnotationOutcome annotate_points<double>(const CoordinateView<double>&, const CoordinateView<double>&,
                                                          double, TurnAcceptance);
extern template AnnotationOutcome annotate_points<float>(const CoordinateView<float>&, const CoordinateView<float>&);
extern template AnnotationOutcome annotate_points<double>(const CoordinateView<double>&, const CoordinateView<double>&);

// Storage for the ids that the caller provides: allocate(context, n) returns room for n ids.
// It is called once, after the inputs have passed validation; it may throw, and the pipeline
// then releases everything it holds and lets the exception pass.
struct IdsStorage {
    std::int32_t* (*allocate)(void* context, std::uint64_t n);
    void* context;
};

// annotate_points writing straight into the caller's storage: no output array of its own and
// no copy. Returns the error text, or nothing once the ids are written. With a `turn`, the ids
// of the points turned by it (turning.hpp), which the stages read turned as they go.
template <Element T>
std::optional<std::string> annotate_points_into(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                const IdsStorage& storage, T tolerance,
                                                TurnAcceptance acceptance = TurnAcceptance::line_distance,
                                                const Turn* turn = nullptr);
template <Element T>
std::optional<std::string> annotate_points_into(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                const IdsStorage& storage);

extern template std::optional<std::string> annotate_points_into<float>(const CoordinateView<float>&,
                                                                       const CoordinateView<float>&, const IdsStorage&,
                                                                       float, TurnAcceptance, const Turn*);
extern template std::optional<std::string> annotate_points_into<double>(const CoordinateView<double>&,
                                                                        const CoordinateView<double>&,
                                                                        const IdsStorage&, double, TurnAcceptance,
                                                                        const Turn*);
extern template std::optional<std::string> annotate_points_into<float>(const CoordinateView<float>&,
                                                                       const CoordinateView<float>&, const IdsStorage&);
extern template std::optional<std::string> annotate_points_into<double>(const CoordinateView<double>&,
                                                                        const CoordinateView<double>&,
                                                                        const IdsStorage&);

}  // namespace stripemark
