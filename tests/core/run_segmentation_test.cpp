// Stage 1 on the calling thread: cutting points into runs of equal x.
#include "core/reference/list_forms.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <type_traits>
#include <vector>

#include "test_support.hpp"

namespace stripemark {
namespace {

using test_support::eps;
using test_support::inf_value;
using test_support::nan_value;
using test_support::run_of;
using test_support::same_runs;
using test_support::same_value;
using test_support::tiles_points;
using test_support::values_of;
using test_support::view_of;

template <class T>
class SegmentRunsTest : public ::testing::Test {};
TYPED_TEST_SUITE(SegmentRunsTest, test_support::ElementTypes, test_support::ElementTypeNames);

template <Element T>
RunList<T> segment(const std::vector<T>& x, const std::vector<T>& y) {
    return segment_runs(view_of(x), view_of(y), eps<T>);
}

TYPED_TEST(SegmentRunsTest, SinglePointIsOneRun) {
    using T = TypeParam;
    const auto x = values_of<T>({-3.25});
    const auto y = values_of<T>({7.5});
    EXPECT_TRUE(same_runs(segment(x, y), RunList<T>{run_of<T>(-3.25, 7.5, 0, 0)}));
}

// The mean is a running sum in T divided by the count: a wider or compensated accumulator
// would keep the small addends that T rounds away one by one.
TYPED_TEST(SegmentRunsTest, CommonXGivesOneRunWithRunningSumMean) {
    using T = TypeParam;
    const std::size_t n = 11;
    const std::vector<T> x(n, T(2.5));
    std::vector<T> y(n, eps<T> * T(0.45));
    y[0] = T(1);
    T sum = y[0];
    long double exact = y[0];
    for (std::size_t i = 1; i < n; ++i) {
        sum += y[i];
        exact += y[i];
    }
    ASSERT_EQ(sum, T(1));
    const T expected = sum / static_cast<T>(n);
    ASSERT_NE(expected, static_cast<T>(exact / n));

    EXPECT_TRUE(same_runs(segment(x, y), RunList<T>{run_of<T>(T(2.5), expected, 0, n - 1)}));
}

TYPED_TEST(SegmentRunsTest, UnitStepsGiveOneRunPerPoint) {
    using T = TypeParam;
    const auto x = values_of<T>({0, 1, 2, 3, 4});
    const auto y = values_of<T>({0.1, -0.3, 1e30, 0.7, -2});
    RunList<T> expected;
    for (std::uint64_t i = 0; i < x.size(); ++i) {
        expected.push_back(run_of<T>(x[i], y[i], i, i));
    }
    EXPECT_TRUE(same_runs(segment(x, y), expected));
}

// Every point is compared with the run's first x, so a drift in sub-tolerance steps is cut.
TYPED_TEST(SegmentRunsTest, DriftIsCutAgainstTheKeyOfTheOpenRun) {
    using T = TypeParam;
    const std::vector<T> x{T(0), T(0.6) * eps<T>, T(1.2) * eps<T>};
    const auto y = values_of<T>({1, 3, 8});
    EXPECT_TRUE(same_runs(segment(x, y), RunList<T>{run_of<T>(T(0), T(2), 0, 1), run_of<T>(x[2], T(8), 2, 2)}));
}

TYPED_TEST(SegmentRunsTest, DifferenceOfExactlyEpsilonCuts) {
    using T = TypeParam;
    const std::vector<T> x{T(0), eps<T>};
    const auto y = values_of<T>({1, 2});
    EXPECT_TRUE(same_runs(segment(x, y), RunList<T>{run_of<T>(T(0), T(1), 0, 0), run_of<T>(eps<T>, T(2), 1, 1)}));
}

// From magnitude 1 on the spacing of representable values is at least the tolerance, so
// only exactly equal values share a run; just below 1 the spacing is half of it.
TYPED_TEST(SegmentRunsTest, AroundOneOnlyTheNeighbourBelowJoins) {
    using T = TypeParam;
    const auto y = values_of<T>({2, 4});
    const T above = std::nextafter(T(1), T(2));
    const T below = std::nextafter(T(1), T(0));
    EXPECT_EQ(segment(std::vector<T>{T(1), above}, y).size(), 2u);
    EXPECT_TRUE(same_runs(segment(std::vector<T>{T(1), below}, y), RunList<T>{run_of<T>(T(1), T(3), 0, 1)}));
}

TYPED_TEST(SegmentRunsTest, SignedZerosShareARunKeyedByTheFirst) {
    using T = TypeParam;
    const std::vector<T> x{T(-0.0), T(0.0), T(-0.0)};
    const auto y = values_of<T>({1, 2, 6});
    EXPECT_TRUE(same_runs(segment(x, y), RunList<T>{run_of<T>(T(-0.0), T(3), 0, 2)}));
}

TYPED_TEST(SegmentRunsTest, NaNXFormsARunOfOnePoint) {
    using T = TypeParam;
    const T nan = nan_value<T>;
    {
        SCOPED_TRACE("between equal values");
        const std::vector<T> x{T(1), nan, T(1), T(1)};
        const auto y = values_of<T>({1, 5, 2, 4});
        EXPECT_TRUE(same_runs(segment(x, y), RunList<T>{run_of<T>(T(1), T(1), 0, 0), run_of<T>(nan, T(5), 1, 1),
                                                        run_of<T>(T(1), T(3), 2, 3)}));
    }
    {
        SCOPED_TRACE("consecutive NaNs");
        const std::vector<T> x{nan, nan};
        const auto y = values_of<T>({1, 2});
        EXPECT_TRUE(same_runs(segment(x, y), RunList<T>{run_of<T>(nan, T(1), 0, 0), run_of<T>(nan, T(2), 1, 1)}));
    }
}

// Infinity minus the same infinity is NaN, so even a repeated infinity stands alone.
TYPED_TEST(SegmentRunsTest, InfiniteXFormsARunOfOnePoint) {
    using T = TypeParam;
    const T inf = inf_value<T>;
    const std::vector<T> x{inf, inf, -inf, -inf};
    const auto y = values_of<T>({1, 2, 3, 4});
    EXPECT_TRUE(same_runs(segment(x, y), RunList<T>{run_of<T>(inf, T(1), 0, 0), run_of<T>(inf, T(2), 1, 1),
                                                    run_of<T>(-inf, T(3), 2, 2), run_of<T>(-inf, T(4), 3, 3)}));
}

TYPED_TEST(SegmentRunsTest, NaNYPoisonsItsRunOnly) {
    using T = TypeParam;
    const auto x = values_of<T>({0, 0, 0, 1, 1});
    const std::vector<T> y{T(1), nan_value<T>, T(2), T(3), T(5)};
    EXPECT_TRUE(same_runs(segment(x, y), RunList<T>{run_of<T>(T(0), nan_value<T>, 0, 2), run_of<T>(T(1), T(4), 3, 4)}));
}

// Whatever the input, the records tile the points, every member is within tolerance of the
// key, the key is the first point's x, and neighbouring keys are not within tolerance.
TYPED_TEST(SegmentRunsTest, InvariantsHoldOnMixedInput) {
    using T = TypeParam;
    test_support::Lcg random(17);
    const T levels[] = {T(0), T(0.4) * eps<T>, T(-0.7) * eps<T>, T(1), T(-1), nan_value<T>, inf_value<T>, T(1e6)};
    std::vector<T> x(2000);
    std::vector<T> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Repeat levels for a while so that long runs form.
        x[i] = (i > 0 && random.below(4) != 0) ? x[i - 1] : levels[random.below(std::size(levels))];
        y[i] = static_cast<T>(random.below(100));
    }
    const RunList<T> runs = segment(x, y);
    ASSERT_TRUE(tiles_points(runs, x.size()));
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const PointRun<T>& run = runs[r];
        ASSERT_TRUE(same_value(run.x, x[run.first])) << "run " << r;
        for (std::uint64_t i = run.first + 1; i <= run.last; ++i) {
            ASSERT_LT(std::fabs(x[i] - run.x), eps<T>) << "run " << r << " point " << i;
        }
        if (r > 0) {
            ASSERT_FALSE(std::fabs(run.x - runs[r - 1].x) < eps<T>) << "run " << r;
        }
    }
}

