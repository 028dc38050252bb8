// The pipeline's own routing (streamed stages where stage 2 stays on the calling thread,
// chunk results kept in place where a stage is chunked) must give exactly the ids of the
// stage functions composed one list at a time, for every choice of forms.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <variant>
#include <vector>

#include "core/pipeline.hpp"
#include "core/reference/list_forms.hpp"
#include "core/routing.hpp"
#include "paths.hpp"
#include "test_support.hpp"

namespace stripemark {
namespace {

using test_support::eps;
using test_support::fixed_workers;
using test_support::view_of;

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
            test_paths::make_path(rng, n, xs, ys);
            const ScanlineIds sequential = annotate_by_list_forms(view_of(xs), view_of(ys), Routing{fixed_workers<1>, never, never}, eps<T>);
            for (auto count : workers) {
                for (std::uint64_t min_points : {std::uint64_t{0}, n / 2 + 1, never}) {
                    for (std::uint64_t min_runs : {std::uint64_t{0}, n / 3 + 1, never}) {
                        const Routing routing{count, min_points, min_runs};
                        const AnnotationOutcome outcome = annotate_points_routed(view_of(xs), view_of(ys), routing, eps<T>);
                        ASSERT_TRUE(std::holds_alternative<ScanlineIds>(outcome));
                        const ScanlineIds expected = annotate_by_list_forms(view_of(xs), view_of(ys), routing, eps<T>);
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

}  // namespace
}  // namespace stripemark
