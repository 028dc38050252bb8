// The pipeline's own routing (streamed stages where stage 2 stays on the calling thread,
// chunk results kept in place where a stage is chunked) must give exactly the ids of the
// stage functions composed one list at a time, for every choice of forms, every instruction
// set of the kernels and every tolerance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <iterator>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "core/pipeline.hpp"
#include "core/reference/list_forms.hpp"
#include "core/routing.hpp"
#include "core/turning.hpp"
#include "lane_sets.hpp"
#include "paths.hpp"
#include "test_support.hpp"

namespace stripemark {
namespace {

using test_support::describe;
using test_support::eps;
using test_support::fixed_workers;
using test_support::name_of;
using test_support::view_of;

template <class T>
class RoutingTest : public ::testing::Test {};
TYPED_TEST_SUITE(RoutingTest, test_support::ElementTypes, test_support::ElementTypeNames);

// The instruction sets of the kernels this processor has.
std::vector<LaneSet> available_lane_sets() {
    std::vector<LaneSet> sets{LaneSet::one_element, LaneSet::bytes16};
    if (best_lane_set() == LaneSet::bytes32) {
        sets.push_back(LaneSet::bytes32);
    }
    return sets;
}

// The longest run of points and the longest group of runs of the sequential stages.
template <Element T>
std::pair<std::uint64_t, std::uint64_t> longest_run_and_group(const std::vector<T>& xs, const std::vector<T>& ys,
                                                              T tolerance) {
    const RunList<T> runs = segment_runs(view_of(xs), view_of(ys), tolerance);
    const RunList<T> groups = consolidate_runs(runs, tolerance);
    std::uint64_t run = 0;
    for (const PointRun<T>& r : runs) {
        run = std::max(run, r.last - r.first + 1);
    }
    std::uint64_t group = 0;
    std::size_t k = 0;
    for (const PointRun<T>& g : groups) {
        std::uint64_t members = 0;
        for (; k < runs.size() && runs[k].last <= g.last; ++k) {
            ++members;
        }
        group = std::max(group, members);
    }
    return {run, group};
}

// Machine epsilon, and 1 um and 10 um in paths measured in mm. The paths are the ones with
// values that repeat, drift by fractions of epsilon or are not finite, and recorded-like
// rasters in mm jittered by 0.3, 1 and 3 um, free or rounded to a 16-bit grid.
TYPED_TEST(RoutingTest, EveryRoutingMatchesTheComposedStagesAtEveryTolerance) {
    using T = TypeParam;
    constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
    const T tolerances[] = {eps<T>, T(1e-3), T(1e-2)};
    constexpr std::size_t tolerance_count = std::size(tolerances);
    std::size_t (*const workers[])() = {fixed_workers<1>, fixed_workers<2>, fixed_workers<3>, fixed_workers<7>};
    const double jitters[] = {0.3e-3, 1e-3, 3e-3, 0.3e-3, 1e-3, 3e-3};
    const double grids[] = {0.0, 0.0, 0.0, 300.0 / 65536.0, 300.0 / 65536.0, 300.0 / 65536.0};
    const std::vector<LaneSet> lane_sets = available_lane_sets();
    // Apart, so that the first paths are the same whatever the recorded-like ones draw.
    std::mt19937_64 rng(20261216);
    std::mt19937_64 recorded_rng(20261217);
    std::vector<T> xs;
    std::vector<T> ys;
    int differing_forms[tolerance_count] = {};
    // Whether some recorded-like path has different ids at tolerances i and j.
    bool told_apart[tolerance_count][tolerance_count] = {};
    std::uint64_t longest_run[tolerance_count] = {};
    std::uint64_t longest_group[tolerance_count] = {};
    for (std::size_t n : {1u, 2u, 3u, 5u, 17u, 64u, 257u, 1000u, 4099u}) {
        for (int trial = 0; trial < 12; ++trial) {
            const bool recorded = trial >= 6;
            if (recorded) {
                test_paths::jittered_raster(recorded_rng, n, jitters[trial - 6], grids[trial - 6], xs, ys);
            } else {
                test_paths::make_path(rng, n, xs, ys);
            }
            ScanlineIds sequential[tolerance_count];
            for (std::size_t t = 0; t < tolerance_count; ++t) {
                const T tolerance = tolerances[t];
                sequential[t] = annotate_by_list_forms(view_of(xs), view_of(ys), Routing{fixed_workers<1>, never, never},
                                                       tolerance);
                if (recorded) {
                    const auto [run, group] = longest_run_and_group(xs, ys, tolerance);
                    longest_run[t] = std::max(longest_run[t], run);
                    longest_group[t] = std::max(longest_group[t], group);
                }
                for (auto count : workers) {
                    for (std::uint64_t min_points : {std::uint64_t{0}, n / 2 + 1, never}) {
                        for (std::uint64_t min_runs : {std::uint64_t{0}, n / 3 + 1, never}) {
                            const ScanlineIds expected =
                                annotate_by_list_forms(view_of(xs), view_of(ys), Routing{count, min_points, min_runs}, tolerance);
                            for (LaneSet lanes : lane_sets) {
                                const Routing routing{count, min_points, min_runs, lanes};
                                const AnnotationOutcome outcome =
                                    annotate_points_routed(view_of(xs), view_of(ys), routing, tolerance);
                                ASSERT_TRUE(std::holds_alternative<ScanlineIds>(outcome));
                                ASSERT_EQ(std::get<ScanlineIds>(outcome), expected)
                                    << "n=" << n << " trial=" << trial << " tolerance=" << describe(tolerance)
                                    << " workers=" << count() << " min_points=" << min_points
                                    << " min_runs=" << min_runs << " lanes=" << name_of(lanes);
                            }
                            // Stage 5's other acceptance reads the same turn list on every route.
                            const Routing best{count, min_points, min_runs};
                            const AnnotationOutcome runs_outcome = annotate_points_routed(
                                view_of(xs), view_of(ys), best, tolerance, TurnAcceptance::reversal_runs);
                            ASSERT_TRUE(std::holds_alternative<ScanlineIds>(runs_outcome));
                            ASSERT_EQ(std::get<ScanlineIds>(runs_outcome),
                                      annotate_by_list_forms(view_of(xs), view_of(ys), best, tolerance,
                                                             TurnAcceptance::reversal_runs))
                                << "reversal runs: n=" << n << " trial=" << trial << " tolerance=" << describe(tolerance)
                                << " workers=" << count() << " min_points=" << min_points << " min_runs=" << min_runs;
                            differing_forms[t] += expected != sequential[t];
                        }
                    }
                }
            }
            for (std::size_t i = 0; recorded && i < tolerance_count; ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    told_apart[i][j] = told_apart[i][j] || sequential[i] != sequential[j];
                }
            }
        }
    }
    // The inputs must be able to tell the chunked forms from the sequential ones at every
    // tolerance, and the tolerances from one another: on the recorded-like rasters the wider
    // tolerances join runs of several points and groups of several runs.
    for (std::size_t t = 0; t < tolerance_count; ++t) {
        EXPECT_GT(differing_forms[t], 0) << "tolerance " << describe(tolerances[t]);
    }
    for (std::size_t t = 1; t < tolerance_count; ++t) {
        for (std::size_t u = 0; u < t; ++u) {
            EXPECT_TRUE(told_apart[t][u]) << "tolerances " << describe(tolerances[t]) << " and "
                                          << describe(tolerances[u]);
        }
        EXPECT_GE(longest_run[t], 3u) << "tolerance " << describe(tolerances[t]);
        EXPECT_GE(longest_group[t], 3u) << "tolerance " << describe(tolerances[t]);
    }
}

// Points turned first are turned as the one pass reads them, block by block, and turned whole
// for every other route: each route must give the ids of the same points turned beforehand,
// with either acceptance, across block boundaries and with the errors of unturned points.
TYPED_TEST(RoutingTest, TurnedPointsGiveTheIdsOfThePointsTurnedBeforehand) {
    using T = TypeParam;
    constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
    // A quarter turn whose cosine is exactly 0 (hatches along y turned along x), and two
    // oblique ones about centres off the paths.
    const Turn turns[] = {{0.0, 1.0, 0.0, 0.0},
                          {std::cos(0.22689280275926285), std::sin(0.22689280275926285), 3.0, -2.0},
                          {std::cos(1.7453292519943295), std::sin(1.7453292519943295), 0.5, 5.0}};
    std::size_t (*const workers[])() = {fixed_workers<1>, fixed_workers<2>, fixed_workers<3>};
    std::mt19937_64 rng(20261218);
    std::vector<T> xs;
    std::vector<T> ys;
    for (std::size_t n : {1u, 2u, 5u, 4095u, 4096u, 4097u, 20000u}) {
        for (int trial = 0; trial < 4; ++trial) {
            if (trial < 2) {
                test_paths::make_path(rng, n, xs, ys);
            } else {
                test_paths::jittered_raster(rng, n, trial == 2 ? 0.0 : 1e-3, 0.0, xs, ys);
            }
            const T tolerance = trial < 3 ? eps<T> : T(5e-3);
            for (const Turn& turn : turns) {
                const TurnedPoints<T> turned = turned_points(view_of(xs), view_of(ys), turn);
                for (auto count : workers) {
                    for (std::uint64_t min_points : {std::uint64_t{0}, n / 2 + 1, never}) {
                        for (std::uint64_t min_runs : {std::uint64_t{0}, n / 3 + 1, never}) {
                            const Routing routing{count, min_points, min_runs};
                            for (TurnAcceptance acceptance :
                                 {TurnAcceptance::line_distance, TurnAcceptance::reversal_runs}) {
                                const AnnotationOutcome expected = annotate_points_routed(
                                    turned.view_x(n), turned.view_y(n), routing, tolerance, acceptance);
                                const AnnotationOutcome outcome = annotate_points_routed(
                                    view_of(xs), view_of(ys), routing, tolerance, acceptance, &turn);
                                ASSERT_TRUE(std::holds_alternative<ScanlineIds>(outcome));
                                ASSERT_EQ(std::get<ScanlineIds>(outcome), std::get<ScanlineIds>(expected))
                                    << "n=" << n << " trial=" << trial << " cos=" << turn.cos
                                    << " workers=" << count() << " min_points=" << min_points
                                    << " min_runs=" << min_runs;
                            }
                        }
                    }
                }
            }
        }
    }
    // The arrays' errors come before any point is turned, as without a turn.
    const std::vector<T> three(3, T(1));
    const std::vector<T> two(2, T(1));
    const Routing sequential{fixed_workers<1>, never, never};
    const AnnotationOutcome mismatch =
        annotate_points_routed(view_of(three), view_of(two), sequential, eps<T>, TurnAcceptance::line_distance, &turns[1]);
    ASSERT_TRUE(std::holds_alternative<std::string>(mismatch));
    EXPECT_EQ(std::get<std::string>(mismatch), "Input x and y length mismatch: 3 vs 2");
    const CoordinateView<T> empty{nullptr, 0, sizeof(T)};
    const AnnotationOutcome none =
        annotate_points_routed(empty, empty, sequential, eps<T>, TurnAcceptance::line_distance, &turns[1]);
    ASSERT_TRUE(std::holds_alternative<ScanlineIds>(none));
    EXPECT_TRUE(std::get<ScanlineIds>(none).empty());
}

}  // namespace
}  // namespace stripemark
