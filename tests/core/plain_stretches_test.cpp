// The plain stretches against the stage steps: what the kernels find from a plain state, and
// the state the skip leaves, are what feeding the same points one at a time through feed_point,
// feed_run and feed_group gives, at each tolerance; and each instruction set's kernels end where
// one element at a time ends, from every starting point. The paths put nearly every point into
// its own run and group, with the exceptions on every lane and block position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "core/drivers/plain_stretches.hpp"
#include "core/stages/run_consolidation.hpp"
#include "core/stages/run_segmentation.hpp"
#include "core/stages/turn_points.hpp"
#include "lane_sets.hpp"
#include "paths.hpp"
#include "test_support.hpp"

namespace stripemark {
namespace {

using test_paths::along_x_path;
using test_paths::dense_path;
using test_support::eps;
using test_support::name_of;
using test_support::view_of;

// The tolerances the kernels are asked at: machine epsilon, zero, and one that the dense paths'
// steps in x (0.002, rounded differently point by point) fall on either side of.
template <Element T>
std::vector<T> kernel_tolerances() {
    return {eps<T>, T(0), T(0.002)};
}

// The state of stages 1 to 3 fed one point at a time by the steps alone, counting the turns.
template <Element T>
struct Stepped {
    T tolerance{};
    OpenRun<T> run{};
    OpenGroup<T> group{};
    TurnWalk<T> walk{};
    std::uint64_t turns = 0;

