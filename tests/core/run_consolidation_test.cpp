// Stage 2 on the calling thread: merging consecutive runs of equal mean y.
#include "core/reference/list_forms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "test_support.hpp"

namespace stripemark {
namespace {

using test_support::eps;
using test_support::nan_value;
using test_support::run_of;
using test_support::same_runs;
using test_support::view_of;

template <class T>
class ConsolidateRunsTest : public ::testing::Test {};
TYPED_TEST_SUITE(ConsolidateRunsTest, test_support::ElementTypes, test_support::ElementTypeNames);

TYPED_TEST(ConsolidateRunsTest, EmptyListGivesEmptyList) {
    using T = TypeParam;
    EXPECT_TRUE(consolidate_runs(RunList<T>{}, eps<T>).empty());
}

TYPED_TEST(ConsolidateRunsTest, SingleRunIsKept) {
    using T = TypeParam;
    const RunList<T> runs{run_of<T>(T(-0.0), T(0.25), 0, 6)};
    EXPECT_TRUE(same_runs(consolidate_runs(runs, eps<T>), runs));
}

// Each member run counts once: a mean weighted by points would give 4.1.
TYPED_TEST(ConsolidateRunsTest, XIsTheUnweightedMeanOverMemberRuns) {
    using T = TypeParam;
    const RunList<T> runs{run_of<T>(T(0), T(3), 0, 0), run_of<T>(T(1), T(3), 1, 1), run_of<T>(T(5), T(3), 2, 9)};
    EXPECT_TRUE(same_runs(consolidate_runs(runs, eps<T>), RunList<T>{run_of<T>(T(2), T(3), 0, 9)}));
}

// y_mean is the first member's, not an average, and later members are compared with it.
TYPED_TEST(ConsolidateRunsTest, DriftIsCutAgainstTheFirstMember) {
    using T = TypeParam;
    const RunList<T> runs{run_of<T>(T(1), T(0), 0, 1), run_of<T>(T(2), T(0.6) * eps<T>, 2, 2),
                          run_of<T>(T(3), T(1.2) * eps<T>, 3, 5)};
    EXPECT_TRUE(same_runs(consolidate_runs(runs, eps<T>),
                          RunList<T>{run_of<T>(T(1.5), T(0), 0, 2), run_of<T>(T(3), T(1.2) * eps<T>, 3, 5)}));
}

TYPED_TEST(ConsolidateRunsTest, DifferenceOfExactlyEpsilonSeparates) {
    using T = TypeParam;
    const RunList<T> runs{run_of<T>(T(1), T(0), 0, 0), run_of<T>(T(2), eps<T>, 1, 3)};
    EXPECT_TRUE(same_runs(consolidate_runs(runs, eps<T>), runs));
}

TYPED_TEST(ConsolidateRunsTest, OnlyConsecutiveRunsMerge) {
    using T = TypeParam;
    const RunList<T> runs{run_of<T>(T(1), T(5), 0, 0), run_of<T>(T(2), T(7), 1, 1), run_of<T>(T(3), T(5), 2, 2)};
    EXPECT_TRUE(same_runs(consolidate_runs(runs, eps<T>), runs));
}

TYPED_TEST(ConsolidateRunsTest, NaNYMeanStandsAlone) {
    using T = TypeParam;
    const T nan = nan_value<T>;
    const RunList<T> runs{run_of<T>(T(1), T(5), 0, 0), run_of<T>(T(2), nan, 1, 1), run_of<T>(T(3), nan, 2, 2),
                          run_of<T>(T(4), T(5), 3, 3), run_of<T>(T(6), T(5), 4, 4)};
    EXPECT_TRUE(same_runs(consolidate_runs(runs, eps<T>), RunList<T>{run_of<T>(T(1), T(5), 0, 0), run_of<T>(T(2), nan, 1, 1),
                                                             run_of<T>(T(3), nan, 2, 2), run_of<T>(T(5), T(5), 3, 4)}));
}

// Segmenting a horizontal line of distinct x and consolidating it gives one run whose x is
// the running-sum mean of all x in T.
TYPED_TEST(ConsolidateRunsTest, HorizontalLineBecomesOneRun) {
    using T = TypeParam;
    std::vector<T> x(1000);
    T sum = T(0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = T(0.1) * static_cast<T>(i) + T(0.05);
        sum = i == 0 ? x[0] : sum + x[i];
    }
    const std::vector<T> y(x.size(), T(-4));
    const RunList<T> runs = segment_runs(view_of(x), view_of(y), eps<T>);
    ASSERT_EQ(runs.size(), x.size());
    EXPECT_TRUE(same_runs(consolidate_runs(runs, eps<T>),
                          RunList<T>{run_of<T>(sum / static_cast<T>(x.size()), T(-4), 0, x.size() - 1)}));
}

// The "same state" test tells apart every open group a pass could go on differently from, and
// restarting a group on a run is what feeding that run after a closing one leaves.
TYPED_TEST(ConsolidateRunsTest, SameStateTellsEveryFieldApart) {
    using T = TypeParam;
    const OpenGroup<T> base{true, T(0), T(2.5), 3, 40};
    const OpenGroup<T> differing[] = {
        {false, T(0), T(2.5), 3, 40}, {true, T(-0.0), T(2.5), 3, 40}, {true, T(0), std::nextafter(T(2.5), T(3)), 3, 40},
        {true, T(0), T(2.5), 4, 40},  {true, T(0), T(2.5), 3, 41},    {true, nan_value<T>, T(2.5), 3, 40},
    };
    EXPECT_TRUE(same_state(base, base));
    for (const OpenGroup<T>& group : differing) {
        EXPECT_FALSE(same_state(base, group)) << group.open << " " << group.ref << " " << group.x_sum << " "
                                              << group.count << " " << group.first;
    }
    OpenGroup<T> fed = base;
    feed_run(fed, T(9), T(1), 50, eps<T>, [](T, T, std::uint64_t) {});
    OpenGroup<T> restarted = base;
    restart_group(restarted, T(9), T(1), 50);
    EXPECT_TRUE(same_state(fed, restarted));
    EXPECT_TRUE(is_single_run(restarted, 50));
    clear_group(restarted);
    EXPECT_FALSE(is_single_run(restarted, 50));
}

}  // namespace
}  // namespace stripemark
