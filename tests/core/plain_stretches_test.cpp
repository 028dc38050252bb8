// The stretch kernels of every instruction set against the same questions asked one element at
// a time, from every starting point, and the routes that use them against the list forms, on
// paths where nearly every point is its own run and group and the exceptions fall on every
// lane and block position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/drivers/chunk_jobs.hpp"
#include "core/drivers/one_pass.hpp"
#include "core/drivers/plain_stretches.hpp"
#include "core/reference/list_forms.hpp"
#include "core/routing.hpp"
#include "core/stages/spacing_threshold.hpp"
#include "test_support.hpp"
#include "tests/common/exact.hpp"

namespace stripemark {
namespace {

using test_support::view_of;

constexpr LaneSet lane_sets[] = {LaneSet::one_element, LaneSet::bytes16, LaneSet::bytes32, LaneSet::best};

std::string name_of(LaneSet lanes) {
    switch (lanes) {
        case LaneSet::one_element:
            return "one_element";
        case LaneSet::bytes16:
            return "bytes16";
        case LaneSet::bytes32:
            return "bytes32";
        default:
            return "best";
    }
}

// A dense oblique path: each point a step on in x and y, the direction in y reversed now and
// then, and with probability `odd` a point that breaks a plain stretch in one of the ways the
// kernels must notice.
template <class T>
void dense_path(std::mt19937_64& rng, std::size_t n, double odd, std::vector<T>& xs, std::vector<T>& ys) {
    const T eps = std::numeric_limits<T>::epsilon();
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 11);
    xs.assign(n, T(0));
    ys.assign(n, T(0));
    T x = 0;
    T y = 0;
    T dy = T(0.003);
    for (std::size_t i = 0; i < n; ++i) {
        T nx = x + T(0.002);
        T ny = y + dy;
        if (unit(rng) < 0.004) {
            dy = -dy;  // a turn
        }
        if (unit(rng) < odd) {
            switch (kind(rng)) {
                case 0: nx = x; break;                                  // the same x: one run
                case 1: nx = x + T(0.6) * eps; break;                   // x within the tolerance
                case 2: ny = y; break;                                  // the same y: one group
                case 3: ny = y - T(0.6) * eps; break;                   // y within the tolerance
                case 4: nx = std::numeric_limits<T>::quiet_NaN(); break;
                case 5: ny = std::numeric_limits<T>::quiet_NaN(); break;
                case 6: nx = std::numeric_limits<T>::infinity(); break;
                case 7: nx = x + T(1e30); break;                        // a slope too flat to settle
                case 8: ny = y + T(4) * eps; nx = x + T(4) * eps; break;  // just past the tolerance
                case 9: ny = -ny; break;
                case 10: nx = -nx; break;                               // x heading back
                default: dy = -dy; ny = y + dy; break;                  // a turn at once
            }
        }
        xs[i] = nx;
        ys[i] = ny;
        x = std::isfinite(nx) && std::fabs(nx) < T(1e6) ? nx : T(0.002) * T(i);
        y = std::isfinite(ny) ? ny : T(0);
    }
}

template <class T>
class PlainStretchesTest : public ::testing::Test {};
TYPED_TEST_SUITE(PlainStretchesTest, test_support::ElementTypes, test_support::ElementTypeNames);

TYPED_TEST(PlainStretchesTest, EveryLaneSetEndsWhereOneElementAtATimeEnds) {
    using T = TypeParam;
    std::mt19937_64 rng(31);
    std::vector<T> xs;
    std::vector<T> ys;
    const StretchKernels<T>& one = stretch_kernels<T>(LaneSet::one_element);
    for (double odd : {0.0, 0.01, 0.1, 0.5}) {
        dense_path(rng, 300, odd, xs, ys);
        const CoordinateView<T> x = view_of(xs);
        const CoordinateView<T> y = view_of(ys);
        // The paths must hold stretches longer than two of the widest sets of lanes (the
        // kernels' step).
        std::uint64_t longest = 0;
        for (std::uint64_t from = 1; from < xs.size(); ++from) {
            longest = std::max(longest, one.plain_end(x, y, from, xs.size(), ys[1] < ys[0]) - from);
        }
        if (odd <= 0.01) {
            EXPECT_GT(longest, 20u) << "odd=" << odd;
        }
        for (LaneSet lanes : lane_sets) {
            const StretchKernels<T>& kernels = stretch_kernels<T>(lanes);
            for (std::uint64_t from = 1; from < xs.size(); ++from) {
                for (std::uint64_t to : {from, from + 1, from + 7, from + 33, std::uint64_t{xs.size()}}) {
                    if (to > xs.size()) {
                        continue;
                    }
                    for (bool down : {false, true}) {
                        ASSERT_EQ(kernels.plain_end(x, y, from, to, down), one.plain_end(x, y, from, to, down))
                            << name_of(lanes) << " odd=" << odd << " from=" << from << " to=" << to;
                    }
                    ASSERT_EQ(kernels.new_runs_end(x, from, to), one.new_runs_end(x, from, to))
                        << name_of(lanes) << " odd=" << odd << " from=" << from << " to=" << to;
                }
            }
        }
    }
}

// The one-pass route with each lane set, record for record, over sizes around its block length.
TYPED_TEST(PlainStretchesTest, OnePassWithEveryLaneSetEqualsTheListForms) {
    using T = TypeParam;
    std::mt19937_64 rng(32);
    std::vector<T> xs;
    std::vector<T> ys;
    for (std::size_t n : {3u, 4u, 5u, 9u, 100u, 4095u, 4096u, 4099u, 9000u}) {
        for (double odd : {0.0, 0.002, 0.05, 0.3}) {
            dense_path(rng, n, odd, xs, ys);
            const TurnSets<T> listed = detect_turn_points(consolidate_runs(segment_runs(view_of(xs), view_of(ys))));
            for (LaneSet lanes : lane_sets) {
                const TurnSets<T> streamed = one_pass_turns(view_of(xs), view_of(ys), stretch_kernels<T>(lanes));
                ASSERT_TRUE(exact::same_turns(streamed.set_a, listed.set_a)) << name_of(lanes) << " n=" << n;
                ASSERT_TRUE(exact::same_turns(streamed.set_b, listed.set_b)) << name_of(lanes) << " n=" << n;
            }
        }
    }
}

template <std::size_t W>
std::size_t fixed_workers() {
    return W;
}

// The chunked routes, whose stage 1 jobs count the runs of dense stretches with the kernels and
// mark where runs start, and whose stage 2 jobs stream them from those marks, against the list
// forms, turn for turn (a run found one point off would shift the turns' indices), with each
// lane set.
TYPED_TEST(PlainStretchesTest, ChunkedRoutesWithEveryLaneSetEqualTheListForms) {
    using T = TypeParam;
    std::mt19937_64 rng(33);
    std::vector<T> xs;
    std::vector<T> ys;
    for (std::size_t n : {50u, 700u, 5000u}) {
        for (double odd : {0.0, 0.01, 0.2}) {
            dense_path(rng, n, odd, xs, ys);
            const CoordinateView<T> x = view_of(xs);
            const CoordinateView<T> y = view_of(ys);
            for (std::size_t (*workers)() : {fixed_workers<2>, fixed_workers<5>}) {
                const RunList<T> runs = segment_runs_parallel(x, y, workers());
                const TurnSets<T> listed = detect_turn_points(consolidate_runs_parallel(runs, workers()));
                for (LaneSet lanes : lane_sets) {
                    const TurnSets<T> sets = find_turns_routed(x, y, Routing{workers, 0, 0, lanes});
                    ASSERT_TRUE(exact::same_turns(sets.set_a, listed.set_a))
                        << name_of(lanes) << " n=" << n << " odd=" << odd << " workers=" << workers();
                    ASSERT_TRUE(exact::same_turns(sets.set_b, listed.set_b))
                        << name_of(lanes) << " n=" << n << " odd=" << odd << " workers=" << workers();
                }
            }
        }
    }
}

}  // namespace
}  // namespace stripemark
