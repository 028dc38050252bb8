// Each stage's "equal within tolerance" test at a tolerance given as a value: strict (a
// difference of exactly the tolerance does not join), absolute, never for NaN, and nothing at
// all at tolerance 0, not even equal values. The same table is asked of one element, of lanes
// (as the stretch kernels ask it), of the chunk join and of the vertical-line case of the
// distances; then through the steps of each stage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "core/drivers/chunking.hpp"
#include "core/element.hpp"
#include "core/lanes.hpp"
#include "core/reference/list_forms.hpp"
#include "core/stages/run_consolidation.hpp"
#include "core/stages/run_segmentation.hpp"
#include "core/stages/turn_points.hpp"
#include "test_support.hpp"

namespace stripemark {
namespace {

using test_support::describe;
using test_support::eps;
using test_support::inf_value;
using test_support::nan_value;
using test_support::run_of;
using test_support::same_runs;
using test_support::same_value;
using test_support::values_of;
using test_support::view_of;

template <class T>
class ToleranceTest : public ::testing::Test {};
TYPED_TEST_SUITE(ToleranceTest, test_support::ElementTypes, test_support::ElementTypeNames);

// a and b are compared at `tolerance`; every value is exact in both element types.
template <Element T>
struct ToleranceCase {
    T a;
    T b;
    T tolerance;
    bool within;
};

template <Element T>
std::vector<ToleranceCase<T>> tolerance_cases() {
    const T nan = nan_value<T>;
    const T inf = inf_value<T>;
    const T max = std::numeric_limits<T>::max();
    return {
        {T(0), T(0.25), T(0.5), true},
        {T(0), T(0.5), T(0.5), false},  // exactly the tolerance apart
        {T(0.5), T(0), T(0.5), false},
        {T(0), T(-0.5), T(0.5), false},
        {T(1), T(1.125), T(0.25), true},
        {T(1), T(1.25), T(0.25), false},
        {T(-2), T(2), T(4), false},
        {T(-2), T(2), T(4.5), true},
        {T(1e3), T(1e3) + T(1) / T(1024), T(1e-3), true},
        {T(1e3), T(1e3) + T(1) / T(512), T(1e-3), false},
        {T(1), T(1), eps<T>, true},
        {T(1), T(1) + eps<T>, eps<T>, false},
        {T(3), T(3), T(0), false},  // tolerance 0: not even equal values
        {T(0), T(-0.0), T(0), false},
        {T(0), T(-0.0), T(-0.0), false},
        {nan, nan, T(1), false},
        {nan, T(0), max, false},
        {inf, inf, max, false},  // inf - inf is NaN
        {max, -max, max, false},  // the difference overflows to infinity
        {T(0), max / T(2), max, true},
    };
}

// The stages' own tests, of one element and of 16-byte lanes (every lane holding the case), and
// the chunk join's merge of the runs keyed a and b.
TYPED_TEST(ToleranceTest, EveryTestIsStrictAtTheGivenTolerance) {
    using T = TypeParam;
    using V = Lanes<T, 16>;
    for (const ToleranceCase<T>& c : tolerance_cases<T>()) {
        SCOPED_TRACE(::testing::Message() << "a=" << describe(c.a) << " b=" << describe(c.b)
                                          << " tolerance=" << describe(c.tolerance));
        EXPECT_EQ(equal_within_tolerance(c.a, c.b, c.tolerance), c.within);
        EXPECT_EQ(equal_within_tolerance(c.b, c.a, c.tolerance), c.within);
        EXPECT_EQ(joins_run(c.a, c.b, c.tolerance), c.within);
        EXPECT_EQ(joins_group(c.a, c.b, c.tolerance), c.within);
        EXPECT_EQ(carries_slope(c.b, c.a, c.tolerance), c.within);
        const V a = in_every_lane<V>(c.a);
        const V b = in_every_lane<V>(c.b);
        const V tolerance = in_every_lane<V>(c.tolerance);
        for (const auto mask : {joins_run(a, b, tolerance), joins_group(a, b, tolerance), carries_slope(b, a, tolerance)}) {
            for (std::size_t l = 0; l < lane_count<V>; ++l) {
                EXPECT_EQ(mask[l] != 0, c.within) << "lane " << l;
            }
        }
        PointRun<T> last = run_of<T>(c.b, T(1), 0, 0);
        EXPECT_EQ(detail::merge_if_continued(last, run_of<T>(c.a, T(3), 1, 2), &PointRun<T>::x, &PointRun<T>::y_mean,
                                             c.tolerance),
                  c.within);
        EXPECT_EQ(last.last, c.within ? 2u : 0u);
    }
}

// Turns a and b on the line y = 0 at x = a and b: the line through them is vertical where their
// x are within the tolerance, so (b + 3, 7) lies 3 from it, else 7 (from the line y = 0, where
// a and b differ; through one point twice, no line: NaN).
TYPED_TEST(ToleranceTest, TheReferenceLineIsVerticalWithinTheTolerance) {
    using T = TypeParam;
    for (const ToleranceCase<T>& c : tolerance_cases<T>()) {
        if (!std::isfinite(c.a) || !std::isfinite(c.b) || !std::isfinite(c.b - c.a) || std::fabs(c.b) > T(1e6)) {
            continue;
        }
        SCOPED_TRACE(::testing::Message() << "a=" << describe(c.a) << " b=" << describe(c.b)
                                          << " tolerance=" << describe(c.tolerance));
        const TurnPoint<T> a{1, T(0), T(0), c.a, T(0), 0, 0};
        const TurnPoint<T> b{2, T(0), T(0), c.b, T(0), 1, 1};
        const T expected = c.within ? T(9) : c.a == c.b ? nan_value<T> : T(49);
        EXPECT_TRUE(same_value(detail::line_distance_sq(a, b, c.b + T(3), T(7), c.tolerance), expected));
    }
}

// Through each stage's steps: runs cut where a point is the tolerance or more from its run's
// first x, groups where a run's y is that far from its group's first, and a slope carried
// where two groups' x are less than the tolerance apart.
TYPED_TEST(ToleranceTest, TheStepsCutAtTheTolerance) {
    using T = TypeParam;
    {
        SCOPED_TRACE("stage 1");
        const auto x = values_of<T>({0, 0.25, 0.5, 0.75, 0.75});
        const auto y = values_of<T>({1, 3, 5, 7, 9});
        EXPECT_TRUE(same_runs(segment_runs(view_of(x), view_of(y), T(0.5)),
                              RunList<T>{run_of<T>(T(0), T(2), 0, 1), run_of<T>(T(0.5), T(7), 2, 4)}));
        EXPECT_TRUE(same_runs(segment_runs(view_of(x), view_of(y), T(0.75) + T(0.25)),
                              RunList<T>{run_of<T>(T(0), T(5), 0, 4)}));
        // At 0 the repeated 0.75 is a run of its own.
        EXPECT_EQ(segment_runs(view_of(x), view_of(y), T(0)).size(), 5u);
        EXPECT_EQ(segment_runs(view_of(x), view_of(y), eps<T>).size(), 4u);
        const std::vector<T> nans(3, nan_value<T>);
        EXPECT_EQ(segment_runs(view_of(nans), view_of(y), std::numeric_limits<T>::max()).size(), 3u);
    }
    {
        SCOPED_TRACE("stage 2");
        const RunList<T> runs{run_of<T>(T(1), T(0), 0, 0), run_of<T>(T(3), T(0.25), 1, 1),
                              run_of<T>(T(5), T(-0.5), 2, 3), run_of<T>(T(7), T(-0.5), 4, 4)};
        EXPECT_TRUE(same_runs(consolidate_runs(runs, T(0.5)),
                              RunList<T>{run_of<T>(T(2), T(0), 0, 1), run_of<T>(T(6), T(-0.5), 2, 4)}));
        EXPECT_TRUE(same_runs(consolidate_runs(runs, T(0)), runs));
        EXPECT_EQ(consolidate_runs(runs, T(0.5) + T(0.25)).size(), 1u);
    }
    {
        SCOPED_TRACE("stage 3");
        // Up, then a small step back in x and down in y, then up again: the step back is a turn
        // and a turn back unless its slope is carried, which it is where 0.25 < tolerance.
        const T gx[] = {T(0), T(1), T(0.75), T(2), T(3)};
        const T gy[] = {T(0), T(1), T(0.5), T(3), T(4)};
        for (const auto& [tolerance, turns] : {std::pair{T(0.25), 2}, std::pair{T(0.5), 0}, std::pair{T(0), 2}}) {
            TurnWalk<T> walk;
            int found = 0;
            for (std::uint64_t g = 0; g < std::size(gx); ++g) {
                feed_group(walk, gx[g], gy[g], g, tolerance, [&](const FoundTurn<T>&) { ++found; });
            }
            EXPECT_EQ(found, turns) << "tolerance " << describe(tolerance);
        }
    }
}

}  // namespace
}  // namespace stripemark