    void feed(const CoordinateView<T>& x, const CoordinateView<T>& y, std::uint64_t j) {
        feed_point(run, j, element_at(x, j), element_at(y, j), tolerance, [&](const OpenRun<T>& closed, std::uint64_t end) {
            feed_run(group, closed.key, run_y_mean(closed, end), closed.start, tolerance, [&](T gx, T gy, std::uint64_t gfirst) {
                feed_group(walk, gx, gy, gfirst, tolerance, [&](const FoundTurn<T>&) { ++turns; });
            });
        });
    }
};

// Whether two walks stand alike, bit for bit, also before they have passed their seed.
template <Element T>
bool same_walk(const TurnWalk<T>& a, const TurnWalk<T>& b) {
    return same_position(a, b) ||
           (a.seen < 2 && a.seen == b.seen && same_bits(a.previous_x, b.previous_x) &&
            same_bits(a.previous_y, b.previous_y) && a.previous_first == b.previous_first && a.s_prev == b.s_prev);
}

template <Element T>
::testing::AssertionResult same_stepped(const Stepped<T>& a, const Stepped<T>& b) {
    if (same_state(a.run, b.run) && same_state(a.group, b.group) && same_walk(a.walk, b.walk) &&
        a.walk.seen == b.walk.seen && a.turns == b.turns) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "run at " << a.run.start << " / " << b.run.start << ", group at "
                                         << a.group.first << " / " << b.group.first << ", walk at "
                                         << a.walk.previous_first << " / " << b.walk.previous_first << ", seen "
                                         << a.walk.seen << " / " << b.walk.seen << ", turns " << a.turns << " / "
                                         << b.turns;
}

template <class Case>
using PlainStretchesTest = test_support::LaneSetTest<Case>;
TYPED_TEST_SUITE(PlainStretchesTest, test_support::LaneCases, test_support::LaneCaseNames);

// The path fed one point at a time by the steps; wherever starts(stepped, j) says a stretch may
// start at j, stretch_end(stepped, j) is where the kernel ends it and skip(skipped, j, end) moves
// a copy of the state past it, which must be the state the steps leave there. Gives the longest
// stretch found.
template <Element T, class Starts, class StretchEnd, class Skip>
std::uint64_t check_skips(const CoordinateView<T>& x, const CoordinateView<T>& y, T tolerance, Starts&& starts,
                          StretchEnd&& stretch_end, Skip&& skip) {
    const std::uint64_t n = x.length;
    Stepped<T> stepped{tolerance};
    stepped.run = open_run(x, y, 0);
    Stepped<T> skipped;
    std::uint64_t skipped_to = 0;
    std::uint64_t longest = 0;
    for (std::uint64_t j = 1; j < n; ++j) {
        if (j == skipped_to) {
            EXPECT_TRUE(same_stepped(stepped, skipped)) << "stretch ending at " << j;
        }
        if (j >= skipped_to && starts(stepped, j)) {
            const std::uint64_t end = stretch_end(stepped, j);
            if (end > j) {
                skipped = stepped;
                skip(skipped, j, end);
                skipped_to = end;
                longest = std::max(longest, end - j);
            }
        }
        stepped.feed(x, y, j);
    }
    if (skipped_to == n) {
        EXPECT_TRUE(same_stepped(stepped, skipped)) << "stretch ending at the end";
    }
    return longest;
}

// Wherever the stepped state is plain, the stretch the kernel finds is passed by the steps
// without a turn, and the skip's state change gives the state they leave after it, at each
// tolerance.
TYPED_TEST(PlainStretchesTest, SkippingAStretchLeavesWhatTheStepsLeave) {
    using T = typename TypeParam::Element;
    const StretchKernels<T>& kernels = stretch_kernels<T>(TypeParam::lanes);
    std::mt19937_64 rng(35);
    std::vector<T> xs;
    std::vector<T> ys;
    for (const T tolerance : kernel_tolerances<T>()) {
        for (double odd : {0.0, 0.01, 0.1, 0.5}) {
            SCOPED_TRACE(::testing::Message() << "tolerance=" << tolerance << " odd=" << odd);
            dense_path(rng, 3000, odd, xs, ys);
            const CoordinateView<T> x = view_of(xs);
            const CoordinateView<T> y = view_of(ys);
            const std::uint64_t longest = check_skips(
                x, y, tolerance,
                [&](const Stepped<T>& s, std::uint64_t j) { return before_plain_point(s.run, s.group, s.walk, j); },
                [&](const Stepped<T>& s, std::uint64_t j) {
                    return kernels.plain_end(x, y, j - (plain_lag - 1), x.length, heading_down(s.walk), tolerance);
                },
                [&](Stepped<T>& s, std::uint64_t j, std::uint64_t end) {
                    move_past_plain(s.run, s.group, s.walk, x, y, j, end);
                });
            // The paths must hold stretches longer than two of the widest sets of lanes, and
            // at a tolerance on the x steps, stretches at all.
            if (odd <= 0.01) {
                EXPECT_GT(longest, tolerance == T(0.002) ? 2u : 20u);
            }
        }
    }
}

// Wherever the stepped state is joining, the stretch the kernel finds is one where each point
// closes a run that joins the open group, and the skip leaves the state the steps leave, at
// each tolerance.
TYPED_TEST(PlainStretchesTest, SkippingAJoiningStretchLeavesWhatTheStepsLeave) {
    using T = typename TypeParam::Element;
    const StretchKernels<T>& kernels = stretch_kernels<T>(TypeParam::lanes);
    std::mt19937_64 rng(37);
    std::vector<T> xs;
    std::vector<T> ys;
    for (const T tolerance : kernel_tolerances<T>()) {
        for (double odd : {0.0, 0.01, 0.1, 0.5}) {
            SCOPED_TRACE(::testing::Message() << "tolerance=" << tolerance << " odd=" << odd);
            along_x_path(rng, 3000, odd, xs, ys);
            const CoordinateView<T> x = view_of(xs);
            const CoordinateView<T> y = view_of(ys);
            const std::uint64_t longest = check_skips(
                x, y, tolerance,
                [&](const Stepped<T>& s, std::uint64_t j) { return before_joining_point(s.run, s.group, j); },
                [&](const Stepped<T>& s, std::uint64_t j) {
                    return kernels.joining_end(x, y, j, x.length, s.group.ref, tolerance);
                },
                [&](Stepped<T>& s, std::uint64_t j, std::uint64_t end) { move_past_joining(s.run, s.group, x, y, j, end); });
            // Only a tolerance of 0 joins no group at all.
            if (odd <= 0.01 && tolerance != T(0)) {
                EXPECT_GT(longest, 20u);
            }
        }
    }
}

// Where the open run is one point, the points that the kernel says each start a run are each
// closed by the next when cut one at a time, and the skip leaves the cut's open run.
TYPED_TEST(PlainStretchesTest, SkippingNewRunsLeavesWhatCuttingLeaves) {
    using T = typename TypeParam::Element;
    const StretchKernels<T>& kernels = stretch_kernels<T>(TypeParam::lanes);
    std::mt19937_64 rng(36);
    std::vector<T> xs;
    std::vector<T> ys;
    for (const T tolerance : kernel_tolerances<T>()) {
        for (double odd : {0.0, 0.05, 0.5}) {
            SCOPED_TRACE(::testing::Message() << "tolerance=" << tolerance << " odd=" << odd);
            dense_path(rng, 2000, odd, xs, ys);
            const CoordinateView<T> x = view_of(xs);
            const std::uint64_t n = xs.size();
            for (std::uint64_t j = 1; j < n; j += 1 + j % 5) {
                OpenRun<T> cut = open_cut_run(x, j - 1);
                OpenRun<T> skipped = cut;
                std::uint64_t retry_at = 0;
                const std::uint64_t stop = skip_new_runs(kernels, retry_at, skipped, x, j, n, tolerance);
                std::uint64_t closed = 0;
                for (std::uint64_t p = j; p < stop; ++p) {
                    feed_point<false>(cut, p, element_at(x, p), T{}, tolerance,
                                      [&](const OpenRun<T>&, std::uint64_t) { ++closed; });
                }
                ASSERT_EQ(closed, stop - j) << "from " << j;
                ASSERT_TRUE(same_state(cut, skipped)) << "from " << j;
                ASSERT_GT(retry_at, stop);
            }
        }
    }
}

template <class Case>
using WideKernelsTest = test_support::LaneSetTest<Case>;
TYPED_TEST_SUITE(WideKernelsTest, test_support::WideLaneCases, test_support::LaneCaseNames);

TYPED_TEST(WideKernelsTest, EndWhereOneElementAtATimeEnds) {
    using T = typename TypeParam::Element;
    const StretchKernels<T>& kernels = stretch_kernels<T>(TypeParam::lanes);
    const StretchKernels<T>& one = stretch_kernels<T>(LaneSet::one_element);
    std::mt19937_64 rng(31);
    std::vector<T> xs;
    std::vector<T> ys;
    for (const T tolerance : kernel_tolerances<T>()) {
        for (const auto& [odd, along_x] : {std::pair{0.0, false}, {0.01, false}, {0.1, false}, {0.5, false},
                                          {0.0, true}, {0.01, true}, {0.1, true}}) {
            SCOPED_TRACE(::testing::Message() << name_of(TypeParam::lanes) << " tolerance=" << tolerance << " odd=" << odd
                                              << " along_x=" << along_x);
            if (along_x) {
                along_x_path(rng, 300, odd, xs, ys);
            } else {
                dense_path(rng, 300, odd, xs, ys);
            }
            const CoordinateView<T> x = view_of(xs);
            const CoordinateView<T> y = view_of(ys);
            for (std::uint64_t from = 1; from < xs.size(); ++from) {
                for (std::uint64_t to : {from, from + 1, from + 7, from + 33, std::uint64_t{xs.size()}}) {
                    if (to > xs.size()) {
                        continue;
                    }
                    for (bool down : {false, true}) {
                        ASSERT_EQ(kernels.plain_end(x, y, from, to, down, tolerance),
                                  one.plain_end(x, y, from, to, down, tolerance))
                            << "from=" << from << " to=" << to;
                    }
                    ASSERT_EQ(kernels.new_runs_end(x, from, to, tolerance), one.new_runs_end(x, from, to, tolerance))
                        << "from=" << from << " to=" << to;
                    // The group's first run at the level of the point before, and at another.
                    for (const T ref : {ys[from - 1], ys[from / 2]}) {
                        ASSERT_EQ(kernels.joining_end(x, y, from, to, ref, tolerance),
                                  one.joining_end(x, y, from, to, ref, tolerance))
                            << "from=" << from << " to=" << to << " ref=" << ref;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace stripemark