// The "same state" test that a takeover relies on tells apart every state a pass could go on
// differently from: signed zeros and NaN payloads included.
TYPED_TEST(SegmentRunsTest, SameStateTellsEveryBitApart) {
    using T = TypeParam;
    const OpenRun<T> base{7, T(0), T(1.5)};
    const T other_nan = std::bit_cast<T>(std::bit_cast<std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>>(
                                             nan_value<T>) |
                                         1);
    const OpenRun<T> differing[] = {
        {8, T(0), T(1.5)},  {7, T(-0.0), T(1.5)},     {7, T(0), T(-1.5)},
        {7, T(0), std::nextafter(T(1.5), T(2))},      {7, nan_value<T>, T(1.5)},
    };
    EXPECT_TRUE(same_state(base, base));
    for (const OpenRun<T>& run : differing) {
        EXPECT_FALSE(same_state(base, run)) << run.start << " " << run.key << " " << run.y_sum;
    }
    const OpenRun<T> with_nan{7, nan_value<T>, T(1.5)};
    EXPECT_TRUE(same_state(with_nan, with_nan));
    EXPECT_FALSE(same_state(with_nan, OpenRun<T>{7, other_nan, T(1.5)}));
    // Restarting on a point is the run of that point alone, as opening it there.
    const std::vector<T> x = values_of<T>({1, 2, 3});
    const std::vector<T> y = values_of<T>({4, 5, 6});
    OpenRun<T> run = base;
    restart_run(run, 2, x[2], y[2]);
    EXPECT_TRUE(same_state(run, open_run(view_of(x), view_of(y), 2)));
    EXPECT_TRUE(same_state(cut_only(run), open_cut_run(view_of(x), 2)));
}

}  // namespace
}  // namespace stripemark
