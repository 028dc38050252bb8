// The sequential route's one pass of stages 1 to 3 against the three list forms composed,
// record by record, on sizes around the pass's block length, where its state is carried from
// block to block, and with each instruction set of the kernels that skip its plain stretches.
#include "core/drivers/one_pass.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/reference/list_forms.hpp"
#include "lane_sets.hpp"
#include "paths.hpp"
#include "test_support.hpp"
#include "tests/common/exact.hpp"

namespace stripemark {
namespace {

using test_support::eps;
using test_support::name_of;
using test_support::view_of;

template <class Case>
using OnePassTest = test_support::LaneSetTest<Case>;
TYPED_TEST_SUITE(OnePassTest, test_support::LaneCases, test_support::LaneCaseNames);

TYPED_TEST(OnePassTest, EqualsTheComposedListForms) {
    using T = typename TypeParam::Element;
    const StretchKernels<T>& kernels = stretch_kernels<T>(TypeParam::lanes);
    std::mt19937_64 rng(1216);
    std::vector<T> xs;
    std::vector<T> ys;
    // Repeating, drifting and non-finite values, then dense paths of plain stretches.
    for (std::size_t n : {1u, 2u, 3u, 4u, 97u, 4096u, 4097u, 4098u, 8193u, 12291u}) {
        for (int trial = 0; trial < 4; ++trial) {
            test_paths::make_path(rng, n, xs, ys);
            const TurnSets<T> streamed = one_pass_turns(view_of(xs), view_of(ys), eps<T>, kernels);
            const TurnSets<T> listed = detect_turn_points(consolidate_runs(segment_runs(view_of(xs), view_of(ys), eps<T>), eps<T>), eps<T>);
            ASSERT_TRUE(exact::same_turns(streamed.set_a, listed.set_a)) << "n=" << n << " trial=" << trial;
            ASSERT_TRUE(exact::same_turns(streamed.set_b, listed.set_b)) << "n=" << n << " trial=" << trial;
        }
    }
    for (std::size_t n : {3u, 4u, 5u, 9u, 100u, 4095u, 4096u, 4099u, 9000u}) {
        for (double odd : {0.0, 0.002, 0.05, 0.3}) {
            test_paths::dense_path(rng, n, odd, xs, ys);
            const TurnSets<T> streamed = one_pass_turns(view_of(xs), view_of(ys), eps<T>, kernels);
            const TurnSets<T> listed = detect_turn_points(consolidate_runs(segment_runs(view_of(xs), view_of(ys), eps<T>), eps<T>), eps<T>);
            ASSERT_TRUE(exact::same_turns(streamed.set_a, listed.set_a))
                << name_of(TypeParam::lanes) << " n=" << n << " odd=" << odd;
            ASSERT_TRUE(exact::same_turns(streamed.set_b, listed.set_b))
                << name_of(TypeParam::lanes) << " n=" << n << " odd=" << odd;
        }
    }
}

}  // namespace
}  // namespace stripemark
