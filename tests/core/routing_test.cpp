// The pipeline's own routing (streamed stages where stage 2 stays on the calling thread,
// chunk results kept in place where a stage is chunked) must give exactly the ids of the
// stage functions composed one list at a time, for every choice of forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <variant>
#include <vector>

#include "core/parallel_runs.hpp"
#include "core/pipeline.hpp"
#include "core/runs.hpp"
#include "core/scanline_ids.hpp"
#include "core/streamed_turns.hpp"
#include "core/threshold.hpp"
#include "core/turns.hpp"
#include "test_support.hpp"
#include "tests/common/exact.hpp"

namespace stripemark {
namespace {

using test_support::view_of;

template <std::size_t W>
std::size_t fixed_workers() {
    return W;
}

template <class T>
ScanlineIds composed(const std::vector<T>& xs, const std::vector<T>& ys, const Routing& routing) {
    const CoordinateView<T> x = view_of(xs);
    const CoordinateView<T> y = view_of(ys);
    const std::size_t workers = routing.worker_count();
    const RunList<T> runs = workers >= 2 && xs.size() >= routing.min_points ? segment_runs_parallel(x, y, workers)
                                                                            : segment_runs(x, y);
    const RunList<T> groups = workers >= 2 && runs.size() >= routing.min_runs
                                  ? consolidate_runs_parallel(runs, workers)
                                  : consolidate_runs(runs);
    const TurnList<T> turns = merge_turn_lists(detect_turn_points(groups));
    return assign_scanline_ids(turns, spacing_threshold(turns), xs.size());
}

// Serpentine-like paths whose values repeat exactly, drift by fractions of epsilon, or are
// NaN or infinite, so that the chunk boundaries fall into every kind of neighbourhood.
template <class T>
void make_path(std::mt19937_64& rng, std::size_t n, std::vector<T>& xs, std::vector<T>& ys) {
    const T eps = std::numeric_limits<T>::epsilon();
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<int> repeat(1, 6);
    xs.clear();
    ys.clear();
    T x = 0;
    T y = 0;
    T dy = T(0.25);
    while (xs.size() < n) {
        const int kind = pick(rng);
        if (kind < 8) {
            dy = -dy;  // a turn
            x += T(0.5);
        } else if (kind < 20) {
            x += T(0.6) * eps;  // drift within the tolerance
        } else if (kind < 22) {
            x = std::numeric_limits<T>::quiet_NaN();
        } else if (kind < 23) {
            y = std::numeric_limits<T>::infinity();
        } else if (kind < 60) {
            x += T(0.001);
        }
        if (std::isnan(x) && kind >= 22) {
            x = T(0.125) * T(xs.size() % 8);
        }
        if (std::isinf(y) && kind >= 23) {
            y = 0;
        }
        y += kind < 40 ? dy : T(0.6) * eps;
        for (int r = repeat(rng); r > 0 && xs.size() < n; --r) {
            xs.push_back(x);
            ys.push_back(y);
        }
    }
}

template <class T>
class RoutingTest : public ::testing::Test {};
TYPED_TEST_SUITE(RoutingTest, test_support::ElementTypes, test_support::ElementTypeNames);

TYPED_TEST(RoutingTest, EveryRoutingMatchesTheComposedStages) {
    using T = TypeParam;
    constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
    std::size_t (*const workers[])() = {fixed_workers<1>, fixed_workers<2>, fixed_workers<3>, fixed_workers<7>};
    std::mt19937_64 rng(20261216);
    std::vector<T> xs;
    std::vector<T> ys;
    int differing_forms = 0;
    for (std::size_t n : {1u, 2u, 3u, 5u, 17u, 64u, 257u, 1000u, 4099u}) {
        for (int trial = 0; trial < 6; ++trial) {
            make_path(rng, n, xs, ys);
            const ScanlineIds sequential = composed(xs, ys, Routing{fixed_workers<1>, never, never});
            for (auto count : workers) {
                for (std::uint64_t min_points : {std::uint64_t{0}, n / 2 + 1, never}) {
                    for (std::uint64_t min_runs : {std::uint64_t{0}, n / 3 + 1, never}) {
                        const Routing routing{count, min_points, min_runs};
                        const AnnotationOutcome outcome = annotate_points_routed(view_of(xs), view_of(ys), routing);
                        ASSERT_TRUE(std::holds_alternative<ScanlineIds>(outcome));
                        const ScanlineIds expected = composed(xs, ys, routing);
                        ASSERT_EQ(std::get<ScanlineIds>(outcome), expected)
                            << "n=" << n << " trial=" << trial << " workers=" << count()
                            << " min_points=" << min_points << " min_runs=" << min_runs;
                        differing_forms += expected != sequential;
                    }
                }
            }
        }
    }
    // The inputs must be able to tell the chunked forms from the sequential ones.
    EXPECT_GT(differing_forms, 0);
}

// The one-pass form of stages 1 to 3 against the three list forms composed, record by record,
// on sizes around the pass's block length, where its state is carried from block to block.
TYPED_TEST(RoutingTest, StreamedTurnsEqualTheComposedStages) {
    using T = TypeParam;
    std::mt19937_64 rng(1216);
    std::vector<T> xs;
    std::vector<T> ys;
    for (std::size_t n : {1u, 2u, 3u, 4u, 97u, 4096u, 4097u, 4098u, 8193u, 12291u}) {
        for (int trial = 0; trial < 4; ++trial) {
            make_path(rng, n, xs, ys);
            const TurnSets<T> streamed = detect_turns_streamed(view_of(xs), view_of(ys));
            const TurnSets<T> listed = detect_turn_points(consolidate_runs(segment_runs(view_of(xs), view_of(ys))));
            ASSERT_TRUE(exact::same_turns(streamed.set_a, listed.set_a)) << "n=" << n << " trial=" << trial;
            ASSERT_TRUE(exact::same_turns(streamed.set_b, listed.set_b)) << "n=" << n << " trial=" << trial;
        }
    }
}

}  // namespace
}  // namespace stripemark
